// The folders screen: indexed folders with their file counts, missing/portable badges and what
// their last scan left out (by reason, with the list a click away), adding by typed path or the
// system's folder picker, removal after a confirmation, and the run's controls (index now,
// rebuild, stop). The message under them follows the run that adding a folder started, to its end.
import { get, post } from './api.js';
import { $, el, fmtCount } from './dom.js';
import { on } from './events.js';
import { refresh } from './status.js';
import { showScreen } from './screens.js';
import { callError } from './messages.js';

let following = null; // the path of a folder whose first run the message follows

export function initFolders() {
  on('status', (s) => { renderRoots(s.roots, s.live); setRunning(s.status); followRun(s); });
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

// A run of changed files does not hold back Index now: the whole run follows it.
function setRunning(st) {
  $('index-now').disabled = st.running && !st.live;
  $('rebuild').disabled = st.running && !st.live;
  $('cancel').disabled = !st.running;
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

// How the live index follows a folder: watched, checked now and then, or waiting for it.
function liveBadge(live, r) {
  if (!live) return null;
  if (!live.on) return el('span', { className: 'badge', text: 'not watched', attrs: { title: 'Watching is off in Settings: changes are found by Index now' } });
  if (!live.active) return el('span', { className: 'badge', text: 'not watched', attrs: { title: 'Watching stopped with the run; Index now starts it again' } });
  const st = (live.roots || []).find((x) => x.id === r.id);
  if (!st) return null;
  if (st.mode === 'watched') return el('span', { className: 'badge', text: 'watched', attrs: { title: 'Changes are indexed within seconds' } });
  if (st.mode === 'checked') return el('span', { className: 'badge', text: 'checked', attrs: { title: `Changes are looked for now and then: ${st.why}` } });
  return null;
}

function renderRoots(roots, live) {
  const ul = $('roots');
  const key = JSON.stringify([roots, live && { on: live.on, active: live.active, roots: live.roots }]);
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
      try { await post('/api/roots/remove', { id: r.id }); say('Folder removed.'); } catch (e) { say(callError(e.message), true, e.message); }
      refresh();
    }));
    const skipped = skippedBadge(r);
    ul.append(el('li', { className: 'root' },
      el('span', { className: 'root-path', text: r.path, attrs: { dir: 'auto', title: r.path } }),
      el('span', { className: 'badge', text: fmtCount(r.files, 'file', 'files') }),
      skipped,
      r.exists ? liveBadge(live, r) : null,
      r.exists ? null : el('span', { className: 'badge warn', text: 'missing', attrs: { title: 'The folder is not there: moved, deleted or its drive is not connected' } }),
      r.portable ? el('span', { className: 'badge', text: 'portable', attrs: { title: 'Stored relative to the application: it travels with the drive' } }) : null,
      rm));
    if (skipped && openSkipped.has(r.id)) showSkipped(r, skipped);
  }
}

const SKIP_REASONS = {
  unsupported: 'not a supported type',
  too_large: 'too large',
  hidden: 'hidden',
  excluded: 'excluded folder',
  unreadable: 'could not be read',
};
const openSkipped = new Set(); // ids of folders whose skipped list is shown

// "N skipped" with the count per reason in its title; a click shows or hides the list.
function skippedBadge(r) {
  const counts = r.skipped || {};
  const total = Object.values(counts).reduce((a, b) => a + b, 0);
  if (!total) return null;
  const title = Object.entries(counts).filter(([, n]) => n)
    .map(([k, n]) => `${n.toLocaleString()} ${SKIP_REASONS[k] || k}`).join(', ');
  const b = el('button', {
    className: 'badge skipped-toggle', text: `${total.toLocaleString()} skipped`,
    attrs: { type: 'button', title: `Not indexed: ${title}`, 'aria-expanded': String(openSkipped.has(r.id)) },
  });
  b.addEventListener('click', () => {
    if (openSkipped.has(r.id)) {
      openSkipped.delete(r.id);
      b.setAttribute('aria-expanded', 'false');
      const box = b.closest('li').nextElementSibling;
      if (box && box.classList.contains('skipped-files')) box.remove();
    } else {
      openSkipped.add(r.id);
      showSkipped(r, b);
    }
  });
  return b;
}

async function showSkipped(r, badge) {
  badge.setAttribute('aria-expanded', 'true');
  const li = badge.closest('li');
  const box = el('li', { className: 'skipped-files', text: 'Loading…' });
  li.after(box);
  try {
    const ans = await get('/api/skipped', { root: r.id });
    const list = el('ul');
    for (const f of ans.files) {
      list.append(el('li', {}, el('span', { text: f.path, attrs: { dir: 'auto' } }),
        ' ', el('span', { className: 'reason', text: SKIP_REASONS[f.reason] || f.reason })));
    }
    box.replaceChildren(list);
    if (ans.total > ans.files.length) box.append(el('p', { text: `First ${ans.files.length.toLocaleString()} of ${ans.total.toLocaleString()}.` }));
  } catch (e) {
    box.textContent = callError(e.message);
    box.title = e.message;
  }
}

