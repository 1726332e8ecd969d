#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS each (default 60) and prints, per target, the
# executions and the findings. Builds the targets first in build-asan (clang, -DQLM_FUZZ=ON).
# Each target starts from a scratch copy of its committed seeds, so the committed corpus does not
# grow; a finding is left in the scratch folder's artifacts/ to be fixed and then committed under
# fuzz/crashes/<target>/.
#   bench/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
source scripts/sanitizers.sh
if [[ ! -f build-asan/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQLM_FUZZ=ON
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do
    name="$(basename "$src" _fuzz.cpp)"
    targets+=("$name")
  done
fi
cmake --build build-asan --target "${targets[@]/#/fuzz_}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/qlm-fuzz.XXXXXX")"
printf '%-16s %12s %10s %9s\n' target executions exec/s findings
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/artifacts"
  cp -r "fuzz/corpus/$t/." "$scratch/$t/corpus/" 2>/dev/null || true
  # One process; stops at its first finding. Inputs slower than 20 s count as findings (hangs),
  # as do runs above 2 GB of memory.
  build-asan/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$scratch/$t/artifacts/" "$scratch/$t/corpus" \
    >"$scratch/$t/log" 2>&1 || true
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$t/log" | grep -o '[0-9]*$' || echo 0)"
  rate="$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$scratch/$t/log" | grep -o '[0-9]*$' || echo 0)"
  found="$(find "$scratch/$t/artifacts" -type f | wc -l)"
  printf '%-16s %12s %10s %9s\n' "$t" "${runs:-0}" "${rate:-0}" "$found"
done
echo "Logs, corpora and findings: $scratch"
