#!/usr/bin/env bash
# Cross-builds quillmere.exe for 64-bit Windows with MinGW-w64, and every library it links, from
# the Debian source packages of the versions the Linux build uses.
#
#   scripts/build-windows.sh            libraries (when missing) and the program, into build-windows/
#   scripts/build-windows.sh --libs     only the libraries
#
# Each library is built once into a folder of its own under $QLM_MINGW_CACHE/mingw (default
# /var/cache/quillmere/mingw), named after the library and a hash of its recipe: the function
# below that builds it, the source package's version, the toolchain and the hashes of the
# libraries it builds on. An edited recipe builds that library and those above it again; every
# other one is reused. Sources come from `apt-get source` through a private apt state in the cache
# whose deb-src entries are derived from the machine's own apt sources, so the machine's apt setup
# is left as it was. Builds run under `nice -n 19` with at most QLM_MINGW_JOBS (2) jobs and make
# only the libraries: no tests, documents or tools of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
CACHE=${QLM_MINGW_CACHE:-/var/cache/quillmere}
JOBS=${QLM_MINGW_JOBS:-2}
HOST=x86_64-w64-mingw32
MINGW_CC=$HOST-gcc-posix
MINGW_CXX=$HOST-g++-posix
# The one prebuilt Windows library Debian has: zlib (libz-mingw-w64-dev).
MINGW_SYS=/usr/$HOST

