// Draws the page's pictures (the two device pictures, the connected view's background and
// the favicon) and the program's icons (icons/ at the project root) and writes them. Run with
// `npm run pictures`; the outputs are committed, so a build does not need to run this.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const assets = join(here, '..', 'src', 'lib', 'assets');
const staticDir = join(here, '..', 'static');
const iconsDir = join(here, '..', '..', 'icons');

const crcTable = new Uint32Array(256).map((_, n) => {
	let c = n;
	for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
	return c >>> 0;
});

function crc32(bytes) {
	let c = 0xffffffff;
	for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
	return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
	const out = Buffer.alloc(12 + data.length);
	out.writeUInt32BE(data.length, 0);
	out.write(type, 4, 'ascii');
	data.copy(out, 8);
	out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
	return out;
}

/** Encodes straight (not premultiplied) RGBA pixels, rows filtered with Paeth. */
function encodePng(width, height, rgba) {
	const stride = width * 4;
	const raw = Buffer.alloc((stride + 1) * height);
	for (let y = 0; y < height; y++) {
		raw[y * (stride + 1)] = 4;
		for (let x = 0; x < stride; x++) {
			const i = y * stride + x;
			const a = x >= 4 ? rgba[i - 4] : 0;
			const b = y > 0 ? rgba[i - stride] : 0;
			const c = x >= 4 && y > 0 ? rgba[i - stride - 4] : 0;
			const p = a + b - c;
			const pa = Math.abs(p - a);
			const pb = Math.abs(p - b);
			const pc = Math.abs(p - c);
			const predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
			raw[y * (stride + 1) + 1 + x] = (rgba[i] - predictor) & 0xff;
		}
	}
	const header = Buffer.alloc(13);
	header.writeUInt32BE(width, 0);
	header.writeUInt32BE(height, 4);
	header[8] = 8; // bit depth
	header[9] = 6; // colour type: RGBA
	return Buffer.concat([
		Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
		chunk('IHDR', header),
		chunk('IDAT', deflateSync(raw, { level: 9 })),
		chunk('IEND', Buffer.alloc(0))
	]);
}

/** Signed distance from (px, py) to a rounded rectangle; negative inside. */
function roundedRectDistance(px, py, rect) {
	const cx = rect.x + rect.w / 2;
	const cy = rect.y + rect.h / 2;
	const qx = Math.abs(px - cx) - rect.w / 2 + rect.r;
	const qy = Math.abs(py - cy) - rect.h / 2 + rect.r;
	const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
	return outside + Math.min(Math.max(qx, qy), 0) - rect.r;
}

/**
 * A black rounded shape over a soft glow that fades with the distance from the shape's edge.
 * `glowAt` may weaken the glow by position (the connected background glows only above and
 * at the sides).
 */
function glowPicture(width, height, rect, glow, glowAt = (_x, _y, edge) => edge) {
	const rgba = new Uint8ClampedArray(width * height * 4);
	for (let y = 0; y < height; y++) {
		for (let x = 0; x < width; x++) {
			const d = roundedRectDistance(x + 0.5, y + 0.5, rect);
			const cover = Math.min(Math.max(0.5 - d, 0), 1);
			// The glow also fades out towards the picture's border, so no edge of it shows.
			const border = Math.min(x + 0.5, y + 0.5, width - x - 0.5, height - y - 0.5);
			const edge = Math.min(1, border / glow.radius) ** 2;
			const halo =
				d <= 0 ? glow.alpha : glow.alpha * Math.exp(-((d / glow.radius) ** 2)) * glowAt(x, y, edge);
			// The shape (opaque black) is laid over the glow with the usual "over" rule.
			const alpha = cover + halo * (1 - cover);
			const i = (y * width + x) * 4;
			if (alpha > 0) {
				const glowPart = (halo * (1 - cover)) / alpha;
				rgba[i] = Math.round(glow.color[0] * glowPart);
				rgba[i + 1] = Math.round(glow.color[1] * glowPart);
				rgba[i + 2] = Math.round(glow.color[2] * glowPart);
			}
			rgba[i + 3] = Math.round(alpha * 255);
		}
	}
	return encodePng(width, height, rgba);
}

const screen = { x: 270, y: 120, w: 360, h: 360, r: 44 };
const grey = { color: [150, 150, 150], alpha: 0.55, radius: 55 };
const mint = { color: [62, 240, 176], alpha: 0.7, radius: 60 };

writeFileSync(join(assets, 'device-off.png'), glowPicture(900, 600, screen, grey));
writeFileSync(join(assets, 'device-on.png'), glowPicture(900, 600, screen, mint));

