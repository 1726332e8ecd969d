// The live index in Chromium against the real application: an open search follows files as they
// are saved, added and deleted, without a reload or a key pressed.
//   node live.test.mjs BINARY
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, launchBrowser, tempDir, waitIdle } from './harness.mjs';

const binary = process.argv[2] || process.env.QLM_BINARY;
const STEP = { timeout: 120_000 };

let app, browser, corpus;

before(async () => {
  assert.ok(binary, 'the path of the quillmere binary is the first argument');
  corpus = tempDir('qlm-live-');
  fs.writeFileSync(path.join(corpus, 'a.txt'), 'quebec first draft\n');
  app = await startApp(binary, tempDir('qlm-data-'));
  assert.equal((await app.api('/api/roots/add', { path: corpus })).status, 200);
  await waitIdle(app);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// The text of each row of the list for the search shown.
function rows(page) {
  return page.$$eval('#results[data-q="quebec"] .result', (els) => els.map((e) => e.textContent));
}

test('an open search follows saved, new and deleted files', STEP, async () => {
  const page = await browser.newPage();
  await page.goto(`${app.url}&q=quebec`);
  await page.waitForFunction(() => document.querySelectorAll('#results[data-q="quebec"] .result').length === 1);
  assert.match((await rows(page))[0], /first draft/);

  // The shown file is saved with new text: its row shows it.
  fs.writeFileSync(path.join(corpus, 'a.txt'), 'quebec second version\n');
  await page.waitForFunction(() => /second version/.test(document.querySelector('#results .result')?.textContent ?? ''));

  // A new matching file joins the list at rest.
  fs.writeFileSync(path.join(corpus, 'b.txt'), 'quebec newcomer\n');
  await page.waitForFunction(() => document.querySelectorAll('#results[data-q="quebec"] .result').length === 2);

  // A shown file is deleted: its row goes.
  fs.rmSync(path.join(corpus, 'a.txt'));
  await page.waitForFunction(() => document.querySelectorAll('#results[data-q="quebec"] .result').length === 1);
  assert.match((await rows(page))[0], /newcomer/);

  // The folder says it is watched.
  await page.click('button[data-screen="folders"]');
  await page.waitForFunction(() => [...document.querySelectorAll('#roots .badge')].some((b) => b.textContent === 'watched'));
  assert.equal((await app.api('/api/status')).body.live.roots[0].mode, 'watched');
  await page.close();
});
