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
