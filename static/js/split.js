// The divider between the result list and the preview: dragged with the mouse, or moved with the
// arrow keys (Home / End for the ends) when it has the focus. The list's share of the width is
// kept in web storage, so it is the same after a reload and in the next session.
import { $ } from './dom.js';

const KEY = 'qlm.split';
const DEFAULT = 0.42;
const MIN_LIST = 300; // px
const MIN_PREVIEW = 360; // px
const STEP = 0.04;

let share = DEFAULT;

function load() {
  const v = Number(localStorage.getItem(KEY));
  return v > 0 && v < 1 ? v : DEFAULT;
}

// The share held within the bounds the current width allows.
function clamp(v) {
  const w = $('split').clientWidth || 1000;
  const lo = Math.min(0.5, MIN_LIST / w);
  const hi = Math.max(0.5, 1 - MIN_PREVIEW / w);
  return Math.min(hi, Math.max(lo, v));
}

function apply(v, keep = false) {
  share = clamp(v);
  const pct = Math.round(share * 1000) / 10;
  $('split').style.setProperty('--list-w', `${pct}%`);
  const s = $('splitter');
  s.setAttribute('aria-valuenow', String(Math.round(pct)));
  s.setAttribute('aria-valuemin', '0');
  s.setAttribute('aria-valuemax', '100');
  s.setAttribute('aria-valuetext', `list ${Math.round(pct)}% of the width`);
  if (keep) {
    try { localStorage.setItem(KEY, String(share)); } catch { /* storage off */ }
  }
}

export function initSplit() {
  const s = $('splitter');
  try { share = load(); } catch { share = DEFAULT; }
  apply(share);
  s.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    s.setPointerCapture(e.pointerId);
    s.classList.add('dragging');
    const box = $('split').getBoundingClientRect();
    // Where on the divider it was taken: the list's edge keeps that distance from the pointer.
    const grab = e.clientX - document.querySelector('.list-pane').getBoundingClientRect().right;
    const move = (ev) => apply((ev.clientX - grab - box.left) / box.width);
    const up = () => {
      s.classList.remove('dragging');
      s.removeEventListener('pointermove', move);
      apply(share, true);
    };
    s.addEventListener('pointermove', move);
    s.addEventListener('pointerup', up, { once: true });
    s.addEventListener('pointercancel', up, { once: true });
  });
  s.addEventListener('keydown', (e) => {
    const d = { ArrowLeft: -STEP, ArrowRight: STEP }[e.key];
    if (d !== undefined) { e.preventDefault(); e.stopPropagation(); apply(share + d, true); }
    else if (e.key === 'Home') { e.preventDefault(); apply(0, true); }
    else if (e.key === 'End') { e.preventDefault(); apply(1, true); }
  });
  s.addEventListener('dblclick', () => apply(DEFAULT, true));
  addEventListener('resize', () => apply(share));
}
