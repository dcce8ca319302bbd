// The panel in Chromium against a real broker, the gateway and the PLC
// simulator: values with their quality, a live value, the gateway list, a
// login, checked, confirmed and refused writes, a write that reaches the
// simulator, the gateway killed and the PLC silent. Stand-in gateways
// published by the test (under other prefixes and depths) give the states the
// real one cannot be made to show at will: heartbeat ages, a PLC partly
// silent, values not writable, gaps in the trends. A fake broker checks that a
// link to a broker on another host sends nothing before the operator agrees.
//
// Usage: node test/panel.test.mjs --panel DIR --host ostrevan-host --sim ostrevan-plcsim
//          [--screenshot FILE]  (FILE, and beside it FILE with -phone, -gateways, -confirm, -ages before .png)
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Parts, freePort, readLines, until, browserTestOptions, logIn } from './harness.mjs';

const opt = browserTestOptions();

const PREFIX = 'ostrevan/webtest';
const WAIT = 60000; // generous: several builds may share the machine

// What the simulator holds, and how the table must show it.
const memory = {
  D100: [120, 340, 560, 780, 990],
  W1A0: [4660, 22136],
  D200: [1234, 16],
  D300: [-5, 300],
  TN0: [5, 10, 15, 20],
  X0: [1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1],
  // 1.5 and a NaN (f32, low word first), 0x12345678 (u32), 607 (293.5 °C
  // scaled), -2 (i32, high word first), "PUMP 3" and a bit of a word.
  D400: [0x0000, 0x3fc0, 0x0000, 0x7fc0, 0x5678, 0x1234, 607, 0xffff, 0xfffe],
  D410: [0x5550, 0x504d, 0x3320, 0, 0x0008],
};
const variables = [
  { address: 'D0', label: 'counter' },
  { address: 'M0', count: 8, label: 'blinker' },
  { address: 'D100', count: 5, label: 'tank levels' },
  { address: 'W1A0', count: 2, label: 'status words', format: 'hex' },
  { address: 'D200', count: 2, label: 'setpoints', writable: true },
  { address: 'Y10', count: 1, label: 'valve', writable: true },
  { address: 'D300', count: 2, label: 'offsets', format: 'signed' },
  { address: 'X0', count: 16, label: 'inputs' },
  'TN0:4',
  { address: 'D400', count: 2, type: 'f32', label: 'pressures', unit: 'bar', writable: true },
  { address: 'D404', type: 'u32', format: 'hex', label: 'flags' },
  { address: 'D406', scale: 0.5, offset: -10, unit: '°C', label: 'temperature', writable: true },
  { address: 'D407', type: 'i32', wordOrder: 'high-first', label: 'position', writable: true },
  { address: 'D410', count: 8, type: 'ascii', label: 'recipe', writable: true },
  { address: 'D414.3', label: 'door', writable: true },
];
// NAME (the topic's last level) -> the values as shown; null: animated.
const shown = {
  counter: null,
  blinker: null,
  tank_levels: '120 340 560 780 990',
  status_words: '0x1234 0x5678',
  setpoints: '1234 16',
  valve: '0',
  offsets: '-5 300',
  inputs: '10110001 00001111',
  'TN0:4': '5 10 15 20',
  pressures: '1.5 NaN bar',
  flags: '0x12345678',
  temperature: '293.5 °C',
  position: '-2',
  recipe: 'PUMP 3',
  door: '1',
};
const writable = new Set(['setpoints', 'valve', 'pressures', 'temperature', 'position', 'recipe', 'door']);

const parts = new Parts();
let page;
const writeLog = join(parts.dir, 'writes.jsonl');

function gatewayArgs() {
  return [
    '--port', parts.pty,
    '--vars', join(parts.dir, 'vars.json'),
    '--timeout-ms', '1000',
    ...parts.gatewayMqttArgs(PREFIX),
    '--quiet',
  ];
}

// The table as the user sees it: one object per row.
function table() {
  return page.$$eval('#variables .row', (trs) =>
    trs.map((tr) => ({
      name: tr.dataset.name,
      cls: tr.className,
      quality: tr.querySelector('.quality .word').textContent,
      values: tr.querySelector('.values').textContent,
      address: tr.querySelector('.address').textContent,
      input: Boolean(tr.querySelector('input.write-input')),
      button: Boolean(tr.querySelector('button.write-button')),
      result: tr.querySelector('.result')?.textContent ?? null,
      age: tr.querySelector('.age').textContent,
    })),
  );
}

async function row(name) {
  return (await table()).find((r) => r.name === name);
}

// Types a write and presses the row's Write button; `confirm`: then the
// dialog's Write (true), its Cancel (false), or leave the dialog open (null).
async function write(name, text, confirm = true) {
  const input = await page.$(`#variables [data-name="${name}"] input.write-input`);
  await input.click({ clickCount: 3 });
  await input.type(text);
  await page.click(`#variables [data-name="${name}"] button.write-button`);
  if (confirm === null) return;
  // Input refused by the checks opens no dialog.
  const opened = await page
    .waitForSelector('#confirm-write[open]', { timeout: 2000 })
    .then(() => true)
    .catch(() => false);
  if (opened) await page.click(confirm ? '#confirm-yes' : '#confirm-no');
}

