// Paged documents: one box per page sized from the page list before any image arrives, the page
// image fetched only when its box comes near the viewport, and the hit rectangles laid over it as
// fractions of the page. The current hit's rectangles carry the class `cur`.
import { apiUrl } from './api.js';
import { el } from './dom.js';
import { painted } from './state.js';

// Image widths come in steps so that the browser's cache serves a page again at a nearby size.
function imageWidth(box) {
  const px = Math.ceil((box.clientWidth || 800) * (window.devicePixelRatio || 1) / 200) * 200;
  return Math.max(400, Math.min(2400, px));
}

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

export function pagedView(body, rec, { t0, apiMs, b0, early }) {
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

  const boxes = pages.map(([w, h], p) => {
    const img = ready && ready.p === p ? ready.img : imageElement(p);
    const box = el('div', {
      className: 'page', dataset: { p: String(p) },
      attrs: { style: `aspect-ratio: ${w || 1} / ${h || 1}` },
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
      if (firstImage) { firstImage = false; painted('page-image', { t0, apiMs, asked: asked - b0, loaded: performance.now() - b0 }); }
      firstDone();
    };
    const failed = () => { box.classList.add('failed'); firstDone(); };
    if (first) asked = performance.now();
    if (img.getAttribute('src')) {
      // Asked for before the record came: it may be in already.
      if (img.complete) { (img.naturalWidth ? loaded : failed)(); return; }
    } else {
      img.src = imageSrc(rec.id, box.dataset.p, width);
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
      for (const b of boxes) if (b.dataset.asked && !b.classList.contains('loaded')) b.firstChild.removeAttribute('src');
    },
  };
}
