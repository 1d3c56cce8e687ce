/**
 * True when the keyboard focus has nowhere useful to be: it fell back to the page body
 * because its control went away, or it sits on a control that was disabled meanwhile.
 */
export function focusLost(): boolean {
	const active = document.activeElement;
	return (
		active === null ||
		active === document.body ||
		!active.isConnected ||
		(active instanceof HTMLButtonElement && active.disabled)
	);
}

/** Moves a lost focus to the given element, so a screen change never leaves it on the body. */
export function refocus(target: { focus(): void } | null | undefined): void {
	if (target && focusLost()) target.focus();
}

/** Where focus goes when a screen is shown: the element it marks with `data-screen-start`. */
export function screenStart(root: ParentNode | null | undefined): HTMLElement | null {
	return root?.querySelector<HTMLElement>('[data-screen-start]') ?? null;
}

/**
 * Action for an element that covers the whole window: it is moved to the end of the body
 * and everything else is inert while it shows, so neither the pointer nor Tab and Enter
 * reach the controls behind it, also those created meanwhile. The focus that the inert
 * page drops goes back where it was, or to `fallback` when that can no longer take it.
 */
export function coverWindow(node: HTMLElement, fallback?: () => HTMLElement | null | undefined) {
	const body = node.ownerDocument.body;
	const before = node.ownerDocument.activeElement;
	body.append(node);
	const behind = Array.from(body.children).filter(
		(child) => child !== node && !child.hasAttribute('inert')
	);
	for (const child of behind) child.setAttribute('inert', '');
	return {
		destroy() {
			node.remove();
			for (const child of behind) child.removeAttribute('inert');
			if (before instanceof HTMLElement && before !== body) refocus(before);
			refocus(fallback?.());
		}
	};
}
