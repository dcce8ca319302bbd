// The panel: one gateway's values, trends and line health, or the list of
// the gateways the broker knows when no prefix was given.
import { BrokerLink } from './link.js';
import { VariableTable } from './table.js';
import { Trends } from './trends.js';
import { Health } from './health.js';
import { brokerUrl, checkPrefix, gatewayOfStatusTopic } from './values.js';

const $ = (id) => document.getElementById(id);
const DEFAULT_TRENDS = 3;
const WRITE_FORGET_MS = 10 * 60 * 1000;

const ui = {
  brokerState: $('broker-state'),
  gatewayState: $('gateway-state'),
  lineState: $('line-state'),
  prefix: $('prefix'),
  login: $('login-button'),
  user: $('user'),
  message: $('message'),
  gateways: $('gateways'),
  gatewayList: $('gateway-list'),
  panel: $('panel'),
  dialog: $('login'),
  loginForm: $('login-form'),
  loginReason: $('login-reason'),
  loginUser: $('login-user'),
  loginPassword: $('login-password'),
  loginCancel: $('login-cancel'),
  count: $('variable-count'),
  back: $('back'),
};

let prefix = '';
let gatewayStatus = 'unknown';
let writeSeq = 0;
const pendingWrites = new Map(); // id -> {resolve, at}
const gateways = new Map(); // prefix -> {status, li}

const table = new VariableTable($('variables'), {
  write: sendWrite,
  trendToggled: (name, on) => {
    if (on) trends.show(name, table.rows.get(name).v);
    else trends.hide(name);
  },
  applied: (batch) => {
    const t = Date.now() / 1000;
    for (const [name, v] of batch) {
      if (v === null) trends.forget(name);
      else {
        trends.record(name, v, t);
        autoTrend(name, v);
      }
    }
    ui.count.textContent = `${table.rows.size} variables`;
  },
});
const trends = new Trends($('trends'), $('trends-empty'));
const health = new Health($('health'), ui.lineState, $('health-chart'));

let autoTrended = 0;
function autoTrend(name, v) {
  // The first few numeric variables are drawn without being asked for.
  if (autoTrended >= DEFAULT_TRENDS || v.kind !== 'word' || trends.isShown(name)) return;
  autoTrended++;
  trends.show(name, v);
  table.setTrendChecked(name, true);
}

function showMessage(text) {
  ui.message.textContent = text;
  ui.message.hidden = !text;
}

const target = brokerUrl(location.search, location);
const connection = target.url ? new BrokerLink(target.url, { state: onState, batch: onBatch }) : null;

function onState(state, detail) {
  const words = {
    connecting: 'connecting…',
    connected: 'broker connected',
    reconnecting: 'broker unreachable, retrying…',
    disconnected: 'broker connection lost',
    refused: `broker refused: ${detail}`,
  };
  ui.brokerState.textContent = words[state] || state;
  ui.brokerState.className = 'badge ' + (state === 'connected' ? 'good' : state === 'connecting' ? '' : 'bad');
  if (state === 'refused') askLogin(`The broker refused the connection (${detail}).`);
  if (state === 'connected') ui.user.textContent = connection.user ? `user ${connection.user}` : '';
  if (state !== 'connected') {
    for (const g of gateways.values()) g.li.classList.add('stale');
  }
  updateLive();
}

function updateLive() {
  const connected = connection && connection.state === 'connected';
  const live = connected && gatewayStatus === 'online';
  table.setLive(live);
  if (!prefix) return;
  const word = !connected ? 'unknown' : gatewayStatus;
  ui.gatewayState.textContent = `gateway ${word}`;
  ui.gatewayState.className = 'badge ' + (live ? 'good' : 'bad');
}

// One batch from the worker: the latest message of each state topic, parsed
// values included, and every result.
function onBatch(m) {
  const t0 = performance.now();
  table.arrived(m.firstAt - performance.timeOrigin);
  for (const [topic, body] of m.items) onMessage(topic, body);
  for (const [topic, text] of m.results) if (prefix && topic.startsWith(prefix + '/result/')) onResult(text);
  const s = table.stats;
  s.handled += m.handled;
  s.workerMs += m.handlerMs;
  s.malformed += m.malformed;
  s.batches++;
  s.batchMs += performance.now() - t0;
}

function onMessage(topic, body) {
  if (!prefix) {
    const g = gatewayOfStatusTopic(topic);
    if (g) showGateway(g, body);
    return;
  }
  if (!topic.startsWith(prefix + '/')) return;
  const rest = topic.slice(prefix.length + 1);
  if (rest.startsWith('value/')) table.offer(rest.slice(6), body);
  else if (rest === 'status') {
    gatewayStatus = body === 'online' ? 'online' : body === 'offline' ? 'offline' : 'unknown';
    updateLive();
  } else if (rest === 'metrics') health.update(body);
}

