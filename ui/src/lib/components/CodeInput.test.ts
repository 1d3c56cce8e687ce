import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import CodeInput from './CodeInput.svelte';

function setup(initial = '') {
	const onChange = vi.fn();
	let value = initial;
	const view = render(CodeInput, {
		props: {
			get value() {
				return value;
			},
			set value(next: string) {
				value = next;
			},
			onChange
		}
	});
	const boxes = [1, 2, 3, 4].map((n) => screen.getByLabelText(`Digit ${n}`) as HTMLInputElement);
	return { view, boxes, onChange, value: () => value, user: userEvent.setup() };
}

const shown = (boxes: HTMLInputElement[]) => boxes.map((box) => box.value);

describe('CodeInput', () => {
	it('labels four one-digit numeric boxes inside the code group', () => {
		const { boxes } = setup();
		expect(screen.getByRole('group', { name: '4-digit transfer code' })).toBeInTheDocument();
		for (const box of boxes) {
			expect(box).toHaveAttribute('inputmode', 'numeric');
			expect(box).toHaveAttribute('autocomplete', 'off');
			expect(box).toHaveAttribute('maxlength', '1');
		}
	});

	it('focuses the box after the digits on first render', async () => {
		const { boxes } = setup('12');
		await tick();
		await tick();
		expect(document.activeElement).toBe(boxes[2]);
	});

	it('moves on after a digit, replaces a held digit and ignores letters', async () => {
		const { boxes, user, value, onChange } = setup();
		await user.click(boxes[0]);
		await user.keyboard('7');
		expect(value()).toBe('7');
		expect(document.activeElement).toBe(boxes[1]);

		await user.click(boxes[0]);
		await user.keyboard('9');
		expect(value()).toBe('9');
		expect(shown(boxes)).toEqual(['9', '', '', '']);
		expect(document.activeElement).toBe(boxes[1]);

		onChange.mockClear();
		await user.keyboard('x');
		expect(value()).toBe('9');
		expect(shown(boxes)).toEqual(['9', '', '', '']);
		expect(onChange).not.toHaveBeenCalled();
	});

	it('Backspace in the empty box 2 clears box 1 and focuses it', async () => {
		const { boxes, user, value, onChange } = setup('12');
		await user.click(boxes[2]);
		await user.keyboard('{Backspace}');
		expect(value()).toBe('1');
		expect(shown(boxes)).toEqual(['1', '', '', '']);
		expect(document.activeElement).toBe(boxes[1]);
		expect(onChange).toHaveBeenCalled();
	});

	it('emptying box 1 of four digits moves the later digits one box left', async () => {
		const { boxes, user, value } = setup('1234');
		await user.click(boxes[1]);
		boxes[1].setSelectionRange(1, 1);
		await user.keyboard('{Backspace}');
		expect(value()).toBe('134');
		expect(shown(boxes)).toEqual(['1', '3', '4', '']);
	});

	it.each([
		{ text: '12-34-56', into: 2, value: '1234', focus: 3 },
		{ text: '56', into: 0, value: '56', focus: 2 },
		{ text: 'abc', into: 1, value: '98', focus: 1 }
	])(
		'pasting $text into box $into gives $value',
		async ({ text, into, value: expected, focus }) => {
			const { boxes, user, value } = setup('98');
			await user.click(boxes[into]);
			await user.paste(text);
			expect(value()).toBe(expected);
			expect(shown(boxes)).toEqual([0, 1, 2, 3].map((i) => expected[i] ?? ''));
			expect(document.activeElement).toBe(boxes[focus]);
		}
	);

	// Ctrl and Meta combinations and Shift+Insert reach the box, so the keyboard's paste works;
	// other keys stay blocked as before.
	it.each([
		{ name: 'Ctrl+V', init: { key: 'v', ctrlKey: true }, passes: true },
		{ name: 'Meta+V', init: { key: 'v', metaKey: true }, passes: true },
		{ name: 'Ctrl+A', init: { key: 'a', ctrlKey: true }, passes: true },
		{ name: 'Shift+Insert', init: { key: 'Insert', shiftKey: true }, passes: true },
		{ name: 'Insert', init: { key: 'Insert' }, passes: false },
		{ name: 'v', init: { key: 'v' }, passes: false },
		{ name: 'Shift+V', init: { key: 'V', shiftKey: true }, passes: false },
		{ name: 'Alt+V', init: { key: 'v', altKey: true }, passes: false }
	])('$name reaches the box: $passes', ({ init, passes }) => {
		const { boxes } = setup('12');
		const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
		boxes[2].dispatchEvent(event);
		expect(event.defaultPrevented).toBe(!passes);
	});

	it('Enter in a box is not passed to the box itself', async () => {
		const { boxes } = setup('1234');
		const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
		boxes[3].dispatchEvent(event);
		expect(event.defaultPrevented).toBe(true);
	});
});
