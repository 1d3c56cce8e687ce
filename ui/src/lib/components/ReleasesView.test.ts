import { render, screen, waitFor, within } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
	letterIndex,
	nameLimits,
	releaseKey,
	removalQuestion,
	rowWindow,
	TextWidths,
	visibleReleases,
	widestTexts
} from '$lib/releases';
import { device, resetStores } from '$lib/stores';
import { installStubBridge, type StubBridge } from '$lib/testing/stubBridge';
import type { CatalogRelease, DeviceInfo } from '$lib/types';
import ReleasesView from './ReleasesView.svelte';

const connected: DeviceInfo = {
	device: 'Marrowdene Kitchen',
	ip: '10.77.0.2',
	port: 8443,
	ftp_port: null,
	protocol: 'https',
	username: '',
	password: '4821',
	ssl: true,
	url: 'https://10.77.0.2:8443'
};
const catalog = { host: '10.77.0.2', catalogPort: 8443, useHttps: true, transferCode: '4821' };

const release = (artist: string, title: string, id?: string): CatalogRelease =>
	id === undefined ? { artist, release: title } : { id, artist, release: title };

let bridge: StubBridge;
let deviceList: CatalogRelease[];

beforeEach(() => {
	resetStores();
	device.set(connected);
	deviceList = [];
	bridge = installStubBridge({
		list_releases: () => structuredClone(deviceList),
		remove_release: () => 'Release removed'
	});
});

function show(releases: CatalogRelease[]) {
	deviceList = releases;
	const onDisconnect = vi.fn(async () => {});
	render(ReleasesView, { onDisconnect });
	return { onDisconnect, user: userEvent.setup() };
}

// After the header row; the spacer row is hidden from assistive technology.
const bodyRows = () => screen.getAllByRole('row').slice(1);
// Each button is named after its release ("Remove Aster – Moonrise").
const REMOVE = /^Remove /;
const cells = (row: HTMLElement) =>
	within(row)
		.getAllByRole('cell')
		.map((c) => c.textContent);

describe('release list rules', () => {
	it('indexes by the first letter, case-insensitively, once per letter', () => {
		const list = ['Aster', 'Amber', 'Birch', 'apple', '', 'élan', 'Élan'].map((a) =>
			release(a, 'x')
		);
		expect(letterIndex(list)).toEqual(['A', '', 'B', '', '', 'É', '']);
		// The index shows one UTF-16 code unit, so an artist outside the BMP shows half a pair.
		expect(letterIndex([release('\u{1D11E} Clef', 'x')])).toEqual(['\uD834']);
	});

	it('keys by id, else by artist and release joined with U+0000', () => {
		expect(releaseKey(release('Aster', 'Sun', '17'))).toBe('17');
		expect(releaseKey(release('Aster', 'Sun'))).toBe('Aster\u0000Sun');
	});

	it.each([
		{ search: '', expected: ['Aster', 'Birch', 'Cedar'] },
		{ search: '   ', expected: ['Aster', 'Birch', 'Cedar'] },
		{ search: '  MOON ', expected: ['Aster', 'Cedar'] },
		{ search: 'irc', expected: ['Birch'] },
		{ search: 'nothing', expected: [] }
	])('search "$search" keeps the order of the answer', ({ search, expected }) => {
		const list = [
			release('Aster', 'Moonrise'),
			release('Birch', 'Noon'),
			release('Cedar', 'Honeymoon')
		];
		expect(visibleReleases(list, search).map((r) => r.artist)).toEqual(expected);
	});
});

