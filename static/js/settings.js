// The settings screen: the settings (watching the folders among them), the index's statistics, OCR availability and the data
// folder. The form is filled from the first status and again after each save, never while the
// user is editing it.
import { post } from './api.js';
import { $, el, fmtCount, fmtSize } from './dom.js';
import { on } from './events.js';
import { callError } from './messages.js';

let dirty = false;
let filled = false;

export function initSettings() {
  const form = $('settings-form');
  form.addEventListener('input', () => { dirty = true; $('settings-message').textContent = ''; });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const body = {
      ocr: $('set-ocr').checked,
      ocr_lang: $('set-ocr_lang').value.trim() || 'eng',
      ocr_pdf_pages: Math.max(0, parseInt($('set-ocr_pdf_pages').value, 10) || 0),
      prefix: $('set-prefix').checked,
      skip_hidden: $('set-skip_hidden').checked,
      exclude: $('set-exclude').value,
      watch: $('set-watch').checked,
    };
    try {
      const saved = await post('/api/settings', body);
      dirty = false;
      fill(saved);
      $('settings-message').textContent = 'Saved. Changes to what is indexed apply from the next run.';
    } catch (err) {
      $('settings-message').textContent = callError(err.message);
      $('settings-message').title = err.message;
    }
  });
  on('status', (s) => {
    if (!filled || !dirty) fill(s.settings);
    filled = true;
    showFacts(s);
  });
}

function fill(s) {
  $('set-ocr').checked = !!s.ocr;
  $('set-ocr_lang').value = s.ocr_lang ?? '';
  $('set-ocr_pdf_pages').value = s.ocr_pdf_pages ?? '';
  $('set-prefix').checked = !!s.prefix;
  $('set-skip_hidden').checked = !!s.skip_hidden;
  $('set-exclude').value = s.exclude ?? '';
  $('set-watch').checked = s.watch !== false;
}

function showFacts(s) {
  const dl = $('facts');
  const types = Object.entries(s.stats.types || {}).map(([t, n]) => `${t} ${n.toLocaleString()}`).join(', ');
  const key = JSON.stringify([s.stats, s.ocr, s.data_dir]);
  if (dl.dataset.key === key) return;
  dl.dataset.key = key;
  dl.replaceChildren(
    el('dt', { text: 'Indexed' }), el('dd', { text: `${fmtCount(s.stats.files, 'file', 'files')}, ${fmtSize(s.stats.bytes)}` }),
    el('dt', { text: 'By type' }), el('dd', { text: types || '—' }),
    el('dt', { text: 'Text recognition' }), el('dd', { text: s.ocr ? 'available' : 'not available (no OCR engine found)' }),
    el('dt', { text: 'Data folder' }), el('dd', {}, el('code', { text: s.data_dir, attrs: { dir: 'auto' } })));
}
