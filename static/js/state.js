// What the user is searching for, shared by the search, results, listing and preview modules
// (events.js carries what they tell each other).
export const state = {
  q: '',
  types: new Set(),
  root: 0,
  prefix: true,
  mode: 'files', // 'files' or 'context'
  sort: 'relevance', // relevance, date, name, size, type
  dir: '', // '' (the sort's own direction), 'asc' or 'desc'
  date: '', // '' (any time), a preset name (today, week, month, year) or 'range'
  from: '', to: '', // the range's first and last day, yyyy-mm-dd
  size: '', // '' (any size), a preset name, or 'range'
  minKb: '', maxKb: '', // the range's bounds in KB
  status: null, // the latest /api/status answer
};

// The direction a sort takes when none is chosen: newest and largest first, names A to Z.
export const SORT_DIR = { relevance: 'desc', date: 'desc', name: 'asc', size: 'desc', type: 'asc' };

// Size presets: [min, max] in bytes, inclusive; null for no bound.
export const SIZES = {
  small: [0, 100 * 1024 - 1], medium: [100 * 1024, 1024 * 1024 - 1],
  large: [1024 * 1024, 10 * 1024 * 1024 - 1], huge: [10 * 1024 * 1024, null],
};

function dayStart(d) { return new Date(d.getFullYear(), d.getMonth(), d.getDate()); }
// A yyyy-mm-dd text as the local day's start, or null when it is no such date.
export function parseDay(s) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(s || ''));
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return d.getMonth() === Number(m[2]) - 1 ? d : null;
}

// The modification-time bounds [after, before) in seconds for the date filter, or {} for none.
// `now` is a Date (tests and the clock both pass one).
export function dateBounds(now = new Date()) {
  const today = dayStart(now);
  const sec = (d) => d.getTime() / 1000;
  switch (state.date) {
    case 'today': return { after: sec(today) };
    case 'week': {
      const monday = new Date(today);
      monday.setDate(today.getDate() - ((today.getDay() + 6) % 7));
      return { after: sec(monday) };
    }
    case 'month': return { after: sec(new Date(today.getFullYear(), today.getMonth(), 1)) };
    case 'year': return { after: sec(new Date(today.getFullYear(), 0, 1)) };
    case 'older': return { before: sec(new Date(today.getFullYear(), 0, 1)) };
    case 'range': {
      const a = parseDay(state.from);
      const b = parseDay(state.to);
      const out = {};
      if (a) out.after = sec(a);
      if (b) { const next = new Date(b); next.setDate(b.getDate() + 1); out.before = sec(next); }
      if (out.after !== undefined && out.before !== undefined && out.after >= out.before) return {};
      return out;
    }
    default: return {};
  }
}

// The size bounds in bytes for the size filter, or {} for none. Bad or crossed bounds count as
// absent, so the page never sends them.
export function sizeBounds() {
  if (SIZES[state.size]) {
    const [lo, hi] = SIZES[state.size];
    return { min_size: lo || undefined, max_size: hi ?? undefined };
  }
  if (state.size !== 'range') return {};
  const kb = (v) => (/^\d+(\.\d+)?$/.test(String(v).trim()) ? Math.round(Number(v) * 1024) : undefined);
  const lo = kb(state.minKb);
  const hi = kb(state.maxKb);
  if (lo !== undefined && hi !== undefined && lo > hi) return {};
  return { min_size: lo || undefined, max_size: hi };
}

// True when any filter beside the query narrows the list.
export function filtered() {
  return state.types.size > 0 || !!state.root || Object.keys(dateBounds()).length > 0 ||
    Object.values(sizeBounds()).some((v) => v !== undefined);
}

// The parameters every search-like call shares.
// Date and size bounds ride along only when set, so a plain search asks exactly what it always did.
export function queryParams() {
  return {
    q: state.q,
    types: [...state.types].join(',') || undefined,
    root: state.root || undefined,
    prefix: state.prefix ? '1' : '0',
    ...dateBounds(),
    ...sizeBounds(),
  };
}

// The order of the result list: nothing for the default (relevance, best first).
export function sortParams() {
  if (state.sort === 'relevance' && (!state.dir || state.dir === 'desc')) return {};
  return { sort: state.sort, dir: state.dir || SORT_DIR[state.sort] };
}

// Times the benchmark reads: each entry says what was painted, when, and what the call cost. The
// time is taken just after the next frame is made (a message posted from the frame's callback
// runs once the frame's rendering is done), so the change is on screen.
export const timings = [];
export function painted(what, extra = {}) {
  requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => timings.push({ what, t: performance.now(), ...extra });
    ch.port2.postMessage(0);
  });
}
