import {
	cleanup,
	configure,
	fireEvent,
	render,
	screen,
	waitFor,
	within
} from '@testing-library/svelte';
import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
	device,
	deviceStorage,
	httpConnected,
	isUploading,
	resetStores,
	transfers
} from '$lib/stores';
import {
	deferred,
	installStubBridge,
	type CommandHandler as Handler,
	type StubBridge
} from '$lib/testing/stubBridge';
import type { ReleasePreview } from '$lib/transfer';
import type { CatalogRelease, StorageResponse } from '$lib/types';
import ConnectedView from './ConnectedView.svelte';
import TransferList from './TransferList.svelte';

// Generous waits: CI shares two cores among all layers.
configure({ asyncUtilTimeout: 5000 });

const DEVICE = {
	device: 'Kestrel',
	ip: '10.77.0.2',
	port: 8080,
	ftp_port: null,
	protocol: 'http',
	username: '',
	password: '4321',
	ssl: false,
	url: 'http://10.77.0.2:8080'
};
const FTP = { host: '10.77.0.2', port: 2121, username: 'marrowdene', password: '4321', ssl: false };
const ROOMY: StorageResponse = { availableBytes: 50e9, totalBytes: 64e9, usedBytes: 14e9 };

interface Folder {
	structure: string;
	previews: ReleasePreview[];
	size?: number;
}

interface Device {
	releases?: CatalogRelease[] | string;
	storage?: StorageResponse | string;
	folders?: Record<string, Folder>;
	zips?: Record<string, { size?: number; previews: ReleasePreview[] | string }>;
	uploadFolder?: Handler;
	uploadZip?: Handler;
	folderSize?: Handler;
}

// A string stands for a failure: the native side rejects with the error text.
const answer = <T>(value: T | string): T => {
	if (typeof value === 'string') throw value;
	return value;
};

function commandsOf(d: Device): Record<string, Handler> {
	const folder = (path: unknown) => {
		const found = d.folders?.[String(path)];
		if (!found) throw 'Path is not a directory';
		return found;
	};
	const zip = (path: unknown) => {
		const found = d.zips?.[String(path)];
		if (!found) throw 'ZIP path is not a file';
		return found;
	};
	return {
		list_releases: () => answer(d.releases ?? []),
		get_device_storage: () => answer(d.storage ?? ROOMY),
		detect_folder_structure_cmd: ({ localDir }) => folder(localDir).structure,
		ftp_upload_release_preview: ({ localDir }) => folder(localDir).previews,
		get_directory_upload_size:
			d.folderSize ?? (({ localPath }) => d.folders?.[String(localPath)]?.size ?? 1000),
		ftp_zip_release_preview: ({ zipPath }) => answer(zip(zipPath).previews),
		get_zip_uncompressed_size: ({ zipPath }) => zip(zipPath).size ?? 1000,
		upload_directory_ftp: d.uploadFolder ?? (() => 'Upload successful'),
		upload_zip_ftp: d.uploadZip ?? (() => 'Upload successful')
	};
}

let native: StubBridge;

function open(d: Device, picks: (string | string[] | null)[] = []) {
	native = installStubBridge(commandsOf(d), picks);
	device.set(DEVICE);
	deviceStorage.set(ROOMY);
	httpConnected.set(true);
	render(ConnectedView, { onDisconnect: vi.fn(async () => {}) });
}

const uploads = () => native.calls.filter((call) => call.command.startsWith('upload_'));
const panelText = () => document.querySelector('.transfer-panel')!.textContent ?? '';
const rows = () =>
	screen.queryAllByRole('listitem').map((row) => row.textContent!.replace(/\s+/g, ' ').trim());

async function folders(d: Device, paths: string[]) {
	open(d, [paths]);
	await fireEvent.click(screen.getByRole('button', { name: /Transfer music folders/ }));
	await settle();
}

async function zip(d: Device, path: string) {
	open(d, [path]);
	await fireEvent.click(screen.getByRole('button', { name: /Transfer zipped folders/ }));
	await settle();
}

