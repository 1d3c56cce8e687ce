import { render } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import ErrorText from './ErrorText.svelte';

describe('ErrorText', () => {
	it.each([undefined, null, '', '   \t'])('renders nothing for %j', (message) => {
		const { container } = render(ErrorText, { message });
		expect(container.textContent).toBe('');
	});

	it('renders the message as one line', () => {
		const { getByText } = render(ErrorText, { message: 'Upload error: Failed to login' });
		expect(getByText('Upload error: Failed to login').tagName).toBe('P');
	});
});
