// The keyword-in-context listing: every occurrence of the query with the words around it,
// grouped by file in search order. A line opens the preview at its place; the listing can become
// a report window, be saved, or (from the report) be opened in the browser. A listing the
// application cut short says so ("first N of M occurrences, K of L files") and offers the next
// files and, for any file, a listing of that file's occurrences alone.
import { get } from './api.js';
import { callError } from './messages.js';
import { $, el, fmtCount, lazyList } from './dom.js';
import { state, queryParams, painted } from './state.js';
import { on, emit } from './events.js';
import { openReport, saveReport } from './report.js';
import { PAGE } from './search.js';
import { setSummary, summaryBusy } from './summary.js';

let latest = 0;
let answer = null;
let list = null;

export function initContext() {
  // A quiet refresh (a run ended) keeps the file listed alone, and the listing as it is when it
  // finds the same.
  on('context-query', ({ seq, quiet }) => { if (!quiet) only = null; load(seq, quiet); });
  on('results', (d) => { if (d.empty) clear(); });
  on('mode', (m) => {
    $('context').hidden = m !== 'context';
    $('context-tools').hidden = m !== 'context';
  });
  $('context-words').addEventListener('change', () => load(++latest));
  const failed = (e) => setSummary(el('span', { className: 'error', text: callError(e.message), attrs: { title: e.message } }));
  $('report').addEventListener('click', () => answer && openReport(answer).catch(failed));
  $('save-report').addEventListener('click', () => answer && saveReport(answer).catch(failed));
}

let built = 0; // changes whenever the listing is cleared or built anew

function clear() {
  built++;
  answer = null;
  tail = null;
  if (list) list.dispose();
  list = null;
  $('context').replaceChildren();
  $('report').disabled = $('save-report').disabled = true;
}

// The fresh answer begins as the one shown does: same totals, same files with the same counts.
function sameStart(a, b) {
  if (!a || !b || a.total !== b.total || a.total_files !== b.total_files) return false;
  const fa = a.files || [], fb = b.files || [];
  if (fa.length > fb.length) return false;
  return fa.every((f, i) => f.id === fb[i].id && (f.hits || []).length === (fb[i].hits || []).length);
}

// The listing still being fetched: a newer one aborts it here, and the server stops it (the page
// parameter), as a newer search does with an older one.
let inflight = null;

async function load(seq, quiet = false) {
  latest = seq;
  const box = $('context');
  summaryBusy(true);
  const t0 = performance.now();
  if (inflight) inflight.abort();
  const ctl = new AbortController();
  inflight = ctl;
  let a;
  try {
    a = await get('/api/context', { ...queryParams(), words: $('context-words').value, id: only?.id, page: PAGE }, ctl.signal);
  } catch (e) {
    if (e.name === 'AbortError' || seq !== latest) return;
    clear();
    summaryBusy(false);
    setSummary();
    box.append(el('div', { className: 'state error', attrs: { role: 'alert' } },
      el('p', { text: 'The listing failed.' }),
      el('p', { className: 'detail', text: callError(e.message), attrs: { title: e.message } })));
    return;
  }
  if (seq !== latest) return;
  if (quiet && sameStart(a, answer)) {
    summaryBusy(false);
    return;
  }
  clear();
  summaryBusy(false);
  answer = a;
  const files = a.files || [];
  showSummary();
  if (!files.length) {
    box.append(el('div', { className: 'state' }, el('p', { className: 'title', text: `No occurrences of “${state.q.trim()}”.` })));
    return;
  }
  $('report').disabled = $('save-report').disabled = false;
  tail = el('div', { className: 'more-row' });
  box.append(tail);
  list = lazyList(box, files, fileBlock, { chunk: 15, root: box, tail });
  showMore();
  painted('context', { t0, apiMs: performance.now() - t0 });
}

let tail = null;

// "M occurrences in K files", or for a cut listing "first N of M occurrences, K of L files".
function showSummary() {
  const a = answer;
  const files = a.files || [];
  const total = a.total ?? 0;
  const listed = files.reduce((n, f) => n + f.hits.length, 0);
  let text = `${fmtCount(total, 'occurrence', 'occurrences')} in ${fmtCount(files.length, 'file', 'files')}`;
  if (a.cut) {
    const n = a.hits_listed ?? listed;
    const k = a.files_listed ?? files.length;
    text = `first ${n.toLocaleString()} of ${fmtCount(total, 'occurrence', 'occurrences')}, ` +
      `${k.toLocaleString()} of ${fmtCount(a.total_files ?? k, 'file', 'files')}`;
  }
  if (only) {
    text = a.cut ? `first ${(a.hits_listed ?? listed).toLocaleString()} of ${fmtCount(total, 'occurrence', 'occurrences')} in ${only.name}`
      : `${fmtCount(total, 'occurrence', 'occurrences')} in ${only.name}`;
  }
  setSummary(el('span', {
    text, attrs: { title: 'Every place the words occur, counted one by one (the result list counts matching pages or sections)' },
  }), only ? el('button', {
    className: 'linklike', text: ' · back to all files', attrs: { type: 'button', id: 'all-files' },
    on: { click: () => onlyFile(null) },
  }) : null);
}

function showMore() {
  if (!tail) return;
  tail.replaceChildren();
  const a = answer;
  if (!a?.cut || only) return;
  const shownFiles = (a.files || []).length;
  const totalFiles = a.total_files ?? shownFiles;
  if (shownFiles >= totalFiles) return;
  const b = el('button', {
    className: 'more-button', attrs: { type: 'button', id: 'more-context' },
    text: `Show the next files (${(totalFiles - shownFiles).toLocaleString()} more)`,
  });
  b.addEventListener('click', () => more(b));
  tail.append(b);
}

// The next files of a cut listing, added under the ones shown.
async function more(button) {
  const gen = built;
  button.disabled = true;
  button.textContent = 'Loading…';
  let a;
  try {
    a = await get('/api/context', { ...queryParams(), words: $('context-words').value, offset: answer.files.length });
  } catch (e) {
    button.disabled = false;
    button.textContent = callError(e.message);
    return;
  }
  if (gen !== built || !answer) return;
  const have = new Set(answer.files.map((f) => f.id));
  const fresh = (a.files || []).filter((f) => !have.has(f.id));
  if (!fresh.length) { tail.replaceChildren(); return; }
  answer.files.push(...fresh);
  answer.hits_listed = (answer.hits_listed ?? 0) + (a.hits_listed ?? fresh.reduce((n, f) => n + f.hits.length, 0));
  answer.files_listed = answer.files.length;
  answer.cut = answer.files.length < (answer.total_files ?? 0) || answer.hits_listed < (answer.total ?? 0);
  list.grow();
  showSummary();
  showMore();
}

// Lists one file's occurrences only (all of them); null goes back to every file.
function onlyFile(f) {
  only = f ? { id: f.id, name: f.name } : null;
  load(++latest);
}
let only = null; // {id, name} while the listing shows one file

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
  // In a listing cut short, any file's occurrences can be listed on their own, all of them.
  if (answer?.cut && !only) {
    sec.querySelector('h3').append(el('button', {
      className: 'linklike only-file', text: 'only this file', attrs: { type: 'button', title: 'List every occurrence in this file alone' },
      on: { click: () => onlyFile(f) },
    }));
  }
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
