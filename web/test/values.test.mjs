// What the panel shows and what it lets through to set/<NAME>.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  brokerUrl,
  checkPrefix,
  checkWrite,
  deviceNames,
  formatValues,
  freshnessS,
  gatewayListFilters,
  gatewayTopic,
  lineVerdict,
  parseAddress,
  parseTrustedHosts,
  readHeartbeat,
  readStatus,
  readValuePayload,
  writePreview,
} from '../src/values.js';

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
  assert.equal(gatewayTopic('a/metrics'), null);
  const words = [
    ['online', 'online'],
    ['offline', 'offline'],
    ['', 'cleared'],
    ['{"address":"D0","values":[1]}', null], // a variable named "status"
    ['Online', null],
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
