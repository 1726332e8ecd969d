#!/usr/bin/env bash
# Cross-builds quillmere.exe for 64-bit Windows with MinGW-w64, and every library it links, from
# the Debian source packages of the versions the Linux build uses.
#
#   scripts/build-windows.sh            libraries (when missing) and the program, into build-windows/
#   scripts/build-windows.sh --libs     only the libraries
#   scripts/build-windows.sh --only L...  only the named libraries (and those they build on)
#   scripts/build-windows.sh --sources  only fetch every library's source tree
#   scripts/build-windows.sh --modules T...   the program's named targets (qlm_util, ...) alone,
#                                       configured without the libraries still missing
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
                   { grep -F "${ver%-*}-" || true; } | { grep -vxF "$ver" || true; } | sort -rV | uniq))
    for v in "${cand[@]}"; do
      rm -rf "$dir" && mkdir -p "$dir"
      log "apt-get source $src=$v"
      if (cd "$dir" && apt-get -q "${APT_OPTS[@]}" source "$src=$v" >&2); then ok=1; break; fi
    done
    [[ -n $ok ]] || die "apt-get source $src=$ver failed"
    [[ $v == "$ver" ]] || log "$src $ver is not to be had; using $v"
    echo "$v" > "$dir/.unpacked"
  fi
  local tree
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1)
  [[ -n $tree ]] || die "no source tree in $dir"
  echo "$tree"
}

# The revision _src_tree actually fetched for SRC at VERSION (it may have fallen back).
_src_fetched() {
  local f=$CACHE/src/$1_$2/.unpacked
  if [[ -s $f ]]; then cat "$f"; else echo "$2"; fi
}

# --- Toolchain files -------------------------------------------------------------------------

