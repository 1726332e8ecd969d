// Keys of the search screen: "/" to the query, arrows through results (or listing lines), Enter
// opens, n / p move between occurrences in the preview, + / - zoom a paged preview, Escape closes
// it. Keys typed into a field stay with the field, except the arrows and Enter in the query box:
// they drive the results and take the focus to the list, so that n and p then reach the preview
// instead of being typed into the query.
import { $, isEditable } from './dom.js';
import { state } from './state.js';
import { moveSelection, openSelected, hasResults } from './results.js';
import { moveLine } from './context.js';
import { step, closePreview, isOpen, zoom } from './preview.js';
import { currentScreen, showScreen } from './screens.js';
import { whenShown, typedAhead } from './search.js';

function toList() {
  const box = $('results');
  if (document.activeElement !== box) box.focus({ preventScroll: true });
}

export function initKeyboard() {
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const t = e.target;
    const inQuery = t === $('q');
    const editing = isEditable(t);
    if (e.key === '/' && !editing) {
      e.preventDefault();
      if (currentScreen() !== 'search') showScreen('search');
      $('q').focus();
      $('q').select();
      return;
    }
    if (currentScreen() !== 'search') return;
    if (e.key === 'Escape') {
      if (isOpen()) { e.preventDefault(); closePreview(); }
      return;
    }
    if (editing && !inQuery) return;
    const ownKeys = !!t.closest?.('.splitter, button, summary');
    // Keys faster than the pause after typing: the typed query is searched first, then they act.
    if (inQuery && typedAhead() && /^(ArrowDown|ArrowUp|Enter)$/.test(e.key)) {
      e.preventDefault();
      const key = e.key;
      whenShown().then(() => {
        if (!typedAhead()) (document.activeElement || $('q')).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
      });
      return;
    }
    if (!ownKeys && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
      const d = e.key === 'ArrowDown' ? 1 : -1;
      if (state.mode === 'context') { e.preventDefault(); moveLine(d); return; }
      if (!hasResults()) return;
      e.preventDefault();
      // Up from the first row goes back to the query.
      if (!inQuery && d < 0 && document.querySelector('#r0[aria-selected="true"]')) { $('q').focus(); return; }
      moveSelection(d);
      toList();
      return;
    }
    if (!ownKeys && e.key === 'Enter' && state.mode === 'files' && (inQuery || t.closest?.('#results') || t === document.body)) {
      if (hasResults()) { e.preventDefault(); openSelected(); toList(); }
      return;
    }
    if (editing) return;
    if (e.key === 'n' || e.key === 'p') { e.preventDefault(); step(e.key === 'n' ? 1 : -1); return; }
    if (isOpen() && (e.key === '+' || e.key === '=' || e.key === '-')) {
      e.preventDefault();
      zoom(e.key === '-' ? 'out' : 'in');
    }
  });
}
