// The look shared by the pages the front-end makes for saving (the result list's report and the
// listing's report): the app's light colours, and its highlight for matched words.
export const PAGE_BODY_CSS =
  'body{font:15px/1.5 system-ui,sans-serif;margin:24px auto;max-width:980px;padding:0 16px;color:#1d2330;background:#fff}';

// A variable of style.css's light theme: its :root rule outside the dark scheme's media query.
function lightVar(name) {
  for (const sheet of document.styleSheets) {
    let rules;
    try { rules = sheet.cssRules; } catch { continue; }
    for (const rule of rules) {
      if (rule.selectorText === ':root') {
        const v = rule.style.getPropertyValue(name).trim();
        if (v) return v;
      }
    }
  }
  return '';
}

// The highlight of style.css's light theme (--mark, --mark-text), where it is defined.
export function markCss() {
  return `background:${lightVar('--mark')};color:${lightVar('--mark-text')}`;
}