TOOLS=$CACHE/mingw/tools
# ccache, when the machine has it, in front of the cross compilers: a build stopped half-way (or a
# recipe edited) compiles again only what changed. It changes no output, so no recipe's hash.
CCACHE=$(command -v ccache || true)
_toolchain_files() {
  mkdir -p "$TOOLS"
  local launcher=""
  [[ -n $CCACHE ]] && launcher="set(CMAKE_C_COMPILER_LAUNCHER $CCACHE)
set(CMAKE_CXX_COMPILER_LAUNCHER $CCACHE)"
  cat > "$TOOLS/toolchain.cmake" <<EOF
$launcher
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
c = [${CCACHE:+'$CCACHE', }'$MINGW_CC']
cpp = [${CCACHE:+'$CCACHE', }'$MINGW_CXX']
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
  mkdir -p _native
  (cd _native && CC=gcc CPPFLAGS= CFLAGS=-O2 LDFLAGS= ../configure --disable-tcl >&2 &&
     make sqlite3.c >&2)
  mkdir -p "$PREFIX"/{lib,include,lib/pkgconfig}
  local defs=(-DSQLITE_ENABLE_FTS5 -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
              -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1
              -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1
              -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
              -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1
              -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_MATH_FUNCTIONS
              -DSQLITE_OMIT_LOAD_EXTENSION)
  $MINGW_CC -O2 "${defs[@]}" -c _native/sqlite3.c -o sqlite3.o
  $HOST-ar rcs "$PREFIX/lib/libsqlite3.a" sqlite3.o
  cp _native/sqlite3.h "$PREFIX/include/"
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

BIN_jpeg=libjpeg62-turbo-dev SRC_jpeg=libjpeg-turbo DEPS_jpeg=""
lib_jpeg() {
  _cmake -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
    -DWITH_JPEG8=OFF -DWITH_JAVA=OFF -DCMAKE_INSTALL_DOCDIR="$PWD/_unused" \
    -DCMAKE_INSTALL_MANDIR="$PWD/_unused"
}

BIN_openjp2=libopenjp2-7-dev SRC_openjp2=openjpeg2 DEPS_openjp2=""
lib_openjp2() {
  _cmake -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF -DBUILD_TESTING=OFF -DBUILD_DOC=OFF \
    -DBUILD_JPIP=OFF -DBUILD_JAVA=OFF -DBUILD_THIRDPARTY=OFF
}

# The source has no generated configure; the library is its listed C files.
BIN_jbig2dec=libjbig2dec0-dev SRC_jbig2dec=jbig2dec DEPS_jbig2dec=""
lib_jbig2dec() {
  local f srcs
  srcs=$(sed -n '/^libjbig2dec_la_SOURCES/,/^$/p' Makefile.am | grep -o '[a-z0-9_]*\.c')
  # Its Windows header (config_win32.h, for MSVC) and jbig2.h would define `inline` as nothing,
  # which turns MinGW's inline C library functions into a definition in every object: a
  # configuration header of its own instead, and `inline` left as the compiler has it.
  printf '#define HAVE_STDINT_H 1\n#define HAVE_STRING_H 1\n' > config.h
  echo '#include <stdint.h>' > config_types.h
  for f in $srcs; do $MINGW_CC -O2 -DHAVE_CONFIG_H -Dinline=__inline__ -c "$f" -o "${f%.c}.o"; done
  mkdir -p "$PREFIX"/{lib/pkgconfig,include}
  $HOST-ar rcs "$PREFIX/lib/libjbig2dec.a" ${srcs//.c/.o}
  cp jbig2.h "$PREFIX/include/"
  cat > "$PREFIX/lib/pkgconfig/jbig2dec.pc" <<EOF
prefix=$PREFIX
Name: jbig2dec
Description: JBIG2 decoder library
Version: ${VERSION%%-*}
Libs: -L\${prefix}/lib -ljbig2dec
Cflags: -I\${prefix}/include
EOF
}

BIN_freetype=libfreetype-dev SRC_freetype=freetype DEPS_freetype="zlib"
lib_freetype() {
  _cmake -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON \
    -DFT_DISABLE_BROTLI=ON -DFT_REQUIRE_ZLIB=ON
}

# The library alone, as its one translation unit (src/harfbuzz.cc) with the flags of its own
# build: its subset library, tools and tests are not needed. The public headers are those its own
# build installs, hb-features.h filled in for FreeType alone.
BIN_harfbuzz=libharfbuzz-dev SRC_harfbuzz=harfbuzz DEPS_harfbuzz="freetype"
lib_harfbuzz() {
  $MINGW_CXX -O2 -std=c++11 -fno-exceptions -fno-rtti -fno-threadsafe-statics \
    -fvisibility-inlines-hidden -DHAVE_FREETYPE=1 $(pkg-config --cflags freetype2) \
    -c src/harfbuzz.cc -o harfbuzz.o
  mkdir -p "$PREFIX"/{lib/pkgconfig,include/harfbuzz}
  $HOST-ar rcs "$PREFIX/lib/libharfbuzz.a" harfbuzz.o
  local h
  for h in $(sed -n '/^hb_base_headers = files(/,/)/p' src/meson.build | grep -o "'[^']*\.h'" | tr -d "'") \
           hb-ft.h hb-version.h hb-cplusplus.hh; do
    cp "src/$h" "$PREFIX/include/harfbuzz/"
  done
  sed -e 's/#mesondefine HB_HAS_FREETYPE$/#define HB_HAS_FREETYPE 1/' \
      -e 's|#mesondefine \(HB_HAS_[A-Z0-9_]*\)|/* #undef \1 */|' \
      src/hb-features.h.in > "$PREFIX/include/harfbuzz/hb-features.h"
  cat > "$PREFIX/lib/pkgconfig/harfbuzz.pc" <<EOF
prefix=$PREFIX
Name: harfbuzz
Description: HarfBuzz text shaping library
Version: ${VERSION%%+*}
Requires: freetype2
Libs: -L\${prefix}/lib -lharfbuzz
Cflags: -I\${prefix}/include/harfbuzz
EOF
}

# One translation unit holds the whole interpreter.
BIN_mujs=libmujs-dev SRC_mujs=mujs DEPS_mujs=""
lib_mujs() {
  $MINGW_CC -O2 -std=c99 -c one.c -o mujs.o
  mkdir -p "$PREFIX"/{lib/pkgconfig,include}
  $HOST-ar rcs "$PREFIX/lib/libmujs.a" mujs.o
  cp mujs.h "$PREFIX/include/"
  cat > "$PREFIX/lib/pkgconfig/mujs.pc" <<EOF
prefix=$PREFIX
Name: mujs
Description: An embeddable Javascript interpreter
Version: ${VERSION%%-*}
Libs: -L\${prefix}/lib -lmujs
Cflags: -I\${prefix}/include
EOF
}

# Encodings without iconv: UTF-8, UTF-16, ASCII and the ISO-8859 family built in.
BIN_libxml2=libxml2-dev SRC_libxml2=libxml2 DEPS_libxml2=""
lib_libxml2() {
  _cmake -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF \
    -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_PROGRAMS=OFF \
    -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF \
    -DLIBXML2_WITH_THREADS=ON -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_DEBUG=OFF
}

# ICU cross-builds against a build of the same version for this machine, whose tools make the data
# library. Debian's icu-devtools are those tools, of the same version as the source: a tree with
# the source's configuration for this machine and those tools stands for the native build, so ICU
# is compiled once. Only the common and data libraries are made: the program uses converters,
# normalization, character properties and case mapping, all in the common library; the i18n
# library (collation, formatting, charset detection) would double the compiling for nothing.
BIN_icu=libicu-dev SRC_icu=icu DEPS_icu=""
lib_icu() {
  local tools_v t
  tools_v=$(dpkg-query -W -f='${Version}' icu-devtools 2>/dev/null || true)
  [[ ${tools_v%%-*} == "${VERSION%%-*}" ]] ||
    die "icu-devtools ${tools_v:-missing} does not match the ICU source $VERSION"
  local opts=(--enable-static --disable-shared --disable-tests --disable-samples --disable-extras
              --disable-icuio --disable-layoutex)
  mkdir -p source/_native/bin source/_native/lib source/_cross
  (cd source/_native && CC=gcc CXX=g++ CPPFLAGS= CFLAGS=-O2 CXXFLAGS=-O2 LDFLAGS= \
     ../configure "${opts[@]}" >&2 && make config/icucross.mk config/icucross.inc >&2)
  for t in icupkg pkgdata genccode gencmn genrb gencnval genbrk gencfu gendict gennorm2 gensprep \
           makeconv escapesrc icuinfo derb; do
    for d in /usr/bin /usr/sbin; do [[ -x $d/$t ]] && ln -sfn "$d/$t" "source/_native/bin/$t"; done
  done
  cd source/_cross
  ../configure --host=$HOST --prefix="$PREFIX" --with-cross-build="$PWD/../_native" \
    --with-data-packaging=static --disable-tools "${opts[@]}" >&2
  mkdir -p lib bin  # made by the top folder's own make, which would build i18n too
  make -j "$JOBS" -C common >&2
  make -j "$JOBS" -C data >&2
  make config/icu-uc.pc >&2
  # On Windows pkgdata installs the data library into bin/ under its bare name, and every static
  # library is named with an "s" (libsicuuc.a) that the pkg-config file does not know of.
  mkdir -p "$PREFIX/bin" "$PREFIX/lib/pkgconfig"
  make -C common install >&2
  make -C data install >&2
  mv -f "$PREFIX/bin/sicudt.a" "$PREFIX/lib/libsicudt.a"
  rm -rf "$PREFIX/bin"
  cp config/icu-uc.pc "$PREFIX/lib/pkgconfig/"
  sed -i -E 's/-licu(uc|dt)( |$)/-lsicu\1\2/g' "$PREFIX/lib/pkgconfig/icu-uc.pc"
}

# MuPDF with the libraries above; its thirdparty folder is gone from Debian's source. Fonts: the
# Base 14 from Debian's URW set (fonts-urw-base35: Type 1, which FreeType reads as well as the CFF
# that MuPDF's names promise); the Noto, SIL and CJK fallback fonts are left out (TOFU).
# gumbo-parser's source is not to be had from the archive here, so MuPDF's HTML5 parser (MOBI, and
# EPUB chapters that are not well-formed XHTML) is replaced by a failure that says so.
BIN_mupdf=libmupdf-dev SRC_mupdf=mupdf
DEPS_mupdf="zlib jpeg openjp2 jbig2dec freetype harfbuzz mujs"
lib_mupdf() {
  local urw=/usr/share/fonts/type1/urw-base35 f
  for f in NimbusMonoPS-Regular NimbusMonoPS-Italic NimbusMonoPS-Bold NimbusMonoPS-BoldItalic \
           NimbusSans-Regular NimbusSans-Italic NimbusSans-Bold NimbusSans-BoldItalic \
           NimbusRoman-Regular NimbusRoman-Italic NimbusRoman-Bold NimbusRoman-BoldItalic \
           StandardSymbolsPS; do
    cp "$urw/$f.t1" "resources/fonts/urw/$f.cff"
  done
  cp "$urw/D050000L.t1" resources/fonts/urw/Dingbats.cff
  python3 - source/fitz/xml.c <<'PY'
import sys
p = sys.argv[1]
s = open(p).read().replace("#include <gumbo.h>\n", "")
a, b = s.index("struct mem_gumbo {"), s.index("fz_xml *fz_xml_find_dfs(")
s = s[:a] + """fz_xml *
fz_parse_xml_from_html5(fz_context *ctx, fz_buffer *buf)
{
	fz_throw(ctx, FZ_ERROR_GENERIC, "HTML5 parser not available in this build");
}

""" + s[b:]
open(p, "w").write(s)
PY
  local pc="freetype2 harfbuzz libjpeg libopenjp2 jbig2dec mujs zlib" v
  local sys=()
  for v in FREETYPE:freetype2 HARFBUZZ:harfbuzz LIBJPEG:libjpeg OPENJPEG:libopenjp2 \
           JBIG2DEC:jbig2dec MUJS:mujs ZLIB:zlib; do
    sys+=("SYS_${v%%:*}_CFLAGS=$(pkg-config --cflags "${v#*:}")")
    sys+=("SYS_${v%%:*}_LIBS=$(pkg-config --libs "${v#*:}")")
  done
  local args=(OS=mingw64-cross build=release CC="$MINGW_CC" CXX="$MINGW_CXX" LD="$MINGW_CC"
              AR=$HOST-ar RANLIB=$HOST-ranlib USE_SYSTEM_LIBS=yes USE_SYSTEM_MUJS=yes
              USE_SYSTEM_LCMS2=yes USE_SYSTEM_GUMBO=yes HAVE_GLUT=no HAVE_X11=no HAVE_CURL=no
              HAVE_LIBCRYPTO=no "${sys[@]}" prefix="$PREFIX"
              XCFLAGS="-O2 -DFZ_ENABLE_ICC=0 -DOPJ_STATIC -DTOFU -DTOFU_CJK -DTOFU_SIL $CPPFLAGS")
  make -j "$JOBS" "${args[@]}" libs >&2
  make "${args[@]}" install-libs >&2
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat > "$PREFIX/lib/pkgconfig/mupdf.pc" <<EOF
prefix=$PREFIX
Name: mupdf
Description: Library for rendering PDF documents
Version: ${VERSION%%+*}
Requires.private: $pc
Libs: -L\${prefix}/lib -lmupdf -lmupdf-third
Cflags: -I\${prefix}/include
EOF
}

# GLib, for GMime: its own fall-backs where it has them (win_iconv inside it, gvdb in its tree),
# the libraries it needs from their Debian sources (libffi, GNU libintl from gettext), no tests,
# documents, translations or tracing.
BIN_libffi=libffi-dev SRC_libffi=libffi DEPS_libffi=""
lib_libffi() {
  _configure --disable-docs --disable-multi-os-directory >&2
  make -j "$JOBS" >&2
  make install >&2
}

# Only the intl library of gettext's runtime half, without iconv (GLib converts with its own).
BIN_intl=gettext SRC_intl=gettext DEPS_intl=""
lib_intl() {
  cd gettext-runtime
  _configure --with-included-gettext --disable-java --disable-csharp --disable-libasprintf \
    --disable-c++ --disable-openmp --disable-curses --without-libiconv-prefix am_cv_func_iconv=no
  make -C intl -j "$JOBS" >&2
  make -C intl install >&2
}

BIN_glib=libglib2.0-dev SRC_glib=glib2.0 DEPS_glib="zlib pcre2 libffi intl"
lib_glib() {
  # Its fuzz targets are built whatever the tests option says: twenty programs to link, unused.
  sed -i "/^subdir('fuzzing')$/d" meson.build
  # Meson takes the host's flags from its options, not from the environment, in a cross-build.
  meson setup _build --cross-file "$TOOLS/cross.meson" --prefix "$PREFIX" --buildtype release \
    --default-library static --wrap-mode nodownload -Dc_args="$CPPFLAGS -O2" \
    -Dc_link_args="$LDFLAGS" -Dtests=false -Dinstalled_tests=false -Dman=false -Dgtk_doc=false \
    -Dnls=disabled -Dxattr=false -Dlibmount=disabled -Dselinux=disabled -Dsysprof=disabled \
    -Ddtrace=false -Dsystemtap=false -Dbsymbolic_functions=false >&2
  ninja -C _build -j "$JOBS" >&2
  ninja -C _build install >&2
}

# GMime: Debian's source has no generated configure, so autoreconf makes it (gtk-doc's macros come
# from gtkdocize). GMime converts with iconv; on Windows GLib's converter (win_iconv inside GLib)
# serves, through a header that gives it iconv's names. GMime's public headers include <iconv.h>,
# so that header is installed beside them. The charset names GMime asks the converter for are
# those win_iconv knows (what GMime's iconv-detect finds on Windows; it cannot run in a
# cross-build). No crypto (GpgME), no IDN, only the library and its pkg-config file.
BIN_gmime=libgmime-3.0-dev SRC_gmime=gmime DEPS_gmime="glib zlib"
lib_gmime() {
  mkdir -p _shim
  cat > _shim/iconv.h <<'EOF'
/* iconv's names for GLib's converter: on Windows, win_iconv inside GLib. */
#ifndef GMIME_GLIB_ICONV_H
#define GMIME_GLIB_ICONV_H
#include <glib.h>
typedef GIConv iconv_t;
#define iconv_open(to, from) g_iconv_open((to), (from))
#define iconv(cd, in, inleft, out, outleft) g_iconv((cd), (in), (inleft), (out), (outleft))
#define iconv_close(cd) g_iconv_close(cd)
#endif
EOF
  cat > iconv-detect.h <<'EOF'
#define ICONV_ISO_INT_FORMAT "iso-%u-%u"
#define ICONV_ISO_STR_FORMAT "iso-%u-%s"
#define ICONV_SHIFT_JIS "shift-jis"
#define ICONV_10646 "UCS-4BE"
EOF
  # As Debian's own build does: the source has no ChangeLog, which automake insists on.
  touch ChangeLog
  gtkdocize --copy >&2
  autoreconf -fi >&2
  CPPFLAGS="-I$PWD/_shim $CPPFLAGS $(pkg-config --cflags glib-2.0)" \
    _configure --disable-crypto --without-libidn --disable-introspection --disable-vala \
    --disable-gtk-doc --disable-glibtest ac_cv_func_iconv_open=yes ac_cv_have_iconv_detect_h=yes
  # The library alone: the folder's helper programs (gen-table, charset-map) want a real iconv.
  make -C util -j "$JOBS" >&2
  make -C gmime -j "$JOBS" libgmime-3.0.la >&2
  make -C gmime install-libLTLIBRARIES install-gmimeincludeHEADERS >&2
  make install-pkgconfigDATA >&2
  cp _shim/iconv.h "$PREFIX/include/gmime-3.0/iconv.h"
}

# --- Driver ----------------------------------------------------------------------------------

LIBS=(zlib sqlite pcre2 libzip jpeg openjp2 jbig2dec freetype icu libxml2 harfbuzz mujs mupdf
      libffi intl glib gmime)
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
  export PKG_CONFIG_PATH="" CC="${CCACHE:+$CCACHE }$MINGW_CC" CXX="${CCACHE:+$CCACHE }$MINGW_CXX"
  export AR=$HOST-ar RANLIB=$HOST-ranlib
  export STRIP=$HOST-strip WINDRES=$HOST-windres RC=$HOST-windres
  export CPPFLAGS="${inc[*]}" CFLAGS="-O2" CXXFLAGS="-O2" LDFLAGS="${lib[*]} -static"
  root+=("$MINGW_SYS")
  FIND_ROOT=$(IFS=';'; echo "${root[*]}")
}

# $1 after every library it builds on.
_build_with_deps() {
  local d v="DEPS_$1"
  for d in ${!v:-}; do [[ -n ${HASH[$d]:-} ]] || _build_with_deps "$d"; done
  [[ -n ${HASH[$1]:-} ]] || _build_lib "$1"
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
  local version wanted
  wanted=$(_src_version "${!bin}" "${!src}")
  # Unpacked first, so that the hash and the log name the revision really built.
  _src_tree "${!src}" "$wanted" > /dev/null
  version=$(_src_fetched "${!src}" "$wanted")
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
  tree=$(_src_tree "${!src}" "$wanted")
  work=$CACHE/mingw/work/$name
  rm -rf "$work" "$PREFIX" && mkdir -p "$work" "$PREFIX"
  cp -a "$tree/." "$work/"
  log "building $name $version into $PREFIX"
  local t0=$SECONDS
  # Not under || or if: the recipe's commands must stop it at the first failure.
  set +e
  (
    set -e
    cd "$work"
    _build_env
    export VERSION=$version PREFIX FIND_ROOT
    "lib_$name"
  ) > "$CACHE/mingw/$name.log" 2>&1
  local rc=$?
  set -e
  ((rc == 0)) || die "$name failed; see $CACHE/mingw/$name.log"
  rm -rf "$work"
  echo "$version" > "$PREFIX/.done"
  log "built $name in $((SECONDS - t0)) s"
}

_usage() {
  sed -n '2,/^set -euo/p' "$REPO/scripts/build-windows.sh" | sed '$d' | sed 's/^# \{0,1\}//'
}

main() {
  case ${1:-} in
    -h | --help) _usage; return ;;
    "" | --libs | --only | --sources | --modules) ;;
    *) _usage >&2; die "unknown option: $1" ;;
  esac
  bash "$REPO/scripts/deps.sh" --windows >&2
  command -v $MINGW_CXX >/dev/null || die "$MINGW_CXX missing (scripts/deps.sh --windows)"
  mkdir -p "$CACHE/mingw" "$CACHE/src"
  _toolchain_files
  TOOLCHAIN_ID=$(_toolchain_id)
  local name
  if [[ ${1:-} == --sources ]]; then  # fetch every source tree, build nothing
    for name in "${LIBS[@]}"; do
      local bin="BIN_$name" src="SRC_$name"
      if [[ -n ${!src:-} ]]; then
        (_src_tree "${!src}" "$(_src_version "${!bin}" "${!src}")") || log "no source for $name"
      fi
    done
    return
  fi
  if [[ ${1:-} == --only ]]; then  # the named libraries and what they build on, nothing else
    shift
    for name in "$@"; do _build_with_deps "$name"; done
    return
  fi
  for name in "${LIBS[@]}"; do _build_lib "$name"; done
  [[ ${1:-} == --libs ]] && return
  _build_program "$@"
}

# The program itself, from this tree, into build-windows/. "--modules T..." configures without
# the libraries that are missing and builds only the named targets (qlm_util, qlm_core, ...).
_build_program() {
  local pc=() name
  for name in "${LIBS[@]}"; do
    pc+=("${PREFIXES[$name]}/lib/pkgconfig" "${PREFIXES[$name]}/share/pkgconfig")
  done
  # Boost (Beast, Asio) and nlohmann json are header-only: Debian's own headers serve.
  local headers=$CACHE/mingw/headers
  mkdir -p "$headers"
  ln -sfn /usr/include/boost "$headers/boost"
  ln -sfn /usr/include/nlohmann "$headers/nlohmann"
  [[ -f /usr/include/boost/version.hpp && -f /usr/include/nlohmann/json.hpp ]] ||
    die "Boost and nlohmann json headers missing (libboost-dev, nlohmann-json3-dev)"
  local partial=OFF targets=()
  if [[ ${1:-} == --modules ]]; then partial=ON; shift; targets=("$@"); fi
  # Libraries named by others' pkg-config files without a file of their own (libintl, libffi).
  local libdirs=""
  for name in "${LIBS[@]}"; do libdirs+="-L${PREFIXES[$name]}/lib "; done
  PKG_CONFIG_LIBDIR=$(IFS=:; echo "${pc[*]}") PKG_CONFIG_PATH="" \
    cmake -S "$REPO" -B "$REPO/build-windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_EXE_LINKER_FLAGS="$libdirs" \
      -DCMAKE_TOOLCHAIN_FILE="$TOOLS/toolchain.cmake" -DQLM_TESTS=OFF \
      -DQLM_WIN_HEADERS="$headers" -DQLM_WIN_PARTIAL=$partial >&2
  if ((${#targets[@]})); then
    cmake --build "$REPO/build-windows" -j "$JOBS" --target "${targets[@]}"
  else
    cmake --build "$REPO/build-windows" -j "$JOBS"
    _zip
  fi
}

# The portable zip, dist/quillmere-windows-x86_64.zip: the executable, every DLL it loads that
# Windows itself does not have (none while everything links statically; the check keeps it so),
# static/ and assets/. Written anew, from a staging folder, so nothing stale stays in it.
_zip() {
  local exe=$REPO/build-windows/quillmere.exe stage=$REPO/build-windows/zip dll
  local out=$REPO/dist/quillmere-windows-x86_64.zip
  command -v zip >/dev/null || die "zip is not installed (scripts/deps.sh --windows)"
  rm -rf "$stage" && mkdir -p "$stage/quillmere" "$REPO/dist"
  $HOST-strip -o "$stage/quillmere/quillmere.exe" "$exe"
  for dll in $($HOST-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u); do
    if [[ -f $MINGW_SYS/bin/$dll ]]; then cp "$MINGW_SYS/bin/$dll" "$stage/quillmere/"
    elif [[ -f /usr/lib/gcc/$HOST/$($MINGW_CC -dumpversion)/$dll ]]; then
      cp "/usr/lib/gcc/$HOST/$($MINGW_CC -dumpversion)/$dll" "$stage/quillmere/"
    fi  # else a DLL of Windows itself
  done
  cp -r "$REPO/static" "$REPO/assets" "$stage/quillmere/"
  rm -f "$out"
  (cd "$stage" && zip -q -r -9 -X "$out" quillmere)
  log "wrote $out ($(du -k "$out" | cut -f1) kB)"
}

# Everything below the top level runs niced: the machine is shared.
if [[ -z ${QLM_MINGW_NICED:-} ]]; then
  QLM_MINGW_NICED=1 exec nice -n 19 "$0" "$@"
fi
# On one line, so that bash has read it whole before main runs: an edit of this file while a build
# runs cannot change what the running build does next.
main "$@"; exit
