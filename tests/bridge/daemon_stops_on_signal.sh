#!/usr/bin/env bash
# The daemon starts, logs, and exits 0 when asked to stop with SIGTERM.
set -u
daemon="$1"
out=$(mktemp)
"$daemon" >"$out" 2>&1 &
pid=$!
sleep 1.5
kill -TERM "$pid"
wait "$pid"
rc=$?
cat "$out"
grep -q "tavrixbridged starting" "$out" || { echo "no start line"; rm -f "$out"; exit 1; }
grep -q "tavrixbridged stopped" "$out" || { echo "no stop line"; rm -f "$out"; exit 1; }
rm -f "$out"
exit $rc