describe('the removal question', () => {
	const FSI = '\u2068';
	const PDI = '\u2069';
	const question = (artist: string, title: string) => removalQuestion(release(artist, title));
	const cut = 'x'.repeat(99);

	it.each([
		{ name: 'ordinary names as they are', artist: 'Aster', expected: 'Aster' },
		{ name: 'a right-to-left name isolated', artist: 'שלום', expected: `${FSI}שלום${PDI}` },
		{
			name: 'a direction override isolated',
			artist: 'Mallory\u202e',
			expected: `${FSI}Mallory\u202e${PDI}`
		},
		{
			name: 'a stray closing isolate matched before the name',
			artist: `a${PDI}\u202e`,
			expected: `${FSI}${FSI}a${PDI}\u202e${PDI}`
		},
		{
			name: 'an open isolate closed after the name',
			artist: '\u2067b',
			expected: `${FSI}\u2067b${PDI}${PDI}`
		},
		{
			name: 'a long name cut to 100 characters',
			artist: 'x'.repeat(4096),
			expected: `${'x'.repeat(100)}…`
		},
		{
			name: 'a long name cut by characters, not code units',
			artist: 'e\u0301'.repeat(150),
			expected: `${'e\u0301'.repeat(100)}…`
		},
		{
			name: 'a pile of combining marks cut to 8 code points',
			artist: `${cut}Z${'\u0301'.repeat(400)}`,
			expected: `${cut}Z${'\u0301'.repeat(7)}…`
		}
	])('quotes $name', ({ artist, expected }) => {
		expect(question(artist, 'Moonrise')).toBe(
			`Remove "${expected}" \u2013 "Moonrise"? This cannot be undone.`
		);
	});
});

describe('name column limits', () => {
	it.each([
		{ case: 'both fit: neither is cut', artist: 300, release: 500, expected: [500, 700] },
		{
			case: 'one short: the other takes the rest',
			artist: 100,
			release: 5000,
			expected: [500, 900]
		},
		{ case: 'both long: an equal share', artist: 30000, release: 5000, expected: [500, 500] }
	])('$case', ({ artist, release, expected }) => {
		const limits = nameLimits(1000, artist, release);
		expect([limits.artist, limits.release]).toEqual(expected);
	});
});

describe('drawing only the rows in view', () => {
	it.each([
		{ where: 'at the top', scrollTop: 0, expected: { start: 0, end: 14 } },
		{ where: 'inside the header', scrollTop: 20, expected: { start: 0, end: 15 } },
		{ where: 'halfway', scrollTop: 58 + 500 * 30, expected: { start: 498, end: 516 } },
		{ where: 'at the end', scrollTop: 58 + 995 * 30, expected: { start: 993, end: 1000 } },
		{ where: 'past the end', scrollTop: 1e9, expected: { start: 1000, end: 1000 } }
	])('a window $where', ({ scrollTop, expected }) => {
		expect(rowWindow(scrollTop, 410, 58, 30, 1000, 2)).toEqual(expected);
	});

	it('finds the widest text of each column and its width', () => {
		// A stand-in font in which "W" is three times as wide as any other letter.
		const widths = new TextWidths((text) => text.length + 2 * (text.split('W').length - 1), 0);
		const list = [
			release('Aster', 'a long quiet title'),
			release('WWWWW', 'Extraordinarily'),
			release('Birch Hollow', 'WWWWWW')
		];
		expect(widestTexts(list, widths)).toEqual({
			artist: 'WWWWW',
			release: 'a long quiet title',
			artistWidth: 15,
			releaseWidth: 18
		});
	});

	it('measures only the texts estimated near the widest, and takes the widest measured', () => {
		// A stand-in font that kerns "AV" by half a letter, so a text's letters alone overstate it.
		const measure = vi.fn((text: string) => text.length - 0.5 * (text.split('AV').length - 1));
		const widths = new TextWidths(measure, 0);
		expect(widths.estimate('  AV  Low ')).toBe(6);
		const filler = Array.from({ length: 500 }, (_, n) => release(`a${n}`, 'x'));
		const list = [
			...filler,
			release('AVAVAVAVAVAVAVAVAVAV', 'x'),
			release('BBBBBBBBBBBBBBBBBBBB', 'x')
		];
		expect(widestTexts(list, widths).artist).toBe('BBBBBBBBBBBBBBBBBBBB');
		const whole = measure.mock.calls.filter(([text]) => text.length > 1).map(([text]) => text);
		expect(whole.sort()).toEqual(['AVAVAVAVAVAVAVAVAVAV', 'BBBBBBBBBBBBBBBBBBBB']);
	});

	it('measures a text once, collapsed as the page shows it, with its letter spacing', () => {
		const measure = vi.fn((text: string) => text.length * 10);
		const widths = new TextWidths(measure, -0.5);
		expect(widths.line('  Aster \t Moon ')).toBe(10 * 10 - 10 * 0.5);
		expect(widths.line('  Aster \t Moon ')).toBe(95);
		expect(widths.line('\u{1D11E}')).toBe(20 - 0.5);
		expect(widths.line(' ')).toBe(0);
		expect(measure).toHaveBeenCalledTimes(2);
	});
});

