// The panel's device table is the host's (common/Devices.h), as the host's
// helper prints it: the same names in the same order, each of the same kind
// and base, and every address the host accepts is read alike.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { DEVICES, isWordDevice, parseAddress } from '../src/values.js';

const helper = process.env.OSTREVAN_DEVICE_TABLE;

test('device table: the host\'s names, kinds and bases', { skip: !helper && 'OSTREVAN_DEVICE_TABLE not set' }, () => {
  const host = JSON.parse(execFileSync(helper, { encoding: 'utf8' }));
  assert.deepEqual(
    DEVICES.map(({ name, kind, base }) => ({ name, kind, base })),
    host.map(({ name, kind, base }) => ({ name, kind, base })),
  );
  for (const d of host) {
    // The first and last device of the image, written in the device's base.
    for (const n of [0, d.capacity - 1]) {
      const text = `${d.name}${n.toString(d.base).toUpperCase()}:1`;
      const { device, number, count, kind } = parseAddress(text) ?? {};
      assert.deepEqual({ device, number, count, kind }, { device: d.name, number: n, count: 1, kind: d.kind }, text);
    }
    assert.equal(isWordDevice(d.name), d.kind === 'word', d.name);
  }
});
