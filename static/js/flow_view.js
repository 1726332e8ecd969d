// Flow documents: the block HTML the server built (one div.b per block, hits as mark.hit), scrolled
// to the hit's block. Embedded images point at /api/part without the token; they get it here.
import { apiUrl } from './api.js';
import { el } from './dom.js';
import { hitGroups, markCurrent, hitPlace } from './hits.js';

// The builder escapes all document text; what it emits is only its own markup. Scripts, frames and
// handler attributes have no place in it, so any that appear are dropped rather than run.
function adopt(html) {
  const t = document.createElement('template');
  t.innerHTML = html;
  const c = t.content;
  for (const bad of c.querySelectorAll('script,iframe,frame,object,embed,link,meta,base,form')) bad.remove();
  for (const e of c.querySelectorAll('*')) {
    for (const a of [...e.attributes]) {
      if (/^on/i.test(a.name) || (/^(href|src|xlink:href)$/i.test(a.name) && /^\s*javascript:/i.test(a.value))) {
        e.removeAttribute(a.name);
      }
    }
  }
  for (const img of c.querySelectorAll('img[src^="/api/part?"]')) {
    const u = new URL(img.getAttribute('src'), location.origin);
    img.setAttribute('src', apiUrl('/api/part', Object.fromEntries(u.searchParams)));
    img.setAttribute('loading', 'lazy');
  }
  return c;
}

export function flowView(body, rec) {
  const doc = el('div', { className: 'flow' });
  doc.append(adopt(rec.html || ''));
  body.append(doc);
  // Every block is marked on its own, so a split hit's number is unique only within its block.
  const blockOf = (m) => Number(m.closest('.b')?.dataset.b ?? -1);
  const marks = hitGroups(doc, blockOf);
  const blocks = marks.map((g) => blockOf(g[0]));
  let cur = -1;
  function go(k) {
    markCurrent(marks[cur], marks[k]);
    cur = k;
    const top = marks[k][0].getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
    body.scrollTop = Math.max(0, top - body.clientHeight / 3);
    return k;
  }
  return {
    count: () => marks.length,
    place: (k) => hitPlace(marks[k]),
    go,
    // The nth hit from the start of block `loc` (the segment's first block); else the block itself.
    start(loc, nth) {
      const k = blocks.findIndex((b) => b >= loc);
      if (k >= 0) return go(Math.min(marks.length - 1, k + nth));
      const b = doc.querySelector(`.b[data-b="${Number(loc)}"]`);
      if (b) body.scrollTop = b.offsetTop - doc.offsetTop;
      return -1;
    },
    dispose() {},
  };
}
