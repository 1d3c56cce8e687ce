// The Transfer tab's logic, kept apart from its components so that it can be tested without a
// browser: formatters, the skip rule, the entry and progress rules, and the one pipeline that
// runs a batch, whichever way it starts (folder picker, ZIP picker, drop). Everything outside
// the page comes in through `TransferDeps`, which the panel builds from `commands.ts`, the
// bridge and the session stores.

import { errorText } from './bridge';
import type * as NativeCommands from './commands';
import { catalogOf, ftpLoginOf, type ConnectedDevice } from './commands';
import type { UploadProgress } from './events';
import type { TransferEntries } from './transferEntries';
import type {
	CatalogRelease,
	FolderStructure,
	ReleasePreview,
	StorageResponse,
	TransferEntry
} from './types';

export type {
	CatalogRelease,
	FolderStructure,
	ReleasePreview,
	StorageResponse,
	TransferEntry,
	UploadProgress
};

export type PanelState = 'WAITING' | 'TRANSFERRING' | 'COMPLETE' | 'ERROR';

/** An item dropped on the window, as the native side reports it. */
export interface DroppedItem {
	path: string;
	isDir: boolean;
	name?: string;
}

export interface DialogOptions {
	multiple: boolean;
	directory: boolean;
	filters?: { name: string; extensions: string[] }[];
}

/** The panel's own view state; the component passes a reactive object, tests a plain one. */
export interface PanelView {
	state: PanelState;
	message: string | null;
	calculating: boolean;
}

/** The native commands that a batch calls. */
export type TransferCommands = Pick<
	typeof NativeCommands,
	| 'detectFolderStructureCmd'
	| 'ftpUploadReleasePreview'
	| 'ftpZipReleasePreview'
	| 'getDirectoryUploadSize'
	| 'getZipUncompressedSize'
	| 'getDeviceStorage'
	| 'listReleases'
	| 'uploadDirectoryFtp'
	| 'uploadZipFtp'
>;

export interface TransferDeps {
	commands: TransferCommands;
	openDialog(options: DialogOptions): Promise<string | string[] | null>;
	/** The device when the page is connected (device set and code proved), else null. */
	connectedDevice(): ConnectedDevice | null;
	isUploading(): boolean;
	setUploading(value: boolean): void;
	/** Batches that began uploading and have not finished, counted across every panel. */
	uploadingBatches: { count: number };
	transfers: TransferEntries;
	panel: PanelView;
	/**
	 * Called between the pieces of long work; it gives the page a frame once the work since the
	 * last one has taken about a frame's time.
	 */
	pace(): Promise<void>;
}

// Unicode White_Space, the set the native skip test trims; String.prototype.trim differs from it
// in two places (it keeps U+0085 and removes U+FEFF), so the page uses its own.
const WHITE_SPACE =
	'[\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000]';
const EDGE_WHITE_SPACE = new RegExp(`^${WHITE_SPACE}+|${WHITE_SPACE}+$`, 'gu');

function normaliseName(text: unknown): string {
	return String(text ?? '')
		.replace(EDGE_WHITE_SPACE, '')
		.toLowerCase();
}

/**
 * The device's releases by their trimmed, lower-cased artist and release, built once per listing
 * so that each folder is looked up once instead of compared with every release.
 */
export class CatalogIndex {
	private readonly releases = new Map<string, Set<string>>();

	add(artist: unknown, release: unknown): void {
		const key = normaliseName(artist);
		const titles = this.releases.get(key) ?? new Set();
		this.releases.set(key, titles);
		titles.add(normaliseName(release));
	}

	/** True when the device holds this artist and release. */
	has(artist: string, release: string): boolean {
		return this.releases.get(normaliseName(artist))?.has(normaliseName(release)) ?? false;
	}
}

/** The index of a release list, built in pieces that leave the page its frames. */
export async function indexCatalog(
	releases: readonly CatalogRelease[],
	pace: () => Promise<void> = async () => {}
): Promise<CatalogIndex> {
	const index = new CatalogIndex();
	for (let i = 0; i < releases.length; i++) {
		index.add(releases[i]?.artist, releases[i]?.release);
		if (i % 512 === 511) await pace();
	}
	return index;
}

/**
 * Gives the page a frame once `budget` milliseconds of work have run since the last one; called
 * between pieces of work, it keeps every stretch without a frame near one frame's time.
 */
