#!/usr/bin/env bash
# Makes the portable Linux bundle from the plain build:
#   dist/quillmere-linux-x86_64/          one folder that runs where it lands (a USB stick included)
#   dist/quillmere-linux-x86_64.tar.gz    the same folder, packed
# Contents: the launcher `quillmere` (checks the bundle, then starts the program), the program
# `quillmere-bin`, static/, assets/, lib/ with every shared library the program and the OCR engine
# need except the C library, the dynamic loader and the graphics stack (found through $ORIGIN run
# paths), lib/libraries.txt (what the launcher checks), lib/quillmere-window.so (the native window,
# used where the system has GTK 3 and WebKitGTK 4.1; no toolkit library is bundled), and tesseract/
# with the OCR engine and its English data. Plain files only: no symbolic links, so the folder
# survives FAT file systems.
# Two parts are Debian's own sources rebuilt once into a cache outside the repository, the same
# versions as this machine's, each without a library the bundle would otherwise carry for nothing
# (scripts/ocr_engine.sh: the OCR program without libcurl and libarchive; scripts/zip_library.sh:
# libzip without libcrypto). The first run builds them (several minutes); later runs reuse them.
#   scripts/bundle.sh [BUILD_DIR]     (default: build; built first when needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
name=quillmere-linux-x86_64
out=dist/$name

for tool in patchelf ldd tesseract; do
  command -v $tool >/dev/null || { echo "bundle.sh: $tool is missing (scripts/deps.sh --test installs it)" >&2; exit 1; }
done
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target quillmere quillmere_launcher
[[ -f $build/quillmere-window.so ]] || echo "bundle.sh: $build has no window module (built without WebKitGTK); the bundle uses the browser" >&2

tess=$(bash scripts/ocr_engine.sh)
zip=$(bash scripts/zip_library.sh)
tessdata=$(dirname "$(dpkg -L tesseract-ocr-eng | grep '/eng.traineddata$' | head -n1)")
# The loader's view with the rebuilt ZIP library in place of the system's.
closure() { LD_LIBRARY_PATH=$(dirname "$zip") ldd "$build/quillmere" "$tess"; }

rm -rf "$out" "$out.tar.gz"
mkdir -p "$out/lib" "$out/tesseract/tessdata"
cp "$build/quillmere-launcher" "$out/quillmere"
cp "$build/quillmere" "$out/quillmere-bin"
strip --strip-unneeded "$out/quillmere" "$out/quillmere-bin"
cp -r static assets "$out/"
cp "$tess" "$out/tesseract/tesseract"
cp "$tessdata/eng.traineddata" "$out/tesseract/tessdata/"

# Libraries every Linux desktop has as part of its C library, its loader or its graphics stack.
system_lib() {
  case $1 in
    linux-vdso.so.*|ld-linux*.so.*|libc.so.*|libm.so.*|libpthread.so.*|libdl.so.*|librt.so.*|\
    libresolv.so.*|libutil.so.*|libanl.so.*|libnsl.so.*|libmvec.so.*|\
    libGL.so.*|libGLX*.so.*|libEGL.so.*|libGLdispatch.so.*|libGLES*.so.*|libOpenGL.so.*|\
    libdrm.so.*|libgbm.so.*|libvulkan.so.*|libX11.so.*|libxcb.so.*|libXau.so.*|libXdmcp.so.*|\
    libwayland-*.so.*) return 0 ;;
  esac
  return 1
}

# The whole closure of both executables, as the loader resolves it here. A library the loader
# cannot find stops the bundle: it would be missing on every machine.
if closure | grep -q 'not found'; then
  closure | grep 'not found' >&2
  exit 1
fi
: > "$out/lib/libraries.txt"
while read -r soname path; do
  system_lib "$soname" && continue
  cp -L "$path" "$out/lib/$soname"
  chmod u+w "$out/lib/$soname"
  patchelf --set-rpath '$ORIGIN' "$out/lib/$soname"
  echo "$soname" >> "$out/lib/libraries.txt"
done < <(closure | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }' | sort -u)
sort -o "$out/lib/libraries.txt" "$out/lib/libraries.txt"
patchelf --set-rpath '$ORIGIN/lib' "$out/quillmere-bin"
patchelf --set-rpath '$ORIGIN/../lib' "$out/tesseract/tesseract"

# The window module loads the system's GTK and WebKitGTK; only its own file travels.
if [[ -f $build/quillmere-window.so ]]; then
  cp "$build/quillmere-window.so" "$out/lib/"
  strip --strip-unneeded "$out/lib/quillmere-window.so"
  patchelf --set-rpath '$ORIGIN' "$out/lib/quillmere-window.so"
fi

# No symbolic links, and nothing that needs more than the owner's read and write (and run) bits.
if [[ -n $(find "$out" -type l) ]]; then echo "bundle.sh: symbolic links in $out" >&2; exit 1; fi

# gzip's strongest level: the same format, a little smaller.
tar -C dist --owner=0 --group=0 -cf - "$name" | gzip -9 -n > "$out.tar.gz"

# What takes the space, largest first, and the newest C library version the bundle asks for.
glibc=$(find "$out" -type f \( -name '*.so*' -o -name quillmere-bin -o -name tesseract \) -print0 |
  xargs -0 objdump -T 2>/dev/null | grep -o 'GLIBC_[0-9.]*' | sort -Vu | tail -n1)
echo "Bundle: $out ($(du -sh "$out" | cut -f1) unpacked), $out.tar.gz $(du -h "$out.tar.gz" | cut -f1)"
echo "Needs: x86-64 Linux with ${glibc/_/ } or later"
echo "Largest files (unpacked):"
find "$out" -type f -printf '%s\t%P\n' | sort -rn | head -n 12 |
  awk -F'\t' '{ printf "  %6.1f MB  %s\n", $1 / 1048576, $2 }'