log() { printf '[build-windows] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# --- Sources ---------------------------------------------------------------------------------

APT_DIR=$CACHE/apt
APT_OPTS=()

# A private apt state with deb-src copies of the machine's apt sources (same URIs and suites).
_apt_setup() {
  [[ ${#APT_OPTS[@]} -gt 0 ]] && return
  mkdir -p "$APT_DIR"/{lists/partial,parts,cache/archives/partial}
  local n=0 f
  rm -f "$APT_DIR"/parts/*
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # Stanzas that name binary packages ("deb"), as deb-src; existing deb-src stanzas are left out.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|$)/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); print }' "$f" \
      > "$APT_DIR/parts/$(basename "$f")"
    if [[ -s $APT_DIR/parts/$(basename "$f") ]]; then n=$((n + 1)); else rm "$APT_DIR/parts/$(basename "$f")"; fi
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" > "$APT_DIR/parts/$(basename "$f")"
    [[ -s $APT_DIR/parts/$(basename "$f") ]] && n=$((n + 1))
  done
  ((n)) || die "no apt source file found to derive deb-src entries from"
  APT_OPTS=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$APT_DIR/parts"
            -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache"
            -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  # Refreshed once a day at most.
  if [[ -z $(find "$APT_DIR/lists" -maxdepth 1 -name '*Sources*' -mtime -1 2>/dev/null) ]]; then
    log "apt-get update (deb-src)"
    apt-get -q "${APT_OPTS[@]}" update >&2
  fi
}

# The source package and version behind an installed Linux package, else the newest source.
_src_version() {
  local bin=$1 src=$2 v
  v=$(dpkg-query -W -f='${source:Version}' "$bin" 2>/dev/null || true)
  if [[ -z $v ]]; then
    _apt_setup
    v=$(apt-cache "${APT_OPTS[@]}" showsrc "$src" | sed -n 's/^Version: //p' | sort -V | tail -1)
  fi
  [[ -n $v ]] || die "no version of $src found"
  echo "$v"
}

# Unpacked, patched source tree of SRC at VERSION (cached); prints its path. When a mirror lacks
# that exact revision, the newest other Debian revision of the same upstream version serves.
_src_tree() {
  local src=$1 ver=$2 dir=$CACHE/src/$1_$2
  if [[ ! -f $dir/.unpacked ]]; then
    _apt_setup
    local cand v ok=""
    cand=("$ver" $(apt-cache "${APT_OPTS[@]}" showsrc "$src" | sed -n 's/^Version: //p' |
                   grep -F "${ver%-*}-" | grep -vxF "$ver" | sort -rV | uniq))
    for v in "${cand[@]}"; do
      rm -rf "$dir" && mkdir -p "$dir"
      log "apt-get source $src=$v"
      if (cd "$dir" && apt-get -q "${APT_OPTS[@]}" source "$src=$v" >&2); then ok=1; break; fi
    done
    [[ -n $ok ]] || die "apt-get source $src=$ver failed"
    touch "$dir/.unpacked"
  fi
  local tree
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1)
  [[ -n $tree ]] || die "no source tree in $dir"
  echo "$tree"
}

# --- Toolchain files -------------------------------------------------------------------------

TOOLS=$CACHE/mingw/tools
_toolchain_files() {
  mkdir -p "$TOOLS"
  cat > "$TOOLS/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $MINGW_CC)
set(CMAKE_CXX_COMPILER $MINGW_CXX)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
  cat > "$TOOLS/cross.meson" <<EOF
[binaries]
c = '$MINGW_CC'
cpp = '$MINGW_CXX'
ar = '$HOST-ar'
strip = '$HOST-strip'
windres = '$HOST-windres'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
}

# The toolchain's identity, part of every recipe's hash.
_toolchain_id() {
  { $MINGW_CC --version | head -1; $MINGW_CXX --version | head -1; dpkg-query -W -f='${Version}' \
      mingw-w64-x86-64-dev libz-mingw-w64-dev 2>/dev/null; } | sha256sum | cut -c1-16
}

# --- Recipes ---------------------------------------------------------------------------------
#
# A recipe is a function lib_NAME that builds in the current folder (a scratch copy of the source
# tree) and installs into $PREFIX. DEPS_NAME lists the libraries it builds on; BIN_NAME and
# SRC_NAME name the installed Linux package whose source version is taken and its source package.
# Every recipe sees the environment of _build_env: the cross compilers, and pkg-config, headers
# and libraries of its dependencies (static libraries only).

_cmake() {
  cmake -S "${CMAKE_SRC:-.}" -B _build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLS/toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_FIND_ROOT_PATH="$FIND_ROOT" -DCMAKE_PREFIX_PATH="$FIND_ROOT" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >&2
  cmake --build _build -j "$JOBS" >&2
  cmake --install _build >&2
}

_configure() {
  ./configure --host=$HOST --prefix="$PREFIX" --enable-static --disable-shared "$@" >&2
}

BIN_zlib=libz-mingw-w64-dev

BIN_sqlite=libsqlite3-dev SRC_sqlite=sqlite3 DEPS_sqlite=""
# The amalgamation is made by the source's own Tcl script on this machine, then compiled alone
# with the compile-time options of Debian's build that change behaviour (FTS5 above all).
lib_sqlite() {
  mkdir -p _native && (cd _native && ../configure --disable-tcl >&2 && make sqlite3.c >&2)
  mkdir -p "$PREFIX"/{lib,include,lib/pkgconfig}
  local defs=(-DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS
              -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_JSON1 -DSQLITE_ENABLE_COLUMN_METADATA
              -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_SECURE_DELETE
              -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_THREADSAFE=1
              -DSQLITE_OMIT_LOAD_EXTENSION)
  $MINGW_CC -O2 "${defs[@]}" -c _native/sqlite3.c -o sqlite3.o
  $HOST-ar rcs "$PREFIX/lib/libsqlite3.a" sqlite3.o
  cp _native/sqlite3.h sqlite3ext.h "$PREFIX/include/"
  cat > "$PREFIX/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$PREFIX
Name: SQLite
Description: SQL database engine
Version: ${VERSION%%-*}
Libs: -L\${prefix}/lib -lsqlite3
Cflags: -I\${prefix}/include
EOF
}

BIN_pcre2=libpcre2-dev SRC_pcre2=pcre2 DEPS_pcre2=""
lib_pcre2() {
  _cmake -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF \
    -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_STATIC_PIC=OFF
}

BIN_libzip=libzip-dev SRC_libzip=libzip DEPS_libzip="zlib"
lib_libzip() {
  _cmake -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DZLIB_LIBRARY="$MINGW_SYS/lib/libz.a" -DZLIB_INCLUDE_DIR="$MINGW_SYS/include"
}

# --- Driver ----------------------------------------------------------------------------------

LIBS=(zlib sqlite pcre2 libzip)
declare -A HASH=() PREFIXES=()

_deps_closure() {  # all dependencies of $1, lowest first, each once
  local name=$1 d v="DEPS_$1"
  for d in ${!v:-}; do
    _deps_closure "$d"
    [[ " ${CLOSURE[*]} " == *" $d "* ]] || CLOSURE+=("$d")
  done
}

_build_env() {  # environment for building $1 (CLOSURE holds its dependencies)
  local pc=() inc=() lib=() root=() d
  for d in "${CLOSURE[@]}"; do
    local p=${PREFIXES[$d]}
    pc+=("$p/lib/pkgconfig" "$p/share/pkgconfig"); inc+=("-I$p/include"); lib+=("-L$p/lib")
    root+=("$p")
  done
  export PKG_CONFIG_LIBDIR
  PKG_CONFIG_LIBDIR=$(IFS=:; echo "${pc[*]}")
  export PKG_CONFIG_PATH="" CC=$MINGW_CC CXX=$MINGW_CXX AR=$HOST-ar RANLIB=$HOST-ranlib
  export STRIP=$HOST-strip WINDRES=$HOST-windres RC=$HOST-windres
  export CPPFLAGS="${inc[*]}" CFLAGS="-O2" CXXFLAGS="-O2" LDFLAGS="${lib[*]} -static"
  FIND_ROOT=$(IFS=';'; echo "${root[*]}")
}

_build_lib() {
  local name=$1 bin src v
  if [[ $name == zlib ]]; then  # prebuilt
    dpkg-query -W -f='${Status}' libz-mingw-w64-dev | grep -q "install ok installed" ||
      die "libz-mingw-w64-dev is not installed (scripts/deps.sh --windows)"
    PREFIXES[zlib]=$MINGW_SYS HASH[zlib]=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
    return
  fi
  bin="BIN_$name" src="SRC_$name"
  local version
  version=$(_src_version "${!bin}" "${!src}")
  CLOSURE=()
  _deps_closure "$name"
  local deps_ids="" d
  for d in "${CLOSURE[@]}"; do deps_ids+="$d=${HASH[$d]} "; done
  local h
  h=$( { declare -f "lib_$name" _cmake _configure; echo "$version $TOOLCHAIN_ID $deps_ids"; } |
       sha256sum | cut -c1-16)
  HASH[$name]=$h
  PREFIX=$CACHE/mingw/$name-$h
  PREFIXES[$name]=$PREFIX
  [[ -f $PREFIX/.done ]] && return
  local tree work
  tree=$(_src_tree "${!src}" "$version")
  work=$CACHE/mingw/work/$name
  rm -rf "$work" "$PREFIX" && mkdir -p "$work" "$PREFIX"
  cp -a "$tree/." "$work/"
  log "building $name $version into $PREFIX"
  local t0=$SECONDS
  (
    cd "$work"
    _build_env
    export VERSION=$version PREFIX FIND_ROOT
    "lib_$name"
  ) > "$CACHE/mingw/$name.log" 2>&1 || die "$name failed; see $CACHE/mingw/$name.log"
  rm -rf "$work"
  echo "$version" > "$PREFIX/.done"
  log "built $name in $((SECONDS - t0)) s"
}

main() {
  command -v $MINGW_CXX >/dev/null || die "$MINGW_CXX missing (scripts/deps.sh --windows)"
  mkdir -p "$CACHE/mingw" "$CACHE/src"
  _toolchain_files
  TOOLCHAIN_ID=$(_toolchain_id)
  local name
  for name in "${LIBS[@]}"; do _build_lib "$name"; done
  [[ ${1:-} == --libs ]] && return
}

# Everything below the top level runs niced: the machine is shared.
if [[ -z ${QLM_MINGW_NICED:-} ]]; then
  QLM_MINGW_NICED=1 exec nice -n 19 "$0" "$@"
fi
main "$@"
