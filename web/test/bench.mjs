// How the panel keeps up with many variables changing every pass: the
// simulator changes D0..D(N-1) on every read, the gateway publishes each
// change, and the page (Chromium) applies them. Measured inside the page:
// the time spent applying one round of N updates (message handling plus the
// table's batched DOM update), the delay from a message's arrival to its
// row showing it, and the longest gap between two frames.
//
// Usage: node test/bench.mjs --panel DIR --host ostrevan-host --sim ostrevan-plcsim
//          [--count 1000] [--seconds 20] [--baud 115200]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { Parts } from './harness.mjs';

const { values: opt } = parseArgs({
  options: {
    panel: { type: 'string' },
    host: { type: 'string' },
    sim: { type: 'string' },
    count: { type: 'string', default: '1000' },
    seconds: { type: 'string', default: '20' },
    baud: { type: 'string', default: '115200' },
  },
});
for (const k of ['panel', 'host', 'sim']) if (!opt[k]) throw new Error(`--${k} is required`);
const N = Number(opt.count);
const PREFIX = 'ostrevan/bench';
const WAIT = 120000;

function q(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}
const f = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');

const parts = new Parts();
try {
  const variables = [];
  for (let i = 0; i < N; i++) variables.push({ address: `D${i}`, label: `v${String(i).padStart(4, '0')}` });
  writeFileSync(join(parts.dir, 'vars.json'), JSON.stringify({ settings: { commMode: 2 }, variables }));
  await parts.startBroker(opt.panel);
  await parts.startSim(opt.sim, ['--animate', `D0:${N}`, '--baud', opt.baud]);
  await parts.startGateway(opt.host, [
    '--port', parts.pty,
    '--vars', join(parts.dir, 'vars.json'),
    '--baud', opt.baud,
    ...parts.gatewayMqttArgs(PREFIX),
    '--quiet',
  ]);
  const browser = await parts.launchBrowser();
  const page = await browser.newPage();
  page.setDefaultTimeout(WAIT);
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(`http://127.0.0.1:${parts.wsPort}/?prefix=${encodeURIComponent(PREFIX)}`);
  await page.waitForSelector('#login[open]', { timeout: WAIT });
  await page.type('#login-user', 'viewer');
  await page.type('#login-password', parts.passwords.viewer);
  await page.click('#login-form button[type=submit]');
  await page.waitForFunction((n) => window.ostrevanPanel.rows === n, { timeout: WAIT }, N);

  // Measure from here on: the first load of N retained values is not a round.
  await page.evaluate(() => {
    const s = window.ostrevanPanel.stats;
    s.flushes.length = 0;
    s.handled = 0;
    s.workerMs = 0;
    s.batchMs = 0;
    s.batches = 0;
    window.benchGaps = [];
    let last = performance.now();
    const frame = (t) => {
      window.benchGaps.push(t - last);
      last = t;
      if (!window.benchStop) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  const m0 = await page.metrics();
  await new Promise((r) => setTimeout(r, Number(opt.seconds) * 1000));
  const m1 = await page.metrics();
  const r = await page.evaluate(() => {
    window.benchStop = true;
    const s = window.ostrevanPanel.stats;
    const health = {};
    document.querySelectorAll('#health dt').forEach((dt) => (health[dt.textContent] = dt.nextElementSibling.textContent));
    return {
      flushes: s.flushes.map((x) => ({ n: x.n, applyMs: x.applyMs, waitMs: x.waitMs })),
      handled: s.handled,
      workerMs: s.workerMs,
      batchMs: s.batchMs,
      batches: s.batches,
      gaps: window.benchGaps,
      health,
    };
  });
  const seconds = Number(opt.seconds);
  const updates = r.flushes.reduce((a, x) => a + x.n, 0);
  const applyMs = r.flushes.reduce((a, x) => a + x.applyMs, 0);
  const rounds = updates / N;
  const perRound = (r.batchMs + applyMs) / rounds;
  const apply = r.flushes.map((x) => x.applyMs).sort((a, b) => a - b);
  const wait = r.flushes.map((x) => x.waitMs).sort((a, b) => a - b);
  const sizes = r.flushes.map((x) => x.n).sort((a, b) => a - b);
  const gaps = r.gaps.slice(1).sort((a, b) => a - b);
  console.log(`variables ${N}, ${seconds} s, line ${opt.baud} baud; gateway: pass time ${r.health['pass time']}, port ${r.health.port}`);
  console.log(`messages ${r.handled} (${f(r.handled / seconds)}/s), updates applied ${updates} = ${f(rounds)} rounds of ${N}`);
  console.log(`one round of ${N} updates: ${f(perRound)} ms of the page's thread (batches ${f(r.batchMs / rounds)} ms + table ${f(applyMs / rounds)} ms); the worker: ${f(r.workerMs / rounds)} ms in its handler`);
  console.log(`batches from the worker: ${r.batches} (${f(r.batches / seconds)}/s)`);
  console.log(`table updates: ${r.flushes.length}, rows each median ${q(sizes, 0.5)} max ${sizes[sizes.length - 1]}; apply median ${f(q(apply, 0.5))} ms p99 ${f(q(apply, 0.99))} ms max ${f(apply[apply.length - 1])} ms`);
  console.log(`arrival to shown: median ${f(q(wait, 0.5))} ms p99 ${f(q(wait, 0.99))} ms`);
  console.log(`main thread busy ${f((100 * (m1.TaskDuration - m0.TaskDuration)) / seconds)} % (scripts ${f((100 * (m1.ScriptDuration - m0.ScriptDuration)) / seconds)} %, layout and style ${f((100 * (m1.LayoutDuration - m0.LayoutDuration + m1.RecalcStyleDuration - m0.RecalcStyleDuration)) / seconds)} %)`);
  console.log(`frame gaps: median ${f(q(gaps, 0.5))} ms p99 ${f(q(gaps, 0.99))} ms max ${f(gaps[gaps.length - 1])} ms`);
} catch (e) {
  console.error(e);
  console.error(parts.logs());
  process.exitCode = 1;
} finally {
  await parts.close();
}
