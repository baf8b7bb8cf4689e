#!/usr/bin/env bash
# Runs a built tavrixbridged on the shipped configuration (config/): prepares
# the state folder (scripts/default-config.sh) and replaces itself with the
# daemon, so its process id is the daemon's. Console mode unless other options
# are given. Usage: run-daemon.sh <tavrixbridged binary> [options...]
set -euo pipefail
daemon="$1"; shift
config=$(bash "$(dirname "$0")/default-config.sh")
if [ "$#" -eq 0 ]; then
  set -- -interactive
fi
exec "$daemon" -cfg:"$config" "$@"
