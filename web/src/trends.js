// Trends of the last minutes. Every numeric variable keeps its recent
// history (at most one point per quarter second, five minutes), so a variable
// picked now shows its past; only the picked ones are drawn, with uPlot. A
// drawn one is filled with the last hour the gateway's history keeps, and
// then holds the hour.
import uPlot from 'uplot';
import { deviceNames, isScaled, numericValue } from './values.js';
import { FILL_S } from './history.js';

const WINDOW_S = 300;
const MIN_STEP_S = 0.25;
const TRIM_SLACK_S = 30;
const MAX_SERIES = 8;
// A gap starts at the change that was not good, not at the good one before it.
const STEPS = uPlot.paths.stepped({ align: 1, alignGaps: 1 });
const COLOURS = ['#2f7ed8', '#e4572e', '#29a35a', '#a05cd6', '#d4a017', '#17a2b8', '#c2185b', '#6d6d6d'];

// An axis as wide as its longest label, so that no label is cut (uPlot's
// fixed default cuts five-digit words). uPlot calls this until it settles.
export function fitAxis(self, values, axisIdx, cycleNum) {
  const axis = self.axes[axisIdx];
  if (cycleNum > 1) return axis._size;
  let size = axis.ticks.size + axis.gap;
  const longest = (values || []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
  if (longest) {
    self.ctx.font = axis.font[0];
    size += self.ctx.measureText(longest).width / devicePixelRatio;
  }
  return Math.ceil(size) + 2;
}

export class History {
  constructor() {
    this.t = [];
    this.ys = [];
    // The gateway's time of each point's change (its payload's ts; '' for a
    // break the panel made), to join the history's changes without a seam.
    this.ts = [];
    this.windowS = WINDOW_S;
  }

  add(t, ys, ts = '') {
    while (this.ys.length < ys.length) this.ys.push(this.t.map(() => null));
    const n = this.t.length;
    if (n && t - this.t[n - 1] < MIN_STEP_S) {
      // Within a step the latest value stands, so the line ends where the table is.
      this.ys.forEach((y, i) => (y[n - 1] = i < ys.length ? ys[i] : null));
      return;
    }
    this.t.push(t);
    this.ts.push(ts);
    this.ys.forEach((y, i) => y.push(i < ys.length ? ys[i] : null));
    // Trimmed in steps, not at every point: a splice moves the whole array.
    if (this.t[0] >= t - this.windowS - TRIM_SLACK_S) return;
    let drop = 0;
    while (drop < this.t.length && this.t[drop] < t - this.windowS) drop++;
    if (drop) {
      this.t.splice(0, drop);
      this.ts.splice(0, drop);
      this.ys.forEach((y) => y.splice(0, drop));
    }
  }

  // The history's changes (ascending, {t, ts, ys}) put before what the panel
  // saw itself. Those from the first point seen on are that point or came
  // after it, live already; the first point seen, drawn when it arrived,
  // moves back to its change's own time, which the history would have drawn.
  // A change holds until the next one: the history says nothing of the
  // gateway's own absences, only of values that were not good.
  prepend(changes) {
    this.windowS = FILL_S;
    const firstTs = this.ts.length ? this.ts[0] : '';
    let firstT = this.t.length ? this.t[0] : Infinity;
    let before = changes.filter((c) => !firstTs || c.ts < firstTs);
    if (firstTs && before.length < changes.length) {
      const own = changes[before.length];
      const lastBefore = before.length ? before[before.length - 1].t : -Infinity;
      if (own.ts === firstTs && own.t < firstT && own.t > lastBefore) this.t[0] = firstT = own.t;
    }
    // A browser clock ahead of the gateway's must not put the past after the present.
    before = before.filter((c) => c.t < firstT);
    const t = [];
    const ts = [];
    const ys = [];
    const gap = (y) => y.every((v) => v === null);
    let stepFrom = -Infinity;
    for (const c of before) {
      const n = t.length;
      // Within a step the later change stands, at its own time; a gap is never merged away.
      if (n && c.t - stepFrom < MIN_STEP_S && gap(c.ys) === gap(ys[n - 1])) {
        t[n - 1] = c.t;
        ys[n - 1] = c.ys;
        ts[n - 1] = c.ts;
        continue;
      }
      stepFrom = c.t;
      t.push(c.t);
      ts.push(c.ts);
      ys.push(c.ys);
    }
    const width = Math.max(this.ys.length, ...ys.map((y) => y.length));
    while (this.ys.length < width) this.ys.push(this.t.map(() => null));
    this.ys = this.ys.map((y, i) => ys.map((v) => (i < v.length ? v[i] : null)).concat(y));
    this.t = t.concat(this.t);
    this.ts = ts.concat(this.ts);
  }

  // The history as uPlot takes it, held on to the present: a value that has
  // not changed for a while is still the current one.
  data(series, now) {
    const n = this.t.length;
    if (!n || now <= this.t[n - 1]) return [this.t, ...this.ys.slice(0, series)];
    return [this.t.concat(now), ...this.ys.slice(0, series).map((y) => y.concat(y[n - 1]))];
  }
}

// NaN and the infinities a float may hold are gaps too: no number to draw.
function drawable(v, values, good) {
  const scaled = isScaled(v);
  return values.map((x) => (good ? numericValue(x, v.format, v.type, scaled) : null));
}

export class Trends {
  constructor(container, empty) {
    this.container = container;
    this.empty = empty;
    this.histories = new Map(); // name -> History
    this.charts = new Map(); // name -> {plot, box, series}
  }

  // A value not good (or not current: the gateway or the broker away) is a
  // gap in its trend, never a flat line that looks like a good reading.
  record(name, v, tSeconds, live) {
    if (v.kind !== 'word') return;
    let h = this.histories.get(name);
    if (!h) this.histories.set(name, (h = new History()));
    const values = v.values.slice(0, MAX_SERIES);
    h.add(tSeconds, drawable(v, values, live && v.quality === 'good'), v.ts);
  }

  // The history's changes of a drawn variable, before its live points.
  fill(name, changes, v) {
    const h = this.histories.get(name);
    if (!h || v.kind !== 'word') return;
    h.prepend(changes.map((c) => ({ t: c.t, ts: c.ts, ys: drawable(v, c.values.slice(0, MAX_SERIES), c.quality === 'good') })));
  }

  // Every trend breaks off here: what follows is not known to be current.
  interrupt(tSeconds) {
    for (const h of this.histories.values()) {
      const n = h.t.length;
      if (n) h.add(tSeconds, h.ys.map(() => null));
    }
  }

  forget(name) {
    this.histories.delete(name);
    this.hide(name);
  }

  isShown(name) {
    return this.charts.has(name);
  }

  show(name, variable) {
    if (this.charts.has(name) || !this.histories.has(name)) return;
    const count = Math.min(MAX_SERIES, variable.values.length);
    const box = document.createElement('div');
    box.className = 'trend';
    box.dataset.name = name;
    const title = document.createElement('div');
    title.className = 'trend-title';
    title.textContent = `${variable.label || name} (${variable.address}${variable.unit ? ', ' + variable.unit : ''})`;
    box.append(title);
    this.container.append(box);
    const series = [{}];
    // Named by their devices (D100, D101, ...; D100, D102 for pairs of words), as the operator knows them.
    for (const device of deviceNames(variable.ref, count))
      series.push({
        label: device,
        stroke: COLOURS[(series.length - 1) % COLOURS.length],
        width: 1.5,
        spanGaps: false,
        points: { show: false },
        // A value holds until its next change: steps, not slopes between changes.
        paths: STEPS,
        // The step up or down where a line resumes is no reading: a pixel more of the gap hides its trace.
        gaps: (u, i, i0, i1, gaps) => gaps.map(([from, to]) => [from, to + 1]),
      });
    const plot = new uPlot(
      {
        width: this.chartWidth(),
        height: 130,
        series,
        scales: { x: { time: true } },
        axes: [{}, { size: fitAxis }],
        legend: { show: true },
        cursor: { drag: { x: false, y: false } },
      },
      this.histories.get(name).data(count, Date.now() / 1000),
      box,
    );
    this.charts.set(name, { plot, box, series: count });
    this.empty.hidden = true;
  }

  hide(name) {
    const c = this.charts.get(name);
    if (!c) return;
    c.plot.destroy();
    c.box.remove();
    this.charts.delete(name);
    this.empty.hidden = this.charts.size > 0;
  }

  chartWidth() {
    const w = this.container.clientWidth || 600;
    return Math.max(260, Math.min(560, w - 16));
  }

  // Called on a timer: charts follow their history, and the present, a few
  // times a second.
  redraw() {
    const now = Date.now() / 1000;
    for (const [name, c] of this.charts) c.plot.setData(this.histories.get(name).data(c.series, now));
  }
}
