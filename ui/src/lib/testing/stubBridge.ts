// The stand-in for the native bridge in the page's unit tests. It takes the place of
// `window.__KESTRUM__`, answers each command from a table of handlers the test gives (and
// may change later), records every command and picker call in order, and sends native events
// on demand. The dialog and updater calls are mocks, so a test can give them answers.
import { vi } from 'vitest';
import type { AskOptions, OpenOptions, UpdateHandle } from '$lib/bridge';

export type CommandHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

/** A pick the folder or file picker answers: a path, several paths or nothing. */
export type Pick = null | string | string[];

export interface Call {
	command: string;
	args: Record<string, unknown>;
}

export interface StubBridge {
	/** Commands and picker openings ('dialog.open'), in the order the page made them. */
	calls: Call[];
	handlers: Record<string, CommandHandler>;
	/** The arguments of every call of one command, in order. */
	commandCalls(command: string): Record<string, unknown>[];
	/** The names of the calls made so far, in order. */
	commands(): string[];
	/** Sends a native event to every page listener, wrapped as the shell wraps it. */
	emit(event: string, payload: unknown): void;
	listenerCount(event: string): number;
	ask: ReturnType<typeof vi.fn<(message: string, options: AskOptions) => Promise<boolean>>>;
	open: ReturnType<typeof vi.fn<(options: OpenOptions) => Promise<Pick>>>;
	check: ReturnType<typeof vi.fn<() => Promise<UpdateHandle | null>>>;
	downloadAndInstall: ReturnType<typeof vi.fn<(handle: UpdateHandle) => Promise<void>>>;
	close: ReturnType<typeof vi.fn<(handle: unknown) => Promise<void>>>;
}

/**
 * Installs a fresh stand-in and returns it. The picker answers `picks` one after another,
 * then nothing; the question answers no and the updater finds no update unless told.
 */
export function installStubBridge(
	handlers: Record<string, CommandHandler> = {},
	picks: Pick[] = []
): StubBridge {
	const calls: Call[] = [];
	const listeners = new Map<string, Set<(event: { payload: unknown }) => void>>();
	const stub: StubBridge = {
		calls,
		handlers,
		commandCalls: (command) =>
			calls.filter((call) => call.command === command).map((call) => call.args),
		commands: () => calls.map((call) => call.command),
		emit(event, payload) {
			// A copy, so a handler that unlistens does not cut the round short.
			for (const handler of [...(listeners.get(event) ?? [])]) handler({ payload });
		},
		listenerCount: (event) => listeners.get(event)?.size ?? 0,
		ask: vi.fn(async () => false),
		open: vi.fn(async () => (picks.length > 0 ? picks.shift()! : null)),
		check: vi.fn(async () => null),
		downloadAndInstall: vi.fn(async () => {}),
		close: vi.fn(async () => {})
	};
	window.__KESTRUM__ = {
		async invoke(command, args = {}) {
			calls.push({ command, args });
			const handler = stub.handlers[command];
			if (!handler) throw `Command ${command} not found`;
			return handler(args);
		},
		async listen(event, handler) {
			const set = listeners.get(event) ?? new Set();
			listeners.set(event, set);
			set.add(handler);
			return () => set.delete(handler);
		},
		dialog: {
			open: (options) => {
				calls.push({ command: 'dialog.open', args: options as unknown as Record<string, unknown> });
				return stub.open(options);
			},
			ask: (message, options) => stub.ask(message, options)
		},
		updater: {
			check: () => stub.check(),
			downloadAndInstall: (handle) => stub.downloadAndInstall(handle)
		},
		close: (handle) => stub.close(handle)
	};
	return stub;
}

/** A promise with its settle functions, for holding a command's answer back in a test. */
export function deferred<T = unknown>() {
	let resolve!: (value: T) => void;
	let reject!: (reason: unknown) => void;
	const promise = new Promise<T>((ok, fail) => {
		resolve = ok;
		reject = fail;
	});
	return { promise, resolve, reject };
}
