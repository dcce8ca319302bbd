// What the panel knows about a variable: its address, how its values read,
// and what may be written to it. No DOM here, so node can test it.

// The PLC's devices in the order of their type numbers: name, kind and base
// of the device number. The host's table (common/Devices.h) is the same; a
// test compares the two.
export const DEVICES = Object.freeze([
  { name: 'X', kind: 'bit', base: 16 },
  { name: 'Y', kind: 'bit', base: 16 },
  { name: 'M', kind: 'bit', base: 10 },
  { name: 'L', kind: 'bit', base: 10 },
  { name: 'F', kind: 'bit', base: 10 },
  { name: 'V', kind: 'bit', base: 10 },
  { name: 'S', kind: 'bit', base: 10 },
  { name: 'B', kind: 'bit', base: 16 },
  { name: 'SB', kind: 'bit', base: 16 },
  { name: 'TS', kind: 'bit', base: 10 },
  { name: 'CS', kind: 'bit', base: 10 },
  { name: 'D', kind: 'word', base: 10 },
  { name: 'W', kind: 'word', base: 16 },
  { name: 'SW', kind: 'word', base: 16 },
  { name: 'Z', kind: 'word', base: 10 },
  { name: 'TN', kind: 'word', base: 10 },
  { name: 'CN', kind: 'word', base: 10 },
]);
const BY_NAME = new Map(DEVICES.map((d) => [d.name, d]));
// Two-letter names first, so that "SB10" is not read as S with "B10".
const DEVICE_RE = new RegExp(
  `^(${DEVICES.map((d) => d.name).sort((a, b) => b.length - a.length).join('|')})([0-9A-F]+)(?::([0-9]+))?$`,
);

export const FORMATS = ['dec', 'signed', 'hex', 'bits'];
// good; uncertain: a write is under way, the value shown is the one being
// written; stale: not confirmed or not current; failed: given up or refused.
export const QUALITIES = ['good', 'uncertain', 'stale', 'failed'];

// "D100:5" -> {device: "D", number: 100, count: 5, kind: "word"}; null when unusable.
export function parseAddress(text) {
  if (typeof text !== 'string') return null;
  const m = DEVICE_RE.exec(text.trim().toUpperCase());
  if (!m) return null;
  const device = m[1];
  const digits = m[2];
  const { base, kind } = BY_NAME.get(device);
  if (base !== 16 && !/^[0-9]+$/.test(digits)) return null;
  const number = parseInt(digits, base);
  const count = m[3] === undefined ? 1 : parseInt(m[3], 10);
  if (!(count >= 1)) return null;
  return { device, number, count, kind };
}

export function isWordDevice(device) {
  return BY_NAME.get(device)?.kind === 'word';
}

// A value payload as the gateway publishes it, checked field by field; null
// when it is not one (a panel must not show a guess).
const addressCache = new Map();
function cachedAddress(address) {
  let ref = addressCache.get(address);
  if (ref === undefined) {
    ref = parseAddress(address);
    if (addressCache.size > 100000) addressCache.clear();
    addressCache.set(address, ref);
  }
  return ref;
}

// A JSON object, or null for anything else (not JSON, an array, a number).
export function parseObject(text) {
  let p;
  try {
    p = JSON.parse(text);
  } catch {
    return null;
  }
  return p !== null && typeof p === 'object' && !Array.isArray(p) ? p : null;
}

export function readValuePayload(text) {
  const p = parseObject(text);
  if (!p) return null;
  if (!Array.isArray(p.values) || !p.values.every((v) => typeof v === 'number' && Number.isFinite(v))) return null;
  const address = typeof p.address === 'string' ? p.address : '';
  const ref = cachedAddress(address);
  return {
    address,
    label: typeof p.label === 'string' ? p.label : '',
    values: p.values,
    format: FORMATS.includes(p.format) ? p.format : (ref && ref.kind === 'bit' ? 'bits' : 'dec'),
    writable: p.writable === true,
    quality: QUALITIES.includes(p.quality) ? p.quality : 'unknown',
    ts: typeof p.ts === 'string' ? p.ts : '',
    // The read blocks the value comes from, whose last good reads the
    // heartbeat carries; without them its age cannot be known.
    blocks: Array.isArray(p.blocks) && p.blocks.every((b) => typeof b === 'string') ? p.blocks : null,
    statusTopic: typeof p.status_topic === 'string' ? p.status_topic : '',
    endCode: Number.isInteger(p.end_code) ? p.end_code : null,
    kind: ref ? ref.kind : (p.format === 'bits' ? 'bit' : 'word'),
    ref,
  };
}

function word(v) {
  return ((Math.trunc(v) % 65536) + 65536) % 65536;
}

// One value as the variable's format shows it.
export function formatValue(v, format) {
  switch (format) {
    case 'hex':
      return '0x' + word(v).toString(16).toUpperCase().padStart(4, '0');
    case 'signed': {
      const w = word(v);
      return String(w > 32767 ? w - 65536 : w);
    }
    case 'bits':
      return v ? '1' : '0';
    default:
      return String(word(v));
  }
}