function onResult(text) {
  let r;
  try {
    r = JSON.parse(text);
  } catch {
    return;
  }
  if (!r || typeof r.id !== 'string') return;
  const w = pendingWrites.get(r.id);
  if (!w) return; // another client's write
  pendingWrites.delete(r.id);
  w.resolve({ status: String(r.status), detail: r.detail == null ? '' : String(r.detail), request: r.request });
}

function sendWrite(name, values) {
  const now = Date.now();
  for (const [id, w] of pendingWrites) if (now - w.at > WRITE_FORGET_MS) pendingWrites.delete(id);
  const id = `web-${Math.random().toString(16).slice(2, 10)}-${++writeSeq}`;
  return new Promise((resolve, reject) => {
    pendingWrites.set(id, { resolve, at: now });
    connection.publish(`${prefix}/set/${name}`, JSON.stringify({ values, id })).catch((err) => {
      pendingWrites.delete(id);
      const code = err && err.code;
      if (code === 135 || code === 134)
        reject(new Error('the broker does not let this user write; log in as one who may'));
      else reject(err);
    });
  });
}

// --- the list of gateways ---

function showGateway(g, text) {
  let entry = gateways.get(g);
  if (text === '') {
    if (entry) entry.li.remove();
    gateways.delete(g);
    return;
  }
  if (!entry) {
    const li = document.createElement('li');
    const a = document.createElement('a');
    a.href = '?' + paramsWith(g).toString();
    a.textContent = g;
    a.addEventListener('click', (e) => {
      e.preventDefault();
      history.pushState(null, '', a.href);
      choose(g);
    });
    const badge = document.createElement('span');
    li.append(a, ' ', badge);
    entry = { li, badge };
    gateways.set(g, entry);
    const items = [...gateways.keys()].sort();
    ui.gatewayList.replaceChildren(...items.map((k) => gateways.get(k).li));
  }
  entry.li.classList.remove('stale');
  entry.badge.textContent = text === 'online' ? 'online' : 'offline';
  entry.badge.className = 'badge ' + (text === 'online' ? 'good' : 'bad');
}

function paramsWith(p) {
  const q = new URLSearchParams(location.search);
  if (p) q.set('prefix', p);
  else q.delete('prefix');
  return q;
}

function choose(p) {
  connection.unsubscribeAll();
  prefix = p;
  gatewayStatus = 'unknown';
  table.clear();
  for (const name of [...trends.charts.keys()]) trends.hide(name);
  trends.histories.clear();
  autoTrended = 0;
  health.clear();
  ui.prefix.textContent = prefix || 'gateways';
  ui.gateways.hidden = Boolean(prefix);
  ui.panel.hidden = !prefix;
  ui.back.hidden = !prefix;
  ui.gatewayState.hidden = !prefix;
  ui.lineState.hidden = !prefix;
  if (prefix) {
    connection.subscribe([`${prefix}/status`, `${prefix}/value/#`, `${prefix}/result/#`, `${prefix}/metrics`], prefix);
  } else {
    gateways.clear();
    ui.gatewayList.replaceChildren();
    connection.subscribe(['ostrevan/+/status'], '');
  }
  updateLive();
}

// --- user and password, asked for when needed, kept only in memory ---

function askLogin(reason) {
  ui.loginReason.textContent = reason;
  ui.loginPassword.value = '';
  if (!ui.dialog.open) ui.dialog.showModal();
  ui.loginUser.focus();
}

ui.loginForm.addEventListener('submit', (e) => {
  e.preventDefault();
  const credentials = { user: ui.loginUser.value, password: ui.loginPassword.value };
  ui.loginPassword.value = '';
  ui.dialog.close();
  connection.start(credentials);
});
ui.loginCancel.addEventListener('click', () => ui.dialog.close());
ui.login.addEventListener('click', () => askLogin('Log in as another user (for example one who may write).'));
ui.back.addEventListener('click', (e) => {
  e.preventDefault();
  history.pushState(null, '', '?' + paramsWith('').toString());
  choose('');
});
window.addEventListener('popstate', () => {
  const p = checkPrefix(new URLSearchParams(location.search).get('prefix'));
  if (!p.error) choose(p.prefix);
});

setInterval(() => table.tickAges(), 1000);
setInterval(() => trends.redraw(), 500);

// What the browser test and the benchmark read; nothing secret in it.
window.ostrevanPanel = {
  stats: table.stats,
  get brokerState() {
    return connection ? connection.state : 'none';
  },
  get gatewayStatus() {
    return gatewayStatus;
  },
  get rows() {
    return table.rows.size;
  },
};

const given = checkPrefix(new URLSearchParams(location.search).get('prefix'));
if (!connection) showMessage(target.error);
else if (given.error) showMessage(given.error);
else {
  choose(given.prefix);
  connection.start();
}
