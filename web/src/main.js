// The panel: one gateway's values, trends and line health, or the list of
// the gateways the broker knows when no prefix was given.
import { BrokerLink } from './link.js';
import { VariableTable } from './table.js';
import { Trends } from './trends.js';
import { Health, passText, readMetrics } from './health.js';
import { HistoryFill } from './history.js';
import {
  ageText,
  brokerUrl,
  checkPrefix,
  gatewayListFilters,
  gatewayTopic,
  lineVerdict,
  parseObject,
  readHeartbeat,
  readMeta,
  readStatus,
  writePreview,
} from './values.js';
/* global __TRUSTED_BROKERS__ */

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
  broker: $('broker'),
  loginBroker: $('login-broker'),
  foreign: $('foreign'),
  foreignHost: $('foreign-host'),
  foreignHostButton: $('foreign-host-button'),
  confirm: $('confirm-write'),
  confirmName: $('confirm-name'),
  confirmAddress: $('confirm-address'),
  confirmRows: $('confirm-rows'),
};
// Hosts the panel was built to reach without asking (besides its own).
const TRUSTED_BROKERS = typeof __TRUSTED_BROKERS__ === 'undefined' ? [] : __TRUSTED_BROKERS__;

let prefix = '';
let gatewayStatus = 'unknown';
let writeSeq = 0;
const pendingWrites = new Map(); // id -> {resolve, at}
const gateways = new Map(); // prefix -> the plant view's row: {li, badge, away, lineBadge, pass, vars, program, status, offlineSince}
// prefix -> what the plant view knows of a gateway, whether or not its status came yet:
// {line, meta, heartbeatTs}
const plant = new Map();
// What the line badge is judged from.
const LINE_UNKNOWN = { metrics: null, metricsAtMs: 0, prevMetrics: null, metricsPeriodS: null, heartbeat: null, heartbeatAtMs: 0, heartbeats: 0 };
const line = { ...LINE_UNKNOWN };

function takeMetrics(l, m, now) {
  // The metrics period, for a gateway that sends no heartbeat to say it.
  if (l.metrics) l.metricsPeriodS = Math.max(0.5, (now - l.metricsAtMs) / 1000);
  l.prevMetrics = l.metrics;
  l.metrics = m;
  l.metricsAtMs = now;
}

function takeHeartbeat(l, hb, now) {
  l.heartbeat = hb;
  l.heartbeatAtMs = now;
  l.heartbeats++;
}

// Green only while the PLC is known to answer now. The first heartbeat after
// subscribing may be the broker's old copy, sent again at every connection:
// the badge waits for one the gateway sends now (the ages may use the old
// one: it is the last news there is).
function judgeLine(l, status) {
  const connected = Boolean(connection && connection.state === 'connected');
  const heartbeat = l.heartbeats >= 2 ? l.heartbeat : null;
  return lineVerdict({ ...l, heartbeat, connected, gatewayStatus: status, nowMs: Date.now() });
}

function showVerdict(badge, v) {
  if (badge.textContent !== v.text) badge.textContent = v.text;
  badge.className = 'badge ' + v.tone;
  badge.title = v.why;
}

const table = new VariableTable($('variables'), {
  write: sendWrite,
  confirm: confirmWrite,
  trendToggled: (name, on) => {
    if (on) showTrend(name, table.rows.get(name).v);
    else {
      trends.hide(name);
      fills.cancel(name);
    }
  },
  applied: (batch) => {
    const t = Date.now() / 1000;
    for (const [name, v] of batch) {
      if (v === null) trends.forget(name);
      else {
        trends.record(name, v, t, table.live);
        autoTrend(name, v);
      }
    }
    ui.count.textContent = `${table.rows.size} variables`;
  },
});
const trends = new Trends($('trends'), $('trends-empty'));
const health = new Health($('health'), $('health-chart'));
// A trend shown is filled from the gateway's history, when it keeps one.
const fills = new HistoryFill(
  (text) => connection.publish(`${prefix}/history`, text),
  (name, changes) => {
    const r = table.rows.get(name);
    if (r && trends.isShown(name)) trends.fill(name, changes, r.v);
  },
);

