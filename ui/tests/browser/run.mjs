// Drives the built page (build/ at the project root) in Debian's headless Chromium with a
// stub bridge, checks the welcome states and the Manage tab, and keeps screenshots under
// test-artifacts/page/ to be compared by eye with the layout.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { assertAccessible } from './axe.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = process.env.KESTRUM_ROOT ?? resolve(here, '..', '..', '..');
const buildDir = join(root, 'build');
const artifacts = join(root, 'test-artifacts', 'page');
mkdirSync(artifacts, { recursive: true });

const types = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript',
	'.css': 'text/css',
	'.json': 'application/json',
	'.png': 'image/png',
	'.woff2': 'font/woff2',
	'.woff': 'font/woff'
};

// A small static server on loopback standing in for the program's own asset scheme.
const missing = [];
const server = createServer((request, response) => {
	const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
	const file = normalize(join(buildDir, path === '/' ? 'index.html' : path));
	if (!file.startsWith(buildDir) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
		missing.push(path);
		response.writeHead(404).end();
		return;
	}
	response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
	response.end(readFileSync(file));
});
await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
const origin = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), 'kestrum-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
	executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
	headless: true,
	args: [
		'--headless',
		'--no-sandbox',
		'--disable-gpu',
		'--disable-quic',
		'--no-first-run',
		'--disable-background-networking',
		'--disable-component-update',
		'--disable-sync'
	],
	viewport: { width: 1200, height: 750 },
	deviceScaleFactor: 1
});
// Waits are for the page to get there, not limits on how fast: a loaded machine may take
// far longer than Playwright's 30 s for Chromium's first page.
context.setDefaultTimeout(180_000);
// Everything but the page's own origin is refused, so nothing leaves this machine.
await context.route(
	(url) => !url.href.startsWith(origin),
	(route) => route.abort()
);
const stubSource = readFileSync(join(here, 'stub-bridge.js'), 'utf8');

const results = [];
async function check(name, body) {
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (error) => errors.push(String(error)));
	try {
		await body(page);
		assert.deepEqual(errors, [], 'the page raised no script errors');
		results.push({ name, ok: true });
		console.log(`ok - ${name}`);
	} catch (error) {
		results.push({ name, ok: false });
		console.log(`not ok - ${name}\n${String(error?.stack ?? error).replace(/^/gm, '  ')}`);
	} finally {
		await page.close();
	}
}

async function open(page, scenario) {
	await page.addInitScript(`window.__STUB_SCENARIO__ = ${JSON.stringify(scenario)};`);
	await page.addInitScript(stubSource);
	await page.goto(`${origin}/index.html`);
	await page.getByText('Marrowdene Kestrum', { exact: true }).waitFor();
	// Fonts swap in when loaded; wait for them so the pictures show the real type.
	await page.evaluate(() => document.fonts.ready);
}

