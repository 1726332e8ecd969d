// The front-end in Chromium against the real application: a small corpus of real documents is
// indexed through the folders screen, then searched, previewed and listed the way a user would.
// Screenshots of the main screens go to the artifacts folder.
//   node frontend.test.mjs BINARY [ARTIFACTS_DIR]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, launchBrowser, tempDir, until, waitIdle } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.argv[2] || process.env.QLM_BINARY;
const artifacts = process.argv[3] || process.env.QLM_ARTIFACTS || path.join(tempDir('qlm-shots-'));
fs.mkdirSync(artifacts, { recursive: true });
const STEP = { timeout: 120_000 };

// Names and text that would run or break the page if they were ever taken for markup.
const HOSTILE_NAME = '<img src=x onerror="window.__ran=1">harbour.txt';
const RTL_NAME = 'מזח נמל harbour.txt';

let app, browser, page, corpus, scans, data;
const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });

function makeCorpus() {
  corpus = tempDir('qlm-corpus-');
  for (const f of ['survey.pdf', 'notes.docx', 'minutes.odt']) {
    fs.copyFileSync(path.join(here, 'corpus', f), path.join(corpus, f));
  }
  fs.writeFileSync(path.join(corpus, 'log.txt'),
    'first harbour line\nsecond line names the harbour <script>window.__ran=1</script> & more\n');
  fs.writeFileSync(path.join(corpus, HOSTILE_NAME), 'a harbour file with a hostile name\n');
  fs.writeFileSync(path.join(corpus, RTL_NAME), 'נמל harbour שלום\n');
  fs.writeFileSync(path.join(corpus, 'page.html'),
    '<html><head><title>Port page</title></head><body><h1>Harbour page</h1>' +
    '<p>The harbour is calm today, and the harbour lights are on.</p>' +
    '<script>document.title = "script ran"</script></body></html>');
  // Not a PDF at all: the run records it as failed, and the problems screen lists it.
  fs.writeFileSync(path.join(corpus, 'damaged.pdf'), 'this is not a portable document, just harbour text');
  scans = tempDir('qlm-scans-');
  for (let i = 1; i <= 6; i++) {
    for (const copy of ['a', 'b']) {
      fs.copyFileSync(path.join(here, 'corpus', `scan${i}.png`), path.join(scans, `scan${i}${copy}.png`));
    }
  }
}

async function openApp() {
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on('pageerror', (e) => { throw new Error(`page error: ${e.message}`); });
  await page.goto(app.url);
  await page.waitForSelector('#run-line:not(:empty)');
}

async function search(q) {
  await page.click('[data-screen=search]');
  await page.fill('#q', q);
  await page.waitForFunction((want) => document.getElementById('results').dataset.q === want, q);
}

const resultNames = () => page.$$eval('#results .r-name', (els) => els.map((e) => e.textContent));

