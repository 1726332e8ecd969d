// The search kept in the page's address, beside the access token in the fragment
// (#t=...&q=...&types=...), so a reload, a bookmark inside the session, and back/forward bring it
// back. Typing replaces the current entry; a search the user settles on (Enter, a pause, opening a
// result) adds one.
import { state } from './state.js';

// Address key -> state key, for the plain text fields.
const FIELDS = { q: 'q', sort: 'sort', dir: 'dir', date: 'date', from: 'from', to: 'to', size: 'size', min: 'minKb', max: 'maxKb' };
const SORTS = new Set(['relevance', 'date', 'name', 'size', 'type']);

export function fragmentOf() {
  const h = new URLSearchParams(location.hash.slice(1));
  const out = new URLSearchParams();
  if (h.get('t')) out.set('t', h.get('t'));
  // A range's bounds only while the range is the filter chosen.
  const off = new Set([...(state.date === 'range' ? [] : ['from', 'to']), ...(state.size === 'range' ? [] : ['min', 'max'])]);
  for (const [k, sk] of Object.entries(FIELDS)) {
    const v = state[sk];
    const dflt = k === 'sort' ? 'relevance' : '';
    if (v && v !== dflt && !off.has(k)) out.set(k, v);
  }
  if (state.types.size) out.set('types', [...state.types].join(','));
  if (state.root) out.set('root', String(state.root));
  if (!state.prefix) out.set('prefix', '0');
  if (state.mode !== 'files') out.set('mode', state.mode);
  return out.toString();
}

// Reads the address into the state. Returns true when it named a prefix choice of its own.
export function readAddress() {
  const h = new URLSearchParams(location.hash.slice(1));
  for (const [k, sk] of Object.entries(FIELDS)) state[sk] = h.get(k) || '';
  if (!SORTS.has(state.sort)) state.sort = 'relevance';
  if (!['', 'asc', 'desc'].includes(state.dir)) state.dir = '';
  state.types = new Set((h.get('types') || '').split(',').filter(Boolean));
  state.root = Number(h.get('root')) || 0;
  state.mode = h.get('mode') === 'context' ? 'context' : 'files';
  const p = h.get('prefix');
  if (p !== null) state.prefix = p !== '0';
  return p !== null;
}

// Writes the state into the address. The entry of a settled search stays as it is and a new one
// follows it; an entry still being typed is rewritten in place.
export function writeAddress() {
  const frag = fragmentOf();
  if (frag === location.hash.slice(1)) return;
  const url = `${location.pathname}${location.search}#${frag}`;
  if (history.state?.settled) history.pushState({ settled: false }, '', url);
  else history.replaceState({ settled: false }, '', url);
}

// Marks the current entry as a settled search, which back and forward step between.
export function settleAddress() {
  writeAddress();
  history.replaceState({ settled: true }, '', location.href);
}