function showTrend(name, v) {
  trends.show(name, v);
  if (trends.isShown(name)) fills.fill(name);
}

let autoTrended = 0;
function autoTrend(name, v) {
  // The first few numeric variables are drawn without being asked for.
  if (autoTrended >= DEFAULT_TRENDS || v.kind !== 'word' || trends.isShown(name)) return;
  autoTrended++;
  showTrend(name, v);
  table.setTrendChecked(name, true);
}

function showMessage(text) {
  ui.message.textContent = text;
  ui.message.hidden = !text;
}

const target = brokerUrl(location.search, location, TRUSTED_BROKERS);
// Made only once the broker is agreed to: before that, not a byte leaves.
let connection = null;
function connect() {
  connection = new BrokerLink(target.url, { state: onState, batch: onBatch });
}
if (target.url) {
  ui.broker.textContent = target.host;
  ui.broker.title = `the broker this page talks to: ${target.url}`;
  ui.loginBroker.textContent = target.url;
}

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
  if (state === 'connected') {
    ui.user.textContent = connection.user ? `user ${connection.user}` : '';
    line.heartbeats = 0;
    for (const p of plant.values()) p.line.heartbeats = 0;
  }
  if (state !== 'connected') {
    for (const g of gateways.values()) g.li.classList.add('stale');
  }
  updateLive();
}

function updateLive() {
  const connected = connection && connection.state === 'connected';
  const live = connected && gatewayStatus === 'online';
  if (live !== table.live) trends.interrupt(Date.now() / 1000);
  table.setLive(live);
  if (!prefix) return;
  const word = !connected ? 'unknown' : gatewayStatus;
  ui.gatewayState.textContent = `gateway ${word}`;
  ui.gatewayState.className = 'badge ' + (live ? 'good' : 'bad');
  showLine();
}

function showLine() {
  if (prefix) showVerdict(ui.lineState, judgeLine(line, gatewayStatus));
}

function onMetrics(text) {
  const m = health.update(text);
  if (!m) return;
  takeMetrics(line, m, Date.now());
  showLine();
}

function onHeartbeat(text) {
  const hb = readHeartbeat(text);
  if (!hb) return;
  takeHeartbeat(line, hb, Date.now());
  table.setHeartbeat(hb);
  showLine();
}

// One batch from the worker: the latest message of each state topic, parsed
// values included, and every result.
function onBatch(m) {
  const t0 = performance.now();
  table.arrived(m.firstAt - performance.timeOrigin);
  for (const [topic, body] of m.items) onMessage(topic, body);
  for (const [topic, text] of m.results) {
    if (!prefix) continue;
    if (topic.startsWith(prefix + '/result/')) onResult(text);
    else if (topic === prefix + '/history/result') fills.answered(text);
  }
  const s = table.stats;
  s.handled += m.handled;
  s.workerMs += m.handlerMs;
  s.malformed += m.malformed;
  s.batches++;
  s.batchMs += performance.now() - t0;
}

function onMessage(topic, body) {
  if (!prefix) {
    const g = gatewayTopic(topic);
    if (!g || typeof body !== 'object' || body === null) return;
    if (g.kind === 'heartbeat') onListHeartbeat(g.prefix, body.text);
    else if (g.kind === 'metrics') onListMetrics(g.prefix, body.text);
    else if (g.kind === 'meta') onListMeta(g.prefix, body.text);
    else {
      const status = readStatus(body.text);
      if (status) showGateway(g.prefix, status, body);
    }
    return;
  }
  if (!topic.startsWith(prefix + '/')) return;
  const rest = topic.slice(prefix.length + 1);
  if (rest.startsWith('value/')) table.offer(rest.slice(6), body);
  else if (rest === 'status') {
    const status = readStatus(body);
    gatewayStatus = status === 'online' || status === 'offline' ? status : status === 'cleared' ? 'gone' : 'unknown';
    updateLive();
  } else if (rest === 'metrics') onMetrics(body);
  else if (rest === 'heartbeat') onHeartbeat(body);
}