function screenshotPath(suffix) {
  return opt.screenshot.replace(/(\.png)?$/, `${suffix}.png`);
}

const login = (user) => logIn(page, parts, user, WAIT);

// --- stand-in gateways: the topics a gateway publishes, sent by the test ---

const iso = (ms) => new Date(ms).toISOString();
const STAND_IN = 'plant/line1'; // not under ostrevan/: the list must find it
const standInVars = {
  flow_total: { address: 'D500', label: 'total flow of the north intake pumps, line 1 (m3)', values: [10060], blocks: ['D500:16'] },
  setpoint_a: { address: 'D510', label: 'setpoint a', values: [100], writable: true, blocks: ['D500:16'] },
  setpoint_b: { address: 'D511', label: 'setpoint b', values: [200], writable: true, quality: 'failed', end_code: 85, blocks: ['D500:16'] },
  setpoint_c: { address: 'D512', label: 'setpoint c', values: [300], writable: true, quality: 'uncertain', blocks: ['D500:16'] },
  alarms: { address: 'M0:8', label: 'alarms', values: [0, 1, 0, 0, 0, 0, 0, 1], format: 'bits', blocks: ['M0:16'] },
};

class StandIn {
  constructor(client, prefix) {
    this.client = client;
    this.prefix = prefix;
    this.readAt = { 'D500:16': () => Date.now() - 300, 'M0:16': () => Date.now() - 300 };
    this.exchanges = 0;
    this.beat = true; // heartbeats sent
    this.answering = true; // exchanges counted in the metrics
  }

  send(rest, payload, retain = true) {
    return new Promise((resolve, reject) =>
      this.client.publish(`${this.prefix}/${rest}`, payload, { qos: 1, retain }, (err) => (err ? reject(err) : resolve())),
    );
  }

  value(name, change = {}) {
    const v = { ...standInVars[name], ...change };
    standInVars[name] = v;
    const body = { format: 'dec', writable: false, quality: 'good', ts: iso(Date.now() - 3600e3), status_topic: `${this.prefix}/status`, ...v };
    return this.send(`value/${name}`, JSON.stringify(body));
  }

  // Metrics and heartbeat once a second, as a gateway with --mqtt-metrics-s 1.
  pulse() {
    if (this.answering) this.exchanges += 50;
    const blocks = Object.fromEntries(Object.entries(this.readAt).map(([k, at]) => [k, at() === null ? null : iso(at())]));
    if (this.beat) this.send('heartbeat', JSON.stringify({ ts: iso(Date.now()), period_s: 1, status_topic: `${this.prefix}/status`, blocks }));
    this.send('metrics', JSON.stringify({ exchanges: this.exchanges, failures: 0, pass_ms: 20, exchanges_per_s: 50, line: 'ok', ts: iso(Date.now()) }), false);
  }

  async start() {
    this.stop();
    await this.send('status', 'online');
    for (const name of Object.keys(standInVars)) await this.value(name);
    this.pulse();
    this.timer = setInterval(() => this.pulse(), 1000);
  }

  stop() {
    clearInterval(this.timer);
  }
}

let standIn;
let standInClient;

function header() {
  return page.evaluate(() =>
    Object.fromEntries(
      ['broker', 'broker-state', 'gateway-state', 'line-state'].map((id) => {
        const e = document.getElementById(id);
        return [id, { text: e.textContent, good: e.classList.contains('good'), hidden: e.hidden }];
      }),
    ),
  );
}

async function waitLine(re) {
  try {
    await page.waitForFunction((source) => new RegExp(source).test(document.querySelector('#line-state').textContent), { timeout: WAIT }, re.source);
  } catch (err) {
    throw new Error(`the line badge never matched ${re}: ${JSON.stringify(await header())}`, { cause: err });
  }
  return header();
}

// Every name and age cell shows its whole text: nothing cut or hidden under
// another column.
function cutCells() {
  return page.$$eval('#variables .row', (rows) => {
    const cut = [];
    for (const r of rows)
      for (const sel of ['.label', '.address', '.age', '.quality', '.values']) {
        const e = r.querySelector(sel);
        const cell = e.closest('.row > div');
        if (
          e.scrollWidth > e.clientWidth + 1 ||
          cell.scrollWidth > cell.clientWidth + 1 ||
          e.getBoundingClientRect().right > cell.getBoundingClientRect().right + 1
        )
          cut.push(`${r.dataset.name} ${sel} "${e.textContent}" ${e.scrollWidth}>${e.clientWidth}`);
      }
    return cut;
  });
}