// The connected view's panel starts below the top row and runs past the bottom edge, so only
// its top and its sides glow.
const panel = { x: 40, y: 170, w: 1120, h: 620, r: 28 };
writeFileSync(
	join(assets, 'connected.png'),
	glowPicture(
		1200,
		720,
		panel,
		{ color: mint.color, alpha: 0.6, radius: 50 },
		(x, y) => Math.min(1, x / 40, (1200 - x) / 40, y / 60) ** 2
	)
);

/**
 * The program's mark: a black eighth note on an orange square, drawn on a 128-unit grid and
 * scaled to `size` pixels, with 4 × 4 samples a pixel. The favicon and every application icon
 * come from this one drawing.
 */
function noteIcon(size) {
	const rgba = new Uint8ClampedArray(size * size * 4);
	const unit = 128 / size;
	const inNote = (x, y) => {
		const hx = (x - 50) * Math.cos(-0.45) - (y - 92) * Math.sin(-0.45);
		const hy = (x - 50) * Math.sin(-0.45) + (y - 92) * Math.cos(-0.45);
		const head = (hx / 17) ** 2 + (hy / 12) ** 2 <= 1;
		const stem = x >= 60 && x <= 67 && y >= 24 && y <= 90;
		const flagTop = 24 + (x - 60) * 0.45;
		const flag = x >= 60 && x <= 94 && y >= flagTop && y <= flagTop + 14;
		return head || stem || flag;
	};
	for (let y = 0; y < size; y++) {
		for (let x = 0; x < size; x++) {
			let hits = 0;
			for (let sy = 0; sy < 4; sy++)
				for (let sx = 0; sx < 4; sx++)
					if (inNote((x + (sx + 0.5) / 4) * unit, (y + (sy + 0.5) / 4) * unit)) hits++;
			const cover = hits / 16;
			const square = roundedRectDistance(x + 0.5, y + 0.5, { x: 0, y: 0, w: size, h: size, r: 0 });
			const alpha = Math.min(Math.max(0.5 - square, 0), 1);
			const i = (y * size + x) * 4;
			rgba[i] = Math.round(255 * (1 - cover));
			rgba[i + 1] = Math.round(138 * (1 - cover));
			rgba[i + 2] = 0;
			rgba[i + 3] = Math.round(alpha * 255);
		}
	}
	return encodePng(size, size, rgba);
}

writeFileSync(join(staticDir, 'favicon.png'), noteIcon(128));

/** A Windows icon file holding PNG-encoded images, one per size. */
function icoFile(sizes) {
	const images = sizes.map((size) => noteIcon(size));
	const header = Buffer.alloc(6 + 16 * sizes.length);
	header.writeUInt16LE(0, 0);
	header.writeUInt16LE(1, 2); // type: icon
	header.writeUInt16LE(sizes.length, 4);
	let offset = header.length;
	sizes.forEach((size, n) => {
		const entry = 6 + 16 * n;
		// A size of 256 is written as 0.
		header[entry] = size % 256;
		header[entry + 1] = size % 256;
		header.writeUInt16LE(1, entry + 4); // colour planes
		header.writeUInt16LE(32, entry + 6); // bits per pixel
		header.writeUInt32LE(images[n].length, entry + 8);
		header.writeUInt32LE(offset, entry + 12);
		offset += images[n].length;
	});
	return Buffer.concat([header, ...images]);
}

/** An Apple icon file: PNG-encoded images under their element types. */
function icnsFile(elements) {
	const parts = elements.map(([type, size]) => {
		const png = noteIcon(size);
		const head = Buffer.alloc(8);
		head.write(type, 0, 'ascii');
		head.writeUInt32BE(8 + png.length, 4);
		return Buffer.concat([head, png]);
	});
	const head = Buffer.alloc(8);
	head.write('icns', 0, 'ascii');
	head.writeUInt32BE(8 + parts.reduce((sum, part) => sum + part.length, 0), 4);
	return Buffer.concat([head, ...parts]);
}

// The application icons: the build's icon set, the window's icon and the desktop's launcher.
mkdirSync(iconsDir, { recursive: true });
writeFileSync(join(iconsDir, '32x32.png'), noteIcon(32));
writeFileSync(join(iconsDir, '128x128.png'), noteIcon(128));
writeFileSync(join(iconsDir, '128x128@2x.png'), noteIcon(256));
writeFileSync(join(iconsDir, 'icon.ico'), icoFile([16, 24, 32, 48, 64, 256]));
writeFileSync(
	join(iconsDir, 'icon.icns'),
	icnsFile([
		['icp4', 16],
		['icp5', 32],
		['icp6', 64],
		['ic07', 128],
		['ic08', 256],
		['ic09', 512]
	])
);