const calls = (page) => page.evaluate(() => window.__STUB_CALLS__);
// The pointer is moved off the controls first, so no hover colour shows in the picture.
async function shot(page, name) {
	await page.mouse.move(1, 749);
	await page.waitForTimeout(400);
	await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

await check('welcome: WAITING', async (page) => {
	await open(page, {});
	await page.getByText('Welcome, connect your Marrowdene').waitFor();
	await page.getByText('Settings > Manage Music > Connect to Marrowdene Kestrum').waitFor();
	await page.getByText('Make sure you are on the same Wi-Fi network').waitFor();
	assert.equal(await page.title(), 'Marrowdene Kestrum');
	assert.equal(await page.locator('body').getAttribute('class'), 'app');
	const image = await page.getByAltText('Marrowdene device').boundingBox();
	assert.deepEqual(
		[image.x + image.width / 2, image.y + image.height / 2, image.width, image.height],
		[600, 425, 900, 600],
		'the device picture is 900 × 600, centred 50 px below the window centre'
	);
	const next = await page.getByRole('button', { name: 'Next' }).boundingBox();
	assert.deepEqual([next.x + next.width / 2, next.y + next.height / 2], [900, 435]);
	await shot(page, 'welcome-waiting');
	await assertAccessible(page, 'welcome-waiting');
});

await check('welcome: SEARCHING', async (page) => {
	await open(page, { discover: 'hang' });
	await page.getByRole('button', { name: 'Next' }).click();
	await page.getByText('Searching for Marrowdene...').waitFor();
	const cancel = await page.getByRole('button', { name: 'Cancel' }).boundingBox();
	assert.deepEqual([cancel.x + cancel.width / 2, cancel.y + cancel.height / 2], [300, 435]);
	await shot(page, 'welcome-searching');
	await assertAccessible(page, 'welcome-searching');
	await page.keyboard.press('Escape');
	await page.getByText('Welcome, connect your Marrowdene').waitFor();
});

await check('welcome: FOUND_DEVICE', async (page) => {
	await open(page, { password: 'code 48-21' });
	await page.getByRole('button', { name: 'Next' }).click();
	await page.getByText('Marrowdene found! Enter the code shown on the device').waitFor();
	const digits = await page.getByRole('group', { name: '4-digit transfer code' }).locator('input');
	assert.deepEqual(await digits.evaluateAll((boxes) => boxes.map((box) => box.value)), [
		'4',
		'8',
		'2',
		'1'
	]);
	const group = await page.getByRole('group').boundingBox();
	assert.deepEqual([group.x + group.width / 2, group.y + group.height / 2], [600, 435]);
	assert.equal(group.height, 70);
	await shot(page, 'welcome-found-device');
	await assertAccessible(page, 'welcome-found-device');
});

await check('welcome: DEVICE_NOT_FOUND', async (page) => {
	await open(page, { discover: 'none' });
	await page.getByRole('button', { name: 'Next' }).click();
	await page.getByText('No Marrowdene found, hit Next to try again').waitFor();
	await page.getByText('Welcome, connect your Marrowdene').waitFor();
	await shot(page, 'welcome-device-not-found');
	await assertAccessible(page, 'welcome-device-not-found');
});

await check(
	'clicks on texts fall through; the top bar works behind the content layer',
	async (page) => {
		await open(page, { update: true });
		const update = page.getByRole('button', { name: 'Update available' });
		await update.waitFor();
		// The element under the button's centre must be the button itself, not the full-window
		// content layer that lies over the top bar.
		const box = await update.boundingBox();
		const hit = await page.evaluate(
			([x, y]) => document.elementFromPoint(x, y)?.textContent,
			[box.x + box.width / 2, box.y + box.height / 2]
		);
		assert.equal(hit, 'Update available');
		await shot(page, 'update-available');
		await assertAccessible(page, 'update-available');
		await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
		await page.getByRole('button', { name: 'Installing update…' }).waitFor();

		const welcome = await page.getByText('Welcome, connect your Marrowdene').boundingBox();
		await page.mouse.click(welcome.x + 5, welcome.y + 5);
		const selected = await page.evaluate(() => String(window.getSelection()));
		assert.equal(selected, '');
		const made = (await calls(page)).map((call) => call.command);
		assert.deepEqual(made, ['updater.check', 'updater.downloadAndInstall']);
	}
);

await check('connect, then the Manage tab with a list', async (page) => {
	const releases = [
		{ id: '1', artist: 'Aster', release: 'Moonrise' },
		{ id: '2', artist: 'Amber', release: 'Glass Harbour' },
		{ id: '3', artist: 'Birch', release: 'Noon' },
		{ id: '4', artist: 'apple', release: 'Orchard Sessions' },
		{ artist: 'Cedar Lane', release: 'Honeymoon' },
		{ artist: 'Dune', release: 'Salt and Wire' },
		{ artist: 'dusk', release: 'Late Trains' },
		{ artist: 'Ember Choir', release: 'Hymns for Nobody' }
	];
	await open(page, { password: '4821', releases, ask: true });
	await page.getByRole('button', { name: 'Next' }).click();
	await page.getByRole('button', { name: 'Connect' }).click();
	await page.getByRole('button', { name: 'Finished' }).waitFor();
	await page.getByAltText('Marrowdene connected').waitFor();
	// Both Transfer buttons hold their label on one line, so they are equally high.
	const heights = await page
		.locator('button.pick')
		.evaluateAll((buttons) => buttons.map((b) => b.getBoundingClientRect().height));
	assert.equal(heights.length, 2);
	assert.equal(heights[0], heights[1]);
	assert.ok(heights[0] < 45, `one line high: ${heights}`);
	await page.getByRole('tab', { name: 'Manage' }).click();
	await page.getByText('On your Marrowdene').waitFor();
	// The tab starts 40 px into the content box, which lies 20 px below the tab row.
	const [rowBottom, titleTop] = await page.evaluate(() => [
		document.querySelector('.row').getBoundingClientRect().bottom,
		document.querySelector('.releases-view h2').getBoundingClientRect().top
	]);
	assert.equal(titleTop - rowBottom, 60);
	const letters = await page
		.locator('tbody tr')
		.evaluateAll((rows) => rows.slice(1).map((row) => row.cells[0].textContent));
	assert.deepEqual(letters, ['A', '', 'B', '', 'C', 'D', '', 'E']);
	await shot(page, 'manage-list');
	await assertAccessible(page, 'manage-list');

	await page.getByRole('searchbox', { name: 'Search releases' }).fill(' MOON ');
	assert.equal(await page.locator('tbody tr').count(), 3);
	await page.getByRole('button', { name: 'Remove' }).first().click();
	await page.getByText('Cedar Lane').waitFor();
	await page.getByText('Moonrise').waitFor({ state: 'detached' });
	const ask = (await calls(page)).find((call) => call.command === 'dialog.ask');
	assert.equal(ask.args.message, 'Remove "Aster" \u2013 "Moonrise"? This cannot be undone.');

	await page.getByRole('button', { name: 'Finished' }).click();
	await page.getByText('Welcome, connect your Marrowdene').waitFor();
	const made = (await calls(page)).map((call) => call.command);
	assert.equal(made.filter((name) => name === 'api_disconnect').length, 1);
});

// What has the keyboard focus, as a screen reader would name it.
const focused = (page) =>
	page.evaluate(() => {
		const active = document.activeElement;
		if (!active || active === document.body) return 'body';
		const role = active.getAttribute('role') ?? active.tagName.toLowerCase();
		return `${role}: ${(active.getAttribute('aria-label') ?? active.textContent).trim()}`;
	});

const ring = (page) => page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);

