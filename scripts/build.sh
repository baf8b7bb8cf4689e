#!/usr/bin/env bash
# Configures and builds into build/<name>. Usage: build.sh <name> [cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
name="$1"; shift
cmake -S . -B "build/$name" -G Ninja "$@"
cmake --build "build/$name" -j "$(nproc)"
