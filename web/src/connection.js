// The broker connection: MQTT 5 over WebSockets, reconnecting by itself.
// A broker that refuses the client stops the retries and asks for a user and
// password; they live only in this object, never in the address, storage or logs.
import mqtt from 'mqtt';

const REFUSED = new Map([
  [4, 'bad user name or password'], // MQTT 3.1.1
  [5, 'not authorised'],
  [134, 'bad user name or password'], // MQTT 5
  [135, 'not authorised'],
]);

export class Connection {
  // handlers: {state(state, detail), message(topic, payload, retained), connected()}
  constructor(url, handlers) {
    this.url = url;
    this.handlers = handlers;
    this.credentials = null;
    this.client = null;
    this.subscriptions = new Set();
    this.state = 'idle';
  }

  start(credentials = this.credentials) {
    this.credentials = credentials;
    if (this.client) this.client.end(true);
    const options = {
      protocolVersion: 5,
      clientId: 'ostrevan-web-' + Math.random().toString(16).slice(2, 10),
      clean: true,
      reconnectPeriod: 2000,
      connectTimeout: 10000,
      keepalive: 20,
      resubscribe: true,
    };
    if (credentials) {
      options.username = credentials.user;
      options.password = credentials.password;
    }
    const client = mqtt.connect(this.url, options);
    this.client = client;
    this.setState('connecting');
    client.on('connect', () => {
      if (client !== this.client) return;
      this.setState('connected');
      if (this.subscriptions.size) client.subscribe([...this.subscriptions], { qos: 1 });
      this.handlers.connected?.();
    });
    client.on('reconnect', () => client === this.client && this.setState('reconnecting'));
    client.on('close', () => client === this.client && this.state === 'connected' && this.setState('disconnected'));
    client.on('offline', () => client === this.client && this.setState('disconnected'));
    client.on('error', (err) => {
      if (client !== this.client) return;
      const why = REFUSED.get(err && err.code);
      if (why) {
        // Retrying with the same credentials cannot succeed.
        client.end(true);
        this.setState('refused', why);
      }
    });
    client.on('message', (topic, payload, packet) => {
      // retain: the broker's stored copy, sent at subscribe (its age unknown).
      if (client === this.client) this.handlers.message(topic, payload, Boolean(packet && packet.retain));
    });
  }

  setState(state, detail = '') {
    this.state = state;
    this.handlers.state(state, detail);
  }

  subscribe(topics) {
    for (const t of topics) this.subscriptions.add(t);
    if (this.client && this.state === 'connected') this.client.subscribe(topics, { qos: 1 });
  }

  unsubscribeAll() {
    const topics = [...this.subscriptions];
    this.subscriptions.clear();
    if (topics.length && this.client && this.state === 'connected') this.client.unsubscribe(topics);
  }

  // Resolves when the broker took the message; rejects with the broker's
  // reason when it refused it (MQTT 5 reason codes on PUBACK).
  publish(topic, text) {
    return new Promise((resolve, reject) => {
      if (!this.client || this.state !== 'connected') {
        reject(new Error('not connected to the broker'));
        return;
      }
      this.client.publish(topic, text, { qos: 1, retain: false }, (err) => (err ? reject(err) : resolve()));
    });
  }

  get user() {
    return this.credentials ? this.credentials.user : '';
  }
}