async function drop(d: Device, paths: { path: string; isDir: boolean }[]) {
	open(d);
	await waitFor(() => expect(native.listenerCount('native-drop')).toBe(1));
	native.emit('native-drop', { paths });
	await settle();
}

// A batch has ended once the uploading flag is down again and no overlay is shown.
async function settle() {
	await waitFor(() => {
		expect(get(isUploading)).toBe(false);
		expect(document.querySelector('.overlay')).toBeNull();
	});
	await new Promise((resolve) => setTimeout(resolve, 0));
}

beforeEach(() => resetStores());

describe('free-space check', () => {
	const unreachable: Device = {
		storage: 'Catalog API error 503 Service Unavailable: busy',
		folders: {
			'/m/Artist/Album': { structure: 'album_level', previews: [{ artist: 'A', release: 'B' }] }
		},
		zips: { '/m/Both.zip': { previews: [{ artist: 'A', release: 'C' }] } }
	};

	it.each([
		['the folder picker', () => folders(unreachable, ['/m/Artist/Album'])],
		['the ZIP picker', () => zip(unreachable, '/m/Both.zip')],
		[
			'a drop',
			() =>
				drop(unreachable, [
					{ path: '/m/Artist/Album', isDir: true },
					{ path: '/m/Both.zip', isDir: false }
				])
		]
	])('without a storage answer %s ends before any upload', async (_, start) => {
		await start();
		expect(panelText()).toContain('Could not read device storage.');
		expect(uploads()).toEqual([]);
		expect(get(transfers)).toEqual([]);
	});

	it('a batch of size 0 skips the check and uploads', async () => {
		await folders(
			{
				...unreachable,
				folders: { '/m/Empty': { structure: 'album_level', previews: [], size: 0 } }
			},
			['/m/Empty']
		);
		expect(native.commands()).not.toContain('get_device_storage');
		expect(uploads()).toEqual([
			{
				command: 'upload_directory_ftp',
				args: { ...FTP, localDir: '/m/Empty', remoteBase: 'Empty' }
			}
		]);
		expect(panelText()).toContain('Done');
	});

	it('a batch larger than the free space sends nothing and names both sizes', async () => {
		await drop(
			{
				storage: { availableBytes: 9.94e9, totalBytes: 64e9, usedBytes: 54e9 },
				folders: { '/m/Big': { structure: 'album_level', previews: [], size: 10e9 } },
				zips: { '/m/More.zip': { size: 2.4e9, previews: [] } }
			},
			[
				{ path: '/m/Big', isDir: true },
				{ path: '/m/More.zip', isDir: false }
			]
		);
		expect(panelText()).toContain('Not enough space on device. Need 12 GB, 9.9 GB available.');
		expect(uploads()).toEqual([]);
		expect(native.commands()).not.toContain('list_releases');
	});

	it('shows the size overlay while the sizes are summed, with the window behind it inert', async () => {
		const size = deferred<number>();
		open(
			{
				folders: { '/m/A': { structure: 'album_level', previews: [] } },
				folderSize: () => size.promise
			},
			[['/m/A']]
		);
		await fireEvent.click(screen.getByRole('button', { name: /Transfer music folders/ }));
		const status = await screen.findByRole('status', { name: 'Calculating transfer size' });
		expect(status.textContent).toContain('Calculating size…');
		const overlay = status.closest('.overlay')!;
		const behind = Array.from(document.body.children).filter((child) => child !== overlay);
		expect(overlay.parentElement).toBe(document.body);
		expect(behind.length).toBeGreaterThan(0);
		expect(behind.filter((child) => !child.hasAttribute('inert'))).toEqual([]);
		// A drop meanwhile starts no second batch.
		native.emit('native-drop', { paths: [{ path: '/m/A', isDir: true }] });
		await new Promise((resolve) => setTimeout(resolve, 0));
		expect(native.commands().filter((name) => name === 'get_directory_upload_size')).toHaveLength(
			1
		);

		size.resolve(10);
		await settle();
		expect(screen.queryByRole('status', { name: 'Calculating transfer size' })).toBeNull();
		expect(document.querySelectorAll('[inert]')).toHaveLength(0);
		expect(native.commands().filter((name) => name === 'detect_folder_structure_cmd')).toHaveLength(
			1
		);
	});
});

