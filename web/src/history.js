// A trend's past from the gateway's history: `history` requests for the last
// hour of one variable, page after page, handed to the trend when complete.
// A gateway that keeps no history (it refuses), an older one (it never
// answers) or a broker that does not let this user ask leave the trend live
// only, and nothing is said: the panel works as it did.
import { parseObject } from './values.js';

export const FILL_S = 3600;
const PAGE = 2000;
const MAX_CHANGES = 20000; // the hour of a variable changing every pass is far more; the latest are kept
const ANSWER_WAIT_MS = 15000;

// The time of one change (ISO 8601, to the µs) in seconds.
export function changeSeconds(ts) {
  const ms = Date.parse(ts);
  if (!Number.isFinite(ms)) return NaN;
  const us = /\.\d{3}(\d{1,3})/.exec(ts);
  return ms / 1000 + (us ? Number(us[1].padEnd(3, '0')) / 1e6 : 0);
}

// One answer's changes, checked: what a trend can draw.
export function readHistoryPage(text) {
  const r = parseObject(text);
  if (!r || typeof r.status !== 'string') return null;
  if (r.status !== 'done') return { refused: true, detail: String(r.detail ?? ''), id: r.id };
  if (!Array.isArray(r.changes)) return null;
  const changes = [];
  for (const c of r.changes) {
    if (!c || typeof c.ts !== 'string' || !Array.isArray(c.values)) continue;
    const t = changeSeconds(c.ts);
    if (Number.isFinite(t)) changes.push({ seq: c.seq, ts: c.ts, t, quality: String(c.quality), values: c.values });
  }
  const next = Number.isSafeInteger(r.next) && r.next > 0 ? r.next : null;
  return { refused: false, id: r.id, changes, next };
}

// Where to start again when the hour holds more changes than a trend takes:
// the time from which, at the pace of the page seen, MAX_CHANGES reach the end.
export function laterStart(changes, fromS, toS) {
  if (changes.length < 2) return null;
  const span = changes[changes.length - 1].t - fromS;
  if (span <= 0) return toS - 1;
  const total = (changes.length / span) * (toS - fromS);
  if (total <= MAX_CHANGES) return null;
  return toS - (toS - fromS) * (MAX_CHANGES / total) * 0.9;
}

export class HistoryFill {
  // publish(text) -> Promise (the request, to <prefix>/history); done(name, changes)
  constructor(publish, done) {
    this.publish = publish;
    this.done = done;
    this.asks = new Map(); // id -> the fill under way
    this.seq = 0;
    this.kept = true; // false once the gateway said it keeps no history
  }

  // Forget everything under way: another gateway is shown.
  reset() {
    for (const a of this.asks.values()) clearTimeout(a.timer);
    this.asks.clear();
    this.kept = true;
  }

  cancel(name) {
    for (const [id, a] of this.asks)
      if (a.name === name) {
        clearTimeout(a.timer);
        this.asks.delete(id);
      }
  }

  fill(name) {
    if (!this.kept) return;
    this.cancel(name);
    const toS = Date.now() / 1000;
    const a = { name, fromS: toS - FILL_S, toS, changes: [], restarted: false, timer: null };
    this.ask(a, new Date(a.fromS * 1000).toISOString());
  }

  ask(a, from) {
    const id = `web-history-${Math.random().toString(16).slice(2, 10)}-${++this.seq}`;
    this.asks.set(id, a);
    clearTimeout(a.timer);
    // An older gateway does not answer: the trend stays live only.
    a.timer = setTimeout(() => this.asks.delete(id), ANSWER_WAIT_MS);
    const body = { name: a.name, from, to: new Date(a.toS * 1000).toISOString(), max: PAGE, id };
    this.publish(JSON.stringify(body)).catch(() => {
      clearTimeout(a.timer);
      this.asks.delete(id);
    });
  }

  // An answer on <prefix>/history/result; other clients' answers are ignored.
  answered(text) {
    const page = readHistoryPage(text);
    if (!page || typeof page.id !== 'string' || !this.asks.has(page.id)) return;
    const a = this.asks.get(page.id);
    this.asks.delete(page.id);
    clearTimeout(a.timer);
    if (page.refused) {
      if (/no history is kept/.test(page.detail)) this.kept = false;
      return;
    }
    a.changes.push(...page.changes);
    if (page.next !== null && !a.restarted) {
      const start = laterStart(a.changes, a.fromS, a.toS);
      if (start !== null) {
        // Too many for a trend: the latest part of the hour, not its oldest.
        a.restarted = true;
        a.changes = [];
        a.fromS = start;
        return this.ask(a, new Date(start * 1000).toISOString());
      }
    }
    if (page.next !== null && a.changes.length < MAX_CHANGES) return this.ask(a, page.next);
    const last = a.changes[a.changes.length - 1];
    // Changes left unasked: what came between is unknown, a gap, not the last value held.
    if (page.next !== null && last) a.changes.push({ ...last, t: last.t + 0.001, quality: 'not asked' });
    this.done(a.name, a.changes);
  }
}
