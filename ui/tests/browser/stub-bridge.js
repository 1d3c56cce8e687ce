// @ts-nocheck: a plain script injected into the browser, outside the page's modules.
// Injected before the page's own scripts: a stand-in for the program's native bridge. The
// scenario comes from `window.__STUB_SCENARIO__` (set by an earlier init script); every call
// is recorded in `window.__STUB_CALLS__` for the test to read.
(() => {
	const scenario = window.__STUB_SCENARIO__ || {};
	const calls = [];
	window.__STUB_CALLS__ = calls;
	const never = () => new Promise(() => {});
	const listeners = new Map();
	const emit = (event, payload) => {
		for (const handler of listeners.get(event) ?? []) handler({ payload });
	};
	// A pick of `scenario.transfer.folders` album folders. Every folder's upload reports 42 %
	// and then waits until `window.__STUB_RELEASE_UPLOADS__()` lets all uploads go; every
	// seventh one reports nothing at all.
	const transfer = scenario.transfer;
	let released = false;
	const waiting = [];
	window.__STUB_RELEASE_UPLOADS__ = () => {
		released = true;
		while (waiting.length) waiting.shift()();
	};
	window.__STUB_HELD_UPLOADS__ = () => waiting.length;
	const albumOf = (path) => {
		const [artist, release] = path.split('/').slice(-2);
		return { artist, release };
	};
	const transferAnswers = transfer && {
		detect_folder_structure_cmd: () => 'album_level',
		ftp_upload_release_preview: ({ localDir }) => [albumOf(localDir)],
		get_directory_upload_size: () => 1_000_000,
		async upload_directory_ftp({ localDir }) {
			const { artist, release } = albumOf(localDir);
			const file = `${artist}/${release}`;
			const quiet = Number(release.split(' ').pop()) % 7 === 3;
			const report = (share) =>
				quiet ||
				emit('upload-progress', {
					file,
					progress: share,
					total_bytes: 1_000_000,
					transferred_bytes: share * 1_000_000
				});
			report(0.42);
			if (!released) await new Promise((go) => waiting.push(go));
			report(1);
			return 'Upload successful';
		}
	};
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
		graceful_restart: never,
		...transferAnswers
	};
	window.__KESTRUM__ = {
		async invoke(command, args = {}) {
			calls.push({ command, args });
			const answer = answers[command];
			if (!answer) throw `Command ${command} not found`;
			return answer(args);
		},
		async listen(event, handler) {
			calls.push({ command: `listen:${event}` });
			if (!listeners.has(event)) listeners.set(event, new Set());
			listeners.get(event).add(handler);
			return () => listeners.get(event).delete(handler);
		},
		dialog: {
			async open(options) {
				calls.push({ command: 'dialog.open', args: options });
				return transfer?.paths ?? null;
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