describe('entries', () => {
	it('an album-level folder shows its folder name, keyed by its release, and moves by its events', async () => {
		const upload = deferred();
		open(
			{
				folders: {
					'/m/Artist/Album (2001)': {
						structure: 'album_level',
						previews: [{ artist: 'Artist', release: 'Album' }]
					}
				},
				uploadFolder: () => upload.promise
			},
			[['/m/Artist/Album (2001)']]
		);
		await fireEvent.click(screen.getByRole('button', { name: /Transfer music folders/ }));
		await waitFor(() => expect(uploads()).toHaveLength(1));
		expect(get(transfers)).toEqual([
			{
				file: 'Artist/Album',
				progress: 0,
				total_bytes: 0,
				transferred_bytes: 0,
				displayLabel: 'Album (2001)'
			}
		]);
		expect(rows()).toEqual(['Album (2001) 0% Uploading...']);
		expect(panelText()).toContain('Transferring...');
		expect(screen.getByRole('button', { name: /Transfer music folders/ })).toBeDisabled();

		native.emit('upload-progress', {
			file: 'Artist/Album',
			progress: 0.5,
			total_bytes: 2048,
			transferred_bytes: 1024
		});
		native.emit('upload-progress', {
			file: '01.flac',
			progress: 1,
			total_bytes: 10,
			transferred_bytes: 10
		});
		await waitFor(() => expect(rows()).toEqual(['Album (2001) 50% 1 KB / 2 KB']));
		expect(screen.getByRole('progressbar', { name: 'Album (2001)' })).toHaveAttribute(
			'aria-valuenow',
			'50'
		);

		upload.resolve('Upload successful');
		await settle();
		expect(rows()).toEqual(['Album (2001) 100% 2 KB / 2 KB']);
		expect(panelText()).toContain('Done');
	});

	const artist: Device = {
		releases: [{ id: '7', artist: ' artist ', release: 'SECOND' }],
		folders: {
			'/m/Artist': {
				structure: 'two_level',
				previews: ['First', 'Second', 'Third'].map((release) => ({
					artist: 'Artist',
					release,
					localPath: `/m/Artist/${release}`
				}))
			}
		}
	};

	it.each([
		['picked', () => folders(artist, ['/m/Artist'])],
		['dropped', () => drop(artist, [{ path: '/m/Artist', isDir: true }])]
	])(
		'a %s artist folder of three releases, one on the device, gives three entries and two uploads',
		async (_, start) => {
			await start();
			expect(uploads().map((call) => call.args)).toEqual([
				{ ...FTP, localDir: '/m/Artist/First', remoteBase: 'First' },
				{ ...FTP, localDir: '/m/Artist/Third', remoteBase: 'Third' }
			]);
			expect(new Set(rows())).toEqual(
				new Set([
					'Artist/First 100%',
					'Artist/Second Skipped Already on device: Artist \u2013 Second',
					'Artist/Third 100%'
				])
			);
			const skipped = screen
				.getAllByRole('listitem')
				.find((row) => row.textContent!.includes('Skipped'))!;
			expect(within(skipped).getByRole('img', { name: 'Skipped' })).toBeInTheDocument();
		}
	);

	it('a single-level folder already on the device shows its name and skip text, and is not sent', async () => {
		await drop(
			{
				releases: [{ artist: 'Lark', release: 'Fields' }],
				folders: {
					'/m/Lark - Fields': {
						structure: 'single_level',
						previews: [{ artist: ' lark', release: 'FIELDS ' }]
					}
				}
			},
			[{ path: '/m/Lark - Fields', isDir: true }]
		);
		expect(uploads()).toEqual([]);
		expect(get(transfers)).toEqual([
			{
				file: ' lark/FIELDS ',
				progress: 0,
				total_bytes: 0,
				transferred_bytes: 0,
				skipped: true,
				skippedReason: 'Already on device:  lark \u2013 FIELDS ',
				displayLabel: 'Lark - Fields'
			}
		]);
		expect(panelText()).toContain('Done');
	});

	it('the folder picker lists the entries in folder order; a drop puts the newest first', async () => {
		await folders(artist, ['/m/Artist']);
		expect(get(transfers).map((entry) => entry.file)).toEqual([
			'Artist/First',
			'Artist/Second',
			'Artist/Third'
		]);
		cleanup();
		resetStores();
		await drop(artist, [{ path: '/m/Artist', isDir: true }]);
		expect(get(transfers).map((entry) => entry.file)).toEqual([
			'Artist/Third',
			'Artist/Second',
			'Artist/First'
		]);
	});

	it('a ZIP lists its releases, marks those on the device and hands the device list over', async () => {
		const releases = [{ artist: 'Band', release: 'Old' }];
		await zip(
			{
				releases,
				zips: {
					'/m/Band.zip': {
						previews: [
							{ artist: 'Band', release: 'Old' },
							{ artist: 'Band', release: 'New' }
						]
					}
				}
			},
			'/m/Band.zip'
		);
		expect(native.calls.find((call) => call.command === 'dialog.open')!.args).toEqual({
			multiple: false,
			directory: false,
			filters: [{ name: 'ZIP', extensions: ['zip'] }]
		});
		expect(uploads()).toEqual([
			{
				command: 'upload_zip_ftp',
				args: { ...FTP, zipPath: '/m/Band.zip', skipReleases: releases }
			}
		]);
		expect(rows()).toEqual([
			'Band/New 100%',
			'Band/Old Skipped Already on device: Band \u2013 Old'
		]);
		expect(panelText()).toContain('Done');
	});
});

