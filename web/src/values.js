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
// The gateway's notation of a variable: "D100:5", "D200:2:f32", "D300:16:ascii"
// (a count of characters), "D100.3" (a bit of a word). Two-letter names
// first, so that "SB10" is not read as S with "B10".
const DEVICE_RE = new RegExp(
  `^(${DEVICES.map((d) => d.name).sort((a, b) => b.length - a.length).join('|')})([0-9A-F]+)` +
    '(?:\\.([0-9]{1,2})|:([0-9]+)(?::(U16|I16|U32|I32|F32|F64|ASCII))?)?$',
);

export const FORMATS = ['dec', 'signed', 'hex', 'bits'];
// good; uncertain: a write is under way, the value shown is the one being
// written; stale: not confirmed or not current; failed: given up or refused.
export const QUALITIES = ['good', 'uncertain', 'stale', 'failed'];
// What a variable's words mean, as the gateway names it ("bit": points and
// bits of words); words a value takes.
export const TYPES = ['u16', 'i16', 'u32', 'i32', 'f32', 'f64', 'ascii', 'bit'];
const WORDS = { u16: 1, i16: 1, u32: 2, i32: 2, f32: 2, f64: 4, bit: 1 };
const INTEGER_RANGE = { u16: [0, 65535], i16: [-32768, 32767], u32: [0, 4294967295], i32: [-2147483648, 2147483647] };
// What a float that is not a number reads as: JSON has no number for it.
const NOT_A_NUMBER = ['NaN', 'Infinity', '-Infinity'];
const FLT_MAX = 3.4028234663852886e38;

export function isIntegerType(type) {
  return type in INTEGER_RANGE;
}

// "D100:5" -> {device: "D", number: 100, count: 5, kind: "word", type: "u16", bit: -1, words: 5};
// count is the values (characters of a text), words the devices they take.
// null when unusable.
export function parseAddress(text) {
  if (typeof text !== 'string') return null;
  const m = DEVICE_RE.exec(text.trim().toUpperCase());
  if (!m) return null;
  const device = m[1];
  const digits = m[2];
  const { base, kind } = BY_NAME.get(device);
  if (base !== 16 && !/^[0-9]+$/.test(digits)) return null;
  const number = parseInt(digits, base);
  const bit = m[3] === undefined ? -1 : parseInt(m[3], 10);
  const count = m[4] === undefined ? 1 : parseInt(m[4], 10);
  const type = kind === 'bit' || bit >= 0 ? 'bit' : m[5] ? m[5].toLowerCase() : 'u16';
  if (!(count >= 1) || bit > 15 || (kind === 'bit' && (bit >= 0 || m[5]))) return null;
  const words = type === 'ascii' ? Math.ceil(count / 2) : count * WORDS[type];
  return { device, number, count, kind, type, bit, words };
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
  const address = typeof p.address === 'string' ? p.address : '';
  const ref = cachedAddress(address);
  // The type the gateway names; an older gateway names none, and sends words or points.
  const type = TYPES.includes(p.type) ? p.type : ref ? ref.type : p.format === 'bits' ? 'bit' : 'u16';
  const float = type === 'f32' || type === 'f64';
  const one = (v) => (typeof v === 'number' && Number.isFinite(v)) || (float && NOT_A_NUMBER.includes(v));
  if (!Array.isArray(p.values)) return null;
  if (type === 'ascii' ? !(p.values.length === 1 && typeof p.values[0] === 'string') : !p.values.every(one)) return null;
  const scale = typeof p.scale === 'number' && Number.isFinite(p.scale) && p.scale !== 0 ? p.scale : 1;
  const offset = typeof p.offset === 'number' && Number.isFinite(p.offset) ? p.offset : 0;
  return {
    address,
    label: typeof p.label === 'string' ? p.label : '',
    values: p.values,
    type,
    unit: typeof p.unit === 'string' ? p.unit : '',
    scale,
    offset,
    format: FORMATS.includes(p.format) ? p.format : (type === 'bit' ? 'bits' : 'dec'),
    writable: p.writable === true,
    quality: QUALITIES.includes(p.quality) ? p.quality : 'unknown',
    ts: typeof p.ts === 'string' ? p.ts : '',
    // The read blocks the value comes from, whose last good reads the
    // heartbeat carries; without them its age cannot be known.
    blocks: Array.isArray(p.blocks) && p.blocks.every((b) => typeof b === 'string') ? p.blocks : null,
    statusTopic: typeof p.status_topic === 'string' ? p.status_topic : '',
    endCode: Number.isInteger(p.end_code) ? p.end_code : null,
    // bit: points and bits of words; text: an ascii variable; word: numbers, the ones a trend draws.
    kind: type === 'bit' ? 'bit' : type === 'ascii' ? 'text' : 'word',
    ref,
  };
}

function word(v) {
  return ((Math.trunc(v) % 65536) + 65536) % 65536;
}

// How a variable's values read: its type and format, and whether it is
// scaled (a scaled value is an engineering number, never raw bits).
function shapeOf(format, type, scaled) {
  return { format, type: type || (format === 'bits' ? 'bit' : 'u16'), scaled: !!scaled };
}

