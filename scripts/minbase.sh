#!/usr/bin/env bash
# Makes (once) and prints the path of a minimal Debian system of this machine's release, as
# `debootstrap --variant=minbase` leaves it: the system the portable bundle is checked in.
# It is cached outside the repository, keyed by its recipe, so later runs never fetch it again:
#   $QLM_CACHE, else /var/cache/quillmere as root, else ${XDG_CACHE_HOME:-~/.cache}/quillmere.
# The packages come from the Debian mirror that this machine's apt sources name.
set -euo pipefail

. /etc/os-release
suite=${VERSION_CODENAME:?this is not a Debian release with a code name}
arch=$(dpkg --print-architecture)

# The first "deb" source of the release's own suite, in deb822 files or the one-line form.
mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk -v suite="$suite" '
      function flush() { if (!done && deb && uri != "" && (" " suites " ") ~ (" " suite " ")) { print uri; done = 1; exit } }
      /^[ \t]*$/ { flush(); deb = 0; uri = ""; suites = ""; next }
      /^Types:/ { deb = ($0 ~ /(^|[ \t])deb([ \t]|$)/) }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { $1 = ""; suites = $0 }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk -v suite="$suite" '$1 == "deb" { u = ($2 ~ /^\[/) ? 3 : 2; for (; u <= NF; u++) if ($u !~ /^\[|=|\]$/) break;
                                         if ($(u + 1) == suite) { print $u; exit } }' "$f"
  done
}
url=$(mirror | head -n1)
[[ -n $url ]] || { echo "minbase.sh: no apt source for $suite in /etc/apt" >&2; exit 1; }

if [[ -n ${QLM_CACHE:-} ]]; then cache=$QLM_CACHE
elif [[ $(id -u) -eq 0 ]]; then cache=/var/cache/quillmere
else cache=${XDG_CACHE_HOME:-$HOME/.cache}/quillmere
fi
# The recipe: release, architecture and variant; the mirror does not change what is made.
recipe="debootstrap --variant=minbase $suite $arch"
key=$(printf '%s' "$recipe" | sha256sum | cut -c1-12)
root="$cache/minbase-$suite-$arch-$key"

if [[ ! -f $root/.complete ]]; then
  command -v debootstrap >/dev/null || { echo "minbase.sh: debootstrap is not installed (scripts/deps.sh --test)" >&2; exit 1; }
  mkdir -p "$cache"
  rm -rf "$root.part"
  echo "Making the minimal system $root from $url ..." >&2
  debootstrap --variant=minbase --arch="$arch" "$suite" "$root.part" "$url" >&2
  printf '%s\n' "$recipe" > "$root.part/.complete"
  rm -rf "$root"
  mv "$root.part" "$root"
fi
printf '%s\n' "$root"
