// Recent searches, newest first, in the page's web storage (in the application's window that
// storage lives in the data folder). Shown under the query box while it is empty and focused; a
// click searches again, "Clear" forgets them all.
import { $, el } from './dom.js';

const KEY = 'qlm.recent';
const MOST = 12;

export function recentSearches() {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) || '[]');
    return Array.isArray(v) ? v.filter((s) => typeof s === 'string') : [];
  } catch {
    return [];
  }
}

function store(list) {
  try { localStorage.setItem(KEY, JSON.stringify(list)); } catch { /* storage full or off */ }
}

export function remember(q) {
  const s = String(q || '').trim();
  if (!s) return;
  store([s, ...recentSearches().filter((x) => x !== s)].slice(0, MOST));
}

export function clearRecent() {
  try { localStorage.removeItem(KEY); } catch { /* storage off */ }
}

// Wires the panel under the query box; `pick(q)` runs a search chosen from it.
export function initRecent(pick) {
  const q = $('q');
  const panel = $('recent');
  const show = () => {
    const list = recentSearches();
    panel.hidden = !(document.activeElement === q && !q.value.trim() && list.length);
    if (panel.hidden) return;
    panel.replaceChildren(el('div', { className: 'recent-head' },
      el('span', { text: 'Recent searches' }),
      el('button', {
        className: 'linklike', text: 'Clear', attrs: { type: 'button', id: 'recent-clear' },
        on: { mousedown: (e) => e.preventDefault(), click: () => { clearRecent(); show(); q.focus(); } },
      })));
    for (const s of list) {
      panel.append(el('button', {
        className: 'recent-item', text: s, attrs: { type: 'button', dir: 'auto' },
        // mousedown would take the focus from the query box and hide the panel before the click
        on: { mousedown: (e) => e.preventDefault(), click: () => { panel.hidden = true; pick(s); } },
      }));
    }
  };
  q.addEventListener('focus', show);
  q.addEventListener('input', show);
  q.addEventListener('blur', () => { panel.hidden = true; });
  return show;
}
