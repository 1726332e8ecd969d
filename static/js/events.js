// The front-end's events: every message one module sends the others, listed here with who sends
// it and what it carries. Modules call each other's exported functions only downwards (a screen
// uses dom.js, api.js, state.js); news that goes sideways or up travels as one of these events.
// emit() and on() refuse a name that is not in the list.
export const EVENTS = {
  // status.js, after each /api/status answer: that answer.
  status: 'the latest status answer',
  // status.js, while a run goes on: the status answer.
  'run-progress': 'an indexing run made progress',
  // status.js, when a run has ended: the status answer.
  'run-finished': 'an indexing run ended',
  // status.js, when the problem count changes: the problem rows.
  problems: 'the list of problem files changed',
  // screens.js: the name of the screen now shown.
  screen: 'another screen is shown',
  // search.js, before a search is asked for (not for a quiet one).
  searching: 'a search is on its way',
  // search.js: {answer, query, quiet}, {error, query} or {empty: true}.
  results: 'a search answered, failed, or the query was emptied',
  // search.js: 'files' or 'context'.
  mode: 'the result list or the listing is shown',
  // search.js, when the listing is to be asked for: {seq, quiet} (quiet: a run ended).
  'context-query': 'the listing should be loaded',
  // results.js, when the user settles on a search (a pause, Enter, an opened result).
  settled: 'the user settled on the search',
  // results.js, the empty-result button.
  'clear-filters': 'the filters should be cleared and the search run again',
  // results.js, the first-run screen's buttons.
  'pick-folder': "the system's folder picker should be shown",
  'go-folders': 'the folders screen should take the focus',
  // results.js and context.js: {id, loc, nth, name, kind?}.
  open: 'a hit should be opened in the preview',
};

const bus = new EventTarget();

function known(name) {
  if (!Object.hasOwn(EVENTS, name)) throw new Error(`unknown event: ${name}`);
}

export function emit(name, detail) {
  known(name);
  bus.dispatchEvent(new CustomEvent(name, { detail }));
}

export function on(name, fn) {
  known(name);
  bus.addEventListener(name, (e) => fn(e.detail));
}
