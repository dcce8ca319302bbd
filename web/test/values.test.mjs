// What the panel shows and what it lets through to set/<NAME>.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  brokerUrl,
  checkPrefix,
  checkWrite,
  deviceNames,
  formatValues,
  numericValue,
  showValues,
  freshnessS,
  gatewayListFilters,
  gatewayTopic,
  lineVerdict,
  parseAddress,
  parseTrustedHosts,
  readHeartbeat,
  readMeta,
  readStatus,
  readValuePayload,
  writePreview,
} from '../src/values.js';

test('addresses: device, base of the number, count, kind, type', () => {
  const w = (device, number, count, type = 'u16', words = count, bit = -1) => ({ device, number, count, kind: 'word', type, bit, words });
  const b = (device, number, count) => ({ device, number, count, kind: 'bit', type: 'bit', bit: -1, words: count });
  const cases = [
    ['D100:5', w('D', 100, 5)],
    ['W1A0:2', w('W', 0x1a0, 2)],
    ['SB10', b('SB', 0x10, 1)],
    ['S10', b('S', 10, 1)],
    ['M0:16', b('M', 0, 16)],
    ['x1f', b('X', 0x1f, 1)],
    ['TN0:4', w('TN', 0, 4)],
    ['D200:2:f32', w('D', 200, 2, 'f32', 4)],
    ['D200:1:f64', w('D', 200, 1, 'f64', 4)],
    ['D200:3:i32', w('D', 200, 3, 'i32', 6)],
    ['D300:15:ascii', w('D', 300, 15, 'ascii', 8)], // characters, two a word
    ['D100.3', w('D', 100, 1, 'bit', 1, 3)],
    ['W1A.15', w('W', 0x1a, 1, 'bit', 1, 15)],
    ['D100.16', null],
    ['M0.3', null], // a point has no bits
    ['M0:2:f32', null],
    ['D100:2:f16', null],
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

// What the gateway publishes for each type, and what the table shows of it.
function typed(fields) {
  return readValuePayload(JSON.stringify({ writable: true, quality: 'good', format: 'dec', ...fields }));
}

test('typed values in their type, format and unit; NaN and infinities as such', () => {
  const cases = [
    [{ address: 'D100:2:f32', type: 'f32', values: [1.5, -0.1], unit: 'bar' }, '1.5 -0.1 bar'],
    [{ address: 'D100:3:f32', type: 'f32', values: ['NaN', 'Infinity', '-Infinity'] }, 'NaN Infinity -Infinity'],
    [{ address: 'D100:1:f64', type: 'f64', values: [123456.789012] }, '123456.789012'],
    [{ address: 'D100:2:i32', type: 'i32', values: [-2, 2147483647] }, '-2 2147483647'],
    [{ address: 'D100:2:i32', type: 'i32', values: [-2, 10], format: 'hex' }, '0xFFFFFFFE 0x0000000A'],
    [{ address: 'D100:1:u32', type: 'u32', values: [4294967295], format: 'hex' }, '0xFFFFFFFF'],
    [{ address: 'D100:1:u32', type: 'u32', values: [5], format: 'bits' }, '00000000000000000000000000000101'],
    [{ address: 'D100:1:u32', type: 'u32', values: [4294967294], format: 'signed' }, '-2'],
    [{ address: 'D100:1:i16', type: 'i16', values: [-1], format: 'hex' }, '0xFFFF'],
    [{ address: 'D100:1', type: 'u16', values: [5], format: 'bits' }, '0000000000000101'],
    // Scaled: engineering numbers, never raw bits, whatever the format.
    [{ address: 'D100:2', type: 'u16', values: [113.4, -10], scale: 0.1, offset: -10, unit: '°C', format: 'hex' }, '113.4 -10 °C'],
    [{ address: 'D300:8:ascii', type: 'ascii', values: ['OK\ufffdZ'] }, 'OK\ufffdZ'],
    [{ address: 'D100.3', type: 'bit', values: [1] }, '1'],
    [{ address: 'M0:3', type: 'bit', values: [1, 0, 1], format: 'bits' }, '101'],
  ];
  for (const [fields, want] of cases) {
    const v = typed(fields);
    assert.ok(v, JSON.stringify(fields));
    assert.equal(showValues(v), want, JSON.stringify(fields));
  }
  assert.equal(typed({ address: 'D300:8:ascii', type: 'ascii', values: ['x'] }).kind, 'text');
  assert.equal(typed({ address: 'D100.3', type: 'bit', values: [0] }).kind, 'bit');
  assert.equal(typed({ address: 'D100:1:f32', type: 'f32', values: [1] }).kind, 'word');
  // A payload of an older gateway, without a type, reads by its address.
  assert.equal(readValuePayload('{"address":"D100:2:f32","values":[1.5,2]}').type, 'f32');
  for (const bad of [
    { address: 'D100:1', type: 'u16', values: ['NaN'] }, // only a float is not a number
    { address: 'D300:8:ascii', type: 'ascii', values: [1] },
    { address: 'D300:8:ascii', type: 'ascii', values: ['a', 'b'] },
    { address: 'D100:1:f32', type: 'f32', values: ['nan'] },
  ])
    assert.equal(readValuePayload(JSON.stringify(bad)), null, JSON.stringify(bad));
});

test('a trend draws numbers; NaN, an infinity and a text are gaps', () => {
  const cases = [
    [1.5, 'dec', 'f32', false, 1.5],
    ['NaN', 'dec', 'f32', false, null],
    ['Infinity', 'dec', 'f64', false, null],
    ['-Infinity', 'dec', 'f64', false, null],
    ['TEXT', 'dec', 'ascii', false, null],
    [65535, 'signed', 'u16', false, -1],
    [4294967294, 'signed', 'u32', false, -2],
    [-2, 'dec', 'i32', false, -2],
    [113.4, 'signed', 'u16', true, 113.4],
  ];
  for (const [v, format, type, scaled, want] of cases) assert.equal(numericValue(v, format, type, scaled), want, `${type} ${v}`);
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
  assert.equal(bits.blocks, null, 'no blocks named: its age cannot be known');
  for (const q of ['good', 'uncertain', 'stale', 'failed'])
    assert.equal(readValuePayload(`{"address":"D0","values":[1],"quality":"${q}"}`).quality, q);
  const refused = readValuePayload('{"address":"D0","values":[0],"quality":"failed","end_code":85,"blocks":["D0:4"],"status_topic":"a/b/status"}');
  assert.deepEqual([refused.endCode, refused.blocks, refused.statusTopic], [85, ['D0:4'], 'a/b/status']);
  assert.equal(readValuePayload('{"address":"D0","values":[0],"blocks":[1]}').blocks, null);
  assert.equal(bits.writable, false);
  for (const bad of ['', 'online', '[1,2]', 'null', '{"values":"12"}', '{"values":[1,"2"]}', '{"address":"D0"}'])
    assert.equal(readValuePayload(bad), null, bad);
});

test('writes are checked against the variable before anything is sent', () => {
  const words = readValuePayload('{"address":"D200:2","values":[0,0],"format":"dec","writable":true,"quality":"good"}');
  const points = readValuePayload('{"address":"Y10:3","values":[0,0,0],"format":"bits","writable":true,"quality":"good"}');
  const cases = [
    [words, '1234', { values: [1234], shown: [1234] }],
    [words, '0x10, -1', { values: ['0x10', -1], shown: [16, -1] }],
    [words, '65535 -32768', { values: [65535, -32768], shown: [65535, -32768] }],
    // The nearest whole number, half away from zero, as the gateway rounds.
    [words, '1.5 -2.5', { values: [1.5, -2.5], shown: [2, -3] }],
    [words, '65536', /does not fit \(-32768 to 65535\)/],
    [words, '-32769', /-32768 to 65535/],
    [words, '0x10000', /raw bits are 0x0 to 0xFFFF/],
    [words, '12abc', /not a number/],
    [words, '1 2 3', /3 values given, the variable holds 2/],
    [words, '  ', /enter a value/],
    [points, '1,0,1', { values: [1, 0, 1], shown: [1, 0, 1] }],
    [points, '2', /0 or 1/],
    [points, 'true', /0 or 1/],
  ];
  for (const [v, text, want] of cases) {
    const got = checkWrite(text, v);
    if (want instanceof RegExp) assert.match(got.error || '', want, text);
    else assert.deepEqual(got, want, text);
  }
});

test('typed writes: the raw type\'s range after scale and offset, texts, bits of words', () => {
  const f32 = typed({ address: 'D100:2:f32', type: 'f32', values: [0, 0], unit: 'bar' });
  const f64 = typed({ address: 'D100:1:f64', type: 'f64', values: [0] });
  const i32 = typed({ address: 'D100:1:i32', type: 'i32', values: [0] });
  const u32 = typed({ address: 'D100:1:u32', type: 'u32', values: [0] });
  const i16 = typed({ address: 'D100:1:i16', type: 'i16', values: [0], scale: 0.5 });
  const scaled = typed({ address: 'D100:1', type: 'u16', values: [0], scale: 0.5, offset: -10, unit: '°C' });
  const text = typed({ address: 'D300:8:ascii', type: 'ascii', values: [''] });
  const bit = typed({ address: 'D100.3', type: 'bit', values: [0] });
  const cases = [
    [f32, '1.5, -2.5e3', { values: [1.5, -2500], shown: [1.5, -2500] }],
    [f32, '3.5e38', /does not fit \(a float holds at most 3.4e38\)/],
    [f32, 'NaN', /NaN and infinities cannot be written/],
    [f32, '-Infinity', /NaN and infinities/],
    [f32, '1e400', /NaN and infinities/],
    [f32, '0x3FC00000', /raw bits only for a word or whole number that is not scaled/],
    [f32, '1 2 3', /3 values given, the variable holds 2/],
    [f64, '1e300', { values: [1e300], shown: [1e300] }],
    [i32, '-2', { values: [-2], shown: [-2] }],
    [i32, '0xFFFFFFFE', { values: ['0xFFFFFFFE'], shown: [-2] }],
    [i32, '2147483648', /does not fit \(-2147483648 to 2147483647\)/],
    [u32, '4294967295', { values: [4294967295], shown: [4294967295] }],
    [u32, '-1', /does not fit \(0 to 4294967295\)/],
    [u32, '0x100000000', /raw bits are 0x0 to 0xFFFFFFFF/],
    // raw = (value - offset) / scale, rounded half away from zero.
    [scaled, '1.25', { values: [1.25], shown: [1.5] }],
    [scaled, '-0.25', { values: [-0.25], shown: [0] }],
    [scaled, '-9.75', { values: [-9.75], shown: [-9.5] }], // raw 0.5 rounds to 1
    [scaled, '-10.25', /does not fit/], // raw -0.5 rounds to -1, below the word's 0
    [scaled, '40000', /does not fit \(raw 0 to 65535, scale 0.5, offset -10\)/],
    [scaled, '0x10', /raw bits only/],
    [i16, '-1.25', { values: [-1.25], shown: [-1.5] }],
    [i16, '16384', /does not fit \(raw -32768 to 32767, scale 0.5, offset 0\)/],
    [text, 'PUMP 3', { values: ['PUMP 3'], shown: ['PUMP 3'] }],
    [text, 'a, b', { values: ['a, b'], shown: ['a, b'] }], // one text, commas and all
    [text, 'TOO LONG TEXT', /is 13 characters, the variable holds 8/],
    [text, 'café', /not printable ASCII/],
    [text, 'tab\there', /not printable ASCII/],
    [bit, '1', { values: [1], shown: [1] }],
    [bit, '2', /0 or 1/],
    [bit, '1 0', /2 values given, the variable holds 1/],
  ];
  for (const [v, t, want] of cases) {
    const got = checkWrite(t, v);
    if (want instanceof RegExp) assert.match(got.error || '', want, `${v.address} ${t}: ${JSON.stringify(got)}`);
    else assert.deepEqual(got, want, `${v.address} ${t}`);
  }
  assert.deepEqual(writePreview(scaled, [1.5]), [{ device: 'D100', current: '0 °C', next: '1.5 °C' }]);
  assert.deepEqual(writePreview(f32, [1.5, 2]), [
    { device: 'D100', current: '0 bar', next: '1.5 bar' },
    { device: 'D102', current: '0 bar', next: '2 bar' },
  ]);
  assert.deepEqual(writePreview(bit, [1]), [{ device: 'D100.3', current: '0', next: '1' }]);
  assert.deepEqual(writePreview(typed({ address: 'D100:1:i32', type: 'i32', values: [-1], format: 'hex' }), [-2]), [
    { device: 'D100', current: '0xFFFFFFFF', next: '0xFFFFFFFE' },
  ]);
});

test('the broker: the page\'s own host by default, ws:// or wss:// when given, never credentials in it', () => {
  const http = { protocol: 'http:', host: '10.0.0.5:9001', hostname: '10.0.0.5' };
  assert.deepEqual(brokerUrl('', http), { url: 'ws://10.0.0.5:9001/mqtt', host: '10.0.0.5:9001', confirm: false });
  assert.deepEqual(brokerUrl('', { protocol: 'https:', host: 'plant.example', hostname: 'plant.example' }), {
    url: 'wss://plant.example/mqtt',
    host: 'plant.example',
    confirm: false,
  });
  assert.match(brokerUrl('?broker=http://x/', http).error, /ws:\/\/ or wss:\/\//);
  assert.match(brokerUrl('?broker=ws://u:p@x/', http).error, /not in the address/);
  assert.match(brokerUrl('', { protocol: 'file:', host: '' }).error, /\?broker=/);
  assert.deepEqual(checkPrefix('ostrevan/line1'), { prefix: 'ostrevan/line1' });
  assert.deepEqual(checkPrefix(null), { prefix: '' });
  for (const bad of ['ostrevan/#', 'a/+/b', '/x', 'x/']) assert.ok(checkPrefix(bad).error, bad);
});

test('a ?broker= on another host than the page\'s own is asked for first, unless built in as trusted', () => {
  const page = { protocol: 'http:', host: 'hmi.plant:9001', hostname: 'hmi.plant' };
  const file = { protocol: 'file:', host: '', hostname: '' };
  const trusted = parseTrustedHosts('scada.plant, 10.1.2.3:9443 ');
  assert.deepEqual(trusted, ['scada.plant', '10.1.2.3:9443']);
  const cases = [
    // search, page, trusted, confirm?
    ['?broker=ws://hmi.plant:9001/mqtt', page, [], false],
    ['?broker=wss://HMI.Plant:9443/', page, [], false], // the same host, another listener
    ['?broker=ws://elsewhere/', page, [], true],
    ['?broker=ws://hmi.plant.evil.example/', page, [], true],
    ['?broker=ws://evil.example/?hmi.plant', page, [], true],
    ['?broker=ws://scada.plant:9001/', page, trusted, false],
    ['?broker=ws://10.1.2.3:9443/', page, trusted, false],
    ['?broker=ws://10.1.2.3:9001/', page, trusted, true], // trusted on one port only
    ['?broker=ws://127.0.0.1:9001/', file, [], true], // a page from a file has no host of its own
  ];
  for (const [search, location, list, confirm] of cases) {
    const got = brokerUrl(search, location, list);
    assert.equal(got.confirm, confirm, `${search} from ${location.host || location.protocol}`);
    assert.equal(got.host, new URL(new URLSearchParams(search).get('broker')).host, search);
  }
});

test('the list of gateways: status and heartbeat at any depth, only a gateway\'s own words', () => {
  const filters = gatewayListFilters();
  assert.ok(filters.includes('+/status') && filters.includes('+/+/+/status') && filters.includes('+/+/heartbeat'));
  assert.ok(!filters.some((f) => f.includes('#')), 'never every topic of the broker');
  assert.deepEqual(gatewayTopic('plant/hall2/line1/status'), { prefix: 'plant/hall2/line1', kind: 'status' });
  assert.deepEqual(gatewayTopic('a/heartbeat'), { prefix: 'a', kind: 'heartbeat' });
  assert.equal(gatewayTopic('status'), null);
  assert.deepEqual(gatewayTopic('a/b/metrics'), { prefix: 'a/b', kind: 'metrics' });
  assert.deepEqual(gatewayTopic('a/meta'), { prefix: 'a', kind: 'meta' });
  assert.equal(gatewayTopic('a/result'), null);
  assert.equal(gatewayTopic('a/meta/1'), null, 'a page of meta says nothing the plant view shows');
  assert.ok(filters.includes('+/+/metrics') && filters.includes('+/+/+/+/+/+/+/+/meta'));
  const words = [
    ['online', 'online'],
    ['offline', 'offline'],
    ['', 'cleared'],
    ['{"address":"D0","values":[1]}', null], // a variable named "status"
    ['Online', null],
    ['online mqtt://10.0.0.2:1883', 'online'], // on one broker of a list
    ['online mqtts://[::1]:8883', 'online'],
    ['online soon', null],
  ];
  for (const [text, want] of words) assert.equal(readStatus(text), want, text);
});

const T0 = Date.parse('2026-12-30T10:47:00Z');
const iso = (ms) => new Date(ms).toISOString();
function heartbeat(blocks, at = T0, period = 5) {
  return readHeartbeat(JSON.stringify({ ts: iso(at), period_s: period, status_topic: 'p/status', blocks }));
}

test('heartbeat: a value\'s age is the oldest last good read of its blocks', () => {
  const hb = heartbeat({ 'D100:8': iso(T0 - 2000), 'M0:16': iso(T0 - 7000), 'S2/D0:4': null });
  assert.equal(hb.periodS, 5);
  assert.equal(hb.blocks.get('S2/D0:4'), null);
  const cases = [
    [['D100:8'], 3],
    [['D100:8', 'M0:16'], 8],
    [['S2/D0:4'], NaN], // never read good
    [['D999:1'], NaN], // not in the heartbeat
    [[], NaN],
    [null, NaN],
  ];
  for (const [blocks, want] of cases) assert.equal(freshnessS(hb, blocks, T0 + 1000), want, String(blocks));
  assert.ok(Number.isNaN(freshnessS(null, ['D100:8'], T0)), 'no heartbeat yet: unknown');
  for (const bad of ['', '[]', '{"ts":"x","blocks":{}}', '{"ts":"2026-12-30T10:47:00Z"}', '{"ts":"2026-12-30T10:47:00Z","blocks":[]}'])
    assert.equal(readHeartbeat(bad), null, bad);
});

test('the line badge is green only while the PLC is known to answer now', () => {
  const now = T0 + 1000;
  const metrics = { line: 'ok', exchanges: 200, failures: 0, pass_ms: 20 };
  const base = {
    connected: true,
    gatewayStatus: 'online',
    metrics,
    metricsAtMs: now - 1000,
    prevMetrics: { exchanges: 100, failures: 0 },
    metricsPeriodS: 1,
    heartbeat: null,
    heartbeatAtMs: 0,
    nowMs: now,
  };
  const fresh = heartbeat({ 'D0:4': iso(T0 - 300), 'M0:8': iso(T0 - 800) }, T0, 1);
  const half = heartbeat({ 'D0:4': iso(T0 - 300), 'M0:8': iso(T0 - 60000) }, T0, 1);
  const silent = heartbeat({ 'D0:4': iso(T0 - 60000), 'M0:8': null }, T0, 1);
  const cases = [
    ['answering, by the metrics', {}, 'good', /line ok/],
    ['answering, by the heartbeat', { heartbeat: fresh, heartbeatAtMs: now - 1000 }, 'good', /line ok/],
    ['no broker', { connected: false }, 'unknown', /\?/],
    ['gateway offline', { gatewayStatus: 'offline' }, 'unknown', /\?/],
    ['gateway gone', { gatewayStatus: 'gone' }, 'unknown', /\?/],
    ['no metrics yet', { metrics: null }, 'unknown', /\?/],
    ['metrics stopped coming', { metricsAtMs: now - 60000 }, 'unknown', /\?/],
    ['port lost', { metrics: { ...metrics, line: 'lost' } }, 'bad', /line lost/],
    ['port open, PLC silent (heartbeat)', { heartbeat: silent, heartbeatAtMs: now - 500 }, 'bad', /not answering/],
    ['some blocks silent', { heartbeat: half, heartbeatAtMs: now - 500 }, 'bad', /1 of 2/],
    ['port open, PLC silent (metrics)', { prevMetrics: { exchanges: 190, failures: 0 }, metrics: { ...metrics, failures: 10 } }, 'bad', /not answering/],
    ['no exchanges at all', { prevMetrics: { ...metrics } }, 'unknown', /\?/],
    ['one metrics message only', { prevMetrics: null }, 'unknown', /\?/],
  ];
  for (const [what, change, tone, text] of cases) {
    const v = lineVerdict({ ...base, ...change });
    assert.equal(v.tone, tone, what);
    assert.match(v.text, text, what);
  }
  // A long pass reads a block less often than the heartbeat comes.
  const slow = heartbeat({ 'D0:4': iso(T0 - 9000) }, T0, 1);
  assert.equal(lineVerdict({ ...base, metrics: { ...metrics, pass_ms: 4000 }, heartbeat: slow, heartbeatAtMs: now }).tone, 'good');
  assert.equal(lineVerdict({ ...base, heartbeat: slow, heartbeatAtMs: now }).tone, 'bad');
});

test('a write is shown device by device, now and new, before it is confirmed', () => {
  const v = readValuePayload('{"address":"W1A:3","values":[4660,0,65535],"format":"hex","writable":true,"quality":"good"}');
  assert.deepEqual(deviceNames(v.ref, 3), ['W1A', 'W1B', 'W1C']);
  assert.deepEqual(deviceNames(parseAddress('D98:3'), 3), ['D98', 'D99', 'D100']);
  assert.deepEqual(writePreview(v, [1, 0x1234]), [
    { device: 'W1A', current: '0x1234', next: '0x0001' },
    { device: 'W1B', current: '0x0000', next: '0x1234' },
  ]);
  const signed = readValuePayload('{"address":"D300","values":[65531],"format":"signed","writable":true,"quality":"good"}');
  assert.deepEqual(writePreview(signed, [-1]), [{ device: 'D300', current: '-5', next: '-1' }]);
});

test('meta for the plant view: the program and how many variables', () => {
  const cases = [
    ['{"program":"ostrevan-host","version":"0.2.0","variable_count":3,"pages":2}', { program: 'ostrevan-host 0.2.0', variables: 3 }],
    ['{"program":"ostrevan-host","version":"0.2.0","variables":[{"name":"a"},{"name":"b"}]}', { program: 'ostrevan-host 0.2.0', variables: 2 }],
    ['{"program":"other"}', { program: 'other', variables: null }],
    ['{"address":"D0","values":[1]}', null], // a variable named "meta"
    ['', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(readMeta(text), want, text);
});
