// axe-core in the page under test: the WCAG 2.1 A and AA rules over the whole document.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const axeSource = readFileSync(
	createRequire(import.meta.url).resolve('axe-core/axe.min.js'),
	'utf8'
);
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

/** Fails with every rule that the screen now shown breaks, and the elements that break it. */
export async function assertAccessible(page, screen) {
	if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
	const violations = await page.evaluate(
		(tags) =>
			window.axe
				.run(document, { runOnly: { type: 'tag', values: tags } })
				.then((result) =>
					result.violations.map(
						(v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`
					)
				),
		TAGS
	);
	assert.deepEqual(violations, [], `axe finds no violation on ${screen}`);
}
