import { describe, expect, it } from 'vitest';
import appHandle from '../../../src/base/app_handle.cpp?raw';
import gtkDrop from '../../../src/shell/gtk_drop.cpp?raw';
import { NATIVE_DRAG_LEAVE, NATIVE_DRAG_OVER, NATIVE_DROP, UPLOAD_PROGRESS } from './events';

// The names the native side emits, read from its sources, so that a name changed on either
// side fails here.
const emitted = (source: string) =>
	new Set([...source.matchAll(/emit\("([\w-]+)"/g)].map((match) => match[1]));

describe('bridge events', () => {
	it('name exactly the events the native side emits', () => {
		expect(emitted(appHandle)).toEqual(new Set([UPLOAD_PROGRESS]));
		expect(emitted(gtkDrop)).toEqual(new Set([NATIVE_DRAG_OVER, NATIVE_DRAG_LEAVE, NATIVE_DROP]));
	});
});
