// The hits of a flow or web preview as the server marked them: one mark.hit per hit, except that a
// hit split by markup ("har<b>bo</b>ur") comes as several marks sharing data-hit, numbered within
// one marked fragment (a block of a flow document, or the whole web page). Each hit counts once.

// The hits under `root` in document order, each an array of its marks. `scope(mark)` names the
// fragment a mark was numbered in (the same value for a whole web page).
export function hitGroups(root, scope = () => '') {
  const groups = [];
  let last = null;
  for (const m of root.querySelectorAll('mark.hit')) {
    const key = m.dataset.hit === undefined ? null : `${scope(m)}:${m.dataset.hit}`;
    if (key !== null && key === last) groups[groups.length - 1].push(m);
    else groups.push([m]);
    last = key;
  }
  return groups;
}

// Makes `group` the current hit (null: none), taking the mark of `prev` off.
export function markCurrent(prev, group) {
  for (const m of prev || []) m.classList.remove('cur');
  for (const m of group || []) m.classList.add('cur');
}

// Where a hit was found when it is not in the visible text, for the counter; else ''.
export function hitPlace(group) {
  return group && group.every((m) => m.classList.contains('alt')) ? "in an image's description" : '';
}
