// The Manage tab's list rules, kept apart from the component so they read as plain functions.
import type { CatalogRelease } from '$lib/types';

/** A release's `id` when it has one, else its artist and release joined by U+0000. */
export function releaseKey(release: CatalogRelease): string {
	return release.id != null ? release.id : `${release.artist}\u0000${release.release}`;
}

/** The releases whose artist or release contains the trimmed search text, ignoring case. */
export function visibleReleases(releases: CatalogRelease[], search: string): CatalogRelease[] {
	const needle = search.trim().toLowerCase();
	if (needle === '') return releases;
	return releases.filter(
		(release) =>
			release.artist.toLowerCase().includes(needle) ||
			release.release.toLowerCase().includes(needle)
	);
}

/**
 * For each row, the upper-cased first UTF-16 code unit of its artist when no earlier row
 * showed the same letter, else an empty cell.
 */
export function letterIndex(releases: CatalogRelease[]): string[] {
	const seen = new Set<string>();
	return releases.map((release) => {
		if (release.artist === '') return '';
		const letter = release.artist.charAt(0).toUpperCase();
		if (seen.has(letter)) return '';
		seen.add(letter);
		return letter;
	});
}

/**
 * The widths of texts as one line of a table cell lays them out, measured once per text.
 * White space collapses as in the page; letter spacing follows every character.
 */
export class TextWidths {
	readonly #cache = new Map<string, number>();

	constructor(
		private readonly measure: (text: string) => number,
		private readonly letterSpacing: number
	) {}

	/** The text on one line (its max-content width). */
	line(text: string): number {
		let width = this.#cache.get(text);
		if (width === undefined) {
			const collapsed = text.replace(/[ \t\n\f\r]+/g, ' ').trim();
			let characters = 0;
			for (const _ of collapsed) characters++;
			width = collapsed === '' ? 0 : this.measure(collapsed) + characters * this.letterSpacing;
			this.#cache.set(text, width);
		}
		return width;
	}

	/** The text's widest word (its min-content width). */
	word(text: string): number {
		let widest = 0;
		for (const word of text.split(/[ \t\n\f\r]+/)) widest = Math.max(widest, this.line(word));
		return widest;
	}
}

/** A column's narrowest and widest content, padding included. */
export interface ColumnContent {
	min: number;
	max: number;
}

/**
 * How wide the table's auto-layout draws the first of two columns that share `room`: each gets
 * its widest content and the rest in proportion to it; when that does not fit, each gets its
 * narrowest content and the room left in proportion to how much wider it could be.
 */
export function firstColumnWidth(first: ColumnContent, second: ColumnContent, room: number) {
	let width: number;
	if (first.max + second.max <= room) width = (room * first.max) / (first.max + second.max);
	else if (first.min + second.min >= room) width = first.min;
	else {
		const growth = first.max - first.min + (second.max - second.min);
		width = first.min + ((room - first.min - second.min) * (first.max - first.min)) / growth;
	}
	// Layout works in 1/64 px.
	return Math.round(width * 64) / 64;
}

/** The rows to draw: those in view of a box scrolled to `scrollTop`, and `spare` on each side. */
export function rowWindow(
	scrollTop: number,
	viewHeight: number,
	firstRowTop: number,
	rowHeight: number,
	count: number,
	spare: number
): { start: number; end: number } {
	const top = (scrollTop - firstRowTop) / rowHeight;
	const start = Math.max(0, Math.floor(top) - spare);
	const end = Math.min(count, Math.ceil(top + viewHeight / rowHeight) + spare);
	return { start: Math.min(start, end), end };
}
