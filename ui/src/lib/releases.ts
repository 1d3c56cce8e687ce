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

/** Per column, the text that is widest on one line and the one with the widest word. */
export function widestTexts(releases: CatalogRelease[], widths: TextWidths) {
	const widest = { artist: '', release: '', artistWord: '', releaseWord: '' };
	const sizes = { artist: -1, release: -1, artistWord: -1, releaseWord: -1 };
	const take = (key: keyof typeof widest, text: string, width: number) => {
		if (width > sizes[key]) {
			sizes[key] = width;
			widest[key] = text;
		}
	};
	for (const { artist, release } of releases) {
		take('artist', artist, widths.line(artist));
		take('release', release, widths.line(release));
		take('artistWord', artist, widths.word(artist));
		take('releaseWord', release, widths.word(release));
	}
	return widest;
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