for (const { button, proofs, after } of [
	{ button: 'Cancel', proofs: 0, after: 'Welcome, connect your Marrowdene' },
	{ button: 'Connect', proofs: 1, after: 'GB free of' }
]) {
	await check(
		`keyboard: Enter on a focused "${button}" with a full code acts once`,
		async (page) => {
			await open(page, { password: '4821' });
			await page.getByRole('button', { name: 'Next' }).click();
			await page.getByLabel('Digit 4').waitFor();
			await page.getByRole('button', { name: button, exact: true }).focus();
			await page.keyboard.press('Enter');
			await page.getByText(after).waitFor();
			const made = (await calls(page)).map((call) => call.command);
			assert.equal(made.filter((name) => name === 'list_releases').length, proofs);
		}
	);
}

await check('keyboard: focus follows the screens; the tabs follow the arrow keys', async (page) => {
	const releases = [
		{ id: '1', artist: 'Aster', release: 'Moonrise' },
		{ id: '2', artist: 'Birch', release: 'Noon' }
	];
	await open(page, { password: '4821', releases, ask: true });
	await page.getByRole('button', { name: 'Next' }).focus();
	await page.keyboard.press('Enter');
	// The found code fills the boxes; the last one has the focus, and Enter there connects.
	await page.getByRole('button', { name: 'Connect' }).waitFor();
	assert.equal(await focused(page), 'input: Digit 4');
	await page.keyboard.press('Enter');
	await page.getByRole('button', { name: 'Finished' }).waitFor();
	assert.equal(await focused(page), 'tab: Transfer');
	const panel = page.getByRole('tabpanel', { name: 'Transfer' });
	const panelId = await panel.getAttribute('id');
	assert.deepEqual(
		await page
			.getByRole('tab')
			.evaluateAll((tabs) => tabs.map((tab) => tab.getAttribute('aria-controls'))),
		[panelId, panelId]
	);
	await assertAccessible(page, 'the Transfer tab without entries');

	await page.keyboard.press('ArrowRight');
	assert.equal(await focused(page), 'tab: Manage');
	await page.getByRole('tabpanel', { name: 'Manage' }).getByText('On your Marrowdene').waitFor();
	await page.keyboard.press('ArrowRight');
	assert.equal(await focused(page), 'tab: Transfer');
	await page.keyboard.press('End');
	assert.equal(await focused(page), 'tab: Manage');
	await page.getByText('On your Marrowdene').waitFor();
	// One stop for the tab row: Tab goes on into the panel.
	await page.keyboard.press('Tab');
	assert.equal(await focused(page), 'input: Search releases');

	await page.getByRole('button', { name: 'Remove Birch \u2013 Noon' }).focus();
	await page.keyboard.press('Enter');
	await page.getByText('Noon', { exact: true }).waitFor({ state: 'detached' });
	assert.equal(await focused(page), 'h2: On your Marrowdene');
	// Headings take focus for screen readers only; no focus ring shows on them.
	assert.equal(await ring(page), 'none');

	await page.getByRole('button', { name: 'Finished' }).focus();
	await page.keyboard.press('Enter');
	await page.getByText('Welcome, connect your Marrowdene').waitFor();
	assert.match(await focused(page), /^div: Welcome, connect your Marrowdene/);
	assert.equal(await ring(page), 'none');
});

