#!/usr/bin/env bash
# Makes (once) and prints the path of the OCR program the portable bundle carries: this machine's
# `tesseract`, the same Debian source version built the way Debian builds it, except that it
# leaves out what only fetches images from URLs (libcurl) and reads compressed models (libarchive;
# the bundle's models are plain files), and that its own library is linked in. Those two took
# about 8 MB of the packed bundle with everything they pull in (TLS, Kerberos, LDAP, SSH, ...).
# It is cached outside the repository, keyed by its recipe, like scripts/minbase.sh:
#   $QLM_CACHE, else /var/cache/quillmere as root, else ${XDG_CACHE_HOME:-~/.cache}/quillmere.
# The first run fetches Debian's source (scripts/debian_source.sh) and builds it: some minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts=$PWD/scripts

version=$(dpkg-query -W -f='${source:Version}' tesseract-ocr 2>/dev/null) ||
  { echo "ocr_engine.sh: tesseract-ocr is not installed (scripts/deps.sh)" >&2; exit 1; }
arch=$(dpkg --print-architecture)

if [[ -n ${QLM_CACHE:-} ]]; then cache=$QLM_CACHE
elif [[ $(id -u) -eq 0 ]]; then cache=/var/cache/quillmere
else cache=${XDG_CACHE_HOME:-$HOME/.cache}/quillmere
fi

# Debian's flags and configure line for this package (its debian/rules), plus the three changes.
# Without -ffile-prefix-map: it names the folder this runs in, and only reaches the debugging
# information that strip removes anyway; the recipe must not depend on where the repository is.
flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS | sed 's/-ffile-prefix-map=[^ ]*//')
ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
# The compiled-in data folder, a string literal for the compiler. As in debian/rules, it is quoted
# once more for the shell that make runs: configure passes the flags on as they are, make's
# commands drop the outer quotes.
cxxflags="$flags -Wall -g -fPIC -DTESSDATA_PREFIX='\"/usr/share/tesseract-ocr/5\"'"
configure=(--disable-tessdata-prefix --prefix=/usr --disable-doc
           --without-curl --without-archive --disable-shared --enable-static)
# The recipe (and so the cache key) writes the define as make hands it to the shell.
recipe="tesseract $version $arch; configure ${configure[*]}; CXXFLAGS=$flags -Wall -g -fPIC"
recipe+=" -DTESSDATA_PREFIX=\\\"/usr/share/tesseract-ocr/5\\\"; LDFLAGS=$ldflags"
key=$(printf '%s' "$recipe" | sha256sum | cut -c1-12)
root="$cache/tesseract-${version//[^A-Za-z0-9.+-]/_}-$arch-$key"

if [[ ! -f $root/.complete ]]; then
  for tool in autoreconf automake libtoolize dpkg-source; do
    command -v $tool >/dev/null ||
      { echo "ocr_engine.sh: $tool is missing (scripts/deps.sh --test installs it)" >&2; exit 1; }
  done
  pkg-config --exists lept ||
    { echo "ocr_engine.sh: libleptonica-dev is missing (scripts/deps.sh --test installs it)" >&2; exit 1; }
  mkdir -p "$cache"
  # A build that was stopped goes on where it stopped; anything else starts afresh.
  if [[ ! -f $root.part/source/src/config.status ]]; then
    rm -rf "$root.part"
    echo "Building the OCR program for the bundle in $root (once; some minutes) ..." >&2
    bash "$scripts/debian_source.sh" tesseract "$version" "$root.part/source"
    (
      cd "$root.part/source/src"
      ./autogen.sh
      ./configure "${configure[@]}" CXXFLAGS="$cxxflags" LDFLAGS="-llept -Wl,-z,defs $ldflags"
    ) > "$root.part/build.log" 2>&1 || {
      tail -n 30 "$root.part/build.log" >&2
      echo "ocr_engine.sh: configure failed; the whole log is $root.part/build.log" >&2
      exit 1
    }
  else
    echo "Going on with the OCR program's build in $root.part ..." >&2
  fi
  (cd "$root.part/source/src" && nice -n 10 make -j"$(nproc)" tesseract CXXFLAGS="$cxxflags") \
    >> "$root.part/build.log" 2>&1 || {
    tail -n 30 "$root.part/build.log" >&2
    echo "ocr_engine.sh: the build failed; the whole log is $root.part/build.log" >&2
    exit 1
  }
  mkdir -p "$root.part/bin"
  cp "$root.part/source/src/tesseract" "$root.part/bin/tesseract"
  strip --strip-unneeded "$root.part/bin/tesseract"
  rm -rf "$root.part/source"
  if ldd "$root.part/bin/tesseract" | grep -E 'lib(curl|archive|tesseract)\.'; then
    echo "ocr_engine.sh: the program still needs the libraries above" >&2
    exit 1
  fi
  printf '%s\n' "$recipe" > "$root.part/.complete"
  rm -rf "$root"
  mv "$root.part" "$root"
fi
printf '%s\n' "$root/bin/tesseract"
