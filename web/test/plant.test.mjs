// The panel's trends filled from a real gateway's history, and the plant
// view of every gateway on the broker, in Chromium against a real broker,
// real gateways and the PLC simulator.
//
// Usage: node test/plant.test.mjs --panel DIR --host ostrevan-host --sim ostrevan-plcsim [--screenshot FILE]
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Parts, until, browserTestOptions, logIn } from './harness.mjs';

const opt = browserTestOptions();

const WAIT = 60000; // generous: several builds may share the machine
const HIST = 'ostrevan/hist'; // the gateway with a history
const variables = [
  { address: 'D0', label: 'counter' },
  { address: 'D100', count: 2, label: 'levels' },
  { address: 'D200', label: 'setpoint', writable: true },
  { address: 'D300', label: 'flow' },
];
const memory = { D100: [120, 340], D200: [55], D300: [7] };

const parts = new Parts();
const historyFile = join(parts.dir, 'history.sqlite');
let page;
let asker; // the test's own MQTT client, asking the gateway's history

function histGatewayArgs() {
  return [
    '--port', parts.pty,
    '--vars', join(parts.dir, 'vars.json'),
    // A PLC gone quiet is failed within a second.
    '--timeout-ms', '200',
    '--retry-limit', '0',
    '--history', historyFile,
    ...parts.gatewayMqttArgs(HIST),
    '--quiet',
  ];
}

// The gateway's history of one variable, as a consumer reads it.
let asked = 0;
function history(name) {
  const id = `test-${++asked}`;
  return new Promise((resolve) => {
    // A request made before the gateway is on the broker gets no answer: asked again.
    const timer = setTimeout(() => {
      asker.off('message', on);
      resolve({ changes: [] });
    }, 3000);
    const on = (topic, payload) => {
      if (topic !== `${HIST}/history/result`) return;
      const r = JSON.parse(payload.toString());
      if (r.id !== id) return;
      clearTimeout(timer);
      asker.off('message', on);
      resolve(r);
    };
    asker.on('message', on);
    asker.publish(`${HIST}/history`, JSON.stringify({ name, max: 10000, id }), { qos: 1 });
  });
}

const login = (user) => logIn(page, parts, user, WAIT);

const trend = (name) => page.evaluate((n) => window.ostrevanPanel.trend(n), name);

before(async () => {
  writeFileSync(join(parts.dir, 'memory.json'), JSON.stringify(memory));
  writeFileSync(join(parts.dir, 'vars.json'), JSON.stringify({ settings: { commMode: 2 }, variables }));
  await parts.startBroker(opt.panel);
  asker = await parts.mqttClient('gateway');
  await asker.subscribeAsync(`${HIST}/history/result`, { qos: 1 });
  page = await parts.openPage(WAIT);
});

after(async () => {
  console.error(parts.logs());
  await parts.close();
});

