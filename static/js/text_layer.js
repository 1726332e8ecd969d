// The text layer of a page image: the page's words laid over it as transparent text at their
// places, so that a drag selects them and copying gives the words. Each word is stretched across
// its box; the stretch depends only on the word's box and the page's proportions, so it holds at
// every zoom (font sizes follow the view's --z, CSS pixels per point).
import { get } from './api.js';
import { el } from './dom.js';

let ctx = null;
function naturalWidth(text) {
  if (!ctx) ctx = document.createElement('canvas').getContext('2d');
  ctx.font = '100px sans-serif';
  return ctx.measureText(text).width || 1;
}

// Asks for the words of page `p` of file `id` and lays them into `box` (a .page of w x h points).
// Resolves to the number of words; a page without a text layer gets none.
export async function addTextLayer(box, id, p, w, h) {
  if (box.querySelector('.text-layer')) return 0;
  let ans;
  try {
    ans = await get('/api/words', { id, p });
  } catch {
    return 0;
  }
  const words = ans.words || [];
  if (!words.length || box.querySelector('.text-layer')) return 0;
  const layer = el('div', { className: 'text-layer', attrs: { 'aria-hidden': 'false' } });
  const aspect = (w || 1) / (h || 1);
  let lastBottom = -1;
  for (let k = 0; k < words.length; k++) {
    const [text, x0, y0, x1, y1] = words[k];
    const hgt = Math.max(0.001, y1 - y0);
    // Stretch to the box: wanted width over the width the text has at this font size.
    const sx = ((x1 - x0) * aspect * 100) / (hgt * naturalWidth(text));
    // A word on a new line starts after a line break; the blank after a word is inside its box
    // (blanks between positioned boxes would not be copied).
    if (lastBottom >= 0 && y0 >= lastBottom - hgt * 0.3) layer.append(el('br'));
    lastBottom = y1;
    const span = el('span', {
      text: k + 1 < words.length ? `${text} ` : text,
      attrs: {
        style: `left:${x0 * 100}%;top:${y0 * 100}%;font-size:calc(var(--z, 1) * ${(hgt * (h || 1)).toFixed(3)}px);transform:scaleX(${sx.toFixed(4)})`,
      },
    });
    layer.append(span);
  }
  box.append(layer);
  return words.length;
}
