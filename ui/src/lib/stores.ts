// The session state every component shares. It lives in memory only: closing the program
// forgets the device, the code and the transfer list.
import { derived, writable } from 'svelte/store';
import type { UpdateHandle } from './bridge';
import { TransferEntries } from './transferEntries';
import type { DeviceInfo, SearchViewState, StorageResponse } from './types';

/** The connected device; its `password` is the transfer code the user typed. */
export const device = writable<DeviceInfo | null>(null);
export const isDiscovering = writable(false);
/** True once the transfer code has been proved against the device. */
export const httpConnected = writable(false);
export const deviceStorage = writable<StorageResponse | null>(null);
export const searchViewState = writable<SearchViewState>('WAITING');
/** Transfer entries, newest first. */
export const transfers = new TransferEntries();
export const isUploading = writable(false);
/**
 * Batches that have begun uploading and not yet finished. Batches may overlap, and the panel
 * that started one may be gone before it ends, so the count belongs to the session.
 */
export const uploadingBatches = { count: 0 };
export const pendingUpdate = writable<UpdateHandle | null>(null);

export const connected = derived(
	[device, httpConnected],
	([$device, $httpConnected]) => $device !== null && $httpConnected
);

/** Puts every store back to its start value; for tests and nothing else. */
export function resetStores(): void {
	device.set(null);
	isDiscovering.set(false);
	httpConnected.set(false);
	deviceStorage.set(null);
	searchViewState.set('WAITING');
	transfers.set([]);
	isUploading.set(false);
	uploadingBatches.count = 0;
	pendingUpdate.set(null);
}
