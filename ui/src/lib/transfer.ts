// The Transfer tab's logic, kept apart from its components so that it can be tested without a
// browser: formatters, the skip rule, the entry and progress rules, and the three ways a batch
// starts (folder picker, ZIP picker, drop). Everything outside the page comes in through
// `TransferDeps`, which the panel builds from the bridge and the session stores.

import type { CatalogRelease, StorageResponse, TransferEntry } from './types';

export type { CatalogRelease, StorageResponse, TransferEntry };

export type PanelState = 'WAITING' | 'TRANSFERRING' | 'COMPLETE' | 'ERROR';
export type FolderStructure = 'album_level' | 'single_level' | 'two_level';

/** The payload of the native "upload-progress" event. */
export interface UploadProgress {
	file: string;
	progress: number;
	total_bytes: number;
	transferred_bytes: number;
}

export interface ReleasePreview {
	artist: string;
	release: string;
	localPath?: string;
}

/** The fields of the connected device record that the transfer calls read. */
export interface TransferDevice {
	ip: string;
	port: number;
	ftp_port?: number | null;
	username?: string | null;
	password: string;
	ssl: boolean;
}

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

export interface TransferDeps {
	invoke<T>(command: string, args: Record<string, unknown>): Promise<T>;
	openDialog(options: DialogOptions): Promise<string | string[] | null>;
	/** The device when the page is connected (device set and code proved), else null. */
	connectedDevice(): TransferDevice | null;
	isUploading(): boolean;
	setUploading(value: boolean): void;
	transfers(): TransferEntry[];
	updateTransfers(change: (list: TransferEntry[]) => TransferEntry[]): void;
	panel: PanelView;
}

export const DEFAULT_FTP_PORT = 2121;
export const DEFAULT_FTP_USER = 'marrowdene';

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

