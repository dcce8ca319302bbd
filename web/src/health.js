// The line's health from the gateway's metrics, with a small trend of the
// pass time and the exchanges per second.
import uPlot from 'uplot';
import { fitAxis } from './trends.js';
import { parseObject } from './values.js';

// Shown first and named; any other member of the payload follows as it is.
const FIELDS = [
  // The gateway's "line" is the port, open or lost; whether the PLC answers
  // is the header's line badge.
  ['line', 'port'],
  ['pass_ms', 'pass time', (v) => `${fmt(v)} ms`],
  ['exchanges_per_s', 'exchanges/s', fmt],
  ['exchanges', 'exchanges'],
  ['failures', 'failures'],
  ['retries', 'retries'],
  ['given_up', 'given up'],
  ['broker_reconnects', 'broker reconnects'],
];
const WINDOW_S = 600;

function fmt(v) {
  return typeof v === 'number' ? (Number.isInteger(v) ? String(v) : v.toFixed(v < 10 ? 2 : 1)) : String(v);
}

// Gateways may spell a member in camelCase; the panel reads either.
function pick(m, key) {
  if (key in m) return m[key];
  const camel = key.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  return camel in m ? m[camel] : undefined;
}

// The metrics as the line badge reads them (null when the payload is not one).
export function readMetrics(text) {
  const m = parseObject(text);
  return m && { ...m, line: pick(m, 'line'), pass_ms: pick(m, 'pass_ms') };
}

export function passText(m) {
  const v = m && m.pass_ms;
  return typeof v === 'number' ? `${fmt(v)} ms` : '';
}

export class Health {
  constructor(list, chartBox) {
    this.list = list;
    this.chartBox = chartBox;
    this.t = [];
    this.pass = [];
    this.rate = [];
    this.plot = null;
    this.last = null;
  }

  // Returns the metrics read (null when the payload is not one).
  update(text) {
    const m = parseObject(text);
    if (!m) return null;
    this.last = m;
    const rows = [];
    const seen = new Set();
    for (const [key, label, f] of FIELDS) {
      const v = pick(m, key);
      seen.add(key).add(key.replace(/_([a-z])/g, (_, c) => c.toUpperCase()));
      if (v !== undefined) rows.push([label, f ? f(v) : fmt(v)]);
    }
    // ts is when the figures were taken; the list is current without it.
    seen.add('ts');
    for (const [k, v] of Object.entries(m)) if (!seen.has(k) && typeof v !== 'object') rows.push([k.replace(/_/g, ' '), fmt(v)]);
    const frag = document.createDocumentFragment();
    for (const [label, value] of rows) {
      const dt = document.createElement('dt');
      dt.textContent = label;
      const dd = document.createElement('dd');
      dd.textContent = value;
      frag.append(dt, dd);
    }
    this.list.replaceChildren(frag);
    const now = Date.now() / 1000;
    const pass = Number(pick(m, 'pass_ms'));
    const rate = Number(pick(m, 'exchanges_per_s'));
    this.t.push(now);
    this.pass.push(Number.isFinite(pass) ? pass : null);
    this.rate.push(Number.isFinite(rate) ? rate : null);
    while (this.t.length && this.t[0] < now - WINDOW_S) {
      this.t.shift();
      this.pass.shift();
      this.rate.shift();
    }
    this.draw();
    return readMetrics(text);
  }

  draw() {
    const data = [this.t, this.pass, this.rate];
    if (this.t.length < 2 && !this.plot) return; // one point makes no trend
    if (this.plot) {
      this.plot.setData(data);
      return;
    }
    this.plot = new uPlot(
      {
        width: Math.max(240, Math.min(420, (this.chartBox.clientWidth || 320) - 8)),
        height: 120,
        scales: { x: { time: true }, ms: { auto: true }, rate: { auto: true } },
        series: [
          {},
          { label: 'pass ms', scale: 'ms', stroke: '#2f7ed8', width: 1.5, spanGaps: true },
          { label: 'exch/s', scale: 'rate', stroke: '#e4572e', width: 1.5, spanGaps: true },
        ],
        axes: [{}, { scale: 'ms', size: fitAxis }, { scale: 'rate', side: 1, size: fitAxis, grid: { show: false } }],
        cursor: { drag: { x: false, y: false } },
      },
      data,
      this.chartBox,
    );
  }

  clear() {
    this.list.replaceChildren();
  }
}
