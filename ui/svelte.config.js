import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// The program embeds the built folder and serves it from its own URI scheme. The page is
		// one document (index.html) with its routing in the hash, so nothing depends on server
		// paths; its assets are referred to from the root of that scheme's origin.
		adapter: adapter({
			pages: '../build',
			assets: '../build',
			fallback: undefined,
			precompress: false,
			strict: true
		}),
		router: { type: 'hash' }
	}
};

export default config;
