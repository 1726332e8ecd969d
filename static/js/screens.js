// The four screens (search, folders, problems, settings) behind the navigation buttons.
import { $ } from './dom.js';
import { emit } from './events.js';

export function initScreens() {
  for (const b of document.querySelectorAll('[data-screen]')) {
    b.addEventListener('click', () => showScreen(b.dataset.screen));
  }
}

export function showScreen(name) {
  for (const b of document.querySelectorAll('[data-screen]')) {
    const on = b.dataset.screen === name;
    if (on) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
    $(`screen-${b.dataset.screen}`).hidden = !on;
  }
  emit('screen', name);
}

export function currentScreen() {
  return document.querySelector('[data-screen][aria-current="page"]')?.dataset.screen || 'search';
}
