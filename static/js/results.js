// The result list: one row per file with its name, folder, type, size, date, matching pages or
// sections and up to four snippets, and the row's own actions (copy path, open, open with, show
// in folder).
// Rows are built a chunk at a time near the viewport; "Show more" asks for the next page. One row
// is selected; arrows move the selection and Enter or a click opens the preview at the clicked
// snippet's place.
import { post } from './api.js';
import { $, el, appendMarked, fmtSize, fmtDate, fmtCount, folderOf, lazyList } from './dom.js';
import { state, filtered } from './state.js';
import { on, emit } from './events.js';
import { nextPage } from './search.js';
import { TYPE_LABEL } from './types.js';
import { callError } from './messages.js';
import { copyText } from './clipboard.js';
import { toggleOpenWith, closeOpenWith } from './open_with.js';
import { setSummary, summaryBusy } from './summary.js';

let items = [];
let list = null;
let selected = -1;
let answer = null; // the first page's answer
let moreRow = null;
let noFolders = false;
let generation = 0; // changes whenever the list is built anew
let loading = false; // a next page is on its way
let heldQuiet = null; // a quiet refresh that came meanwhile, shown once the page is in

export function initResults() {
  on('searching', () => summaryBusy(true));
  on('results', show);
  on('mode', (m) => { $('results').hidden = m !== 'files'; $('result-tools').hidden = m !== 'files'; });
  on('status', (s) => {
    const none = !s.roots.length;
    if (none === noFolders) return;
    noFolders = none;
    if (!state.q.trim()) show({ empty: true });
  });
  show({ empty: true });
}

export function currentResults() { return { answer, items }; }

// A quiet refresh (a run ended, files changed) that finds what the list already shows: same totals,
// same files in the same state in the same places. The list is then left alone, with its loaded
// pages, its selection and the preview, so a refresh never moves things under the user's hands.
function sameList(detail) {
  if (!detail.quiet || !answer || !detail.answer || detail.query !== $('results').dataset.q) return false;
  const a = detail.answer;
  if (a.total_files !== answer.total_files || a.total_hits !== answer.total_hits) return false;
  const fresh = a.results || [];
  if (fresh.length > items.length) return false;
  return fresh.every((r, i) => {
    const o = items[i];
    return r.id === o.id && r.mtime === o.mtime && r.size === o.size && r.nsegs === o.nsegs;
  });
}

function show(detail) {
  const box = $('results');
  summaryBusy(false);
  heldQuiet = null;
  // A quiet refresh waits for the next page the user asked for, so it never drops that page; it
  // then finds the list as shown (and leaves it) unless the files really changed.
  if (detail.quiet && loading) { heldQuiet = detail; return; }
  if (sameList(detail)) return;
  generation++;
  closeOpenWith();
  if (list) list.dispose();
  list = null;
  box.replaceChildren();
  moreRow = null;
  // Which query the list shows (tests and the benchmark wait on it).
  box.dataset.q = detail.empty ? '' : detail.query ?? '';
  items = [];
  answer = null;
  selected = -1;
  $('export-csv').disabled = $('export-html').disabled = true;
  if (detail.empty) {
    setSummary();
    box.append(noFolders ? firstRun()
      : emptyState('Type to search your folders.',
        'Words match their beginnings; use "quotes" for phrases, -word to exclude, OR for either.'));
    return;
  }
  if (detail.error) {
    setSummary();
    box.append(el('div', { className: 'state error', attrs: { role: 'alert' } },
      el('p', { text: 'The search failed.' }), el('p', { className: 'detail', text: callError(detail.error), attrs: { title: detail.error } })));
    return;
  }
  const a = detail.answer;
  answer = a;
  items = [...(a.results || [])];
  showCounts(a.type_counts);
  setSummary(...summaryParts(a));
  if (!items.length) {
    if (noFolders) setSummary();
    box.append(noFolders ? firstRun() : nothingFound(detail.query));
    return;
  }
  $('export-csv').disabled = $('export-html').disabled = false;
  moreRow = el('div', { className: 'more-row' });
  box.append(moreRow);
  list = lazyList(box, items, row, { chunk: 20, root: box, tail: moreRow });
  updateMore();
}

function summaryParts(a) {
  const shown = items.length;
  const parts = [
    el('span', { className: 'files', text: fmtCount(a.total_files, 'file', 'files') }),
    el('span', {
      className: 'hits', text: ` · ${fmtCount(a.total_hits, 'matching page or section', 'matching pages or sections')}`,
      attrs: { title: 'Pages (of paged documents) and sections (of other files) where the words occur; a file\'s name counts as one. The preview counts each occurrence.' },
    }),
    el('span', { className: 'ms', text: ` · ${Number(a.ms).toFixed(1)} ms` }),
  ];
  if (a.total_files > shown) parts.push(el('span', { className: 'shown', text: ` · ${shown.toLocaleString()} shown` }));
  if (a.bounded) {
    parts.push(el('span', {
      className: 'bounded', text: ' · order approximate further down',
      attrs: { title: 'So many files match that only the first part of the list was ranked exactly; every file is still listed and counted.' },
    }));
  }
  // The expression only when the index did not take what was typed as it stood.
  if (a.fallback && a.fts) {
    parts.push(el('span', { className: 'fts', attrs: { title: 'The query could not be read as written, so its plain words were searched' } },
      ' · searched as the words ', el('code', { text: a.fts })));
  }
  return parts;
}

