import { fireEvent, render, screen } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Layout from '../../routes/+layout.svelte';
import {
	device,
	deviceStorage,
	httpConnected,
	isUploading,
	pendingUpdate,
	resetStores,
	searchViewState,
	transfers
} from '$lib/stores';
import { installStubBridge, type StubBridge } from '$lib/testing/stubBridge';
import type { DeviceInfo } from '$lib/types';
import Page from './Page.svelte';
import UpdateButton from './UpdateButton.svelte';

const proved: DeviceInfo = {
	device: 'Marrowdene Kitchen',
	ip: '10.77.0.2',
	port: 8080,
	ftp_port: 2121,
	protocol: 'http',
	username: 'marrowdene',
	password: '4821',
	ssl: false,
	url: 'http://10.77.0.2:8080'
};
const storage = { availableBytes: 5e9, totalBytes: 8e9, usedBytes: 3e9 };

let bridge: StubBridge;

function connect() {
	device.set(proved);
	deviceStorage.set(storage);
	httpConnected.set(true);
}

// Lets the command answers and the effects that follow them run under fake timers.
async function settle() {
	for (let i = 0; i < 10; i++) await Promise.resolve();
}

beforeEach(() => {
	vi.useFakeTimers();
	resetStores();
	bridge = installStubBridge({
		get_device_info: () => ({
			deviceName: 'Kitchen',
			version: '1',
			ipAddress: '10.77.0.2',
			port: 8080
		}),
		get_device_storage: () => storage,
		api_disconnect: () => null,
		list_releases: () => []
	});
});

afterEach(() => {
	vi.useRealTimers();
});

describe('Page without a device', () => {
	it('shows the welcome screen, no "Finished", and sends nothing', async () => {
		render(Page);
		expect(screen.getByRole('heading', { level: 1, name: 'Marrowdene Kestrum' })).toBeVisible();
		expect(screen.getAllByRole('main')).toHaveLength(1);
		expect(screen.getByText('Welcome, connect your Marrowdene')).toBeInTheDocument();
		expect(screen.queryByRole('button', { name: 'Finished' })).toBeNull();
		isUploading.set(true);
		await vi.advanceTimersByTimeAsync(60_000);
		expect(bridge.calls).toEqual([]);
	});

	it('a device whose code is not proved yet is not connected', async () => {
		device.set(proved);
		render(Page);
		await vi.advanceTimersByTimeAsync(30_000);
		expect(screen.queryByRole('button', { name: 'Finished' })).toBeNull();
		expect(bridge.commandCalls('get_device_info')).toEqual([]);
	});
});

describe('Page heartbeat', () => {
	it('asks the device every 10 s while connected, not while a batch uploads', async () => {
		connect();
		render(Page);
		expect(screen.getByRole('button', { name: 'Finished' })).toBeInTheDocument();
		await vi.advanceTimersByTimeAsync(9_999);
		expect(bridge.commandCalls('get_device_info')).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(bridge.commandCalls('get_device_info')).toEqual([
			{ host: '10.77.0.2', port: 8080, useHttps: false }
		]);
		await vi.advanceTimersByTimeAsync(20_000);
		expect(bridge.commandCalls('get_device_info')).toHaveLength(3);

		isUploading.set(true);
		await vi.advanceTimersByTimeAsync(30_000);
		expect(bridge.commandCalls('get_device_info')).toHaveLength(3);
		isUploading.set(false);
		await vi.advanceTimersByTimeAsync(10_000);
		expect(bridge.commandCalls('get_device_info')).toHaveLength(4);
	});

	it('a failed heartbeat disconnects and returns to the welcome screen', async () => {
		bridge.handlers.get_device_info = () =>
			Promise.reject('error sending request for url (http://10.77.0.2:8080/api/info)');
		connect();
		render(Page);
		await vi.advanceTimersByTimeAsync(10_000);
		await settle();
		expect(bridge.commandCalls('api_disconnect')).toHaveLength(1);
		expect(get(device)).toBeNull();
		expect(screen.getByText('Welcome, connect your Marrowdene')).toBeInTheDocument();
		await vi.advanceTimersByTimeAsync(30_000);
		expect(bridge.commandCalls('get_device_info')).toHaveLength(1);
	});
});

