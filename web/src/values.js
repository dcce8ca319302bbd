// What the panel knows about a variable: its address, how its values read,
// and what may be written to it. No DOM here, so node can test it.

const BIT_DEVICES = ['SB', 'TS', 'CS', 'X', 'Y', 'M', 'L', 'F', 'V', 'S', 'B'];
const WORD_DEVICES = ['SW', 'TN', 'CN', 'D', 'W', 'Z'];
const HEX_NUMBERED = new Set(['X', 'Y', 'B', 'SB', 'W', 'SW']);
// Two-letter names first, so that "SB10" is not read as S with "B10".
const DEVICE_RE = /^(SB|SW|TS|CS|TN|CN|X|Y|M|L|F|V|S|B|D|W|Z)([0-9A-F]+)(?::([0-9]+))?$/;

export const FORMATS = ['dec', 'signed', 'hex', 'bits'];

// "D100:5" -> {device: "D", number: 100, count: 5, kind: "word"}; null when unusable.
export function parseAddress(text) {
  if (typeof text !== 'string') return null;
  const m = DEVICE_RE.exec(text.trim().toUpperCase());
  if (!m) return null;
  const device = m[1];
  const digits = m[2];
  if (!HEX_NUMBERED.has(device) && !/^[0-9]+$/.test(digits)) return null;
  const number = parseInt(digits, HEX_NUMBERED.has(device) ? 16 : 10);
  const count = m[3] === undefined ? 1 : parseInt(m[3], 10);
  if (!(count >= 1)) return null;
  const kind = BIT_DEVICES.includes(device) ? 'bit' : 'word';
  return { device, number, count, kind };
}

export function isWordDevice(device) {
  return WORD_DEVICES.includes(device);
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

export function readValuePayload(text) {
  let p;
  try {
    p = JSON.parse(text);
  } catch {
    return null;
  }
  if (p === null || typeof p !== 'object' || Array.isArray(p)) return null;
  if (!Array.isArray(p.values) || !p.values.every((v) => typeof v === 'number' && Number.isFinite(v))) return null;
  const address = typeof p.address === 'string' ? p.address : '';
  const ref = cachedAddress(address);
  return {
    address,
    label: typeof p.label === 'string' ? p.label : '',
    values: p.values,
    format: FORMATS.includes(p.format) ? p.format : (ref && ref.kind === 'bit' ? 'bits' : 'dec'),
    writable: p.writable === true,
    quality: ['good', 'stale', 'failed'].includes(p.quality) ? p.quality : 'unknown',
    ts: typeof p.ts === 'string' ? p.ts : '',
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

// Which gateway a topic of the overview speaks of: "ostrevan/line1/status" -> "ostrevan/line1".
export function gatewayOfStatusTopic(topic) {
  const m = /^(ostrevan\/[^/]+)\/status$/.exec(topic);
  return m ? m[1] : null;
}

// The broker the page talks to: ?broker= when given (ws: or wss: only),
// otherwise the host and port the page came from.
export function brokerUrl(search, location) {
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
    return { url: u.href };
  }
  if (location.protocol !== 'http:' && location.protocol !== 'https:')
    return { error: 'open the panel from the broker, or give ?broker=ws://HOST:PORT' };
  return { url: `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/mqtt` };
}

// A prefix given in the address must be a plain topic path.
export function checkPrefix(prefix) {
  if (prefix === null || prefix === '') return { prefix: '' };
  if (/[#+]/.test(prefix) || prefix.startsWith('/') || prefix.endsWith('/'))
    return { error: `"${prefix}" is not a gateway prefix` };
  return { prefix };
}
