// Real parts for the panel's tests: a mosquitto broker of the test's own
// (plain MQTT beside WebSockets with http_dir, password file and ACL), the PLC
// simulator on a pty, the gateway, and Chromium driven by puppeteer-core.
// Everything listens on 127.0.0.1 at free ports and is stopped by its pid.
import { spawn, execFileSync } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { parseArgs } from 'node:util';
import puppeteer from 'puppeteer-core';
import mqtt from 'mqtt';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = connect({ host: '127.0.0.1', port }, () => {
      s.end();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });
}

export function findProgram(names, extraDirs = []) {
  const dirs = (process.env.PATH || '').split(delimiter).concat(extraDirs);
  for (const name of names)
    for (const d of dirs) {
      const p = join(d, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {}
    }
  return null;
}

export class Parts {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'ostrevan-web-'));
    this.children = [];
    this.browser = null;
  }

  // Runs a program; resolves with the child once `ready` matches a line of its
  // standard output (or at once without `ready`). Output goes to a log file.
  start(name, program, args, ready) {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const log = [];
    child.log = log;
    child.name = name;
    this.children.push(child);
    const keep = (chunk) => {
      log.push(chunk.toString());
      if (log.length > 400) log.splice(0, log.length - 400);
    };
    child.stderr.on('data', keep);
    return new Promise((resolve, reject) => {
      let out = '';
      child.on('error', reject);
      child.on('exit', (code, signal) => {
        child.exited = { code, signal };
        reject(new Error(`${name} exited (${code ?? signal}) before it was ready:\n${out}${log.join('')}`));
      });
      child.stdout.on('data', (chunk) => {
        keep(chunk);
        out += chunk.toString();
        if (ready) {
          const m = ready.exec(out);
          if (m) resolve({ child, match: m });
        }
      });
      if (!ready) child.once('spawn', () => resolve({ child, match: null }));
    });
  }

  stop(child, signal = 'SIGTERM') {
    if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      // One that does not end on SIGTERM within 20 s is killed.
      const hard = signal === 'SIGKILL' ? null : setTimeout(() => child.kill('SIGKILL'), 20000);
      child.once('exit', () => {
        clearTimeout(hard);
        resolve();
      });
      child.kill(signal);
    });
  }

  // A broker with users: gateway (publishes values, status, results), operator
  // (may write) and viewer (may only look). No anonymous clients.
  async startBroker(panelDir) {
    this.mqttPort = await freePort();
    this.wsPort = await freePort();
    const mosquitto = findProgram(['mosquitto'], ['/usr/sbin']);
    const mosquittoPasswd = findProgram(['mosquitto_passwd']);
    if (!mosquitto || !mosquittoPasswd) throw new Error('mosquitto not found (scripts/install-deps base)');
    this.passwords = {};
    for (const u of ['gateway', 'operator', 'viewer']) this.passwords[u] = randomBytes(12).toString('hex');
    const pwFile = join(this.dir, 'passwords');
    // Plain text first, then hashed in place: no password on a command line.
    writeFileSync(pwFile, Object.entries(this.passwords).map(([u, p]) => `${u}:${p}\n`).join(''), { mode: 0o600 });
    execFileSync(mosquittoPasswd, ['-U', pwFile]);
    writeFileSync(join(this.dir, 'gateway.pw'), this.passwords.gateway + '\n', { mode: 0o600 });
    const acl = join(this.dir, 'acl');
    writeFileSync(
      acl,
      [
        'user gateway',
        'topic readwrite ostrevan/#',
        'topic readwrite plant/#',
        'user operator',
        'topic read ostrevan/#',
        'topic read plant/#',
        'topic write ostrevan/+/set/#',
        'topic write ostrevan/+/read',
        // The trends ask the history of the gateways they show.
        'topic write ostrevan/+/history',
        'topic write plant/+/+/history',
        'user viewer',
        'topic read ostrevan/#',
        'topic read plant/#',
        'topic write ostrevan/+/history',
        'topic write plant/+/+/history',
        '',
      ].join('\n'),
    );
    const conf = join(this.dir, 'mosquitto.conf');
    writeFileSync(
      conf,
      [
        `listener ${this.mqttPort} 127.0.0.1`,
        `listener ${this.wsPort} 127.0.0.1`,
        'protocol websockets',
        `http_dir ${panelDir}`,
        'allow_anonymous false',
        `password_file ${pwFile}`,
        `acl_file ${acl}`,
        'persistence false',
        // Started as root, mosquitto would switch to its own user, who cannot
        // read this test's private folder.
        ...(process.getuid?.() === 0 ? ['user root'] : []),
        'log_dest stderr',
        'log_type error',
        'log_type warning',
        'log_type notice',
        '',
      ].join('\n'),
    );
    this.brokerConf = conf;
    this.mosquitto = mosquitto;
    return this.restartBroker();
  }

  // Again on the same ports, with the same users.
  // Ready when both listeners take connections (its log to a pipe is buffered).
  async restartBroker() {
    this.broker = (await this.start('mosquitto', this.mosquitto, ['-c', this.brokerConf], null)).child;
    for (const port of [this.mqttPort, this.wsPort])
      await until(`mosquitto on port ${port}`, async () => {
        if (this.broker.exitCode !== null) throw new Error(`mosquitto exited:\n${this.broker.log.join('')}`);
        return canConnect(port);
      });
    return this.broker;
  }

  async startSim(program, args) {
    const { child, match } = await this.start('ostrevan-plcsim', program, args, /listening on (\S+)/);
    this.sim = child;
    this.pty = match[1];
    return child;
  }

  // The gateway's options for this broker: its user and password file, the
  // topic prefix, and metrics every second.
  gatewayMqttArgs(prefix) {
    return [
      '--mqtt', `mqtt://127.0.0.1:${this.mqttPort}`,
      '--mqtt-user', 'gateway',
      '--mqtt-password-file', join(this.dir, 'gateway.pw'),
      '--mqtt-prefix', prefix,
      '--mqtt-metrics-s', '1',
    ];
  }

  // A plain MQTT client of this broker as one of its users, for a test that
  // stands in for a gateway; ended by close().
  async mqttClient(user) {
    const client = mqtt.connect(`mqtt://127.0.0.1:${this.mqttPort}`, {
      protocolVersion: 5,
      clientId: `ostrevan-test-${user}-${randomBytes(4).toString('hex')}`,
      username: user,
      password: this.passwords[user],
      reconnectPeriod: 500,
    });
    this.clients = this.clients || [];
    this.clients.push(client);
    await new Promise((resolve, reject) => {
      client.once('connect', resolve);
      client.once('error', reject);
    });
    return client;
  }

  async startGateway(program, args) {
    const { child } = await this.start('ostrevan-host', program, args, null);
    this.gateway = child;
    return child;
  }

  async launchBrowser() {
    const chromium =
      process.env.OSTREVAN_CHROMIUM ||
      findProgram(['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable']);
    if (!chromium) throw new Error('no chromium on the PATH and OSTREVAN_CHROMIUM not set (scripts/install-deps web)');
    const args = [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
      `--user-data-dir=${join(this.dir, 'chromium-profile')}`,
    ];
    // Chromium's sandbox cannot start as root; a user keeps it.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    // Generous: several builds may share the machine.
    this.browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, timeout: 120000, protocolTimeout: 120000 });
    return this.browser;
  }

  // A page of the browser at 1,280 x 880, its script errors on standard error.
  async openPage(timeout) {
    if (!this.browser) await this.launchBrowser();
    const page = await this.browser.newPage();
    page.setDefaultTimeout(timeout);
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.setViewport({ width: 1280, height: 880 });
    return page;
  }

  logs() {
    return this.children.map((c) => `--- ${c.name}\n${c.log.join('').slice(-4000)}`).join('\n');
  }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    for (const c of this.clients || []) c.end(true);
    for (const c of [...this.children].reverse()) await this.stop(c);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// Resolves when fn() returns a truthy value; polls an observed state (a file,
// a process) rather than sleeping for a guessed time. The deadline only ends a
// wait that would otherwise never end.
export async function until(what, fn, timeoutMs = 60000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

export function readLines(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// What a browser test is given: the built panel, the host, the simulator, and
// where its pictures go.
export function browserTestOptions() {
  const { values } = parseArgs({
    options: {
      panel: { type: 'string' },
      host: { type: 'string' },
      sim: { type: 'string' },
      screenshot: { type: 'string' },
    },
  });
  for (const k of ['panel', 'host', 'sim']) if (!values[k]) throw new Error(`--${k} is required`);
  return values;
}

// Logs in through the page's dialog as one of the broker's users.
export async function logIn(page, parts, user, timeout) {
  await page.waitForSelector('#login[open]', { timeout });
  await page.$eval('#login-user', (e) => (e.value = ''));
  await page.type('#login-user', user);
  await page.type('#login-password', parts.passwords[user]);
  await page.click('#login-form button[type=submit]');
  await page.waitForFunction(() => window.ostrevanPanel.brokerState === 'connected', { timeout });
}
