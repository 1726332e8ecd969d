// "Open with…": the applications the system offers for one file, in a small menu under the
// button that asked. The list comes from the application (the system's own choices for the
// file's type); picking one asks the application to open the file with it by the id it listed.
// Where the system has a dialog of its own for this (Windows), the menu offers that instead.
import { get, post } from './api.js';
import { el } from './dom.js';
import { callError } from './messages.js';

let menu = null; // the open menu: { box, button }

export function closeOpenWith(focusButton = false) {
  if (!menu) return;
  const { box, button } = menu;
  menu = null;
  box.remove();
  button.setAttribute('aria-expanded', 'false');
  document.removeEventListener('pointerdown', onOutside, true);
  window.removeEventListener('resize', onResize);
  document.removeEventListener('scroll', onScroll, true);
  if (focusButton) button.focus();
}

function onOutside(e) {
  if (menu && !menu.box.contains(e.target) && e.target !== menu.button) closeOpenWith();
}
function onResize() { closeOpenWith(); }
// The list scrolled away from under the menu (the menu's own scrolling keeps it).
function onScroll(e) { if (menu && !menu.box.contains(e.target)) closeOpenWith(); }

// Below the button, or above it when the window has no room underneath; inside the window.
function place(box, button) {
  const b = button.getBoundingClientRect();
  const m = box.getBoundingClientRect();
  const below = b.bottom + 4 + m.height <= window.innerHeight;
  box.style.top = `${Math.max(4, below ? b.bottom + 4 : b.top - 4 - m.height)}px`;
  box.style.left = `${Math.max(4, Math.min(b.right - m.width, window.innerWidth - m.width - 4))}px`;
}

function items() { return menu ? [...menu.box.querySelectorAll('[role="menuitem"]:not([disabled])')] : []; }

function onKey(e) {
  const list = items();
  const at = list.indexOf(document.activeElement);
  if (e.key === 'Escape' || e.key === 'Tab') {
    if (e.key === 'Escape') e.preventDefault();
    e.stopPropagation();
    closeOpenWith(e.key === 'Escape');
  } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    e.stopPropagation();
    if (list.length) list[(at + (e.key === 'ArrowDown' ? 1 : list.length - 1)) % list.length].focus();
  }
}

function entry(text, title, act) {
  return el('button', {
    className: 'menu-item', text,
    attrs: { type: 'button', role: 'menuitem', title },
    on: { click: (e) => { e.stopPropagation(); act(); } },
  });
}

// Opens (or closes, when it is open for this button) the menu for result `r` under `button`.
// `done(text, bad, title)` reports the outcome beside the button.
export async function toggleOpenWith(r, button, done) {
  if (menu && menu.button === button) { closeOpenWith(true); return; }
  closeOpenWith();
  const box = el('div', {
    className: 'menu', attrs: { role: 'menu', 'aria-label': `Open ${r.name} with` },
    on: { keydown: onKey, click: (e) => e.stopPropagation() },
  }, el('div', { className: 'menu-note', text: 'Looking for applications…' }));
  document.body.append(box);
  menu = { box, button };
  button.setAttribute('aria-expanded', 'true');
  place(box, button);
  document.addEventListener('pointerdown', onOutside, true);
  window.addEventListener('resize', onResize);
  document.addEventListener('scroll', onScroll, true);

  let offered;
  try {
    offered = await get('/api/apps', { id: r.id });
  } catch (e) {
    if (menu?.box !== box) return;
    closeOpenWith();
    done(e.status === 404 ? 'Not there any more' : 'Failed', true, callError(e.message));
    return;
  }
  if (menu?.box !== box) return; // closed, or another menu opened, while the list was coming

  const open = async (body) => {
    closeOpenWith(true);
    try {
      await post('/api/openwith', { id: r.id, ...body });
      done('Opened', false);
    } catch (e) {
      done(e.status === 404 ? (e.message === 'File not found' ? 'Not there any more' : 'Not available') : 'Failed', true, callError(e.message));
    }
  };
  const rows = offered.apps.map((a) => entry(a.default ? `${a.name} (default)` : a.name, `Open with ${a.name}`, () => open({ app: a.id })));
  if (offered.chooser) rows.push(entry('Choose another application…', 'The system asks which application', () => open({ chooser: true })));
  if (!rows.length) rows.push(el('div', { className: 'menu-note', text: 'The system offers no application for this file' }));
  box.replaceChildren(...rows);
  place(box, button);
  items()[0]?.focus();
}
