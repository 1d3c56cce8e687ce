// The transfer list: the entries newest first, with an index by key, so that a progress event
// or the end of an upload finds its entries without a walk over the list. Changes are shown
// at most once per animation frame: subscribers are told on the next frame, however many
// events came in before it. Replacing the whole list tells them at once.

import type { UploadProgress } from './events';
import { nextFrame } from './frames';
import type { TransferEntry } from './types';

export type Frames = (draw: () => void) => void;

type Subscriber = (list: readonly TransferEntry[]) => void;

export class TransferEntries {
	// Entries change in place, so a subscriber is handed the same list and entries again; it
	// copies what it draws.
	private list: TransferEntry[] = [];
	private byKey = new Map<string, TransferEntry[]>();
	private ids = new WeakMap<TransferEntry, number>();
	private nextId = 0;
	private subscribers = new Set<Subscriber>();
	private pending = false;

	constructor(private readonly frames: Frames = nextFrame) {}

	subscribe(run: Subscriber): () => void {
		this.subscribers.add(run);
		run(this.list);
		return () => this.subscribers.delete(run);
	}

	get length(): number {
		return this.list.length;
	}

	/** Replaces the whole list and tells the subscribers at once. */
	set(list: readonly TransferEntry[]): void {
		this.list = [];
		this.byKey.clear();
		this.insertAt(0, list);
		this.pending = false;
		this.tell();
	}

	/** A stable number per entry for as long as it is listed, to key its row by. */
	idOf(entry: TransferEntry): number {
		return this.ids.get(entry) ?? -1;
	}

	/** Puts entries in, in their order, right after `anchor`, or in front when it is null. */
	insertAfter(anchor: TransferEntry | null, entries: readonly TransferEntry[]): void {
		this.insertAt(anchor ? this.list.indexOf(anchor) + 1 : 0, entries);
	}

	private insertAt(at: number, entries: readonly TransferEntry[]): void {
		for (const entry of entries) {
			this.ids.set(entry, this.nextId++);
			this.index(entry);
		}
		this.list = this.list.slice(0, at).concat(entries, this.list.slice(at));
		this.changed();
	}

	private index(entry: TransferEntry): void {
		const same = this.byKey.get(entry.file);
		if (same) same.push(entry);
		else this.byKey.set(entry.file, [entry]);
	}

	/**
	 * One progress event: the entries whose key is the event's label, or a folder above it, take
	 * its figures. A label has a few folders, so the cost follows its length, not the list's.
	 */
	progress(event: UploadProgress): void {
		if (!event || typeof event.file !== 'string') return;
		for (let end = event.file.length; end > 0; end = event.file.lastIndexOf('/', end - 1)) {
			for (const entry of this.byKey.get(event.file.slice(0, end)) ?? []) {
				entry.progress = event.progress;
				if (event.total_bytes > 0) entry.total_bytes = event.total_bytes;
				else entry.total_bytes ??= 0;
				entry.transferred_bytes = event.transferred_bytes;
				this.changed();
			}
		}
	}

	/** Sets every unfinished entry with this key to 100 %. */
	markDone(key: string): void {
		for (const entry of this.byKey.get(key) ?? [])
			if (entry.progress < 1) {
				entry.progress = 1;
				if (entry.total_bytes > 0) entry.transferred_bytes = entry.total_bytes;
				this.changed();
			}
	}

	/** Takes away the entries of a failed folder upload that never moved. */
	removeUnstarted(key: string): void {
		this.remove((entry) => entry.file === key && entry.progress === 0);
	}

	/** Takes away every entry with one of these keys. */
	removeKeys(keys: readonly string[]): void {
		const gone = new Set(keys);
		this.remove((entry) => gone.has(entry.file));
	}

	/** Takes away these entries themselves, whatever their keys. */
	removeEntries(entries: readonly TransferEntry[]): void {
		const gone = new Set(entries);
		this.remove((entry) => gone.has(entry));
	}

	private remove(goes: (entry: TransferEntry) => boolean): void {
		const kept = this.list.filter((entry) => !goes(entry));
		if (kept.length === this.list.length) return;
		this.list = kept;
		this.byKey.clear();
		for (const entry of kept) this.index(entry);
		this.changed();
	}

	private changed(): void {
		if (this.pending) return;
		this.pending = true;
		this.frames(() => {
			if (!this.pending) return;
			this.pending = false;
			this.tell();
		});
	}

	private tell(): void {
		for (const run of [...this.subscribers]) run(this.list);
	}
}
