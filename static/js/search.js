// The query box and its filters: searches as the user types, a short pause after the last key.
// Every search carries a sequence number and an abort signal, so a slower, older answer never
// overwrites a newer one.
import { get, ApiError } from './api.js';
import { $, el } from './dom.js';
import { state, emit, on, queryParams, painted } from './state.js';

export const TYPES = [
  ['pdf', 'PDF'], ['word', 'Word'], ['sheet', 'Sheets'], ['slides', 'Slides'],
  ['ebook', 'E-books'], ['web', 'Web & mail'], ['image', 'Images'], ['text', 'Text & code'],
];
const DEBOUNCE_MS = 140;

let seq = 0;
let inflight = null;
let timer = 0;

export function initSearch() {
  const q = $('q');
  q.addEventListener('input', () => schedule());
  $('search-form').addEventListener('submit', (e) => { e.preventDefault(); run(); });
  $('prefix').addEventListener('change', () => { state.prefix = $('prefix').checked; run(); });
  $('root-filter').addEventListener('change', () => { state.root = Number($('root-filter').value) || 0; run(); });

  const chips = $('chips');
  for (const [type, label] of TYPES) {
    chips.append(el('button', {
      className: 'chip', text: label,
      attrs: { type: 'button', 'aria-pressed': 'false', 'data-type': type, title: `Only ${label}` },
      on: {
        click: (e) => {
          const b = e.currentTarget;
          if (state.types.has(type)) state.types.delete(type); else state.types.add(type);
          b.setAttribute('aria-pressed', String(state.types.has(type)));
          run();
        },
      },
    }));
  }
  for (const b of document.querySelectorAll('[data-mode]')) {
    b.addEventListener('click', () => setMode(b.dataset.mode));
  }
  on('status', (s) => fillRoots(s.roots));
  on('run-finished', () => { if (state.q.trim()) run({ quiet: true }); });
}

export function setMode(mode) {
  state.mode = mode;
  for (const b of document.querySelectorAll('[data-mode]')) {
    b.setAttribute('aria-pressed', String(b.dataset.mode === mode));
  }
  emit('mode', mode);
  run();
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(run, DEBOUNCE_MS);
}

// Runs the current query now; the listing mode hands the query to the context module instead.
// Names this page to the server: a newer search from the same page stops the one still running
// there (it answers 409, which the sequence check below drops anyway).
const PAGE = Array.from(crypto.getRandomValues(new Uint8Array(9)),
  (b) => b.toString(16).padStart(2, '0')).join('');

export async function run({ quiet = false } = {}) {
  clearTimeout(timer);
  state.q = $('q').value;
  const mine = ++seq;
  if (inflight) inflight.abort();
  inflight = null;
  if (!state.q.trim()) { emit('results', { empty: true }); return; }
  if (state.mode === 'context') { emit('context-query', { seq: mine }); return; }
  const ctl = new AbortController();
  inflight = ctl;
  if (!quiet) emit('searching');
  const t0 = performance.now();
  try {
    const ans = await get('/api/search', { ...queryParams(), limit: 300, page: PAGE }, ctl.signal);
    if (mine !== seq) return;
    const apiMs = performance.now() - t0;
    const r0 = performance.now();
    emit('results', { answer: ans, query: state.q });
    painted('results', { t0, apiMs, serverMs: ans.ms, q: state.q, renderMs: performance.now() - r0 });
  } catch (e) {
    if (e.name === 'AbortError' || mine !== seq) return;
    emit('results', { error: e instanceof ApiError ? e.message : String(e), query: state.q });
  } finally {
    if (inflight === ctl) inflight = null;
  }
}

// Keeps the folder filter in step with the roots; the choice survives while its root exists.
function fillRoots(roots) {
  const sel = $('root-filter');
  const key = JSON.stringify(roots.map((r) => [r.id, r.path]));
  if (sel.dataset.key === key) return;
  sel.dataset.key = key;
  const keep = state.root;
  sel.replaceChildren(el('option', { text: 'All folders', attrs: { value: '0' } }));
  for (const r of roots) sel.append(el('option', { text: r.path, attrs: { value: String(r.id) } }));
  if (roots.some((r) => r.id === keep)) sel.value = String(keep);
  else if (keep) { state.root = 0; sel.value = '0'; }
}
