#!/usr/bin/env bash
# Rebuilds the browser tests' documents with real tools: mutool (PDF), pandoc (DOCX, ODT) and
# ImageMagick (images for the cancelled run). Text and HTML files are written by the test itself.
# Run from anywhere; writes into corpus/ beside this script.
set -euo pipefail
cd "$(dirname "$0")/corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

page() {  # page FILE content-lines...
  local f=$1
  shift
  { echo "%%MediaBox 0 0 595 842"; echo "%%Font Helv Helvetica"; printf '%s\n' "$@"; } > "$f"
}
text() { echo "BT /Helv $3 Tf $1 $2 Td ($4) Tj ET"; }

# Three pages: the word "harbour" twice on the first, not on the second, once on the third.
page "$work/p1.txt" "$(text 72 760 22 'Survey of the harbour')" \
  "$(text 72 700 12 'The old harbour wall was repaired in spring.')"
page "$work/p2.txt" "$(text 72 760 12 'This page talks about the market square only.')"
page "$work/p3.txt" "$(text 72 400 12 'Ships leave the harbour at dawn.')"
mutool create -o survey.pdf "$work/p1.txt" "$work/p2.txt" "$work/p3.txt"

cat > "$work/notes.md" <<'MD'
# Meeting notes

The committee walked along the harbour and counted the boats.

A second paragraph mentions the harbour master twice: harbour dues are due in May.
MD
pandoc "$work/notes.md" -o notes.docx
pandoc "$work/notes.md" -o minutes.odt

# Scans: text only an OCR engine can read, so a run over them is long enough to be stopped.
for i in 1 2 3 4 5 6; do
  /usr/bin/convert -size 1200x400 xc:white -font DejaVu-Sans -pointsize 48 -fill black \
    -annotate +40+160 "scanned page number $i" -annotate +40+300 'lighthouse keeper log' \
    -define png:exclude-chunks=date,time "scan$i.png"
done
