#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Arguments go to quillmere.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_TESTS=OFF
cmake --build build --target quillmere
exec build/quillmere "$@"
