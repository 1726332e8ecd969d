// Follows the application through /api/status: often while a run goes on, calmly otherwise. Shows
// the run's progress (phase, counts, current file) and tells the other modules through 'status'
// and, when a run ends, 'run-finished'.
import { get } from './api.js';
import { $, fmtCount } from './dom.js';
import { state, emit } from './state.js';

const BUSY_MS = 700;
const IDLE_MS = 3000;
let timer = 0;
let wasRunning = false;

export function initStatus() { refresh(); }

export async function refresh() {
  clearTimeout(timer);
  let s = null;
  try {
    s = await get('/api/status');
  } catch {
    // The server state banner says what happened; keep asking so a return is noticed.
  }
  if (s) {
    state.status = s;
    showProgress(s.status);
    emit('status', s);
    if (wasRunning && !s.status.running) emit('run-finished', s);
    wasRunning = s.status.running;
  }
  timer = setTimeout(refresh, s?.status.running ? BUSY_MS : IDLE_MS);
}

const PHASES = { scanning: 'Looking for files', indexing: 'Indexing', done: 'Done', cancelled: 'Stopped', failed: 'Failed', idle: 'Idle' };

function showProgress(st) {
  const box = $('progress');
  const line = $('run-line');
  if (st.running) {
    box.hidden = false;
    const bar = $('run-bar');
    if (st.total > 0) { bar.max = st.total; bar.value = st.done; } else bar.removeAttribute('value');
    $('run-phase').textContent = PHASES[st.phase] || st.phase;
    $('run-count').textContent = st.total > 0 ? `${st.done.toLocaleString()} / ${st.total.toLocaleString()}` : '';
    $('run-current').textContent = st.current || '';
    $('run-current').title = st.current || '';
    line.textContent = '';
  } else {
    box.hidden = true;
    const s = state.status?.stats;
    const parts = [s ? fmtCount(s.files, 'file', 'files') + ' indexed' : ''];
    if (st.phase === 'cancelled') parts.push('last run stopped');
    if (st.failed) parts.push(`last run failed: ${st.failure} (Index now continues it)`);
    if (st.errors) parts.push(fmtCount(st.errors, 'problem', 'problems'));
    line.textContent = parts.filter(Boolean).join(' · ');
  }
}
