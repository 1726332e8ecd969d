#!/usr/bin/env bash
# Unpacks the Debian source package of one exact version into a folder, Debian's patches applied:
#   scripts/debian_source.sh SOURCE VERSION DIR     (DIR is made; it must not exist)
# The sources come from the mirrors this machine's apt already uses: a "deb-src" twin of each
# entry of this release in /etc/apt/sources.list.d/*.sources (or the one-line sources.list files)
# is written once to /etc/apt/sources.list.d/quillmere-deb-src.sources (or .list), then apt's
# index is refreshed. Needs root (or sudo) the first time.
set -euo pipefail
src=${1:?source package}; version=${2:?version}; dir=${3:?target folder}

. /etc/os-release
suite=${VERSION_CODENAME:?this is not a Debian release with a code name}
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# The "deb" entries of this release (suites bookworm, bookworm-updates, bookworm-security, ...),
# repeated as "deb-src"; other repositories are left out.
deb822_twins() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != */quillmere-deb-src.sources ]] || continue
    awk -v suite="$suite" '
      function flush() {
        if (deb && stanza != "" && (" " suites " ") ~ (" " suite "(-[a-z]+)? ")) printf "%s\n", stanza
        deb = 0; stanza = ""; suites = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      /^Types:/ { deb = ($0 ~ /(^|[ \t])deb([ \t]|$)/); stanza = stanza "Types: deb-src\n"; next }
      /^Suites:/ { $1 = ""; suites = $0; stanza = stanza "Suites:" suites "\n"; next }
      { stanza = stanza $0 "\n" }
      END { flush() }' "$f"
  done
}
oneline_twins() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f && $f != */quillmere-deb-src.list ]] || continue
    awk -v suite="$suite" '$1 == "deb" { line = $0; sub(/^deb/, "deb-src", line);
      for (u = 2; u <= NF; u++) if ($u ~ ("^" suite "(-[a-z]+)?$")) { print line; break } }' "$f"
  done
}

if ! apt-get source --print-uris -qq "$src=$version" >/dev/null 2>&1; then
  twins=$(deb822_twins)
  if [[ -n $twins ]]; then
    printf '%s\n' "$twins" | $SUDO tee /etc/apt/sources.list.d/quillmere-deb-src.sources >/dev/null
  else
    twins=$(oneline_twins)
    [[ -n $twins ]] || { echo "debian_source.sh: no apt source for $suite in /etc/apt" >&2; exit 1; }
    printf '%s\n' "$twins" | $SUDO tee /etc/apt/sources.list.d/quillmere-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -q >&2
fi

[[ ! -e $dir ]] || { echo "debian_source.sh: $dir exists" >&2; exit 1; }
mkdir -p "$dir"
(cd "$dir" && apt-get source -q --download-only "$src=$version" >&2 && dpkg-source -x ./*.dsc src >&2)
