// Web pages: the cleaned page with its marks in a frame sandboxed without scripts. The frame keeps
// the page's origin (and nothing else) so that this page can move the `cur` class across marks.
import { el } from './dom.js';
import { hitGroups, markCurrent, hitPlace } from './hits.js';
import { withShowableImages } from './web_images.js';

export function webView(body, rec, { onCount }) {
  const frame = el('iframe', {
    className: 'web',
    attrs: { sandbox: 'allow-same-origin', title: `Web page: ${rec.name}`, referrerpolicy: 'no-referrer' },
  });
  let marks = [];
  let cur = -1;
  let pending = null; // a start asked for before the page was loaded
  function go(k) {
    if (!marks.length) { pending = k; return k; }
    markCurrent(marks[cur], marks[k]);
    cur = k;
    marks[k][0].scrollIntoView({ block: 'center' });
    return k;
  }
  frame.addEventListener('load', () => {
    const d = frame.contentDocument;
    marks = d ? hitGroups(d) : [];
    // Keys pressed while the page in the frame has focus still move between hits.
    d?.addEventListener('keydown', (e) => {
      if (/^[np]$|^Escape$/.test(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        document.dispatchEvent(new KeyboardEvent('keydown', { key: e.key, bubbles: true }));
      }
    });
    onCount();
    if (marks.length) go(Math.min(marks.length - 1, pending ?? 0));
  });
  frame.srcdoc = withShowableImages(rec.html || '');
  body.append(frame);
  return {
    count: () => marks.length,
    place: (k) => hitPlace(marks[k]),
    go,
    start(loc, nth) { pending = nth; return marks.length ? go(Math.min(nth, marks.length - 1)) : 0; },
    dispose() {},
  };
}
