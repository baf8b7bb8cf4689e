#!/usr/bin/env bash
# Installs the dependencies, builds the daemon and runs it on the default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF
exec build/release/src/bridge/tavrixbridged "$@"
