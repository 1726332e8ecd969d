// The look shared by the pages the front-end makes for saving (the result list's report and the
// listing's report): the app's light colours, and its highlight for matched words.
export const PAGE_BODY_CSS =
  'body{font:15px/1.5 system-ui,sans-serif;margin:24px auto;max-width:980px;padding:0 16px;color:#1d2330;background:#fff}';
// The highlight of style.css's light theme (--mark, --mark-text).
export const MARK_CSS = 'background:#ffe066;color:#000';
