// What the user is searching for, shared by the search, results, listing and preview modules, and
// a bus on which they tell each other what happened.
export const state = {
  q: '',
  types: new Set(),
  root: 0,
  prefix: true,
  mode: 'files', // 'files' or 'context'
  status: null, // the latest /api/status answer
};

export const bus = new EventTarget();
export function emit(name, detail) { bus.dispatchEvent(new CustomEvent(name, { detail })); }
export function on(name, fn) { bus.addEventListener(name, (e) => fn(e.detail)); }

// The parameters every search-like call shares.
export function queryParams() {
  return {
    q: state.q,
    types: [...state.types].join(',') || undefined,
    root: state.root || undefined,
    prefix: state.prefix ? '1' : '0',
  };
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
