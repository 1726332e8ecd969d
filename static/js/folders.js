// The folders screen: indexed folders with their file counts and missing/portable badges, adding
// by typed path or the system's folder picker, removal after a confirmation, and the run's
// controls (index now, rebuild, stop).
import { post } from './api.js';
import { $, el, fmtCount } from './dom.js';
import { on } from './state.js';
import { refresh } from './status.js';

export function initFolders() {
  on('status', (s) => { renderRoots(s.roots); setRunning(s.status.running); });
  $('add-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const path = $('new-root').value.trim();
    if (path) add({ path });
  });
  $('pick').addEventListener('click', () => add({}));
  $('index-now').addEventListener('click', () => act('/api/index', {}, 'A run is already going on.'));
  $('rebuild').addEventListener('click', () => confirmInline($('rebuild'),
    'Index every file again?', () => act('/api/index', { rebuild: true }, 'A run is already going on.')));
  $('cancel').addEventListener('click', () => act('/api/cancel', {}));
}

function say(text, error = false) {
  const m = $('folders-message');
  m.textContent = text || '';
  m.classList.toggle('error', error);
}

async function add(body) {
  say(body.path ? 'Adding…' : 'Choose a folder in the dialog…');
  try {
    const ans = await post('/api/roots/add', body);
    if (ans.ok) { $('new-root').value = ''; say('Folder added; indexing starts.'); }
    else say(body.path ? '' : 'No folder was chosen.');
  } catch (e) {
    say(e.message, true);
  }
  refresh();
}

async function act(path, body, refusedText) {
  try {
    const ans = await post(path, body);
    say(ans.ok === false && refusedText ? refusedText : '');
  } catch (e) {
    say(e.message, true);
  }
  refresh();
}

function setRunning(running) {
  $('index-now').disabled = running;
  $('rebuild').disabled = running;
  $('cancel').disabled = !running;
}

// Replaces `button` for a moment by a question with Yes/No; only Yes does the deed.
function confirmInline(button, question, deed) {
  const yes = el('button', { text: 'Yes', attrs: { type: 'button', class: 'danger' } });
  const no = el('button', { text: 'No', attrs: { type: 'button' } });
  const box = el('span', { className: 'confirm', attrs: { role: 'group', 'aria-label': question } },
    el('span', { text: question }), yes, no);
  button.hidden = true;
  button.after(box);
  const done = () => { box.remove(); button.hidden = false; button.focus(); };
  yes.addEventListener('click', () => { done(); deed(); });
  no.addEventListener('click', done);
  no.focus();
}

function renderRoots(roots) {
  const ul = $('roots');
  const key = JSON.stringify(roots);
  if (ul.querySelector('.confirm')) return; // a question is open: do not pull it away
  if (ul.dataset.key === key) return;
  ul.dataset.key = key;
  ul.replaceChildren();
  if (!roots.length) {
    ul.append(el('li', { className: 'state' }, 'No folders yet. Add one below to start indexing.'));
    return;
  }
  for (const r of roots) {
    const rm = el('button', { text: 'Remove', attrs: { type: 'button', 'aria-label': `Remove ${r.path}` } });
    rm.addEventListener('click', () => confirmInline(rm, 'Remove this folder and its index entries?', async () => {
      try { await post('/api/roots/remove', { id: r.id }); say('Folder removed.'); } catch (e) { say(e.message, true); }
      refresh();
    }));
    ul.append(el('li', { className: 'root' },
      el('span', { className: 'root-path', text: r.path, attrs: { dir: 'auto', title: r.path } }),
      el('span', { className: 'badge', text: fmtCount(r.files, 'file', 'files') }),
      r.exists ? null : el('span', { className: 'badge warn', text: 'missing', attrs: { title: 'The folder is not there: moved, deleted or its drive is not connected' } }),
      r.portable ? el('span', { className: 'badge', text: 'portable', attrs: { title: 'Stored relative to the application: it travels with the drive' } }) : null,
      rm));
  }
}
