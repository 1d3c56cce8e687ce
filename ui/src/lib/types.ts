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

export interface StorageResponse {
	availableBytes: number;
	totalBytes: number;
	usedBytes: number;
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
