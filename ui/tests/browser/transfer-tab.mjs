// The Transfer tab in a real browser: the built page in headless Chromium with a stub native
// side that answers like a device holding one of three releases of an artist folder. It walks
// the road from "Next" to "Done" and keeps a screenshot mid-transfer and one at the end.
//
// Usage: node tests/browser/transfer-tab.mjs [build folder] [artifact folder]
import { chromium } from 'playwright-core';
import { assertAccessible } from './axe.mjs';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = process.env.KESTRUM_ROOT ?? path.resolve(here, '../../..');
const buildDir = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const artifacts = path.resolve(process.argv[3] ?? path.join(root, 'test-artifacts/page'));
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

const TYPES = {
	'.html': 'text/html',
	'.js': 'text/javascript',
	'.css': 'text/css',
	'.png': 'image/png',
	'.json': 'application/json',
	'.woff2': 'font/woff2',
	'.ttf': 'font/ttf'
};

// Serves the built page on loopback only.
function serve(dir) {
	const server = http.createServer((request, response) => {
		const wanted = decodeURIComponent(new URL(request.url, 'http://x').pathname);
		const file = path.join(dir, wanted.endsWith('/') ? `${wanted}index.html` : wanted);
		if (!file.startsWith(dir)) {
			response.writeHead(403).end();
			return;
		}
		fs.readFile(file, (error, data) => {
			if (error) return response.writeHead(404).end();
			response.writeHead(200, {
				'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream'
			});
			response.end(data);
		});
	});
	return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs inside the page before its scripts: the native bridge as the program would inject it.
// Uploads wait until the test lets them go, so the page can be seen mid-transfer.
function installStub() {
	const device = {
		device: 'Marrowdene',
		ip: '10.77.0.2',
		port: 8080,
		ftp_port: null,
		protocol: 'http',
		username: '',
		password: '',
		ssl: false,
		url: 'http://10.77.0.2:8080'
	};
	const storage = { availableBytes: 41.3e9, totalBytes: 64e9, usedBytes: 22.7e9 };
	const releases = ['First', 'Second', 'Third'].map((release) => ({
		artist: 'Artist',
		release,
		localPath: `/music/Artist/${release}`
	}));
	const listeners = new Map();
	const held = [];
	const stub = {
		calls: [],
		emit(event, payload) {
			for (const handler of listeners.get(event) ?? []) handler({ payload });
		},
		releaseUploads() {
			while (held.length) held.shift()();
		},
		heldUploads: () => held.length
	};
	const answers = {
		discover_device: () => ({ success: true, device, error: null }),
		list_releases: () => [{ id: '1', artist: 'artist', release: 'second ' }],
		get_device_storage: () => storage,
		get_device_info: () => ({
			deviceName: 'Marrowdene',
			version: '1',
			ipAddress: device.ip,
			port: 8080
		}),
		detect_folder_structure_cmd: () => 'two_level',
		ftp_upload_release_preview: () => releases,
		get_directory_upload_size: () => 250_000_000,
		// The archive's size is held back like an upload, so the size overlay can be seen.
		get_zip_uncompressed_size: () => new Promise((resolve) => held.push(() => resolve(90_000_000))),
		ftp_zip_release_preview: () => [
			{ artist: 'Band', release: 'Live' },
			{ artist: 'Band', release: 'Studio' }
		],
		upload_zip_ftp: () => 'Upload successful',
		upload_directory_ftp: ({ localDir }) =>
			new Promise((resolve) => {
				const label = `Artist/${localDir.split('/').pop()}`;
				stub.emit('upload-progress', {
					file: label,
					progress: 0.42,
					total_bytes: 250_000_000,
					transferred_bytes: 105_000_000
				});
				held.push(() => {
					stub.emit('upload-progress', {
						file: label,
						progress: 1,
						total_bytes: 250_000_000,
						transferred_bytes: 250_000_000
					});
					resolve('Upload successful');
				});
			})
	};
	window.__stub = stub;
	window.__KESTRUM__ = {
		async invoke(command, args = {}) {
			stub.calls.push({ command, args });
			if (!answers[command]) throw `Command ${command} not found`;
			return answers[command](args);
		},
		async listen(event, handler) {
			if (!listeners.has(event)) listeners.set(event, new Set());
			listeners.get(event).add(handler);
			return () => listeners.get(event).delete(handler);
		},
		dialog: {
			open: async (options) => {
				stub.calls.push({ command: 'dialog.open', args: options });
				return ['/music/Artist'];
			},
			ask: async () => false
		},
		updater: { check: async () => null, downloadAndInstall: async () => {} },
		close: async () => {}
	};
}

const server = await serve(buildDir);
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
	executablePath: chromiumPath,
	args: [
		'--no-sandbox',
		'--disable-gpu',
		'--disable-background-networking',
		'--disable-component-update'
	]
});
let failed = false;
try {
	const page = await browser.newPage({
		viewport: { width: 1200, height: 750 },
		deviceScaleFactor: 1
	});
	// Waits are for the page to get there, not limits on how fast (see run.mjs).
	page.setDefaultTimeout(180_000);
	// Everything but the page's own origin is refused, so nothing leaves this machine.
	await page.route(
		(url) => !url.href.startsWith(origin),
		(route) => route.abort()
	);
	page.on('pageerror', (error) => {
		failed = true;
		console.error('page error:', error.message);
	});
	await page.addInitScript(installStub);
	await page.goto(`${origin}/index.html`);
	await page.evaluate(() => document.fonts.ready);

	await page.getByRole('button', { name: 'Next' }).click();
	await page.getByLabel('Digit 1').waitFor();
	await page.keyboard.type('4321');
	await page.getByRole('button', { name: 'Connect' }).click();
	await page.getByRole('button', { name: /Transfer music folders/ }).click();

	await page.getByText('Transferring...').waitFor();
	await page.waitForFunction(() => window.__stub.heldUploads() === 1);
	await page.getByText('100.14 MB / 238.42 MB').waitFor();
	const rows = page.getByRole('listitem');
	assert.equal(await rows.count(), 3);
	await page.getByText('Already on device: Artist \u2013 Second').waitFor();
	fs.mkdirSync(artifacts, { recursive: true });
	// Let the bar's width transition end before the picture is taken.
	await page.waitForTimeout(400);
	await page.screenshot({ path: path.join(artifacts, 'transfer-mid.png') });
	await assertAccessible(page, 'transfer-mid');
	// Motion follows the system's setting; at the default one the spinner turns, the running
	// bar pulses and the bars slide.
	const motion = () =>
		page.evaluate(() => [
			getComputedStyle(document.querySelector('.spin')).animationName,
			getComputedStyle(document.querySelector('.pulse')).animationName,
			getComputedStyle(document.querySelector('[role=progressbar] > div')).transitionDuration
		]);
	assert.deepEqual(await motion(), ['spin', 'pulse', '0.3s']);
	await page.emulateMedia({ reducedMotion: 'reduce' });
	assert.deepEqual(await motion(), ['none', 'none', '0s']);
	await page.emulateMedia({ reducedMotion: 'no-preference' });

	await page.evaluate(() => window.__stub.releaseUploads());
	await page.waitForFunction(() => window.__stub.heldUploads() === 1);
	await page.evaluate(() => window.__stub.releaseUploads());
	await page.getByText('Done', { exact: true }).waitFor();
	assert.equal(await page.getByText('100%').count(), 2);
	const uploads = await page.evaluate(() =>
		window.__stub.calls
			.filter((call) => call.command === 'upload_directory_ftp')
			.map((call) => call.args)
	);
	assert.deepEqual(
		uploads.map((args) => [
			args.localDir,
			args.remoteBase,
			args.port,
			args.username,
			args.password
		]),
		[
			['/music/Artist/First', 'First', 2121, 'marrowdene', '4321'],
			['/music/Artist/Third', 'Third', 2121, 'marrowdene', '4321']
		]
	);
	await page.waitForTimeout(400);
	await page.screenshot({ path: path.join(artifacts, 'transfer-done.png') });
	await assertAccessible(page, 'transfer-done');

	// A dropped archive: the overlay covers the window while its size is read, then its two
	// releases land on top of the list.
	await page.evaluate(() =>
		window.__stub.emit('native-drop', { paths: [{ path: '/music/Band - Live.ZIP', isDir: false }] })
	);
	const overlay = page.getByRole('status', { name: 'Calculating transfer size' });
	await overlay.waitFor();
	assert.deepEqual(await page.locator('.overlay').boundingBox(), {
		x: 0,
		y: 0,
		width: 1200,
		height: 750
	});
	await page.screenshot({ path: path.join(artifacts, 'transfer-calculating.png') });
	await assertAccessible(page, 'transfer-calculating');
	// Nothing behind the overlay takes the keyboard: Tab finds no control, and Enter starts
	// no second batch while the first one's size is read.
	const callsBefore = await page.evaluate(() => window.__stub.calls.length);
	for (let i = 0; i < 8; i++) {
		await page.keyboard.press('Tab');
		assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'BODY');
	}
	await page.keyboard.press('Enter');
	assert.equal(await page.evaluate(() => window.__stub.calls.length), callsBefore);
	await page.evaluate(() => window.__stub.releaseUploads());
	await overlay.waitFor({ state: 'detached' });
	await page.getByText('Done', { exact: true }).waitFor();
	assert.deepEqual(
		(await rows.allTextContents()).slice(0, 2).map((text) => text.replace(/\s+/g, ' ').trim()),
		['Band/Studio 100%', 'Band/Live 100%']
	);

	// Five entries overflow the list's box. The list takes the focus itself (a web view need
	// not focus a scroll box on its own), so the keyboard reaches and scrolls it.
	const list = page.getByRole('list', { name: 'Transfers' });
	assert.ok(await list.evaluate((ul) => ul.scrollHeight > ul.clientHeight), 'the list scrolls');
	await assertAccessible(page, 'a transfer list that scrolls');
	await page.getByRole('button', { name: /Transfer zipped folders/ }).focus();
	await page.keyboard.press('Tab');
	assert.deepEqual(await list.evaluate((ul) => [ul === document.activeElement, ul.tabIndex]), [
		true,
		0
	]);
	await page.keyboard.press('End');
	await page.waitForFunction(() => document.activeElement.scrollTop > 0);

	await page.evaluate(() =>
		window.__stub.emit('native-drop', { paths: [{ path: '/music/notes.txt', isDir: false }] })
	);
	await page.getByText('Please drop folders or ZIP files only.').waitFor();
	await assertAccessible(page, 'a transfer error');
	console.log(`transfer tab: screenshots in ${artifacts}`);
} catch (error) {
	failed = true;
	console.error(error);
} finally {
	await browser.close();
	server.close();
}
console.log(failed ? 'transfer: 0 passed, 1 failed' : 'transfer: 1 passed, 0 failed');
process.exit(failed ? 1 : 0);