// One broker, simulator, gateway and browser for all the groups below.
before(async () => {
  writeFileSync(join(parts.dir, 'memory.json'), JSON.stringify(memory));
  writeFileSync(join(parts.dir, 'vars.json'), JSON.stringify({ settings: { commMode: 2 }, variables }));
  await parts.startBroker(opt.panel);
  await parts.startSim(opt.sim, ['--animate', '--memory', join(parts.dir, 'memory.json'), '--write-log', writeLog]);
  await parts.startGateway(opt.host, gatewayArgs());
  standInClient = await parts.mqttClient('gateway');
  standIn = new StandIn(standInClient, STAND_IN);
  await standIn.start();
  // More gateways for the list: one deeper, one away for three minutes,
  // one whose status was cleared, and a value named "status" that is none.
  const away = new StandIn(standInClient, 'plant/hall2/line3');
  await away.send('heartbeat', JSON.stringify({ ts: iso(Date.now() - 180e3), period_s: 5, blocks: { 'D0:4': iso(Date.now() - 181e3) } }));
  await away.send('status', 'offline');
  await new StandIn(standInClient, 'ostrevan/hall2/line4').send('status', 'online');
  await new StandIn(standInClient, 'plant/gone').send('status', 'online');
  await new StandIn(standInClient, 'plant/gone').send('status', '');
  await standIn.send('value/status', JSON.stringify({ address: 'D9', values: [1], quality: 'good' }));
  page = await parts.openPage(WAIT);
});

after(async () => {
  standIn?.stop();
  // ctest shows this only when the test fails.
  console.error(parts.logs());
  await parts.close();
});