describe('failures', () => {
	it('a failed folder upload that never moved disappears; one that moved stays', async () => {
		const folderSet = {
			'/m/X/Moved': { structure: 'album_level', previews: [{ artist: 'X', release: 'Moved' }] },
			'/m/X/Still': { structure: 'album_level', previews: [{ artist: 'X', release: 'Still' }] },
			'/m/X/Fine': { structure: 'album_level', previews: [{ artist: 'X', release: 'Fine' }] }
		};
		await folders(
			{
				folders: folderSet,
				uploadFolder: ({ localDir }) => {
					if (localDir === '/m/X/Fine') return 'Upload successful';
					if (localDir === '/m/X/Moved')
						native.emit('upload-progress', {
							file: 'X/Moved',
							progress: 0.25,
							total_bytes: 4096,
							transferred_bytes: 1024
						});
					throw `Upload error: Failed to upload file (${localDir})`;
				}
			},
			['/m/X/Moved', '/m/X/Still', '/m/X/Fine']
		);
		expect(uploads()).toHaveLength(3);
		expect(rows()).toEqual(['Moved 25% 1 KB / 4 KB', 'Fine 100%']);
		// The last failure is the one shown, and the batch ends in the error state.
		expect(panelText()).toContain('Upload error: Failed to upload file (/m/X/Still)');
		expect(panelText()).not.toContain('Done');
		expect(screen.getByRole('button', { name: /Transfer music folders/ })).toBeEnabled();
	});

	it('a failed archive removes all its uploaded entries', async () => {
		await zip(
			{
				releases: [{ artist: 'Band', release: 'Old' }],
				zips: {
					'/m/Band.zip': {
						previews: [
							{ artist: 'Band', release: 'Old' },
							{ artist: 'Band', release: 'One' },
							{ artist: 'Band', release: 'Two' }
						]
					}
				},
				uploadZip: () => {
					native.emit('upload-progress', {
						file: 'Band/One',
						progress: 1,
						total_bytes: 10,
						transferred_bytes: 10
					});
					throw 'Connection error: Failed to login';
				}
			},
			'/m/Band.zip'
		);
		expect(rows()).toEqual(['Band/Old Skipped Already on device: Band \u2013 Old']);
		expect(panelText()).toContain('Connection error: Failed to login');
	});

	it('a drop of neither folders nor ZIP files is refused', async () => {
		await drop({}, [{ path: '/m/song.mp3', isDir: false }]);
		expect(panelText()).toContain('Please drop folders or ZIP files only.');
		expect(native.commands()).toEqual([]);
	});

	it('the status and the error are announced by regions that were there before them', async () => {
		open({});
		const regions = document.querySelectorAll('.transfer-panel [aria-live="polite"]');
		expect(regions).toHaveLength(2);
		await waitFor(() => expect(native.listenerCount('native-drop')).toBe(1));
		native.emit('native-drop', { paths: [{ path: '/m/song.mp3', isDir: false }] });
		const error = await screen.findByText('Please drop folders or ZIP files only.');
		expect(error.closest('[aria-live="polite"]')).toBe(regions[1]);
	});
});

