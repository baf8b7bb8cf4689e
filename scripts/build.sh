#!/usr/bin/env bash
# Configures and builds into build/<name>. Usage: build.sh <name> [cmake args...]
# Runs one compile or link job a core, no more than the memory available
# holds at BUILD_JOB_MB MiB a job (scripts/build-jobs.sh). Its default holds
# the heaviest job of any of the builds, a sanitized batch of test files,
# with a margin; a build without the sanitizers gives its own, lower figure
# (docs/measured-figures.md has what each job takes).
set -euo pipefail
cd "$(dirname "$0")/.."
name="$1"; shift
# shellcheck source=SCRIPTDIR/build-jobs.sh
source scripts/build-jobs.sh
jobs=$(build_jobs "${BUILD_JOB_MB:-1800}" build.sh)
cmake -S . -B "build/$name" -G Ninja "$@"
cmake --build "build/$name" -j "$jobs"
