// The session state every component shares. It lives in memory only: closing the program
// forgets the device, the code and the transfer list.
import { derived, writable } from 'svelte/store';
import type { UpdateHandle } from './bridge';
import type { DeviceInfo, SearchViewState, StorageResponse, TransferEntry } from './types';

/** The connected device; its `password` is the transfer code the user typed. */
export const device = writable<DeviceInfo | null>(null);
export const isDiscovering = writable(false);
/** True once the transfer code has been proved against the device. */
export const httpConnected = writable(false);
export const deviceStorage = writable<StorageResponse | null>(null);
export const searchViewState = writable<SearchViewState>('WAITING');
/** Transfer entries, newest first. */
export const transfers = writable<TransferEntry[]>([]);
export const isUploading = writable(false);
/** The page always transfers by FTP; the store exists so every part reads the same value. */
export const transferMethod = writable<'ftp'>('ftp');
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
	transferMethod.set('ftp');
	pendingUpdate.set(null);
}