function onResult(text) {
  const r = parseObject(text);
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

// The operator sees what will change and says yes, or nothing is sent. The
// dialog opens on Cancel, so Enter alone never writes.
let confirming = null;
function confirmWrite(name, variable, shown) {
  if (confirming) confirming(false);
  ui.confirmName.textContent = variable.label || name;
  ui.confirmAddress.textContent = `${variable.address} on ${prefix}`;
  ui.confirmRows.replaceChildren(
    ...writePreview(variable, shown).map((r) => {
      const tr = document.createElement('tr');
      for (const text of [r.device, r.current, r.next]) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.append(td);
      }
      return tr;
    }),
  );
  ui.confirm.returnValue = '';
  ui.confirm.showModal();
  $('confirm-no').focus();
  return new Promise((resolve) => {
    confirming = resolve;
  });
}
ui.confirm.addEventListener('close', () => {
  const answer = confirming;
  confirming = null;
  answer?.(ui.confirm.returnValue === 'yes');
});

// --- the plant view: every gateway of the broker with its health ---

function known(g) {
  let p = plant.get(g);
  if (!p) plant.set(g, (p = { line: { ...LINE_UNKNOWN }, meta: null, heartbeatTs: NaN }));
  return p;
}

function showGateway(g, status, message) {
  let entry = gateways.get(g);
  if (status === 'cleared') {
    // The gateway was taken away for good: its status topic was cleared.
    if (entry) entry.li.remove();
    gateways.delete(g);
    return;
  }
  if (!entry) {
    const li = document.createElement('li');
    li.dataset.prefix = g;
    const a = document.createElement('a');
    a.href = '?' + paramsWith(g).toString();
    a.textContent = g;
    a.addEventListener('click', (e) => {
      e.preventDefault();
      history.pushState(null, '', a.href);
      choose(g);
    });
    const cell = (className) => {
      const e = document.createElement('span');
      e.className = className;
      return e;
    };
    const badge = document.createElement('span');
    const away = cell('away');
    const lineBadge = cell('badge');
    const pass = cell('pass');
    const vars = cell('vars');
    const program = cell('program');
    const state = cell('state');
    state.append(badge, ' ', away);
    li.append(a, ' ', state, ' ', lineBadge, ' ', pass, ' ', vars, ' ', program);
    entry = { li, badge, away, lineBadge, pass, vars, program, status: '', offlineSince: NaN };
    gateways.set(g, entry);
    const items = [...gateways.keys()].sort();
    ui.gatewayList.replaceChildren(...items.map((k) => gateways.get(k).li));
  }
  if (status === 'offline' && entry.status !== 'offline') {
    // Away since its last heartbeat, or since now when the news is live;
    // a retained offline with no heartbeat says nothing of when.
    const hb = known(g).heartbeatTs;
    entry.offlineSince = Number.isFinite(hb) ? hb : message.retained ? NaN : message.at;
  }
  entry.status = status;
  entry.li.classList.remove('stale');
  entry.badge.textContent = status;
  entry.badge.className = 'badge ' + (status === 'online' ? 'good' : 'bad');
  showAway(entry);
  showHealth(g);
}

function onListHeartbeat(g, text) {
  const hb = readHeartbeat(text);
  if (!hb) return;
  const p = known(g);
  p.heartbeatTs = hb.ts;
  takeHeartbeat(p.line, hb, Date.now());
  const entry = gateways.get(g);
  if (entry && entry.status === 'offline' && !(entry.offlineSince >= hb.ts)) {
    entry.offlineSince = hb.ts;
    showAway(entry);
  }
  showHealth(g);
}

function onListMetrics(g, text) {
  const m = readMetrics(text);
  if (!m) return;
  takeMetrics(known(g).line, m, Date.now());
  showHealth(g);
}

function onListMeta(g, text) {
  // An empty meta (cleared) or none: an older gateway, known by its status alone.
  known(g).meta = readMeta(text);
  showHealth(g);
}