await check('assistive technology: the code hint and the code error', async (page) => {
	await open(page, { password: '', listError: 'Catalog API error 401 Unauthorized: ' });
	await page.getByRole('button', { name: 'Next' }).click();
	await page.getByLabel('Digit 1').waitFor();
	await page.keyboard.press('Enter');
	await page.getByText('Please enter the 4-digit code shown on the device').waitFor();
	await assertAccessible(page, 'the code hint');
	await page.keyboard.type('1234');
	await page.getByRole('button', { name: 'Connect' }).click();
	await page.getByText('Invalid transfer code or device unreachable').waitFor();
	await assertAccessible(page, 'the code error');
});

for (const { name, scenario, search, shows } of [
	{ name: 'an empty device', scenario: { releases: [] }, shows: 'No releases on device :(' },
	{
		name: 'a search without match',
		scenario: { releases: [{ artist: 'Aster', release: 'Moonrise' }] },
		search: 'zzz',
		shows: 'No releases match your search.'
	},
	{
		name: 'a failed removal',
		scenario: {
			releases: [{ artist: 'Aster', release: 'Moonrise' }],
			ask: true,
			removeError: 'Catalog API error 404 Not Found: gone'
		},
		shows: 'Catalog API error 404 Not Found: gone'
	}
]) {
	await check(`assistive technology: the Manage tab with ${name}`, async (page) => {
		await open(page, { password: '4821', ...scenario });
		await page.getByRole('button', { name: 'Next' }).click();
		await page.getByRole('button', { name: 'Connect' }).click();
		await page.getByRole('tab', { name: 'Manage' }).click();
		if (search) await page.getByRole('searchbox').fill(search);
		if (scenario.removeError) await page.getByRole('button', { name: /^Remove / }).click();
		await page.locator('.releases-view .note, .releases-view .error').getByText(shows).waitFor();
		await assertAccessible(page, `the Manage tab with ${name}`);
	});
}

