// Images of a web page shown in the preview frame. The page is shown apart from its folder, so an
// image named relative to it (src="pics/map.png") has nothing to load and would show as a broken
// icon: such images become a quiet box with their description instead. Images carried inside the
// page (data:) and those at a full web address stay.
const KEEP = /^\s*(data:|https?:|blob:)/i;

const STYLE = 'span.qlm-img{display:inline-block;border:1px dashed #aab;color:#667;background:#f6f7f9;' +
  'font:12px/1.4 system-ui,sans-serif;padding:2px 6px;border-radius:4px;max-width:100%;}';

// The page's HTML with every image it cannot show replaced; the rest untouched.
export function withShowableImages(html) {
  if (!/<img|<picture|srcset/i.test(html)) return html;
  const doc = new DOMParser().parseFromString(html, 'text/html');
  let changed = false;
  for (const img of doc.querySelectorAll('img')) {
    img.removeAttribute('srcset');
    if (KEEP.test(img.getAttribute('src') || '')) continue;
    const alt = (img.getAttribute('alt') || '').trim();
    const box = doc.createElement('span');
    box.className = 'qlm-img';
    box.setAttribute('role', 'img');
    box.setAttribute('aria-label', alt || 'image');
    box.textContent = alt ? `[image: ${alt}]` : '[image]';
    img.replaceWith(box);
    changed = true;
  }
  for (const s of doc.querySelectorAll('picture source')) { s.remove(); changed = true; }
  if (!changed) return html;
  const style = doc.createElement('style');
  style.textContent = STYLE;
  doc.head.append(style);
  return `<!doctype html>\n${doc.documentElement.outerHTML}`;
}