// The values of a variable as one text: points as 0/1 in groups of eight,
// words separated by spaces.
export function formatValues(values, format) {
  if (format === 'bits') {
    let s = '';
    values.forEach((v, i) => {
      if (i && i % 8 === 0) s += ' ';
      s += v ? '1' : '0';
    });
    return s;
  }
  return values.map((v) => formatValue(v, format)).join(' ');
}

// The number a trend plots for one value.
export function numericValue(v, format) {
  if (format === 'signed') {
    const w = word(v);
    return w > 32767 ? w - 65536 : w;
  }
  return word(v);
}

// A write typed by the user, checked against the variable before anything is
// sent: points take 0 or 1, words -32768..65535 or 0x0..0xFFFF, one value per
// device from the variable's first one, at most as many as it has.
// Returns {values} or {error}.
export function checkWrite(text, variable) {
  const tokens = String(text).split(/[\s,;]+/).filter((t) => t !== '');
  if (tokens.length === 0) return { error: 'enter a value' };
  const count = variable.ref ? variable.ref.count : variable.values.length;
  if (tokens.length > count)
    return { error: `${tokens.length} values for ${count} ${count === 1 ? 'device' : 'devices'}` };
  const values = [];
  for (const t of tokens) {
    if (variable.kind === 'bit') {
      if (t !== '0' && t !== '1') return { error: `"${t}": a point takes 0 or 1` };
      values.push(Number(t));
      continue;
    }
    let v;
    if (/^0x[0-9a-f]{1,4}$/i.test(t)) v = parseInt(t.slice(2), 16);
    else if (/^[-+]?[0-9]+$/.test(t)) v = parseInt(t, 10);
    else return { error: `"${t}" is not a whole number` };
    if (v < -32768 || v > 65535) return { error: `"${t}": a word takes -32768 to 65535` };
    values.push(v);
  }
  return { values };
}

