// The query box and its filters: searches as the user types, a short pause after the last key.
// Every search carries a sequence number and an abort signal, so a slower, older answer never
// overwrites a newer one. The search lives in the address (address.js); one the user settles on
// is kept among the recent searches and gets a history entry of its own.
import { get } from './api.js';
import { $, el } from './dom.js';
import { state, queryParams, sortParams, painted, SORT_DIR } from './state.js';
import { emit, on } from './events.js';
import { readAddress, writeAddress, settleAddress } from './address.js';
import { initRecent, remember } from './recent.js';
import { TYPES } from './types.js';

const DEBOUNCE_MS = 140;
// A search left alone this long counts as settled: remembered, and its own history entry.
const SETTLE_MS = 1500;
export const PAGE_SIZE = 300;
// How often the list follows a run that adds files.
const LIVE_MS = 2500;
// The most paths a run's status names (`changed`); a full list may leave some out.
const CHANGED_MAX = 200;

let seq = 0;
let inflight = null;
let timer = 0;
let settleTimer = 0;
let urlPrefix = false; // the address chose the prefix setting, so the stored default does not
let showRecent = () => {};

export function initSearch() {
  const q = $('q');
  q.addEventListener('input', () => schedule());
  $('search-form').addEventListener('submit', (e) => { e.preventDefault(); run(); settle(); });
  $('prefix').addEventListener('change', () => { state.prefix = $('prefix').checked; urlPrefix = true; run(); });
  $('root-filter').addEventListener('change', () => { state.root = Number($('root-filter').value) || 0; run(); });

  const chips = $('chips');
  for (const [type, label] of TYPES) {
    chips.append(el('button', {
      className: 'chip',
      attrs: { type: 'button', 'aria-pressed': 'false', 'data-type': type, title: `Only ${label}` },
      on: {
        click: () => {
          if (state.types.has(type)) state.types.delete(type); else state.types.add(type);
          syncControls();
          run();
        },
      },
    }, el('span', { className: 'chip-label', text: label }), el('span', { className: 'chip-count' })));
  }
  for (const b of document.querySelectorAll('[data-mode]')) {
    b.addEventListener('click', () => setMode(b.dataset.mode));
  }
  initFilterControls();
  showRecent = initRecent((s) => { q.value = s; run(); settle(); });

  urlPrefix = readAddress();
  syncControls();
  addEventListener('popstate', () => {
    urlPrefix = readAddress() || urlPrefix;
    syncControls();
    emit('mode', state.mode);
    run({ fromHistory: true });
  });
  let first = true;
  on('status', (s) => {
    if (first) defaultPrefix(s.settings.prefix);
    first = false;
    fillRoots(s.roots);
  });
  on('run-finished', async (s) => {
    if (!state.q.trim()) return;
    if (!s.status.live) { run({ quiet: true }); return; }
    // A run of changed files: the list is asked again when it shows one of them, or when it is
    // at rest (a new file may match); never under the user's hands otherwise.
    if ($('q').value !== state.q) return;
    const changed = new Set(s.status.changed || []);
    // Imported here: the result list imports this module, and needs it first.
    const { currentResults } = await import('./results.js');
    const shown = currentResults().items.some((it) => changed.has(it.path));
    if (shown || changed.size >= CHANGED_MAX || listAtRest()) run({ quiet: true, fromHistory: true });
  });
  // While a run adds files, the list follows them, unless the user is working with it.
  let lastLive = 0;
  on('run-progress', () => {
    const now = performance.now();
    if (!state.q.trim() || $('q').value !== state.q || inflight || now - lastLive < LIVE_MS) return;
    if (!listAtRest()) return;
    lastLive = now;
    run({ quiet: true, fromHistory: true });
  });
  on('settled', settle);
  on('clear-filters', () => {
    state.types.clear();
    state.root = 0;
    state.date = state.size = state.from = state.to = state.minKb = state.maxKb = '';
    $('root-filter').value = '0';
    syncControls();
    run();
  });
  if (state.q.trim() || state.mode !== 'files') {
    emit('mode', state.mode);
    run({ fromHistory: true });
  }
}

// The result list is shown and the user is not working with it: at its top, nothing selected, no
// preview open.
function listAtRest() {
  if (state.mode !== 'files' || document.body.classList.contains('with-preview')) return false;
  const box = $('results');
  return !(box.scrollTop > 0 || box.querySelector('[aria-selected="true"]'));
}

// The stored prefix choice is the query box's starting point, unless the address made its own.
function defaultPrefix(prefix) {
  if (urlPrefix) return;
  state.prefix = !!prefix;
  $('prefix').checked = state.prefix;
}

function initFilterControls() {
  const date = $('date-filter');
  const size = $('size-filter');
  const rangeChanged = () => { if (state.date === 'range') run(); };
  date.addEventListener('change', () => {
    state.date = date.value;
    syncControls();
    if (state.date === 'range' && !state.from && !state.to) $('date-from').focus();
    else run();
  });
  for (const [id, key] of [['date-from', 'from'], ['date-to', 'to']]) {
    $(id).addEventListener('change', () => { state[key] = $(id).value; rangeChanged(); });
  }
  size.addEventListener('change', () => {
    state.size = size.value;
    syncControls();
    if (state.size === 'range' && !state.minKb && !state.maxKb) $('size-min').focus();
    else run();
  });
  for (const [id, key] of [['size-min', 'minKb'], ['size-max', 'maxKb']]) {
    $(id).addEventListener('change', () => {
      const v = $(id).value.trim();
      // Only whole or decimal numbers of KB, never below zero, are kept.
      state[key] = /^\d+(\.\d+)?$/.test(v) ? v : '';
      $(id).value = state[key];
      if (state.size === 'range') run();
    });
  }
  $('sort').addEventListener('change', () => { state.sort = $('sort').value; state.dir = ''; syncControls(); run(); });
  $('sort-dir').addEventListener('click', () => {
    const now = state.dir || SORT_DIR[state.sort];
    state.dir = now === 'asc' ? 'desc' : 'asc';
    syncControls();
    run();
  });
}

