// Builds the served folder: the page, one script and one stylesheet, nothing
// else. The broker's web server sends no Content-Type, and browsers refuse
// module scripts without one, so the modules are joined into one classic
// script here.
//
// Usage: node build.mjs [OUTDIR] [--trusted-brokers HOST,HOST...]   (default: dist)
//
// --trusted-brokers: hosts a ?broker= link may name without the operator
// being asked first (the page's own host never asks).
import { build } from 'esbuild';
import { copyFile, mkdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { parseTrustedHosts } from './src/values.js';

const here = dirname(fileURLToPath(import.meta.url));
const { values: opt, positionals } = parseArgs({
  options: { 'trusted-brokers': { type: 'string', default: '' } },
  allowPositionals: true,
});
const out = resolve(positionals[0] || join(here, 'dist'));
const trusted = parseTrustedHosts(opt['trusted-brokers']);
for (const h of trusted)
  if (!/^[A-Za-z0-9.\-\[\]:]+$/.test(h)) throw new Error(`--trusted-brokers: "${h}" is not a host name or host:port`);

// Only the three files are written: OUTDIR may hold other things.
await mkdir(out, { recursive: true });

const common = {
  bundle: true,
  format: 'iife',
  platform: 'browser',
  target: ['chrome100', 'firefox100', 'safari15'],
  minify: true,
  legalComments: 'eof',
  logLevel: 'warning',
};
// The worker first: the page carries its code and starts it from a Blob.
const worker = await build({ ...common, entryPoints: [join(here, 'src/worker.js')], write: false });
await build({
  ...common,
  define: { __WORKER_SOURCE__: JSON.stringify(worker.outputFiles[0].text), __TRUSTED_BROKERS__: JSON.stringify(trusted) },
  entryPoints: { panel: join(here, 'src/main.js') },
  outdir: out,
});
await build({
  entryPoints: { panel: join(here, 'src/panel.css') },
  bundle: true,
  minify: true,
  outdir: out,
  logLevel: 'warning',
});
await copyFile(join(here, 'index.html'), join(out, 'index.html'));
console.log(`web panel built in ${out}${trusted.length ? ` (brokers reached without asking: ${trusted.join(', ')})` : ''}`);