// A gateway's row: its line as the header would judge it, its pass time,
// and what its meta says it is.
function showHealth(g) {
  const entry = gateways.get(g);
  if (!entry) return;
  const p = known(g);
  showVerdict(entry.lineBadge, judgeLine(p.line, entry.status));
  const set = (e, text) => e.textContent !== text && (e.textContent = text);
  const pass = entry.status === 'online' ? passText(p.line.metrics) : '';
  set(entry.pass, pass && `pass ${pass}`);
  set(entry.vars, p.meta && p.meta.variables !== null ? `${p.meta.variables} variables` : '');
  set(entry.program, p.meta ? p.meta.program : '');
}

function showAway(entry) {
  const text =
    entry.status !== 'offline' ? '' : Number.isFinite(entry.offlineSince) ? `away for ${ageText((Date.now() - entry.offlineSince) / 1000)}` : 'away since an unknown time';
  if (entry.away.textContent !== text) entry.away.textContent = text;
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
  fills.reset();
  autoTrended = 0;
  health.clear();
  Object.assign(line, LINE_UNKNOWN);
  table.setHeartbeat(null);
  ui.prefix.textContent = prefix || 'gateways';
  ui.gateways.hidden = Boolean(prefix);
  ui.panel.hidden = !prefix;
  ui.back.hidden = !prefix;
  ui.gatewayState.hidden = !prefix;
  ui.lineState.hidden = !prefix;
  if (prefix) {
    connection.subscribe(
      [`${prefix}/status`, `${prefix}/value/#`, `${prefix}/result/#`, `${prefix}/metrics`, `${prefix}/heartbeat`, `${prefix}/history/result`],
      prefix,
    );
  } else {
    gateways.clear();
    plant.clear();
    ui.gatewayList.replaceChildren();
    connection.subscribe(gatewayListFilters(), '');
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
  if (!connection) return;
  const credentials = { user: ui.loginUser.value, password: ui.loginPassword.value };
  ui.loginPassword.value = '';
  ui.dialog.close();
  connection.start(credentials);
});
ui.loginCancel.addEventListener('click', () => ui.dialog.close());
ui.login.addEventListener('click', () => connection && askLogin('Log in as another user (for example one who may write).'));
ui.back.addEventListener('click', (e) => {
  e.preventDefault();
  history.pushState(null, '', '?' + paramsWith('').toString());
  choose('');
});
window.addEventListener('popstate', () => {
  if (!connection) return;
  const p = checkPrefix(new URLSearchParams(location.search).get('prefix'));
  if (!p.error) choose(p.prefix);
});

setInterval(() => {
  table.tickAges();
  showLine();
  for (const [g, entry] of gateways) {
    showAway(entry);
    showHealth(g);
  }
}, 1000);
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
  // A drawn trend: its times (s) and points (null: a gap), the window it
  // holds (s), its legend and its value axis.
  trend(name) {
    const c = trends.charts.get(name);
    const h = trends.histories.get(name);
    if (!c || !h) return null;
    const axis = c.plot.axes[1];
    return {
      t: [...h.t],
      windowS: h.windowS,
      ys: h.ys.map((y) => [...y]),
      legend: c.plot.series.slice(1).map((s) => s.label),
      axis: { size: axis._size, labels: axis._values ? [...axis._values] : [], font: axis.font[0], need: axis.ticks.size + axis.gap },
    };
  },
};

const given = checkPrefix(new URLSearchParams(location.search).get('prefix'));
function begin() {
  connect();
  choose(given.prefix);
  connection.start();
}
if (!target.url) showMessage(target.error);
else if (given.error) showMessage(given.error);
else if (target.confirm) {
  ui.foreignHost.textContent = target.host;
  ui.foreignHostButton.textContent = target.host;
  ui.brokerState.textContent = 'not connected';
  ui.foreign.returnValue = '';
  ui.foreign.showModal();
  $('foreign-no').focus();
  ui.foreign.addEventListener(
    'close',
    () => {
      if (ui.foreign.returnValue === 'yes') begin();
      else showMessage(`Not connected: the link names the broker ${target.host}, which you did not agree to. Open the panel from your own broker to use it.`);
    },
    { once: true },
  );
} else begin();
