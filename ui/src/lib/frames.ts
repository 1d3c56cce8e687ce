// The page's two ways of waiting for the screen, in one place so that component tests can
// put plain microtasks in their stead.

/** Runs `draw` at the next animation frame, or in a task where there is no view to draw. */
export function nextFrame(draw: () => void): void {
	if (typeof requestAnimationFrame === 'function') requestAnimationFrame(draw);
	else setTimeout(draw);
}

/** Resumes in a task of its own, so the web view can draw a frame that is due first. */
export function giveFrame(): Promise<void> {
	return new Promise((resume) => setTimeout(resume));
}
