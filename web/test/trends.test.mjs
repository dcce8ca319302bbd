// A trend's past from the gateway's history: the requests page after page,
// and the join of the kept changes with what the panel saw itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { History } from '../src/trends.js';
import { HistoryFill, changeSeconds, readHistoryPage } from '../src/history.js';

const iso = (s) => new Date(s * 1000).toISOString().replace('Z', '000Z'); // to the µs, as the gateway writes
const change = (s, y, quality = 'good') => ({ t: s, ts: iso(s), ys: quality === 'good' ? [y] : [null] });

test('times to the microsecond', () => {
  assert.equal(changeSeconds('2027-01-04T10:00:00.123456Z'), Date.parse('2027-01-04T10:00:00.123Z') / 1000 + 0.000456);
  assert.equal(changeSeconds('2027-01-04T10:00:00Z'), Date.parse('2027-01-04T10:00:00Z') / 1000);
  assert.ok(Number.isNaN(changeSeconds('yesterday')));
});

test('the kept changes go before the live points, without a seam or a point twice', () => {
  const base = 1800000000;
  const cases = [
    {
      why: 'the first live point is the last kept change: drawn at its change, once',
      live: [[base + 100, 3, iso(base + 90)], [base + 101, 4, iso(base + 95)]],
      kept: [change(base + 50, 1), change(base + 60, null, 'stale'), change(base + 90, 3), change(base + 95, 4)],
      t: [base + 50, base + 60, base + 90, base + 101],
      ys: [1, null, 3, 4],
    },
    {
      why: 'changes made while the request was under way are live already',
      live: [[base + 100, 3, iso(base + 99)]],
      kept: [change(base + 50, 1), change(base + 99, 3), change(base + 100.5, 5)],
      t: [base + 50, base + 99],
      ys: [1, 3],
    },
    {
      why: 'a browser clock behind the gateway\'s never puts the past after the present',
      live: [[base + 10, 3, iso(base + 95)]],
      kept: [change(base + 5, 1), change(base + 50, 2), change(base + 95, 3)],
      t: [base + 5, base + 10],
      ys: [1, 3],
    },
    {
      why: 'within a quarter second the later change stands, at its own time; a gap is kept',
      live: [[base + 100, 9, iso(base + 99)]],
      kept: [change(base + 1, 1), change(base + 1.1, 2), change(base + 1.2, 3), change(base + 1.3, 4), change(base + 1.35, 0, 'failed'), change(base + 1.4, 5), change(base + 99, 9)],
      t: [base + 1.2, base + 1.3, base + 1.35, base + 1.4, base + 99],
      ys: [3, 4, null, 5, 9],
    },
  ];
  for (const c of cases) {
    const h = new History();
    for (const [t, y, ts] of c.live) h.add(t, [y], ts);
    h.prepend(c.kept);
    assert.deepEqual(h.t, c.t, c.why);
    assert.deepEqual(h.ys, [c.ys], c.why);
    assert.equal(h.ts.length, h.t.length, c.why);
  }
});

test('a filled trend holds the hour, an unfilled one five minutes', () => {
  const h = new History();
  const filled = new History();
  filled.prepend([]);
  for (let t = 0; t <= 1000; t += 1) {
    h.add(t, [t]);
    filled.add(t, [t]);
  }
  assert.ok(h.t[0] >= 700 - 30 && h.t[0] <= 700, `five minutes: ${h.t[0]}`);
  assert.equal(filled.t[0], 0);
});

test('history pages: checked, asked page after page, handed over once complete', async () => {
  const asked = [];
  const done = [];
  const drawn = [];
  const fill = new HistoryFill(
    (text) => {
      asked.push(JSON.parse(text));
      return Promise.resolve();
    },
    (name, changes) => {
      done.push([name, changes.map((c) => c.values[0])]);
      drawn.push(changes.map((c) => ({ t: c.t, ts: c.ts, ys: c.quality === 'good' ? c.values : [null] })));
    },
  );
  const answer = (body) => fill.answered(JSON.stringify({ status: 'done', name: 'level', cut: false, id: asked[asked.length - 1].id, ...body }));
  const now = Date.now() / 1000;
  const c = (s, v, quality = 'good') => ({ seq: Math.round(s * 10), ts: iso(s), quality, values: [v] });
  fill.fill('level');
  assert.equal(asked.length, 1);
  assert.equal(asked[0].name, 'level');
  assert.ok(Math.abs(Date.parse(asked[0].from) / 1000 - (now - 3600)) < 2, 'the last hour');
  answer({ changes: [c(now - 3000, 1), c(now - 2000, 2)], next: 77 });
  assert.equal(asked.length, 2);
  assert.equal(asked[1].from, 77, 'the next page from its sequence');
  assert.equal(asked[1].to, asked[0].to, 'up to the same time');
  // Another client's answer, and a malformed one, change nothing.
  fill.answered(JSON.stringify({ status: 'done', changes: [c(now, 9)], next: null, id: 'someone-else' }));
  fill.answered('not json');
  assert.deepEqual(done, []);
  answer({ changes: [c(now - 1000, 3, 'failed'), { seq: 90, ts: 'bad', quality: 'good', values: [4] }], next: null });
  assert.deepEqual(done, [['level', [1, 2, 3]]]);

  // An hour with far more changes than a trend takes: the latest part of it.
  fill.fill('counter');
  const dense = Array.from({ length: 2000 }, (_, i) => c(now - 3600 + i * 0.01, i));
  answer({ changes: dense, next: 5000 });
  const restart = asked[asked.length - 1];
  assert.equal(typeof restart.from, 'string', 'asked again from a time');
  assert.ok(Date.parse(restart.from) / 1000 > now - 600, `from ${restart.from}`);
  // Still more than a trend takes: what was not asked ends in a gap, never a value held.
  for (let page = 0; page < 10; page++) answer({ changes: dense, next: 5000 });
  const [name, values] = done[done.length - 1];
  assert.equal(name, 'counter');
  assert.equal(values.length, 20001);
  const h = new History();
  h.add(now + 10, [1], iso(now + 10));
  h.prepend(drawn[drawn.length - 1]);
  assert.equal(h.ys[0][h.ys[0].length - 2], null, 'the changes not asked for are a gap');

  // A gateway that keeps no history: nothing more is asked of it.
  fill.reset();
  fill.fill('level');
  fill.answered(JSON.stringify({ status: 'refused', detail: 'no history is kept: the gateway was started without --history', name: 'level', id: asked[asked.length - 1].id }));
  const before = asked.length;
  fill.fill('flow');
  assert.equal(asked.length, before);
  assert.equal(readHistoryPage('{"status":"refused","detail":"x"}').refused, true);
});