before(async () => {
  assert.ok(binary, 'the path of the quillmere binary is the first argument');
  makeCorpus();
  data = tempDir('qlm-data-');
  app = await startApp(binary, data);
  browser = await launchBrowser();
  await openApp();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('a folder added by typed path is indexed, with its count and progress', STEP, async () => {
  await page.click('[data-screen=folders]');
  await page.fill('#new-root', corpus);
  await page.click('#add-form button[type=submit]');
  const st = await waitIdle(app);
  assert.equal(st.status.phase, 'done');
  await page.waitForFunction(() => /files? indexed/.test(document.getElementById('run-line').textContent) &&
    document.querySelector('.root .badge')?.textContent === '8 files');
  assert.equal(await page.textContent('.root .root-path'), corpus);
  await shot('folders');
});

test('search as you type shows marked snippets, totals and names as plain text', STEP, async () => {
  await search('harbour');
  const names = await resultNames();
  for (const n of ['survey.pdf', 'notes.docx', 'minutes.odt', 'log.txt', 'page.html', HOSTILE_NAME, RTL_NAME]) {
    assert.ok(names.includes(n), `${n} in ${names}`);
  }
  assert.match(await page.textContent('#summary'), /\d+ files, \d+ matches · [\d.]+ ms · searched as "harbour"\*/);
  // Snippets: U+0002..U+0003 became <mark>, and document text stayed text.
  const logRow = page.locator('.result', { hasText: 'log.txt' });
  assert.deepEqual(await logRow.locator('.snip mark').allTextContents(), ['harbour', 'harbour']);
  assert.match(await logRow.locator('.snip').first().textContent(), /<script>window.__ran=1<\/script> & more/);
  assert.equal(await page.locator('#results script, #results img').count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  const pdfRow = page.locator('.result', { hasText: 'survey.pdf' });
  assert.deepEqual(await pdfRow.locator('.snip .loc').allTextContents(), ['p. 1', 'p. 3']);
  assert.match(await pdfRow.locator('.r-meta').textContent(), /PDF · .* · 3 pages/);
  await shot('search');
});

test('an older, slower answer never replaces a newer one', STEP, async () => {
  // Hold back the answer to the first query until the second one has been shown.
  let release, handled;
  const held = new Promise((r) => { release = r; });
  const done = new Promise((r) => { handled = r; });
  await page.route(/\/api\/search\?.*q=boats/, async (route) => {
    await held;
    // The front-end has given up on this request by now; the browser may refuse to go on with it.
    await route.continue().catch(() => {});
    handled();
  });
  await page.fill('#q', 'boats');
  await page.waitForRequest(/q=boats/);
  await page.fill('#q', 'dawn');
  await page.waitForFunction(() => [...document.querySelectorAll('#results .r-name')].map((e) => e.textContent).join() === 'survey.pdf');
  release();
  await done;
  await page.unroute(/\/api\/search/);
  // Give the held answer every chance to be (wrongly) painted.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await resultNames(), ['survey.pdf']);
  assert.equal(await page.inputValue('#q'), 'dawn');
});

test('type chips, the folder filter and the prefix toggle narrow the search', STEP, async () => {
  await search('harbour');
  await page.click('.chip[data-type=pdf]');
  await page.waitForFunction(() => [...document.querySelectorAll('#results .r-name')].map((e) => e.textContent).join() === 'survey.pdf');
  assert.equal(await page.getAttribute('.chip[data-type=pdf]', 'aria-pressed'), 'true');
  await page.click('.chip[data-type=word]');
  await page.waitForFunction(() => document.querySelectorAll('#results .result').length === 3);
  await page.click('.chip[data-type=pdf]');
  await page.click('.chip[data-type=word]');
  await page.waitForFunction(() => document.querySelectorAll('#results .result').length >= 7);

  const rootId = String((await app.api('/api/status')).body.roots[0].id);
  await page.selectOption('#root-filter', rootId);
  await page.waitForFunction(() => document.querySelectorAll('#results .result').length >= 7);
  await page.selectOption('#root-filter', '0');

  await search('harb');
  assert.ok((await resultNames()).length >= 7);
  await page.uncheck('#prefix');
  await page.waitForSelector('#results .state .title');
  assert.match(await page.textContent('#results .state'), /Nothing found for “harb”/);
  await page.check('#prefix');
  await page.waitForSelector('#results .result');
});

test('keyboard: "/" focuses the query, arrows select, Enter opens, Escape closes', STEP, async () => {
  await search('harbour');
  await page.click('.brand');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.getAttribute('#r1', 'aria-selected'), 'true');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.getAttribute('#r0', 'aria-selected'), 'true');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#preview:not([hidden])');
  const first = (await resultNames())[0];
  await page.waitForFunction((n) => document.getElementById('preview-name').textContent === n, first);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#preview[hidden]', { state: 'attached' });
});

test('a PDF hit opens at its page with rectangles over the page image; n/p move the current one', STEP, async () => {
  await search('harbour');
  await page.locator('.result', { hasText: 'survey.pdf' }).locator('.snip', { hasText: 'p. 3' }).click();
  await page.waitForSelector('.pages .page');
  const rec = (await app.api(`/api/preview?id=${await idOf('survey.pdf')}&q=harbour&loc=2`)).body;
  assert.equal(rec.type, 'paged');
  assert.equal(await page.locator('.page').count(), rec.pages.length);
  const nRects = rec.hits.reduce((n, h) => n + h.rects.length, 0);
  assert.ok(nRects >= 3);
  assert.equal(await page.locator('.hitbox').count(), nRects);
  // Opened at the hit on page 3: the third hit, current, and its page image painted.
  assert.equal(await page.textContent('#hit-count'), `3 / ${rec.hits.length}`);
  const cur = page.locator('.page[data-p="2"] .hitbox.cur');
  assert.equal(await cur.count(), 1);
  await page.waitForFunction(() => {
    const img = document.querySelector('.page[data-p="2"] img');
    return img.complete && img.naturalWidth > 0;
  });
  // The page box keeps the page's proportions, and the rectangle lies over the word on the image.
  const box = await page.locator('.page[data-p="2"]').boundingBox();
  const [w, h] = rec.pages[2];
  assert.ok(Math.abs(box.width / box.height - w / h) < 0.01);
  const r = await cur.boundingBox();
  const [x0, y0, x1, y1] = rec.hits[2].rects[0];
  assert.ok(Math.abs(r.x - (box.x + x0 * box.width)) < 1.5 && Math.abs(r.y - (box.y + y0 * box.height)) < 1.5);
  assert.ok(Math.abs(r.width - (x1 - x0) * box.width) < 1.5);
  // The pixels under the rectangle hold ink: the word is there on the rendered image.
  const ink = await page.evaluate(([a, b, c, d]) => {
    const img = document.querySelector('.page[data-p="2"] img');
    const cv = document.createElement('canvas');
    cv.width = img.naturalWidth; cv.height = img.naturalHeight;
    const g = cv.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(a * cv.width, b * cv.height, (c - a) * cv.width, (d - b) * cv.height).data;
    let dark = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i] < 128) dark++;
    return dark;
  }, rec.hits[2].rects[0]);
  assert.ok(ink > 20, `dark pixels under the rectangle: ${ink}`);
  assert.equal(await page.evaluate(() => document.querySelector('.page[data-p="2"] img').src.includes('t=')), true);
  await shot('preview-pdf');

  await page.keyboard.press('n');
  assert.equal(await page.textContent('#hit-count'), `1 / ${rec.hits.length}`);
  assert.equal(await page.locator('.page[data-p="0"] .hitbox.cur').count(), rec.hits[0].rects.length);
  await page.click('#hit-prev');
  assert.equal(await page.textContent('#hit-count'), `3 / ${rec.hits.length}`);
  assert.equal(await page.locator('.hitbox.cur').count(), rec.hits[2].rects.length);
});

