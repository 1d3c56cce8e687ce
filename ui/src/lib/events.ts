// The events the native side sends to the page, each named once with its payload. The page
// subscribes through `listen` in `bridge.ts`, which takes only these names.

/** One file's or release's figures during an upload. */
export interface UploadProgress {
	file: string;
	progress: number;
	total_bytes: number;
	transferred_bytes: number;
}

/** One item dragged over or dropped on the window: its local path and whether it is a folder. */
export interface NativeDropItem {
	path: string;
	isDir: boolean;
}

/** A drag over the window or a drop on it, at x/y in CSS pixels of the window. */
export interface NativeDrag {
	x: number;
	y: number;
	paths: NativeDropItem[];
}

/** Every bridge event with the payload it carries. */
export interface BridgeEvents {
	'upload-progress': UploadProgress;
	'native-drag-over': NativeDrag;
	'native-drop': NativeDrag;
	'native-drag-leave': Record<string, never>;
}

export type BridgeEvent = keyof BridgeEvents;

export const UPLOAD_PROGRESS = 'upload-progress' satisfies BridgeEvent;
export const NATIVE_DRAG_OVER = 'native-drag-over' satisfies BridgeEvent;
export const NATIVE_DROP = 'native-drop' satisfies BridgeEvent;
export const NATIVE_DRAG_LEAVE = 'native-drag-leave' satisfies BridgeEvent;
