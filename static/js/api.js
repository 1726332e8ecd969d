// The one way the page talks to the application. The access token comes from the page's fragment
// (#t=...) and rides on every call; a server that went away (quit, or restarted with a new token)
// is reported once through onServerState instead of as a broken page.
const token = new URLSearchParams(location.hash.slice(1)).get('t') || '';

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// 'ok', 'down' (nothing answers) or 'forbidden' (an instance answers but not to our token).
let serverState = 'ok';
const listeners = new Set();
export function onServerState(fn) {
  listeners.add(fn);
  fn(serverState);
}
function setServerState(s) {
  if (s === serverState) return;
  serverState = s;
  for (const fn of listeners) fn(s);
}

export function hasToken() { return token !== ''; }

// A URL for places where no header can be set (img src, beacons, links): the token goes in `t`.
export function apiUrl(path, params = {}) {
  const u = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) u.set(k, v);
  u.set('t', token);
  return `${path}?${u}`;
}

async function call(path, init) {
  init.headers = { ...(init.headers || {}), 'X-Token': token };
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    setServerState('down');
    throw new ApiError('Tobrin-Quillmere is not running any more.', 0);
  }
  const data = await res.json().catch(() => ({}));
  if (res.status === 403) {
    setServerState('forbidden');
    throw new ApiError('This page is no longer connected to the running application.', 403);
  }
  setServerState('ok');
  if (!res.ok) throw new ApiError(data.error || `HTTP ${res.status}`, res.status);
  return data;
}

export function get(path, params = {}, signal) {
  const u = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') u.set(k, v);
  }
  const qs = u.toString();
  return call(qs ? `${path}?${qs}` : path, { signal });
}

export function post(path, body = {}) {
  return call(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

// Tells the process the page is going away. A beacon survives the unload; it cannot carry headers,
// so the token goes in the URL.
export function bye() {
  const url = apiUrl('/api/bye');
  if (!(navigator.sendBeacon && navigator.sendBeacon(url, ''))) {
    fetch(url, { method: 'POST', body: '', keepalive: true }).catch(() => {});
  }
}
