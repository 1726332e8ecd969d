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
    '<p><img src="pics/map.png" alt="map of the quay"> <img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" alt="dot"></p>' +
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
// The text a person sees (not hidden, not tooltips) inside `sel`.
const visibleText = (sel) => page.$eval(sel, (e) => e.innerText);
// Internals that must never reach the screen: error types and raw program output.
const INTERNALS = /\b(\w+Error|BadZipFile|KeyError|Traceback|tesseract|RuntimeError)\b|:\s*'\//;

// A desktop of the application's own (XDG folders): one application for Word files, the default
// there. Opening is answered in the test, so it never starts.
const WRITER_ID = 'qlm-test-writer.desktop';
function makeDesktop() {
  const home = tempDir('qlm-desktop-');
  fs.mkdirSync(path.join(home, 'data', 'applications'), { recursive: true });
  fs.mkdirSync(path.join(home, 'config'));
  const docx = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
  fs.writeFileSync(path.join(home, 'data', 'applications', WRITER_ID),
    `[Desktop Entry]\nType=Application\nName=Test Writer\nExec=true %f\nMimeType=${docx};\n`);
  // The index of types to applications that update-desktop-database keeps, which GIO reads.
  fs.writeFileSync(path.join(home, 'data', 'applications', 'mimeinfo.cache'), `[MIME Cache]\n${docx}=${WRITER_ID};\n`);
  fs.writeFileSync(path.join(home, 'config', 'mimeapps.list'), `[Default Applications]\n${docx}=${WRITER_ID}\n`);
  return { XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config') };
}

before(async () => {
  assert.ok(binary, 'the path of the quillmere binary is the first argument');
  makeCorpus();
  data = tempDir('qlm-data-');
  app = await startApp(binary, data, makeDesktop());
  browser = await launchBrowser();
  await openApp();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('first start: no folder leads to adding one; a path that does not exist is said in words', STEP, async () => {
  await page.waitForSelector('#results .first-run');
  assert.match(await visibleText('#results'), /No folders are indexed yet/);
  assert.equal(await page.locator('#first-pick').count(), 1);
  // A query before any folder still points at adding one, not at the spelling.
  await page.fill('#q', 'harbour');
  await page.waitForFunction(() => document.getElementById('results').dataset.q === 'harbour');
  assert.match(await visibleText('#results'), /No folders are indexed yet/);
  assert.doesNotMatch(await visibleText('#results'), /spelling/);
  await shot('first-run');
  await page.fill('#q', '');
  await page.click('#results .first-run .linklike');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'new-root');
  const missing = path.join(corpus, 'no such folder');
  await page.fill('#new-root', missing);
  await page.click('#add-form button[type=submit]');
  await page.waitForSelector('#folders-message.error');
  const said = await visibleText('#folders-message');
  assert.equal(said, `There is no folder at “${missing}”. Check the path, or use Choose folder….`);
  assert.doesNotMatch(said, INTERNALS);
});

test('a folder added by typed path is indexed, with its count, progress and outcome', STEP, async () => {
  await page.click('[data-screen=folders]');
  await page.fill('#new-root', corpus);
  await page.click('#add-form button[type=submit]');
  const st = await waitIdle(app);
  assert.equal(st.status.phase, 'done');
  await page.waitForFunction(() => /files? indexed/.test(document.getElementById('run-line').textContent) &&
    document.querySelector('.root .badge')?.textContent === '8 files');
  assert.equal(await page.textContent('.root .root-path'), corpus);
  // The message follows the run to its end instead of promising that it starts.
  await page.waitForFunction(() => /^Indexing finished: 8 files can be searched; 1 file could not be read/.test(document.getElementById('folders-message').textContent));
  await shot('folders');
});

test('time left is estimated from the pace of the run', STEP, async () => {
  const left = await page.evaluate(async () => {
    const { timeLeft } = await import('/js/status.js');
    const run = (done, total, spent) => timeLeft({ phase: 'indexing', done, total, started: 1000 }, 1000 + spent);
    return [run(10, 100, 20), run(90, 100, 90), run(10, 1000, 60), run(50, 40000, 60), run(2, 100, 20), run(10, 100, 1),
      timeLeft({ phase: 'scanning', done: 10, total: 100, started: 1000 }, 1100)];
  });
  assert.deepEqual(left, ['about 3 minutes left', 'less than a minute left', 'about 1 h 39 min left',
    'about 13 h 19 min left', '', '', '']);
});

test('search as you type shows marked snippets, totals and names as plain text', STEP, async () => {
  await search('harbour');
  const names = await resultNames();
  for (const n of ['survey.pdf', 'notes.docx', 'minutes.odt', 'log.txt', 'page.html', HOSTILE_NAME, RTL_NAME]) {
    assert.ok(names.includes(n), `${n} in ${names}`);
  }
  // Files, then matching pages or sections, then the time; the expression only when it was not
  // what was typed.
  assert.match(await page.textContent('#summary'), /^\d+ files · \d+ matching pages or sections · [\d.]+ ms$/);
  // Snippets: U+0002..U+0003 became <mark>, and document text stayed text.
  const logRow = page.locator('.result', { hasText: 'log.txt' });
  assert.deepEqual(await logRow.locator('.snip mark').allTextContents(), ['harbour', 'harbour']);
  assert.match(await logRow.locator('.snip').first().textContent(), /<script>window.__ran=1<\/script> & more/);
  assert.equal(await page.locator('#results script, #results img').count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  const pdfRow = page.locator('.result', { hasText: 'survey.pdf' });
  assert.deepEqual(await pdfRow.locator('.snip .loc').allTextContents(), ['p. 1', 'p. 3']);
  assert.match(await pdfRow.locator('.r-meta').textContent(), /PDF · .* · 3 pages/);
  assert.equal(await pdfRow.locator('.more').textContent(), '2 matching pages');
  const docxSegs = (await app.api('/api/search?q=harbour')).body.results.find((r) => r.name === 'notes.docx').nsegs;
  assert.equal(await page.locator('.result', { hasText: 'notes.docx' }).locator('.more').textContent(),
    `${docxSegs} matching section${docxSegs === 1 ? '' : 's'}`);
  await shot('search');
});

test('the expression searched is shown only when the typed query could not be used as written', STEP, async () => {
  for (const q of ['harbour AND', '"harbour']) {
    await search(q);
    const ans = (await app.api(`/api/search?q=${encodeURIComponent(q)}`)).body;
    const shown = await page.locator('#summary .fts').count();
    assert.equal(shown, ans.fallback ? 1 : 0, `${q}: ${JSON.stringify(ans.fallback)}`);
    if (shown) assert.equal(await page.textContent('#summary .fts code'), ans.fts);
  }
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

  // Pressed chips stand out in light mode: filled, with a contrast of at least 3 to unpressed ones.
  await page.emulateMedia({ colorScheme: 'light' });
  await page.click('.chip[data-type=pdf]');
  const [on, off] = await page.evaluate(() => ['pdf', 'word'].map((t) => getComputedStyle(document.querySelector(`.chip[data-type=${t}]`)).backgroundColor));
  assert.ok(contrast(on, off) >= 3, `${on} vs ${off}`);
  await page.click('.chip[data-type=pdf]');
  await page.emulateMedia({ colorScheme: null });
  // Counts per type on the chips when the application gives them.
  const counted = (await app.api('/api/search?q=harbour&counts=1')).body.type_counts;
  await page.waitForFunction(() => document.querySelectorAll('#results .result').length >= 7);
  if (counted) {
    assert.equal(await page.textContent('.chip[data-type=pdf] .chip-count'), String(counted.pdf));
    assert.equal(await page.textContent('.chip[data-type=word] .chip-count'), String(counted.word));
  }

  await search('harb');
  assert.ok((await resultNames()).length >= 7);
  await page.uncheck('#prefix');
  await page.waitForSelector('#results .state .title');
  assert.match(await page.textContent('#results .state'), /Nothing found for “harb”/);
  await page.check('#prefix');
  await page.waitForSelector('#results .result');
});

test('sorting and date and size filters ask the application, and never with a bad value', STEP, async () => {
  await search('harbour');
  const asked = [];
  const onReq = (r) => { if (r.url().includes('/api/search?')) asked.push(new URL(r.url()).searchParams); };
  page.on('request', onReq);
  const last = () => asked[asked.length - 1];
  const settled = () => page.waitForFunction(() => !document.getElementById('summary').classList.contains('busy'));
  try {
    await page.selectOption('#sort', 'name');
    await page.waitForFunction(() => !document.getElementById('summary').classList.contains('busy') &&
      location.hash.includes('sort=name'));
    assert.equal(last().get('sort'), 'name');
    assert.equal(last().get('dir'), 'asc');
    const byApi = (await app.api('/api/search?q=harbour&sort=name&dir=asc')).body.results.map((r) => r.name);
    assert.deepEqual(await resultNames(), byApi);
    await page.click('#sort-dir');
    await settled();
    assert.equal(last().get('dir'), 'desc');
    assert.match(await page.getAttribute('#sort-dir', 'title'), /Z to A/);
    await page.selectOption('#sort', 'relevance');
    await settled();
    assert.equal(last().get('sort'), null);

    // Today: from the start of this day; every file of the corpus was written today.
    await page.selectOption('#date-filter', 'today');
    await settled();
    const after = Number(last().get('after'));
    const midnight = new Date(); midnight.setHours(0, 0, 0, 0);
    assert.equal(after, midnight.getTime() / 1000);
    assert.equal(last().get('before'), null);
    await page.selectOption('#date-filter', 'older');
    await settled();
    assert.equal(Number(last().get('before')), new Date(new Date().getFullYear(), 0, 1).getTime() / 1000);
    // A range whose end comes before its start is not sent.
    await page.selectOption('#date-filter', 'range');
    await page.fill('#date-from', '2024-05-10');
    await page.fill('#date-to', '2024-05-01');
    await page.dispatchEvent('#date-to', 'change');
    await settled();
    assert.equal(last().get('after'), null);
    assert.equal(last().get('before'), null);
    await page.fill('#date-to', '2024-05-31');
    await page.dispatchEvent('#date-to', 'change');
    await settled();
    // From the first day's start to the last day's end.
    assert.equal(Number(last().get('after')), new Date(2024, 4, 10).getTime() / 1000);
    assert.equal(Number(last().get('before')), new Date(2024, 5, 1).getTime() / 1000);
    await page.selectOption('#date-filter', '');
    await settled();

    await page.selectOption('#size-filter', 'small');
    await settled();
    assert.equal(last().get('max_size'), String(100 * 1024 - 1));
    assert.equal(last().get('min_size'), null);
    await page.selectOption('#size-filter', 'range');
    await page.fill('#size-min', '-5');
    await page.dispatchEvent('#size-min', 'change');
    await page.fill('#size-max', '2');
    await page.dispatchEvent('#size-max', 'change');
    await settled();
    assert.equal(await page.inputValue('#size-min'), '');
    assert.equal(last().get('min_size'), null);
    assert.equal(last().get('max_size'), '2048');
    // Every request the filters made carried only values the application accepts.
    for (const p of asked) {
      for (const k of ['after', 'before']) if (p.has(k)) assert.match(p.get(k), /^\d+(\.\d+)?$/);
      for (const k of ['min_size', 'max_size', 'offset']) if (p.has(k)) assert.match(p.get(k), /^\d+$/);
    }
    const tiny = (await app.api('/api/search?q=harbour&max_size=2048')).body.total_files;
    await page.waitForFunction((n) => document.querySelectorAll('#results .result').length === n ||
      (n === 0 && document.querySelector('#clear-filters')), tiny);
    // The filters live in the address: a reload brings them back.
    await page.reload();
    await page.waitForFunction(() => document.getElementById('results').dataset.q === 'harbour');
    assert.equal(await page.inputValue('#size-filter'), 'range');
    assert.equal(await page.inputValue('#size-max'), '2');
    await page.selectOption('#size-filter', '');
    await settled();
  } finally {
    page.off('request', onReq);
  }
});

test('keyboard: "/" to the query, arrows select, Enter opens, then n moves in the preview; Escape closes', STEP, async () => {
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
  await page.waitForFunction((n) => document.getElementById('preview-name').textContent === n && /\/ \d+$/.test(document.getElementById('hit-count').textContent), first);
  const n = Number((await page.textContent('#hit-count')).split(' / ')[1]);
  // The query box gave the keys up: n is the next occurrence, not a letter of the query.
  await page.keyboard.press('n');
  assert.equal(await page.textContent('#hit-count'), n > 1 ? `2 / ${n}` : '1 / 1');
  assert.equal(await page.inputValue('#q'), 'harbour');
  assert.equal(await page.getAttribute('#results', 'data-q'), 'harbour');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#preview[hidden]', { state: 'attached' });
  // Up from the first row goes back to the query.
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
  // Keys faster than the pause after typing act on the query just typed.
  await page.keyboard.press('Control+a');
  await page.keyboard.type('dawn');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('preview-name').textContent === 'survey.pdf');
  await page.waitForFunction(() => /^\d+ \/ \d+$/.test(document.getElementById('hit-count').textContent));
  await page.keyboard.press('n');
  assert.equal(await page.inputValue('#q'), 'dawn');
  assert.deepEqual(await resultNames(), ['survey.pdf']);
  await page.keyboard.press('Escape');
});

test('a new query closes the preview of the old one; the row clicked does not move', STEP, async () => {
  await page.setViewportSize({ width: 1024, height: 700 });
  try {
    await search('harbour');
    await page.evaluate(() => { document.getElementById('results').scrollTop = 0; });
    const row = page.locator('.result').nth(4);
    const before = (await row.boundingBox()).y;
    await row.locator('.r-meta').click();
    await page.waitForSelector('#preview:not([hidden])');
    assert.ok(Math.abs((await row.boundingBox()).y - before) <= 2, `row moved from ${before} to ${(await row.boundingBox()).y}`);
    await page.click('#q');
    await page.fill('#q', 'zzzznothing');
    await page.waitForFunction(() => document.getElementById('results').dataset.q === 'zzzznothing');
    assert.equal(await page.isHidden('#preview'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
    assert.match(await visibleText('#results'), /Nothing found/);
  } finally {
    await page.setViewportSize({ width: 1400, height: 900 });
  }
});

test('the split between list and preview follows the mouse and the keys, and is remembered', STEP, async () => {
  await search('harbour');
  await page.locator('.result', { hasText: 'log.txt' }).click();
  await page.waitForSelector('#splitter:not([hidden])');
  const listW = async () => (await page.locator('.list-pane').boundingBox()).width;
  const w0 = await listW();
  const s = await page.locator('#splitter').boundingBox();
  await page.mouse.move(s.x + s.width / 2, s.y + s.height / 2);
  await page.mouse.down();
  await page.mouse.move(s.x + s.width / 2 + 150, s.y + s.height / 2, { steps: 5 });
  await page.mouse.up();
  const w1 = await listW();
  assert.ok(Math.abs(w1 - w0 - 150) < 6, `${w0} -> ${w1}`);
  await page.focus('#splitter');
  await page.keyboard.press('ArrowLeft');
  const w2 = await listW();
  const splitW = (await page.locator('#split').boundingBox()).width;
  assert.ok(Math.abs(w1 - w2 - 0.04 * splitW) < 3, `${w1} -> ${w2}`);
  // The preview keeps its place in the list: still open, and the list kept its query.
  await page.reload();
  await page.waitForFunction(() => document.getElementById('results').dataset.q === 'harbour');
  await page.locator('.result', { hasText: 'log.txt' }).click();
  await page.waitForSelector('#splitter:not([hidden])');
  assert.ok(Math.abs(await listW() - w2) < 3);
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

  // The page's text layer: a drag over the line selects its words, as text.
  const words = page.locator('.page[data-p="2"] .text-layer span');
  await words.first().waitFor();
  const from = await page.locator('.page[data-p="2"] .text-layer span', { hasText: /^Ships $/ }).boundingBox();
  const to = await page.locator('.page[data-p="2"] .text-layer span', { hasText: /^dawn\.\s?$/ }).boundingBox();
  await page.mouse.move(from.x + 1, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width - 1, to.y + to.height / 2, { steps: 8 });
  await page.mouse.up();
  assert.equal((await page.evaluate(() => getSelection().toString())).trim(), 'Ships leave the harbour at dawn.');
  // Each word lies over its place on the image: "harbour" under its hit rectangle.
  const word = await page.locator('.page[data-p="2"] .text-layer span', { hasText: /^harbour $/ }).evaluate((e) => {
    const r = document.createRange();
    r.setStart(e.firstChild, 0);
    r.setEnd(e.firstChild, 'harbour'.length);
    const b = r.getBoundingClientRect();
    return { x: b.x, width: b.width };
  });
  const hitRect = await page.locator('.page[data-p="2"] .hitbox').first().boundingBox();
  assert.ok(Math.abs(word.x - hitRect.x) < 3 && Math.abs(word.width - hitRect.width) < 4, `${JSON.stringify(word)} ${JSON.stringify(hitRect)}`);

  // Zoom: the whole page, then a step larger, then the width again; rectangles stay on the word.
  const body = await page.locator('#preview-body').boundingBox();
  const pageBox = () => page.locator('.page[data-p="2"]').boundingBox();
  const level = async () => parseInt(await page.textContent('#zoom-level'), 10);
  await page.click('#zoom-page');
  assert.equal(await page.getAttribute('#zoom-page', 'aria-pressed'), 'true');
  const fit = await pageBox();
  assert.ok(fit.height <= body.height - 24 + 1 && fit.height >= body.height - 24 - 2, `${fit.height} in ${body.height}`);
  const l0 = await level();
  await page.click('#zoom-in');
  const l1 = await level();
  assert.ok(l1 > l0, `${l0} -> ${l1}`);
  const bigger = await pageBox();
  assert.ok(Math.abs(bigger.width / fit.width - l1 / l0) < 0.03);
  await page.keyboard.press('-');
  assert.ok(await level() < l1);
  await page.click('#zoom-width');
  const wide = await pageBox();
  const inner = await page.evaluate(() => document.getElementById('preview-body').clientWidth);
  assert.ok(Math.abs(wide.width - (inner - 24)) < 2, `${wide.width} vs ${inner}`);
  const cur2 = await page.locator('.page[data-p="2"] .hitbox.cur').boundingBox();
  assert.ok(Math.abs(cur2.x - (wide.x + x0 * wide.width)) < 1.5 && Math.abs(cur2.width - (x1 - x0) * wide.width) < 1.5);
});

// WCAG contrast ratio of two computed 'rgb(r, g, b)' colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Whether the application answers the search's paging, sorting and listing-cut parameters, and
// reads files again on request: a bad value names the parameter where the route knows it. Tests of
// those parts are skipped against an application without them.
async function pages() {
  const r = await app.api('/api/search?q=harbour&offset=x');
  return r.status === 500 && /offset/.test(r.body?.error || '');
}
async function retries() {
  const r = await app.api('/api/retry', { ids: 'x' });
  return r.status !== 404;
}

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
  // An image named relative to the page has nothing to show here: its description stands in for
  // a broken icon. An image carried inside the page stays.
  assert.equal(await frame.locator('img[src^="pics/"]').count(), 0);
  assert.equal(await frame.textContent('span.qlm-img'), '[image: map of the quay]');
  assert.equal(await frame.locator('img[src^="data:"]').count(), 1);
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

test('a listing cut short says how far it goes, brings the next files and lists one file alone', STEP, async (t) => {
  if (!await pages()) { t.skip('this application does not cut listings'); return; }
  const tide = tempDir('qlm-tide-');
  fs.writeFileSync(path.join(tide, 'big.txt'), 'tidewater rises\n'.repeat(6000));
  fs.writeFileSync(path.join(tide, 'small.txt'), 'one tidewater here\n');
  await app.api('/api/roots/add', { path: tide });
  await waitIdle(app);
  const rootId = (await app.api('/api/status')).body.roots.find((r) => r.path === tide).id;
  try {
    const a = (await app.api('/api/context?q=tidewater')).body;
    assert.equal(a.cut, true, JSON.stringify({ ...a, files: undefined }));
    await search('tidewater');
    await page.click('[data-mode=context]');
    await page.waitForFunction(() => /^first /.test(document.querySelector('#summary > span')?.textContent));
    const n = (x) => x.toLocaleString();
    assert.equal(await page.textContent('#summary > span'),
      `first ${n(a.hits_listed)} of ${n(a.total)} occurrences, ${n(a.files_listed)} of ${n(a.total_files)} files`);
    if (a.files_listed < a.total_files) {
      await page.click('#more-context');
      await page.waitForFunction((k) => document.querySelectorAll('.kwic-file').length > k, a.files_listed);
    }
    assert.equal(await page.locator('.kwic-file').count(), 2);
    // One file alone: its own occurrences, as many as a listing holds.
    await page.locator('.kwic-file', { hasText: 'big.txt' }).locator('.only-file').click();
    await page.waitForFunction(() => /in big\.txt$/.test(document.querySelector('#summary > span').textContent));
    const bigId = (await app.api('/api/search?q=tidewater')).body.results.find((r) => r.name === 'big.txt').id;
    const one = (await app.api(`/api/context?q=tidewater&id=${bigId}`)).body;
    assert.equal(await page.locator('.kwic-file').count(), 1);
    assert.match(await page.textContent('#summary > span'), new RegExp(`^(first ${n(one.hits_listed ?? 0)} of )?${n(one.total)} occurrences in big\\.txt$`));
    await page.click('#all-files');
    await page.waitForFunction(() => document.querySelectorAll('.kwic-file').length >= 1 && !/in big/.test(document.querySelector('#summary > span').textContent));
  } finally {
    await page.click('[data-mode=files]');
    await app.api('/api/roots/remove', { id: rootId });
    fs.rmSync(tide, { recursive: true });
  }
});

test('recent searches are kept and can be cleared; the address keeps the query for reload and back', STEP, async () => {
  await page.evaluate(() => localStorage.removeItem('qlm.recent'));
  for (const q of ['harbour', 'dawn']) {
    await search(q);
    await page.press('#q', 'Enter');
  }
  assert.match(await page.evaluate(() => location.hash), /^#t=[\w-]+&q=dawn$/);
  // Back: the previous search comes back, in the box and the list.
  await page.goBack();
  await page.waitForFunction(() => document.getElementById('results').dataset.q === 'harbour');
  assert.equal(await page.inputValue('#q'), 'harbour');
  await page.goForward();
  await page.waitForFunction(() => document.getElementById('results').dataset.q === 'dawn');
  // Reload: the same search, and the recent ones are still there.
  await page.reload();
  await page.waitForFunction(() => document.getElementById('results').dataset.q === 'dawn');
  assert.deepEqual(await resultNames(), ['survey.pdf']);
  await page.fill('#q', '');
  await page.waitForSelector('#recent:not([hidden])');
  assert.deepEqual(await page.locator('.recent-item').allTextContents(), ['dawn', 'harbour']);
  await shot('recent');
  await page.click('.recent-item:text("harbour")');
  await page.waitForFunction(() => document.getElementById('results').dataset.q === 'harbour');
  await page.fill('#q', '');
  await page.click('#recent-clear');
  assert.equal(await page.isHidden('#recent'), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('qlm.recent')), null);
});

test('each result offers copy path, open and show in folder', STEP, async () => {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await search('harbour');
  const row = page.locator('.result', { hasText: 'notes.docx' });
  await row.hover();
  await row.locator('.r-act', { hasText: 'Copy path' }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), path.join(corpus, 'notes.docx'));
  // Open and show in folder ask the application (answered here in place of the desktop's programs).
  const opened = [];
  await page.route('**/api/open', async (route) => { opened.push(route.request().postDataJSON()); await route.fulfill({ json: { ok: true } }); });
  await row.locator('.r-act', { hasText: /^Open$/ }).click();
  await row.locator('.r-act', { hasText: 'Show in folder' }).click();
  await page.unroute('**/api/open');
  const id = await idOf('notes.docx');
  assert.deepEqual(opened, [{ id, reveal: false }, { id, reveal: true }]);
  // The buttons act on the file without opening its preview.
  assert.equal(await page.isHidden('#preview'), true);
});

test('open with: the applications the system offers for the file, the default first', STEP, async () => {
  await search('harbour');
  const row = page.locator('.result', { hasText: 'notes.docx' });
  const id = await idOf('notes.docx');
  await row.hover();
  const button = row.locator('.r-openwith');
  await button.click();
  const items = page.locator('.menu [role=menuitem]');
  await items.first().waitFor();
  assert.equal(await items.first().textContent(), 'Test Writer (default)');
  // The same list as the application's, in its order.
  const offered = (await app.api(`/api/apps?id=${id}`)).body;
  assert.deepEqual(await items.allTextContents(), offered.apps.map((a) => (a.default ? `${a.name} (default)` : a.name)));
  assert.equal(await button.getAttribute('aria-expanded'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Test Writer (default)');
  await shot('open-with');
  // Picking one sends its id (answered here in place of the application it names).
  const asked = [];
  await page.route('**/api/openwith', async (route) => { asked.push(route.request().postDataJSON()); await route.fulfill({ json: { ok: true } }); });
  await items.first().click();
  await row.locator('.r-openwith', { hasText: 'Opened' }).waitFor();
  assert.deepEqual(asked, [{ id, app: WRITER_ID }]);
  assert.equal(await page.locator('.menu').count(), 0);
  // Escape closes the menu and gives the focus back; nothing is opened, no preview either.
  await row.locator('.r-openwith', { hasText: 'Open with…' }).waitFor();
  await row.hover();
  await button.click();
  await items.first().waitFor();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Open with…');
  assert.equal(await page.isHidden('#preview'), true);
  // A system with a dialog of its own (Windows) and no list: the menu offers the dialog.
  await page.route('**/api/apps?*', (route) => route.fulfill({ json: { apps: [], chooser: true } }));
  await row.hover();
  await button.click();
  await page.locator('.menu [role=menuitem]', { hasText: 'Choose another application…' }).click();
  await until(() => asked.length === 2);
  assert.deepEqual(asked[1], { id, chooser: true });
  // Nothing offered at all: said in the menu, which a click elsewhere closes.
  await page.unroute('**/api/apps?*');
  await page.route('**/api/apps?*', (route) => route.fulfill({ json: { apps: [], chooser: false } }));
  await row.hover();
  await button.click();
  await page.locator('.menu .menu-note', { hasText: 'The system offers no application for this file' }).waitFor();
  await page.locator('#summary').click({ position: { x: 2, y: 2 } });
  assert.equal(await page.locator('.menu').count(), 0);
  await page.unroute('**/api/apps?*');
  await page.unroute('**/api/openwith');
  assert.equal(asked.length, 2);
});

test('the result list is saved as CSV and as an HTML report', STEP, async () => {
  await search('harbour');
  const ans = (await app.api('/api/search?q=harbour')).body;
  const [csvDl] = await Promise.all([page.waitForEvent('download'), page.click('#export-csv')]);
  assert.equal(csvDl.suggestedFilename(), 'results-harbour.csv');
  const csv = fs.readFileSync(await csvDl.path(), 'utf8');
  const lines = csv.replace(/^\ufeff/, '').trim().split('\r\n');
  assert.equal(lines[0], 'Name,Folder,Path,Type,Size (bytes),Modified,Matching pages or sections,First match');
  assert.equal(lines.length, 1 + ans.total_files);
  assert.ok(lines.some((l) => l.startsWith(`survey.pdf,${corpus},${path.join(corpus, 'survey.pdf')},PDF,`)));
  assert.ok(lines.some((l) => l.startsWith(`"${HOSTILE_NAME.replace(/"/g, '""')}"`)));
  const [htmlDl] = await Promise.all([page.waitForEvent('download'), page.click('#export-html')]);
  assert.equal(htmlDl.suggestedFilename(), 'results-harbour.html');
  const html = fs.readFileSync(await htmlDl.path(), 'utf8');
  assert.ok(html.includes('&lt;img src=x onerror=&quot;window.__ran=1&quot;&gt;harbour.txt'));
  assert.ok(!html.includes('<script'));
  assert.equal((html.match(/<h2 /g) || []).length, ans.total_files);
  assert.ok(html.includes('<b>harbour</b>'));
});

test('problems: the header count agrees with the list; each names its folder and reason in words', STEP, async (t) => {
  const rows = (await app.api('/api/errors')).body;
  await page.waitForFunction((n) => document.getElementById('problems-link').textContent === `${n} problem${n === 1 ? '' : 's'}`, rows.length);
  await page.click('#problems-link');
  await page.waitForSelector('.problem');
  assert.equal(await page.locator('.problem').count(), rows.length);
  assert.match(await page.textContent('#problems-count'), new RegExp(`^${rows.length} files?$`));
  const row = page.locator('.problem', { hasText: 'damaged.pdf' });
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator('.p-rel').textContent(), path.join(corpus, 'damaged.pdf'));
  assert.equal(await row.locator('.p-root').textContent(), `In folder ${corpus}`);
  // The reason in words; the index's own text only in the tooltip.
  const want = rows.find((e) => e.name === 'damaged.pdf').error;
  assert.equal(await row.locator('.p-reason').getAttribute('title'), want);
  assert.equal(await row.locator('.p-reason').textContent(), 'It is damaged, or not really the kind of file its name says.');
  assert.doesNotMatch(await visibleText('#screen-problems'), INTERNALS);
  // Its name and "Show in folder" open the file's folder (the desktop's file manager is not started
  // here: the request is answered in its place, after checking what it asks).
  const opened = [];
  await page.route('**/api/open', async (route) => { opened.push(route.request().postDataJSON()); await route.fulfill({ json: { ok: true } }); });
  await row.locator('.p-name').click();
  await row.locator('button', { hasText: 'Show in folder' }).click();
  await page.unroute('**/api/open');
  const id = rows.find((e) => e.name === 'damaged.pdf').id;
  assert.deepEqual(opened, [{ id, reveal: true }, { id, reveal: true }]);
  await shot('problems');
  // Try again: the file is read again on a run that starts at once, and still fails.
  if (!await retries()) { t.diagnostic('no /api/retry in this application: "Try again" not checked'); return; }
  const before = (await app.api('/api/status')).body.status.started;
  await row.locator('button', { hasText: 'Try again' }).click();
  await row.locator('.p-status', { hasText: 'Reading 1 file again…' }).waitFor();
  const st = await until(async () => {
    const s2 = (await app.api('/api/status')).body.status;
    return s2.started !== before && !s2.running ? s2 : null;
  });
  assert.equal(st.phase, 'done');
  await page.waitForFunction(() => [...document.querySelectorAll('.problem .p-name')].some((e) => e.textContent === 'damaged.pdf'));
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

test('"Show more" at the end of the list brings the next results', STEP, async (t) => {
  if (!await pages()) { t.skip('this application does not page results'); return; }
  const many = tempDir('qlm-many-');
  for (let i = 0; i < 320; i++) fs.writeFileSync(path.join(many, `beacon${String(i).padStart(3, '0')}.txt`), `beacon number ${i}\n`);
  await app.api('/api/roots/add', { path: many });
  await waitIdle(app);
  await search('beacon');
  await page.waitForSelector('#more-results');
  assert.match(await page.textContent('#summary'), /^320 files · .* · 300 shown/);
  assert.equal(await page.textContent('#more-results'), 'Show more (20 more files)');
  await page.click('#more-results');
  await page.waitForFunction(() => !document.getElementById('more-results')).catch(async (e) => {
    // What the list shows then says which way it went wrong.
    const row = await page.$eval('#results .more-row', (r) => r.textContent).catch(() => '');
    throw new Error(`${e.message}; summary: ${await page.textContent('#summary')}; more row: ${row}`);
  });
  // Scrolled to the end until every row is built.
  await page.waitForFunction(() => {
    const box = document.getElementById('results');
    box.scrollTop = box.scrollHeight;
    return box.querySelectorAll('.result').length >= 320;
  }, null, { polling: 100 });
  const names = await page.$$eval('#results .r-name', (els) => els.map((e) => e.textContent));
  assert.equal(names.length, 320);
  assert.equal(new Set(names).size, 320);
  assert.doesNotMatch(await page.textContent('#summary'), /shown/);
  fs.rmSync(many, { recursive: true });
});

test('the layout holds from 1024 x 700 to 2560 x 1440, light and dark', STEP, async () => {
  await search('harbour');
  for (const [w, h, scheme] of [[1024, 700, 'light'], [1280, 720, 'dark'], [2560, 1440, 'light']]) {
    await page.setViewportSize({ width: w, height: h });
    await page.emulateMedia({ colorScheme: scheme });
    await page.locator('.result', { hasText: 'survey.pdf' }).locator('.r-meta').click();
    await page.waitForSelector('.page.loaded');
    const fits = await page.evaluate(() => {
      const d = document.documentElement;
      const bar = document.querySelector('.preview-bar').getBoundingClientRect();
      const right = Math.max(...[...document.querySelectorAll('.preview-bar button:not([hidden])')]
        .filter((b) => b.offsetParent).map((b) => b.getBoundingClientRect().right));
      return { overflow: d.scrollWidth - d.clientWidth, list: document.getElementById('results').clientHeight, barOut: right - bar.right };
    });
    assert.ok(fits.overflow <= 0, `${w}x${h}: the page is ${fits.overflow}px too wide`);
    assert.ok(fits.list >= 0.5 * h - 200, `${w}x${h}: the list is ${fits.list}px high`);
    assert.ok(fits.barOut <= 0, `${w}x${h}: preview buttons stick out by ${fits.barOut}px`);
    await shot(`layout-${w}x${h}-${scheme}`);
    await page.click('#preview-close');
  }
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.emulateMedia({ colorScheme: null });
  // The README's picture: the search screen with a PDF preview.
  await page.locator('.result', { hasText: 'survey.pdf' }).locator('.snip', { hasText: 'p. 3' }).click();
  await page.waitForSelector('.page[data-p="2"].loaded');
  await page.screenshot({ path: path.join(artifacts, 'screenshot.png') });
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
