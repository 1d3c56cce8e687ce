import { describe, expect, it } from 'vitest';
import {
	dropEffectFor,
	folderLabel,
	folderName,
	formatBytes,
	formatGigabytes,
	indexCatalog,
	inOrder,
	newEntry,
	pacer,
	rowOffsets,
	rowRange,
	skipText,
	usedPercent,
	type TransferEntry
} from './transfer';
import { TransferEntries } from './transferEntries';
import { ftpLoginOf } from './commands';
import { deferred } from './testing/stubBridge';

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

describe('the catalog index', () => {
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
	])('%j / %j is %s', async (artist, release, expected) => {
		expect((await indexCatalog(onDevice)).has(artist, release)).toBe(expected);
	});

	it('an empty list holds nothing; a broken record is indexed by what it holds', async () => {
		expect((await indexCatalog([])).has('', '')).toBe(false);
		const broken = [null, { artist: 'A' }] as unknown as typeof onDevice;
		expect((await indexCatalog(broken)).has('a', '')).toBe(true);
	});

	it('gives the page a frame between pieces of a long list', async () => {
		let paces = 0;
		const releases = Array.from({ length: 2000 }, (_, i) => ({ artist: 'A', release: `${i}` }));
		const index = await indexCatalog(releases, async () => void paces++);
		expect(paces).toBe(3);
		expect(index.has('a', '1999')).toBe(true);
	});
});

describe('pacing', () => {
	it('gives a frame only once the budget has run since the last one', async () => {
		let clock = 0;
		const frames: number[] = [];
		const pace = pacer(
			() => clock,
			async () => void frames.push(clock),
			8
		);
		for (const time of [3, 7, 8, 9, 15, 16, 40]) {
			clock = time;
			await pace();
		}
		expect(frames).toEqual([8, 16, 40]);
	});
});

describe('work in order, a few at a time', () => {
	it("starts at most the limit, and hands out answers in the items' order however they come", async () => {
		const held = Array.from({ length: 5 }, () => deferred<string>());
		const started: number[] = [];
		const seen: string[] = [];
		const run = (async () => {
			for await (const outcome of inOrder([0, 1, 2, 3, 4], 2, (i) => {
				started.push(i);
				return held[i].promise;
			}))
				seen.push(outcome.status === 'fulfilled' ? outcome.value : `failed ${outcome.reason}`);
		})();
		expect(started).toEqual([0, 1]);
		held[1].resolve('b');
		await Promise.resolve();
		expect(seen).toEqual([]);
		held[0].resolve('a');
		await new Promise((resolve) => setTimeout(resolve));
		expect(seen).toEqual(['a', 'b']);
		expect(started).toEqual([0, 1, 2, 3]);
		held[3].reject('broken');
		held[4].resolve('e');
		held[2].resolve('c');
		await run;
		expect(seen).toEqual(['a', 'b', 'c', 'failed broken', 'e']);
	});

	it('starts nothing more once the loop is left', async () => {
		const started: number[] = [];
		for await (const outcome of inOrder([0, 1, 2, 3], 1, async (i) => started.push(i)))
			if (outcome.status === 'fulfilled') break;
		expect(started).toEqual([0]);
	});
});

describe('row places', () => {
	const heights = { skipped: 70, bytes: 84, bar: 65 };
	const list = [
		newEntry('A/Skipped', { skippedReason: null }),
		newEntry('A/Running'),
		{ ...newEntry('A/Done'), progress: 1 },
		{ ...newEntry('A/Sized'), progress: 1, total_bytes: 9 }
	];

	it("follow from each row's shape", () => {
		expect([...rowOffsets(list, heights)]).toEqual([0, 70, 154, 219, 303]);
	});

	it.each([
		[0, 100, 0, { start: 0, end: 2 }],
		[70, 1, 0, { start: 1, end: 2 }],
		[153, 2, 0, { start: 1, end: 3 }],
		[250, 500, 0, { start: 3, end: 4 }],
		[150, 10, 1, { start: 0, end: 4 }],
		[900, 10, 1, { start: 3, end: 4 }]
	])('from %d for %d px with %d spare: %j', (top, height, spare, range) => {
		expect(rowRange(rowOffsets(list, heights), top, height, spare)).toEqual(range);
	});

	it('an empty list has no rows to draw', () => {
		expect(rowRange(rowOffsets([], heights), 0, 310, 10)).toEqual({ start: 0, end: 0 });
	});

	// Forty rows of 84 px, drawn in blocks of 16 with 2 spare: the rows drawn change only when
	// the box's rows with their spares leave a block, and the list's ends cut the last block.
	const long = Array.from({ length: 40 }, (_, i) => newEntry(`A/${i}`));
	it.each([
		[0, 250, { start: 0, end: 16 }],
		[17 * 84, 250, { start: 0, end: 32 }],
		[20 * 84, 250, { start: 16, end: 32 }],
		[25 * 84, 250, { start: 16, end: 32 }],
		[30 * 84, 250, { start: 16, end: 40 }],
		[40 * 84, 250, { start: 32, end: 40 }]
	])('in blocks, from %d for %d px: %j', (top, height, range) => {
		expect(rowRange(rowOffsets(long, heights), top, height, 2, 16)).toEqual(range);
	});
});

