// Keys of the search screen: "/" to the query, arrows through results (or listing lines), Enter
// opens, n / p move between hits of the preview, Escape closes it. Keys typed into a field stay
// with the field, except the arrows and Enter in the query box, which drive the results.
import { $, isEditable } from './dom.js';
import { state } from './state.js';
import { moveSelection, openSelected, hasResults } from './results.js';
import { moveLine } from './context.js';
import { step, closePreview, isOpen } from './preview.js';
import { currentScreen, showScreen } from './screens.js';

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
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      const d = e.key === 'ArrowDown' ? 1 : -1;
      if (state.mode === 'context') { e.preventDefault(); moveLine(d); return; }
      if (hasResults()) { e.preventDefault(); moveSelection(d); }
      return;
    }
    if (e.key === 'Enter' && state.mode === 'files' && (inQuery || t.closest?.('#results') || t === document.body)) {
      if (hasResults()) { e.preventDefault(); openSelected(); }
      return;
    }
    if (editing) return;
    if (e.key === 'n' || e.key === 'p') { e.preventDefault(); step(e.key === 'n' ? 1 : -1); }
  });
}