async function idOf(name) {
  const r = (await app.api(`/api/search?q=${encodeURIComponent('harbour')}`)).body;
  return r.results.find((x) => x.name === name).id;
}

test('a DOCX hit shows the document with marked hits; next moves the current mark', STEP, async () => {
  await search('harbour');
  await page.locator('.result', { hasText: 'notes.docx' }).click();
  await page.waitForSelector('.flow mark.hit');
  const marks = page.locator('.flow mark.hit');
  const n = await marks.count();
  assert.ok(n >= 3, `marks: ${n}`);
  assert.equal(await page.textContent('#hit-count'), `1 / ${n}`);
  assert.equal(await page.locator('.flow mark.hit.cur').count(), 1);
  assert.match(await page.textContent('.flow'), /The committee walked along the harbour/);
  await page.keyboard.press('n');
  assert.equal(await page.textContent('#hit-count'), `2 / ${n}`);
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.flow mark.hit')].findIndex((m) => m.classList.contains('cur'))), 1);
  await page.keyboard.press('p');
  await page.keyboard.press('p');
  assert.equal(await page.textContent('#hit-count'), `${n} / ${n}`);
  await shot('preview-docx');

  // Plain text: the script-like line is text inside the preview.
  await page.locator('.result', { hasText: 'log.txt' }).click();
  await page.waitForFunction(() => document.getElementById('preview-name').textContent === 'log.txt' && document.querySelector('.flow mark.hit'));
  assert.match(await page.textContent('.flow'), /<script>window.__ran=1<\/script> & more/);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

test('an HTML hit shows the page in a frame sandboxed without scripts, with its marks', STEP, async () => {
  await search('harbour');
  await page.locator('.result', { hasText: 'page.html' }).click();
  const frameEl = await page.waitForSelector('iframe.web');
  assert.equal(await frameEl.getAttribute('sandbox'), 'allow-same-origin');
  const frame = await frameEl.contentFrame();
  await frame.waitForSelector('mark.hit.cur');
  const n = await frame.locator('mark.hit').count();
  assert.ok(n >= 3);
  assert.notEqual(await frame.title(), 'script ran');
  assert.equal(await page.textContent('#hit-count'), `1 / ${n}`);
  await page.keyboard.press('n');
  assert.equal(await frame.evaluate(() => [...document.querySelectorAll('mark.hit')].findIndex((m) => m.classList.contains('cur'))), 1);
  await shot('preview-web');
});

test('QLM.openHit opens a file at a location', STEP, async () => {
  const id = await idOf('survey.pdf');
  await page.evaluate((i) => window.QLM.openHit(i, 0, 1), id);
  await page.waitForFunction(() => document.getElementById('preview-name').textContent === 'survey.pdf' && document.querySelector('.hitbox.cur'));
  assert.match(await page.textContent('#hit-count'), /^2 \/ /);
});

test('the context listing groups occurrences by file; a line opens the preview; a report opens', STEP, async () => {
  await search('harbour');
  await page.click('[data-mode=context]');
  await page.waitForSelector('.kwic-file');
  const ans = (await app.api('/api/context?q=harbour')).body;
  assert.match(await page.textContent('#summary'), new RegExp(`^${ans.total} occurrences in ${ans.files.length} files`));
  const docx = page.locator('.kwic-file', { hasText: 'notes.docx' });
  const lines = docx.locator('.kwic');
  assert.equal(await lines.count(), ans.files.find((f) => f.name === 'notes.docx').hits.length);
  assert.deepEqual(await lines.locator('mark').allTextContents(), (await lines.locator('mark').allTextContents()).map(() => 'harbour'));
  assert.ok(await page.locator('.kwic-file', { hasText: HOSTILE_NAME }).count() === 1);
  await shot('context');

  // The second occurrence in the docx opens the preview with that occurrence current.
  await lines.nth(1).click();
  await page.waitForFunction(() => document.getElementById('preview-name').textContent === 'notes.docx' && document.querySelector('.flow mark.hit.cur'));
  assert.match(await page.textContent('#hit-count'), /^2 \//);

  // Without a window host the report is a view page in a new tab, built from escaped text.
  const [tab] = await Promise.all([page.context().waitForEvent('page'), page.click('#report')]);
  await tab.waitForURL(/\/view\/[\w-]+\?t=/);
  await tab.waitForSelector('h2');
  assert.ok((await tab.locator('h2').allTextContents()).includes(HOSTILE_NAME));
  assert.equal(await tab.locator('body img').count(), 0);
  assert.equal(await tab.evaluate(() => window.__ran), undefined);
  await tab.screenshot({ path: path.join(artifacts, 'report.png') });
  await tab.close();

  // Saving: no save dialog without a window host, so the browser downloads the report.
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#save-report')]);
  assert.equal(dl.suggestedFilename(), 'results.html');
  const saved = fs.readFileSync(await dl.path(), 'utf8');
  assert.ok(saved.includes('&lt;img src=x onerror=&quot;window.__ran=1&quot;&gt;harbour.txt'));
  assert.ok(!saved.includes('<script'));
  await page.click('[data-mode=files]');
});

test('the problems screen lists a file that could not be read, with its reason', STEP, async () => {
  await page.click('[data-screen=problems]');
  await page.waitForSelector('.problem');
  const row = page.locator('.problem', { hasText: 'damaged.pdf' });
  assert.equal(await row.count(), 1);
  const want = (await app.api('/api/errors')).body.find((e) => e.name === 'damaged.pdf').error;
  assert.equal(await row.locator('.p-reason').textContent(), want);
  await shot('problems');
});

test('a run can be stopped while it goes on', STEP, async () => {
  await page.click('[data-screen=folders]');
  await page.fill('#new-root', scans);
  await page.click('#add-form button[type=submit]');
  await page.waitForSelector('#progress:not([hidden])');
  assert.match(await page.textContent('#run-phase'), /Looking for files|Indexing/);
  await shot('indexing');
  await page.click('#cancel');
  const st = await waitIdle(app);
  assert.equal(st.status.phase, 'cancelled');
  await page.waitForFunction(() => /last run stopped/.test(document.getElementById('run-line').textContent));
  assert.equal(await page.locator('.root').count(), 2);
});

test('a folder gone from disk is marked missing; removing a folder asks first', STEP, async () => {
  const row = page.locator('.root', { hasText: scans });
  assert.equal(await row.locator('.badge.warn').count(), 0);
  fs.rmSync(scans, { recursive: true });
  await row.locator('.badge.warn', { hasText: 'missing' }).waitFor();
  await row.locator('button', { hasText: 'Remove' }).click();
  await row.locator('button', { hasText: 'No' }).click();
  assert.equal(await page.locator('.root').count(), 2);
  await row.locator('button', { hasText: 'Remove' }).click();
  await row.locator('button', { hasText: 'Yes' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.root').length === 1);
  assert.equal((await app.api('/api/status')).body.roots.length, 1);
});

test('settings are saved and still there after a restart; statistics are shown', STEP, async () => {
  await page.click('[data-screen=settings]');
  await page.waitForSelector('#facts dd');
  assert.match(await page.textContent('#facts'), /Data folder/);
  assert.ok((await page.textContent('#facts')).includes(data));
  await page.fill('#set-ocr_pdf_pages', '7');
  await page.fill('#set-exclude', 'node_modules;drafts');
  await page.uncheck('#set-prefix');
  await page.click('#settings-form button[type=submit]');
  await page.waitForSelector('#settings-message:text("Saved")');
  await shot('settings');

  await page.close();
  await app.stop();
  app = await startApp(binary, data);
  await openApp();
  await page.click('[data-screen=settings]');
  await page.waitForFunction(() => document.getElementById('set-ocr_pdf_pages').value === '7');
  assert.equal(await page.inputValue('#set-exclude'), 'node_modules;drafts');
  assert.equal(await page.isChecked('#set-prefix'), false);
  // The stored prefix choice is where the query box starts.
  assert.equal(await page.isChecked('#prefix'), false);
});

test('a server that is gone gives a clear message', STEP, async () => {
  await page.click('[data-screen=search]');
  await app.stop();
  await page.fill('#q', 'harbour again');
  await page.waitForSelector('#gone:not([hidden])');
  assert.match(await page.textContent('#gone'), /not running any more/);
  await shot('server-gone');
  app = await startApp(binary, data);
});

test('closing the page says goodbye, and the application ends', STEP, async () => {
  await openApp();
  await page.close({ runBeforeUnload: true });
  await until(() => app.exited(), null, 200);
});