// Sets every control from the state (after the address was read, or a chip was pressed).
export function syncControls() {
  $('q').value = state.q;
  $('prefix').checked = state.prefix;
  for (const b of document.querySelectorAll('.chip[data-type]')) {
    b.setAttribute('aria-pressed', String(state.types.has(b.dataset.type)));
  }
  for (const b of document.querySelectorAll('[data-mode]')) {
    b.setAttribute('aria-pressed', String(b.dataset.mode === state.mode));
  }
  $('date-filter').value = state.date;
  $('date-range').hidden = state.date !== 'range';
  $('date-from').value = state.from;
  $('date-to').value = state.to;
  $('size-filter').value = state.size;
  $('size-range').hidden = state.size !== 'range';
  $('size-min').value = state.minKb;
  $('size-max').value = state.maxKb;
  $('sort').value = state.sort;
  const dir = state.dir || SORT_DIR[state.sort];
  const b = $('sort-dir');
  const words = {
    relevance: ['worst first', 'best first'], date: ['oldest first', 'newest first'],
    name: ['A to Z', 'Z to A'], size: ['smallest first', 'largest first'], type: ['A to Z', 'Z to A'],
  }[state.sort];
  b.textContent = dir === 'asc' ? '↑' : '↓';
  b.title = b.ariaLabel = `Order: ${dir === 'asc' ? words[0] : words[1]} (click to reverse)`;
  b.setAttribute('aria-label', b.title);
  const sel = $('root-filter');
  if ([...sel.options].some((o) => o.value === String(state.root))) sel.value = String(state.root);
}

export function setMode(mode) {
  state.mode = mode;
  syncControls();
  emit('mode', mode);
  run();
}

// A search after a pause in typing; none when the text comes back to the query already shown.
function schedule() {
  clearTimeout(timer);
  timer = setTimeout(() => {
    if ($('q').value !== state.q || $('results').dataset.q !== state.q) run();
  }, DEBOUNCE_MS);
}

// True while the list does not yet show the text in the query box: typed and not searched for,
// or searched for and not answered yet.
export function typedAhead() {
  return $('q').value !== state.q || (state.mode === 'files' && !!state.q.trim() && $('results').dataset.q !== state.q);
}

// Resolves once the list shows the query in the box (searching for it now if need be).
export function whenShown() {
  return $('q').value !== state.q ? run() : lastRun;
}
let lastRun = Promise.resolve();

// The user settled on the current search: it is remembered and gets a history entry.
function settle() {
  clearTimeout(settleTimer);
  if (!state.q.trim()) return;
  remember(state.q);
  settleAddress();
}

// Names this page to the server: a newer search (or listing) from the same page stops the one
// still running there (it answers 409, which the sequence checks drop anyway).
export const PAGE = Array.from(crypto.getRandomValues(new Uint8Array(9)),
  (b) => b.toString(16).padStart(2, '0')).join('');

// Runs the current query now; the listing mode hands the query to the context module instead.
export function run(opts) {
  lastRun = runNow(opts);
  return lastRun;
}

async function runNow({ quiet = false, fromHistory = false } = {}) {
  clearTimeout(timer);
  clearTimeout(settleTimer);
  if (!fromHistory) state.q = $('q').value;
  writeAddress();
  const mine = ++seq;
  if (inflight) inflight.abort();
  inflight = null;
  showRecent();
  if (!state.q.trim()) { emit('results', { empty: true }); return; }
  if (!fromHistory && !quiet) settleTimer = setTimeout(settle, SETTLE_MS);
  if (state.mode === 'context') { emit('context-query', { seq: mine, quiet }); return; }
  const ctl = new AbortController();
  inflight = ctl;
  if (!quiet) emit('searching');
  const t0 = performance.now();
  try {
    const ans = await get('/api/search', {
      ...queryParams(), ...sortParams(), limit: PAGE_SIZE, counts: '1', page: PAGE,
    }, ctl.signal);
    if (mine !== seq) return;
    const apiMs = performance.now() - t0;
    const r0 = performance.now();
    emit('results', { answer: ans, query: state.q, quiet });
    painted('results', { t0, apiMs, serverMs: ans.ms, q: state.q, renderMs: performance.now() - r0 });
  } catch (e) {
    if (e.name === 'AbortError' || mine !== seq) return;
    emit('results', { error: e.message, query: state.q });
  } finally {
    if (inflight === ctl) inflight = null;
  }
}

// The next page of the current search, from `offset`; resolves to the answer, or null when a
// newer search has started meanwhile.
// The next page of the list shown. Its request has a name of its own, so that a quiet refresh of
// the first page does not stop it on the server; the result list drops an answer that comes after
// the list was built anew.
export async function nextPage(offset) {
  return get('/api/search', {
    ...queryParams(), ...sortParams(), limit: PAGE_SIZE, offset, page: `${PAGE}-more`,
  });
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
  else if (keep) { state.root = 0; sel.value = '0'; run(); }
}
