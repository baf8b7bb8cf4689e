#!/usr/bin/env bash
# Installs the dependencies, builds the daemon and runs it on the service
# configuration in the state folder, made from the shipped one in config/ on
# first use and kept after that (console mode unless other options are given;
# "q" quits). The status report is written to the state folder's status.json.
set -euo pipefail
# Paths given relative to where the user stands, before the move to the root.
# One starting with a "~" that the shell left as it is (quoted) is passed on
# as given, for default-config.sh to refuse, not taken for a folder "~" here.
for variable in TAVRIX_BRIDGING_FILE TAVRIX_STATE_DIR; do
  value="${!variable:-}"
  case "$value" in
    "" | /* | "~"*) ;;
    *) export "$variable=$PWD/$value" ;;
  esac
done
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A Release job takes far less memory than a sanitized test batch, the
# default of BUILD_JOB_MB (scripts/build.sh).
BUILD_JOB_MB="${BUILD_JOB_MB:-1000}" bash scripts/build.sh release -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF
exec bash scripts/run-daemon.sh build/release/src/bridge/tavrixbridged "$@"