// Seconds as a short age text.
export function ageText(seconds) {
  if (!Number.isFinite(seconds)) return '';
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

// How deep below the broker's root a gateway's prefix may lie for the list
// of gateways to find it ("a/status" to "a/b/c/d/e/f/g/h/status"). One filter
// per depth rather than "#": the list must not take every value of the plant.
export const LIST_DEPTH = 8;
export function gatewayListFilters() {
  const filters = [];
  for (let depth = 1; depth <= LIST_DEPTH; depth++) {
    const levels = Array(depth).fill('+').join('/');
    filters.push(`${levels}/status`, `${levels}/heartbeat`);
  }
  return filters;
}

// Which gateway a topic of the overview speaks of, and what of it:
// "plant/line1/status" -> {prefix: "plant/line1", kind: "status"}.
export function gatewayTopic(topic) {
  const m = /^(.+)\/(status|heartbeat)$/.exec(topic);
  return m ? { prefix: m[1], kind: m[2] } : null;
}

// A gateway's status payload: online, offline, cleared (an empty retained
// message: the gateway is gone), or something else (not a gateway's status,
// e.g. a variable named "status" under some gateway's value/).
export function readStatus(text) {
  if (text === 'online' || text === 'offline') return text;
  if (text === '') return 'cleared';
  return null;
}

// The heartbeat: when each read block was last read good. null when the
// payload is not one.
export function readHeartbeat(text) {
  const p = parseObject(text);
  if (!p) return null;
  const ts = typeof p.ts === 'string' ? Date.parse(p.ts) : NaN;
  if (!Number.isFinite(ts) || !p.blocks || typeof p.blocks !== 'object' || Array.isArray(p.blocks)) return null;
  const blocks = new Map();
  for (const [key, at] of Object.entries(p.blocks)) {
    const t = typeof at === 'string' ? Date.parse(at) : NaN;
    blocks.set(key, Number.isFinite(t) ? t : null);
  }
  const period = Number(p.period_s);
  return {
    ts,
    periodS: Number.isFinite(period) && period > 0 ? period : null,
    statusTopic: typeof p.status_topic === 'string' ? p.status_topic : '',
    blocks,
  };
}

// Seconds since the last good read of a value: from the oldest of its blocks
// in the latest heartbeat (so off by at most one heartbeat period). NaN when
// it cannot be known: no heartbeat, no blocks named, a block never read good.
export function freshnessS(heartbeat, blocks, nowMs) {
  if (!heartbeat || !blocks || blocks.length === 0) return NaN;
  let oldest = Infinity;
  for (const key of blocks) {
    const t = heartbeat.blocks.get(key);
    if (t == null) return NaN;
    oldest = Math.min(oldest, t);
  }
  return (nowMs - oldest) / 1000;
}

// The line's badge in the header: green only while the PLC is known to answer
// now, grey when the panel cannot know, red when it knows it does not.
// s: {connected, gatewayStatus, metrics, metricsAtMs, prevMetrics, heartbeat, heartbeatAtMs, nowMs}
export function lineVerdict(s) {
  const unknown = (why) => ({ text: 'line ?', tone: 'unknown', why });
  if (!s.connected) return unknown('no broker connection');
  if (s.gatewayStatus !== 'online') return unknown(`gateway ${s.gatewayStatus}`);
  const m = s.metrics;
  if (!m) return unknown('no metrics from the gateway yet');
  const periodS = (s.heartbeat && s.heartbeat.periodS) || s.metricsPeriodS || 5;
  const lateS = 3 * periodS + 2;
  if ((s.nowMs - s.metricsAtMs) / 1000 > lateS) return unknown(`no metrics for ${ageText((s.nowMs - s.metricsAtMs) / 1000)}`);
  if (m.line !== undefined && m.line !== 'ok' && m.line !== 'up') return { text: `line ${m.line}`, tone: 'bad', why: 'the port is lost' };
  const hb = s.heartbeat;
  if (hb && (s.nowMs - s.heartbeatAtMs) / 1000 <= lateS && hb.blocks.size > 0) {
    // A block counts as answering when its last good read is recent at the
    // heartbeat's time; a long pass may read a block less often than that.
    const passS = Number(m.pass_ms) / 1000;
    const within = Math.max(2 * periodS, Number.isFinite(passS) ? 3 * passS : 0) * 1000;
    let fresh = 0;
    for (const t of hb.blocks.values()) if (t != null && hb.ts - t <= within) fresh++;
    if (fresh === hb.blocks.size) return { text: 'line ok', tone: 'good', why: 'every block read good recently' };
    if (fresh === 0) return { text: 'PLC not answering', tone: 'bad', why: 'no block read good recently' };
    return { text: `PLC answers ${fresh} of ${hb.blocks.size} blocks`, tone: 'bad', why: 'some blocks not read good recently' };
  }
  // No heartbeat: answered exchanges between the last two metrics.
  const p = s.prevMetrics;
  if (!p) return unknown('waiting for a second metrics message');
  const exchanges = Number(m.exchanges) - Number(p.exchanges);
  const failures = Number(m.failures) - Number(p.failures);
  if (!Number.isFinite(exchanges) || !Number.isFinite(failures) || exchanges <= 0) return unknown('no exchanges since the last metrics');
  if (exchanges - failures > 0) return { text: 'line ok', tone: 'good', why: 'the PLC answered since the last metrics' };
  return { text: 'PLC not answering', tone: 'bad', why: 'every exchange since the last metrics failed' };
}

// The names of a variable's devices: D100:3 -> D100, D101, D102 (X, Y, B, W,
// SB, SW numbered in hex).
export function deviceNames(ref, n) {
  if (!ref) return Array.from({ length: n }, (_, i) => `[${i}]`);
  const hex = BY_NAME.get(ref.device)?.base === 16;
  return Array.from({ length: n }, (_, i) => ref.device + (hex ? (ref.number + i).toString(16).toUpperCase() : String(ref.number + i)));
}

// What a write will change, for the operator to confirm: one line per device
// written, with its value now and the one to be written.
export function writePreview(variable, values) {
  const names = deviceNames(variable.ref, values.length);
  return values.map((next, i) => ({
    device: names[i],
    current: i < variable.values.length ? formatValue(variable.values[i], variable.format) : '?',
    next: formatValue(next, variable.format),
  }));
}

// The broker the page talks to: ?broker= when given (ws: or wss: only),
// otherwise the host and port the page came from. `confirm` is set when the
// broker is on another host than the page's own and not among the hosts the
// panel was built to trust: nothing may be sent to it before the operator
// agrees, since a link can point the panel at anyone's broker.
export function brokerUrl(search, location, trustedHosts = []) {
  const given = new URLSearchParams(search).get('broker');
  if (given) {
    let u;
    try {
      u = new URL(given);
    } catch {
      return { error: `?broker=${given} is not a URL` };
    }
    if (u.protocol !== 'ws:' && u.protocol !== 'wss:') return { error: 'the broker must be a ws:// or wss:// address' };
    if (u.username || u.password) return { error: 'give the user and password when asked, not in the address' };
    const own = (location.protocol === 'http:' || location.protocol === 'https:') && sameHost(u.hostname, location.hostname);
    const trusted = trustedHosts.some((h) => sameHost(u.hostname, h) || sameHost(u.host, h));
    return { url: u.href, host: u.host, confirm: !own && !trusted };
  }
  if (location.protocol !== 'http:' && location.protocol !== 'https:')
    return { error: 'open the panel from the broker, or give ?broker=ws://HOST:PORT' };
  return { url: `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/mqtt`, host: location.host, confirm: false };
}

function sameHost(a, b) {
  const norm = (h) => String(h || '').toLowerCase().replace(/\.$/, '');
  return norm(a) !== '' && norm(a) === norm(b);
}

// The hosts given to the build as trusted: a comma- or space-separated list.
export function parseTrustedHosts(text) {
  return String(text || '').split(/[\s,;]+/).filter(Boolean);
}

// A prefix given in the address must be a plain topic path.
export function checkPrefix(prefix) {
  if (prefix === null || prefix === '') return { prefix: '' };
  if (/[#+]/.test(prefix) || prefix.startsWith('/') || prefix.endsWith('/'))
    return { error: `"${prefix}" is not a gateway prefix` };
  return { prefix };
}
