// A stand-in for the native bridge in component tests: each command is answered by a
// handler the test gives, and every call is recorded in order.
import { vi } from 'vitest';
import type { AskOptions, OpenOptions, UpdateHandle } from './bridge';

export type CommandHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface StubBridge {
	calls: { command: string; args: Record<string, unknown> }[];
	handlers: Record<string, CommandHandler>;
	listeners: Map<string, Set<(event: { payload: unknown }) => void>>;
	emit(event: string, payload: unknown): void;
	ask: ReturnType<typeof vi.fn<(message: string, options: AskOptions) => Promise<boolean>>>;
	open: ReturnType<typeof vi.fn<(options: OpenOptions) => Promise<null | string | string[]>>>;
	check: ReturnType<typeof vi.fn<() => Promise<UpdateHandle | null>>>;
	downloadAndInstall: ReturnType<typeof vi.fn<(handle: UpdateHandle) => Promise<void>>>;
	close: ReturnType<typeof vi.fn<(handle: unknown) => Promise<void>>>;
	commandCalls(command: string): Record<string, unknown>[];
}

/** Installs a fresh stub as `window.__KESTRUM__` and returns it. */
export function installStubBridge(handlers: Record<string, CommandHandler> = {}): StubBridge {
	const listeners = new Map<string, Set<(event: { payload: unknown }) => void>>();
	const stub: StubBridge = {
		calls: [],
		handlers,
		listeners,
		emit(event, payload) {
			for (const handler of listeners.get(event) ?? []) handler({ payload });
		},
		ask: vi.fn(async () => false),
		open: vi.fn(async () => null),
		check: vi.fn(async () => null),
		downloadAndInstall: vi.fn(async () => {}),
		close: vi.fn(async () => {}),
		commandCalls(command) {
			return stub.calls.filter((call) => call.command === command).map((call) => call.args);
		}
	};
	window.__KESTRUM__ = {
		async invoke(command, args = {}) {
			stub.calls.push({ command, args });
			const handler = stub.handlers[command];
			if (!handler) throw `Command ${command} not found`;
			return handler(args);
		},
		async listen(event, handler) {
			if (!listeners.has(event)) listeners.set(event, new Set());
			listeners.get(event)!.add(handler);
			return () => listeners.get(event)?.delete(handler);
		},
		dialog: { open: (options) => stub.open(options), ask: (m, o) => stub.ask(m, o) },
		updater: {
			check: () => stub.check(),
			downloadAndInstall: (handle) => stub.downloadAndInstall(handle)
		},
		close: (handle) => stub.close(handle)
	};
	return stub;
}
