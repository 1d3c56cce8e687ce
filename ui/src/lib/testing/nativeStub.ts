// A stand-in for the native side in page tests: it takes the place of `window.__KESTRUM__`,
// answers commands from a table of handlers, records every call and emits events on demand.

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
	command: string;
	args: Record<string, unknown>;
}

export interface NativeStub {
	calls: Call[];
	/** The names of the commands called so far, in order. */
	commands(): string[];
	/** Sends a native event to every page listener, wrapped as the shell wraps it. */
	emit(event: string, payload: unknown): void;
	listenerCount(event: string): number;
}

export function installNativeStub(
	handlers: Record<string, Handler>,
	dialogAnswers: (string | string[] | null)[] = []
): NativeStub {
	const calls: Call[] = [];
	const listeners = new Map<string, Set<(event: { payload: unknown }) => void>>();
	const native = {
		async invoke(command: string, args: Record<string, unknown> = {}) {
			calls.push({ command, args });
			const handler = handlers[command];
			if (!handler) throw `Command ${command} not found`;
			return await handler(args);
		},
		async listen(event: string, handler: (event: { payload: unknown }) => void) {
			const set = listeners.get(event) ?? new Set();
			listeners.set(event, set);
			set.add(handler);
			return () => set.delete(handler);
		},
		dialog: {
			async open(options: unknown) {
				calls.push({ command: 'dialog.open', args: options as Record<string, unknown> });
				return dialogAnswers.length > 0 ? dialogAnswers.shift()! : null;
			},
			async ask() {
				return false;
			}
		},
		updater: {
			async check() {
				return null;
			},
			async downloadAndInstall() {}
		},
		async close() {}
	};
	(window as unknown as { __KESTRUM__: unknown }).__KESTRUM__ = native;
	return {
		calls,
		commands: () => calls.map((call) => call.command),
		emit(event, payload) {
			for (const handler of [...(listeners.get(event) ?? [])]) handler({ payload });
		},
		listenerCount: (event) => listeners.get(event)?.size ?? 0
	};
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
