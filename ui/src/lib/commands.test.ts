import { afterEach, describe, expect, it } from 'vitest';
import nativeSource from '../../../src/app/command_table.cpp?raw';
import * as commands from './commands';
import { installStubBridge } from './testing/stubBridge';
import type { FolderStructure } from './types';

// The command table as the native side declares it, read from its source so that a name or a
// key changed on either side fails here: each command with the keys it binds, in order.
function nativeTable(source: string): Map<string, string[]> {
	const table = new Map<string, string[]>();
	for (const [, name, keys] of source.matchAll(/\{\s*"(\w+)",\s*command<[^>]*>\(\s*\{([^}]*)\}/g))
		table.set(
			name,
			[...keys.matchAll(/"(\w+)"/g)].map((key) => key[1])
		);
	// The restart is run by the dispatcher itself and binds nothing.
	for (const [, name] of source.matchAll(/invocation\.command == "(\w+)"/g)) table.set(name, []);
	return table;
}

const NATIVE = nativeTable(nativeSource);

// Every text argument is its own key's name, so a value that lands on another key shows.
const catalog = { host: 'host', catalogPort: 8080, useHttps: false, transferCode: 'transferCode' };
const login = { host: 'host', port: 2121, username: 'username', password: 'password', ssl: false };
const target = { host: 'host', port: 8080, useHttps: true, transferCode: 'transferCode' };
const file = { localPath: 'localPath', artist: 'artist', album: 'album', isAudio: true };
const release = { id: 'id', artist: 'artist', release: 'release' };

const CALLS: [string, () => Promise<unknown>][] = [
	['listReleases', () => commands.listReleases(catalog, 'search')],
	['removeRelease', () => commands.removeRelease(catalog, release)],
	['apiDisconnect', () => commands.apiDisconnect(catalog)],
	['uploadZipFtp', () => commands.uploadZipFtp(login, 'zipPath', [release])],
	['discoverDevice', () => commands.discoverDevice()],
	['getDeviceInfo', () => commands.getDeviceInfo({ host: 'host', port: 8080, useHttps: false })],
	['uploadZipHttp', () => commands.uploadZipHttp(target, 'zipPath')],
	['uploadFileFtp', () => commands.uploadFileFtp(login, 'localPath', 'remotePath')],
	['gracefulRestart', () => commands.gracefulRestart()],
	['uploadFileHttp', () => commands.uploadFileHttp(target, file)],
	['getDeviceStorage', () => commands.getDeviceStorage(catalog)],
	['uploadDirectoryFtp', () => commands.uploadDirectoryFtp(login, 'localDir', 'remoteBase')],
	['uploadDirectoryHttp', () => commands.uploadDirectoryHttp(target, 'localDir', 'remoteBase')],
	['ftpZipReleasePreview', () => commands.ftpZipReleasePreview('zipPath')],
	['getDirectoryUploadSize', () => commands.getDirectoryUploadSize('localPath')],
	['getZipUncompressedSize', () => commands.getZipUncompressedSize('zipPath')],
	[
		'ftpUploadReleasePreview',
		() => commands.ftpUploadReleasePreview('localDir', 'structure' as FolderStructure)
	],
	['detectFolderStructureCmd', () => commands.detectFolderStructureCmd('localDir')]
];

const commandName = (fn: string) => fn.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);

afterEach(() => {
	delete window.__KESTRUM__;
});

describe('commands', () => {
	it('has one function for every native command and none besides', () => {
		expect(NATIVE.size).toBeGreaterThan(0);
		expect(CALLS.map(([fn]) => commandName(fn)).sort()).toEqual([...NATIVE.keys()].sort());
	});

	it('is the only part of the page that sends commands through the bridge', () => {
		const sources = import.meta.glob<string>(['/src/**/*.{ts,svelte}', '!/src/**/*.test.ts'], {
			query: '?raw',
			import: 'default',
			eager: true
		});
		const senders = Object.entries(sources)
			.filter(([, text]) => /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*'[^']*bridge'/.test(text))
			.map(([path]) => path);
		expect(Object.keys(sources).length).toBeGreaterThan(10);
		expect(senders).toEqual(['/src/lib/commands.ts']);
	});

	it.each(CALLS)('%s sends its command with the keys the native table binds', async (fn, call) => {
		const name = commandName(fn);
		const stub = installStubBridge({ [name]: () => null });
		await call();
		expect(stub.calls).toHaveLength(1);
		const [{ command, args }] = stub.calls;
		expect(command).toBe(name);
		expect(Object.keys(args).sort()).toEqual([...(NATIVE.get(name) ?? [])].sort());
		for (const [key, value] of Object.entries(args))
			if (typeof value === 'string') expect(value).toBe(key);
	});
});
