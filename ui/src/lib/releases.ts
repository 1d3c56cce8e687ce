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
	readonly #advances = new Float64Array(65536).fill(NaN);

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

	/**
	 * The text's width on one line, summed from its characters' own widths: exact where the
	 * font neither kerns nor joins letters, and cheap, so it picks the few texts worth measuring.
	 */
	estimate(text: string): number {
		let line = 0;
		let space = false;
		for (let i = 0; i < text.length; i++) {
			const code = text.charCodeAt(i);
			if (code === 32 || code === 9 || code === 10 || code === 12 || code === 13) {
				space = line > 0;
				continue;
			}
			if (space) {
				line += this.#advance(32);
				space = false;
			}
			line += this.#advance(code);
		}
		return line;
	}

	#advance(code: number): number {
		let advance = this.#advances[code];
		if (Number.isNaN(advance)) {
			advance = this.measure(String.fromCharCode(code)) + this.letterSpacing;
			this.#advances[code] = advance;
		}
		return advance;
	}
}

// Texts estimated this close to the widest are measured; kerning and joined letters move a
// text's width by far less.
const CANDIDATE_MARGIN = 0.03;
const MAX_CANDIDATES = 64;

/** Per column, the text that is widest on one line, and its width. */
export function widestTexts(releases: CatalogRelease[], widths: TextWidths) {
	const widest = (texts: string[]): [text: string, width: number] => {
		const estimates = new Float64Array(texts.length);
		let most = 0;
		for (let i = 0; i < texts.length; i++) {
			estimates[i] = widths.estimate(texts[i]);
			most = Math.max(most, estimates[i]);
		}
		const floor = most - Math.max(2, most * CANDIDATE_MARGIN);
		const candidates = new Map<string, number>();
		for (let i = 0; i < texts.length; i++)
			if (estimates[i] >= floor) candidates.set(texts[i], estimates[i]);
		const chosen = [...candidates]
			.sort((a, b) => b[1] - a[1])
			.slice(0, MAX_CANDIDATES)
			.map(([text]) => text);
		let best = '';
		let size = -1;
		for (const text of chosen) {
			const width = widths.line(text);
			if (width > size) [best, size] = [text, width];
		}
		return [best, Math.max(0, size)];
	};
	const [artist, artistWidth] = widest(releases.map((release) => release.artist));
	const [release, releaseWidth] = widest(releases.map((release) => release.release));
	return { artist, release, artistWidth, releaseWidth };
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

/**
 * The widest each name column may be drawn, given the room the two share and the widths of
 * their widest texts. A column that needs less than half keeps what it needs and leaves the
 * rest to the other; two that both need more share the room equally. Where both fit, neither
 * limit cuts anything, so the columns are laid out as if there were none.
 */
export function nameLimits(
	room: number,
	artist: number,
	release: number
): { artist: number; release: number } {
	const half = room / 2;
	return { artist: Math.max(half, room - release), release: Math.max(half, room - artist) };
}

// A name in the removal question keeps at most this many characters as the reader sees them,
// and each of those at most this many code points: the native dialog wraps a long name over
// as many lines as it takes, and piles every combining mark of a character over the text above.
const QUESTION_NAME_CHARACTERS = 100;
const QUESTION_CHARACTER_CODE_POINTS = 8;

// Right-to-left letters (the blocks where they are the default direction) and the direction
// controls: a name holding one of them can reorder the question's text around it.
const DIRECTIONAL =
	/[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefe\u{10800}-\u{10fff}\u{1e800}-\u{1efff}\p{Bidi_Control}]/u;
const ISOLATE_OPEN = new Set(['\u2066', '\u2067', '\u2068']);
const ISOLATE_CLOSE = '\u2069';

/** The name cut to what the question shows, with "…" where something was left out. */
function questionCut(name: string): string {
	let shown = '';
	let characters = 0;
	const segments = new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(name);
	for (const { segment } of segments) {
		if (characters === QUESTION_NAME_CHARACTERS) return `${shown}…`;
		// One more code point than a character may keep is all the test needs, however many
		// marks a hostile name piles on one letter (two code units at most per code point).
		const points = Array.from(segment.slice(0, 2 * QUESTION_CHARACTER_CODE_POINTS + 2));
		if (points.length > QUESTION_CHARACTER_CODE_POINTS)
			return `${shown}${points.slice(0, QUESTION_CHARACTER_CODE_POINTS).join('')}…`;
		shown += segment;
		characters++;
	}
	return shown;
}

/**
 * A name as the removal question quotes it: cut to a bounded length and, when it could
 * reorder the text around it, isolated in its own direction. Its own isolates are balanced
 * first, so that a stray closing one cannot end the isolation early, nor an open one keep
 * it beyond the name.
 */
export function questionName(name: string): string {
	const cut = questionCut(name);
	if (!DIRECTIONAL.test(cut)) return cut;
	let open = 0;
	let strayCloses = 0;
	for (const character of cut) {
		if (ISOLATE_OPEN.has(character)) open++;
		else if (character === ISOLATE_CLOSE) {
			if (open > 0) open--;
			else strayCloses++;
		}
	}
	const closes = ISOLATE_CLOSE.repeat(open + 1);
	return `\u2068${'\u2068'.repeat(strayCloses)}${cut}${closes}`;
}

/** The question asked before a release is removed. */
export function removalQuestion(release: CatalogRelease): string {
	const artist = questionName(release.artist);
	const title = questionName(release.release);
	return `Remove "${artist}" \u2013 "${title}"? This cannot be undone.`;
}
