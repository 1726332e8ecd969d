#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the plain build and its
# portable bundle (checked in a minimal Debian system, scripts/bundle_test.sh), the Windows
# program under Wine (tests/windows/wine_test.py), then the
# checked builds (clang): AddressSanitizer with UndefinedBehaviorSanitizer for every test plus the
# fuzz targets replaying their corpora and every input that ever failed (build-asan), and
# ThreadSanitizer for the tests of the server, the worker pool, the run and the search's threads
# (build-tsan).
# A failing test stage does not stop the later ones; a failing build stops the command. The exit
# status is non-zero if any stage failed. At the end (also after a stop) each stage's time is
# printed.
set -euo pipefail
cd "$(dirname "$0")/.."
failed=()
stage_times=()

# Runs one stage, `stage NAME COMMAND...`, and notes its time.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  stage_times+=("$(printf '%-12s %5d s' "$name" $((SECONDS - start)))")
  return $status
}
print_times() {
  echo "Stage times:"
  printf '  %s\n' "${stage_times[@]}"
  echo "  total        $(printf '%5d' $SECONDS) s"
}
trap print_times EXIT
# Every test of one build folder.
run_tests() { (cd "$1" && ctest --output-on-failure -j2 --timeout 900); }

stage deps bash scripts/deps.sh --test

stage build bash -c 'cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build build'
stage test run_tests build || failed+=(build)

# The portable bundle of the plain build, checked in a minimal Debian system without network.
stage bundle bash -c 'bash scripts/bundle.sh build && bash scripts/bundle_test.sh' ||
  failed+=(bundle)

# The Windows program, cross-built (its libraries built once into a cache outside the repository,
# scripts/build-windows.sh), run under Wine beside the plain build on the same files.
stage win-build bash scripts/build-windows.sh
stage win-test python3 tests/windows/wine_test.py build-windows/quillmere.exe build/quillmere ||
  failed+=(windows)

source scripts/sanitizers.sh
stage asan-build bash -c 'CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_FUZZ=ON && cmake --build build-asan'
stage asan-test run_tests build-asan || failed+=(build-asan)

stage tsan-build bash -c "CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_SANITIZE=thread \
  -DQLM_TEST_ONLY='^(server_|core_indexing_test\$|core_search_test\$|e2e_server_)' &&
  cmake --build build-tsan"
stage tsan-test run_tests build-tsan || failed+=(build-tsan)

if ((${#failed[@]})); then
  echo "Tests failed in: ${failed[*]}" >&2
  exit 1
fi
