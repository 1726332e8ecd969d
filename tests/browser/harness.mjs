// Starts the real application on a data folder of its own and Debian's Chromium through
// playwright-core (never a downloaded browser), for the browser tests and the benchmark.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function chromiumPath() {
  if (process.env.QLM_CHROMIUM) return process.env.QLM_CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: CHROMIUM_FLAGS });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Polls `fn` until it returns something truthy; the caller's test time-out bounds the wait.
export async function until(fn, what, everyMs = 100) {
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (what && until.log) until.log(what);
    await sleep(everyMs);
  }
}

// The application on `dataDir`, serving without opening a browser, with `env` added to this
// process's environment. Resolves once running.json names its port and token and the ping route
// answers.
export async function startApp(binary, dataDir, env = {}) {
  const port = await freePort();
  const out = fs.openSync(path.join(dataDir, 'test-app.log'), 'a');
  const proc = spawn(binary, ['--no-browser', '--port', String(port)], {
    env: { ...process.env, ...env, QLM_DATA: dataDir, OMP_THREAD_LIMIT: '1' },
    stdio: ['ignore', out, out],
  });
  let exited = false;
  proc.on('exit', () => { exited = true; });
  const instance = path.join(dataDir, 'running.json');
  const info = await until(async () => {
    if (exited) throw new Error(`the application ended at start: ${fs.readFileSync(path.join(dataDir, 'test-app.log'), 'utf8')}`);
    if (!fs.existsSync(instance)) return null;
    try {
      const j = JSON.parse(fs.readFileSync(instance, 'utf8'));
      const r = await fetch(`http://127.0.0.1:${j.port}/api/ping?t=${j.token}`);
      return r.ok ? j : null;
    } catch { return null; }
  });
  const app = {
    proc, port: info.port, token: info.token, dataDir,
    url: `http://127.0.0.1:${info.port}/#t=${info.token}`,
    api: async (p, body) => {
      const r = await fetch(`http://127.0.0.1:${info.port}${p}`, body === undefined
        ? { headers: { 'X-Token': info.token } }
        : { method: 'POST', headers: { 'X-Token': info.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      return { status: r.status, body: await r.json().catch(() => null) };
    },
    async stop() {
      if (exited) return;
      proc.kill('SIGTERM');
      await until(() => exited);
    },
    exited: () => exited,
  };
  return app;
}

// Waits for the current indexing run to end and returns the status map.
export async function waitIdle(app) {
  return until(async () => {
    const s = (await app.api('/api/status')).body;
    return s && !s.status.running && s.status.phase !== 'idle' ? s : null;
  }, null, 150);
}
