// Actions on the session that several components start: the disconnect and the updates.
import { get } from 'svelte/store';
import { close, updater, type UpdateHandle } from './bridge';
import { apiDisconnect, catalogOf, gracefulRestart } from './commands';
import {
	device,
	deviceStorage,
	httpConnected,
	pendingUpdate,
	searchViewState,
	transfers
} from './stores';

export const HEARTBEAT_INTERVAL_MS = 10_000;
export const STORAGE_POLL_INTERVAL_MS = 4_000;
export const UPDATE_CHECK_INTERVAL_MS = 1_800_000;

export async function checkForUpdate(): Promise<void> {
	try {
		const update = await updater.check();
		if (!update) return;
		// Every check that finds an update answers a new native handle; the one it replaces
		// is released. A failed release costs nothing but the handle.
		const previous = get(pendingUpdate);
		pendingUpdate.set(update);
		if (previous && previous !== update) close(previous).catch(() => {});
	} catch (error) {
		console.error('Update check failed:', error);
	}
}

/** Installs the update and restarts; `graceful_restart` never answers. */
export async function installUpdate(update: UpdateHandle): Promise<void> {
	await updater.downloadAndInstall(update);
	await gracefulRestart();
}

/**
 * Tells the device that the session ends (when a proved code is held) and resets the
 * session. A batch that still runs natively goes on, so `isUploading` is left alone.
 */
export async function disconnectDevice(): Promise<void> {
	const current = get(device);
	if (current && get(httpConnected) && current.password !== '') {
		try {
			await apiDisconnect(catalogOf(current));
		} catch {
			// The device may already be gone; the page resets all the same.
		}
	}
	device.set(null);
	httpConnected.set(false);
	deviceStorage.set(null);
	transfers.set([]);
	searchViewState.set('WAITING');
}
