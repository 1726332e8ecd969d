#!/usr/bin/env bash
# Makes (once) and prints the path of the ZIP library the portable bundle carries: this machine's
# libzip (libzip.so.4), the same Debian source version built the way Debian builds it, except
# without a cryptography library. Only AES-encrypted ZIP members need one, and those cannot be
# read without their password either way; OpenSSL's libcrypto alone took about 1.9 MB of the
# packed bundle. It is cached outside the repository, keyed by its recipe, like scripts/minbase.sh:
#   $QLM_CACHE, else /var/cache/quillmere as root, else ${XDG_CACHE_HOME:-~/.cache}/quillmere.
# The first run fetches Debian's source (scripts/debian_source.sh) and builds it: a minute or two.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts=$PWD/scripts

version=$(dpkg-query -W -f='${source:Version}' libzip4 2>/dev/null) ||
  { echo "zip_library.sh: libzip4 is not installed (scripts/deps.sh)" >&2; exit 1; }
arch=$(dpkg --print-architecture)

if [[ -n ${QLM_CACHE:-} ]]; then cache=$QLM_CACHE
elif [[ $(id -u) -eq 0 ]]; then cache=/var/cache/quillmere
else cache=${XDG_CACHE_HOME:-$HOME/.cache}/quillmere
fi

# Debian's build (debhelper's cmake defaults and flags), plus the cryptography backends off and
# nothing but the library built. LZMA stays off and bzip2 on, as in Debian's binary.
# Without -ffile-prefix-map: it names the folder this runs in, and only reaches the debugging
# information that strip removes anyway; the recipe must not depend on where the repository is.
cflags=$(echo "$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" | sed 's/-ffile-prefix-map=[^ ]*//')
ldflags=$(dpkg-buildflags --get LDFLAGS)
options=(-DCMAKE_BUILD_TYPE=None -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
         -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_LZMA=OFF -DENABLE_BZIP2=ON
         -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF)
recipe="libzip $version $arch; cmake ${options[*]}; CFLAGS=$cflags; LDFLAGS=$ldflags"
key=$(printf '%s' "$recipe" | sha256sum | cut -c1-12)
root="$cache/libzip-${version//[^A-Za-z0-9.+-]/_}-$arch-$key"

if [[ ! -f $root/.complete ]]; then
  for tool in cmake dpkg-source; do
    command -v $tool >/dev/null || { echo "zip_library.sh: $tool is missing (scripts/deps.sh)" >&2; exit 1; }
  done
  mkdir -p "$cache"
  rm -rf "$root.part"
  echo "Building the ZIP library for the bundle in $root (once) ..." >&2
  bash "$scripts/debian_source.sh" libzip "$version" "$root.part/source"
  (
    cmake -S "$root.part/source/src" -B "$root.part/build" "${options[@]}" \
      -DCMAKE_C_FLAGS="$cflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
    nice -n 10 cmake --build "$root.part/build" -j"$(nproc)"
  ) > "$root.part/build.log" 2>&1 || {
    tail -n 30 "$root.part/build.log" >&2
    echo "zip_library.sh: the build failed; the whole log is $root.part/build.log" >&2
    exit 1
  }
  mkdir -p "$root.part/lib"
  cp -L "$root.part/build/lib/libzip.so.4" "$root.part/lib/libzip.so.4"
  strip --strip-unneeded "$root.part/lib/libzip.so.4"
  rm -rf "$root.part/source" "$root.part/build"
  if ldd "$root.part/lib/libzip.so.4" | grep -E 'lib(crypto|ssl|gnutls|nettle|mbedcrypto)\.'; then
    echo "zip_library.sh: the library still needs the libraries above" >&2
    exit 1
  fi
  printf '%s\n' "$recipe" > "$root.part/.complete"
  rm -rf "$root"
  mv "$root.part" "$root"
fi
printf '%s\n' "$root/lib/libzip.so.4"