export function pacer(
	now: () => number,
	giveFrame: () => Promise<void>,
	budget = 8
): () => Promise<void> {
	let since = now();
	return async () => {
		if (now() - since < budget) return;
		await giveFrame();
		since = now();
	};
}

/**
 * Runs `work` on each item with at most `limit` in flight and yields the outcomes in the items'
 * order, each as soon as it and every one before it have settled. Leaving the loop early starts
 * no further work.
 */
export async function* inOrder<T, R>(
	items: readonly T[],
	limit: number,
	work: (item: T) => Promise<R>
): AsyncGenerator<PromiseSettledResult<R>> {
	const running: Promise<PromiseSettledResult<R>>[] = [];
	let next = 0;
	const startNext = () => {
		const item = items[next++];
		running.push(
			work(item).then(
				(value) => ({ status: 'fulfilled', value }),
				(reason) => ({ status: 'rejected', reason })
			)
		);
	};
	while (next < items.length && running.length < limit) startNext();
	while (running.length > 0) {
		yield await running.shift()!;
		if (next < items.length) startNext();
	}
}

/** The parent folder and folder name of a path, joined by "/". */
export function folderLabel(path: string): string {
	const parts = path.split(/[/\\]/).filter((part) => part !== '');
	if (parts.length >= 2) return parts.slice(-2).join('/');
	if (parts.length === 1) return parts[0];
	return 'directory';
}

/** The last component of a path, or "directory" when there is none. */
export function folderName(path: string): string {
	const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
	const name = path.slice(cut + 1);
	return name === '' ? 'directory' : name;
}

export function releaseKey(preview: ReleasePreview): string {
	return `${preview.artist}/${preview.release}`;
}

export function skipText(preview: ReleasePreview): string {
	return `Already on device: ${preview.artist} \u2013 ${preview.release}`;
}

