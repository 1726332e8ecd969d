// Front-end latency on the real application in Debian's Chromium, each figure beside the API's own
// answer time measured in the same run:
//   keystroke -> results painted     vs  GET /api/search
//   click     -> first page painted  vs  GET /api/preview + GET /api/render of that page
//   next-hit  -> scrolled and painted   (no API call)
//   sort order chosen -> results painted   vs  GET /api/search with sort and dir
//   date or size filter chosen -> results painted  vs  GET /api/search with the bounds
// "Front-end adds" is the figure minus the API's time (and minus the search box's deliberate pause
// after the last key). Medians of ROUNDS tries. Run after `scripts/deps.sh --test` and a build:
//   node bench/frontend_bench.mjs [build/quillmere]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, launchBrowser, tempDir, waitIdle } from '../tests/browser/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const binary = process.argv[2] || path.join(root, 'build', 'quillmere');
const ROUNDS = 15;
const FILES = Number(process.env.FILES || 2000);
const PDF_PAGES = 300;
const DEBOUNCE_MS = Number(/const DEBOUNCE_MS = (\d+)/.exec(fs.readFileSync(path.join(root, 'static/js/search.js'), 'utf8'))[1]);

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const WORDS = ('harbour market river bridge lantern orchard meadow copper violet thunder ' +
  'quarry saddle harvest beacon marble timber ferry glacier canyon pepper').split(' ');

function makeCorpus() {
  const dir = tempDir('qlm-fbench-');
  let seed = 7;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let i = 0; i < FILES; i++) {
    const lines = [];
    for (let l = 0; l < 30; l++) lines.push(Array.from({ length: 12 }, () => WORDS[Math.floor(rnd() * WORDS.length)]).join(' '));
    fs.writeFileSync(path.join(dir, `note${i}.txt`), lines.join('\n'));
  }
  // A long PDF made by mutool: every page names the harbour twice.
  const work = tempDir('qlm-fbench-pages-');
  const pages = [];
  for (let p = 0; p < PDF_PAGES; p++) {
    const f = path.join(work, `p${p}.txt`);
    fs.writeFileSync(f, ['%%MediaBox 0 0 595 842', '%%Font Helv Helvetica',
      `BT /Helv 14 Tf 72 760 Td (Page ${p + 1}: the harbour at noon) Tj ET`,
      `BT /Helv 12 Tf 72 500 Td (Boats return to the harbour before the storm.) Tj ET`].join('\n'));
    pages.push(f);
  }
  execFileSync('mutool', ['create', '-o', path.join(dir, 'long.pdf'), ...pages]);
  fs.rmSync(work, { recursive: true });
  return dir;
}

async function timeApi(app, paths) {
  const t = [];
  for (let i = 0; i < ROUNDS; i++) {
    const t0 = performance.now();
    for (const p of paths) {
      const r = await fetch(`http://127.0.0.1:${app.port}${p}`, { headers: { 'X-Token': app.token } });
      await r.arrayBuffer();
    }
    t.push(performance.now() - t0);
  }
  return median(t);
}

// Waits for the front-end's record of `what` newer than `since`, and gives it.
async function timing(page, what, since, q) {
  const h = await page.waitForFunction(([w, s, q2]) => window.QLM.timings.find((x) => x.what === w && x.t > s && (!q2 || x.q === q2)), [what, since, q]);
  return h.jsonValue();
}

const corpus = makeCorpus();
const data = tempDir('qlm-fbench-data-');
const app = await startApp(binary, data);
await app.api('/api/roots/add', { path: corpus });
await waitIdle(app);
const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
await page.goto(app.url);
await page.waitForSelector('#run-line:not(:empty)');
await page.evaluate(() => {
  window.__key = 0;
  addEventListener('keydown', () => { window.__key = performance.now(); }, true);
  addEventListener('mousedown', () => { window.__key = performance.now(); }, true);
  addEventListener('change', () => { window.__key = performance.now(); }, true);
});

const rows = [];
// Keystroke -> results: the last letter of a query typed after a pause.
{
  const queries = ['harbour', 'market river', 'lantern', 'copper violet', 'glacier'];
  const totals = [];
  const inPage = [];
  const renders = [];
  for (let i = 0; i < ROUNDS; i++) {
    const q = queries[i % queries.length];
    await page.fill('#q', q.slice(0, -1));
    await page.waitForFunction((w) => document.getElementById('results').dataset.q === w, q.slice(0, -1));
    const since = await page.evaluate(() => performance.now());
    await page.keyboard.press(q.slice(-1));
    const rec = await timing(page, 'results', since, q);
    const key = await page.evaluate(() => window.__key);
    totals.push(rec.t - key);
    inPage.push(rec.apiMs);
    renders.push(rec.renderMs);
  }
  // The API asked exactly as the page asks: the same queries, prefix matching on, 300 results.
  const api = await timeApi(app, queries.map((q) => `/api/search?q=${encodeURIComponent(q)}&prefix=1&limit=300&counts=1`)) / queries.length;
  const total = median(totals);
  rows.push(['keystroke -> results painted', total, api, total - DEBOUNCE_MS - api,
    `includes the ${DEBOUNCE_MS} ms pause after the last key; in-page fetch ${median(inPage).toFixed(1)} ms, list built in ${median(renders).toFixed(1)} ms`]);
}

