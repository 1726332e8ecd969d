// Marks across inline markup in Chromium against the real application: a word whose letters sit in
// several formatting runs (a Word file from a real office program) or inline tags (a web page) is
// marked piece by piece and counted once by the preview's counter, its snippet marks the whole
// word, and a hit found only in an image's description says so instead of "no hits".
//   node marks.test.mjs BINARY
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, launchBrowser, tempDir, waitIdle } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.argv[2] || process.env.QLM_BINARY;
const STEP = { timeout: 120_000 };

let app, browser, page;
// A picture of 120 x 80 pixels that needs nothing from outside the page.
const PICTURE = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80"><rect width="120" height="80" fill="steelblue"/></svg>')}`;

async function search(q) {
  await page.fill('#q', q);
  await page.waitForFunction((want) => document.getElementById('results').dataset.q === want, q);
}

// Opens a result by its name, as a person clicks it (the row's middle may hold its buttons).
async function open(name) {
  await page.locator('.result', { hasText: name }).locator('.r-name').click();
  await page.waitForFunction((n) => document.getElementById('preview-name').textContent === n, name);
}

// The marks of the current hit and of all hits, as texts, from the flow preview or the web frame.
async function marks(scope) {
  return scope.evaluate(() => ({
    all: [...document.querySelectorAll('mark.hit')].map((m) => m.textContent),
    cur: [...document.querySelectorAll('mark.hit.cur')].map((m) => m.textContent),
  }));
}

before(async () => {
  assert.ok(binary, 'the path of the quillmere binary is the first argument');
  const corpus = tempDir('qlm-marks-');
  fs.copyFileSync(path.join(here, '../fixtures/ooxml/split.docx'), path.join(corpus, 'split.docx'));
  fs.writeFileSync(path.join(corpus, 'quay.html'),
    '<html><head><title>Quay</title></head><body><p>The <b>har</b>bour <i>and</i> the ' +
    'har<span style="color:red">bour</span> master.</p><p>One more harbour.</p></body></html>');
  fs.writeFileSync(path.join(corpus, 'gallery.html'),
    '<html><body><h1>Gallery</h1><p>Pictures of the coast:</p>' +
    `<img src="${PICTURE}" alt="Lighthouse at dusk"></body></html>`);
  const data = tempDir('qlm-marks-data-');
  app = await startApp(binary, data);
  assert.equal((await app.api('/api/roots/add', { path: corpus })).status, 200);
  assert.equal((await waitIdle(app)).status.phase, 'done');
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on('pageerror', (e) => { throw new Error(`page error: ${e.message}`); });
  await page.goto(app.url);
  await page.waitForSelector('#q');
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('a Word file whose word is split across runs: the snippet marks the word, the preview each piece, counted once', STEP, async () => {
  await search('harbour');
  const row = page.locator('.result', { hasText: 'split.docx' });
  const snipMarks = await row.locator('.snip mark').allTextContents();
  assert.ok(snipMarks.length > 0 && snipMarks.every((t) => t === 'harbour'), snipMarks.join());
  await open('split.docx');
  await page.waitForSelector('.flow mark.hit.cur');
  const flow = page.locator('.flow');
  assert.deepEqual(await marks(flow), { all: ['har', 'bo', 'ur', 'harbour'], cur: ['har', 'bo', 'ur'] });
  assert.equal(await page.textContent('#hit-count'), '1 / 2');
  await page.keyboard.press('n');
  assert.equal(await page.textContent('#hit-count'), '2 / 2');
  assert.deepEqual((await marks(flow)).cur, ['harbour']);
  await page.keyboard.press('n');
  assert.equal(await page.textContent('#hit-count'), '1 / 2');
  assert.deepEqual((await marks(flow)).cur, ['har', 'bo', 'ur']);
});

test('a web page whose words are split by inline tags: each piece marked, each word counted once', STEP, async () => {
  await search('harbour');
  await open('quay.html');
  const frame = await (await page.waitForSelector('iframe.web')).contentFrame();
  await frame.waitForSelector('mark.hit.cur');
  assert.deepEqual(await marks(frame), { all: ['har', 'bour', 'har', 'bour', 'harbour'], cur: ['har', 'bour'] });
  assert.equal(await page.textContent('#hit-count'), '1 / 3');
  await page.keyboard.press('n');
  assert.equal(await page.textContent('#hit-count'), '2 / 3');
  assert.deepEqual((await marks(frame)).cur, ['har', 'bour']);
  assert.equal(await frame.locator('mark.hit.cur').nth(1).evaluate((m) => m.parentElement.tagName), 'SPAN');
});

test('a hit only in an image description marks the image and says where it was', STEP, async () => {
  await search('lighthouse');
  await open('gallery.html');
  const frame = await (await page.waitForSelector('iframe.web')).contentFrame();
  await frame.waitForSelector('mark.hit.alt.cur img');
  assert.equal(await page.textContent('#hit-count'), "1 / 1 · in an image's description");
  // The mark goes round the picture, not along the baseline of its line.
  const mark = await frame.locator('mark.hit.alt').boundingBox();
  const img = await frame.locator('mark.hit.alt img').boundingBox();
  assert.equal(img.height, 80);
  assert.ok(mark.y <= img.y && mark.y + mark.height >= img.y + img.height, JSON.stringify({ mark, img }));
});