describe('web panel', { timeout: 10 * WAIT }, () => {
  it('asks for a user and password naming the broker, then lists the gateways at any depth', async () => {
    await page.goto(`http://127.0.0.1:${parts.wsPort}/`);
    await page.waitForSelector('#login[open]', { timeout: WAIT });
    const broker = `127.0.0.1:${parts.wsPort}`;
    assert.match(await page.$eval('#login-broker', (e) => e.textContent), new RegExp(`ws://${broker}/`));
    assert.equal((await header()).broker.text, broker);
    await login('viewer');
    const kept = await page.evaluate(
      () => location.href + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + document.cookie,
    );
    assert.ok(!kept.includes(parts.passwords.viewer), 'the password stays out of the address and the storage');
    assert.equal(await page.$eval('#login-password', (e) => e.value), '', 'the form forgets the password');
    const list = () =>
      page.$$eval('#gateway-list li', (lis) => Object.fromEntries(lis.map((li) => [li.dataset.prefix, li.querySelector('.badge').textContent + ' ' + li.querySelector('.away').textContent])));
    await page.waitForFunction(
      () => ['ostrevan/webtest', 'plant/line1', 'plant/hall2/line3', 'ostrevan/hall2/line4'].every((p) => document.querySelector(`#gateway-list li[data-prefix="${p}"]`)),
      { timeout: WAIT },
    );
    await page.waitForFunction(() => /online/.test(document.querySelector('#gateway-list li[data-prefix="ostrevan/webtest"]').textContent), { timeout: WAIT });
    const shownList = await list();
    assert.deepEqual(Object.keys(shownList).sort(), ['ostrevan/hall2/line4', 'ostrevan/webtest', 'plant/hall2/line3', 'plant/line1']);
    assert.match(shownList['plant/hall2/line3'], /^offline away for 3 min \d+ s$/);
    assert.match(shownList['plant/line1'], /^online $/);
    // The empty panel boxes stay out of the list's way.
    assert.equal(await page.$eval('#panel', (e) => getComputedStyle(e).display), 'none');
    // A gateway taken away (its status cleared) leaves the list.
    await new StandIn(standInClient, 'ostrevan/hall2/line4').send('status', '');
    await page.waitForFunction(() => !document.querySelector('#gateway-list li[data-prefix="ostrevan/hall2/line4"]'), { timeout: WAIT });
    if (opt.screenshot) {
      await page.screenshot({ path: screenshotPath('-gateways') });
      console.log(`# screenshot ${screenshotPath('-gateways')}`);
    }
    await page.click(`#gateway-list li[data-prefix="${PREFIX}"] a`);
    await page.waitForFunction(() => new URLSearchParams(location.search).get('prefix') === 'ostrevan/webtest', {
      timeout: WAIT,
    });
  });

  it('shows every variable with quality good and the simulator\'s values, the line ok', async () => {
    await page.waitForFunction(
      (n) => {
        const rows = [...document.querySelectorAll('#variables .row')];
        return rows.length === n && rows.every((r) => r.classList.contains('q-good'));
      },
      { timeout: WAIT },
      Object.keys(shown).length,
    );
    const rows = await table();
    assert.deepEqual(rows.map((r) => r.name).sort(), Object.keys(shown).sort());
    for (const r of rows) {
      assert.equal(r.quality, 'good', r.name);
      if (shown[r.name] !== null) assert.equal(r.values, shown[r.name], r.name);
    }
    const h = await waitLine(/line ok/);
    assert.ok(h['gateway-state'].good && /online/.test(h['gateway-state'].text));
    assert.ok(h['line-state'].good, 'the PLC answers');
  });

  it('shows an animated value changing', async () => {
    const first = (await row('counter')).values;
    const t0 = Date.now();
    await page.waitForFunction(
      (v) => document.querySelector('#variables [data-name="counter"] .values').textContent !== v,
      { timeout: WAIT },
      first,
    );
    const pass = await page.$$eval('#health dt', (dts) => {
      const dt = dts.find((d) => d.textContent === 'pass time');
      return dt ? dt.nextElementSibling.textContent : '?';
    });
    console.log(`# counter ${first} -> ${(await row('counter')).values} after ${Date.now() - t0} ms (pass time ${pass})`);
  });

  it('offers no write control for a variable not marked writable', async () => {
    for (const r of await table()) {
      assert.equal(r.input, writable.has(r.name), r.name);
      assert.equal(r.button, writable.has(r.name), r.name);
    }
  });

  it('refuses input that does not fit the variable, sending nothing', async () => {
    const cases = [
      ['setpoints', '70000', /-32768 to 65535/],
      ['setpoints', '1 2 3', /3 values given, the variable holds 2/],
      ['setpoints', 'ten', /not a number/],
      ['valve', '2', /0 or 1/],
      ['temperature', '40000', /does not fit \(raw 0 to 65535, scale 0.5, offset -10\)/],
      ['position', '3000000000', /does not fit \(-2147483648 to 2147483647\)/],
      ['pressures', 'NaN', /NaN and infinities cannot be written/],
      ['pressures', '0x3FC00000', /raw bits only/],
      ['recipe', 'TOO LONG TEXT', /is 13 characters, the variable holds 8/],
      ['recipe', 'café', /not printable ASCII/],
      ['door', '1 0', /2 values given, the variable holds 1/],
    ];
    for (const [name, text, want] of cases) {
      await write(name, text, null);
      await page.waitForFunction(
        (n, source) => new RegExp(source).test(document.querySelector(`#variables [data-name="${n}"] .result`).textContent),
        { timeout: WAIT },
        name,
        want.source,
      );
      assert.equal(await page.$eval('#confirm-write', (d) => d.open), false, `${text}: no confirmation for input refused`);
    }
    assert.deepEqual(readLines(writeLog), []);
  });

  it('shows the broker\'s refusal when the user may not write', async () => {
    await write('setpoints', '4321 7');
    await page.waitForFunction(
      () => /does not let this user write/.test(document.querySelector('#variables [data-name="setpoints"] .result').textContent),
      { timeout: WAIT },
    );
    assert.deepEqual(readLines(writeLog), []);
  });

  it('asks before writing, showing the value now and the new one; Enter alone writes nothing', async () => {
    await page.click('#login-button');
    await login('operator');
    await page.waitForFunction(
      () => document.querySelector('#variables [data-name="setpoints"] .write-input:not([disabled])'),
      { timeout: WAIT },
    );
    const input = await page.$('#variables [data-name="setpoints"] input.write-input');
    await input.click({ clickCount: 3 });
    await input.type('4321, 0x7');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#confirm-write[open]', { timeout: WAIT });
    const preview = await page.$$eval('#confirm-rows tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.deepEqual(preview, [
      ['D200', '1234', '4321'],
      ['D201', '16', '7'],
    ]);
    if (opt.screenshot) {
      await page.screenshot({ path: screenshotPath('-confirm') });
      console.log(`# screenshot ${screenshotPath('-confirm')}`);
    }
    // Enter again, and held down: the dialog opens on Cancel.
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('#confirm-write').open, { timeout: WAIT });
    assert.match((await row('setpoints')).result, /not written/);
    await input.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#confirm-write[open]', { timeout: WAIT });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#confirm-write').open, { timeout: WAIT });
    // Let a write that was sent by mistake reach the simulator before looking.
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(readLines(writeLog), [], 'nothing sent before the operator confirms');
    assert.equal((await row('setpoints')).values, '1234 16');
  });

  it('writes through the gateway to the simulator and shows done', async () => {
    await write('setpoints', '4321, 0x7');
    await page.waitForFunction(
      () => /^done/.test(document.querySelector('#variables [data-name="setpoints"] .result').textContent),
      { timeout: WAIT },
    );
    const applied = await until('the write in the simulator', () => readLines(writeLog).find((w) => w.start === 200), WAIT);
    const { type, device, start, values } = applied;  // the log numbers each request too
    assert.deepEqual({ type, device, start, values }, { type: 11, device: 'D', start: 200, values: [4321, 7] });
    assert.equal(readLines(writeLog).length, 1, 'one confirmation, one write');
    await page.waitForFunction(
      () => document.querySelector('#variables [data-name="setpoints"] .values').textContent === '4321 7',
      { timeout: WAIT },
    );
    assert.deepEqual(await cutCells(), [], 'nothing cut at 1,280 px');
    if (opt.screenshot) {
      // Let the trends gather a few seconds of points for the picture.
      await new Promise((r) => setTimeout(r, 3000));
      await page.screenshot({ path: opt.screenshot });
      console.log(`# screenshot ${opt.screenshot}`);
      await page.setViewport({ width: 390, height: 844 });
      await new Promise((r) => setTimeout(r, 500));
      assert.deepEqual(await cutCells(), [], 'nothing cut at 390 px');
      await page.screenshot({ path: screenshotPath('-phone'), fullPage: true });
      console.log(`# screenshot ${screenshotPath('-phone')}`);
      await page.setViewport({ width: 1280, height: 880 });
    }
  });

  it('writes typed values: engineering units in, the raw words the gateway makes of them out', async () => {
    // Confirmed with the value it will read: 1.25 °C is raw 22.5, 23 on the PLC, 1.5 °C.
    await write('temperature', '1.25', null);
    await page.waitForSelector('#confirm-write[open]', { timeout: WAIT });
    const preview = await page.$$eval('#confirm-rows tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.deepEqual(preview, [['D406', '293.5 °C', '1.5 °C']]);
    await page.click('#confirm-yes');
    await write('pressures', '2.75 -1');
    await write('position', '-100000');
    await write('recipe', 'HI');
    await write('door', '0');
    const want = {
      414: [0], // the word of the bit, from its last good read
      406: [23],
      400: [0x0000, 0x4030, 0x0000, 0xbf80],
      407: [0xfffe, 0x7960],
      410: [0x4948, 0, 0, 0],
    };
    for (const start of Object.keys(want).map(Number)) {
      const applied = await until(`the write at D${start}`, () => readLines(writeLog).find((w) => w.start === start), WAIT);
      assert.deepEqual(applied.values, want[start], `D${start}`);
    }
    for (const [name, text] of [['temperature', '1.5 °C'], ['pressures', '2.75 -1 bar'], ['position', '-100000'], ['recipe', 'HI'], ['door', '0']])
      await page.waitForFunction(
        (n, t) => document.querySelector(`#variables [data-name="${n}"] .values`).textContent === t &&
          /^done/.test(document.querySelector(`#variables [data-name="${n}"] .result`).textContent),
        { timeout: WAIT },
        name,
        text,
      );
  });

  it('shows the gateway\'s refusal of a write with its reason', async () => {
    // A value under the gateway's prefix that no variable of it has: the
    // panel finds nothing wrong with the write, the gateway refuses it.
    await standIn.client.publish(`${PREFIX}/value/ghost`, JSON.stringify({ address: 'D600:1:f32', type: 'f32', values: [1], writable: true, quality: 'good', format: 'dec' }), { qos: 1, retain: true });
    await page.waitForSelector('#variables [data-name="ghost"] input.write-input:not([disabled])', { timeout: WAIT });
    await write('ghost', '2');
    await page.waitForFunction(
      () => /^refused: no variable is named "ghost"/.test(document.querySelector('#variables [data-name="ghost"] .result').textContent),
      { timeout: WAIT },
    );
    await standIn.client.publish(`${PREFIX}/value/ghost`, '', { qos: 1, retain: true });
    await page.waitForFunction(() => !document.querySelector('#variables [data-name="ghost"]'), { timeout: WAIT });
  });

  it('turns the header offline and every value stale when the gateway dies', async () => {
    await parts.stop(parts.gateway, 'SIGKILL');
    await page.waitForFunction(() => /offline/.test(document.querySelector('#gateway-state').textContent), {
      timeout: WAIT,
    });
    await page.waitForFunction(
      () => [...document.querySelectorAll('#variables .row')].every((r) => r.classList.contains('q-stale')),
      { timeout: WAIT },
    );
    for (const r of await table()) assert.equal(r.quality, 'stale', r.name);
    assert.equal(await page.$eval('#variables [data-name="setpoints"] .write-input', (e) => e.disabled), true);
    const h = await header();
    assert.ok(!h['gateway-state'].good && !h['line-state'].good, `nothing green beside an offline gateway: ${JSON.stringify(h)}`);
    assert.equal(await page.$$eval('#variables .row.q-good', (rs) => rs.length), 0);
  });

  it('comes back by itself when the gateway and the broker return', async () => {
    await parts.startGateway(opt.host, gatewayArgs());
    await page.waitForFunction(() => /online/.test(document.querySelector('#gateway-state').textContent), {
      timeout: WAIT,
    });
    await page.waitForFunction(
      () => [...document.querySelectorAll('#variables .row')].every((r) => r.classList.contains('q-good')),
      { timeout: WAIT },
    );
    // The broker goes away and comes back on the same port.
    await parts.stop(parts.broker);
    await page.waitForFunction(() => window.ostrevanPanel.brokerState !== 'connected', { timeout: WAIT });
    for (const r of await table()) assert.equal(r.quality, 'stale', r.name);
    await parts.restartBroker();
    await page.waitForFunction(() => window.ostrevanPanel.brokerState === 'connected', { timeout: WAIT });
    await page.waitForFunction(
      () =>
        window.ostrevanPanel.gatewayStatus === 'online' &&
        [...document.querySelectorAll('#variables .row')].every((r) => r.classList.contains('q-good')),
      { timeout: WAIT },
    );
    // The broker kept nothing: the stand-in says it is there again.
    await until('the stand-in back', () => standInClient.connected, WAIT);
    await standIn.start();
  });

  it('says the PLC does not answer while its port is open, with the gateway still online', async () => {
    await waitLine(/line ok/);
    // A stopped simulator keeps its pty open and answers nothing.
    parts.sim.kill('SIGSTOP');
    try {
      await page.waitForFunction(
        () =>
          [...document.querySelectorAll('#variables .row')].every(
            (r) => r.classList.contains('q-stale') || r.classList.contains('q-failed'),
          ),
        { timeout: WAIT },
      );
      const h = await waitLine(/not answering/);
      // The gateway is still there: its header says so; the words come from the payloads.
      assert.match(h['gateway-state'].text, /online/);
      assert.ok(!h['line-state'].good, 'nothing green beside a silent PLC');
      for (const r of await table()) assert.match(r.quality, /^(stale|failed)$/, r.name);
    } finally {
      parts.sim.kill('SIGCONT');
    }
    await page.waitForFunction(
      () => [...document.querySelectorAll('#variables .row')].every((r) => r.classList.contains('q-good')),
      { timeout: WAIT },
    );
    await waitLine(/line ok/);
  });
});

