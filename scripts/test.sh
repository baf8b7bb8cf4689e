#!/usr/bin/env bash
# Installs the dependencies, builds the daemon and every test with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test through
# CTest. Tests labelled "timing" are marked RUN_SERIAL, so CTest runs each of
# them alone. The benchmarks are left out here to keep the run short: measure
# them in a Release build (bash scripts/build.sh release -DCMAKE_BUILD_TYPE=Release).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_INSTALL:-0}" != "1" ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh test -DCMAKE_BUILD_TYPE=Debug -DTAVRIX_SANITIZE=ON -DTAVRIX_BUILD_BENCH=OFF
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd build/test
ctest --output-on-failure -j "$(nproc)"
