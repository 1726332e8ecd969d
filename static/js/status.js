// Follows the application through /api/status: often while a run goes on, calmly otherwise, and a
// little more often while the folders are watched, so that a file indexed as it changes shows
// soon. Shows the run's progress (phase, counts, time left, current file) and the number of files
// with problems (the same list the Problems screen shows), and tells the other modules through
// 'status', 'run-progress' (files were added while a run goes on) and 'run-finished' (also for a
// short run that began and ended between two looks: its end time changed).
import { get } from './api.js';
import { $, fmtCount } from './dom.js';
import { state } from './state.js';
import { emit } from './events.js';

const BUSY_MS = 700;
const IDLE_MS = 3000;
const WATCHED_MS = 1500;
let timer = 0;
let wasRunning = null;
let lastDone = -1;
let lastFinished = null;
let problems = null; // the /api/errors rows, asked for at start and after each run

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
    const running = !!s.status.running;
    if (running && s.status.done !== lastDone && s.status.phase === 'indexing') {
      lastDone = s.status.done;
      emit('run-progress', s);
    }
    const finished = s.status.finished;
    const ended = !running && ((wasRunning ?? false) || (lastFinished !== null && finished !== lastFinished));
    if (ended) emit('run-finished', s);
    if (problems === null || ended) loadProblems();
    wasRunning = running;
    lastFinished = finished;
  }
  timer = setTimeout(refresh, s?.status.running ? BUSY_MS : s?.live?.active ? WATCHED_MS : IDLE_MS);
}

// The problem list, shared with the Problems screen so both show one number.
export async function loadProblems() {
  try {
    problems = await get('/api/errors', { roots: '1' });
  } catch {
    problems = problems || [];
  }
  showProblemCount();
  emit('problems', problems);
  return problems;
}

export function problemRows() { return problems || []; }

function showProblemCount() {
  const b = $('problems-link');
  const n = problems?.length || 0;
  b.hidden = n === 0;
  b.textContent = n >= 500 ? '500+ problems' : fmtCount(n, 'problem', 'problems');
  b.title = 'Files that could not be read, or were read only in part: show them';
}

const PHASES = {
  scanning: 'Looking for files', indexing: 'Indexing', done: 'Done', cancelled: 'Stopped',
  idle: 'Idle', failed: 'Stopped by a failure',
};

// "about 3 minutes left" from the pace so far, once there is enough of it to go by.
export function timeLeft(st, nowSec = Date.now() / 1000) {
  if (st.phase !== 'indexing' || !(st.total > 0) || !(st.done >= 3) || !st.started) return '';
  const spent = nowSec - st.started;
  if (spent < 3) return '';
  const left = ((st.total - st.done) * spent) / st.done;
  if (left < 1) return '';
  if (left < 50) return 'less than a minute left';
  const min = Math.round(left / 60);
  if (min < 60) return `about ${fmtCount(Math.max(1, min), 'minute', 'minutes')} left`;
  const h = Math.floor(min / 60);
  const m = min % 60;
  return `about ${h} h ${m} min left`;
}

function showProgress(st) {
  const box = $('progress');
  const line = $('run-line');
  if (st.running) {
    box.hidden = false;
    const bar = $('run-bar');
    if (st.total > 0) { bar.max = st.total; bar.value = st.done; } else bar.removeAttribute('value');
    $('run-phase').textContent = PHASES[st.phase] || st.phase;
    $('run-count').textContent = st.total > 0 ? `${st.done.toLocaleString()} / ${st.total.toLocaleString()}` : '';
    $('run-left').textContent = timeLeft(st);
    $('run-current').textContent = st.current || '';
    $('run-current').title = st.current || '';
    line.textContent = '';
    line.title = '';
  } else {
    box.hidden = true;
    const s = state.status?.stats;
    const parts = [s ? fmtCount(s.files, 'file', 'files') + ' indexed' : ''];
    if (st.phase === 'cancelled') parts.push('last run stopped');
    if (st.phase === 'failed' || st.failed) parts.push(`last run stopped: ${st.failure ? failureWords(st.failure) : 'it failed'}`);
    line.textContent = parts.filter(Boolean).join(' · ');
    line.title = st.failure || '';
  }
}

function failureWords(raw) {
  if (/no space|disk full|SQLITE_FULL|database or disk is full/i.test(raw)) return 'the disk is full';
  if (/readonly|read-only|permission/i.test(raw)) return 'the index could not be written';
  return 'something went wrong (point here for the details)';
}
