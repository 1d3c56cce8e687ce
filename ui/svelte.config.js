import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { readFileSync } from 'node:fs';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));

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
		output: { bundleStrategy: 'single' },
		// The version stamp comes from the sources, not the clock, so the same sources build the
		// same page byte for byte and the program is not packed and linked again for nothing.
		version: { name: pkg.version }
	}
};

export default config;