describe('trends filled from the history', { timeout: 10 * WAIT }, () => {
  // What the gateway kept before the panel was opened: good counts, the PLC
  // silent (failed) for a while, good counts again from a second run.
  let failedFrom; // s: the first change kept that was not good
  let goodAgain; // s: the first good change after it
  let openedAt; // s: the panel opened

  it('keeps a history across a silent PLC and a restart of the gateway', async () => {
    const memoryArgs = ['--animate', '--memory', join(parts.dir, 'memory.json')];
    await parts.startSim(opt.sim, memoryArgs);
    let gateway = await parts.startGateway(opt.host, histGatewayArgs());
    await until('good counts kept', async () => (await history('counter')).changes.filter((c) => c.quality === 'good').length >= 20, WAIT, 200);
    // Silent, not gone: a pty freed under the running gateway is soon
    // another test's, which the gateway's reopen would talk to.
    const silent = parts.sim;
    silent.kill('SIGSTOP');
    const failed = await until(
      'the silent PLC kept',
      async () => (await history('counter')).changes.find((c) => c.quality !== 'good'),
      WAIT,
      200,
    );
    failedFrom = Date.parse(failed.ts) / 1000;
    // A gap long enough to see.
    await new Promise((r) => setTimeout(r, 2000));
    await parts.stop(gateway);
    silent.kill('SIGCONT');
    await parts.stop(silent);
    await parts.startSim(opt.sim, memoryArgs);
    gateway = await parts.startGateway(opt.host, histGatewayArgs());
    const again = await until(
      'good counts after the restart',
      async () => {
        const all = (await history('counter')).changes;
        const good = all.filter((c) => c.quality === 'good' && Date.parse(c.ts) / 1000 > failedFrom);
        return good.length >= 10 && good[0];
      },
      WAIT,
      200,
    );
    goodAgain = Date.parse(again.ts) / 1000;
    assert.ok(goodAgain - failedFrom >= 2, 'a gap of seconds');
  });

  it('opens with the trend holding the kept hour, the gap where it was not good, and live points after', async () => {
    openedAt = Date.now() / 1000;
    await page.goto(`http://127.0.0.1:${parts.wsPort}/?prefix=${HIST}`);
    await login('viewer');
    await page.waitForFunction(() => window.ostrevanPanel.trend('counter')?.windowS === 3600, { timeout: WAIT });
    const liveFrom = Date.now() / 1000;
    await until('live counts after the opening', async () => (await trend('counter')).t.filter((t) => t > liveFrom + 1).length >= 3, WAIT, 200);
    const tr = await trend('counter');
    const ys = tr.ys[0];
    for (let i = 1; i < tr.t.length; i++) assert.ok(tr.t[i] > tr.t[i - 1], `times ascend, none twice (${tr.t[i - 1]}, ${tr.t[i]})`);
    const kept = (await history('counter')).changes;
    const keptAt = new Map(kept.map((c) => [Date.parse(c.ts), c]));
    const past = tr.t.map((t, i) => ({ t, y: ys[i] })).filter((p) => p.t < openedAt);
    // Every point before the opening is one of the kept changes, at its time, with its value.
    for (const p of past) {
      const c = keptAt.get(Math.floor(p.t * 1000 + 1e-3));
      assert.ok(c, `a point at ${p.t} that the history does not hold`);
      assert.equal(p.y, c.quality === 'good' ? c.values[0] : null, `the point at ${c.ts} (${c.quality})`);
    }
    const goodBefore = past.filter((p) => p.t < failedFrom && p.y !== null);
    const gap = past.filter((p) => p.t >= failedFrom && p.t < goodAgain);
    const goodAfter = past.filter((p) => p.t >= goodAgain && p.y !== null);
    assert.ok(goodBefore.length >= 10, `good points of the first run: ${goodBefore.length}`);
    assert.ok(gap.length >= 1 && gap.every((p) => p.y === null), `the silent PLC is a gap: ${JSON.stringify(gap)}`);
    assert.ok(goodAfter.length >= 3, `good points of the second run before the opening: ${goodAfter.length}`);
    const live = tr.t.map((t, i) => ({ t, y: ys[i] })).filter((p) => p.t > liveFrom);
    assert.ok(live.length >= 3 && live.every((p) => p.y !== null), 'live counts continue the line');
    // The counter counts up: the line goes on from where the history left it.
    const firstLive = live[0].y;
    assert.ok(firstLive >= goodAfter[goodAfter.length - 1].y, 'no step back at the seam');
    if (opt.screenshot) {
      await page.screenshot({ path: opt.screenshot.replace(/(\.png)?$/, '-history.png') });
      console.log(`# screenshot ${opt.screenshot.replace(/(\.png)?$/, '-history.png')}`);
    }
  });

  it('fills a trend ticked later the same way', async () => {
    const name = await until('a numeric variable without a trend', () =>
      page.evaluate(() =>
        ['counter', 'levels', 'setpoint', 'flow'].find(
          (n) => document.querySelector(`#variables [data-name="${n}"] .trend-toggle`) && !window.ostrevanPanel.trend(n),
        ),
      ),
    );
    const tickedAt = Date.now() / 1000;
    await page.evaluate((n) => document.querySelector(`#variables [data-name="${n}"] .trend-toggle`).click(), name);
    await page.waitForFunction((n) => window.ostrevanPanel.trend(n)?.windowS === 3600, { timeout: WAIT }, name);
    const tr = await trend(name);
    const first = tr.t.findIndex((t, i) => t < failedFrom && tr.ys[0][i] !== null);
    assert.ok(first >= 0, `${name}: its value from the first run, before the PLC went silent: ${JSON.stringify(tr)}`);
    assert.equal(tr.ys[0][first], memory[{ levels: 'D100', setpoint: 'D200', flow: 'D300' }[name]][0]);
    assert.ok(tr.t.some((t, i) => t >= failedFrom && t < goodAgain && tr.ys[0][i] === null), `${name}: the gap`);
    assert.ok(tr.t[tr.t.length - 1] < tickedAt, 'a steady value: nothing new since');
  });
});

