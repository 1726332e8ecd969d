// Files that failed to index or carry a notice, with their reasons, from /api/errors.
import { get } from './api.js';
import { $, el, fmtCount, lazyList } from './dom.js';
import { on } from './state.js';

let shown = false;

export function initProblems() {
  on('screen', (name) => { shown = name === 'problems'; if (shown) load(); });
  on('run-finished', () => { if (shown) load(); });
  $('problems-refresh').addEventListener('click', load);
}

async function load() {
  const box = $('problems');
  let rows;
  try {
    rows = await get('/api/errors');
  } catch (e) {
    box.replaceChildren(el('p', { className: 'state error', text: e.message }));
    return;
  }
  $('problems-count').textContent = rows.length ? fmtCount(rows.length, 'file', 'files') + (rows.length >= 500 ? ' (first 500)' : '') : '';
  box.replaceChildren();
  if (!rows.length) {
    box.append(el('p', { className: 'state', text: 'No problems: every file was read.' }));
    return;
  }
  lazyList(box, rows, (r) => el('li', { className: 'problem' },
    el('div', { className: 'p-name', text: r.name, attrs: { dir: 'auto' } }),
    el('div', { className: 'p-rel', text: r.rel, attrs: { dir: 'auto' } }),
    el('div', { className: 'p-reason', text: r.error || '' })), { chunk: 60 });
}
