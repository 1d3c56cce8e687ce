import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [sveltekit(), svelteTesting()],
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
