#!/usr/bin/env bash
# The daemon as operators run it: options, configuration, the instance guard,
# run modes and stop. Uses the real engine with no bridging source.
set -u
daemon="$1"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.out; do echo "== $f"; cat "$f"; done; exit 1; }
export TAVRIX_DISABLE_DATABASE=1

id="e2e-$$"
# The engine needs an identity: a throw-away self-signed one, made here.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$id" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1 || fail "openssl could not make a certificate"
pem() { awk '{printf "%s\\n", $0}' "$1"; }
cat >"$work/svc.json" <<JSON
{"id":"$id","configurationCheckSignalName":"","internals":{"watchdog":{"enabled":false}},
 "enginePolicy":{"security":{"certificate":{"certificate":"$(pem "$work/cert.pem")","key":"$(pem "$work/key.pem")"}}}}
JSON

# --version: only the version, exit 0.
out=$("$daemon" --version); rc=$?
[ $rc -eq 0 ] && [ "$out" = "1.264.9127" ] || fail "--version gave rc=$rc '$out'"

# Unknown arguments: the usage line, exit 1.
for arg in -fips -verbose word; do
  out=$("$daemon" "$arg" 2>&1); rc=$?
  [ $rc -eq 1 ] && echo "$out" | grep -q '^usage: tavrixbridged ' || fail "$arg gave rc=$rc"
done

# No configuration: exit 1 with the line.
"$daemon" -loglevel:4 -cfg: >"$work/nocfg.out" 2>&1; rc=$?
[ $rc -eq 1 ] && grep -q "no configuration file - aborting" "$work/nocfg.out" || fail "no configuration rc=$rc"

# A missing relay override file: exit 1.
"$daemon" -loglevel:4 -cfg:"$work/svc.json" -zp:"$work/none.json" >"$work/zp.out" 2>&1; rc=$?
[ $rc -eq 1 ] && grep -q "failed to load ZP override file '$work/none.json'" "$work/zp.out" || fail "zp rc=$rc"

# FIPS requested without a FIPS module: exit 1.
sed 's/"enginePolicy"/"fipsCrypto":{"enabled":true,"path":"\/nonexistent"},"enginePolicy"/' "$work/svc.json" >"$work/fips.json"
"$daemon" -loglevel:4 -cfg:"$work/fips.json" -allowmulti >"$work/fips.out" 2>&1; rc=$?
[ $rc -eq 1 ] && grep -q "failed to set FIPS crypto" "$work/fips.out" || fail "fips rc=$rc"

# First instance holds the guard; a second one on the same configuration is refused.
"$daemon" -loglevel:4 -cfg:"$work/svc.json" >"$work/first.out" 2>&1 &
first=$!; pids+=("$first")
for _ in $(seq 100); do grep -q "running in non-interactive mode" "$work/first.out" && break; sleep 0.1; done
grep -q "running in non-interactive mode" "$work/first.out" || fail "first instance did not run"
hash=$(sed -n 's/.*configuration hash: \([0-9A-F]\{64\}\).*/\1/p' "$work/first.out" | head -1)
[ -n "$hash" ] || fail "no configuration hash line"
"$daemon" -loglevel:4 -cfg:"$work/svc.json" >"$work/second.out" 2>&1; rc=$?
[ $rc -eq 1 ] || fail "second instance rc=$rc"
grep -q "failed to acquire process instance guard for config hash '$hash'  - is another instance" "$work/second.out" \
  || fail "no guard line"

# With -allowmulti a second one runs, without hashing.
"$daemon" -loglevel:4 -cfg:"$work/svc.json" -allowmulti >"$work/multi.out" 2>&1 &
multi=$!; pids+=("$multi")
for _ in $(seq 100); do grep -q "running in non-interactive mode" "$work/multi.out" && break; sleep 0.1; done
grep -q "running in non-interactive mode" "$work/multi.out" || fail "-allowmulti instance did not run"
grep -q "configuration hash" "$work/multi.out" && fail "-allowmulti logged a hash"
kill -TERM "$multi"; wait "$multi"; rc=$?
[ $rc -eq 0 ] || fail "SIGTERM stop rc=$rc"
grep -q "stopped" "$work/multi.out" || fail "no stopped line"

# A killed holder does not block the next start.
kill -9 "$first"; wait "$first" 2>/dev/null
start=$(date +%s)
"$daemon" -loglevel:4 -cfg:"$work/svc.json" -interactive -mrs:2 </dev/null >"$work/timed.out" 2>&1; rc=$?
elapsed=$(( $(date +%s) - start ))
[ $rc -eq 0 ] || fail "timed run rc=$rc"
[ $elapsed -ge 2 ] && [ $elapsed -le 12 ] || fail "timed run took ${elapsed}s"
grep -q "running in non-interactive mode" "$work/timed.out" || fail "timed run was not the timed mode"
grep -q "tavrixbridge> " "$work/timed.out" && fail "timed run showed the console"

echo "daemon end-to-end: ok"
exit 0
