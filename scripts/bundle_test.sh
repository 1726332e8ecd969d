#!/usr/bin/env bash
# Checks the portable bundle (scripts/bundle.sh) in a minimal Debian system without network
# (scripts/minbase.sh makes it once and caches it), entered with bwrap: the minimal system's root
# is read-only, /tmp and the home folder are empty, and only the bundle's copy is writable.
#   1. from /opt: the self-test over a few test documents (OCR by the bundled engine), the server
#      (status, search, preview, page image), the browser fallback without GTK, WebKitGTK or a
#      browser, and nothing written outside the data folder;
#   2. the same from a copy under a path with spaces and non-ASCII letters;
#   3. a read-only copy: the data folder moves to the profile;
#   4. a copy with a library removed: the launcher names it.
# Before those, on this machine: the bundle's OCR program (rebuilt from Debian's source) reads the
# test images exactly as the system's `tesseract` does, word for word and box for box.
#   scripts/bundle_test.sh [BUNDLE_DIR]   (default dist/quillmere-linux-x86_64; made when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
bundle=${1:-dist/quillmere-linux-x86_64}
[[ -x $bundle/quillmere ]] || bash scripts/bundle.sh
command -v bwrap >/dev/null || { echo "bundle_test.sh: bwrap is missing (scripts/deps.sh --test)" >&2; exit 1; }
root=$(bash scripts/minbase.sh)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A few documents: text pages, an image and a scanned page that only OCR can read, a damaged file.
docs=$work/docs
mkdir -p "$docs"
cp tests/fixtures/paged/{text.pdf,scan.pdf,words.png,broken.png} tests/fixtures/ooxml/report.docx \
   tests/fixtures/odf/report.odt tests/fixtures/web/alternative.eml "$docs/"

# bwrap over the minimal system; extra arguments bind the bundle copy and name the command.
sandbox() {
  bwrap --ro-bind "$root" / --proc /proc --dev /dev --tmpfs /tmp --tmpfs /home --dir /home/user \
    --tmpfs /opt --tmpfs /media --ro-bind "$docs" /media/docs \
    --ro-bind "$PWD/tests/bundle/inside.sh" /media/inside.sh \
    --unshare-all --die-with-parent --clearenv \
    --setenv PATH /usr/bin:/bin --setenv HOME /home/user --setenv USER user \
    "$@"
}

copy() { rm -rf "$1"; mkdir -p "$(dirname "$1")"; cp -r "$bundle" "$1"; }

failed=0
echo "== the bundled OCR program reads as the system's"
pages=$work/pages
mkdir -p "$pages"
mutool draw -q -r 300 -o "$pages/scan-%d.png" tests/fixtures/paged/scan.pdf 2>/dev/null
tessdata=$(dirname "$(dpkg -L tesseract-ocr-eng | grep '/eng.traineddata$' | head -n1)")
compared=0
for img in tests/fixtures/paged/{words.png,words.webp,w400.png,w1000.png,w2000.png} \
           tests/browser/corpus/scan{1,2,3,4,5,6}.png "$pages"/scan-*.png; do
  # As the application runs it (src/extract/ocr.cpp), both on the same language data.
  ocr() { OMP_THREAD_LIMIT=1 TESSDATA_PREFIX=$tessdata "$1" "$img" stdout -l eng -c tessedit_create_tsv=1 2>/dev/null; }
  want=$(ocr "$(command -v tesseract)")
  got=$(ocr "$bundle/tesseract/tesseract")
  if [[ -z $want || $got != "$want" ]]; then
    echo "FAIL: $img reads differently (or not at all):" >&2
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") | head -n 10 >&2
    failed=1
  fi
  compared=$((compared + 1))
done
((failed)) || echo "ok: $compared images, the same words and boxes"

echo "== the bundle from /opt"
copy "$work/plain"
sandbox --bind "$work/plain" /opt/quillmere-linux-x86_64 \
  bash /media/inside.sh full /opt/quillmere-linux-x86_64 /media/docs || failed=1

stick="/media/user/My Stick/Quillmere Ünïcødé ü"
echo "== the bundle from \"$stick\""
copy "$work/odd"
sandbox --bind "$work/odd" "$stick" bash /media/inside.sh full "$stick" /media/docs || failed=1

echo "== a read-only bundle"
copy "$work/ro"
sandbox --ro-bind "$work/ro" /opt/quillmere-linux-x86_64 \
  bash /media/inside.sh readonly /opt/quillmere-linux-x86_64 /media/docs || failed=1

echo "== a bundle with a library missing"
copy "$work/broken"
rm "$work/broken/lib/libzip.so.4"
sandbox --ro-bind "$work/broken" /opt/quillmere-linux-x86_64 \
  bash /media/inside.sh missing /opt/quillmere-linux-x86_64 || failed=1

# Where the system has GTK 3 and WebKitGTK 4.1 (as this machine does), the native window shows.
echo "== the bundle on this machine, which has GTK and WebKitGTK, on a virtual display"
if ! command -v xvfb-run >/dev/null ||
   [[ -z $(find /usr/lib /lib -name libwebkit2gtk-4.1.so.0 -print -quit 2>/dev/null) ]]; then
  echo "skipped: no xvfb-run or no WebKitGTK 4.1 here"
else
  data=$work/desktop-data
  QLM_DATA=$data GSETTINGS_BACKEND=memory xvfb-run -a "$bundle/quillmere" --port 0 \
    < /dev/null > /dev/null 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q '^UI: ' "$data/log.txt" 2>/dev/null && break; sleep 0.2; done
  ui=$(grep '^UI: ' "$data/log.txt" 2>/dev/null | head -n1)
  if [[ -s $data/running.json ]]; then
    port=$(sed 's/.*"port": \([0-9]*\).*/\1/' "$data/running.json")
    token=$(sed 's/.*"token": "\([^"]*\)".*/\1/' "$data/running.json")
    curl -s -m 10 -X POST -H "X-Token: $token" -d '{}' "http://127.0.0.1:$port/api/quit" > /dev/null || true
  fi
  wait $pid || true
  if [[ $ui == "UI: native window" ]] && ! grep -q '^UI: browser' "$data/log.txt"; then
    echo "ok: the native window"
  else
    echo "FAIL: no native window from the bundle:" >&2
    sed 's/^/  log: /' "$data/log.txt" >&2 || true
    failed=1
  fi
fi

if ((failed)); then echo "bundle checks failed" >&2; exit 1; fi
echo "bundle checks passed"