describe('drops and tabs', () => {
	it('a picker cancelled while an earlier batch still uploads leaves that batch uploading', async () => {
		const second = deferred();
		open(
			{
				folders: {
					'/m/A': { structure: 'album_level', previews: [] },
					'/m/B': { structure: 'album_level', previews: [] }
				},
				uploadFolder: ({ localDir }) => {
					if (localDir === '/m/A') throw 'Upload error: Failed to upload file';
					return second.promise;
				}
			},
			[['/m/A', '/m/B'], null]
		);
		const pick = screen.getByRole('button', { name: /Transfer music folders/ });
		await fireEvent.click(pick);
		await waitFor(() => expect(uploads()).toHaveLength(2));
		// The failure enables the buttons again while the second folder is still on its way.
		expect(pick).toBeEnabled();
		await fireEvent.click(pick);
		await waitFor(() =>
			expect(native.commands().filter((c) => c === 'dialog.open')).toHaveLength(2)
		);
		await new Promise((resolve) => setTimeout(resolve, 10));
		expect(get(isUploading)).toBe(true);
		second.resolve('Upload successful');
		await settle();
		expect(rows()).toEqual(['B 100%']);
	});

	it('a drop while a batch uploads, or without a device, is ignored', async () => {
		const upload = deferred();
		open(
			{
				folders: {
					'/m/A': { structure: 'album_level', previews: [] },
					'/m/B': { structure: 'album_level', previews: [] }
				},
				uploadFolder: () => upload.promise
			},
			[['/m/A']]
		);
		await fireEvent.click(screen.getByRole('button', { name: /Transfer music folders/ }));
		await waitFor(() => expect(uploads()).toHaveLength(1));
		const before = native.calls.length;
		native.emit('native-drop', { paths: [{ path: '/m/B', isDir: true }] });
		await new Promise((resolve) => setTimeout(resolve, 10));
		expect(native.calls).toHaveLength(before);
		upload.resolve('Upload successful');
		await settle();

		httpConnected.set(false);
		native.emit('native-drop', { paths: [{ path: '/m/B', isDir: true }] });
		await new Promise((resolve) => setTimeout(resolve, 10));
		expect(native.calls).toHaveLength(before);
	});

	it('switching tabs and back shows a fresh panel while the batch goes on', async () => {
		const upload = deferred();
		open(
			{
				folders: {
					'/m/Artist/Album': {
						structure: 'album_level',
						previews: [{ artist: 'Artist', release: 'Album' }]
					}
				},
				uploadFolder: () => upload.promise
			},
			[['/m/Artist/Album']]
		);
		await fireEvent.click(screen.getByRole('button', { name: /Transfer music folders/ }));
		await waitFor(() => expect(panelText()).toContain('Transferring...'));

		await fireEvent.click(screen.getByRole('tab', { name: 'Manage' }));
		expect(document.querySelector('.transfer-panel')).toBeNull();
		expect(native.listenerCount('upload-progress')).toBe(0);
		await fireEvent.click(screen.getByRole('tab', { name: 'Transfer' }));

		expect(panelText()).not.toContain('Transferring...');
		expect(screen.getByRole('button', { name: /Transfer music folders/ })).toBeEnabled();
		expect(rows()).toEqual(['Album 0% Uploading...']);
		expect(get(isUploading)).toBe(true);

		upload.resolve('Upload successful');
		await settle();
		expect(rows()).toEqual(['Album 100%']);
	});
});

