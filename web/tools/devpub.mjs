// A stand-in gateway for working on the panel without a PLC line: publishes
// the gateway's topics (status with its will, value/<NAME>, result/<NAME>,
// metrics) for N animated variables and answers set/<NAME>.
//
// Usage: node tools/devpub.mjs mqtt://127.0.0.1:PORT [PREFIX] [COUNT] [PASS_MS] [USER PASSWORD_FILE]
import { readFileSync } from 'node:fs';
import mqtt from 'mqtt';

const [url = 'mqtt://127.0.0.1:1883', prefix = 'ostrevan/dev', countText = '8', passText = '100', user, passwordFile] =
  process.argv.slice(2);
const count = Number(countText);
const passMs = Number(passText);
const client = mqtt.connect(url, {
  clientId: 'ostrevan-devpub',
  ...(user ? { username: user, password: readFileSync(passwordFile, 'utf8').split('\n')[0] } : {}),
  will: { topic: `${prefix}/status`, payload: 'offline', retain: true, qos: 1 },
});
const vars = [];
const fixed = [
  { name: 'counter', address: 'D0', format: 'dec', writable: false, values: [0] },
  { name: 'blinker', address: 'M0:8', format: 'bits', writable: false, values: [0, 0, 0, 0, 0, 0, 0, 0] },
  { name: 'tank_levels', label: 'tank levels', address: 'D100:5', format: 'dec', writable: false, values: [120, 340, 560, 780, 990] },
  { name: 'status_words', label: 'status words', address: 'W1A0:2', format: 'hex', writable: false, values: [4660, 22136] },
  { name: 'setpoints', address: 'D200:2', format: 'dec', writable: true, values: [1234, 16] },
  { name: 'valve', address: 'Y10', format: 'bits', writable: true, values: [0] },
];
for (let i = 0; i < count; i++) {
  if (i < fixed.length) vars.push(fixed[i]);
  else vars.push({ name: `D${1000 + i}`, address: `D${1000 + i}`, format: 'dec', writable: false, values: [i] });
}
let passes = 0;
const publish = (v) =>
  client.publish(
    `${prefix}/value/${v.name}`,
    JSON.stringify({ address: v.address, label: v.label || v.name, values: v.values, format: v.format, writable: v.writable, quality: 'good', ts: new Date().toISOString() }),
    { retain: true },
  );
client.on('connect', () => {
  client.publish(`${prefix}/status`, 'online', { retain: true, qos: 1 });
  client.subscribe(`${prefix}/set/+`);
  vars.forEach(publish);
});
client.on('message', (topic, payload) => {
  const name = topic.split('/').pop();
  const v = vars.find((x) => x.name === name);
  let body;
  try {
    body = JSON.parse(payload.toString());
  } catch {
    body = null;
  }
  const values = Array.isArray(body) ? body : typeof body === 'number' ? [body] : body && body.values;
  const id = body && body.id;
  const ok = v && v.writable && Array.isArray(values);
  if (ok) values.forEach((x, i) => (v.values[i] = x));
  client.publish(`${prefix}/result/${name}`, JSON.stringify({ status: ok ? 'done' : 'refused', detail: ok ? null : 'not writable', request: payload.toString(), id }), { qos: 1 });
  if (ok) publish(v);
});
setInterval(() => {
  passes++;
  for (const v of vars) {
    if (v.name === 'counter' || v.name.startsWith('D1')) v.values[0] = (v.values[0] + 1) % 65536;
    else if (v.name === 'blinker' && passes % 5 === 0) v.values[0] ^= 1;
    else continue;
    publish(v);
  }
}, passMs);
setInterval(() => {
  client.publish(`${prefix}/metrics`, JSON.stringify({ exchanges: passes * 4, failures: 0, retries: 0, given_up: 0, pass_ms: passMs * 0.9, exchanges_per_s: 4000 / passMs, line: 'ok', broker_reconnects: 0 }));
}, 1000);
