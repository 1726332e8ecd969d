// The keyword-in-context listing: every occurrence of the query with the words around it,
// grouped by file in search order. A line opens the preview at its place; the listing can become
// a report window, be saved, or (from the report) be opened in the browser.
import { get, ApiError } from './api.js';
import { $, el, fmtCount, lazyList } from './dom.js';
import { state, on, emit, queryParams, painted } from './state.js';
import { openReport, saveReport } from './report.js';

let latest = 0;
let answer = null;
let list = null;

export function initContext() {
  on('context-query', ({ seq }) => load(seq));
  on('results', (d) => { if (d.empty) clear(); });
  on('mode', (m) => {
    $('context').hidden = m !== 'context';
    $('context-tools').hidden = m !== 'context';
  });
  $('context-words').addEventListener('change', () => load(++latest));
  const failed = (e) => $('summary').replaceChildren(el('span', { className: 'error', text: e.message }));
  $('report').addEventListener('click', () => answer && openReport(answer).catch(failed));
  $('save-report').addEventListener('click', () => answer && saveReport(answer).catch(failed));
}

function clear() {
  answer = null;
  if (list) list.dispose();
  list = null;
  $('context').replaceChildren();
  $('report').disabled = $('save-report').disabled = true;
}

async function load(seq) {
  latest = seq;
  const box = $('context');
  $('summary').classList.add('busy');
  const t0 = performance.now();
  let a;
  try {
    a = await get('/api/context', { ...queryParams(), words: $('context-words').value });
  } catch (e) {
    if (seq !== latest) return;
    clear();
    $('summary').classList.remove('busy');
    $('summary').replaceChildren();
    box.append(el('div', { className: 'state error', attrs: { role: 'alert' } },
      el('p', { text: 'The listing failed.' }),
      el('p', { className: 'detail', text: e instanceof ApiError ? e.message : String(e) })));
    return;
  }
  if (seq !== latest) return;
  clear();
  $('summary').classList.remove('busy');
  answer = a;
  const files = a.files || [];
  const total = a.total ?? 0;
  $('summary').replaceChildren(el('span', {
    text: `${fmtCount(total, 'occurrence', 'occurrences')} in ${fmtCount(files.length, 'file', 'files')}`,
  }));
  if (!files.length) {
    box.append(el('div', { className: 'state' }, el('p', { className: 'title', text: `No occurrences of “${state.q.trim()}”.` })));
    return;
  }
  $('report').disabled = $('save-report').disabled = false;
  list = lazyList(box, files, fileBlock, { chunk: 15, root: box });
  painted('context', { t0, apiMs: performance.now() - t0 });
}

function fileBlock(f) {
  const sec = el('section', { className: 'kwic-file', attrs: { 'aria-label': f.name } },
    el('h3', {},
      el('button', {
        className: 'linklike', text: f.name,
        attrs: { type: 'button', dir: 'auto', title: f.path },
        on: { click: () => emit('open', { id: f.id, loc: f.hits[0]?.loc ?? 0, nth: 0, name: f.name }) },
      }),
      el('span', { className: 'count', text: f.hits.length ? fmtCount(f.hits.length, 'occurrence', 'occurrences') : 'name only' })),
    el('div', { className: 'kwic-path', text: f.path, attrs: { dir: 'auto' } }));
  const ol = el('ol', { className: 'kwic-lines' });
  const nthAt = new Map(); // occurrences seen so far per location: the nth hit inside a segment
  const nths = f.hits.map((h) => { const n = nthAt.get(h.loc) || 0; nthAt.set(h.loc, n + 1); return n; });
  sec.append(ol);
  // A file with thousands of occurrences shows them a few hundred at a time, on request.
  let done = 0;
  const more = el('button', { className: 'linklike', attrs: { type: 'button' }, on: { click: () => show(LINES_PER_STEP) } });
  function show(k) {
    const end = Math.min(f.hits.length, done + k);
    for (; done < end; done++) ol.append(line(f, f.hits[done], nths[done]));
    more.textContent = `Show ${Math.min(LINES_PER_STEP, f.hits.length - done)} more of ${f.hits.length - done}`;
    more.hidden = done >= f.hits.length;
  }
  sec.append(more);
  show(LINES_PER_STEP);
  return sec;
}

const LINES_PER_STEP = 300;

function line(f, h, nth) {
  return el('li', {
      className: 'kwic', attrs: { tabindex: '0', role: 'button' },
      on: {
        click: () => emit('open', { id: f.id, loc: h.loc, nth, name: f.name }),
        keydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); e.currentTarget.click(); } },
      },
    },
    // The words just before the hit matter most: a long `pre` is cut at its start (see .pre).
    el('span', { className: 'pre' }, el('bdi', { attrs: { dir: 'auto' } }, (h.more_before ? '… ' : '') + h.pre)),
    el('mark', { text: h.hit }),
    el('span', { className: 'post', attrs: { dir: 'auto' } }, h.post + (h.more_after ? ' …' : '')));
}

// Moves keyboard focus among the listing's lines.
export function moveLine(delta) {
  const lines = [...$('context').querySelectorAll('.kwic')];
  if (!lines.length) return;
  const i = lines.indexOf(document.activeElement);
  const next = i < 0 ? 0 : Math.max(0, Math.min(lines.length - 1, i + delta));
  if (next >= lines.length - 5) list?.ensure(list.count());
  lines[next].focus();
  lines[next].scrollIntoView({ block: 'nearest' });
}
