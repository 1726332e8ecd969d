// Files that failed to index or carry a notice: each with its folder, the reason in words (the
// index's own text in the tooltip), and its actions: show it in its folder, and try reading it
// again. The header's count and this list come from the same answer of /api/errors.
import { post } from './api.js';
import { $, el, fmtCount, lazyList } from './dom.js';
import { state } from './state.js';
import { on } from './events.js';
import { loadProblems, problemRows, refresh } from './status.js';
import { fileReason, callError } from './messages.js';
import { showScreen } from './screens.js';

let shown = false;
let list = null;

export function initProblems() {
  on('screen', (name) => { shown = name === 'problems'; if (shown) loadProblems(); });
  on('problems', () => { if (shown) render(problemRows()); });
  $('problems-refresh').addEventListener('click', loadProblems);
  $('problems-link').addEventListener('click', () => showScreen('problems'));
  $('retry-all').addEventListener('click', () => retry([], $('retry-all')));
}

function rootOf(r) {
  const roots = state.status?.roots || [];
  if (r.root_id !== undefined) return roots.find((x) => x.id === r.root_id) || null;
  return roots.length === 1 ? roots[0] : null;
}

function joinPath(root, rel) {
  const sep = root.includes('\\') && !root.includes('/') ? '\\' : '/';
  return root.endsWith(sep) ? root + rel : `${root}${sep}${rel}`;
}

function render(rows) {
  const box = $('problems');
  if (list) list.dispose();
  $('problems-count').textContent = rows.length ? fmtCount(rows.length, 'file', 'files') + (rows.length >= 500 ? ' (first 500)' : '') : '';
  $('retry-all').hidden = !rows.length;
  box.replaceChildren();
  if (!rows.length) {
    box.append(el('p', { className: 'state', text: 'No problems: every file was read.' }));
    return;
  }
  list = lazyList(box, rows, item, { chunk: 60 });
}

function item(r) {
  const root = rootOf(r);
  const where = root ? joinPath(root.path, r.rel) : r.rel;
  const status = el('span', { className: 'p-status', attrs: { role: 'status' } });
  const retryBtn = el('button', { text: 'Try again', attrs: { type: 'button', title: 'Read this file again now' } });
  retryBtn.addEventListener('click', () => retry([r.id], retryBtn, status));
  const reveal = el('button', { text: 'Show in folder', attrs: { type: 'button' } });
  reveal.addEventListener('click', async () => {
    try { await post('/api/open', { id: r.id, reveal: true }); status.textContent = ''; } catch (e) {
      status.textContent = e.status === 404 ? 'The file is not there any more.' : callError(e.message);
    }
  });
  return el('li', { className: 'problem' },
    el('div', { className: 'p-head' },
      el('button', {
        className: 'linklike p-name', text: r.name,
        attrs: { type: 'button', dir: 'auto', title: `Show ${where} in its folder` },
        on: { click: () => reveal.click() },
      }),
      el('span', { className: 'p-actions' }, reveal, retryBtn)),
    el('div', { className: 'p-rel', text: where, attrs: { dir: 'auto' } }),
    root ? el('div', { className: 'p-root', text: `In folder ${root.path}`, attrs: { dir: 'auto' } }) : null,
    el('div', { className: 'p-reason', text: fileReason(r.error), attrs: { title: r.error || '' } }),
    status);
}

// Reads the files again (all failed ones when `ids` is empty) on a run that starts at once.
async function retry(ids, button, status = $('problems-message')) {
  button.disabled = true;
  try {
    const ans = await post('/api/retry', ids.length ? { ids } : {});
    status.textContent = ans.ok ? `Reading ${fmtCount(ans.files ?? ids.length, 'file', 'files')} again…` : 'Could not start: a run is going on.';
    refresh();
  } catch (e) {
    status.textContent = e.status === 404 ? 'This version of the application cannot read files again on request; use Index now on the Folders screen.' : callError(e.message);
  } finally {
    button.disabled = false;
  }
}