// A catalog long enough to scroll, in the device's order: artists grouped by letter, some in
// lower case, names and titles of varied length, a few holding "mar".
function longCatalog() {
	const artists = [
		'Aster',
		'amber Coast',
		'Birch Hollow',
		'Cedar Lane',
		'cinder',
		'Dune',
		'Ember Choir',
		'Fjord',
		'Gale Warning',
		'Harbour Lights',
		'Iris',
		'Juniper & the Saltmarsh Band',
		'Kestrel',
		'Lumen',
		'Marrow',
		'marble Teeth',
		'Mary Fen',
		'Nettle',
		'Onyx Park',
		'Perch',
		'Quill',
		'Rowan Marsh',
		'Saltmarsh',
		'Thistle',
		'Umber',
		'Vale of Winter',
		'Willow',
		'Yarrow',
		'Zephyr'
	];
	const words = [
		'Moon',
		'glass',
		'Harbour',
		'Noon',
		'Marigold',
		'salt',
		'Wire',
		'Late',
		'Trains',
		'Hymns',
		'Summary',
		'Orchard',
		'Sessions',
		'Quiet',
		'Hours',
		'of',
		'the',
		'Long',
		'Road'
	];
	let seed = 7;
	const next = (n) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
	const releases = [];
	for (const artist of artists)
		for (let n = 8 + next(6); n > 0; n--) {
			const title = Array.from({ length: 1 + next(5) }, () => words[next(words.length)]);
			releases.push({ id: `r${releases.length}`, artist, release: title.join(' ') });
		}
	return releases;
}

// How many pixels of two PNG pictures differ, outside the rectangle `except` when one is given
// (or the difference of their sizes).
async function differingPixels(page, a, b, except = null) {
	return page.evaluate(
		async ([a, b, except]) => {
			const pixels = async (base64) => {
				const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
				const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
				const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
				const context = canvas.getContext('2d');
				context.drawImage(bitmap, 0, 0);
				return context.getImageData(0, 0, bitmap.width, bitmap.height);
			};
			const [left, right] = [await pixels(a), await pixels(b)];
			if (left.width !== right.width || left.height !== right.height)
				return `size ${left.width}×${left.height} against ${right.width}×${right.height}`;
			const excepted = (x, y) =>
				except !== null &&
				x >= except.x &&
				x < except.x + except.width &&
				y >= except.y &&
				y < except.y + except.height;
			let count = 0;
			for (let i = 0; i < left.data.length; i += 4) {
				const at = i / 4;
				if (excepted(at % left.width, Math.floor(at / left.width))) continue;
				if (left.data.subarray(i, i + 4).some((v, k) => v !== right.data[i + k])) count++;
			}
			return count;
		},
		[a.toString('base64'), b.toString('base64'), except]
	);
}

// The Manage box pictured at the top, scrolled to the first "M" artist and filtered by "mar"
// must equal the reference pictures pixel for pixel. KESTRUM_PAGE_REFERENCE=write stores the
// current pictures as the references instead.
const referenceDir = join(here, 'reference');
async function samePicture(page, name, picture) {
	const file = join(referenceDir, `${name}.png`);
	if (process.env.KESTRUM_PAGE_REFERENCE === 'write') {
		mkdirSync(referenceDir, { recursive: true });
		writeFileSync(file, picture);
		return;
	}
	writeFileSync(join(artifacts, `${name}.png`), picture);
	const differing = await differingPixels(page, readFileSync(file), picture);
	assert.equal(differing, 0, `${name}: pixels differing from the reference`);
}

