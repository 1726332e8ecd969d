// The folders screen: indexed folders with their file counts, missing/portable badges and files
// passed over, adding by typed path or the system's folder picker, removal after a confirmation,
// and the run's controls (index now, rebuild, stop). The message under them follows the run
// that adding a folder started, to its end.
import { get, post } from './api.js';
import { $, el, fmtCount } from './dom.js';
import { on } from './state.js';
import { refresh } from './status.js';
import { showScreen } from './screens.js';
import { callError } from './messages.js';

let following = null; // the path of a folder whose first run the message follows

export function initFolders() {
  on('status', (s) => { renderRoots(s.roots); setRunning(s.status.running); followRun(s); });
  $('add-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const path = $('new-root').value.trim();
    if (path) add({ path });
    else say('Type the path of a folder, or use Choose folder….', true);
  });
  $('pick').addEventListener('click', () => add({}));
  on('pick-folder', () => { showScreen('folders'); add({}); });
  on('go-folders', () => { showScreen('folders'); $('new-root').focus(); });
  $('index-now').addEventListener('click', () => act('/api/index', {}, 'A run is already going on.'));
  $('rebuild').addEventListener('click', () => confirmInline($('rebuild'),
    'Index every file again?', () => act('/api/index', { rebuild: true }, 'A run is already going on.')));
  $('cancel').addEventListener('click', () => act('/api/cancel', {}));
}

function say(text, error = false, title = '') {
  const m = $('folders-message');
  m.textContent = text || '';
  m.title = title;
  m.classList.toggle('error', error);
}

async function add(body) {
  say(body.path ? 'Adding…' : 'Choose a folder in the dialog…');
  try {
    const ans = await post('/api/roots/add', body);
    if (ans.ok) {
      $('new-root').value = '';
      following = body.path || '';
      say('Folder added; indexing starts.');
    } else say(body.path ? '' : 'No folder was chosen.');
  } catch (e) {
    say(callError(e.message), true, e.message);
  }
  refresh();
}

// Keeps the message of an added folder true to the run: progress while it goes, the outcome after.
function followRun(s) {
  if (following === null) return;
  const st = s.status;
  if (st.running) {
    const n = st.total > 0 ? ` (${st.done.toLocaleString()} of ${st.total.toLocaleString()} files)` : '';
    say(`Indexing${n}… Results can be searched as they come in.`);
    return;
  }
  if (!['done', 'cancelled', 'failed'].includes(st.phase)) return;
  following = null;
  const added = st.added ?? 0;
  if (st.phase === 'done') {
    say(`Indexing finished: ${fmtCount(s.stats?.files ?? added, 'file', 'files')} can be searched` +
      (st.errors ? `; ${fmtCount(st.errors, 'file', 'files')} could not be read (see Problems).` : '.'));
  } else if (st.phase === 'cancelled') {
    say('Indexing was stopped. Index now goes on from where it stopped.');
  } else {
    say('Indexing stopped because of a failure.', true, st.failure || '');
  }
}

async function act(path, body, refusedText) {
  try {
    const ans = await post(path, body);
    say(ans.ok === false && refusedText ? refusedText : '');
  } catch (e) {
    say(callError(e.message), true, e.message);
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

const SKIP_WORDS = {
  unsupported: 'of a kind that is not read', too_large: 'too large', hidden: 'hidden',
  excluded: 'in folders set to be skipped', unreadable: 'could not be opened',
};

function skippedBadge(r) {
  const sk = r.skipped;
  if (!sk || typeof sk !== 'object') return null;
  const total = Object.values(sk).reduce((a, n) => a + (Number(n) || 0), 0);
  if (!total) return null;
  const why = Object.entries(sk).filter(([, n]) => n > 0).map(([k, n]) => `${n.toLocaleString()} ${SKIP_WORDS[k] || k}`).join(', ');
  const b = el('button', {
    className: 'badge linklike-badge', text: `${total.toLocaleString()} passed over`,
    attrs: { type: 'button', title: `Files not indexed: ${why}. Click to list them.`, 'aria-expanded': 'false' },
  });
  b.addEventListener('click', () => toggleSkipped(r, b));
  return b;
}

async function toggleSkipped(r, b) {
  const li = b.closest('li');
  const open = li.nextElementSibling?.classList.contains('skipped');
  if (open) { li.nextElementSibling.remove(); b.setAttribute('aria-expanded', 'false'); return; }
  let ans;
  try {
    ans = await get('/api/skipped', { root: r.id, limit: 500 });
  } catch (e) {
    say(callError(e.message), true, e.message);
    return;
  }
  const list = el('li', { className: 'skipped' },
    el('ul', {}, ...(ans.files || []).map((f) => el('li', {},
      el('span', { className: 'p-rel', text: f.path, attrs: { dir: 'auto' } }), ' — ', SKIP_WORDS[f.reason] || f.reason))));
  if ((ans.total ?? 0) > (ans.files || []).length) list.append(el('p', { className: 'hint', text: `First ${ans.files.length} of ${ans.total}.` }));
  li.after(list);
  b.setAttribute('aria-expanded', 'true');
}

function renderRoots(roots) {
  const ul = $('roots');
  const key = JSON.stringify(roots);
  if (ul.querySelector('.confirm, .skipped')) return; // a question or a list is open: keep it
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
      try { await post('/api/roots/remove', { id: r.id }); say('Folder removed.'); } catch (e) { say(callError(e.message), true, e.message); }
      refresh();
    }));
    ul.append(el('li', { className: 'root' },
      el('span', { className: 'root-path', text: r.path, attrs: { dir: 'auto', title: r.path } }),
      el('span', { className: 'badge', text: fmtCount(r.files, 'file', 'files') }),
      skippedBadge(r),
      r.exists ? null : el('span', { className: 'badge warn', text: 'missing', attrs: { title: 'The folder is not there: moved, deleted or its drive is not connected' } }),
      r.portable ? el('span', { className: 'badge', text: 'portable', attrs: { title: 'Stored relative to the application: it travels with the drive' } }) : null,
      rm));
  }
}