describe('previews several at a time', () => {
	// Eight album folders whose previews the test answers one by one, in any order.
	const albums = Array.from({ length: 8 }, (_, i) => `/m/Artist/Album ${i}`);
	function held() {
		const answers = new Map(albums.map((path) => [path, deferred<ReleasePreview[]>()]));
		const d: Device = {
			folders: Object.fromEntries(
				albums.map((path) => [
					path,
					{
						structure: 'album_level',
						previews: answers.get(path)!.promise as unknown as ReleasePreview[]
					}
				])
			)
		};
		const answer = (i: number) =>
			answers.get(albums[i])!.resolve([{ artist: 'Artist', release: `Album ${i}` }]);
		return { d, answers, answer };
	}
	const previewsAsked = () =>
		native.calls.filter((call) => call.command === 'ftp_upload_release_preview').length;
	const pick = async (d: Device) => {
		open(d, [albums]);
		await fireEvent.click(screen.getByRole('button', { name: /Transfer music folders/ }));
		await waitFor(() => expect(previewsAsked()).toBe(6));
	};

	it("at most six in flight; entries appear in the pick's order however the answers come", async () => {
		const { d, answer } = held();
		await pick(d);
		for (const i of [5, 3, 1, 2]) answer(i);
		await new Promise((resolve) => setTimeout(resolve));
		expect(get(transfers)).toEqual([]);
		expect(previewsAsked()).toBe(6);
		answer(0);
		await waitFor(() => expect(get(transfers)).toHaveLength(4));
		expect(previewsAsked()).toBe(8);
		for (const i of [7, 6, 4]) answer(i);
		await settle();
		expect(rows()).toEqual(albums.map((_, i) => `Album ${i} 100%`));
		expect(uploads().map((call) => call.args.localDir)).toEqual(albums);
	});

	it('a folder that cannot be previewed mid-way ends the batch with its text and lists nothing', async () => {
		const { d, answers, answer } = held();
		await pick(d);
		answer(0);
		answer(1);
		await waitFor(() => expect(get(transfers)).toHaveLength(2));
		answer(3);
		answers.get(albums[2])!.reject('Path is not a directory');
		await settle();
		expect(panelText()).toContain('Path is not a directory');
		expect(get(transfers)).toEqual([]);
		expect(uploads()).toEqual([]);
		// Answers that come after the end change nothing.
		for (const i of [4, 5, 6, 7]) answer(i);
		await new Promise((resolve) => setTimeout(resolve));
		expect(get(transfers)).toEqual([]);
		expect(previewsAsked()).toBe(8);
	});
});

