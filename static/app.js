// The front-end's entry: wires the modules together, defines the global QLM that the application
// calls to move the main window to a hit, and says goodbye when the page goes away.
import { onServerState, bye, hasToken } from './js/api.js';
import { $ } from './js/dom.js';
import { timings } from './js/state.js';
import { initScreens, showScreen } from './js/screens.js';
import { initSearch } from './js/search.js';
import { initResults } from './js/results.js';
import { initPreview, openPreview } from './js/preview.js';
import { initContext } from './js/context.js';
import { initStatus } from './js/status.js';
import { initFolders } from './js/folders.js';
import { initProblems } from './js/problems.js';
import { initSettings } from './js/settings.js';
import { initKeyboard } from './js/keyboard.js';
import { initSplit } from './js/split.js';
import { initExport } from './js/export.js';

window.QLM = {
  // Called by the application (POST /api/goto) as QLM.openHit(id, loc, nth).
  openHit(id, loc = 0, nth = 0) {
    showScreen('search');
    openPreview(Number(id), Number(loc) || 0, Number(nth) || 0);
  },
  timings,
};

const GONE = {
  down: 'Tobrin-Quillmere is not running any more. Start it again; this page reconnects when it can.',
  forbidden: 'Tobrin-Quillmere was restarted, so this page lost its connection. Open it again from the application (or the address it printed).',
};
onServerState((s) => {
  const banner = $('gone');
  banner.hidden = s === 'ok';
  banner.textContent = GONE[s] || '';
  document.body.classList.toggle('offline', s !== 'ok');
});

initScreens();
initResults();
initPreview();
initContext();
initSplit();
initExport();
initFolders();
initProblems();
initSettings();
initKeyboard();
// Last: it reads the address, which may start a search the other modules must already hear.
initSearch();
if (!hasToken()) {
  $('gone').hidden = false;
  $('gone').textContent = 'This page was opened without its access key. Open it from the application (or the address it printed).';
} else {
  initStatus();
}
addEventListener('pagehide', bye);
