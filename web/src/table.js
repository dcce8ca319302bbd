// The table of variables. Messages only record the latest payload per name;
// the DOM is changed once a frame for all of them, and only where a cell's
// text differs. Rows are grid boxes, not table rows, so that the browser can
// skip the ones out of sight (content-visibility): a thousand variables
// changing every pass stay cheap.
import { ageText, checkWrite, freshnessS, showValues } from './values.js';

const QUALITY_WORDS = { good: 'good', uncertain: 'writing', stale: 'stale', failed: 'failed', unknown: '?' };
const QUALITY_TITLES = {
  uncertain: 'a write is under way: the value shown is the one being written',
  stale: 'not confirmed or not current',
  failed: 'not read: given up, no data or bad replies',
  unknown: 'the gateway gave no quality this panel knows',
};
const RESULT_WAIT_MS = 15000;

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export class VariableTable {
  // hooks: {write(name, values) -> Promise<result>, confirm(name, variable, shown) -> Promise<bool>,
  //         trendToggled(name, on), applied(names)}
  constructor(body, hooks) {
    this.body = body;
    this.hooks = hooks;
    this.rows = new Map(); // name -> row state
    this.pending = new Map(); // name -> payload or null (removed)
    this.firstPendingAt = 0;
    this.scheduled = false;
    this.live = false;
    this.heartbeat = null;
    this.stats = { flushes: [], handled: 0, workerMs: 0, malformed: 0, batches: 0, batchMs: 0 };
  }

  // When the oldest of the messages now coming in reached the page's worker.
  arrived(at) {
    if (this.pending.size === 0) this.firstPendingAt = at;
  }

  // A value message: keep the latest, apply on the next frame.
  offer(name, variable) {
    this.pending.set(name, variable);
    this.schedule();
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    // A hidden tab gets no animation frames; values must still be current
    // when it is shown again.
    if (document.hidden) setTimeout(() => this.flush(), 250);
    else requestAnimationFrame(() => this.flush());
  }

  flush() {
    this.scheduled = false;
    if (this.pending.size === 0) return;
    const t0 = performance.now();
    const batch = this.pending;
    this.pending = new Map();
    let added = false;
    const now = Date.now();
    for (const [name, v] of batch) {
      let row = this.rows.get(name);
      if (v === null) {
        if (row) {
          row.tr.remove();
          this.rows.delete(name);
        }
        continue;
      }
      if (!row) {
        row = this.makeRow(name, v);
        this.rows.set(name, row);
        added = true;
      }
      this.fill(row, v, now);
    }
    if (added) this.sort();
    const t1 = performance.now();
    const s = this.stats.flushes;
    s.push({ n: batch.size, applyMs: t1 - t0, waitMs: t1 - this.firstPendingAt, at: t1 });
    if (s.length > 5000) s.splice(0, s.length - 5000);
    this.hooks.applied?.(batch);
  }

  makeRow(name, v) {
    const tr = el('div', 'row');
    tr.setAttribute('role', 'row');
    tr.dataset.name = name;
    const nameCell = el('div', 'name');
    const trend = el('input');
    trend.type = 'checkbox';
    trend.className = 'trend-toggle';
    trend.title = 'show in the trends';
    trend.addEventListener('change', () => this.hooks.trendToggled(name, trend.checked));
    const label = el('span', 'label', v.label || name);
    label.title = name;
    nameCell.append(trend, label);
    const address = el('div', 'address');
    const values = el('div', 'values');
    const quality = el('div', 'quality');
    const dot = el('span', 'dot');
    const word = el('span', 'word');
    quality.append(dot, word);
    const age = el('div', 'age');
    const write = el('div', 'write');
    tr.append(nameCell, address, values, quality, age, write);
    const row = { name, tr, trend, label, address, values, quality, word, age, write, v: null, writable: null, form: null, busy: false, writes: 0 };
    return row;
  }

  fill(row, v, now) {
    row.v = v;
    setText(row.label, v.label || row.name);
    setText(row.address, v.address);
    setText(row.values, showValues(v));
    const typeTitle = v.type + (v.unit ? `, in ${v.unit}` : '') + (v.scale !== 1 || v.offset !== 0 ? `, raw × ${v.scale} + ${v.offset}` : '');
    if (row.values.title !== typeTitle) row.values.title = typeTitle;
    this.showQuality(row);
    this.showAge(row, now);
    row.trend.hidden = v.kind !== 'word';
    if (row.writable !== v.writable) {
      row.writable = v.writable;
      row.write.replaceChildren();
      row.form = v.writable ? this.makeWriteForm(row) : null;
    }
    if (row.form) this.enableWrite(row);
  }

  showQuality(row) {
    const q = this.live ? row.v.quality : 'stale';
    const cls = 'row q-' + q;
    if (row.tr.className !== cls) row.tr.className = cls;
    setText(row.word, QUALITY_WORDS[q] || q);
    let title = this.live ? QUALITY_TITLES[q] || '' : `gateway or broker not reachable; last quality ${row.v.quality}`;
    if (row.v.endCode !== null) title += ` (the PLC's end code ${row.v.endCode})`;
    if (row.quality.title !== title) row.quality.title = title;
  }

  // Age: since the value's blocks were last read good, by the gateway's
  // heartbeat; not since its last change, which says nothing of a steady value.
  showAge(row, now) {
    const s = freshnessS(this.heartbeat, row.v.blocks, now);
    setText(row.age, Number.isFinite(s) ? ageText(s) : '?');
    const title = Number.isFinite(s) ? 'since the last good read' : this.heartbeat ? 'never read good' : 'unknown: no heartbeat from the gateway';
    if (row.age.title !== title) row.age.title = title;
  }

  setHeartbeat(hb) {
    this.heartbeat = hb;
    this.tickAges();
  }

  makeWriteForm(row) {
    const form = el('form', 'write-form');
    const input = el('input');
    input.type = 'text';
    input.className = 'write-input';
    input.autocomplete = 'off';
    input.placeholder =
      row.v.kind === 'bit' ? '0 or 1, …'
      : row.v.kind === 'text' ? `text, at most ${row.v.ref ? row.v.ref.count : '?'} characters`
      : row.v.unit ? `value in ${row.v.unit}, …` : 'value, …';
    input.setAttribute('aria-label', `new values for ${row.name}`);
    const button = el('button', 'write-button', 'Write');
    button.type = 'submit';
    const result = el('span', 'result');
    form.append(input, button, result);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.submitWrite(row, input, button, result);
    });
    row.write.append(form);
    return { form, input, button, result };
  }

  async submitWrite(row, input, button, result) {
    const checked = checkWrite(input.value, row.v);
    if (checked.error) {
      result.className = 'result r-invalid';
      result.textContent = checked.error;
      return;
    }
    // Nothing is sent before the operator has seen the change and said yes;
    // by then the value may have turned unwritable.
    const mine = ++row.writes;
    const shown = row.v;
    result.className = 'result';
    result.textContent = '';
    if (!(await this.hooks.confirm(row.name, shown, checked.shown))) {
      if (row.writes === mine) result.textContent = 'not written';
      return;
    }
    if (row.writes !== mine) return;
    const why = this.whyNotWritable(row);
    if (why) {
      result.className = 'result r-invalid';
      result.textContent = `not written: ${why}`;
      return;
    }
    result.className = 'result r-pending';
    result.textContent = 'sent…';
    result.title = '';
    row.busy = true;
    this.enableWrite(row);
    // A result that does not come (a gateway gone) must not hold the button.
    const timer = setTimeout(() => {
      if (row.writes !== mine) return;
      result.textContent = 'no result yet…';
      row.busy = false;
      this.enableWrite(row);
    }, RESULT_WAIT_MS);
    let status;
    let text;
    let title = '';
    try {
      const r = await this.hooks.write(row.name, checked.values);
      status = r.status;
      text = r.status + (r.detail ? ': ' + r.detail : '');
      title = r.request ? String(r.request) : '';
    } catch (err) {
      status = 'failed';
      text = String(err && err.message ? err.message : err);
    }
    clearTimeout(timer);
    if (row.writes !== mine) return;
    result.className = 'result r-' + status;
    result.textContent = text;
    result.title = title;
    row.busy = false;
    this.enableWrite(row);
  }

  // Why the variable cannot be written now ('' when it can): the gateway or
  // the broker away, a write still under way, or a value not read.
  whyNotWritable(row) {
    if (!this.live) return 'gateway or broker not reachable';
    if (row.v.quality === 'uncertain') return 'a write is under way';
    if (row.v.quality === 'failed') return 'the value is not read';
    return '';
  }

  enableWrite(row) {
    const why = this.whyNotWritable(row);
    const off = why !== '';
    if (row.form.input.disabled !== off) row.form.input.disabled = off;
    const busy = off || row.busy;
    if (row.form.button.disabled !== busy) row.form.button.disabled = busy;
    if (row.form.input.title !== why) row.form.input.title = why;
  }

  // Gateway online and broker connected: values mean what their quality says.
  // Otherwise every one of them is stale, whatever its last payload said.
  setLive(live) {
    if (this.live === live) return;
    this.live = live;
    for (const row of this.rows.values()) {
      this.showQuality(row);
      if (row.form) this.enableWrite(row);
    }
  }

  tickAges() {
    const now = Date.now();
    for (const row of this.rows.values()) this.showAge(row, now);
  }

  sort() {
    const names = [...this.rows.keys()].sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
    const frag = document.createDocumentFragment();
    for (const n of names) frag.append(this.rows.get(n).tr);
    this.body.append(frag);
  }

  clear() {
    this.rows.clear();
    this.pending.clear();
    this.body.replaceChildren();
  }

  setTrendChecked(name, on) {
    const row = this.rows.get(name);
    if (row) row.trend.checked = on;
  }
}
