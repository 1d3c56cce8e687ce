import { render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { get } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import {
	device,
	deviceStorage,
	httpConnected,
	isDiscovering,
	resetStores,
	searchViewState
} from '$lib/stores';
import { deferred, installStubBridge, type StubBridge } from '$lib/testing/stubBridge';
import type { DeviceInfo, DiscoverResult } from '$lib/types';
import SearchView from './SearchView.svelte';

const found: DeviceInfo = {
	device: 'Marrowdene Kitchen',
	ip: '10.77.0.2',
	port: 8080,
	ftp_port: 2121,
	protocol: 'http',
	username: 'marrowdene',
	password: '',
	ssl: false,
	url: 'http://10.77.0.2:8080'
};

const storage = { availableBytes: 5e9, totalBytes: 8e9, usedBytes: 3e9 };

const boxes = () =>
	[1, 2, 3, 4].map((n) => screen.getByLabelText(`Digit ${n}`) as HTMLInputElement);
const WELCOME = 'Welcome, connect your Marrowdene';
const NOT_FOUND = 'No Marrowdene found, hit Next to try again';
const INVALID = 'Invalid transfer code or device unreachable';

let bridge: StubBridge;

beforeEach(() => {
	resetStores();
	bridge = installStubBridge({
		discover_device: () => ({ success: true, device: found, error: null }),
		list_releases: () => [],
		get_device_storage: () => storage
	});
});

async function findDevice(user: ReturnType<typeof userEvent.setup>) {
	await user.click(screen.getByRole('button', { name: 'Next' }));
	await screen.findByText('Marrowdene found! Enter the code shown on the device');
}

describe('SearchView search', () => {
	it('shows the welcome texts and only "Next" at first', () => {
		render(SearchView);
		expect(screen.getByText(WELCOME)).toBeInTheDocument();
		expect(
			screen.getByText('Settings > Manage Music > Connect to Marrowdene Kestrum')
		).toBeInTheDocument();
		expect(screen.getByText('Make sure you are on the same Wi-Fi network')).toBeInTheDocument();
		expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Next']);
		expect(screen.getByAltText('Marrowdene device')).toBeInTheDocument();
	});

	it.each([
		{ password: '1a2b3c4', code: ['1', '2', '3', '4'] },
		{ password: '', code: ['', '', '', ''] }
	])('a found device with password "$password" pre-fills $code', async ({ password, code }) => {
		bridge.handlers.discover_device = () => ({
			success: true,
			device: { ...found, password },
			error: null
		});
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		expect(boxes().map((box) => box.value)).toEqual(code);
		expect(get(searchViewState)).toBe('FOUND_DEVICE');
		expect(get(isDiscovering)).toBe(false);
	});

	it.each([
		[
			'an answer without a device',
			() => ({ success: false, device: null, error: 'No Marrowdene found' })
		],
		['a failed call', () => Promise.reject('Failed to bind socket: Address in use')]
	])('%s shows the fixed not-found text', async (_name, answer) => {
		bridge.handlers.discover_device = answer;
		const user = userEvent.setup();
		render(SearchView);
		await user.click(screen.getByRole('button', { name: 'Next' }));
		expect(await screen.findByText(NOT_FOUND)).toBeInTheDocument();
		expect(screen.getByText(WELCOME)).toBeInTheDocument();
		expect(screen.queryByText(/Failed to bind/)).toBeNull();
		expect(get(searchViewState)).toBe('DEVICE_NOT_FOUND');
	});

	it('disables "Next" while searching and shows "Cancel"', async () => {
		const answer = deferred<DiscoverResult>();
		bridge.handlers.discover_device = () => answer.promise;
		const user = userEvent.setup();
		render(SearchView);
		await user.click(screen.getByRole('button', { name: 'Next' }));
		expect(screen.getByText('Searching for Marrowdene...')).toBeInTheDocument();
		expect(get(isDiscovering)).toBe(true);
		expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Cancel']);
		answer.resolve({ success: true, device: found, error: null });
		await screen.findByRole('button', { name: 'Connect' });
	});

	it('after Cancel and a new "Next", only the second answer counts', async () => {
		const first = deferred<DiscoverResult>();
		const second = deferred<DiscoverResult>();
		const answers = [first, second];
		bridge.handlers.discover_device = () => answers.shift()!.promise;
		const user = userEvent.setup();
		render(SearchView);
		await user.click(screen.getByRole('button', { name: 'Next' }));
		await user.click(screen.getByRole('button', { name: 'Cancel' }));
		expect(screen.getByText(WELCOME)).toBeInTheDocument();
		await user.click(screen.getByRole('button', { name: 'Next' }));

		first.resolve({ success: true, device: { ...found, password: '1111' }, error: null });
		await new Promise((r) => setTimeout(r, 0));
		expect(get(searchViewState)).toBe('SEARCHING');
		expect(screen.getByText('Searching for Marrowdene...')).toBeInTheDocument();

		second.resolve({ success: false, device: null, error: null });
		expect(await screen.findByText(NOT_FOUND)).toBeInTheDocument();
	});
});

describe('SearchView connect', () => {
	it('proves the code, reads the storage, then marks the session connected', async () => {
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		const order: string[] = [];
		const unsubscribe = [
			device.subscribe((v) => v && order.push('device')),
			deviceStorage.subscribe((v) => v && order.push('deviceStorage')),
			httpConnected.subscribe((v) => v && order.push('httpConnected'))
		];
		await user.keyboard('4821');
		await user.click(screen.getByRole('button', { name: 'Connect' }));
		await waitFor(() => expect(get(httpConnected)).toBe(true));
		unsubscribe.forEach((u) => u());

		const catalog = { host: '10.77.0.2', catalogPort: 8080, useHttps: false, transferCode: '4821' };
		expect(bridge.commandCalls('list_releases')).toEqual([{ ...catalog, search: null }]);
		expect(bridge.commandCalls('get_device_storage')).toEqual([catalog]);
		expect(get(device)).toEqual({ ...found, password: '4821' });
		expect(get(deviceStorage)).toEqual(storage);
		expect(order).toEqual(['device', 'deviceStorage', 'httpConnected']);
	});

	it('connects with a null storage when the storage cannot be read', async () => {
		bridge.handlers.get_device_storage = () =>
			Promise.reject('Catalog API error 500 Internal Server Error: ');
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		await user.keyboard('4821');
		await user.click(screen.getByRole('button', { name: 'Connect' }));
		await waitFor(() => expect(get(httpConnected)).toBe(true));
		expect(get(deviceStorage)).toBeNull();
	});

	it('Enter inside a code box connects exactly once', async () => {
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		await user.keyboard('4821{Enter}');
		await waitFor(() => expect(get(httpConnected)).toBe(true));
		expect(bridge.commandCalls('list_releases')).toHaveLength(1);
	});

	it('Enter with fewer than four digits asks for the code', async () => {
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		expect(screen.getByRole('button', { name: 'Connect' })).toBeDisabled();
		await user.keyboard('48{Enter}');
		expect(
			screen.getByText('Please enter the 4-digit code shown on the device')
		).toBeInTheDocument();
		expect(bridge.commandCalls('list_releases')).toHaveLength(0);
	});

	it('a wrong code shows the fixed message, keeps the code, and typing clears it', async () => {
		bridge.handlers.list_releases = () =>
			Promise.reject('Catalog API error 401 Unauthorized: bad code');
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		await user.keyboard('4821');
		await user.click(screen.getByRole('button', { name: 'Connect' }));
		expect(await screen.findByText(INVALID)).toBeInTheDocument();
		expect(screen.queryByText(/401/)).toBeNull();
		expect(boxes().map((box) => box.value)).toEqual(['4', '8', '2', '1']);
		expect(get(device)).toBeNull();
		expect(get(httpConnected)).toBe(false);
		expect(screen.getByRole('button', { name: 'Connect' })).toBeEnabled();

		await user.click(boxes()[3]);
		await user.keyboard('5');
		expect(screen.queryByText(INVALID)).toBeNull();
	});

	it('shows "Connecting..." while the proof runs', async () => {
		const proof = deferred<unknown>();
		bridge.handlers.list_releases = () => proof.promise;
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		await user.keyboard('4821');
		await user.click(screen.getByRole('button', { name: 'Connect' }));
		expect(screen.getByRole('button', { name: 'Connecting...' })).toBeDisabled();
		proof.resolve([]);
		await waitFor(() => expect(get(httpConnected)).toBe(true));
	});

	it('Escape with the boxes shown returns to the welcome texts; Enter still connects', async () => {
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		await user.keyboard('4821');
		await user.keyboard('{Escape}');
		expect(screen.getByText(WELCOME)).toBeInTheDocument();
		expect(screen.queryByRole('group')).toBeNull();
		expect(get(searchViewState)).toBe('WAITING');

		await user.keyboard('{Enter}');
		await waitFor(() => expect(get(httpConnected)).toBe(true));
		expect(bridge.commandCalls('list_releases')[0].transferCode).toBe('4821');
	});

	it('"Cancel" with a device found forgets it, so Enter does nothing', async () => {
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		await user.keyboard('4821');
		await user.click(screen.getByRole('button', { name: 'Cancel' }));
		expect(screen.getByText(WELCOME)).toBeInTheDocument();
		await user.keyboard('{Enter}');
		expect(bridge.commandCalls('list_releases')).toHaveLength(0);
	});
});

describe('SearchView keyboard and assistive technology', () => {
	it.each([
		{ button: 'Cancel', proofs: 0, connected: false },
		{ button: 'Connect', proofs: 1, connected: true }
	])(
		'Enter on a focused "$button" with a full code acts once, as that button',
		async ({ button, proofs, connected }) => {
			const user = userEvent.setup();
			render(SearchView);
			await findDevice(user);
			await user.keyboard('4821');
			screen.getByRole('button', { name: button }).focus();
			await user.keyboard('{Enter}');
			await waitFor(() => expect(get(httpConnected)).toBe(connected));
			await new Promise((resolve) => setTimeout(resolve, 0));
			expect(bridge.commandCalls('list_releases')).toHaveLength(proofs);
			if (!connected) expect(screen.getByText(WELCOME)).toBeInTheDocument();
		}
	);

	it('announces the search states in regions that were there before them', async () => {
		bridge.handlers.discover_device = () => ({ success: false, device: null, error: null });
		const user = userEvent.setup();
		render(SearchView);
		const headline = screen.getByText(WELCOME).closest('[aria-live="polite"]');
		const messages = document.querySelectorAll('[aria-live="polite"]');
		expect(headline).not.toBeNull();
		expect(messages).toHaveLength(2);

		await user.click(screen.getByRole('button', { name: 'Next' }));
		expect(await screen.findByText(NOT_FOUND)).toBeInTheDocument();
		expect(screen.getByText(NOT_FOUND).closest('[aria-live="polite"]')).toBe(messages[1]);

		bridge.handlers.discover_device = () => ({ success: true, device: found, error: null });
		await findDevice(user);
		expect(
			screen.getByText('Marrowdene found! Enter the code shown on the device').parentElement
		).toBe(headline);
	});

	it('the code boxes point at the instruction, and at the message while it shows', async () => {
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		const texts = (box: HTMLElement) =>
			box
				.getAttribute('aria-describedby')!
				.split(' ')
				.map((id) => document.getElementById(id)?.textContent);
		const instruction = 'Marrowdene found! Enter the code shown on the device';
		expect(boxes().map(texts)).toEqual(Array(4).fill([instruction]));
		expect(boxes()[0]).toHaveAttribute('aria-invalid', 'false');

		await user.keyboard('48{Enter}');
		expect(texts(boxes()[3])).toEqual([
			instruction,
			'Please enter the 4-digit code shown on the device'
		]);
		expect(boxes()[3]).toHaveAttribute('aria-invalid', 'true');
		await user.keyboard('2');
		expect(texts(boxes()[3])).toEqual([instruction]);
		expect(boxes()[3]).toHaveAttribute('aria-invalid', 'false');
	});

	it('focus goes to the headline when a state change takes the focused button away', async () => {
		const answer = deferred<DiscoverResult>();
		bridge.handlers.discover_device = () => answer.promise;
		const user = userEvent.setup();
		render(SearchView);
		await user.click(screen.getByRole('button', { name: 'Next' }));
		const headline = (text: string) => screen.getByText(text).parentElement;
		await waitFor(() =>
			expect(document.activeElement).toBe(headline('Searching for Marrowdene...'))
		);
		await user.click(screen.getByRole('button', { name: 'Cancel' }));
		await waitFor(() => expect(document.activeElement).toBe(headline(WELCOME)));
	});

	it('after a failed proof that lost the focus, focus goes back to the code boxes', async () => {
		let fail!: (error: string) => void;
		bridge.handlers.list_releases = () => new Promise((_, reject) => (fail = reject));
		const user = userEvent.setup();
		render(SearchView);
		await findDevice(user);
		await user.keyboard('4821');
		await user.click(screen.getByRole('button', { name: 'Connect' }));
		// A web view may drop the focus of a button that is disabled while the proof runs.
		const elsewhere = document.body.appendChild(document.createElement('input'));
		elsewhere.focus();
		elsewhere.remove();
		fail('Catalog API error 401 Unauthorized: ');
		expect(await screen.findByText(INVALID)).toBeInTheDocument();
		await waitFor(() => expect(document.activeElement).toBe(boxes()[3]));
	});
});