await check('the Manage box at the top, scrolled and filtered as its references', async (page) => {
	const releases = longCatalog();
	await open(page, { password: '4821', releases });
	await page.getByRole('button', { name: 'Next' }).click();
	await page.getByRole('button', { name: 'Connect' }).click();
	await page.getByRole('tab', { name: 'Manage' }).click();
	await page.getByText('On your Marrowdene').waitFor();
	await page.mouse.move(1, 749);
	const view = page.locator('.releases-view');
	const picture = async () => {
		// Two frames, so a scroll or a keystroke has been drawn.
		await page.evaluate(
			() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))
		);
		return view.screenshot();
	};
	// The hover colours fade out; a loaded machine may take longer than any fixed pause, so
	// the picture waits for every transition that has an end.
	await page.evaluate(() =>
		Promise.all(
			document
				.getAnimations()
				.filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity)
				.map((animation) => animation.finished.catch(() => {}))
		)
	);
	await samePicture(page, 'manage-top', await picture());
	// Only the rows in or near view are drawn.
	assert.ok((await page.locator('tbody tr.release').count()) < releases.length / 3);

	// The first "M" artist's row scrolled to where the first row sat.
	const first = releases.findIndex((release) => release.artist.startsWith('M'));
	const [firstTop, scrolledTop] = await page.evaluate((rows) => {
		const row = document.querySelector('.releases-view tbody tr:not(.spacer)');
		const { top, height } = row.getBoundingClientRect();
		const box = document.querySelector('.table-box');
		box.scrollTop = rows * height;
		return [top, box.scrollTop];
	}, first);
	await samePicture(page, 'manage-scrolled', await picture());
	const shown = await page.evaluate((top) => {
		const rows = [...document.querySelectorAll('.releases-view tbody tr')];
		const row = rows.find((r) => Math.abs(r.getBoundingClientRect().top - top) < 1);
		return [...row.cells].slice(0, 2).map((cell) => cell.textContent);
	}, firstTop);
	assert.deepEqual(shown, ['M', releases[first].artist]);

	// The last release is reached by scrolling to the end.
	const last = await page.evaluate(async () => {
		const box = document.querySelector('.table-box');
		box.scrollTop = box.scrollHeight;
		await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
		const rows = document.querySelectorAll('tbody tr.release');
		return rows[rows.length - 1].cells[2].textContent;
	});
	assert.equal(last, releases.at(-1).release);
	await page.evaluate((top) => (document.querySelector('.table-box').scrollTop = top), scrolledTop);

	const search = page.getByRole('searchbox', { name: 'Search releases' });
	await search.fill('mar');
	await search.blur();
	await samePicture(page, 'manage-filtered', await picture());
});

// Opens the Manage tab on a device holding these releases, the pointer off the controls.
async function manage(page, releases) {
	await open(page, { password: '4821', releases, ask: true });
	await page.getByRole('button', { name: 'Next' }).click();
	await page.getByRole('button', { name: 'Connect' }).click();
	await page.getByRole('tab', { name: 'Manage' }).click();
	await page.getByText('On your Marrowdene').waitFor();
	await page.mouse.move(1, 749);
	await page.evaluate(
		() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))
	);
}

// Forty ordinary releases with one whose name is far too long for its column.
const withLongName = (at, long) =>
	Array.from({ length: 40 }, (_, i) =>
		i === at ? long : { id: `r${i}`, artist: `Artist ${i}`, release: `Release ${i}` }
	);

for (const { name, long } of [
	{
		name: 'a 4,096-character artist',
		long: { id: 'long', artist: 'A'.repeat(4096), release: 'Tide' }
	},
	{
		name: 'a 200-character release of many words',
		long: { id: 'long', artist: 'Fjord', release: 'salt and wire '.repeat(15).slice(0, 200) }
	}
]) {
	await check(
		`a long name: ${name} is cut in its cell; every Remove button stays in reach`,
		async (page) => {
			const releases = withLongName(7, long);
			await manage(page, releases);
			const layout = () =>
				page.evaluate(() => {
					const box = document.querySelector('.table-box');
					const edges = box.getBoundingClientRect();
					const buttons = [...box.querySelectorAll('button.remove')].map((button) => {
						const { left, right } = button.getBoundingClientRect();
						return left >= edges.left && right <= edges.left + box.clientWidth;
					});
					const cut = [...box.querySelectorAll('tbody .name')]
						.filter((name) => name.scrollWidth > name.clientWidth)
						.map((name) => name.textContent.length);
					return {
						sideways: box.scrollWidth - box.clientWidth,
						tableWidth: document.querySelector('.releases-view table').offsetWidth,
						boxWidth: box.clientWidth,
						inside: buttons.filter(Boolean).length,
						drawn: buttons.length,
						cut
					};
				});
			const top = await layout();
			assert.equal(top.sideways, 0, 'no sideways scroll in the box');
			assert.ok(top.tableWidth <= top.boxWidth, `table ${top.tableWidth} px in ${top.boxWidth} px`);
			assert.equal(top.inside, top.drawn, 'every drawn Remove button lies inside the box');
			const longest = Math.max(long.artist.length, long.release.length);
			assert.deepEqual(top.cut, [longest], 'only the long name is cut');

			// The long name is whole in its tooltip and to screen readers; its button is the one a
			// click at its centre reaches.
			const row = page.locator('tbody tr.release').nth(7);
			const cell = row.locator('.name').nth(long.artist.length === longest ? 0 : 1);
			const whole = long.artist.length === longest ? long.artist : long.release;
			assert.equal(await cell.getAttribute('title'), whole);
			assert.equal(await cell.textContent(), whole);
			const remove = row.getByRole('button');
			assert.equal(
				await remove.evaluate((button) => {
					const { left, top, width, height } = button.getBoundingClientRect();
					return document.elementFromPoint(left + width / 2, top + height / 2) === button;
				}),
				true
			);
			await remove.click();
			const ask = (await calls(page)).find((call) => call.command === 'dialog.ask');
			assert.ok(ask.args.message.length < 300, `the question is ${ask.args.message.length} long`);
			await page.locator('tbody tr.release').nth(7).getByText('Artist 8').waitFor();

			// The rows drawn at the end of the list keep their buttons in reach as well.
			await page.evaluate(() => {
				const box = document.querySelector('.table-box');
				box.scrollTop = box.scrollHeight;
			});
			await page.getByText('Release 39', { exact: true }).waitFor();
			const end = await layout();
			assert.equal(end.sideways, 0);
			assert.equal(end.inside, end.drawn);
			await shot(page, `manage-long-name-${longest}`);
			await assertAccessible(page, `the Manage tab with ${name}`);
		}
	);
}

