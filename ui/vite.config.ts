import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [sveltekit(), svelteTesting()],
	server: { port: 1420, strictPort: true },
	// The build's timing report of plugins is noise in the test log.
	build: { rolldownOptions: { checks: { pluginTimings: false } } },
	test: {
		environment: 'jsdom',
		include: ['src/**/*.test.ts'],
		setupFiles: ['./src/test-setup.ts'],
		restoreMocks: true
	}
});
