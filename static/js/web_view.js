// Web pages: the cleaned page with its marks in a frame sandboxed without scripts. The frame keeps
// the page's origin (and nothing else) so that this page can move the `cur` class across marks.
import { el } from './dom.js';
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
    if (cur >= 0) marks[cur].classList.remove('cur');
    cur = k;
    marks[k].classList.add('cur');
    marks[k].scrollIntoView({ block: 'center' });
    return k;
  }
  frame.addEventListener('load', () => {
    const d = frame.contentDocument;
    marks = d ? [...d.querySelectorAll('mark.hit')] : [];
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
    go,
    start(loc, nth) { pending = nth; return marks.length ? go(Math.min(nth, marks.length - 1)) : 0; },
    dispose() {},
  };
}
