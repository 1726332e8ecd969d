#!/bin/bash
# Runs inside the minimal Debian system (scripts/bundle_test.sh enters it with bwrap, without
# network): drives the bundle as a user would, with nothing but the system's own bash and
# coreutils. Prints one line per check; exits non-zero at the first failure.
#   inside.sh full APP DOCS      self-test with OCR, the server (status, search, preview, page
#                                image), the browser fallback, and nothing written outside the data
#                                folder
#   inside.sh readonly APP DOCS  the bundle folder is read-only: the data goes to the profile
#   inside.sh missing APP        a library is missing: the launcher names it
set -uo pipefail
mode=$1 app=$2 docs=${3:-}
data="$app/Quillmere-data"

fail() { echo "FAIL: $*" >&2; [[ -f $data/log.txt ]] && sed 's/^/  log: /' "$data/log.txt" >&2; exit 1; }
ok() { echo "ok: $*"; }

# One HTTP exchange over bash's /dev/tcp; prints the whole answer, headers included.
http() {
  local method=$1 path=$2 body=${3:-}
  exec 3<>"/dev/tcp/127.0.0.1/$PORT" || return 1
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$method" "$path" "$TOKEN" "${#body}" "$body" >&3
  timeout 60 cat <&3
  exec 3<&-
}

# Starts the application with the given options; waits until it serves (PORT and TOKEN set).
start() {
  rm -f "$data/running.json"
  "$app/quillmere" "$@" < /dev/null > /dev/null 2>&1 &
  PID=$!
  for _ in $(seq 600); do
    if [[ -s $data/running.json ]]; then
      PORT=$(sed 's/.*"port": \([0-9]*\).*/\1/' "$data/running.json")
      TOKEN=$(sed 's/.*"token": "\([^"]*\)".*/\1/' "$data/running.json")
      http GET /api/ping 2>/dev/null | grep -q '"app": "Tobrin-Quillmere"' && return 0
    fi
    kill -0 $PID 2>/dev/null || fail "the application ended before serving ($*)"
    sleep 0.2
  done
  fail "the application did not serve within 120 s ($*)"
}

stop() {
  http POST /api/quit '{}' > /dev/null
  for _ in $(seq 300); do kill -0 $PID 2>/dev/null || { wait $PID; return; }; sleep 0.1; done
  fail "the quit route did not end the application"
}

# Waits until the log holds the line.
wait_line() {
  for _ in $(seq 300); do grep -qxF "$1" "$data/log.txt" 2>/dev/null && return 0; sleep 0.1; done
  fail "no line \"$1\" in the log"
}

listing() { (cd "$app" && find . -mindepth 1 -path ./Quillmere-data -prune -o -printf '%p %s %T@\n' | sort); }

case $mode in
full)
  before=$(listing)
  "$app/quillmere" --selftest "$docs" --query "fox" || fail "the self-test ended with status $?"
  summary=$(cat "$data/selftest.json")
  echo "   self-test: $summary"
  [[ $summary == *'"ocr": true'* ]] || fail "no OCR engine found: $summary"
  [[ $summary == *'"image": 1'* && $summary == *'"pdf": 1'* ]] ||
    fail "the recognised words of the image and the scanned PDF are not found: $summary"
  ok "self-test over the documents, OCR by the bundled engine"

  start --no-browser
  status=$(http GET /api/status)
  [[ $status == "HTTP/1.1 200"* && $status == *'"roots"'* ]] || fail "status: $status"
  ok "/api/status"
  found=$(http GET "/api/search?q=heading")
  [[ $found == "HTTP/1.1 200"* && $found == *'text.pdf'* ]] || fail "search: $found"
  id=$(printf '%s' "$found" | grep -o '"id": [0-9]*' | head -n1 | grep -o '[0-9]*$')
  ok "/api/search (text.pdf is file $id)"
  preview=$(http GET "/api/preview?id=$id&q=heading")
  [[ $preview == "HTTP/1.1 200"* && $preview == *'"pages"'* ]] || fail "preview: $preview"
  ok "/api/preview"
  http GET "/api/render?id=$id&p=0&w=300" > /tmp/page.http
  head -n1 /tmp/page.http | grep -q '^HTTP/1.1 200' || fail "render: $(head -c 300 /tmp/page.http)"
  grep -qai '^content-type: image/png' /tmp/page.http && grep -qa 'IHDR' /tmp/page.http ||
    fail "render gave no PNG: $(head -c 300 /tmp/page.http)"
  ok "/api/render gives a PNG page image"
  stop

  # Neither a window toolkit nor a browser here: the default start and --browser both end up
  # asking for the browser and saying so.
  start
  wait_line "Close this window (or press Ctrl+C) to quit."
  grep -q '^UI: browser (the web-view host is not available: .*libwebkit2gtk-4.1.so.0.* )$' "$data/log.txt" ||
    fail "no line saying why there is no window"
  grep -q '^Cannot open the browser with xdg-open' "$data/log.txt" || fail "no line about the browser"
  stop
  ok "without GTK and WebKitGTK: the browser fallback"
  start --browser
  wait_line "Close this window (or press Ctrl+C) to quit."
  last=$(grep -v '^Cannot open the browser' "$data/log.txt" | tail -n1)
  [[ $last == "Close this window (or press Ctrl+C) to quit." ]] || fail "last line: $last"
  stop
  ok "--browser without a browser"

  [[ $(listing) == "$before" ]] || fail "the bundle changed outside its data folder: $(diff <(echo "$before") <(listing))"
  [[ -z $(ls -A "$HOME") ]] || fail "written into the home folder: $(ls -A "$HOME")"
  [[ -z $(ls -A /tmp | grep -v '^page.http$') ]] || fail "left in /tmp: $(ls -A /tmp)"
  ok "nothing written outside the data folder"
  ;;
readonly)
  "$app/quillmere" --selftest "$docs" --query "heading" || fail "the self-test ended with status $?"
  profile="${XDG_DATA_HOME:-$HOME/.local/share}/Tobrin-Quillmere"
  [[ -f $profile/index.db && -f $profile/selftest.json ]] || fail "no index in $profile"
  [[ ! -e $data ]] || fail "a data folder appeared in the read-only bundle"
  ok "read-only bundle: the data folder is $profile"
  ;;
missing)
  out=$("$app/quillmere" --selftest /nowhere 2>&1)
  status=$?
  echo "   $out" | head -n1
  [[ $status -ne 0 && $out == *"libzip.so.4"*"is missing"* && $out != *"error while loading"* ]] ||
    fail "status $status: $out"
  ok "a missing library is named"
  ;;
esac
