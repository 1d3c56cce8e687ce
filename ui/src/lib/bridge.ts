// The one door to the native side. The program injects `window.__KESTRUM__` before the page
// runs; the commands go through `commands.ts` on top of this module, the dialogs, events and
// updater through it directly, so tests replace the injected object with a stub.
import { NATIVE_DROP, type BridgeEvent, type BridgeEvents, type NativeDropItem } from './events';

export type { NativeDropItem };

export type UnlistenFn = () => void;

export interface DialogFilter {
	name: string;
	extensions: string[];
}

export interface OpenOptions {
	multiple?: boolean;
	directory?: boolean;
	filters?: DialogFilter[];
}

export interface AskOptions {
	title?: string;
	kind?: 'info' | 'warning' | 'error';
	okLabel?: string;
	cancelLabel?: string;
}

/** What the updater's check answers when an update exists; the rest is the native handle. */
export interface UpdateHandle {
	version: string;
	[key: string]: unknown;
}

interface NativeBridge {
	invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
	listen(event: string, handler: (event: { payload: unknown }) => void): Promise<UnlistenFn>;
	dialog: {
		open(options: OpenOptions): Promise<null | string | string[]>;
		ask(message: string, options: AskOptions): Promise<boolean>;
	};
	updater: {
		check(): Promise<UpdateHandle | null>;
		downloadAndInstall(handle: UpdateHandle): Promise<void>;
	};
	close(handle: unknown): Promise<void>;
}

declare global {
	interface Window {
		__KESTRUM__?: NativeBridge;
	}
}

function native(): NativeBridge {
	const bridge = typeof window === 'undefined' ? undefined : window.__KESTRUM__;
	if (!bridge) throw 'The native bridge is not available';
	return bridge;
}

/**
 * The text of a failed call. The native side rejects with the error text as a plain string;
 * anything else (a bridge that is missing, a script error) is turned into text too, so callers
 * can show it as is.
 */
export function errorText(error: unknown): string {
	if (typeof error === 'string') return error;
	if (error instanceof Error) return error.message;
	return String(error);
}

async function call<T>(work: () => Promise<T>): Promise<T> {
	try {
		return await work();
	} catch (error) {
		throw errorText(error);
	}
}

/** Runs a named native command; rejects with the command's error text. */
export function invoke<T = unknown>(
	command: string,
	args: Record<string, unknown> = {}
): Promise<T> {
	return call(() => native().invoke(command, args) as Promise<T>);
}

/**
 * Subscribes to a native event for all targets. The handler receives the event's payload
 * wrapped as `{ payload }`; the promise resolves to the function that unsubscribes. A payload
 * comes from outside the page, so handlers still check the fields they read.
 */
export function listen<E extends BridgeEvent>(
	event: E,
	handler: (event: { payload: BridgeEvents[E] }) => void
): Promise<UnlistenFn> {
	return call(() => native().listen(event, handler as (event: { payload: unknown }) => void));
}

export const dialog = {
	open(options: OpenOptions): Promise<null | string | string[]> {
		return call(() => native().dialog.open(options));
	},
	ask(message: string, options: AskOptions): Promise<boolean> {
		return call(() => native().dialog.ask(message, options));
	}
};

export const updater = {
	check(): Promise<UpdateHandle | null> {
		return call(() => native().updater.check());
	},
	downloadAndInstall(handle: UpdateHandle): Promise<void> {
		return call(() => native().updater.downloadAndInstall(handle));
	}
};

/** Releases a native handle (such as an update handle) that the page no longer needs. */
export function close(handle: unknown): Promise<void> {
	return call(() => native().close(handle));
}

// The web view cannot learn local paths from a web drop, so the shell reports drops itself.
/** Subscribes to items dropped on the window; resolves to the function that unsubscribes. */
export function onNativeDrop(handler: (items: NativeDropItem[]) => void): Promise<UnlistenFn> {
	return listen(NATIVE_DROP, (event) =>
		handler(Array.isArray(event.payload?.paths) ? event.payload.paths : [])
	);
}
