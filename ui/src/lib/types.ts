// Records the page receives from or hands back to the native commands.

export interface DeviceInfo {
	device: string;
	ip: string;
	port: number;
	ftp_port?: number | null;
	protocol: string;
	username: string;
	password: string;
	ssl: boolean;
	url: string;
}

export interface DiscoverResult {
	success: boolean;
	device: DeviceInfo | null;
	error: string | null;
}

export interface CatalogRelease {
	id?: string | null;
	artist: string;
	release: string;
}

/** The device's description of itself; the page reads it only as a heartbeat. */
export interface DeviceInfoResponse {
	deviceName: string;
	version: string;
	ipAddress: string;
	port: number;
}

export interface StorageResponse {
	availableBytes: number;
	totalBytes: number;
	usedBytes: number;
}

export type FolderStructure = 'album_level' | 'single_level' | 'two_level';

/** One release that a folder or archive holds, under the names it will land with. */
export interface ReleasePreview {
	artist: string;
	release: string;
	localPath?: string;
}

export interface TransferEntry {
	file: string;
	progress: number;
	total_bytes: number;
	transferred_bytes: number;
	skipped?: boolean;
	skippedReason?: string;
	displayLabel?: string;
}

export type SearchViewState = 'WAITING' | 'SEARCHING' | 'FOUND_DEVICE' | 'DEVICE_NOT_FOUND';
