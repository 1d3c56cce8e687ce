// The start document is rendered at build time, so the first paint shows the welcome screen.
export const prerender = true;