// The raw bits of a whole value of an integer type.
function rawBits(v, type) {
  if (type === 'u16') return word(v);
  const span = 2 ** (16 * WORDS[type]);
  return ((Math.trunc(v) % span) + span) % span;
}

function asSigned(v, type) {
  const width = 16 * WORDS[type];
  const raw = rawBits(v, type);
  return raw >= 2 ** (width - 1) ? raw - 2 ** width : raw;
}

// One value as the variable's format shows it: a text and NaN or an infinity
// as they are; hex and bits as the raw bits of an unscaled integer type.
export function formatValue(v, format, type, scaled) {
  const s = shapeOf(format, type, scaled);
  if (typeof v === 'string') return v;
  if (s.type === 'bit') return v ? '1' : '0';
  if (!isIntegerType(s.type) || s.scaled) return String(v);
  const width = 16 * WORDS[s.type];
  switch (s.format) {
    case 'hex':
      return '0x' + rawBits(v, s.type).toString(16).toUpperCase().padStart(width / 4, '0');
    case 'bits':
      return rawBits(v, s.type).toString(2).padStart(width, '0');
    case 'signed':
      return String(asSigned(v, s.type));
    default:
      // A word a gateway sent signed still reads as a word.
      return String(s.type === 'u16' ? word(v) : v);
  }
}

// The values of a variable as one text: points as 0/1 in groups of eight,
// other values separated by spaces.
export function formatValues(values, format, type, scaled) {
  const s = shapeOf(format, type, scaled);
  if (s.type === 'bit') {
    let text = '';
    values.forEach((v, i) => {
      if (i && i % 8 === 0) text += ' ';
      text += v ? '1' : '0';
    });
    return text;
  }
  return values.map((v) => formatValue(v, s.format, s.type, s.scaled)).join(' ');
}

export function isScaled(variable) {
  return (variable.scale ?? 1) !== 1 || (variable.offset ?? 0) !== 0;
}

// A variable's values as the table shows them, with their unit.
export function showValues(variable) {
  const text = formatValues(variable.values, variable.format, variable.type, isScaled(variable));
  return variable.unit && text !== '' ? `${text} ${variable.unit}` : text;
}

// The number a trend plots for one value; null (a gap) for NaN, an
// infinity or a text.
export function numericValue(v, format, type, scaled) {
  const s = shapeOf(format, type, scaled);
  if (typeof v !== 'number' || !Number.isFinite(v)) return null;
  if (s.type === 'bit' || !isIntegerType(s.type) || s.scaled) return v;
  if (s.format === 'signed') return asSigned(v, s.type);
  return s.type === 'u16' ? word(v) : v;
}

function rangeText(type, legacyU16) {
  const [lo, hi] = legacyU16 ? [-32768, 65535] : INTEGER_RANGE[type];
  return `${lo} to ${hi}`;
}

// The values a variable holds: a text is one, a bit of a word one.
function valueCount(variable) {
  const ref = variable.ref;
  if (!ref) return variable.values.length;
  return ref.type === 'ascii' || ref.bit >= 0 ? 1 : ref.count;
}

// One number typed for a numeric variable, checked as the gateway checks
// it: the engineering value taken back through the scale and offset,
// rounded half away from zero to an integer type, and in the raw type's
// range. Returns {send, shown} (what goes to set/ and what the variable will
// read) or {error}.
function checkNumber(t, variable) {
  const type = variable.type;
  const scaled = isScaled(variable);
  const scale = variable.scale ?? 1;
  const offset = variable.offset ?? 0;
  const integer = isIntegerType(type);
  if (/^0x[0-9a-f]+$/i.test(t)) {
    if (!integer || scaled) return { error: `"${t}": raw bits only for a word or whole number that is not scaled` };
    const width = 16 * WORDS[type];
    const raw = parseInt(t.slice(2), 16);
    if (raw >= 2 ** width) return { error: `"${t}": the raw bits are 0x0 to 0x${'F'.repeat(width / 4)}` };
    // As bits: an i32's 0xFFFFFFFE is -2, which the gateway takes only as bits.
    return { send: t, shown: type === 'i16' || type === 'i32' ? asSigned(raw, type) : raw };
  }
  if (/^[-+]?(nan|inf|infinity)$/i.test(t)) return { error: `"${t}": NaN and infinities cannot be written` };
  if (!/^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)(e[-+]?[0-9]+)?$/i.test(t)) return { error: `"${t}" is not a number` };
  const x = Number(t);
  if (!Number.isFinite(x)) return { error: `"${t}": NaN and infinities cannot be written` };
  const raw = (x - offset) / scale;
  const doesNotFit = (range) => ({ error: `"${t}" does not fit (${range})` });
  if (type === 'f32') {
    if (!Number.isFinite(raw) || Math.abs(raw) > FLT_MAX) return doesNotFit('a float holds at most 3.4e38');
    return { send: x, shown: x };
  }
  if (type === 'f64') {
    if (!Number.isFinite(raw)) return doesNotFit('a double holds at most 1.8e308');
    return { send: x, shown: x };
  }
  const r = Math.sign(raw) * Math.round(Math.abs(raw));
  // Plain words take -32768 to 65535, as they always have.
  const legacy = type === 'u16' && !scaled;
  const [lo, hi] = legacy ? [-32768, 65535] : INTEGER_RANGE[type];
  if (!(r >= lo && r <= hi)) {
    const range = rangeText(type, legacy);
    return doesNotFit(scaled ? `raw ${range}, scale ${scale}, offset ${offset}` : range);
  }
  const back = scaled ? Number((r * scale + offset).toPrecision(15)) : r + 0;
  return { send: x, shown: back };
}