describe('TransferList', () => {
	it('draws only the rows near its box, each counted in the whole list', () => {
		transfers.set(
			Array.from({ length: 2000 }, (_, i) => ({
				file: `Artist/Album ${i}`,
				progress: 0,
				total_bytes: 0,
				transferred_bytes: 0
			}))
		);
		render(TransferList);
		const drawn = screen.getAllByRole('listitem');
		expect(drawn.length).toBeLessThan(40);
		expect(drawn.map((row) => row.getAttribute('aria-posinset')).slice(0, 2)).toEqual(['1', '2']);
		expect(drawn[0]).toHaveAttribute('aria-setsize', '2000');
		expect(drawn[0]).toHaveTextContent('Artist/Album 0');
	});

	it('shows every name whole to screen readers and in its tooltip, isolated in its direction', () => {
		const long = 'A'.repeat(4096);
		const override = '\u202eRTL-override txt.exe';
		const entry = { progress: 0, total_bytes: 0, transferred_bytes: 0 };
		transfers.set([
			{ ...entry, file: `Band/${long}` },
			{
				...entry,
				file: 'Band/Old',
				skipped: true,
				skippedReason: `Already on device: ${override}`
			},
			{ ...entry, file: 'Band/Marks', displayLabel: `e${'\u0301'.repeat(400)}` }
		]);
		render(TransferList);
		const list = screen.getByRole('list', { name: 'Transfers' });
		const labels = [...list.querySelectorAll('.label')];
		expect(labels.map((label) => label.getAttribute('title'))).toEqual([
			`Band/${long}`,
			'Band/Old',
			`e${'\u0301'.repeat(400)}`
		]);
		expect(labels.every((label) => label.firstElementChild?.tagName === 'BDI')).toBe(true);
		expect(labels[0]).toHaveTextContent(`Band/${long}`);
		const reason = list.querySelector('.reason')!;
		expect([reason.getAttribute('title'), reason.firstElementChild?.tagName]).toEqual([
			`Already on device: ${override}`,
			'BDI'
		]);
		expect(screen.getByRole('progressbar', { name: `Band/${long}` })).toBeInTheDocument();
	});

	it('is one focusable list whose bars say their value, kept within the range', () => {
		const entry = { total_bytes: 0, transferred_bytes: 0 };
		transfers.set([
			{ ...entry, file: 'Band/Live', progress: 0.426 },
			// Events may carry a progress above 1.
			{ ...entry, file: 'Band/Studio', displayLabel: 'Studio', progress: 1.25 },
			{ ...entry, file: 'Band/Old', progress: 0, skipped: true }
		]);
		render(TransferList);
		expect(screen.getByRole('list', { name: 'Transfers' })).toHaveAttribute('tabindex', '0');
		expect(
			screen
				.getAllByRole('progressbar')
				.map((bar) => [bar.getAttribute('aria-label'), bar.getAttribute('aria-valuenow')])
		).toEqual([
			['Band/Live', '43'],
			['Studio', '100']
		]);
	});
});

