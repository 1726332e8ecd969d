// A small front-end over the JSON API: search with snippets, folders, indexing status.
const token = new URLSearchParams(location.hash.slice(1)).get('t') || '';
const $ = (id) => document.getElementById(id);

async function api(path, body) {
  const init = { headers: { 'X-Token': token } };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(data.error || `HTTP ${res.status}`);
  return data;
}

function say(text) { $('message').textContent = text || ''; }

// Snippets mark each matched stretch with U+0002 ... U+0003.
function snippetNode(text) {
  const p = document.createElement('p');
  p.className = 'snip';
  const parts = String(text).split(/(\u0002[^\u0003]*\u0003)/);
  for (const part of parts) {
    if (part.startsWith('\u0002')) {
      const m = document.createElement('mark');
      m.textContent = part.slice(1, -1);
      p.append(m);
    } else {
      p.append(part);
    }
  }
  return p;
}

async function search(event) {
  if (event) event.preventDefault();
  const q = $('q').value.trim();
  const list = $('results');
  list.replaceChildren();
  $('summary').textContent = '';
  if (!q) return;
  const params = new URLSearchParams({ q, prefix: $('prefix').checked ? '1' : '0' });
  try {
    const ans = await api(`/api/search?${params}`);
    $('summary').textContent = `${ans.total_files} files, ${ans.total_hits} hits, ${ans.ms} ms`;
    for (const r of ans.results || []) {
      const li = document.createElement('li');
      const name = document.createElement('div');
      name.className = 'name';
      name.textContent = r.name;
      const rel = document.createElement('div');
      rel.className = 'rel';
      rel.textContent = r.path;
      li.append(name, rel);
      for (const h of r.hits || []) if (h.snippet) li.append(snippetNode(h.snippet));
      list.append(li);
    }
    say('');
  } catch (e) {
    say(e.message);
  }
}

function renderRoots(roots) {
  const ul = $('roots');
  ul.replaceChildren();
  for (const r of roots) {
    const li = document.createElement('li');
    const label = document.createElement('span');
    label.textContent = `${r.path} (${r.files})`;
    if (!r.exists) label.className = 'missing';
    const rm = document.createElement('button');
    rm.textContent = 'Remove';
    rm.onclick = () => api('/api/roots/remove', { id: r.id }).then(refresh).catch((e) => say(e.message));
    li.append(label, rm);
    ul.append(li);
  }
}

async function refresh() {
  try {
    const s = await api('/api/status');
    const st = s.status;
    $('status').textContent = st.running
      ? `${st.phase}: ${st.done} / ${st.total} ${st.current || ''}`
      : `${s.stats.files} files indexed` + (st.errors ? `, ${st.errors} errors` : '');
    renderRoots(s.roots);
  } catch (e) {
    $('status').textContent = e.message;
  }
}

async function addRoot(path) {
  try {
    const ans = await api('/api/roots/add', path ? { path } : {});
    if (ans.ok) $('new-root').value = '';
    say('');
  } catch (e) {
    say(e.message);
  }
  refresh();
}

$('search-form').addEventListener('submit', search);
$('add-form').addEventListener('submit', (e) => { e.preventDefault(); addRoot($('new-root').value.trim()); });
$('pick').addEventListener('click', () => addRoot(''));
$('reindex').addEventListener('click', () => api('/api/index', {}).then(refresh).catch((e) => say(e.message)));
$('cancel').addEventListener('click', () => api('/api/cancel', {}).then(refresh).catch((e) => say(e.message)));
// Tell the process when the page goes away; a reload's first request cancels the shutdown.
addEventListener('pagehide', () => {
  fetch('/api/bye', { method: 'POST', headers: { 'X-Token': token }, body: '{}', keepalive: true });
});

refresh();
setInterval(refresh, 1500);
