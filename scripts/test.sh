#!/usr/bin/env bash
# Installs the dependencies, builds the daemon and every test with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test through
# CTest. The benchmarks are left out here to keep the run short; the command
# that builds them is under "Benchmarks" in docs/developing.md.
#
# CTest runs three times as many tests at a time as there are cores: the
# sanitized tests spend most of their time waiting on sockets, timers and
# child processes, each far from keeping a core busy. Tests labelled
# "timing" that measure time and compute run alone (RUN_SERIAL), and so do
# the two flood suites, which keep the cores busy; the timing tests that only
# wait (WAITING in tests/CMakeLists.txt) run beside each other, with nothing
# else, once every other test has ended; the other end-to-end suites run
# last, three on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_INSTALL:-0}" != "1" ]; then bash scripts/install-deps.sh; fi
# -Og -g1: light optimisation, as the sanitizers' own guides advise, and line
# tables only. Reports keep their file:line stacks; the build is about a
# seventh cheaper and the tests run faster than at -O0 -g. For a debugger's
# view of locals, build with plain -DCMAKE_BUILD_TYPE=Debug instead.
bash scripts/build.sh test -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" "-DCMAKE_C_FLAGS_DEBUG=-Og -g1" \
  -DTAVRIX_SANITIZE=ON -DTAVRIX_BUILD_BENCH=OFF
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd build/test
jobs=$((3 * $(nproc)))
# The build's own checks (tests/cmake, label "build") write and build small
# trees and time nothing of their own: they run as a CTest run of their own
# beside the run of every other test, in the idle scheduling class (nice 19
# where chrt is missing), and so take only the cores that run leaves idle,
# most of them while its timing tests wait at its end: a waking timing test
# takes a core from them at once. Their output follows the main run's.
idle="nice -n 19"
if command -v chrt > /dev/null; then idle="chrt --idle 0"; fi
checks_log=build-checks.log
$idle ctest --test-dir tests/cmake --output-on-failure -j "$jobs" > "$checks_log" 2>&1 &
checks=$!
status=0
main_log=tests.log
ctest --output-on-failure -j "$jobs" -LE '^build$' 2>&1 | tee "$main_log" || status=$?
checks_status=0
wait "$checks" || checks_status=$?
echo "The build's own checks (tests/cmake):"
cat "$checks_log"
if [ "$status" -eq 0 ]; then status=$checks_status; fi
# The run ends with the main run's summary, which the checks' output would
# otherwise have pushed up out of sight.
echo "Every other test:"
sed -n '/tests passed, /,$p' "$main_log"
exit "$status"
