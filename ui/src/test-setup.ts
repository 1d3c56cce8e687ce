import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/svelte';

// Text queries find what is on screen; the texts kept for assistive technology alone (live
// regions, header texts) are reached through role queries instead.
configure({ defaultIgnore: 'script, style, .sr-only' });