/** Decimal gigabytes: whole numbers from 10 GB on, one decimal below. */
export function formatGigabytes(bytes: number): string {
	const gigabytes = bytes / 1_000_000_000;
	return gigabytes >= 10 ? gigabytes.toFixed(0) : gigabytes.toFixed(1);
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'];

/** Binary units up to GB, at most two decimals and no trailing zeros. */
export function formatBytes(bytes: number): string {
	if (bytes === 0) return '0 B';
	// Counting powers instead of taking a logarithm keeps exact powers of 1024 in the higher
	// unit, where a rounded logarithm could fall just below the whole number.
	let unit = 0;
	while (unit < BYTE_UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit++;
	const value = Number((bytes / 1024 ** unit).toFixed(2));
	return `${value} ${BYTE_UNITS[unit]}`;
}

export function newEntry(
	key: string,
	options: { skippedReason?: string | null; displayLabel?: string } = {}
): TransferEntry {
	const entry: TransferEntry = { file: key, progress: 0, total_bytes: 0, transferred_bytes: 0 };
	if (options.skippedReason !== undefined) {
		entry.skipped = true;
		entry.skippedReason = options.skippedReason ?? 'Already on device';
	}
	if (options.displayLabel !== undefined) entry.displayLabel = options.displayLabel;
	return entry;
}

// The transfer list draws only the rows near its box. A row has one of three shapes, each of
// one height, so the rows' places follow from their shapes alone.

export type RowKind = 'skipped' | 'bytes' | 'bar';
export type RowHeights = Record<RowKind, number>;

/** A skipped row has its reason; a running row, or one that knows its size, a bytes line. */
export function rowKind(entry: TransferEntry): RowKind {
	if (entry.skipped) return 'skipped';
	return entry.total_bytes > 0 || entry.progress < 1 ? 'bytes' : 'bar';
}

/** The top of every row from the first row's top, and the end of the last one. */
export function rowOffsets(list: readonly TransferEntry[], heights: RowHeights): Float64Array {
	const offsets = new Float64Array(list.length + 1);
	for (let i = 0; i < list.length; i++) offsets[i + 1] = offsets[i] + heights[rowKind(list[i])];
	return offsets;
}

/**
 * The rows that meet `[top, top + height)`, with `spare` rows more on either side, widened to
 * whole blocks of `block` rows. Blocks keep the drawn rows unchanged while the box scrolls within
 * them, so the web view moves what it has painted instead of laying out and painting rows that
 * come and go at every step.
 */
export function rowRange(
	offsets: Float64Array,
	top: number,
	height: number,
	spare: number,
	block = 1
): { start: number; end: number } {
	const count = offsets.length - 1;
	// The first row whose end lies below `y`.
	const rowAt = (y: number) => {
		let low = 0;
		let high = count;
		while (low < high) {
			const middle = (low + high) >> 1;
			if (offsets[middle + 1] > y) high = middle;
			else low = middle + 1;
		}
		return low;
	};
	const start = Math.max(0, Math.floor((rowAt(top) - spare) / block) * block);
	const end = Math.min(count, Math.ceil((rowAt(top + height) + 1 + spare) / block) * block);
	return { start: Math.min(start, end), end };
}

/** The share of the device's space in use, as a percentage from 0 to 100. */
export function usedPercent(storage: StorageResponse): number {
	if (!storage.totalBytes) return 0;
	return Math.min(100, (100 * storage.usedBytes) / storage.totalBytes);
}

export function isZipName(name: string): boolean {
	return name.toLowerCase().endsWith('.zip');
}

/** The drag-over rule: copy when at least one item is a folder or a ZIP file. */
export function dropEffectFor(items: readonly { isDir: boolean; name: string }[]): 'copy' | 'none' {
	return items.some((item) => item.isDir || isZipName(item.name)) ? 'copy' : 'none';
}

// The batch pipeline. Each step below is written once; the three ways of starting a batch only
// put them in different orders (`WAYS`), and those orders are what the user sees: when the
// sizes are summed, when the device's list is read, when the entries appear.

/** A chosen or dropped folder or archive, with what the batch has learnt about it so far. */
interface Item {
	kind: 'folder' | 'archive';
	path: string;
	structure?: FolderStructure;
	previews?: ReleasePreview[];
}

type Job =
	| { kind: 'folder'; localDir: string; remoteBase: string; key: string }
	| { kind: 'archive'; zipPath: string; keys: string[] };

/** Entries that appear together, with the upload behind them when there is one. */
interface Step {
	entries: TransferEntry[];
	job?: Job;
}

/** What every step of one batch shares. */
interface Batch {
	deps: TransferDeps;
	device: ConnectedDevice;
	/** Whether this batch counts among the uploading ones. */
	uploading: boolean;
	/** The device's releases once read; null when they could not be, and nothing is skipped. */
	onDevice: CatalogRelease[] | null;
	/** The same releases by name, for the skip test. */
	catalog: CatalogIndex | null;
	/** Entries shown before the batch starts uploading; they go again if it never does. */
	provisional: TransferEntry[];
}

/** What a list of steps works on: the whole batch, or one of its items or steps. */
interface Scope {
	batch: Batch;
	items: Item[];
	steps: Step[];
}

type StepName =
	| 'classify'
	| 'releases'
	| 'preview'
	| 'preview-and-list'
	| 'plan'
	| 'size-chosen'
	| 'size-planned'
	| 'start'
	| 'show'
	| 'upload';

/** A step, or a list of steps run for each item or each step of the scope in turn. */
type Order = (StepName | { each: 'item' | 'step'; order: Order })[];

const WAYS: Record<'folders' | 'zip' | 'drop', Order> = {
	// Everything is classified, previewed and sized before the first upload. The entries appear
	// in folder order as the previews answer, and go again if the batch is refused.
	folders: ['classify', 'releases', 'preview-and-list', 'size-planned', 'start', 'upload'],
	// The archive is sized before it is unpacked for its preview; its entries appear newest
	// first before the upload starts, and an archive with nothing new is not sent.
	zip: ['size-chosen', 'preview', 'releases', 'plan', 'show', 'start', 'upload'],
	// A drop is sized as dropped, then each item goes from classification to its uploads
	// before the next one, its lines appearing one at a time as they are reached.
	drop: [
		'size-chosen',
		'start',
		'releases',
		{
			each: 'item',
			order: ['classify', 'preview', 'plan', { each: 'step', order: ['show', 'upload'] }]
		}
	]
};

/** Each step answers false to end its list: nothing is left to do, or the batch is refused. */
const STEPS: Record<StepName, (scope: Scope) => Promise<boolean | void> | boolean | void> = {
	// Every folder's structure, asked for all at once.
	async classify({ batch, items }) {
		const folders = items.filter((item) => item.kind === 'folder');
		const structures = await Promise.all(
			folders.map((folder) => batch.deps.commands.detectFolderStructureCmd(folder.path))
		);
		folders.forEach((folder, i) => (folder.structure = structures[i]));
	},

	async releases({ batch }) {
		batch.onDevice = await deviceReleases(batch);
		batch.catalog = batch.onDevice && (await indexCatalog(batch.onDevice, batch.deps.pace));
	},

	preview: (scope) => previewEach(scope, () => {}),

	// Each item is planned as its preview answers, and its entries go under those of the
	// items before it.
	'preview-and-list'(scope) {
		const { batch } = scope;
		return previewEach(scope, (item) => {
			const steps = planItem(item, batch.catalog);
			const entries = steps.flatMap((step) => step.entries);
			batch.deps.transfers.insertAfter(batch.provisional.at(-1) ?? null, entries);
			batch.provisional.push(...entries);
			scope.steps.push(...steps);
		});
	},

	plan(scope) {
		scope.steps = scope.items.flatMap((item) => planItem(item, scope.batch.catalog));
	},

	// Everything chosen, skipped releases included: every folder, then every archive.
	'size-chosen'({ batch, items }) {
		const { commands } = batch.deps;
		const byKind = (kind: Item['kind']) => items.filter((item) => item.kind === kind);
		return sizePhase(batch, [
			...byKind('folder').map((item) => () => commands.getDirectoryUploadSize(item.path)),
			...byKind('archive').map((item) => () => commands.getZipUncompressedSize(item.path))
		]);
	},

	// Only the folders that the plan uploads.
	'size-planned'({ batch, steps }) {
		const { commands } = batch.deps;
		return sizePhase(
			batch,
			steps.flatMap(({ job }) =>
				job?.kind === 'folder' ? [() => commands.getDirectoryUploadSize(job.localDir)] : []
			)
		);
	},

	start({ batch }) {
		batch.provisional = [];
		batch.deps.panel.state = 'TRANSFERRING';
		if (!batch.uploading) {
			batch.uploading = true;
			batch.deps.uploadingBatches.count++;
		}
		batch.deps.setUploading(true);
	},

	// One entry at a time in front, newest first; an entry that is neither skipped nor
	// uploaded gets no line. Nothing to upload ends the list here.
	show({ batch, steps }) {
		for (const step of steps)
			for (const entry of step.entries)
				if (entry.skipped || step.job) batch.deps.transfers.insertAfter(null, [entry]);
		return steps.some((step) => step.job);
	},

	async upload({ batch, steps }) {
		for (const { job } of steps) if (job) await upload(batch, job);
	}
};

async function runOrder(scope: Scope, order: Order): Promise<void> {
	for (const part of order) {
		if (typeof part !== 'string') {
			const scopes: Scope[] =
				part.each === 'item'
					? scope.items.map((item) => ({ batch: scope.batch, items: [item], steps: [] }))
					: scope.steps.map((step) => ({ ...scope, steps: [step] }));
			for (const one of scopes) await runOrder(one, part.order);
		} else if ((await STEPS[part](scope)) === false) {
			return;
		}
	}
}

/**
 * One batch from its start to `finishBatch`. `choose` answers the items to transfer, or none
 * when the batch ends before it began. A failure outside the upload calls ends the batch with
 * its text shown.
 */
async function runBatch(
	deps: TransferDeps,
	order: Order,
	choose: () => Promise<Item[]>,
	failureLog?: string
): Promise<void> {
	begin(deps);
	let batch: Batch | null = null;
	try {
		const items = await choose();
		const device = deps.connectedDevice();
		if (items.length === 0 || !device) return;
		batch = { deps, device, uploading: false, onDevice: null, catalog: null, provisional: [] };
		await runOrder({ batch, items, steps: [] }, order);
	} catch (error) {
		fail(deps, errorText(error));
		if (failureLog) console.log(failureLog, error);
	} finally {
		finishBatch(deps, batch);
	}
}

function listOrEmpty<T>(answer: T[]): T[] {
	return Array.isArray(answer) ? answer : [];
}

// The native side previews on its pool for blocking work; a few at a time keep it busy without
// queueing the whole pick there.
const PREVIEWS_IN_FLIGHT = 6;

/**
 * The previews of the scope's items, a few at a time, each handed to `previewed` in the items'
 * order. An archive that cannot be previewed is left out with its error shown; a folder that
 * cannot be ends the batch. Answers false when nothing was previewed.
 */
async function previewEach(scope: Scope, previewed: (item: Item) => void): Promise<boolean> {
	const { commands, pace } = scope.batch.deps;
	const answers = inOrder(scope.items, PREVIEWS_IN_FLIGHT, (item) =>
		item.kind === 'folder'
			? commands.ftpUploadReleasePreview(item.path, item.structure!)
			: commands.ftpZipReleasePreview(item.path)
	);
	const kept: Item[] = [];
	let i = 0;
	for await (const answer of answers) {
		const item = scope.items[i++];
		if (answer.status === 'rejected') {
			if (item.kind === 'folder') throw answer.reason;
			fail(scope.batch.deps, errorText(answer.reason));
			continue;
		}
		item.previews = listOrEmpty(answer.value);
		kept.push(item);
		previewed(item);
		await pace();
	}
	scope.items = kept;
	return kept.length > 0;
}

function planItem(item: Item, catalog: CatalogIndex | null): Step[] {
	return item.kind === 'folder'
		? planFolder(item.path, item.structure!, item.previews!, catalog)
		: [planArchive(item.path, item.previews!, catalog)];
}

/** The device's releases, or null when they cannot be listed (then nothing counts as skipped). */
async function deviceReleases(batch: Batch): Promise<CatalogRelease[] | null> {
	try {
		const list = await batch.deps.commands.listReleases(catalogOf(batch.device));
		return Array.isArray(list) ? list : null;
	} catch {
		return null;
	}
}

/** Refuses a batch that the device has no room for; a size of 0 needs no check. */
async function checkFreeSpace(batch: Batch, needed: number): Promise<boolean> {
	if (needed === 0) return true;
	let storage: StorageResponse;
	try {
		storage = await batch.deps.commands.getDeviceStorage(catalogOf(batch.device));
	} catch {
		fail(batch.deps, 'Could not read device storage.');
		return false;
	}
	if (needed > storage.availableBytes) {
		fail(
			batch.deps,
			`Not enough space on device. Need ${formatGigabytes(needed)} GB, ${formatGigabytes(storage.availableBytes)} GB available.`
		);
		return false;
	}
	return true;
}

/** Sums the sizes, one call at a time, and checks them against the free space. */
async function sizePhase(batch: Batch, sizes: (() => Promise<number>)[]): Promise<boolean> {
	if (sizes.length === 0) return true;
	batch.deps.panel.calculating = true;
	try {
		let total = 0;
		for (const size of sizes) total += Number(await size());
		return total > 0 ? await checkFreeSpace(batch, total) : true;
	} finally {
		batch.deps.panel.calculating = false;
	}
}

function fail(deps: TransferDeps, message: string) {
	deps.panel.message = message;
	deps.panel.state = 'ERROR';
}

function begin(deps: TransferDeps) {
	deps.panel.message = null;
	deps.panel.state = 'WAITING';
}

// Batches may overlap: after a failure the buttons are enabled again while the failed batch's
// later jobs still run. The uploading flag keeps the heartbeat quiet and drops out during
// uploads, so it stays up until the last batch that began uploading has finished.
function finishBatch(deps: TransferDeps, batch: Batch | null) {
	if (batch?.provisional.length) deps.transfers.removeEntries(batch.provisional);
	if (batch?.uploading) {
		batch.uploading = false;
		deps.uploadingBatches.count--;
	}
	if (deps.uploadingBatches.count === 0) deps.setUploading(false);
	if (deps.transfers.length > 0 && deps.panel.state !== 'ERROR') deps.panel.state = 'COMPLETE';
}

/** Runs one upload; a failure is shown and takes its entries away, and the batch goes on. */
async function upload(batch: Batch, job: Job) {
	const { deps } = batch;
	const login = ftpLoginOf(batch.device);
	try {
		if (job.kind === 'folder') {
			await deps.commands.uploadDirectoryFtp(login, job.localDir, job.remoteBase);
			deps.transfers.markDone(job.key);
		} else {
			await deps.commands.uploadZipFtp(login, job.zipPath, batch.onDevice);
			for (const key of job.keys) deps.transfers.markDone(key);
		}
	} catch (error) {
		fail(deps, errorText(error));
		// A folder keeps the entries that moved; an archive's entries all go.
		if (job.kind === 'folder') deps.transfers.removeUnstarted(job.key);
		else deps.transfers.removeKeys(job.keys);
	}
}

function isOnDeviceList(catalog: CatalogIndex | null, preview: ReleasePreview): boolean {
	return catalog !== null && catalog.has(preview.artist, preview.release);
}

function planFolder(
	path: string,
	structure: FolderStructure,
	previews: ReleasePreview[],
	catalog: CatalogIndex | null
): Step[] {
	const present = (preview: ReleasePreview) => isOnDeviceList(catalog, preview);
	if (structure === 'two_level' && previews.length > 0) {
		// An artist folder is split into its releases, so that each has its own line and a
		// release already on the device is left out on its own.
		return previews.map((preview) => {
			const key = releaseKey(preview);
			if (present(preview))
				return { entries: [newEntry(key, { skippedReason: skipText(preview) })] };
			const job: Job | undefined = preview.localPath
				? { kind: 'folder', localDir: preview.localPath, remoteBase: preview.release, key }
				: undefined;
			return { entries: [newEntry(key)], job };
		});
	}
	const albumOrSingle = structure === 'album_level' || structure === 'single_level';
	const label = albumOrSingle ? folderLabel(path) : folderName(path);
	const key = albumOrSingle && previews.length > 0 ? releaseKey(previews[0]) : label;
	const displayLabel = albumOrSingle ? folderName(path) : undefined;
	const skippedBy = previews.find(present);
	if (skippedBy)
		return [{ entries: [newEntry(key, { skippedReason: skipText(skippedBy), displayLabel })] }];
	return [
		{
			entries: [newEntry(key, { displayLabel })],
			job: { kind: 'folder', localDir: path, remoteBase: folderName(path), key }
		}
	];
}

/** One entry per archive release; the releases not on the device go up in one upload. */
function planArchive(
	zipPath: string,
	previews: ReleasePreview[],
	catalog: CatalogIndex | null
): Step {
	const entries = previews.map((preview) =>
		newEntry(
			releaseKey(preview),
			isOnDeviceList(catalog, preview) ? { skippedReason: skipText(preview) } : {}
		)
	);
	const keys = entries.filter((entry) => !entry.skipped).map((entry) => entry.file);
	return { entries, job: keys.length > 0 ? { kind: 'archive', zipPath, keys } : undefined };
}

function pickedPaths(answer: string | string[] | null): string[] {
	if (answer === null || answer === undefined) return [];
	return (Array.isArray(answer) ? answer : [answer]).filter(
		(path) => typeof path === 'string' && path !== ''
	);
}

/** "Transfer music folders". */
export function selectFolders(deps: TransferDeps): Promise<void> {
	return runBatch(deps, WAYS.folders, async () =>
		pickedPaths(await deps.openDialog({ multiple: true, directory: true })).map((path) => ({
			kind: 'folder',
			path
		}))
	);
}

/** "Transfer zipped folders": one archive. */
export function selectZip(deps: TransferDeps): Promise<void> {
	return runBatch(deps, WAYS.zip, async () => {
		const [zipPath] = pickedPaths(
			await deps.openDialog({
				multiple: false,
				directory: false,
				filters: [{ name: 'ZIP', extensions: ['zip'] }]
			})
		);
		return zipPath ? [{ kind: 'archive', path: zipPath }] : [];
	});
}

/** Items dropped on the window while the Transfer tab is shown. */
export async function processDrop(
	deps: TransferDeps,
	items: readonly DroppedItem[]
): Promise<void> {
	if (!deps.connectedDevice() || deps.isUploading()) return;
	const sortDrop = async (): Promise<Item[]> => {
		const folders: Item[] = [];
		const archives: Item[] = [];
		for (const item of items) {
			if (item.isDir) {
				if (item.path) folders.push({ kind: 'folder', path: item.path });
				else console.log('No path for dropped directory:', item.name ?? '');
			} else if (item.path && isZipName(item.path)) {
				archives.push({ kind: 'archive', path: item.path });
			}
		}
		if (folders.length === 0 && archives.length === 0)
			fail(deps, 'Please drop folders or ZIP files only.');
		return [...folders, ...archives];
	};
	await runBatch(deps, WAYS.drop, sortDrop, 'Error processing dropped items:');
}
