// The result list: one row per file with its name, folder, type, size, date, pages and up to four
// snippets. Rows are built a chunk at a time near the viewport. One row is selected; arrows move
// the selection and Enter or a click opens the preview at the clicked snippet's place.
import { $, el, appendMarked, fmtSize, fmtDate, fmtCount, folderOf, lazyList } from './dom.js';
import { state, on, emit } from './state.js';
import { TYPES } from './search.js';

const TYPE_LABEL = Object.fromEntries(TYPES);
let items = [];
let list = null;
let selected = -1;

export function initResults() {
  on('searching', () => $('summary').classList.add('busy'));
  on('results', show);
  on('mode', (m) => { $('results').hidden = m !== 'files'; });
  show({ empty: true });
}

function show(detail) {
  const box = $('results');
  const summary = $('summary');
  summary.classList.remove('busy');
  if (list) list.dispose();
  list = null;
  box.replaceChildren();
  // Which query the list shows (tests and the benchmark wait on it).
  box.dataset.q = detail.empty ? '' : detail.query ?? '';
  items = [];
  selected = -1;
  if (detail.empty) {
    summary.replaceChildren();
    box.append(emptyState('Type to search your folders.',
      'Words match their beginnings; use "quotes" for phrases, -word to exclude, OR for either.'));
    return;
  }
  if (detail.error) {
    summary.replaceChildren();
    box.append(el('div', { className: 'state error', attrs: { role: 'alert' } },
      el('p', { text: 'The search failed.' }), el('p', { className: 'detail', text: detail.error })));
    return;
  }
  const a = detail.answer;
  items = a.results || [];
  summary.replaceChildren(...[
    el('span', { text: `${fmtCount(a.total_files, 'file', 'files')}, ${fmtCount(a.total_hits, 'match', 'matches')}` }),
    el('span', { className: 'ms', text: ` · ${Number(a.ms).toFixed(1)} ms` }),
    a.total_files > items.length ? el('span', { text: ` · best ${items.length} shown` }) : null,
    a.fts ? el('span', { className: 'fts', attrs: { title: 'The expression the index was searched with' } },
      ' · searched as ', el('code', { text: a.fts })) : null].filter(Boolean));
  if (!items.length) {
    box.append(emptyState(`Nothing found for “${detail.query.trim()}”.`,
      state.types.size || state.root ? 'Type or folder filters are on: try without them.'
        : 'Check the spelling, or try fewer or shorter words.'));
    return;
  }
  list = lazyList(box, items, row, { chunk: 20, root: box });
}

function emptyState(title, hint) {
  return el('div', { className: 'state' }, el('p', { className: 'title', text: title }),
    el('p', { className: 'detail', text: hint }));
}

function row(r, i) {
  const hits = (r.hits || []).filter((h) => h.snippet);
  const meta = [folderOf(r.path), TYPE_LABEL[r.type] || r.type, fmtSize(r.size), fmtDate(r.mtime)];
  if (r.kind === 'paged' && r.pages) meta.push(fmtCount(r.pages, 'page', 'pages'));
  const li = el('div', {
    className: 'result',
    attrs: { role: 'option', id: `r${i}`, 'aria-selected': 'false', tabindex: '-1' },
    dataset: { i: String(i) },
    on: { click: (e) => { select(i, false); const s = e.target.closest('[data-loc]'); openRow(i, s ? Number(s.dataset.loc) : undefined, s ? 0 : undefined); } },
  },
  el('div', { className: 'r-head' },
    el('span', { className: 'r-name', text: r.name, attrs: { dir: 'auto' } }),
    el('span', { className: `badge t-${r.type}`, text: r.ext || r.type }),
    r.name_match ? el('span', { className: 'badge', text: 'name', attrs: { title: 'The file name matches' } }) : null,
    r.nsegs > hits.length ? el('span', { className: 'more', text: `${r.nsegs} places` }) : null),
  el('div', { className: 'r-meta', attrs: { dir: 'auto' } }, meta.filter(Boolean).join(' · ')));
  for (const h of hits.slice(0, 4)) {
    const p = el('p', { className: 'snip', attrs: { dir: 'auto' }, dataset: { loc: String(h.loc) } });
    if (h.loc >= 0) p.append(el('span', { className: 'loc', text: locLabel(r, h.loc) }));
    appendMarked(p, h.snippet);
    li.append(p);
  }
  return li;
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
// The kind of a listed file ('paged', 'flow', 'web'), or undefined when it is not listed.
export function kindOf(id) { return items.find((r) => r.id === id)?.kind; }

// Opens the row's preview at `loc`, by default the first shown hit (a name-only hit opens at 0).
function openRow(i, loc, nth = 0) {
  const r = items[i];
  if (loc === undefined) loc = r.hits?.length ? r.hits[0].loc : 0;
  if (selected !== i) select(i, false);
  emit('open', { id: r.id, loc: Math.max(0, loc), nth, name: r.name, kind: r.kind });
}