describe('the plant view', { timeout: 10 * WAIT }, () => {
  const DEEP = 'plant/hall2/line3'; // deeper, no history, its own simulator
  const SILENT = 'ostrevan/silent'; // online, its PLC gone quiet
  const STOPPED = 'ostrevan/stopped'; // stopped cleanly: offline
  const OLD = 'plant/old'; // an older gateway: a status and no meta
  const version = execFileSync(opt.host, ['--version']).toString().trim().split(/\s+/).pop();

  const simulated = (prefix, more = []) => [
    '--simulate', '--sim-memory', join(parts.dir, 'memory.json'), '--sim-animate',
    '--vars', join(parts.dir, 'vars.json'), '--timeout-ms', '200', '--retry-limit', '0',
    ...parts.gatewayMqttArgs(prefix), '--quiet', ...more,
  ];
  // The gateway's retained meta, once it has published it.
  const metaOf = async (prefix) => {
    const client = await parts.mqttClient('viewer');
    try {
      return await new Promise((resolve) => {
        client.on('message', (topic, payload) => topic === `${prefix}/meta` && payload.length && resolve(JSON.parse(payload)));
        client.subscribe(`${prefix}/meta`);
      });
    } finally {
      client.end(true);
    }
  };
  const rows = () =>
    page.$$eval('#gateway-list li', (lis) =>
      Object.fromEntries(
        lis.map((li) => [
          li.dataset.prefix,
          {
            status: li.querySelector('.state .badge').textContent,
            line: li.querySelector('.badge:not(.state .badge)').textContent,
            lineGood: li.querySelector('.badge:not(.state .badge)').classList.contains('good'),
            lineBad: li.querySelector('.badge:not(.state .badge)').classList.contains('bad'),
            pass: li.querySelector('.pass').textContent,
            vars: li.querySelector('.vars').textContent,
            program: li.querySelector('.program').textContent,
          },
        ]),
      ),
    );

  before(async () => {
    await parts.start('gateway deep', opt.host, simulated(DEEP));
    await parts.start('gateway silent', opt.host, simulated(SILENT, ['--sim-silent-after', '200']));
    const stopped = (await parts.start('gateway stopped', opt.host, simulated(STOPPED))).child;
    await until('the stopped gateway\'s meta', () => metaOf(STOPPED), WAIT);
    await parts.stop(stopped);
    await new Promise((resolve, reject) => asker.publish(`${OLD}/status`, 'online', { qos: 1, retain: true }, (e) => (e ? reject(e) : resolve())));
  });

  it('lists every gateway at any depth with its line at a glance, what it is and how many variables', async () => {
    await page.click('#back');
    const want = {
      [HIST]: { status: 'online', line: /^line ok$/, good: true },
      [DEEP]: { status: 'online', line: /^line ok$/, good: true },
      [SILENT]: { status: 'online', line: /^PLC not answering$/, bad: true },
      [STOPPED]: { status: 'offline', line: /^line \?$/ },
      [OLD]: { status: 'online', line: /^line \?$/ },
    };
    let shown;
    try {
      await until('the plant view as each gateway is', async () => {
        shown = await rows();
        return Object.entries(want).every(([p, w]) => shown[p] && shown[p].status === w.status && w.line.test(shown[p].line));
      }, WAIT, 200);
    } catch (err) {
      throw new Error(`${err.message}: ${JSON.stringify(shown)}`);
    }
    assert.deepEqual(Object.keys(shown).sort(), Object.keys(want).sort());
    for (const [p, w] of Object.entries(want)) {
      const r = shown[p];
      assert.equal(r.lineGood, Boolean(w.good), `${p}: green only while its PLC answers`);
      assert.equal(r.lineBad, Boolean(w.bad), `${p}: red when the PLC does not answer`);
    }
    for (const p of [HIST, DEEP, SILENT]) {
      assert.match(shown[p].pass, /^pass \d+(\.\d+)? ms$/, `${p}: its pass time`);
      assert.equal(shown[p].vars, `${variables.length} variables`, p);
      assert.equal(shown[p].program, `ostrevan-host ${version}`, p);
    }
    assert.equal(shown[STOPPED].pass, '', 'no pass time from a gateway that is not there');
    assert.equal(shown[STOPPED].program, `ostrevan-host ${version}`, 'its retained meta still says what it was');
    assert.deepEqual([shown[OLD].vars, shown[OLD].program], ['', ''], 'a gateway without meta: its status alone');
    if (opt.screenshot) {
      await page.screenshot({ path: opt.screenshot.replace(/(\.png)?$/, '-plant.png') });
      console.log(`# screenshot ${opt.screenshot.replace(/(\.png)?$/, '-plant.png')}`);
    }
  });

  it('opens a gateway with its values; without a history its trends stay live, nothing said', async () => {
    await page.click(`#gateway-list li[data-prefix="${DEEP}"] a`);
    await page.waitForFunction(() => new URLSearchParams(location.search).get('prefix') === 'plant/hall2/line3', { timeout: WAIT });
    await page.waitForFunction(
      (n) => {
        const r = [...document.querySelectorAll('#variables .row')];
        return r.length === n && r.every((e) => e.classList.contains('q-good'));
      },
      { timeout: WAIT },
      variables.length,
    );
    assert.equal(await page.$eval('#variables [data-name="levels"] .values', (e) => e.textContent), '120 340');
    await page.waitForFunction(() => window.ostrevanPanel.trend('counter'), { timeout: WAIT });
    // The history request is refused at once; a few seconds more for any change that would come of it.
    await new Promise((r) => setTimeout(r, 3000));
    const tr = await trend('counter');
    assert.equal(tr.windowS, 300, 'five minutes, live only');
    assert.ok(tr.t.every((t) => t > Date.now() / 1000 - 60), 'no points from before the page');
    assert.equal(await page.$eval('#message', (e) => e.hidden), true, 'nothing said');
  });
});