describe('ReleasesView', () => {
	it('lists the releases with their letter index', async () => {
		show(['Aster', 'Amber', 'Birch', 'apple'].map((a) => release(a, `${a} LP`)));
		expect(await screen.findByText('On your Marrowdene')).toBeInTheDocument();
		expect(bridge.commandCalls('list_releases')).toEqual([{ ...catalog, search: null }]);
		expect(screen.getAllByRole('columnheader').map((h) => h.textContent)).toEqual([
			'Letter',
			'Artist',
			'Release',
			'Options'
		]);
		expect(bodyRows().map(cells)).toEqual([
			['A', 'Aster', 'Aster LP', 'Remove'],
			['', 'Amber', 'Amber LP', 'Remove'],
			['B', 'Birch', 'Birch LP', 'Remove'],
			['', 'apple', 'apple LP', 'Remove']
		]);
	});

	it('draws the rows near the top of a long list and keeps the height of the rest', async () => {
		const list = Array.from({ length: 5000 }, (_, n) => release(`Artist ${n}`, `Release ${n}`));
		show(list);
		await screen.findByText('Artist 0');
		const drawn = document.querySelectorAll('tbody tr.release');
		expect(drawn.length).toBeLessThan(100);
		const filler = document.querySelector<HTMLElement>('tbody tr.filler');
		expect(filler?.getAttribute('aria-hidden')).toBe('true');
		expect(parseFloat(filler!.style.height)).toBeGreaterThan(4900 * 28);
		expect(document.querySelector('tbody')!.textContent).not.toContain('Artist 4999');
	});

	it('a device without releases shows the empty text and no search field', async () => {
		show([]);
		expect(await screen.findByText('No releases on device :(')).toBeInTheDocument();
		expect(screen.queryByRole('searchbox')).toBeNull();
		expect(screen.queryByText('On your Marrowdene')).toBeNull();
	});

	it('filters as the user types, and says when nothing matches', async () => {
		const { user } = show([release('Aster', 'Moonrise'), release('Birch', 'Noon')]);
		const field = await screen.findByRole('searchbox', { name: 'Search releases' });
		await user.type(field, ' aster ');
		expect(bodyRows().map((row) => cells(row)[1])).toEqual(['Aster']);
		await user.clear(field);
		await user.type(field, 'zzz');
		expect(screen.getByText('No releases match your search.')).toBeInTheDocument();
	});

	it('a failed listing shows its text while the disconnect runs', async () => {
		bridge.handlers.list_releases = () => Promise.reject('Catalog API error 401 Unauthorized: ');
		let finishDisconnect = () => {};
		const onDisconnect = vi.fn(
			() => new Promise<void>((resolve) => (finishDisconnect = () => resolve()))
		);
		render(ReleasesView, { onDisconnect });
		expect(await screen.findByText('Catalog API error 401 Unauthorized:')).toBeInTheDocument();
		expect(onDisconnect).toHaveBeenCalledTimes(1);
		expect(screen.queryByText('Loading…')).not.toBeInTheDocument();
		finishDisconnect();
		await waitFor(() => expect(screen.queryByText('Loading…')).not.toBeInTheDocument());
		expect(screen.getByText('Catalog API error 401 Unauthorized:')).toBeInTheDocument();
	});

	it('asks before removing, and removing nothing when the answer is no', async () => {
		const { user } = show([release('Aster', 'Moonrise', '17')]);
		await user.click(await screen.findByRole('button', { name: REMOVE }));
		expect(bridge.ask).toHaveBeenCalledWith(
			'Remove "Aster" \u2013 "Moonrise"? This cannot be undone.',
			{ title: 'Remove release', kind: 'warning', okLabel: 'Remove', cancelLabel: 'Cancel' }
		);
		expect(bridge.commandCalls('remove_release')).toEqual([]);
		expect(bodyRows()).toHaveLength(1);
	});

	it('sends the id when there is one and null otherwise', async () => {
		bridge.ask.mockResolvedValue(true);
		const { user } = show([release('Aster', 'Moonrise', '17'), release('Birch', 'Noon')]);
		await user.click((await screen.findAllByRole('button', { name: REMOVE }))[0]);
		await waitFor(() => expect(bodyRows()).toHaveLength(1));
		await user.click(screen.getByRole('button', { name: REMOVE }));
		await screen.findByText('No releases on device :(');
		expect(bridge.commandCalls('remove_release')).toEqual([
			{ ...catalog, id: '17', artist: 'Aster', release: 'Moonrise' },
			{ ...catalog, id: null, artist: 'Birch', release: 'Noon' }
		]);
	});

	it('removes every row that shares the key of the removed release', async () => {
		bridge.ask.mockResolvedValue(true);
		const { user } = show([
			release('Birch', 'Noon'),
			release('Aster', 'Moonrise'),
			release('Birch', 'Noon')
		]);
		await user.click((await screen.findAllByRole('button', { name: REMOVE }))[2]);
		await waitFor(() => expect(bodyRows()).toHaveLength(1));
		expect(cells(bodyRows()[0])[1]).toBe('Aster');
		expect(bridge.commandCalls('remove_release')).toHaveLength(1);
	});

	it('marks only the row being removed', async () => {
		bridge.ask.mockResolvedValue(true);
		let finish!: (value: string) => void;
		bridge.handlers.remove_release = () => new Promise<string>((r) => (finish = r));
		const { user } = show([release('Aster', 'Moonrise', '1'), release('Birch', 'Noon', '2')]);
		await user.click((await screen.findAllByRole('button', { name: REMOVE }))[1]);
		expect(screen.getByRole('button', { name: /^Removing… / })).toBeDisabled();
		expect(screen.getByRole('button', { name: REMOVE })).toBeEnabled();
		finish('Release removed');
		await waitFor(() => expect(bodyRows()).toHaveLength(1));
		expect(screen.queryByRole('button', { name: /^Removing… / })).toBeNull();
	});

	it('a failed removal shows its text in place of the table and keeps the list', async () => {
		bridge.ask.mockResolvedValue(true);
		bridge.handlers.remove_release = () => Promise.reject('Catalog API error 404 Not Found: gone');
		const { user } = show([release('Aster', 'Moonrise', '1')]);
		await user.click(await screen.findByRole('button', { name: REMOVE }));
		expect(await screen.findByText('Catalog API error 404 Not Found: gone')).toBeInTheDocument();
		expect(screen.queryByRole('table')).toBeNull();
		expect(screen.getByText('On your Marrowdene')).toBeInTheDocument();
		await user.type(screen.getByRole('searchbox'), 'x');
		expect(screen.getByText('Catalog API error 404 Not Found: gone')).toBeInTheDocument();
	});

	it('names each button after its release and says what the tab does in one live region', async () => {
		bridge.ask.mockResolvedValue(true);
		let finish!: (value: string) => void;
		bridge.handlers.remove_release = () => new Promise<string>((r) => (finish = r));
		const { user } = show([release('Aster', 'Moonrise', '1'), release('Birch', 'Noon', '2')]);
		const region = document.querySelector('[aria-live="polite"]')!;
		const button = await screen.findByRole('button', { name: 'Remove Birch \u2013 Noon' });
		expect(region.textContent).toBe('');

		await user.click(button);
		expect(region.textContent).toBe('Removing…');
		expect(button).toHaveAccessibleName('Removing… Birch \u2013 Noon');
		finish('Release removed');
		// The removed row took the focused button; focus goes to the tab's heading.
		await waitFor(() =>
			expect(document.activeElement).toBe(
				screen.getByRole('heading', { name: 'On your Marrowdene' })
			)
		);
		expect(region.textContent).toBe('');

		await user.type(screen.getByRole('searchbox'), 'zzz');
		expect(region.textContent).toBe('No releases match your search.');
		expect(document.querySelector('[aria-live="polite"]')).toBe(region);
	});

	it('loads again when the device changes while shown', async () => {
		show([release('Aster', 'Moonrise')]);
		await screen.findByText('Aster');
		deviceList = [release('Birch', 'Noon')];
		device.set({ ...connected, password: '9999' });
		expect(await screen.findByText('Birch')).toBeInTheDocument();
		expect(bridge.commandCalls('list_releases').map((a) => a.transferCode)).toEqual([
			'4821',
			'9999'
		]);
	});
});
