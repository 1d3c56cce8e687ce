import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// The program embeds the built folder and serves it from its own URI scheme, so the
		// page is a single document: routing lives in the hash and asset paths are relative.
		adapter: adapter({
			pages: '../build',
			assets: '../build',
			fallback: undefined,
			precompress: false,
			strict: true
		}),
		router: { type: 'hash' },
		paths: { relative: true }
	}
};

export default config;
