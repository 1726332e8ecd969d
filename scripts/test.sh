#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the plain build and its
# portable bundle (checked in a minimal Debian system, scripts/bundle_test.sh), then the
# checked builds (clang): AddressSanitizer with UndefinedBehaviorSanitizer for every test plus the
# fuzz targets replaying their corpora and every input that ever failed (build-asan), and
# ThreadSanitizer for the tests of the server, the worker pool, the run and the search's threads
# (build-tsan).
# A failing stage does not stop the later ones; the exit status is non-zero if any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
failed=()

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
(cd build && ctest --output-on-failure -j2 --timeout 900) || failed+=(build)

# The portable bundle of the plain build, checked in a minimal Debian system without network.
{ bash scripts/bundle.sh build && bash scripts/bundle_test.sh; } || failed+=(bundle)

source scripts/sanitizers.sh
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQLM_FUZZ=ON
cmake --build build-asan
(cd build-asan && ctest --output-on-failure -j2 --timeout 900) || failed+=(build-asan)

CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQLM_SANITIZE=thread -DQLM_TEST_ONLY='^(server_|core_indexing_test$|core_ranker_test$|core_search_test$|e2e_server_)'
cmake --build build-tsan
(cd build-tsan && ctest --output-on-failure -j2 --timeout 900) || failed+=(build-tsan)

if ((${#failed[@]})); then
  echo "Tests failed in: ${failed[*]}" >&2
  exit 1
fi
