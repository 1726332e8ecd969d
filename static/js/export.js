// The result list saved as a spreadsheet (CSV) or as a web page (the HTML report): every file of
// the current search, in the list's order, asked for page by page up to EXPORT_MOST files.
import { $, fmtSize, fmtDate, folderOf } from './dom.js';
import { state } from './state.js';
import { on } from './events.js';
import { currentResults, segLabel, locLabel } from './results.js';
import { nextPage } from './search.js';
import { TYPE_LABEL } from './types.js';
import { esc, saveText } from './report.js';
import { PAGE_BODY_CSS, markCss } from './page_style.js';
import { callError } from './messages.js';

const EXPORT_MOST = 10000;
const plain = (s) => String(s ?? '').replace(/[\u0002\u0003]/g, '');

export function initExport() {
  $('export-csv').addEventListener('click', () => run($('export-csv'), 'csv'));
  $('export-html').addEventListener('click', () => run($('export-html'), 'html'));
  on('results', () => { $('export-status').textContent = ''; });
}

// Every result of the current search (up to EXPORT_MOST), fetching what the list has not yet.
async function allResults() {
  const { answer, items } = currentResults();
  const out = [...items];
  const want = Math.min(answer?.total_files ?? 0, EXPORT_MOST);
  const seen = new Set(out.map((r) => r.id));
  while (out.length < want) {
    const a = await nextPage(out.length);
    if (!a) return null; // a newer search started
    const fresh = (a.results || []).filter((r) => !seen.has(r.id));
    if (!fresh.length) break;
    for (const r of fresh) { seen.add(r.id); out.push(r); }
  }
  return { answer, rows: out.slice(0, EXPORT_MOST) };
}

function csvCell(v) {
  const s = String(v ?? '');
  // A cell a spreadsheet would take for a formula is kept as text.
  const t = /^[=+\-@\t\r]/.test(s) ? `'${s}` : s;
  return /[",\n\r]/.test(t) ? `"${t.replace(/"/g, '""')}"` : t;
}

export function toCsv(rows) {
  const head = ['Name', 'Folder', 'Path', 'Type', 'Size (bytes)', 'Modified', 'Matching pages or sections', 'First match'];
  const lines = [head.map(csvCell).join(',')];
  for (const r of rows) {
    const first = (r.hits || []).find((h) => h.snippet);
    lines.push([r.name, folderOf(r.path), r.path, TYPE_LABEL[r.type] || r.type, r.size,
      r.mtime ? new Date(r.mtime * 1000).toISOString().slice(0, 19).replace('T', ' ') : '',
      r.nsegs ?? 0, first ? plain(first.snippet) : ''].map(csvCell).join(','));
  }
  // The byte-order mark makes spreadsheet programs read the file as UTF-8.
  return `\ufeff${lines.join('\r\n')}\r\n`;
}

function marked(s) {
  return esc(s).replace(/\u0002/g, '<b>').replace(/\u0003/g, '</b>');
}

export function resultsHtml(q, answer, rows) {
  const out = ['<!doctype html><html lang="en"><head><meta charset="utf-8">',
    `<title>${esc(`Search: ${q}`)}</title><style>`,
    PAGE_BODY_CSS,
    'h1{font-size:20px;margin:0 0 4px}.sum{color:#556;margin:0 0 18px}h2{font-size:16px;margin:20px 0 0}',
    '.meta{color:#667;font-size:12px;word-break:break-all}p.s{margin:3px 0 0 12px;font-size:14px}.loc{color:#889;font-size:11px;margin-right:6px}',
    `b{${markCss()};padding:0 1px;border-radius:2px}`,
    '@media (prefers-color-scheme: dark){body{background:#16181d;color:#e3e6ec}.meta,.sum{color:#9aa3b2}}</style></head><body>',
    `<h1>${esc(q)}</h1>`,
    `<p class="sum">${esc(`${answer.total_files} files${rows.length < answer.total_files ? `, the first ${rows.length} listed` : ''}`)}</p>`];
  for (const r of rows) {
    out.push(`<h2 dir="auto">${esc(r.name)}</h2>`,
      `<div class="meta" dir="auto">${esc([r.path, TYPE_LABEL[r.type] || r.type, fmtSize(r.size), fmtDate(r.mtime), r.nsegs ? segLabel(r) : ''].filter(Boolean).join(' · '))}</div>`);
    for (const h of (r.hits || []).filter((x) => x.snippet)) {
      out.push(`<p class="s" dir="auto"><span class="loc">${esc(locLabel(r, h.loc))}</span>${marked(h.snippet)}</p>`);
    }
  }
  out.push('</body></html>');
  return out.join('\n');
}

async function run(button, kind) {
  const status = $('export-status');
  button.disabled = true;
  status.textContent = 'Preparing…';
  try {
    const got = await allResults();
    if (!got) { status.textContent = ''; return; }
    const q = state.q.trim();
    const base = `results-${q.replace(/[^\p{L}\p{N}]+/gu, '-').replace(/^-|-$/g, '').slice(0, 40) || 'search'}`;
    const ans = kind === 'csv'
      ? await saveText(`${base}.csv`, toCsv(got.rows), 'text/csv')
      : await saveText(`${base}.html`, resultsHtml(q, got.answer, got.rows), 'text/html');
    status.textContent = ans.ok && ans.path ? `Saved to ${ans.path}` : '';
  } catch (e) {
    status.textContent = callError(e.message);
    status.title = e.message;
  } finally {
    button.disabled = false;
  }
}
