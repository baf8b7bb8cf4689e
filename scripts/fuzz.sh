#!/usr/bin/env bash
# Longer fuzzing campaigns than CI can afford: builds the libFuzzer targets
# with clang into build/fuzz and runs each for a given time on its seed corpus
# (tests/fuzz/corpus/<target>). What a run discovers goes to
# build/fuzz/found/<target> (the committed seeds are never changed); a crash
# leaves its input there as crash-* and fails the script.
#
#   scripts/fuzz.sh [seconds per target (default 600)] [target ...]
#   FUZZ_JOBS=4 scripts/fuzz.sh 60          # four targets at a time
#
# One line per target: executions, final coverage and features, and the
# outcome. Targets are named without the fuzz_ prefix (group_inbound, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DTAVRIX_FUZZ=ON -DTAVRIX_BUILD_TESTS=OFF \
  -DTAVRIX_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)"
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd tests/fuzz && ls ./*_fuzz.cc | sed 's|^\./||; s|_fuzz\.cc$||')
fi
mkdir -p build/fuzz/logs
run_one() {
  local target="$1" seconds="$2"
  local found="$PWD/build/fuzz/found/$target" log="$PWD/build/fuzz/logs/$target.log"
  mkdir -p "$found"
  local outcome="ok"
  if ! "build/fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$found/" "$found" "$PWD/tests/fuzz/corpus/$target" >"$log" 2>&1; then
    outcome="FINDING (see $log and $found)"
  fi
  local runs cov ft
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  printf '%-32s runs %-10s cov %-6s ft %-6s %s\n' "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$outcome"
  [ "$outcome" = "ok" ]
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "${FUZZ_JOBS:-1}" -I{} bash -c 'run_one "$@"' _ {} "$seconds"
