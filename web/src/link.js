// The page's side of the broker connection, which lives in a worker (see
// worker.js). Same shape as Connection: start, subscribe, unsubscribeAll,
// publish, state, user.
/* global __WORKER_SOURCE__ */

export class BrokerLink {
  // handlers: {state(state, detail), batch(message)}
  constructor(url, handlers) {
    this.handlers = handlers;
    this.state = 'idle';
    this.user = '';
    this.seq = 0;
    this.waiting = new Map();
    // Made from the bundle itself: the broker's web server sends no
    // Content-Type, which a worker script fetched by URL may not lack.
    const blob = new Blob([__WORKER_SOURCE__], { type: 'text/javascript' });
    this.worker = new Worker(URL.createObjectURL(blob));
    this.worker.onmessage = (e) => this.receive(e.data);
    this.worker.postMessage({ kind: 'init', url });
  }

  receive(m) {
    if (m.kind === 'state') {
      this.state = m.state;
      this.user = m.user;
      this.handlers.state(m.state, m.detail);
    } else if (m.kind === 'batch') {
      this.handlers.batch(m);
    } else if (m.kind === 'published') {
      const w = this.waiting.get(m.seq);
      this.waiting.delete(m.seq);
      if (!w) return;
      if (m.error) {
        const err = new Error(m.error);
        err.code = m.code;
        w.reject(err);
      } else w.resolve();
    }
  }

  // The credentials go to the worker's memory, nowhere else.
  start(credentials) {
    this.worker.postMessage({ kind: 'start', credentials: credentials || null });
  }

  // prefix: the gateway whose topics these are ('' for the list of gateways).
  subscribe(topics, prefix) {
    this.worker.postMessage({ kind: 'subscribe', topics, prefix });
  }

  unsubscribeAll() {
    this.worker.postMessage({ kind: 'unsubscribeAll' });
  }

  publish(topic, text) {
    const seq = ++this.seq;
    return new Promise((resolve, reject) => {
      this.waiting.set(seq, { resolve, reject });
      this.worker.postMessage({ kind: 'publish', seq, topic, text });
    });
  }
}