// Number of matching files per type on the chips, when the answer brought them.
function showCounts(counts) {
  for (const b of document.querySelectorAll('.chip[data-type]')) {
    const c = b.querySelector('.chip-count');
    const n = counts ? counts[b.dataset.type] ?? 0 : null;
    c.textContent = n === null ? '' : n.toLocaleString();
    b.classList.toggle('zero', n === 0);
  }
}

function updateMore() {
  if (!moreRow) return;
  const left = (answer?.total_files ?? 0) - items.length;
  moreRow.replaceChildren();
  if (left <= 0) return;
  const b = el('button', {
    className: 'more-button', attrs: { type: 'button', id: 'more-results' },
    text: `Show more (${left.toLocaleString()} more ${left === 1 ? 'file' : 'files'})`,
    on: { click: () => loadMore(b) },
  });
  moreRow.append(b);
}

async function loadMore(button) {
  button.disabled = true;
  button.textContent = 'Loading…';
  const gen = generation;
  let a;
  loading = true;
  try {
    a = await nextPage(items.length);
  } catch (e) {
    loading = false;
    if (showHeld()) return;
    if (gen !== generation) return;
    button.disabled = false;
    button.textContent = 'Show more';
    moreRow.append(el('span', { className: 'error', text: ` ${callError(e.message)}`, attrs: { title: e.message } }));
    return;
  }
  loading = false;
  if (!a || !answer || gen !== generation) { showHeld(); return; }
  const seen = new Set(items.map((r) => r.id));
  const fresh = (a.results || []).filter((r) => !seen.has(r.id));
  if (!fresh.length) {
    // An application that pages nothing (it answered the first page again): say so, once.
    moreRow.replaceChildren(el('span', { className: 'hint', text: 'The rest of the list cannot be shown by this version of the application.' }));
    showHeld();
    return;
  }
  items.push(...fresh);
  answer.total_files = Math.max(answer.total_files, a.total_files ?? 0);
  list.grow();
  setSummary(...summaryParts(answer));
  updateMore();
  showHeld();
}

// Shows the quiet refresh held while a page was loading; true when there was one.
function showHeld() {
  const d = heldQuiet;
  heldQuiet = null;
  if (d) show(d);
  return !!d;
}

function emptyState(title, hint) {
  return el('div', { className: 'state' }, el('p', { className: 'title', text: title }),
    el('p', { className: 'detail', text: hint }));
}

function nothingFound(query) {
  const box = el('div', { className: 'state' }, el('p', { className: 'title', text: `Nothing found for “${query.trim()}”.` }));
  if (filtered()) {
    box.append(el('p', { className: 'detail', text: 'Filters are on (type, folder, date or size): the words may be in files they leave out.' }),
      el('button', { text: 'Search without filters', attrs: { type: 'button', id: 'clear-filters' }, on: { click: () => emit('clear-filters') } }));
  } else {
    box.append(el('p', { className: 'detail', text: 'Check the spelling, or try fewer or shorter words.' }));
  }
  return box;
}

// No folder is indexed yet: the one thing to do is to add one.
function firstRun() {
  return el('div', { className: 'state first-run' },
    el('p', { className: 'title', text: 'No folders are indexed yet.' }),
    el('p', { className: 'detail', text: 'Choose a folder with your documents; its files are indexed and can be searched as soon as they are read.' }),
    el('p', {},
      el('button', { className: 'primary', text: 'Choose a folder…', attrs: { type: 'button', id: 'first-pick' }, on: { click: () => emit('pick-folder') } }),
      ' ',
      el('button', { className: 'linklike', text: 'or type its path', attrs: { type: 'button' }, on: { click: () => emit('go-folders') } })));
}

function metaLine(r) {
  const meta = [folderOf(r.path), TYPE_LABEL[r.type] || r.type, fmtSize(r.size), fmtDate(r.mtime)];
  if (r.kind === 'paged' && r.pages) meta.push(fmtCount(r.pages, 'page', 'pages'));
  return meta.filter(Boolean).join(' · ');
}

// "3 matching pages" for paged files, "3 matching sections" for the others.
export function segLabel(r, n = r.nsegs) {
  return r.kind === 'paged' ? fmtCount(n, 'matching page', 'matching pages') : fmtCount(n, 'matching section', 'matching sections');
}

