import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

/**
 * Writes every character above U+007F of the built scripts as a \u escape. A script that is
 * all Latin-1 is kept by the web view at one byte a character; a single "…" in it doubles
 * the memory its source takes.
 */
function asciiScripts(): Plugin {
	return {
		name: 'kestrum-ascii-scripts',
		apply: 'build',
		generateBundle(_options, bundle) {
			for (const file of Object.values(bundle)) {
				if (file.type === 'chunk') {
					file.code = file.code.replace(
						/[^\x00-\x7f]/g,
						(c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')
					);
				}
			}
		}
	};
}

export default defineConfig({
	plugins: [sveltekit(), svelteTesting(), asciiScripts()],
	// `npm run dev`: the development server that development-server builds of the window show.
	// It listens on loopback only and on this one port, which those builds expect.
	server: { host: '127.0.0.1', port: 1420, strictPort: true },
	// The build's timing report of plugins is noise in the test log.
	build: { rolldownOptions: { checks: { pluginTimings: false } } },
	test: {
		environment: 'jsdom',
		include: ['src/**/*.test.ts'],
		setupFiles: ['./src/test-setup.ts'],
		restoreMocks: true
	}
});
