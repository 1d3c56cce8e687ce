import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// The program embeds the built folder and serves it from its own URI scheme. The page is
		// one document (index.html), prerendered with the welcome screen in it, so the window
		// shows its text before any script has run; the script then takes over that markup.
		// The page never navigates, so nothing depends on server paths; its assets are
		// referred to from the root of that scheme's origin.
		adapter: adapter({
			pages: '../build',
			assets: '../build',
			fallback: undefined,
			precompress: false,
			strict: true
		}),
		router: { type: 'pathname' },
		// One script and one style sheet: each further module is one more request and one more
		// wait before the page can show itself.
		output: { bundleStrategy: 'single' }
	}
};

export default config;
