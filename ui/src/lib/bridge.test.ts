import { afterEach, describe, expect, it } from 'vitest';
import { dialog, invoke, listen } from './bridge';
import { installStubBridge } from './testing/stubBridge';

afterEach(() => {
	delete window.__KESTRUM__;
});

describe('bridge', () => {
	it('passes the command and its arguments through and resolves with the answer', async () => {
		const stub = installStubBridge({ list_releases: () => [{ artist: 'Aster', release: 'Sun' }] });
		await expect(invoke('list_releases', { host: '10.77.0.2', search: null })).resolves.toEqual([
			{ artist: 'Aster', release: 'Sun' }
		]);
		expect(stub.calls).toEqual([
			{ command: 'list_releases', args: { host: '10.77.0.2', search: null } }
		]);
	});

	it.each([
		['a plain string', 'Path is not a directory', 'Path is not a directory'],
		['an Error', new Error('boom'), 'boom'],
		['another value', 42, '42']
	])('rejects with text when the native side rejects with %s', async (_name, reason, text) => {
		installStubBridge({ upload_zip_ftp: () => Promise.reject(reason) });
		await expect(invoke('upload_zip_ftp')).rejects.toBe(text);
	});

	it('rejects with text when the program has not injected the bridge', async () => {
		await expect(invoke('list_releases')).rejects.toBe('The native bridge is not available');
		await expect(dialog.ask('Sure?', {})).rejects.toBe('The native bridge is not available');
	});

	it('delivers events as { payload } until unsubscribed', async () => {
		const stub = installStubBridge();
		const seen: unknown[] = [];
		const unlisten = await listen('upload-progress', (event) => seen.push(event.payload));
		stub.emit('upload-progress', { file: 'a', progress: 0.5 });
		unlisten();
		stub.emit('upload-progress', { file: 'b', progress: 1 });
		expect(seen).toEqual([{ file: 'a', progress: 0.5 }]);
	});
});
