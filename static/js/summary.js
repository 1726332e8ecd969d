// The summary line under the query (#summary), written only here: the result list and the
// listing say what it shows, and mark it busy while their answer is awaited.
import { $ } from './dom.js';

export function summaryBusy(busy) { $('summary').classList.toggle('busy', busy); }

// Replaces what the line shows; nothing empties it.
export function setSummary(...nodes) { $('summary').replaceChildren(...nodes); }
