#!/usr/bin/env bash
# Longer fuzzing campaigns than CI can afford: builds the libFuzzer targets
# with clang into build/fuzz and runs each for a given time on its seed corpus
# (tests/fuzz/corpus/<target>). What a run discovers goes to
# build/fuzz/found/<target> (the committed seeds are never changed); a crash
# leaves its input there as crash-* and fails the script.
#
#   scripts/fuzz.sh [seconds per target (default 600)] [target ...]
#   FUZZ_JOBS=4 scripts/fuzz.sh 60          # four targets at a time
#   FUZZ_NO_BUILD=1 scripts/fuzz.sh 60 ...  # the targets as already built
#   FUZZ_BUILD_JOBS=2 scripts/fuzz.sh 60    # two compile jobs (default: one
#                                           # per core, no more than the
#                                           # memory holds at BUILD_JOB_MB
#                                           # MiB a job, scripts/build.sh)
#   FUZZ_UNSEEDED=1 scripts/fuzz.sh 60      # from an empty corpus, to see
#                                           # what the seeds are worth
#   FUZZ_FLAGS="-max_len=43 -runs=1000000" scripts/fuzz.sh 3600 melpe_decode
#                                           # more libFuzzer options; bounding
#                                           # the input size keeps the speech
#                                           # coder's targets at a few frames
#                                           # per run (about 2,000 runs/s)
#
# One line per target: executions, final coverage and features, and the
# outcome. Targets are named without the fuzz_ prefix (group_inbound, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd tests/fuzz && ls ./*_fuzz.cc | sed 's|^\./||; s|_fuzz\.cc$||')
fi
# FUZZ_NO_BUILD=1 runs the targets as they are built, e.g. while another
# build goes on in build/fuzz.
if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DTAVRIX_FUZZ=ON -DTAVRIX_BUILD_TESTS=OFF \
    -DTAVRIX_BUILD_BENCH=OFF >/dev/null
  # Only the targets asked for are built.
  # shellcheck source=SCRIPTDIR/build-jobs.sh
  source scripts/build-jobs.sh
  # clang with the sanitizers: a job taken to weigh what a sanitized test
  # batch does, the build's heaviest.
  build_job_count="${FUZZ_BUILD_JOBS:-$(build_jobs "${BUILD_JOB_MB:-1800}" fuzz.sh)}"
  cmake --build build/fuzz -j "$build_job_count" --target "${targets[@]/#/fuzz_}"
fi
mkdir -p build/fuzz/logs
# Undefined behaviour ends a run as a finding, whatever options the caller set
# (later options win): a report that only printed would pass as harmless.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"
run_one() {
  set -o pipefail
  local target="$1" seconds="$2"
  local found="$PWD/build/fuzz/found/$target" log="$PWD/build/fuzz/logs/$target.log"
  local seeds="$PWD/tests/fuzz/corpus/$target"
  if [ "${FUZZ_UNSEEDED:-0}" = 1 ]; then
    found="$PWD/build/fuzz/unseeded/$target" log="$PWD/build/fuzz/logs/$target.unseeded.log"
    rm -rf "$found"
    seeds=""
  fi
  mkdir -p "$found"
  local outcome="ok"
  # Each log line is stamped with the seconds since the start, so that the
  # rate of the first minute can be set against the rate near the end: a
  # harness that slows down as it runs stops exploring.
  local start=$SECONDS
  # shellcheck disable=SC2086 # FUZZ_FLAGS is a list of options
  if ! "build/fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      ${FUZZ_FLAGS:-} -print_final_stats=1 -artifact_prefix="$found/" "$found" ${seeds:+"$seeds"} 2>&1 |
      while IFS= read -r line; do printf '%d %s\n' "$((SECONDS - start))" "$line"; done >"$log"; then
    outcome="FINDING (see $log and $found)"
  elif grep -q 'runtime error:' "$log"; then
    outcome="FINDING: undefined behaviour reported (see $log)"
  fi
  local runs cov ft rates
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  # First minute: executions at the last status line within 60 s over its
  # time. End: from the last status line at least two minutes before the end
  # to the final count.
  rates=$(awk -v total="${runs:-0}" '
    $2 ~ /^#[0-9]+$/ { t = $1; n = substr($2, 2) + 0; ts[++k] = t; ns[k] = n; if (t <= 60 && t > 0) { t1 = t; n1 = n } }
    $2 ~ /^#[0-9]+$/ && $1 <= 60 { for (i = 3; i < NF; i++) if ($i == "cov:") cov60 = $(i + 1) }
    /stat::number_of_executed_units/ { tend = $1 }
    END {
      first = (t1 > 0) ? sprintf("%d", n1 / t1) : "?"
      last = "?"
      for (i = k; i >= 1; i--) if (tend - ts[i] >= 120) { last = sprintf("%d", (total - ns[i]) / (tend - ts[i])); break }
      printf "cov at 60 s %s, exec/s first minute %s, end %s", (cov60 == "" ? "?" : cov60), first, last
    }' "$log")
  printf '%-32s runs %-10s cov %-6s ft %-6s %s  %s\n' "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$rates" \
    "$outcome"
  [ "$outcome" = "ok" ]
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "${FUZZ_JOBS:-1}" -I{} bash -c 'run_one "$@"' _ {} "$seconds"