describe('order of steps', () => {
	// One scenario for all three ways: an artist folder (one release on the device, one
	// without a local path), an album folder and an archive with one release on the device.
	const mixed: Device = {
		releases: [
			{ artist: 'Artist', release: 'Second' },
			{ artist: 'Band', release: 'Old' }
		],
		folders: {
			'/m/Artist': {
				structure: 'two_level',
				previews: [
					{ artist: 'Artist', release: 'First', localPath: '/m/Artist/First' },
					{ artist: 'Artist', release: 'Second', localPath: '/m/Artist/Second' },
					{ artist: 'Artist', release: 'Third' }
				]
			},
			'/m/Solo/Album': {
				structure: 'album_level',
				previews: [{ artist: 'Solo', release: 'Album' }]
			}
		},
		zips: {
			'/m/Band.zip': {
				previews: [
					{ artist: 'Band', release: 'Old' },
					{ artist: 'Band', release: 'New' }
				]
			}
		}
	};
	// Each upload also notes the entries listed when it was called.
	let steps: string[] = [];
	const shown = () => `shown ${get(transfers).map((entry) => entry.file)}`;
	const traced: Device = {
		...mixed,
		uploadFolder: () => (steps.push(shown()), 'Upload successful'),
		uploadZip: () => (steps.push(shown()), 'Upload successful')
	};
	// The connection keys are checked elsewhere; here each call shows only its own keys.
	const CONNECTION = new Set([
		'host',
		'catalogPort',
		'useHttps',
		'transferCode',
		'port',
		'username',
		'password',
		'ssl'
	]);
	const trace = () => {
		const lines: string[] = [];
		let upload = 0;
		for (const { command, args } of native.calls) {
			const own = Object.entries(args ?? {}).filter(([key]) => !CONNECTION.has(key));
			lines.push(`${command} ${JSON.stringify(Object.fromEntries(own))}`);
			if (command.startsWith('upload_')) lines.push(steps[upload++]);
		}
		return lines;
	};

	it.each([
		[
			'the folder picker',
			() => folders(traced, ['/m/Artist', '/m/Solo/Album']),
			[
				'dialog.open {"multiple":true,"directory":true}',
				'detect_folder_structure_cmd {"localDir":"/m/Artist"}',
				'detect_folder_structure_cmd {"localDir":"/m/Solo/Album"}',
				'list_releases {"search":null}',
				'ftp_upload_release_preview {"localDir":"/m/Artist","structure":"two_level"}',
				'ftp_upload_release_preview {"localDir":"/m/Solo/Album","structure":"album_level"}',
				'get_directory_upload_size {"localPath":"/m/Artist/First"}',
				'get_directory_upload_size {"localPath":"/m/Solo/Album"}',
				'get_device_storage {}',
				'upload_directory_ftp {"localDir":"/m/Artist/First","remoteBase":"First"}',
				'shown Artist/First,Artist/Second,Artist/Third,Solo/Album',
				'upload_directory_ftp {"localDir":"/m/Solo/Album","remoteBase":"Album"}',
				'shown Artist/First,Artist/Second,Artist/Third,Solo/Album'
			]
		],
		[
			'the ZIP picker',
			() => zip(traced, '/m/Band.zip'),
			[
				'dialog.open {"multiple":false,"directory":false,"filters":[{"name":"ZIP","extensions":["zip"]}]}',
				'get_zip_uncompressed_size {"zipPath":"/m/Band.zip"}',
				'get_device_storage {}',
				'ftp_zip_release_preview {"zipPath":"/m/Band.zip"}',
				'list_releases {"search":null}',
				'upload_zip_ftp {"zipPath":"/m/Band.zip","skipReleases":[{"artist":"Artist","release":"Second"},{"artist":"Band","release":"Old"}]}',
				'shown Band/New,Band/Old'
			]
		],
		[
			'a drop',
			() =>
				drop(traced, [
					{ path: '/m/Band.zip', isDir: false },
					{ path: '/m/Artist', isDir: true },
					{ path: '/m/Solo/Album', isDir: true }
				]),
			[
				'get_directory_upload_size {"localPath":"/m/Artist"}',
				'get_directory_upload_size {"localPath":"/m/Solo/Album"}',
				'get_zip_uncompressed_size {"zipPath":"/m/Band.zip"}',
				'get_device_storage {}',
				'list_releases {"search":null}',
				'detect_folder_structure_cmd {"localDir":"/m/Artist"}',
				'ftp_upload_release_preview {"localDir":"/m/Artist","structure":"two_level"}',
				'upload_directory_ftp {"localDir":"/m/Artist/First","remoteBase":"First"}',
				'shown Artist/First',
				'detect_folder_structure_cmd {"localDir":"/m/Solo/Album"}',
				'ftp_upload_release_preview {"localDir":"/m/Solo/Album","structure":"album_level"}',
				'upload_directory_ftp {"localDir":"/m/Solo/Album","remoteBase":"Album"}',
				'shown Solo/Album,Artist/Second,Artist/First',
				'ftp_zip_release_preview {"zipPath":"/m/Band.zip"}',
				'upload_zip_ftp {"zipPath":"/m/Band.zip","skipReleases":[{"artist":"Artist","release":"Second"},{"artist":"Band","release":"Old"}]}',
				'shown Band/New,Band/Old,Solo/Album,Artist/Second,Artist/First'
			]
		]
	])('%s calls the native side in its own order', async (_, start, expected) => {
		steps = [];
		await start();
		expect(trace()).toEqual(expected);
		expect(panelText()).toContain('Done');
	});
});

describe('StorageBar', () => {
	it('shows the used share and the free space, or that there is none', async () => {
		open({});
		const bar = screen.getByRole('progressbar', { name: 'Storage used' });
		expect(bar).toHaveAttribute('aria-valuenow', String((100 * 14) / 64));
		expect(bar).toHaveAccessibleDescription('50 GB free of 64 GB');
		expect(screen.getByText('50 GB free of 64 GB')).toBeInTheDocument();
		deviceStorage.set(null);
		expect(await screen.findByText('Storage not available')).toBeInTheDocument();
	});
});
