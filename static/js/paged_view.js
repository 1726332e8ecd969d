// Paged documents: one box per page sized from the page list before any image arrives, the page
// image fetched only when its box comes near the viewport, and the hit rectangles laid over it as
// fractions of the page. The current hit's rectangles carry the class `cur`.
import { apiUrl } from './api.js';
import { el } from './dom.js';
import { addTextLayer } from './text_layer.js';

// Image widths come in steps so that the browser's cache serves a page again at a nearby size.
function stepWidth(cssPx) {
  const px = Math.ceil((cssPx || 800) * (window.devicePixelRatio || 1) / 200) * 200;
  return Math.max(400, Math.min(2400, px));
}
function imageWidth(box) { return stepWidth(box.clientWidth); }

// Zoom: 100% is a page at its printed size on a 96 dpi screen (4/3 pixels per point). The steps
// of the + and - buttons, in percent.
const PX_PER_PT = 4 / 3;
const STEPS = [25, 33, 50, 67, 75, 90, 100, 110, 125, 150, 175, 200, 250, 300, 400];
const GAP = 24; // the padding around the pages, both sides together

function imageElement(p) {
  return el('img', { attrs: { alt: `Page ${p + 1}`, decoding: 'async', draggable: 'false' } });
}

function imageSrc(id, p, width) {
  return apiUrl('/api/render', { id, p, w: width });
}

// The image of page `p` of file `id` as the view in `body` will show it, asked for at once.
export function pageImage(body, id, p) {
  const img = imageElement(p);
  img.fetchPriority = 'high'; // the one image the reader waits for
  img.src = imageSrc(id, p, imageWidth(body));
  return img;
}