// Where the characters of `text` within an element's text lie, left to right on screen.
const readingOrder = (locator, text) =>
	locator.evaluate((element, text) => {
		const node = [...element.childNodes].find((child) => child.nodeType === Node.TEXT_NODE);
		const start = node.data.indexOf(text);
		const range = document.createRange();
		const x = (i) => {
			range.setStart(node, start + i);
			range.setEnd(node, start + i + 1);
			return range.getBoundingClientRect().left;
		};
		return Array.from(text, (_, i) => x(i)).every((at, i, all) => i === 0 || at > all[i - 1]);
	}, text);

await check(
	'a name holding U+202E is isolated: the text after it keeps its order',
	async (page) => {
		const releases = [
			{ id: '1', artist: 'Mallory\u202e', release: 'RTL-override txt.exe' },
			{ id: '2', artist: 'Aster', release: 'Moonrise' }
		];
		await manage(page, releases);
		const row = page.locator('tbody tr.release').first();
		const isolation = await row
			.locator('.name')
			.evaluateAll((names) => names.map((name) => getComputedStyle(name).unicodeBidi));
		assert.deepEqual(isolation, ['isolate', 'isolate']);
		// The cells follow one another left to right, and the release reads as written.
		const lefts = await row
			.locator('td')
			.evaluateAll((cells) => cells.map((cell) => cell.getBoundingClientRect().left));
		assert.deepEqual(
			[...lefts].sort((a, b) => a - b),
			lefts
		);
		assert.equal(await readingOrder(row.locator('.name').nth(1), 'RTL-override txt.exe'), true);

		// The question quotes the name isolated, so in one line of text the rest of the question
		// still reads left to right.
		await row.getByRole('button').click();
		const ask = (await calls(page)).find((call) => call.command === 'dialog.ask');
		await page.evaluate((message) => {
			const line = document.createElement('div');
			line.id = 'question-line';
			line.dir = 'ltr';
			line.style.whiteSpace = 'nowrap';
			line.textContent = message;
			document.body.append(line);
		}, ask.args.message);
		const question = page.locator('#question-line');
		assert.equal(
			await readingOrder(question, '" \u2013 "RTL-override txt.exe"? This cannot'),
			true
		);
	}
);