/** True when the device's release list holds this artist and release (trimmed, lower-cased). */
export function isOnDevice(
	releases: readonly CatalogRelease[],
	artist: string,
	release: string
): boolean {
	const wantArtist = normaliseName(artist);
	const wantRelease = normaliseName(release);
	return releases.some(
		(r) => normaliseName(r?.artist) === wantArtist && normaliseName(r?.release) === wantRelease
	);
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

/** Whether a progress event with this label belongs to the entry with this key. */
export function progressMatches(entryFile: string, eventFile: string): boolean {
	return eventFile === entryFile || eventFile.startsWith(`${entryFile}/`);
}

/** The list after one progress event: matching entries take the event's figures. */
export function applyProgress(list: TransferEntry[], event: UploadProgress): TransferEntry[] {
	if (!event || typeof event.file !== 'string') return list;
	return list.map((entry) =>
		progressMatches(entry.file, event.file)
			? {
					...entry,
					progress: event.progress,
					total_bytes: event.total_bytes > 0 ? event.total_bytes : (entry.total_bytes ?? 0),
					transferred_bytes: event.transferred_bytes
				}
			: entry
	);
}

/** Sets every unfinished entry with this key to 100 %. */
export function markDone(list: TransferEntry[], key: string): TransferEntry[] {
	return list.map((entry) =>
		entry.file === key && entry.progress < 1
			? {
					...entry,
					progress: 1,
					transferred_bytes: entry.total_bytes > 0 ? entry.total_bytes : entry.transferred_bytes
				}
			: entry
	);
}

/** After a failed folder upload only the entries that never moved are taken away. */
export function removeUnstarted(list: TransferEntry[], key: string): TransferEntry[] {
	return list.filter((entry) => !(entry.file === key && entry.progress === 0));
}

export function removeKeys(list: TransferEntry[], keys: readonly string[]): TransferEntry[] {
	const gone = new Set(keys);
	return list.filter((entry) => !gone.has(entry.file));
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

/** The share of the device's space in use, as a percentage from 0 to 100. */
export function usedPercent(storage: StorageResponse): number {
	if (!storage.totalBytes) return 0;
	return Math.min(100, (100 * storage.usedBytes) / storage.totalBytes);
}

/** The text of a failed call: the bridge rejects with a plain string. */
export function errorText(error: unknown): string {
	if (typeof error === 'string') return error;
	if (error instanceof Error) return error.message;
	return String(error);
}

export function ftpArgs(device: TransferDevice) {
	return {
		host: device.ip,
		port: device.ftp_port ?? DEFAULT_FTP_PORT,
		username: device.username || DEFAULT_FTP_USER,
		password: device.password,
		ssl: false
	};
}

export function catalogArgs(device: TransferDevice) {
	return {
		host: device.ip,
		catalogPort: device.port,
		useHttps: device.ssl,
		transferCode: device.password
	};
}

function isAlbumOrSingle(structure: FolderStructure): boolean {
	return structure === 'album_level' || structure === 'single_level';
}

/** The device's releases, or null when they cannot be listed (then nothing counts as skipped). */
async function deviceReleases(
	deps: TransferDeps,
	device: TransferDevice
): Promise<CatalogRelease[] | null> {
	try {
		const list = await deps.invoke<CatalogRelease[]>('list_releases', {
			...catalogArgs(device),
			search: null
		});
		return Array.isArray(list) ? list : null;
	} catch {
		return null;
	}
}

/** Refuses a batch that the device has no room for; a size of 0 needs no check. */
export async function checkFreeSpace(
	deps: TransferDeps,
	device: TransferDevice,
	needed: number
): Promise<boolean> {
	if (needed === 0) return true;
	let storage: StorageResponse;
	try {
		storage = await deps.invoke<StorageResponse>('get_device_storage', catalogArgs(device));
	} catch {
		fail(deps, 'Could not read device storage.');
		return false;
	}
	if (needed > storage.availableBytes) {
		fail(
			deps,
			`Not enough space on device. Need ${formatGigabytes(needed)} GB, ${formatGigabytes(storage.availableBytes)} GB available.`
		);
		return false;
	}
	return true;
}

/** Sums the sizes and checks them against the free space, with the overlay shown meanwhile. */
async function sizePhase(
	deps: TransferDeps,
	device: TransferDevice,
	sizeCalls: { command: string; args: Record<string, unknown> }[]
): Promise<boolean> {
	if (sizeCalls.length === 0) return true;
	deps.panel.calculating = true;
	try {
		let total = 0;
		for (const call of sizeCalls)
			total += Number(await deps.invoke<number>(call.command, call.args));
		return total > 0 ? await checkFreeSpace(deps, device, total) : true;
	} finally {
		deps.panel.calculating = false;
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
let uploadingBatches = 0;

/** One run of a picker or a drop, from its first step to `finishBatch`. */
interface Batch {
	uploading: boolean;
}

function startUploading(deps: TransferDeps, batch: Batch) {
	deps.panel.state = 'TRANSFERRING';
	if (!batch.uploading) {
		batch.uploading = true;
		uploadingBatches++;
	}
	deps.setUploading(true);
}

export function finishBatch(deps: TransferDeps, batch: Batch) {
	if (batch.uploading) {
		batch.uploading = false;
		uploadingBatches--;
	}
	if (uploadingBatches === 0) deps.setUploading(false);
	if (deps.transfers().length > 0 && deps.panel.state !== 'ERROR') deps.panel.state = 'COMPLETE';
}

function prepend(deps: TransferDeps, entries: TransferEntry[]) {
	deps.updateTransfers((list) => [...entries, ...list]);
}

async function uploadFolder(
	deps: TransferDeps,
	device: TransferDevice,
	localDir: string,
	remoteBase: string,
	key: string
) {
	try {
		await deps.invoke('upload_directory_ftp', { ...ftpArgs(device), localDir, remoteBase });
		deps.updateTransfers((list) => markDone(list, key));
	} catch (error) {
		fail(deps, errorText(error));
		deps.updateTransfers((list) => removeUnstarted(list, key));
	}
}

async function uploadZip(
	deps: TransferDeps,
	device: TransferDevice,
	zipPath: string,
	onDevice: CatalogRelease[] | null,
	keys: string[]
) {
	try {
		await deps.invoke('upload_zip_ftp', { ...ftpArgs(device), zipPath, skipReleases: onDevice });
		deps.updateTransfers((list) => keys.reduce(markDone, list));
	} catch (error) {
		fail(deps, errorText(error));
		deps.updateTransfers((list) => removeKeys(list, keys));
	}
}

/** One line that a chosen or dropped folder adds, with the upload behind it when there is one. */
interface FolderStep {
	entry: TransferEntry;
	job?: { localDir: string; remoteBase: string; key: string };
}

function planFolder(
	path: string,
	structure: FolderStructure,
	previews: ReleasePreview[],
	onDevice: CatalogRelease[] | null
): FolderStep[] {
	const present = (p: ReleasePreview) =>
		onDevice !== null && isOnDevice(onDevice, p.artist, p.release);
	if (structure === 'two_level' && previews.length > 0) {
		// An artist folder is split into its releases, so that each has its own line and a
		// release already on the device is left out on its own.
		return previews.map((preview) => {
			const key = releaseKey(preview);
			if (present(preview)) return { entry: newEntry(key, { skippedReason: skipText(preview) }) };
			const job = preview.localPath
				? { localDir: preview.localPath, remoteBase: preview.release, key }
				: undefined;
			return { entry: newEntry(key), job };
		});
	}
	const albumOrSingle = isAlbumOrSingle(structure);
	const label = albumOrSingle ? folderLabel(path) : folderName(path);
	const key = albumOrSingle && previews.length > 0 ? releaseKey(previews[0]) : label;
	const displayLabel = albumOrSingle ? folderName(path) : undefined;
	const skippedBy = previews.find(present);
	if (skippedBy)
		return [{ entry: newEntry(key, { skippedReason: skipText(skippedBy), displayLabel }) }];
	return [
		{
			entry: newEntry(key, { displayLabel }),
			job: { localDir: path, remoteBase: folderName(path), key }
		}
	];
}

async function previewFolder(deps: TransferDeps, localDir: string, structure: FolderStructure) {
	const previews = await deps.invoke<ReleasePreview[]>('ftp_upload_release_preview', {
		localDir,
		structure
	});
	return Array.isArray(previews) ? previews : [];
}

async function previewZip(deps: TransferDeps, zipPath: string) {
	const previews = await deps.invoke<ReleasePreview[]>('ftp_zip_release_preview', { zipPath });
	return Array.isArray(previews) ? previews : [];
}

/** Puts one entry per archive release in front, newest first; answers the keys to upload. */
function addZipEntries(
	deps: TransferDeps,
	previews: ReleasePreview[],
	onDevice: CatalogRelease[] | null
) {
	const keys: string[] = [];
	for (const preview of previews) {
		const key = releaseKey(preview);
		const skipped = onDevice !== null && isOnDevice(onDevice, preview.artist, preview.release);
		prepend(deps, [newEntry(key, skipped ? { skippedReason: skipText(preview) } : {})]);
		if (!skipped) keys.push(key);
	}
	return keys;
}

function pickedPaths(answer: string | string[] | null): string[] {
	if (answer === null || answer === undefined) return [];
	return (Array.isArray(answer) ? answer : [answer]).filter(
		(path) => typeof path === 'string' && path !== ''
	);
}

/** "Transfer music folders": classify and preview everything, check the size, then upload. */
export async function selectFolders(deps: TransferDeps): Promise<void> {
	const batch: Batch = { uploading: false };
	begin(deps);
	try {
		const folders = pickedPaths(await deps.openDialog({ multiple: true, directory: true }));
		const device = deps.connectedDevice();
		if (folders.length === 0 || !device) return;

		const structures = await Promise.all(
			folders.map((localDir) =>
				deps.invoke<FolderStructure>('detect_folder_structure_cmd', { localDir })
			)
		);
		const onDevice = await deviceReleases(deps, device);

		const steps: FolderStep[] = [];
		for (const [i, path] of folders.entries()) {
			steps.push(
				...planFolder(path, structures[i], await previewFolder(deps, path, structures[i]), onDevice)
			);
		}
		const jobs = steps.flatMap((step) => (step.job ? [step.job] : []));

		const sizes = jobs.map((job) => ({
			command: 'get_directory_upload_size',
			args: { localPath: job.localDir }
		}));
		if (!(await sizePhase(deps, device, sizes))) return;

		startUploading(deps, batch);
		prepend(
			deps,
			steps.map((step) => step.entry)
		);
		for (const job of jobs) await uploadFolder(deps, device, job.localDir, job.remoteBase, job.key);
	} catch (error) {
		fail(deps, errorText(error));
	} finally {
		finishBatch(deps, batch);
	}
}

/** "Transfer zipped folders": check the archive's size, preview it, then upload it once. */
export async function selectZip(deps: TransferDeps): Promise<void> {
	const batch: Batch = { uploading: false };
	begin(deps);
	try {
		const [zipPath] = pickedPaths(
			await deps.openDialog({
				multiple: false,
				directory: false,
				filters: [{ name: 'ZIP', extensions: ['zip'] }]
			})
		);
		const device = deps.connectedDevice();
		if (!zipPath || !device) return;

		const size = [{ command: 'get_zip_uncompressed_size', args: { zipPath } }];
		if (!(await sizePhase(deps, device, size))) return;

		const previews = await previewZip(deps, zipPath);
		const onDevice = await deviceReleases(deps, device);
		const keys = addZipEntries(deps, previews, onDevice);
		if (keys.length === 0) return;

		startUploading(deps, batch);
		await uploadZip(deps, device, zipPath, onDevice, keys);
	} catch (error) {
		fail(deps, errorText(error));
	} finally {
		finishBatch(deps, batch);
	}
}

export function isZipName(name: string): boolean {
	return name.toLowerCase().endsWith('.zip');
}

/** Items dropped on the window while the Transfer tab is shown. */
export async function processDrop(
	deps: TransferDeps,
	items: readonly DroppedItem[]
): Promise<void> {
	const device = deps.connectedDevice();
	if (!device || deps.isUploading()) return;
	const batch: Batch = { uploading: false };
	begin(deps);
	try {
		const folders: string[] = [];
		const archives: string[] = [];
		for (const item of items) {
			if (item.isDir) {
				if (item.path) folders.push(item.path);
				else console.log('No path for dropped directory:', item.name ?? '');
			} else if (item.path && isZipName(item.path)) {
				archives.push(item.path);
			}
		}
		if (folders.length === 0 && archives.length === 0) {
			fail(deps, 'Please drop folders or ZIP files only.');
			return;
		}

		try {
			const sizes = [
				...folders.map((localPath) => ({
					command: 'get_directory_upload_size',
					args: { localPath }
				})),
				...archives.map((zipPath) => ({ command: 'get_zip_uncompressed_size', args: { zipPath } }))
			];
			if (!(await sizePhase(deps, device, sizes))) return;

			startUploading(deps, batch);
			const onDevice = await deviceReleases(deps, device);

			for (const path of folders) {
				const structure = await deps.invoke<FolderStructure>('detect_folder_structure_cmd', {
					localDir: path
				});
				// A dropped folder's lines appear one at a time as each release is reached, and a
				// release with nothing to upload gets no line unless it is shown as skipped.
				for (const { entry, job } of planFolder(
					path,
					structure,
					await previewFolder(deps, path, structure),
					onDevice
				)) {
					if (!entry.skipped && !job) continue;
					prepend(deps, [entry]);
					if (job) await uploadFolder(deps, device, job.localDir, job.remoteBase, job.key);
				}
			}

			for (const zipPath of archives) {
				let previews: ReleasePreview[];
				try {
					previews = await previewZip(deps, zipPath);
				} catch (error) {
					fail(deps, errorText(error));
					continue;
				}
				const keys = addZipEntries(deps, previews, onDevice);
				if (keys.length > 0) await uploadZip(deps, device, zipPath, onDevice, keys);
			}
		} catch (error) {
			fail(deps, errorText(error));
			console.log('Error processing dropped items:', error);
		}
	} finally {
		finishBatch(deps, batch);
	}
}

/** The drag-over rule: copy when at least one item is a folder or a ZIP file. */
export function dropEffectFor(items: readonly { isDir: boolean; name: string }[]): 'copy' | 'none' {
	return items.some((item) => item.isDir || isZipName(item.name)) ? 'copy' : 'none';
}