describe('Page storage polling', () => {
	it('reads the storage at once and every 4 s during a batch, and keeps the last figures', async () => {
		const figures = [1, 2, 3].map((n) => ({ ...storage, usedBytes: n }));
		bridge.handlers.get_device_storage = () => figures.shift() ?? Promise.reject('gone');
		connect();
		render(Page);
		await vi.advanceTimersByTimeAsync(5_000);
		expect(bridge.commandCalls('get_device_storage')).toEqual([]);

		isUploading.set(true);
		await settle();
		expect(bridge.commandCalls('get_device_storage')).toEqual([
			{ host: '10.77.0.2', catalogPort: 8080, useHttps: false, transferCode: '4821' }
		]);
		expect(get(deviceStorage)?.usedBytes).toBe(1);
		await vi.advanceTimersByTimeAsync(8_000);
		expect(bridge.commandCalls('get_device_storage')).toHaveLength(3);
		expect(get(deviceStorage)?.usedBytes).toBe(3);

		isUploading.set(false);
		await vi.advanceTimersByTimeAsync(20_000);
		expect(bridge.commandCalls('get_device_storage')).toHaveLength(3);
		expect(get(deviceStorage)?.usedBytes).toBe(3);
	});

	it('a failed read leaves no storage figures', async () => {
		bridge.handlers.get_device_storage = () =>
			Promise.reject('Catalog API error 500 Internal Server Error: ');
		connect();
		isUploading.set(true);
		render(Page);
		await settle();
		expect(get(deviceStorage)).toBeNull();
	});
});

describe('"Finished"', () => {
	it('tells the device once with the proved code and resets the stores in order', async () => {
		connect();
		transfers.set([{ file: 'Aster/Moonrise', progress: 1, total_bytes: 9, transferred_bytes: 9 }]);
		searchViewState.set('FOUND_DEVICE');
		isUploading.set(true);
		render(Page);
		await settle();

		const order: string[] = [];
		const watch = [
			device.subscribe((v) => v === null && order.push('device')),
			httpConnected.subscribe((v) => !v && order.push('httpConnected')),
			deviceStorage.subscribe((v) => v === null && order.push('deviceStorage')),
			transfers.subscribe((v) => v.length === 0 && order.push('transfers')),
			searchViewState.subscribe((v) => v === 'WAITING' && order.push('searchViewState'))
		];
		order.length = 0;
		await fireEvent.click(screen.getByRole('button', { name: 'Finished' }));
		await settle();
		watch.forEach((stop) => stop());

		expect(bridge.commandCalls('api_disconnect')).toEqual([
			{ host: '10.77.0.2', catalogPort: 8080, useHttps: false, transferCode: '4821' }
		]);
		expect(order).toEqual([
			'device',
			'httpConnected',
			'deviceStorage',
			'transfers',
			'searchViewState'
		]);
		expect(get(isUploading)).toBe(true);
		expect(screen.getByText('Welcome, connect your Marrowdene')).toBeInTheDocument();
		expect(screen.queryByRole('button', { name: 'Finished' })).toBeNull();
	});

	it('resets all the same when the device does not answer the disconnect', async () => {
		bridge.handlers.api_disconnect = () => Promise.reject('error sending request');
		connect();
		render(Page);
		await fireEvent.click(screen.getByRole('button', { name: 'Finished' }));
		await settle();
		expect(get(device)).toBeNull();
		expect(get(httpConnected)).toBe(false);
	});
});

describe('ConnectedView', () => {
	it('starts on the Transfer tab and switches to Manage', async () => {
		connect();
		const { container } = render(Page);
		expect(container.querySelector('img.background')).toHaveAttribute(
			'alt',
			'Marrowdene connected'
		);
		expect(screen.getByRole('tab', { name: 'Transfer' })).toHaveAttribute('aria-selected', 'true');
		await fireEvent.click(screen.getByRole('tab', { name: 'Manage' }));
		await settle();
		expect(screen.getByRole('tab', { name: 'Manage' })).toHaveAttribute('aria-selected', 'true');
		expect(bridge.commandCalls('list_releases')).toHaveLength(1);
		expect(screen.getByText('No releases on device :(')).toBeInTheDocument();
	});

	it('a Manage tab that cannot list the releases disconnects', async () => {
		bridge.handlers.list_releases = () => Promise.reject('Catalog API error 401 Unauthorized: ');
		connect();
		render(Page);
		await fireEvent.click(screen.getByRole('tab', { name: 'Manage' }));
		await settle();
		expect(bridge.commandCalls('api_disconnect')).toHaveLength(1);
		expect(screen.getByText('Welcome, connect your Marrowdene')).toBeInTheDocument();
	});
});

