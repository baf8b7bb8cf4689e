#!/usr/bin/env bash
# Installs the dependencies, builds the daemon and runs it on the default local
# configuration (console mode unless other options are given; "q" quits).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF
config=$(bash scripts/default-config.sh)
if [ "$#" -eq 0 ]; then
  set -- -interactive
fi
exec build/release/src/bridge/tavrixbridged -cfg:"$config" "$@"
