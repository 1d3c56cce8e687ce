import { describe, expect, it } from 'vitest';
import {
	applyProgress,
	dropEffectFor,
	folderLabel,
	folderName,
	formatBytes,
	formatGigabytes,
	isOnDevice,
	markDone,
	newEntry,
	removeKeys,
	removeUnstarted,
	skipText,
	usedPercent,
	type TransferEntry
} from './transfer';
import { ftpLoginOf } from './commands';

describe('formatBytes', () => {
	it.each([
		[0, '0 B'],
		[1, '1 B'],
		[1023, '1023 B'],
		[1536, '1.5 KB'],
		[1024 * 1024, '1 MB'],
		[1024 * 1024 - 1, '1024 KB'],
		[1234567, '1.18 MB'],
		[1024 ** 3, '1 GB'],
		[1024 ** 4, '1024 GB'],
		[3.5 * 1024 ** 4, '3584 GB']
	])('%d bytes read %s', (bytes, text) => {
		expect(formatBytes(bytes)).toBe(text);
	});
});

describe('formatGigabytes', () => {
	it.each([
		[9.94e9, '9.9'],
		[12.4e9, '12'],
		[10e9, '10'],
		[0, '0.0'],
		[0.05e9, '0.1'],
		[123.6e9, '124']
	])('%d bytes read %s', (bytes, text) => {
		expect(formatGigabytes(bytes)).toBe(text);
	});
});

describe('folderLabel and folderName', () => {
	it.each([
		['/home/ann/Music/Artist/Album', 'Artist/Album', 'Album'],
		['C:\\Music\\Artist\\Album', 'Artist/Album', 'Album'],
		['/music//Album/', 'music/Album', 'directory'],
		['Album', 'Album', 'Album'],
		['/Album', 'Album', 'Album'],
		['/', 'directory', 'directory'],
		['', 'directory', 'directory']
	])('%j gives label %j and name %j', (path, label, name) => {
		expect(folderLabel(path)).toBe(label);
		expect(folderName(path)).toBe(name);
	});
});

describe('isOnDevice', () => {
	const onDevice = [
		{ id: '1', artist: '  Ärzte ', release: 'Debil\u00a0' },
		{ artist: 'ΟΔΥΣΣΕΑΣ', release: 'One' },
		{ artist: 'Nobody', release: 'Only Artist Matches' }
	];
	it.each([
		['ärzte', 'DEBIL', true],
		['\u0085Ärzte', 'debil', true],
		['οδυσσεας', 'one', true],
		['οδυσσεασ', 'one', false],
		['Nobody', 'Other', false],
		['Ärzte', 'Debil 2', false]
	])('%j / %j is %s', (artist, release, expected) => {
		expect(isOnDevice(onDevice, artist, release)).toBe(expected);
	});

	it('an empty list holds nothing', () => {
		expect(isOnDevice([], '', '')).toBe(false);
	});
});

describe('progress events', () => {
	const list: TransferEntry[] = [
		newEntry('Artist/Album'),
		newEntry('Artist/Album 2'),
		{ ...newEntry('Music/Folder'), total_bytes: 500 },
		newEntry('Artist/Skipped', {
			skippedReason: skipText({ artist: 'Artist', release: 'Skipped' })
		})
	];
	const event = (file: string, transferred: number, total: number) => ({
		file,
		progress: total ? transferred / total : 0,
		total_bytes: total,
		transferred_bytes: transferred
	});

	it('an event with the key moves that entry only, not one whose key merely starts alike', () => {
		const after = applyProgress(list, event('Artist/Album', 50, 200));
		expect(after[0]).toEqual({
			...list[0],
			progress: 0.25,
			total_bytes: 200,
			transferred_bytes: 50
		});
		expect(after.slice(1)).toEqual(list.slice(1));
	});

	it('an event below the key moves the entry; a total of 0 keeps the entry total', () => {
		const after = applyProgress(list, event('Music/Folder/Sub', 20, 0));
		expect(after[2]).toMatchObject({ progress: 0, total_bytes: 500, transferred_bytes: 20 });
	});

	it('a bare file name reaches no entry', () => {
		expect(applyProgress(list, event('01 Song.flac', 1, 2))).toEqual(list);
	});

	it('mark done fills unfinished entries of the key', () => {
		const moved = applyProgress(list, event('Artist/Album', 50, 200));
		const done = markDone(markDone(moved, 'Artist/Album'), 'Artist/Album 2');
		expect(done[0]).toMatchObject({ progress: 1, transferred_bytes: 200 });
		expect(done[1]).toMatchObject({ progress: 1, transferred_bytes: 0 });
		const over = applyProgress(list, event('Artist/Album', 300, 200));
		expect(markDone(over, 'Artist/Album')[0]).toMatchObject({
			progress: 1.5,
			transferred_bytes: 300
		});
	});

	it('a failed folder loses only its unstarted entries; a failed archive all of them', () => {
		const moved = applyProgress(list, event('Artist/Album', 1, 200));
		expect(removeUnstarted(moved, 'Artist/Album')).toHaveLength(4);
		expect(removeUnstarted(moved, 'Artist/Album 2').map((e) => e.file)).not.toContain(
			'Artist/Album 2'
		);
		expect(removeKeys(moved, ['Artist/Album', 'Artist/Album 2']).map((e) => e.file)).toEqual([
			'Music/Folder',
			'Artist/Skipped'
		]);
	});
});

describe('entries and call values', () => {
	it('a skipped entry carries its text with an en dash', () => {
		expect(newEntry('A/B', { skippedReason: skipText({ artist: 'A', release: 'B' }) })).toEqual({
			file: 'A/B',
			progress: 0,
			total_bytes: 0,
			transferred_bytes: 0,
			skipped: true,
			skippedReason: 'Already on device: A \u2013 B'
		});
		expect(newEntry('A/B', { skippedReason: null }).skippedReason).toBe('Already on device');
		expect(newEntry('A/B')).not.toHaveProperty('displayLabel');
	});

	it('FTP values fall back to port 2121 and the user "marrowdene"', () => {
		const device = { ip: '10.0.0.2', port: 8080, password: '1234', ssl: true };
		expect(ftpLoginOf({ ...device, ftp_port: null, username: '' })).toEqual({
			host: '10.0.0.2',
			port: 2121,
			username: 'marrowdene',
			password: '1234',
			ssl: false
		});
		expect(ftpLoginOf({ ...device, ftp_port: 21, username: 'box' })).toMatchObject({
			port: 21,
			username: 'box'
		});
	});

	it('the used share is bounded and safe for a zero total', () => {
		expect(usedPercent({ usedBytes: 25, totalBytes: 100, availableBytes: 75 })).toBe(25);
		expect(usedPercent({ usedBytes: 150, totalBytes: 100, availableBytes: 0 })).toBe(100);
		expect(usedPercent({ usedBytes: 5, totalBytes: 0, availableBytes: 0 })).toBe(0);
	});

	it('dragging shows copy only for folders and ZIP files', () => {
		expect(
			dropEffectFor([
				{ isDir: false, name: 'a.mp3' },
				{ isDir: false, name: 'B.ZIP' }
			])
		).toBe('copy');
		expect(dropEffectFor([{ isDir: true, name: 'Album' }])).toBe('copy');
		expect(dropEffectFor([{ isDir: false, name: 'a.mp3' }])).toBe('none');
	});
});
