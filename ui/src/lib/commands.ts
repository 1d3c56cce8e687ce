// The native command table as typed functions: one per command, named after it, sending
// exactly the keys that the command binds. The page reaches the native commands only through
// this module; the dialogs, events and updater stay in `bridge.ts`.
import { invoke } from './bridge';
import type {
	CatalogRelease,
	DeviceInfo,
	DeviceInfoResponse,
	DiscoverResult,
	FolderStructure,
	ReleasePreview,
	StorageResponse
} from './types';

/** The keys by which the catalog commands reach the device and prove the code. */
export interface Catalog {
	host: string;
	catalogPort?: number | null;
	useHttps?: boolean | null;
	transferCode?: string | null;
}

/** The keys of an FTP log-in; the page always sends `ssl` false. */
export interface FtpLogin {
	host: string;
	port: number;
	username: string;
	password: string;
	ssl: boolean;
}

/** The keys by which the HTTP upload commands reach the device. */
export interface HttpTarget {
	host: string;
	port: number;
	useHttps: boolean;
	transferCode: string;
}

/** The keys of the device-information request, which carries no code. */
export interface DeviceAddress {
	host: string;
	port: number;
	useHttps: boolean;
}

/** One file for `upload_file_http`. */
export interface HttpFile {
	localPath: string;
	artist: string;
	album: string;
	isAudio: boolean;
}

/** The fields of the connected device record that the command keys are built from. */
export type ConnectedDevice = Pick<DeviceInfo, 'ip' | 'port' | 'password' | 'ssl'> & {
	ftp_port?: number | null;
	username?: string | null;
};

export const DEFAULT_FTP_PORT = 2121;
export const DEFAULT_FTP_USER = 'marrowdene';

/** The catalog keys of the device: its catalog port and scheme, and the typed code. */
export function catalogOf(device: ConnectedDevice): Catalog & { transferCode: string } {
	return {
		host: device.ip,
		catalogPort: device.port,
		useHttps: device.ssl,
		transferCode: device.password
	};
}

/** The FTP log-in of the device, with the usual port and user where the record has none. */
export function ftpLoginOf(device: ConnectedDevice): FtpLogin {
	return {
		host: device.ip,
		port: device.ftp_port ?? DEFAULT_FTP_PORT,
		username: device.username || DEFAULT_FTP_USER,
		password: device.password,
		ssl: false
	};
}

export function addressOf(device: ConnectedDevice): DeviceAddress {
	return { host: device.ip, port: device.port, useHttps: device.ssl };
}

export function listReleases(
	catalog: Catalog,
	search: string | null = null
): Promise<CatalogRelease[]> {
	return invoke('list_releases', { ...catalog, search });
}

/** Removes one release; the device finds it by `id` when there is one. */
export function removeRelease(catalog: Catalog, release: CatalogRelease): Promise<null> {
	return invoke('remove_release', {
		...catalog,
		id: release.id ?? null,
		artist: release.artist,
		release: release.release
	});
}

export function apiDisconnect(catalog: Catalog & { transferCode: string }): Promise<null> {
	return invoke('api_disconnect', { ...catalog });
}

/** Uploads an archive; the releases in `skipReleases` are left out. */
export function uploadZipFtp(
	login: FtpLogin,
	zipPath: string,
	skipReleases: CatalogRelease[] | null
): Promise<string> {
	return invoke('upload_zip_ftp', { ...login, zipPath, skipReleases });
}

export function discoverDevice(): Promise<DiscoverResult> {
	return invoke('discover_device');
}

export function getDeviceInfo(address: DeviceAddress): Promise<DeviceInfoResponse> {
	return invoke('get_device_info', { ...address });
}

export function uploadZipHttp(target: HttpTarget, zipPath: string): Promise<string> {
	return invoke('upload_zip_http', { ...target, zipPath });
}

export function uploadFileFtp(
	login: FtpLogin,
	localPath: string,
	remotePath: string
): Promise<string> {
	return invoke('upload_file_ftp', { ...login, localPath, remotePath });
}

/** Starts the program again; the call never answers. */
export function gracefulRestart(): Promise<never> {
	return invoke('graceful_restart');
}

export function uploadFileHttp(target: HttpTarget, file: HttpFile): Promise<string> {
	return invoke('upload_file_http', { ...target, ...file });
}

export function getDeviceStorage(catalog: Catalog): Promise<StorageResponse> {
	return invoke('get_device_storage', { ...catalog });
}

export function uploadDirectoryFtp(
	login: FtpLogin,
	localDir: string,
	remoteBase: string
): Promise<string> {
	return invoke('upload_directory_ftp', { ...login, localDir, remoteBase });
}

export function uploadDirectoryHttp(
	target: HttpTarget,
	localDir: string,
	remoteBase: string
): Promise<string> {
	return invoke('upload_directory_http', { ...target, localDir, remoteBase });
}

export function ftpZipReleasePreview(zipPath: string): Promise<ReleasePreview[]> {
	return invoke('ftp_zip_release_preview', { zipPath });
}

/** The bytes that uploading the folder sends. */
export function getDirectoryUploadSize(localPath: string): Promise<number> {
	return invoke('get_directory_upload_size', { localPath });
}

/** The bytes that the archive's entries hold once unpacked. */
export function getZipUncompressedSize(zipPath: string): Promise<number> {
	return invoke('get_zip_uncompressed_size', { zipPath });
}

export function ftpUploadReleasePreview(
	localDir: string,
	structure: FolderStructure
): Promise<ReleasePreview[]> {
	return invoke('ftp_upload_release_preview', { localDir, structure });
}

export function detectFolderStructureCmd(localDir: string): Promise<FolderStructure> {
	return invoke('detect_folder_structure_cmd', { localDir });
}