function action(text, title, fn) {
  return el('button', {
    className: 'r-act', text, attrs: { type: 'button', title },
    on: { click: (e) => { e.stopPropagation(); fn(e.currentTarget); } },
  });
}

function row(r, i) {
  const hits = (r.hits || []).filter((h) => h.snippet);
  const li = el('div', {
    className: 'result',
    attrs: { role: 'option', id: `r${i}`, 'aria-selected': 'false', tabindex: '-1' },
    dataset: { i: String(i), id: String(r.id) },
    on: { click: (e) => { select(i, false); const s = e.target.closest('[data-loc]'); openRow(i, s ? Number(s.dataset.loc) : undefined, s ? 0 : undefined); } },
  },
  el('div', { className: 'r-head' },
    el('span', { className: 'r-name', text: r.name, attrs: { dir: 'auto' } }),
    el('span', { className: `badge t-${r.type}`, text: r.ext || r.type }),
    r.name_match ? el('span', { className: 'badge', text: 'name', attrs: { title: 'The file name matches' } }) : null,
    r.nsegs > 0 ? el('span', {
      className: 'more', text: segLabel(r),
      attrs: { title: 'Pages or sections where the words occur; the preview counts every occurrence' },
    }) : null,
  ),
  el('div', { className: 'r-line' },
    el('span', { className: 'r-meta', text: metaLine(r), attrs: { dir: 'auto', title: r.path } }),
    el('span', { className: 'r-actions' },
      action('Copy path', `Copy ${r.path}`, (b) => copyPath(r, b)),
      action('Open', 'Open with its application', (b) => openFile(r, false, b)),
      openWithAction(r),
      action('Show in folder', 'Show the file in its folder', (b) => openFile(r, true, b)))));
  for (const h of hits.slice(0, 4)) {
    const p = el('p', { className: 'snip', attrs: { dir: 'auto' }, dataset: { loc: String(h.loc) } });
    if (h.loc >= 0) p.append(el('span', { className: 'loc', text: locLabel(r, h.loc) }));
    appendMarked(p, h.snippet);
    li.append(p);
  }
  return li;
}

// "Open with…": a menu of the applications the system offers for the file.
function openWithAction(r) {
  const b = action('Open with…', 'Choose the application to open it with',
    (button) => toggleOpenWith(r, button, (text, bad, title) => { flash(button, text, bad); if (title) button.title = title; }));
  b.classList.add('r-openwith');
  b.setAttribute('aria-haspopup', 'menu');
  b.setAttribute('aria-expanded', 'false');
  return b;
}

// A moment's word beside the button that was pressed.
function flash(button, text, bad = false) {
  const was = button.dataset.label || button.textContent;
  button.dataset.label = was;
  button.textContent = text;
  button.classList.toggle('bad', bad);
  setTimeout(() => { button.textContent = was; button.classList.remove('bad'); }, 1800);
}

async function copyPath(r, b) {
  flash(b, (await copyText(r.path)) ? 'Copied' : 'Copy failed', false);
}

async function openFile(r, reveal, b) {
  try {
    await post('/api/open', { id: r.id, reveal });
    flash(b, reveal ? 'Shown' : 'Opened');
  } catch (e) {
    flash(b, e.status === 404 ? 'Not there any more' : 'Failed', true);
    b.title = callError(e.message);
  }
}

export function locLabel(r, loc) {
  if (loc < 0) return 'name';
  return r.kind === 'paged' ? `p. ${loc + 1}` : `§ ${loc + 1}`;
}

export function select(i, scroll = true) {
  if (!items.length) return;
  i = Math.max(0, Math.min(items.length - 1, i));
  list.ensure(i);
  const box = $('results');
  box.querySelector('.result[aria-selected="true"]')?.setAttribute('aria-selected', 'false');
  selected = i;
  const node = box.querySelector(`#r${i}`);
  node.setAttribute('aria-selected', 'true');
  box.setAttribute('aria-activedescendant', node.id);
  if (scroll) node.scrollIntoView({ block: 'nearest' });
}

export function moveSelection(delta) { select(selected < 0 ? 0 : selected + delta); }
export function openSelected() { if (items.length) openRow(selected < 0 ? 0 : selected); }
export function hasResults() { return items.length > 0; }
export function hasSelection() { return selected >= 0; }
// Whether file `id` is in the list now shown.
export function isListed(id) { return items.some((r) => r.id === id); }
// The kind of a listed file ('paged', 'flow', 'web'), or undefined when it is not listed.
export function kindOf(id) { return items.find((r) => r.id === id)?.kind; }

// Opens the row's preview at `loc`, by default the first shown hit (a name-only hit opens at 0).
function openRow(i, loc, nth = 0) {
  const r = items[i];
  if (loc === undefined) loc = r.hits?.length ? r.hits[0].loc : 0;
  if (selected !== i) select(i, false);
  emit('open', { id: r.id, loc: Math.max(0, loc), nth, name: r.name, kind: r.kind });
  emit('settled');
}