describe('updates', () => {
	const child = createRawSnippet(() => ({ render: () => '<div></div>' }));

	it('checks at start and every 30 minutes; a later check finding none keeps the button', async () => {
		bridge.check.mockResolvedValueOnce({ version: '0.0.9' }).mockResolvedValue(null);
		render(Layout, { children: child });
		render(UpdateButton);
		await settle();
		expect(bridge.check).toHaveBeenCalledTimes(1);
		expect(screen.getByRole('button', { name: 'Update available' })).toBeInTheDocument();

		await vi.advanceTimersByTimeAsync(1_799_999);
		expect(bridge.check).toHaveBeenCalledTimes(1);
		await vi.advanceTimersByTimeAsync(1);
		expect(bridge.check).toHaveBeenCalledTimes(2);
		expect(get(pendingUpdate)).toEqual({ version: '0.0.9' });
		expect(screen.getByRole('button', { name: 'Update available' })).toBeInTheDocument();
	});

	it('a new update handle releases the one it replaces', async () => {
		const first = { version: '0.0.9', rid: 1 };
		const second = { version: '0.0.10', rid: 2 };
		bridge.check.mockResolvedValueOnce(first).mockResolvedValueOnce(second).mockResolvedValue(null);
		render(Layout, { children: child });
		await settle();
		expect(bridge.close).not.toHaveBeenCalled();
		await vi.advanceTimersByTimeAsync(1_800_000);
		expect(get(pendingUpdate)).toEqual(second);
		expect(bridge.close).toHaveBeenCalledTimes(1);
		expect(bridge.close).toHaveBeenCalledWith(first);
		// A check that finds nothing keeps the handle it holds.
		await vi.advanceTimersByTimeAsync(1_800_000);
		expect(get(pendingUpdate)).toEqual(second);
		expect(bridge.close).toHaveBeenCalledTimes(1);
	});

	it('a failed check writes a console line and leaves the store', async () => {
		const log = vi.spyOn(console, 'error').mockImplementation(() => {});
		pendingUpdate.set({ version: '0.0.9' });
		bridge.check.mockRejectedValue('error sending request');
		render(Layout, { children: child });
		await settle();
		expect(log).toHaveBeenCalledWith('Update check failed:', 'error sending request');
		expect(get(pendingUpdate)).toEqual({ version: '0.0.9' });
	});

	it('installs, then restarts; the button is disabled meanwhile', async () => {
		let finish!: () => void;
		bridge.downloadAndInstall.mockImplementation(() => new Promise<void>((r) => (finish = r)));
		bridge.handlers.graceful_restart = () => new Promise(() => {});
		pendingUpdate.set({ version: '0.0.9', rid: 7 });
		render(UpdateButton);
		await fireEvent.click(screen.getByRole('button', { name: 'Update available' }));
		const busy = screen.getByRole('button', { name: 'Installing update…' });
		expect(busy).toBeDisabled();
		await fireEvent.click(busy);
		expect(bridge.downloadAndInstall).toHaveBeenCalledTimes(1);
		expect(bridge.downloadAndInstall).toHaveBeenCalledWith({ version: '0.0.9', rid: 7 });
		finish();
		await settle();
		expect(bridge.commandCalls('graceful_restart')).toHaveLength(1);
	});

	it('a failed installation shows nothing and offers the update again', async () => {
		bridge.downloadAndInstall.mockRejectedValue('signature does not verify');
		pendingUpdate.set({ version: '0.0.9' });
		render(UpdateButton);
		await fireEvent.click(screen.getByRole('button', { name: 'Update available' }));
		await settle();
		expect(screen.getByRole('button', { name: 'Update available' })).toBeEnabled();
		expect(bridge.commandCalls('graceful_restart')).toEqual([]);
	});
});
