// @ts-nocheck: a plain script injected into the browser, outside the page's modules.
// Injected before the page's own scripts: a stand-in for the program's native bridge. The
// scenario comes from `window.__STUB_SCENARIO__` (set by an earlier init script); every call
// is recorded in `window.__STUB_CALLS__` for the test to read.
(() => {
	const scenario = window.__STUB_SCENARIO__ || {};
	const calls = [];
	window.__STUB_CALLS__ = calls;
	const never = () => new Promise(() => {});
	const device = {
		device: 'Marrowdene Living Room',
		ip: '127.0.0.1',
		port: 8080,
		ftp_port: 2121,
		protocol: 'http',
		username: 'marrowdene',
		password: scenario.password ?? '',
		ssl: false,
		url: 'http://127.0.0.1:8080'
	};
	const answers = {
		discover_device() {
			if (scenario.discover === 'hang') return never();
			if (scenario.discover === 'none')
				return { success: false, device: null, error: 'No Marrowdene found' };
			return { success: true, device, error: null };
		},
		list_releases: () =>
			scenario.listError ? Promise.reject(scenario.listError) : (scenario.releases ?? []),
		get_device_storage: () => ({
			availableBytes: 41_200_000_000,
			totalBytes: 64_000_000_000,
			usedBytes: 22_800_000_000
		}),
		get_device_info: () => ({
			deviceName: device.device,
			version: '1.0',
			ipAddress: '127.0.0.1',
			port: 8080
		}),
		api_disconnect: () => null,
		remove_release: () =>
			scenario.removeError ? Promise.reject(scenario.removeError) : 'Release removed',
		graceful_restart: never
	};
	window.__KESTRUM__ = {
		async invoke(command, args = {}) {
			calls.push({ command, args });
			const answer = answers[command];
			if (!answer) throw `Command ${command} not found`;
			return answer(args);
		},
		async listen(event) {
			calls.push({ command: `listen:${event}` });
			return () => {};
		},
		dialog: {
			async open(options) {
				calls.push({ command: 'dialog.open', args: options });
				return null;
			},
			async ask(message, options) {
				calls.push({ command: 'dialog.ask', args: { message, ...options } });
				return scenario.ask ?? false;
			}
		},
		updater: {
			async check() {
				calls.push({ command: 'updater.check' });
				return scenario.update ? { version: '0.0.9', rid: 1 } : null;
			},
			async downloadAndInstall(handle) {
				calls.push({ command: 'updater.downloadAndInstall', args: handle });
				return never();
			}
		},
		async close() {}
	};
})();
