// What came from documents stays inside them, in Chromium against the real application: a web
// preview loads nothing from another server and names no address to one, and a document part
// opened as a page runs no script. Another loopback port stands for the outside world and counts
// what reaches it.
//   node isolation.test.mjs BINARY
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, launchBrowser, tempDir, waitIdle } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.argv[2] || process.env.QLM_BINARY;
const STEP = { timeout: 120_000 };
// A 1x1 PNG: the page's own picture, which must still show.
const DOT = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC';

let app, browser, outside, reached = [];

function listenOutside() {
  return new Promise((resolve) => {
    outside = http.createServer((req, res) => {
      reached.push(`${req.url} referer=${req.headers.referer ?? ''}`);
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('');
    });
    outside.listen(0, '127.0.0.1', () => resolve(outside.address().port));
  });
}

function webPage(o) {
  return `<!DOCTYPE html><html><head><title>Harbour page</title>
<style>@import url("${o}/import.css"); body { background: url("${o}/background.png") }</style>
</head><body><h1>harbour</h1>
<img src="${o}/img.png"><img srcset="${o}/srcset.png 1x, ${o}/srcset2.png 2x">
<picture><source srcset="${o}/picture.png"><img src="${o}/picture-img.png"></picture>
<video poster="${o}/poster.png" src="${o}/video.mp4" preload="auto"></video>
<audio src="${o}/audio.mp3" preload="auto" autoplay></audio>
<form><input type="image" src="${o}/input.png"></form>
<svg width="10" height="10"><image href="${o}/svg-image.png" width="10" height="10"/></svg>
<noscript><img src="${o}/noscript.png"></noscript>
<div style="background-image: url('${o}/inline.png')">harbour lights</div>
<p style="list-style-image: url(${o}/list.png)">harbour wall</p>
<img id="local" src="data:image/png;base64,${DOT}">
</body></html>`;
}

let corpus, webId, docxId;

before(async () => {
  assert.ok(binary, 'the path of the quillmere binary is the first argument');
  const port = await listenOutside();
  const o = `http://127.0.0.1:${port}`;
  corpus = tempDir('qlm-isolation-');
  fs.writeFileSync(path.join(corpus, 'harbour.html'), webPage(o));
  // A Word file holding an SVG picture whose script would reach out if it ever ran.
  const docx = path.join(corpus, 'harbour.docx');
  fs.copyFileSync(path.join(here, 'corpus', 'notes.docx'), docx);
  execFileSync('python3', ['-c', `import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'a')
z.writestr('word/media/reach.svg', sys.argv[2])
z.close()`, docx,
  `<svg xmlns="http://www.w3.org/2000/svg"><script>fetch("${o}/svg-script-ran", {mode: "no-cors"})</script></svg>`]);
  app = await startApp(binary, tempDir('qlm-data-'));
  assert.equal((await app.api('/api/roots/add', { path: corpus })).status, 200);
  await waitIdle(app);
  const found = (await app.api('/api/search?q=harbour')).body.results;
  webId = found.find((r) => r.name === 'harbour.html').id;
  docxId = found.find((r) => r.name === 'harbour.docx').id;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  outside?.close();
});

test('a web preview contacts no other server and keeps its own pictures', STEP, async () => {
  const page = await browser.newPage();
  await page.goto(app.url);
  await page.waitForSelector('#run-line:not(:empty)');
  const rec = (await app.api(`/api/preview?id=${webId}&q=harbour`)).body;
  assert.equal(rec.type, 'web');
  // The frame exactly as the front-end makes it; its load event comes after every picture,
  // style sheet and import has loaded or failed.
  const local = await page.evaluate(async (r) => {
    const { webView } = await import('/js/web_view.js');
    const host = document.createElement('div');
    document.body.append(host);
    await new Promise((resolve) => webView(host, r, { onCount: resolve }));
    const frame = host.querySelector('iframe');
    // Media elements and lazy pieces get two more frames and a moment to ask for anything.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const img = frame.contentDocument.getElementById('local');
    return { width: img.naturalWidth, marks: frame.contentDocument.querySelectorAll('mark.hit').length };
  }, rec);
  assert.equal(local.width, 1, 'the data: picture shows');
  assert.ok(local.marks >= 3, `marks: ${local.marks}`);
  assert.deepEqual(reached, [], 'requests that reached the other server');
  await page.close();
});

test('a document part opened as a page runs no script', STEP, async () => {
  const page = await browser.newPage();
  const url = `http://127.0.0.1:${app.port}/api/part?id=${docxId}&part=word/media/reach.svg&t=${app.token}`;
  // Handed over as a download: no page is made of it at all (shown in place, it would still be
  // sandboxed without scripts).
  const [download] = await Promise.all([page.waitForEvent('download'), page.goto(url).catch(() => {})]);
  assert.equal(download.suggestedFilename(), 'reach.svg');
  await download.cancel();
  assert.deepEqual(reached, []);
  await page.close();
});
