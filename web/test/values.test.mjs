// What the panel shows and what it lets through to set/<NAME>.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { brokerUrl, checkPrefix, checkWrite, formatValues, parseAddress, readValuePayload } from '../src/values.js';

test('addresses: device, base of the number, count, kind', () => {
  const cases = [
    ['D100:5', { device: 'D', number: 100, count: 5, kind: 'word' }],
    ['W1A0:2', { device: 'W', number: 0x1a0, count: 2, kind: 'word' }],
    ['SB10', { device: 'SB', number: 0x10, count: 1, kind: 'bit' }],
    ['S10', { device: 'S', number: 10, count: 1, kind: 'bit' }],
    ['M0:16', { device: 'M', number: 0, count: 16, kind: 'bit' }],
    ['x1f', { device: 'X', number: 0x1f, count: 1, kind: 'bit' }],
    ['TN0:4', { device: 'TN', number: 0, count: 4, kind: 'word' }],
    ['D1A', null], // D is decimal
    ['D100:0', null],
    ['Q5', null],
    ['', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseAddress(text), want, text);
});

test('values in the format of their payload', () => {
  const cases = [
    [[0, 65535, 1234], 'dec', '0 65535 1234'],
    [[-1], 'dec', '65535'], // a word a gateway sent signed still reads as a word
    [[65535, 32768, 5], 'signed', '-1 -32768 5'],
    [[-5], 'signed', '-5'],
    [[4660, 10, -1], 'hex', '0x1234 0x000A 0xFFFF'],
    [[1, 0, 1, 1, 0, 0, 0, 1, 1], 'bits', '10110001 1'],
  ];
  for (const [values, format, want] of cases) assert.equal(formatValues(values, format), want, `${format} ${values}`);
});

test('value payloads: checked, never guessed', () => {
  const good = readValuePayload(
    '{"address":"D100:5","label":"tank","values":[1,2,3,4,5],"format":"dec","writable":true,"quality":"good","ts":"2026-01-01T00:00:00.000Z"}',
  );
  assert.equal(good.kind, 'word');
  assert.equal(good.writable, true);
  assert.equal(good.ref.count, 5);
  // A bit device without a format reads as points; a quality not known is not "good".
  const bits = readValuePayload('{"address":"M0:3","values":[1,0,1],"quality":"excellent"}');
  assert.equal(bits.format, 'bits');
  assert.equal(bits.quality, 'unknown');
  assert.equal(bits.writable, false);
  for (const bad of ['', 'online', '[1,2]', 'null', '{"values":"12"}', '{"values":[1,"2"]}', '{"address":"D0"}'])
    assert.equal(readValuePayload(bad), null, bad);
});

test('writes are checked against the variable before anything is sent', () => {
  const words = readValuePayload('{"address":"D200:2","values":[0,0],"format":"dec","writable":true,"quality":"good"}');
  const points = readValuePayload('{"address":"Y10:3","values":[0,0,0],"format":"bits","writable":true,"quality":"good"}');
  const cases = [
    [words, '1234', { values: [1234] }],
    [words, '0x10, -1', { values: [16, -1] }],
    [words, '65535 -32768', { values: [65535, -32768] }],
    [words, '65536', /-32768 to 65535/],
    [words, '-32769', /-32768 to 65535/],
    [words, '0x10000', /not a whole number/],
    [words, '1.5', /not a whole number/],
    [words, '12abc', /not a whole number/],
    [words, '1 2 3', /3 values for 2 devices/],
    [words, '  ', /enter a value/],
    [points, '1,0,1', { values: [1, 0, 1] }],
    [points, '2', /0 or 1/],
    [points, 'true', /0 or 1/],
  ];
  for (const [v, text, want] of cases) {
    const got = checkWrite(text, v);
    if (want instanceof RegExp) assert.match(got.error || '', want, text);
    else assert.deepEqual(got, want, text);
  }
});

test('the broker: the page\'s own host by default, ws:// or wss:// when given, never credentials in it', () => {
  const http = { protocol: 'http:', host: '10.0.0.5:9001' };
  assert.deepEqual(brokerUrl('', http), { url: 'ws://10.0.0.5:9001/mqtt' });
  assert.deepEqual(brokerUrl('', { protocol: 'https:', host: 'plant.example' }), { url: 'wss://plant.example/mqtt' });
  assert.deepEqual(brokerUrl('?broker=ws://127.0.0.1:8080/', http), { url: 'ws://127.0.0.1:8080/' });
  assert.match(brokerUrl('?broker=http://x/', http).error, /ws:\/\/ or wss:\/\//);
  assert.match(brokerUrl('?broker=ws://u:p@x/', http).error, /not in the address/);
  assert.match(brokerUrl('', { protocol: 'file:', host: '' }).error, /\?broker=/);
  assert.deepEqual(checkPrefix('ostrevan/line1'), { prefix: 'ostrevan/line1' });
  assert.deepEqual(checkPrefix(null), { prefix: '' });
  for (const bad of ['ostrevan/#', 'a/+/b', '/x', 'x/']) assert.ok(checkPrefix(bad).error, bad);
});