// A write typed by the user, checked against the variable's type before
// anything is sent: points and bits of words take 0 or 1; an ascii
// variable one text of printable ASCII, at most its characters; numbers
// engineering values of the variable's type (hex "0x.." the raw bits of an
// unscaled integer type), at most as many as it holds, from its first on.
// Returns {values, shown} (what goes to set/, what the variable will read)
// or {error}.
export function checkWrite(text, variable) {
  const type = variable.type || (variable.kind === 'bit' ? 'bit' : 'u16');
  if (type === 'ascii') {
    const t = String(text);
    const chars = variable.ref ? variable.ref.count : Infinity;
    if (t.length > chars) return { error: `"${t}" is ${t.length} characters, the variable holds ${chars}` };
    if (/[^\x20-\x7e]/.test(t)) return { error: `"${t}" is not printable ASCII text` };
    return { values: [t], shown: [t] };
  }
  const tokens = String(text).split(/[\s,;]+/).filter((t) => t !== '');
  if (tokens.length === 0) return { error: 'enter a value' };
  const count = valueCount(variable);
  if (tokens.length > count) return { error: `${tokens.length} values given, the variable holds ${count}` };
  const values = [];
  const shown = [];
  for (const t of tokens) {
    if (type === 'bit') {
      if (t !== '0' && t !== '1') return { error: `"${t}": a point takes 0 or 1` };
      values.push(Number(t));
      shown.push(Number(t));
      continue;
    }
    const one = checkNumber(t, { ...variable, type });
    if (one.error) return one;
    values.push(one.send);
    shown.push(one.shown);
  }
  return { values, shown };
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
    // The plant view: each gateway's health and what it is, never its values.
    filters.push(`${levels}/status`, `${levels}/heartbeat`, `${levels}/metrics`, `${levels}/meta`);
  }
  return filters;
}

// Which gateway a topic of the overview speaks of, and what of it:
// "plant/line1/status" -> {prefix: "plant/line1", kind: "status"}.
export function gatewayTopic(topic) {
  const m = /^(.+)\/(status|heartbeat|metrics|meta)$/.exec(topic);
  return m ? { prefix: m[1], kind: m[2] } : null;
}

// What a gateway's retained meta says of it for the plant view: its program
// and version and how many variables it publishes (null: not a meta).
export function readMeta(text) {
  const m = parseObject(text);
  if (!m || typeof m.program !== 'string') return null;
  const count = Number.isSafeInteger(m.variable_count) ? m.variable_count : Array.isArray(m.variables) ? m.variables.length : null;
  const version = typeof m.version === 'string' ? m.version : '';
  return { program: version ? `${m.program} ${version}` : m.program, variables: count };
}

// A gateway's status payload: online (given a list of brokers, "online
// mqtt://HOST:PORT", the one it is on), offline, cleared (an empty retained
// message: the gateway is gone), or something else (not a gateway's status,
// e.g. a variable named "status" under some gateway's value/).
export function readStatus(text) {
  if (text === 'online' || text === 'offline') return text;
  if (/^online mqtts?:\/\/\S+$/.test(text)) return 'online';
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

// The names of a variable's values by their first devices: D100:3 -> D100,
// D101, D102 (X, Y, B, W, SB, SW numbered in hex); D100:2:f32 -> D100, D102;
// a bit of a word D100.3.
export function deviceNames(ref, n) {
  if (!ref) return Array.from({ length: n }, (_, i) => `[${i}]`);
  const hex = BY_NAME.get(ref.device)?.base === 16;
  const name = (k) => ref.device + (hex ? k.toString(16).toUpperCase() : String(k));
  if (ref.bit >= 0) return Array.from({ length: n }, () => `${name(ref.number)}.${ref.bit}`);
  const step = ref.type === 'ascii' ? ref.words : WORDS[ref.type] || 1;
  return Array.from({ length: n }, (_, i) => name(ref.number + i * step));
}

// What a write will change, for the operator to confirm: one line per value
// written, with its value now and the one it will read (shown, from
// checkWrite), in the variable's format and unit.
export function writePreview(variable, shown) {
  const names = deviceNames(variable.ref, shown.length);
  const scaled = isScaled(variable);
  const unit = variable.unit ? ' ' + variable.unit : '';
  const text = (v) => formatValue(v, variable.format, variable.type, scaled) + unit;
  return shown.map((next, i) => ({
    device: names[i],
    current: i < variable.values.length ? text(variable.values[i]) : '?',
    next: text(next),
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
