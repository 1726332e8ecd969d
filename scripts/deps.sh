#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: packages already present are left alone; apt runs only when something is missing.
#   scripts/deps.sh          build and run dependencies
#   scripts/deps.sh --test   also what the test suite needs, the browser tests' npm packages included
#   scripts/deps.sh --fixtures  also what remakes the committed office fixtures (LibreOffice)
#   scripts/deps.sh --windows   also what cross-builds the Windows program and runs it under Wine
#                               (scripts/build-windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev
  libmupdf-dev mupdf-tools libmujs-dev libopenjp2-7-dev libjbig2dec0-dev libjpeg-dev
  libharfbuzz-dev libfreetype-dev zlib1g-dev
  # MuPDF's static library calls gumbo (its HTML5 parser for MOBI and EPUB chapters); the
  # program's own web-page reader uses libxml2.
  libgumbo-dev
  libzip-dev libxml2-dev libgmime-3.0-dev libicu-dev libpcre2-dev
  nlohmann-json3-dev libboost-dev
  tesseract-ocr tesseract-ocr-eng
  xdg-utils
  libgtk-3-dev libwebkit2gtk-4.1-dev
)
TEST_PKGS=(
  googletest libgtest-dev libgmock-dev
  python3 imagemagick ghostscript fonts-dejavu-core
  curl
  clang libclang-rt-14-dev
  chromium
  xvfb xauth locales libx11-dev libxtst-dev
  patchelf debootstrap bubblewrap
  # The bundle's OCR program, rebuilt once from Debian's source (scripts/ocr_engine.sh).
  autoconf automake libtool libleptonica-dev
)
# Only the scripts that write fixtures need these; the tests read the committed files.
FIXTURE_PKGS=(
  libreoffice-writer libreoffice-calc libreoffice-impress python3-uno
)

# The Windows cross-build: MinGW-w64, the tools the libraries' own builds use, the fonts MuPDF
# embeds, and Wine to run the result.
WINDOWS_PKGS=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  dpkg-dev meson tcl python3 fonts-urw-base35 icu-devtools
  # GMime's source has no generated configure.
  autoconf automake libtool gtk-doc-tools
  # The portable zip.
  zip
  wine wine64
)

want=("${BUILD_PKGS[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${TEST_PKGS[@]}")
  # The browser tests run under Node with playwright-core (pointed at Debian's chromium; it never
  # downloads a browser). Any Node of 18 or later with npm serves; Debian's when there is none,
  # installed with the rest in one apt run.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then want+=(nodejs npm); fi
fi
if [[ "${1:-}" == "--fixtures" ]]; then want+=("${FIXTURE_PKGS[@]}"); fi
if [[ "${1:-}" == "--windows" ]]; then want+=("${WINDOWS_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser tests' npm packages.
if [[ "${1:-}" == "--test" ]]; then
  # Exactly the locked versions, into tests/browser/node_modules; again only when the lock changed.
  stamp=tests/browser/node_modules/.package-lock.json
  if [[ ! -f $stamp || tests/browser/package-lock.json -nt $stamp ]]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/browser --no-audit --no-fund
  fi
fi

# The window test runs the application under a German locale (decimal comma).
if [[ "${1:-}" == "--test" ]] && ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
