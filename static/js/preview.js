// The preview beside the results: asks for one file's preview record for the current query and
// hands it to the view of its kind (paged, flow, web). Owns the occurrence counter, next/previous,
// the zoom controls of paged views, the notice, and the open and show-in-folder buttons. A view
// is {count(), go(i), start(loc, nth), dispose()}; it may have place(i), where occurrence i was
// found when that is not the visible text, and a paged one also has {zoom(z), zoomState()}.
// A new query closes a preview opened for an older one.
import { get, post } from './api.js';
import { $, el } from './dom.js';
import { state, painted } from './state.js';
import { on } from './events.js';
import { pagedView, pageImage } from './paged_view.js';
import { kindOf, isListed } from './results.js';
import { flowView } from './flow_view.js';
import { webView } from './web_view.js';
import { callError, previewError, noticeText } from './messages.js';

let seq = 0;
let current = null; // {id, q, view, index}

export function initPreview() {
  on('open', (d) => openPreview(d.id, d.loc, d.nth, d.name, d.kind));
  on('results', (d) => {
    if (!current) return;
    if (d.empty || d.error || d.query !== current.q || !isListed(current.id)) closePreview({ focus: false });
  });
  on('context-query', () => { if (current && state.q !== current.q) closePreview({ focus: false }); });
  $('hit-prev').addEventListener('click', () => step(-1));
  $('hit-next').addEventListener('click', () => step(1));
  $('preview-close').addEventListener('click', () => closePreview());
  $('open-file').addEventListener('click', () => openFile(false));
  $('reveal-file').addEventListener('click', () => openFile(true));
  $('zoom-in').addEventListener('click', () => zoom('in'));
  $('zoom-out').addEventListener('click', () => zoom('out'));
  $('zoom-width').addEventListener('click', () => zoom('width'));
  $('zoom-page').addEventListener('click', () => zoom('page'));
}

export function isOpen() { return !$('preview').hidden; }

// Shows the preview pane. The selected row keeps its place on screen although the list narrows.
function showPane() {
  const pane = $('preview');
  if (!pane.hidden) return;
  const box = $('results');
  const row = box.querySelector('.result[aria-selected="true"]');
  const before = row ? row.getBoundingClientRect().top : 0;
  pane.hidden = false;
  $('splitter').hidden = false;
  document.body.classList.add('with-preview');
  if (row) box.scrollTop += row.getBoundingClientRect().top - before;
}

export async function openPreview(id, loc = 0, nth = 0, name = '', kind = kindOf(id)) {
  const mine = ++seq;
  showPane();
  disposeView();
  current = { id, q: state.q, view: null, index: -1 };
  $('preview-name').textContent = name || 'Loading…';
  $('preview-path').textContent = '';
  $('preview-notice').hidden = true;
  $('zoom').hidden = true;
  $('open-file').disabled = $('reveal-file').disabled = false;
  setCounter();
  const body = $('preview-body');
  body.replaceChildren(el('p', { className: 'state', text: 'Loading preview…' }));
  const t0 = performance.now();
  // A paged file opens at the page of `loc` nearly always: its image is asked for now, beside the
  // record, rather than after it; the view takes it if that is the page it opens at.
  const early = kind === 'paged' ? { p: loc, img: pageImage(body, id, loc) } : null;
  let rec;
  try {
    rec = await get('/api/preview', { id, q: state.q, loc, prefix: state.prefix ? '1' : '0' });
  } catch (e) {
    early?.img.removeAttribute('src');
    if (mine !== seq) return;
    body.replaceChildren(el('div', { className: 'state error', attrs: { role: 'alert' } },
      el('p', { text: 'The preview could not be shown.' }),
      el('p', { className: 'detail', text: callError(e.message), attrs: { title: e.message } })));
    return;
  }
  if (mine !== seq || rec.error || rec.type !== 'paged') early?.img.removeAttribute('src');
  if (mine !== seq) return;
  const apiMs = performance.now() - t0;
  if (rec.error) {
    body.replaceChildren(el('div', { className: 'state error', attrs: { role: 'alert' } },
      el('p', { className: 'detail', text: previewError(rec.error), attrs: { title: rec.error } })));
    $('open-file').disabled = $('reveal-file').disabled = true;
    return;
  }
  $('preview-name').textContent = rec.name;
  $('preview-path').textContent = rec.path;
  $('preview-path').title = rec.path;
  if (rec.notice) {
    $('preview-notice').textContent = noticeText(rec.notice);
    $('preview-notice').title = rec.notice;
    $('preview-notice').hidden = false;
  }
  body.replaceChildren();
  body.scrollTop = 0;
  const make = rec.type === 'paged' ? pagedView : rec.type === 'web' ? webView : flowView;
  const b0 = performance.now();
  const onFirstImage = (asked) =>
    painted('page-image', { t0, apiMs, asked: asked - b0, loaded: performance.now() - b0 });
  const view = make(body, rec, { onCount: () => setCounter(), onZoom: showZoom, onFirstImage, early });
  current.view = view;
  current.index = view.start(rec.start ?? loc, nth);
  setCounter();
  showZoom();
  if (rec.type !== 'paged') painted('preview', { t0, apiMs, kind: rec.type });
}