describe('web panel, a stand-in gateway under plant/line1', { timeout: 10 * WAIT }, () => {
  const rowAge = async (name) => (await row(name)).age;

  before(async () => {
    await page.goto(`http://127.0.0.1:${parts.wsPort}/?prefix=${STAND_IN}`);
    await login('operator');
    await page.waitForFunction(
      (names) => names.every((n) => document.querySelector(`#variables [data-name="${n}"]`)),
      { timeout: WAIT },
      Object.keys(standInVars),
    );
  });

  it('takes the ages from the heartbeat, not from the last change', async () => {
    // Every value's ts says an hour ago; the blocks were read a moment ago
    // (a heartbeat a second, the page's clock ticking each second).
    await page.waitForFunction(
      (names) => names.every((n) => /^[0-4] s$/.test(document.querySelector(`#variables [data-name="${n}"] .age`).textContent)),
      { timeout: WAIT },
      Object.keys(standInVars),
    );
    // The value named "status" names no blocks: its age is not known.
    if (await row('status')) assert.equal((await row('status')).age, '?');
    const h = await waitLine(/line ok/);
    assert.ok(h['line-state'].good && h['gateway-state'].good);
    // One block last read good 59 min ago: its values say so, to the second.
    const at = Date.now() - 3550e3;
    standIn.readAt['M0:16'] = () => at;
    await page.waitForFunction(() => /^59 min \d+ s$/.test(document.querySelector('#variables [data-name="alarms"] .age').textContent), { timeout: WAIT });
    const age = await page.$eval('#variables [data-name="alarms"] .age', (e) => e.textContent);
    const s = 59 * 60 + Number(/min (\d+) s/.exec(age)[1]);
    // One heartbeat period, and the second the page's clock ticks in.
    assert.ok(Math.abs(s - (Date.now() - at) / 1000) <= 3, `age ${age} within one heartbeat period`);
    assert.match(await rowAge('flow_total'), /^[0-4] s$/);
    const partly = await waitLine(/1 of 2/);
    assert.ok(!partly['line-state'].good, 'a block not answering is nothing green');
    if (opt.screenshot) {
      await page.screenshot({ path: screenshotPath('-ages') });
      console.log(`# screenshot ${screenshotPath('-ages')}`);
    }
    // Names and ages whole at 1,280 px, long ones included.
    assert.deepEqual(await cutCells(), []);
    // A block never read good: unknown, never a guess.
    standIn.readAt['M0:16'] = () => null;
    await page.waitForFunction(() => document.querySelector('#variables [data-name="alarms"] .age').textContent === '?', { timeout: WAIT });
    await waitLine(/1 of 2/);
    // No heartbeat coming any more: the ages keep counting from the last one.
    standIn.stop();
    const before = await rowAge('flow_total');
    await page.waitForFunction((b) => document.querySelector('#variables [data-name="flow_total"] .age').textContent !== b, { timeout: WAIT }, before);
    await waitLine(/\?/);
    standIn.readAt['M0:16'] = () => Date.now() - 300;
    standIn.start();
    await waitLine(/line ok/);
  });

  it('does not take the broker\'s old heartbeat for news', async () => {
    // The gateway's last heartbeat, ten minutes old, its blocks fresh then;
    // the broker hands it to a page that opens now. Its metrics go on, with
    // no exchange counted, which alone would leave the badge grey.
    standIn.beat = false;
    standIn.answering = false;
    const then = Date.now() - 600e3;
    const blocks = { 'D500:16': iso(then - 300), 'M0:16': iso(then - 300) };
    await standIn.send('heartbeat', JSON.stringify({ ts: iso(then), period_s: 1, status_topic: `${STAND_IN}/status`, blocks }));
    try {
      await page.reload();
      await login('operator');
      await page.waitForFunction(() => /^10 min/.test(document.querySelector('#variables [data-name="flow_total"] .age')?.textContent), { timeout: WAIT });
      await waitLine(/\?/);
      await new Promise((r) => setTimeout(r, 2500));
      const h = await header();
      assert.ok(!h['line-state'].good, `an old heartbeat is no sign of a PLC answering: ${JSON.stringify(h)}`);
    } finally {
      standIn.beat = true;
      standIn.answering = true;
    }
    await waitLine(/line ok/);
  });

  it('greys every value and allows no write while its gateway is offline', async () => {
    await standIn.send('status', 'offline');
    await page.waitForFunction(() => [...document.querySelectorAll('#variables .row')].every((r) => r.classList.contains('q-stale')), { timeout: WAIT });
    const h = await waitLine(/\?/);
    assert.ok(!h['gateway-state'].good && !h['line-state'].good, JSON.stringify(h));
    const colours = await page.$$eval('#variables .row .values', (vs) => vs.map((v) => getComputedStyle(v).color));
    assert.ok(colours.every((c) => c === colours[0] && c !== 'rgb(29, 35, 48)'), `greyed: ${colours}`);
    assert.ok((await page.$$eval('#variables .write-input', (is) => is.map((i) => i.disabled))).every(Boolean));
    await standIn.send('status', 'online');
    await waitLine(/line ok/);
  });

  it('allows writes only on good values', async () => {
    await page.waitForFunction(() => document.querySelector('#variables [data-name="setpoint_a"] .write-input:not([disabled])'), { timeout: WAIT });
    const disabled = await page.$$eval('#variables .row', (rs) =>
      Object.fromEntries(rs.filter((r) => r.querySelector('.write-input')).map((r) => [r.dataset.name, r.querySelector('.write-input').disabled && r.querySelector('.write-button').disabled])),
    );
    assert.deepEqual(disabled, { setpoint_a: false, setpoint_b: true, setpoint_c: true });
    assert.equal((await row('setpoint_c')).quality, 'writing');
    assert.match(await page.$eval('#variables [data-name="setpoint_b"] .quality', (e) => e.title), /end code 85/);
    // A value that turns failed while the confirmation is open is not written.
    const sent = [];
    standInClient.subscribe(`${STAND_IN}/set/#`);
    const onSet = (topic, payload) => topic.startsWith(`${STAND_IN}/set/`) && sent.push(payload.toString());
    standInClient.on('message', onSet);
    await write('setpoint_a', '5', null);
    await page.waitForSelector('#confirm-write[open]', { timeout: WAIT });
    await standIn.value('setpoint_a', { quality: 'failed' });
    await page.waitForFunction(() => document.querySelector('#variables [data-name="setpoint_a"]').classList.contains('q-failed'), { timeout: WAIT });
    await page.click('#confirm-yes');
    await page.waitForFunction(() => /not written/.test(document.querySelector('#variables [data-name="setpoint_a"] .result').textContent), { timeout: WAIT });
    await new Promise((r) => setTimeout(r, 500));
    standInClient.off('message', onSet);
    assert.deepEqual(sent, []);
    await standIn.value('setpoint_a', { quality: 'good' });
  });

  it('draws bad quality as a gap, with device names and whole axis labels', async () => {
    await page.evaluate(() => {
      const box = document.querySelector('#variables [data-name="flow_total"] .trend-toggle');
      if (!box.checked) box.click();
    });
    await page.waitForFunction(() => window.ostrevanPanel.trend('flow_total'), { timeout: WAIT });
    for (const v of [10060, 10080]) {
      await standIn.value('flow_total', { values: [v] });
      await new Promise((r) => setTimeout(r, 400));
    }
    await standIn.value('flow_total', { quality: 'stale' });
    await page.waitForFunction(() => document.querySelector('#variables [data-name="flow_total"]').classList.contains('q-stale'), { timeout: WAIT });
    await new Promise((r) => setTimeout(r, 800));
    const t = await page.evaluate(() => window.ostrevanPanel.trend('flow_total'));
    assert.deepEqual(t.legend, ['D500']);
    const ys = t.ys[0];
    assert.ok(ys.includes(10060) && ys.includes(10080), `${ys}`);
    assert.equal(ys[ys.length - 1], null, `the stale value is a gap: ${ys}`);
    // The value axis is as wide as its longest label ("10,080" and the like).
    const need = await page.evaluate((a) => {
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = a.font;
      return a.need + Math.max(...a.labels.map((l) => ctx.measureText(String(l)).width));
    }, t.axis);
    assert.ok(t.axis.labels.some((l) => /10.?0[68]0/.test(l)), `labels ${t.axis.labels}`);
    assert.ok(t.axis.size >= need, `axis ${t.axis.size} px for labels needing ${need} px`);
    await standIn.value('flow_total', { quality: 'good' });
  });

  it('shows a float that is not a number as such, and draws it as a gap', async () => {
    standInVars.pressure = { address: 'D520:1:f32', type: 'f32', unit: 'bar', values: [1.5], blocks: ['D500:16'] };
    await standIn.value('pressure');
    await page.waitForSelector('#variables [data-name="pressure"] .trend-toggle', { timeout: WAIT });
    await page.evaluate(() => {
      const box = document.querySelector('#variables [data-name="pressure"] .trend-toggle');
      if (!box.checked) box.click();
    });
    await page.waitForFunction(() => window.ostrevanPanel.trend('pressure'), { timeout: WAIT });
    for (const v of [1.5, 'NaN', 2.25]) {
      await standIn.value('pressure', { values: [v] });
      await page.waitForFunction(
        (t) => document.querySelector('#variables [data-name="pressure"] .values').textContent === t,
        { timeout: WAIT },
        `${v} bar`,
      );
      await new Promise((r) => setTimeout(r, 400));
    }
    const ys = (await page.evaluate(() => window.ostrevanPanel.trend('pressure'))).ys[0];
    const nan = ys.indexOf(null, ys.indexOf(1.5));
    assert.ok(ys.indexOf(1.5) >= 0 && nan > ys.indexOf(1.5) && ys.indexOf(2.25) > nan, `NaN a gap between 1.5 and 2.25: ${ys}`);
    await page.evaluate(() => document.querySelector('#variables [data-name="pressure"] .trend-toggle').click());
    delete standInVars.pressure;
    await standIn.send('value/pressure', '');
    await page.waitForFunction(() => !document.querySelector('#variables [data-name="pressure"]'), { timeout: WAIT });
  });

  it('keeps names and ages whole on a phone', async () => {
    await page.setViewport({ width: 390, height: 844 });
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await cutCells(), []);
    const widths = await page.$$eval('#variables .name', (ls) => ls.map((l) => l.getBoundingClientRect().width));
    assert.ok(widths.every((w) => w > 300), `names get the row's width: ${widths}`);
    await page.setViewport({ width: 1280, height: 880 });
  });
});

