// Runs in a Web Worker: the MQTT connection, the parsing of value payloads,
// and the coalescing of messages, so that a flood of small messages never
// occupies the page's own thread. The page gets one batch at a time: the
// latest message of every state topic (values, status, metrics) and every
// result in order.
import { Connection } from './connection.js';
import { readValuePayload } from './values.js';

const BATCH_MS = 100;
const decoder = new TextDecoder();
let connection = null;
let latest = new Map(); // topic -> text or parsed value (null for an empty payload)
let results = [];
let timer = null;
let handled = 0;
let handlerMs = 0;
let malformed = 0;
let firstAt = 0;
let firstT0 = 0;

function send() {
  timer = null;
  const items = [...latest];
  latest = new Map();
  const r = results;
  results = [];
  postMessage({ kind: 'batch', items, results: r, handled, handlerMs, malformed, firstAt });
  handled = 0;
  handlerMs = 0;
  malformed = 0;
}

// The gateway's topics below the prefix the page shows ('' for the list of
// gateways, whose status topics are all state).
let below = null;

function onMessage(topic, payload, retained) {
  const t0 = performance.now();
  const text = decoder.decode(payload);
  const rest = below && topic.startsWith(below) ? topic.slice(below.length) : '';
  // The list of gateways wants to know whether a status is news or the
  // broker's old copy, and when it came.
  if (below === null) latest.set(topic, { text, retained, at: Date.now() });
  // Answers go in order, every one: a write's result, a page of history.
  else if (rest.startsWith('result/') || rest === 'history/result') results.push([topic, text]);
  else if (rest.startsWith('value/')) {
    if (text === '') latest.set(topic, null);
    else {
      const v = readValuePayload(text);
      if (v) latest.set(topic, v);
      else malformed++;
    }
  } else latest.set(topic, text);
  handled++;
  const t1 = performance.now();
  handlerMs += t1 - t0;
  if (timer === null) {
    firstT0 = t0;
    // When the first message of this batch arrived, for the page's figures.
    firstAt = performance.timeOrigin + t0;
    timer = setTimeout(send, BATCH_MS);
  } else if (t1 - firstT0 >= BATCH_MS) {
    // A steady stream of messages can hold the timer back; the batch goes
    // when it is due, whatever the timer does.
    clearTimeout(timer);
    send();
  }
}

self.onmessage = (e) => {
  const m = e.data;
  switch (m.kind) {
    case 'init':
      connection = new Connection(m.url, {
        state: (state, detail) => postMessage({ kind: 'state', state, detail, user: connection.user }),
        message: onMessage,
      });
      break;
    case 'start':
      connection.start(m.credentials);
      break;
    case 'subscribe':
      below = m.prefix ? m.prefix + '/' : null;
      connection.subscribe(m.topics);
      break;
    case 'unsubscribeAll':
      connection.unsubscribeAll();
      // Messages of the old topics still waiting must not reach the new view.
      latest = new Map();
      results = [];
      break;
    case 'publish':
      connection
        .publish(m.topic, m.text)
        .then(() => postMessage({ kind: 'published', seq: m.seq }))
        .catch((err) => postMessage({ kind: 'published', seq: m.seq, error: String(err && err.message), code: err && err.code }));
      break;
  }
};