await check('400 combining marks stay inside their own row', async (page) => {
	const marked = 'Z' + '\u0301\u0316'.repeat(200);
	const list = (artist) => [
		{ id: '1', artist: 'Aster Lane', release: 'Moonrise' },
		{ id: '2', artist, release: 'Noon' },
		{ id: '3', artist: 'Birch', release: 'Late Trains' }
	];
	const picture = async (target, artist) => {
		await manage(target, list(artist));
		const box = target.locator('.table-box');
		const row = await target.locator('tbody tr.release').nth(1).boundingBox();
		const edges = await box.boundingBox();
		return {
			picture: await box.screenshot(),
			row: {
				x: 0,
				y: Math.floor(row.y - edges.y),
				width: edges.width,
				height: Math.ceil(row.height)
			}
		};
	};
	const plain = await picture(page, 'Z');
	const other = await context.newPage();
	try {
		const marks = await picture(other, marked);
		assert.deepEqual(marks.row, plain.row, 'the row keeps its place and height');
		assert.equal(await differingPixels(page, plain.picture, marks.picture, marks.row), 0);
		// This browser's fonts draw the marks over one another rather than piled up, so the
		// pictures alone would pass without a clip: the name's clip must lie within its row.
		const clip = await other
			.locator('tbody tr.release')
			.nth(1)
			.locator('.name')
			.first()
			.evaluate((name) => {
				const box = name.getBoundingClientRect();
				const row = name.closest('tr').getBoundingClientRect();
				return {
					overflow: getComputedStyle(name).overflowY,
					inside: box.top >= row.top && box.bottom <= row.bottom
				};
			});
		assert.deepEqual(clip, { overflow: 'clip', inside: true });
	} finally {
		await other.close();
	}
});

// The Transfer tab with 5, 50 and 2,000 album folders (every fifth already on the device):
// mid-transfer at the top of the list and scrolled to its middle, and when done at its end,
// each pixel for pixel as its reference. Motion is reduced, so no spinner or pulse moves.
function pickedFolders(count) {
	const names = ['Aster', 'Birch', 'Cedar', 'Dune', 'Ember', 'Fjord', 'Gale', 'Iris', 'Lumen'];
	const words = ['Moon', 'glass', 'Harbour', 'Noon', 'salt', 'Wire', 'Late', 'Trains', 'Hymns'];
	return Array.from({ length: count }, (_, i) => {
		const artist = `${names[i % names.length]} ${words[(i * 7) % words.length]}`;
		return `/music/${artist}/${words[(i * 5) % words.length]} Sessions ${i}`;
	});
}

for (const count of [5, 50, 2000]) {
	await check(`the Transfer tab with ${count} entries as its references`, async (page) => {
		const paths = pickedFolders(count);
		const releases = paths
			.filter((_, i) => i % 5 === 1)
			.map((path) => {
				const [artist, release] = path.split('/').slice(-2);
				return { artist, release };
			});
		await page.emulateMedia({ reducedMotion: 'reduce' });
		await open(page, { password: '4821', releases, transfer: { paths } });
		await page.getByRole('button', { name: 'Next' }).click();
		await page.getByRole('button', { name: 'Connect' }).click();
		await page.getByRole('button', { name: /Transfer music folders/ }).click();
		await page.waitForFunction(() => window.__STUB_HELD_UPLOADS__() === 1);
		await page.getByText('410.16 KB / 976.56 KB').waitFor();
		await page.mouse.move(1, 749);
		const list = page.getByRole('list', { name: 'Transfers' });
		const scrollTo = (where) =>
			list.evaluate((ul, where) => {
				const end = ul.scrollHeight - ul.clientHeight;
				ul.scrollTop = where === 'end' ? end : Math.round(end * where);
				document.activeElement?.blur();
			}, where);
		const picture = async () => {
			await page.evaluate(
				() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))
			);
			return page.locator('.transfer').screenshot();
		};
		await samePicture(page, `transfer-${count}-top`, await picture());
		// Only the rows in or near the box are drawn.
		assert.ok((await list.locator('li.entry').count()) <= Math.min(count, 40));
		await scrollTo(0.5);
		await samePicture(page, `transfer-${count}-scrolled`, await picture());
		await page.evaluate(() => window.__STUB_RELEASE_UPLOADS__());
		await page.getByText('Done', { exact: true }).waitFor();
		await scrollTo('end');
		await samePicture(page, `transfer-${count}-done`, await picture());
	});
}

await context.close();
server.close();
rmSync(profile, { recursive: true, force: true });

const failed = results.filter((result) => !result.ok).length;
if (missing.length > 0)
	console.log(`paths the page asked for that build/ lacks: ${missing.join(', ')}`);
console.log(`browser: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed > 0 || missing.length > 0 ? 1 : 0);
