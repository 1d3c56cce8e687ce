import '@testing-library/jest-dom/vitest';
import { vi } from 'vitest';
import { configure } from '@testing-library/svelte';

// Text queries find what is on screen; the texts kept for assistive technology alone (live
// regions, header texts) are reached through role queries instead.
configure({ defaultIgnore: 'script, style, .sr-only' });

// Component tests wait for the page's changes, not for frames: the list is told of changes
// and long work goes on in microtasks, so a test sees each step once the promises before it
// have settled. The frame rules themselves are tested with clocks and frames of their own.
vi.mock('$lib/frames', () => ({
	nextFrame: (draw: () => void) => queueMicrotask(draw),
	giveFrame: async () => {}
}));