// Click -> first page image of the 300-page PDF, and next-hit -> scrolled.
const preview = await app.api('/api/preview?id=1&q=harbour');
if (preview.status === 404) {
  rows.push(['click -> first page painted', NaN, NaN, NaN, 'the preview routes are not in this build']);
} else {
  await page.fill('#q', 'harbour');
  await page.waitForFunction(() => document.getElementById('results').dataset.q === 'harbour');
  await page.click('.chip[data-type=pdf]');
  await page.waitForFunction(() => document.querySelector('#results .r-name')?.textContent === 'long.pdf');
  const id = (await app.api('/api/search?q=harbour&types=pdf')).body.results[0].id;
  const totals = [];
  const previews = [];
  const built = []; // record in -> first image asked for
  const fetched = []; // image asked for -> image decoded
  for (let i = 0; i < ROUNDS; i++) {
    await page.click('#preview-close').catch(() => {});
    // A page of its own each time, so no image comes from the browser's cache.
    const since = await page.evaluate(() => performance.now());
    await page.evaluate(([i2]) => { window.__key = performance.now(); window.QLM.openHit(i2.id, i2.p, 0); }, [{ id, p: (i * 17) % PDF_PAGES }]);
    const rec = await timing(page, 'page-image', since);
    totals.push(rec.t - await page.evaluate(() => window.__key));
    previews.push(rec.apiMs);
    built.push(rec.asked);
    fetched.push(rec.loaded - rec.asked);
    // Let the neighbouring pages arrive before the next try, as they would while someone reads.
    await page.waitForFunction(() => [...document.querySelectorAll('.page img[src]')].every((i) => i.complete));
  }
  const width = await page.evaluate(() => new URL(document.querySelector('.page img[src]').src).searchParams.get('w'));
  const apiPreview = await timeApi(app, [`/api/preview?id=${id}&q=harbour&loc=5&prefix=1`]);
  const apiRender = await timeApi(app, [`/api/render?id=${id}&p=5&w=${width}&x=${Math.random()}`]);
  const api = apiPreview + apiRender;
  rows.push(['click -> first page painted', median(totals), api, median(totals) - api, `${PDF_PAGES} pages, image width ${width}; in-page: preview ${median(previews).toFixed(1)} ms (API ${apiPreview.toFixed(1)}), record in to image asked ${median(built).toFixed(1)} ms, image in ${median(fetched).toFixed(1)} ms (API ${apiRender.toFixed(1)})`]);

  const steps = [];
  for (let i = 0; i < ROUNDS; i++) {
    const since = await page.evaluate(() => performance.now());
    await page.keyboard.press('n');
    const rec = await timing(page, 'next-hit', since);
    steps.push(rec.t - await page.evaluate(() => window.__key));
  }
  rows.push(['next hit -> scrolled and painted', median(steps), 0, median(steps), 'no API call']);
}

// Sorting and filtering the same query: a choice in a menu -> results painted, beside the API
// asked exactly as the page asks (the page's own request, read back from its address).
{
  await page.click('#preview-close').catch(() => {});
  if (await page.getAttribute('.chip[data-type=pdf]', 'aria-pressed') === 'true') await page.click('.chip[data-type=pdf]');
  await page.fill('#q', 'harbour');
  await page.waitForFunction(() => document.getElementById('results').dataset.q === 'harbour');
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/api/search?')) asked.push(new URL(r.url())); });
  async function choose(label, select, values) {
    const totals = [];
    const urls = new Set();
    for (let i = 0; i < ROUNDS; i++) {
      const v = values[i % values.length];
      const since = await page.evaluate(() => performance.now());
      await page.selectOption(select, v);
      const rec = await timing(page, 'results', since, 'harbour');
      totals.push(rec.t - await page.evaluate(() => window.__key));
      const u = asked[asked.length - 1];
      u.searchParams.delete('page');
      urls.add(`${u.pathname}?${u.searchParams}`);
    }
    const api = await timeApi(app, [...urls]) / urls.size;
    rows.push([label, median(totals), api, median(totals) - api, `${values.join(', ')}; no pause: a menu choice searches at once`]);
  }
  await choose('sort order chosen -> results painted', '#sort', ['date', 'name', 'size', 'type', 'relevance']);
  await page.selectOption('#sort', 'relevance');
  await choose('date filter chosen -> results painted', '#date-filter', ['year', 'month', 'older', '']);
  await page.selectOption('#date-filter', '');
  await choose('size filter chosen -> results painted', '#size-filter', ['small', 'medium', 'huge', '']);
}

console.log(`Front-end latency, medians of ${ROUNDS} (${FILES} text files and a ${PDF_PAGES}-page PDF)`);
console.log('what'.padEnd(40), 'total ms'.padStart(9), 'API ms'.padStart(8), 'front-end adds'.padStart(15), ' note');
for (const [w, t, a, add, note] of rows) {
  console.log(w.padEnd(40), t.toFixed(1).padStart(9), a.toFixed(1).padStart(8), add.toFixed(1).padStart(15), ` ${note}`);
}
await browser.close();
await app.stop();
fs.rmSync(corpus, { recursive: true });
fs.rmSync(data, { recursive: true });