// `onFirstImage(asked)` is called once the first page image is in, with the moment it was asked
// for (performance.now()).
export function pagedView(body, rec, { early, onZoom, onFirstImage }) {
  const pages = rec.pages || [];
  const hits = rec.hits || [];
  const wrap = el('div', { className: 'pages' });
  body.append(wrap);
  const width = imageWidth(body);
  // The image asked for before the record came, when it is of the right size.
  const ready = early && early.img.src.endsWith(imageSrc(rec.id, early.p, width)) ? early : null;
  if (early && !ready) early.img.removeAttribute('src');
  const rectsOf = hits.map(() => []); // hit index -> its rectangle elements
  const byPage = new Map();
  hits.forEach((h, k) => {
    if (!byPage.has(h.page)) byPage.set(h.page, []);
    byPage.get(h.page).push(k);
  });
  let firstImage = true;

  // Zoom: `z` is CSS pixels per point. Fit width and fit page follow the pane's size.
  const widest = pages.reduce((m, [w]) => Math.max(m, w || 1), 1);
  const tallest = pages.reduce((m, [, h]) => Math.max(m, h || 1), 1);
  let zmode = 'width';
  let z = 1;
  function fitZ(mode) {
    const avail = Math.max(100, body.clientWidth - GAP);
    if (mode === 'width') return avail / widest;
    return Math.min(avail / widest, Math.max(100, body.clientHeight - GAP) / tallest);
  }
  function setZ(nz, mode) {
    const fraction = body.scrollHeight > body.clientHeight ? body.scrollTop / body.scrollHeight : 0;
    zmode = mode;
    z = Math.max(0.1, Math.min(8, nz));
    wrap.style.setProperty('--z', String(z));
    for (const b of boxes) b.style.width = `${((pages[Number(b.dataset.p)]?.[0] || 1) * z).toFixed(2)}px`;
    // Pages wider than the pane start at its left edge, so that all of them can be scrolled to.
    wrap.classList.toggle('wide', widest * z > body.clientWidth - GAP + 1);
    if (fraction) body.scrollTop = fraction * body.scrollHeight;
    // Images already asked for at a smaller width are asked for again at the new one.
    for (const b of boxes) {
      if (!b.dataset.asked) continue;
      const img = b.firstChild;
      const want = stepWidth((pages[Number(b.dataset.p)]?.[0] || 1) * z);
      if (Number(b.dataset.w || width) < want) { b.dataset.w = String(want); img.src = imageSrc(rec.id, b.dataset.p, want); }
    }
  }
  // The first fit is made before the pages are in, so that no layout of every page is forced here;
  // the observer below fits again once the pages (and a scroll bar) are in.
  z = fitZ('width');
  wrap.style.setProperty('--z', String(z));

  const boxes = pages.map(([w, h], p) => {
    const img = ready && ready.p === p ? ready.img : imageElement(p);
    const box = el('div', {
      className: 'page', dataset: { p: String(p) },
      attrs: { style: `aspect-ratio: ${w || 1} / ${h || 1}; width: ${((w || 1) * z).toFixed(2)}px` },
    }, img, el('span', { className: 'page-no', text: String(p + 1), attrs: { 'aria-hidden': 'true' } }));
    for (const k of byPage.get(p) || []) {
      for (const [x0, y0, x1, y1] of hits[k].rects) {
        const r = el('div', {
          className: 'hitbox',
          attrs: { style: `left:${x0 * 100}%;top:${y0 * 100}%;width:${(x1 - x0) * 100}%;height:${(y1 - y0) * 100}%` },
        });
        box.append(r);
        rectsOf[k].push(r);
      }
    }
    return box;
  });
  wrap.append(...boxes);

  const ro = new ResizeObserver(() => {
    if (zmode !== 'scale') {
      const nz = fitZ(zmode);
      if (Math.abs(nz - z) > z * 0.002) setZ(nz, zmode);
    }
    if (onZoom) onZoom();
  });
  ro.observe(body);
  function zoom(how) {
    if (how === 'width' || how === 'page') { setZ(fitZ(how), how); return; }
    const pct = (z / PX_PER_PT) * 100;
    const next = how === 'in' ? STEPS.find((s) => s > pct + 0.5) ?? STEPS[STEPS.length - 1]
      : [...STEPS].reverse().find((s) => s < pct - 0.5) ?? STEPS[0];
    setZ((next / 100) * PX_PER_PT, 'scale');
  }

  // Until the first image is in, the neighbours the observer finds wait here: the server renders
  // one page at a time, and the page opened at must not queue behind them.
  let waiting = [];
  let asked = 0;
  function firstDone() {
    if (!waiting) return;
    const w = waiting;
    waiting = null;
    for (const b of w) load(b);
  }
  function load(box, first = false) {
    if (!box || box.dataset.asked) return;
    if (waiting && !first) { waiting.push(box); return; }
    box.dataset.asked = '1';
    io.unobserve(box);
    const img = box.firstChild;
    const loaded = () => {
      box.classList.add('loaded');
      const [pw, ph] = pages[Number(box.dataset.p)] || [1, 1];
      addTextLayer(box, rec.id, Number(box.dataset.p), pw, ph);
      if (firstImage) { firstImage = false; onFirstImage?.(asked); }
      firstDone();
    };
    const failed = () => { box.classList.add('failed'); firstDone(); };
    if (first) asked = performance.now();
    if (img.getAttribute('src')) {
      // Asked for before the record came: it may be in already.
      if (img.complete) { (img.naturalWidth ? loaded : failed)(); return; }
    } else {
      const w = Math.max(width, stepWidth((pages[Number(box.dataset.p)]?.[0] || 1) * z));
      box.dataset.w = String(w);
      img.src = imageSrc(rec.id, box.dataset.p, w);
    }
    img.addEventListener('load', loaded, { once: true });
    img.addEventListener('error', failed, { once: true });
  }
  const io = new IntersectionObserver((entries) => {
    for (const e of entries) if (e.isIntersecting) load(e.target);
  }, { root: body, rootMargin: '1000px 0px' });
  for (const b of boxes) io.observe(b);

  let cur = -1;
  function go(k) {
    if (cur >= 0) for (const r of rectsOf[cur]) r.classList.remove('cur');
    cur = k;
    const h = hits[k];
    const box = boxes[h.page];
    if (!box) return k;
    for (const r of rectsOf[k]) r.classList.add('cur');
    const y0 = Math.min(...h.rects.map((r) => r[1]));
    const top = box.offsetTop + y0 * box.clientHeight - body.clientHeight / 3;
    body.scrollTop = Math.max(0, top);
    return k;
  }
  function scrollToPage(p) {
    const box = boxes[Math.min(Math.max(0, p), boxes.length - 1)];
    if (box) body.scrollTop = box.offsetTop;
  }
  return {
    count: () => hits.length,
    go,
    zoom,
    zoomState: () => ({ mode: zmode, percent: (z / PX_PER_PT) * 100 }),
    // The nth hit on the page `loc`; without hits there, the first hit after it; else the page.
    start(loc, nth) {
      // The page opened at is asked for first: the server renders one page at a time, and its
      // neighbours, which the observer finds a frame later, can wait.
      const first = boxes[hits.find((h) => h.page >= loc)?.page ?? loc] || boxes[0];
      if (first) load(first, true); else firstDone();
      let k = hits.findIndex((h) => h.page === loc);
      if (k >= 0) {
        const onPage = byPage.get(loc);
        return go(onPage[Math.min(nth, onPage.length - 1)]);
      }
      k = hits.findIndex((h) => h.page > loc);
      if (k >= 0) return go(k);
      scrollToPage(loc);
      return -1;
    },
    // Images still on their way are dropped, so the browser stops waiting for them.
    dispose() {
      io.disconnect();
      ro.disconnect();
      for (const b of boxes) if (b.dataset.asked && !b.classList.contains('loaded')) b.firstChild.removeAttribute('src');
    },
  };
}
