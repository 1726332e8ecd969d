// Small DOM helpers. Text from documents only ever becomes DOM text nodes here, never markup.

// el('div', {className, text, attrs, on, dataset}, ...children): strings become text nodes.
export function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  if (props.className) e.className = props.className;
  if (props.text !== undefined) e.textContent = props.text;
  if (props.attrs) for (const [k, v] of Object.entries(props.attrs)) if (v !== false && v != null) e.setAttribute(k, v === true ? '' : v);
  if (props.dataset) Object.assign(e.dataset, props.dataset);
  if (props.on) for (const [k, v] of Object.entries(props.on)) e.addEventListener(k, v);
  for (const c of children) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

export const $ = (id) => document.getElementById(id);

// Appends a snippet to `parent`: stretches enclosed in U+0002 ... U+0003 become <mark>.
// An unclosed stretch runs to the end of the text.
export function appendMarked(parent, text) {
  const s = String(text ?? '');
  let i = 0;
  while (i < s.length) {
    const open = s.indexOf('\u0002', i);
    if (open < 0) { parent.append(s.slice(i)); break; }
    if (open > i) parent.append(s.slice(i, open));
    let close = s.indexOf('\u0003', open + 1);
    if (close < 0) close = s.length;
    parent.append(el('mark', { text: s.slice(open + 1, close) }));
    i = close + 1;
  }
  // A stray closing mark outside a stretch is not text.
  for (const n of parent.childNodes) if (n.nodeType === 3) n.data = n.data.replace(/\u0003/g, '');
  return parent;
}

const UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB'];
export function fmtSize(n) {
  n = Number(n) || 0;
  let u = 0;
  while (n >= 1024 && u < UNITS.length - 1) { n /= 1024; u++; }
  return u === 0 ? `${n} ${n === 1 ? 'byte' : 'bytes'}` : `${n < 10 ? n.toFixed(1) : Math.round(n)} ${UNITS[u]}`;
}

export function fmtDate(sec) {
  if (!sec) return '';
  const d = new Date(sec * 1000);
  return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

export function fmtCount(n, one, many) {
  return `${Number(n).toLocaleString()} ${n === 1 ? one : many}`;
}

// The folder part of a full path, whichever separator it uses.
export function folderOf(path) {
  const s = String(path || '');
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i > 0 ? s.slice(0, i) : s;
}

export function isEditable(t) {
  return t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName)) &&
    !(t.tagName === 'INPUT' && /^(checkbox|radio|button|submit)$/.test(t.type));
}

// Renders `items` into `container` a chunk at a time: the next chunk only when the end of what is
// shown comes near the viewport, so long lists cost what is seen. `items` may grow afterwards
// (call grow()); rows go before `tail` when one is given. Returns {ensure(i), count(), grow()}.
export function lazyList(container, items, renderItem, { chunk = 40, root = null, tail = null } = {}) {
  let shown = 0;
  const sentinel = el('div', { className: 'sentinel', attrs: { 'aria-hidden': 'true' } });
  const io = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting)) more();
  }, { root, rootMargin: '600px 0px' });
  function place() {
    if (tail && tail.parentNode === container) tail.before(sentinel); else container.append(sentinel);
  }
  function more(upto = shown + chunk) {
    const end = Math.min(items.length, upto);
    const frag = document.createDocumentFragment();
    for (; shown < end; shown++) frag.append(renderItem(items[shown], shown));
    sentinel.before(frag);
    if (shown >= items.length) { io.disconnect(); sentinel.remove(); }
  }
  place();
  more();
  if (shown < items.length) io.observe(sentinel);
  return {
    ensure(i) { if (i >= shown) more(Math.min(items.length, i + chunk)); },
    count: () => shown,
    grow() {
      if (shown >= items.length) return;
      if (!sentinel.isConnected) place();
      more();
      if (shown < items.length) io.observe(sentinel);
    },
    dispose() { io.disconnect(); },
  };
}