// A fake broker: a TCP listener that records every connection and byte.
async function fakeBroker() {
  const port = await freePort();
  const got = { connections: 0, bytes: 0, text: '' };
  const server = createServer((s) => {
    got.connections++;
    s.on('data', (d) => {
      got.bytes += d.length;
      got.text += d.toString('latin1');
    });
    s.on('error', () => {});
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { port, got, close: () => new Promise((r) => server.close(r)) };
}

describe('web panel, a link to a broker on another host', { timeout: 5 * WAIT }, () => {
  let fake;
  let tab;
  before(async () => {
    fake = await fakeBroker();
    tab = await parts.browser.newPage();
    tab.setDefaultTimeout(WAIT);
  });
  after(async () => {
    await tab?.close();
    await fake?.close();
  });

  // The page came from 127.0.0.1; "localhost" is another host to it.
  const link = () => `http://127.0.0.1:${parts.wsPort}/?broker=ws://localhost:${fake.port}/&prefix=${PREFIX}`;

  it('sends nothing before the operator agrees, and nothing when they do not', async () => {
    await tab.goto(link());
    // Time enough for a connection to be tried, before anything else.
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(fake.got, { connections: 0, bytes: 0, text: '' }, 'nothing before the operator agrees');
    await tab.waitForSelector('#foreign[open]', { timeout: WAIT });
    assert.equal(await tab.$eval('#foreign-host', (e) => e.textContent), `localhost:${fake.port}`);
    assert.equal(await tab.$eval('#broker', (e) => e.textContent), `localhost:${fake.port}`);
    assert.equal(await tab.$eval('#login', (d) => d.open), false, 'no login asked for a broker not agreed to');
    // Enter alone does not agree.
    await tab.keyboard.press('Enter');
    await tab.waitForFunction(() => !document.querySelector('#foreign').open, { timeout: WAIT });
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(fake.got, { connections: 0, bytes: 0, text: '' });
    assert.match(await tab.$eval('#message', (e) => e.textContent), /Not connected/);
    assert.equal(await tab.evaluate(() => window.ostrevanPanel.brokerState), 'none');
  });

  it('connects once the operator agrees (the fake broker sees it)', async () => {
    await tab.goto(link());
    await tab.waitForSelector('#foreign[open]', { timeout: WAIT });
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(fake.got.connections, 0, 'nothing while the dialog is open');
    await tab.click('#foreign-yes');
    await until('the fake broker reached', () => /GET \/ HTTP\/1\.1/.test(fake.got.text), WAIT);
  });

  it('connects without asking to a host the panel was built to trust', async () => {
    const here = dirname(fileURLToPath(import.meta.url));
    const out = join(parts.dir, 'panel-trusted');
    execFileSync(process.execPath, [join(here, '..', 'build.mjs'), out, '--trusted-brokers=localhost']);
    fake.got.connections = 0;
    fake.got.text = '';
    // Opened from a file the page has no host of its own: only the trusted one goes without asking.
    await tab.goto(`${pathToFileURL(join(out, 'index.html')).href}?broker=ws://localhost:${fake.port}/`);
    await until('the fake broker reached', () => /GET \/ HTTP\/1\.1/.test(fake.got.text), WAIT);
    assert.equal(await tab.$eval('#foreign', (d) => d.open), false);
  });
});
