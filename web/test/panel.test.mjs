// The panel in Chromium against a real broker, the gateway and the PLC
// simulator: values with their quality, a live value, the gateway list, a
// login, checked and refused writes, a write that reaches the simulator, and
// the gateway killed.
//
// Usage: node test/panel.test.mjs --panel DIR --host ostrevan-host --sim ostrevan-plcsim [--screenshot FILE]
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { Parts, readLines, until } from './harness.mjs';

const { values: opt } = parseArgs({
  options: {
    panel: { type: 'string' },
    host: { type: 'string' },
    sim: { type: 'string' },
    screenshot: { type: 'string' },
  },
});
for (const k of ['panel', 'host', 'sim']) if (!opt[k]) throw new Error(`--${k} is required`);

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
};
const writable = new Set(['setpoints', 'valve']);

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
    })),
  );
}

async function row(name) {
  return (await table()).find((r) => r.name === name);
}

async function write(name, text) {
  const input = await page.$(`#variables [data-name="${name}"] input.write-input`);
  await input.click({ clickCount: 3 });
  await input.type(text);
  await page.click(`#variables [data-name="${name}"] button.write-button`);
}

async function login(user) {
  await page.waitForSelector('#login[open]', { timeout: WAIT });
  await page.$eval('#login-user', (e) => (e.value = ''));
  await page.type('#login-user', user);
  await page.type('#login-password', parts.passwords[user]);
  await page.click('#login-form button[type=submit]');
  await page.waitForFunction(() => window.ostrevanPanel.brokerState === 'connected', { timeout: WAIT });
}

describe('web panel', { timeout: 5 * WAIT }, () => {
  before(async () => {
    writeFileSync(join(parts.dir, 'memory.json'), JSON.stringify(memory));
    writeFileSync(join(parts.dir, 'vars.json'), JSON.stringify({ settings: { commMode: 2 }, variables }));
    await parts.startBroker(opt.panel);
    await parts.startSim(opt.sim, ['--animate', '--memory', join(parts.dir, 'memory.json'), '--write-log', writeLog]);
    await parts.startGateway(opt.host, gatewayArgs());
    await parts.launchBrowser();
    page = await parts.browser.newPage();
    page.setDefaultTimeout(WAIT);
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.setViewport({ width: 1400, height: 880 });
  });

  after(async () => {
    // ctest shows this only when the test fails.
    console.error(parts.logs());
    await parts.close();
  });

  it('asks for a user and password, then lists the gateways', async () => {
    await page.goto(`http://127.0.0.1:${parts.wsPort}/`);
    await login('viewer');
    const kept = await page.evaluate(
      () => location.href + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + document.cookie,
    );
    assert.ok(!kept.includes(parts.passwords.viewer), 'the password stays out of the address and the storage');
    assert.equal(await page.$eval('#login-password', (e) => e.value), '', 'the form forgets the password');
    const link = await page.waitForSelector(`#gateway-list a::-p-text(${PREFIX})`, { timeout: WAIT });
    await page.waitForFunction(
      () => [...document.querySelectorAll('#gateway-list li')].some((li) => li.textContent.includes('online')),
      { timeout: WAIT },
    );
    await link.click();
    await page.waitForFunction(() => new URLSearchParams(location.search).get('prefix') === 'ostrevan/webtest', {
      timeout: WAIT,
    });
  });

  it('shows every variable with quality good and the simulator\'s values', async () => {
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
    assert.match(await page.$eval('#gateway-state', (e) => e.textContent), /online/);
    assert.match(await page.$eval('#line-state', (e) => e.textContent), /ok/);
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
      ['setpoints', '1 2 3', /3 values for 2 devices/],
      ['setpoints', 'ten', /not a whole number/],
      ['valve', '2', /0 or 1/],
    ];
    for (const [name, text, want] of cases) {
      await write(name, text);
      await page.waitForFunction(
        (n, source) => new RegExp(source).test(document.querySelector(`#variables [data-name="${n}"] .result`).textContent),
        { timeout: WAIT },
        name,
        want.source,
      );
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

  it('writes through the gateway to the simulator and shows done', async () => {
    await page.click('#login-button');
    await login('operator');
    await page.waitForFunction(
      () => document.querySelector('#variables [data-name="setpoints"] .write-input:not([disabled])'),
      { timeout: WAIT },
    );
    await write('setpoints', '4321, 0x7');
    await page.waitForFunction(
      () => /^done/.test(document.querySelector('#variables [data-name="setpoints"] .result').textContent),
      { timeout: WAIT },
    );
    const applied = await until('the write in the simulator', () => readLines(writeLog).find((w) => w.start === 200), WAIT);
    assert.deepEqual(applied, { type: 11, device: 'D', start: 200, values: [4321, 7] });
    await page.waitForFunction(
      () => document.querySelector('#variables [data-name="setpoints"] .values').textContent === '4321 7',
      { timeout: WAIT },
    );
    if (opt.screenshot) {
      // Let the trends gather a few seconds of points for the picture.
      await new Promise((r) => setTimeout(r, 3000));
      await page.screenshot({ path: opt.screenshot });
      console.log(`# screenshot ${opt.screenshot}`);
    }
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
  });

  it('shows the quality the gateway reports when the PLC stops answering', async () => {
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
      // The gateway is still there: its header says so; the words come from the payloads.
      assert.match(await page.$eval('#gateway-state', (e) => e.textContent), /online/);
      for (const r of await table()) assert.match(r.quality, /^(stale|failed)$/, r.name);
    } finally {
      parts.sim.kill('SIGCONT');
    }
    await page.waitForFunction(
      () => [...document.querySelectorAll('#variables .row')].every((r) => r.classList.contains('q-good')),
      { timeout: WAIT },
    );
  });
});