describe('progress events', () => {
	const fresh = () => {
		const entries = new TransferEntries(() => {});
		entries.set([
			newEntry('Artist/Album'),
			newEntry('Artist/Album 2'),
			{ ...newEntry('Music/Folder'), total_bytes: 500 },
			newEntry('Artist/Skipped', {
				skippedReason: skipText({ artist: 'Artist', release: 'Skipped' })
			})
		]);
		return entries;
	};
	// Copies, since the entries change in place.
	const listOf = (entries: TransferEntries) => getList(entries).map((entry) => ({ ...entry }));
	const event = (file: string, transferred: number, total: number) => ({
		file,
		progress: total ? transferred / total : 0,
		total_bytes: total,
		transferred_bytes: transferred
	});

	it('an event with the key moves that entry only, not one whose key merely starts alike', () => {
		const entries = fresh();
		const before = listOf(entries);
		entries.progress(event('Artist/Album', 50, 200));
		const after = listOf(entries);
		expect(after[0]).toEqual({
			...before[0],
			progress: 0.25,
			total_bytes: 200,
			transferred_bytes: 50
		});
		expect(after.slice(1)).toEqual(before.slice(1));
	});

	it('an event below the key moves the entry; a total of 0 keeps the entry total', () => {
		const entries = fresh();
		entries.progress(event('Music/Folder/Sub/01 Song.flac', 20, 0));
		expect(listOf(entries)[2]).toMatchObject({
			progress: 0,
			total_bytes: 500,
			transferred_bytes: 20
		});
	});

	it('a bare file name, or no label at all, reaches no entry', () => {
		const entries = fresh();
		const before = listOf(entries);
		entries.progress(event('01 Song.flac', 1, 2));
		entries.progress({ progress: 1 } as unknown as ReturnType<typeof event>);
		expect(listOf(entries)).toEqual(before);
	});

	it('mark done fills unfinished entries of the key', () => {
		const entries = fresh();
		entries.progress(event('Artist/Album', 50, 200));
		entries.markDone('Artist/Album');
		entries.markDone('Artist/Album 2');
		const done = listOf(entries);
		expect(done[0]).toMatchObject({ progress: 1, transferred_bytes: 200 });
		expect(done[1]).toMatchObject({ progress: 1, transferred_bytes: 0 });
		const over = fresh();
		over.progress(event('Artist/Album', 300, 200));
		over.markDone('Artist/Album');
		expect(listOf(over)[0]).toMatchObject({ progress: 1.5, transferred_bytes: 300 });
	});

	it('a failed folder loses only its unstarted entries; a failed archive all of them', () => {
		const entries = fresh();
		entries.progress(event('Artist/Album', 1, 200));
		entries.removeUnstarted('Artist/Album');
		expect(entries.length).toBe(4);
		entries.removeUnstarted('Artist/Album 2');
		expect(listOf(entries).map((e) => e.file)).not.toContain('Artist/Album 2');
		entries.removeKeys(['Artist/Album', 'Artist/Album 2']);
		expect(listOf(entries).map((e) => e.file)).toEqual(['Music/Folder', 'Artist/Skipped']);
		// The index follows the removals: an event for a removed key moves nothing.
		entries.progress(event('Artist/Album', 2, 200));
		expect(listOf(entries).map((e) => e.progress)).toEqual([0, 0]);
	});

	it('tells its subscribers once per frame, however many events came before it', () => {
		const frames: (() => void)[] = [];
		const entries = new TransferEntries((draw) => frames.push(draw));
		const told: number[] = [];
		entries.subscribe((list) => told.push(list.length));
		entries.insertAfter(null, [newEntry('A/B'), newEntry('A/C')]);
		for (let i = 1; i <= 100; i++) entries.progress(event('A/B/01.flac', i, 100));
		entries.markDone('A/C');
		expect([told, frames.length]).toEqual([[0], 1]);
		frames[0]();
		expect(told).toEqual([0, 2]);
		expect(listOf(entries).map((e) => e.progress)).toEqual([1, 1]);
	});

	it("puts entries after their anchor and keeps each entry's id as rows come and go", () => {
		const entries = fresh();
		const [first, second] = getList(entries);
		const added = [newEntry('New/One'), newEntry('New/Two')];
		entries.insertAfter(first, added);
		expect(listOf(entries).map((e) => e.file)).toEqual([
			'Artist/Album',
			'New/One',
			'New/Two',
			'Artist/Album 2',
			'Music/Folder',
			'Artist/Skipped'
		]);
		const id = entries.idOf(second);
		entries.removeEntries(added);
		expect(entries.idOf(second)).toBe(id);
		expect(entries.length).toBe(4);
	});
});

function getList(entries: TransferEntries): readonly TransferEntry[] {
	let list: readonly TransferEntry[] = [];
	entries.subscribe((value) => (list = value))();
	return list;
}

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
