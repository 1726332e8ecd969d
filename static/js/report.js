// The listing as a stand-alone HTML report: built from escaped text only. Shown through
// /api/window (a native window in the application, a view URL for a new tab in the browser),
// saved through /api/savefile (a download where there is no save dialog).
import { post } from './api.js';
import { state } from './state.js';
import { PAGE_BODY_CSS, markCss } from './page_style.js';

export function esc(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// The report page's own script: save and open-in-browser buttons that call the API with the
// token the view URL carries. It reads nothing from the listing.
const REPORT_SCRIPT = `
const t = new URLSearchParams(location.search).get('t') || '';
const call = (p, b) => fetch(p, { method: 'POST', headers: { 'X-Token': t, 'Content-Type': 'application/json' }, body: JSON.stringify(b) }).then((r) => r.json());
fetch('/api/status', { headers: { 'X-Token': t } }).then((r) => r.json()).then((s) => { if (s.app) document.getElementById('tools').hidden = false; }).catch(() => {});
document.getElementById('open-browser').onclick = () => call('/api/browser', { path: location.pathname });
document.getElementById('save').onclick = () => {
  const c = document.documentElement.cloneNode(true);
  c.querySelector('#tools').remove();
  c.querySelector('script').remove();
  call('/api/savefile', { name: 'results.html', content: '<!doctype html>\\n' + c.outerHTML });
};`;

const reportStyle = () => `
${PAGE_BODY_CSS}
h1{font-size:20px;margin:0 0 4px}.sum{color:#556;margin:0 0 18px}
h2{font-size:16px;margin:22px 0 2px}.path{color:#667;font-size:12px;word-break:break-all;margin-bottom:6px}
ol{margin:0;padding-left:1.6em}li{margin:3px 0}b{${markCss()};font-weight:600;padding:0 1px;border-radius:2px}
.tools{position:sticky;top:0;background:#fff;padding:6px 0;text-align:right}
@media (prefers-color-scheme: dark){body,.tools{background:#16181d;color:#e3e6ec}.path,.sum{color:#9aa3b2}}
@media print{.tools{display:none}}`;

export function reportHtml(a) {
  const files = a.files || [];
  const out = [];
  out.push('<!doctype html><html lang="en"><head><meta charset="utf-8">',
    `<title>${esc(`Occurrences of ${a.query}`)}</title><style>${reportStyle()}</style></head><body>`,
    '<div class="tools" id="tools" hidden><button id="save" type="button">Save…</button> ',
    '<button id="open-browser" type="button">Open in browser</button></div>',
    `<h1>${esc(a.query)}</h1>`,
    `<p class="sum">${esc(a.cut ? `first ${a.hits_listed ?? ''} of ${a.total ?? 0} occurrences, ${files.length} of ${a.total_files ?? files.length} files`
      : `${a.total ?? 0} occurrences in ${files.length} files`)}</p>`);
  for (const f of files) {
    out.push(`<h2 dir="auto">${esc(f.name)}</h2><div class="path" dir="auto">${esc(f.path)}</div><ol>`);
    for (const h of f.hits) {
      out.push(`<li dir="auto">${h.more_before ? '… ' : ''}${esc(h.pre)} <b>${esc(h.hit)}</b> ${esc(h.post)}${h.more_after ? ' …' : ''}</li>`);
    }
    out.push('</ol>');
  }
  out.push(`<script type="module">${REPORT_SCRIPT}</script></body></html>`);
  return out.join('');
}

export async function openReport(a) {
  const app = !!state.status?.app;
  // A tab opened inside the click is not taken for a pop-up; it gets its address once known.
  const tab = app ? null : window.open('', '_blank');
  try {
    const ans = await post('/api/window', { title: `Occurrences of ${a.query}`, html: reportHtml(a) });
    if (ans.url) {
      if (tab) tab.location.href = ans.url; else window.open(ans.url, '_blank');
    } else if (tab) {
      tab.close();
    }
  } catch (e) {
    if (tab) tab.close();
    throw e;
  }
}

export async function saveReport(a) {
  const html = reportHtml(a).replace(/<div class="tools"[\s\S]*?<\/div>/, '').replace(/<script[\s\S]*<\/script>/, '');
  return saveText('results.html', html, 'text/html');
}

// Saves `content` as `name`: through the window's save dialog in the application, as the
// browser's own download elsewhere.
export async function saveText(name, content, type) {
  const ans = await post('/api/savefile', { name, content });
  if (ans.ok || ans.app !== false) return ans;
  const a2 = document.createElement('a');
  a2.href = URL.createObjectURL(new Blob([content], { type: `${type};charset=utf-8` }));
  a2.download = name;
  document.body.append(a2);
  a2.click();
  a2.remove();
  setTimeout(() => URL.revokeObjectURL(a2.href), 10000);
  return ans;
}