// Closes the preview; the selected row takes the focus back unless `focus` is false (a new query
// closed it while the user types).
export function closePreview({ focus = true } = {}) {
  if (!isOpen()) return;
  ++seq;
  disposeView();
  current = null;
  $('preview').hidden = true;
  $('splitter').hidden = true;
  document.body.classList.remove('with-preview');
  if (focus) document.querySelector('.result[aria-selected="true"]')?.focus();
}

function disposeView() {
  if (current?.view) current.view.dispose();
}

// Moves the current occurrence by `delta`, wrapping at both ends.
export function step(delta) {
  const v = current?.view;
  if (!v || !v.count()) return;
  const n = v.count();
  const i = current.index < 0 ? (delta > 0 ? 0 : n - 1) : (current.index + delta + n) % n;
  const t0 = performance.now();
  current.index = v.go(i);
  setCounter();
  painted('next-hit', { t0 });
}

// Zooms a paged view: 'in', 'out', 'width' or 'page'. Nothing for other views.
export function zoom(how) {
  const v = current?.view;
  if (!v?.zoom) return;
  v.zoom(how);
  showZoom();
}

function showZoom() {
  const v = current?.view;
  $('zoom').hidden = !v?.zoomState;
  if (!v?.zoomState) return;
  const z = v.zoomState();
  $('zoom-level').textContent = `${Math.round(z.percent)}%`;
  $('zoom-width').setAttribute('aria-pressed', String(z.mode === 'width'));
  $('zoom-page').setAttribute('aria-pressed', String(z.mode === 'page'));
}

function setCounter() {
  const n = current?.view ? current.view.count() : 0;
  const i = current?.index ?? -1;
  // An occurrence that is not in the visible text (an image's description) says where it is.
  const place = n && i >= 0 ? current.view.place?.(i) : '';
  $('hit-count').textContent = n ? `${i >= 0 ? i + 1 : '–'} / ${n}${place ? ` · ${place}` : ''}` : '';
  $('hit-count').title = n ? 'Occurrences of the words in this file, counted one by one' : '';
  $('hit-unit').textContent = n === 0 ? 'no occurrences' : place ? '' : n === 1 ? 'occurrence' : 'occurrences';
  $('hit-prev').disabled = $('hit-next').disabled = n === 0;
}

async function openFile(reveal) {
  if (!current) return;
  try {
    await post('/api/open', { id: current.id, reveal });
  } catch (e) {
    const n = $('preview-notice');
    n.textContent = e.status === 404 ? 'The file is no longer where it was indexed.' : callError(e.message);
    n.hidden = false;
  }
}
