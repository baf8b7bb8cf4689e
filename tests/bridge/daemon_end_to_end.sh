#!/usr/bin/env bash
# The daemon as operators run it: options, configuration, the instance guard,
# run modes and stop. Uses the real engine with no bridging source.
set -u
daemon="$1"
work=$(mktemp -d)
# Read by a second user when the test runs as root.
shared=$(mktemp -d)
chmod 755 "$shared"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work" "$shared" "/dev/shm/sem.$signal"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.out; do echo "== $f"; cat "$f"; done; exit 1; }
# As root, the second user's daemons run as nobody; otherwise as this user.
other=()
other_uid=$(id -u)
if [ "$other_uid" -eq 0 ]; then
  other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  other_uid=65534
fi
mkdir -m 700 "$shared/tmp"
[ "$other_uid" -eq "$(id -u)" ] || chown "$other_uid" "$shared/tmp"
export TAVRIX_DISABLE_DATABASE=1

id="e2e-$$"
signal="tavrix-e2e-$$-signal"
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

# A configuration, relay override or bridging file that is a FIFO without a
# writer, or a device, is refused at once with its reason; before, the daemon
# waited in its open for good, deaf to SIGTERM. Each run is bounded, so that
# such a wait fails the test instead of holding it.
mkfifo "$work/document.fifo"
refused_case() {
  local name=$1 line=$2; shift 2
  timeout -s KILL 120 "$daemon" -loglevel:4 -allowmulti "$@" </dev/null >"$work/$name.out" 2>&1; local rc=$?
  [ $rc -eq 1 ] || fail "$name: rc=$rc"
  grep -qF -- "$line" "$work/$name.out" || fail "$name: no line '$line'"
}
refused_case cfg-fifo "configuration '$work/document.fifo' cannot be loaded: it is a FIFO (named pipe), not a regular file" \
  -cfg:"$work/document.fifo"
refused_case cfg-device "configuration '/dev/zero' cannot be loaded: it is a device, not a regular file" -cfg:/dev/zero
refused_case zp-fifo "relay override '$work/document.fifo' cannot be loaded: it is a FIFO (named pipe), not a regular file" \
  -cfg:"$work/svc.json" -zp:"$work/document.fifo"
# As the bridging file, the watcher refuses it and the stop ends at once.
sed "s|\"configurationCheckSignalName\":\"\"|&,\"bridgingConfigurationFileName\":\"$work/document.fifo\"|" "$work/svc.json" \
  >"$work/fifo-bridging.json"
"$daemon" -loglevel:4 -cfg:"$work/fifo-bridging.json" -allowmulti </dev/null >"$work/fifo-bridging.out" 2>&1 &
pid=$!; pids+=("$pid")
refusal="bridging configuration from file '$work/document.fifo' refused: it is a FIFO (named pipe), not a regular file"
for _ in $(seq 600); do grep -qF "$refusal" "$work/fifo-bridging.out" && break; sleep 0.1; done
grep -qF "$refusal" "$work/fifo-bridging.out" || fail "fifo-bridging: no refusal"
kill -TERM "$pid"
for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; fail "fifo-bridging: SIGTERM did not end it within 60 s"; }
wait "$pid"; rc=$?
[ $rc -eq 0 ] || fail "fifo-bridging: rc=$rc"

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

# Stop signals end the console, the non-interactive and the timed run through
# the normal shutdown, at once. Each row: name, signal, what shows the mode
# has been reached, standard input (fifo: held open, so it never ends), the
# environment and the options.
mkfifo "$work/console.in"
exec 3<>"$work/console.in"
main_thread_ticks() { awk '{print $14 + $15}' "/proc/$1/task/$1/stat"; }
stop_case() {
  local name=$1 sig=$2 ready=$3 input=$4 vars=$5; shift 5
  local out="$work/stop-$name.out"
  env $vars "$daemon" -loglevel:4 -cfg:"$work/svc.json" -allowmulti "$@" <"$input" >"$out" 2>&1 &
  local pid=$!; pids+=("$pid")
  for _ in $(seq 200); do grep -q -- "$ready" "$out" && break; sleep 0.05; done
  grep -q -- "$ready" "$out" || fail "$name: never showed '$ready'"
  if [ "$name" = console-no-input ]; then
    # Input gone: one prompt, and a main thread that sleeps instead of
    # prompting (a clock tick is 10 ms; a spinning loop takes about 200).
    local before; before=$(main_thread_ticks "$pid")
    sleep 2
    local used=$(( $(main_thread_ticks "$pid") - before ))
    [ "$used" -le 10 ] || fail "$name: main thread used $used ticks in 2 s"
    [ "$(grep -o 'tavrixbridge> ' "$out" | wc -l)" -eq 1 ] || fail "$name: prompt flood"
    kill -0 "$pid" 2>/dev/null || fail "$name: ended without a stop"
  fi
  local start; start=$(date +%s%N)
  if [ "$sig" = q ]; then echo q >&3; else kill "-$sig" "$pid"; fi
  wait "$pid"; local rc=$?
  local ms=$(( ($(date +%s%N) - start) / 1000000 ))
  [ $rc -eq 0 ] || fail "$name: rc=$rc"
  [ $ms -le 5000 ] || fail "$name: took ${ms} ms to stop"
  grep -q "main: stopping\.\.\." "$out" && grep -q "main: stopped" "$out" || fail "$name: no orderly shutdown"
}
stop_case console-term TERM "tavrixbridge> " "$work/console.in" "" -interactive
stop_case console-q q "tavrixbridge> " "$work/console.in" "" -interactive
stop_case console-no-input TERM "tavrixbridge> " /dev/null "" -interactive
stop_case plain-term TERM "reached non-interactive running state" /dev/null ""
stop_case systemd-int INT "reached non-interactive running state as a systemd service" /dev/null \
  "INVOCATION_ID=0f5c6f3b2a1e4d2c9b8a7f6e5d4c3b2a"
stop_case timed-term TERM "running in non-interactive mode" /dev/null "" -mrs:600
grep -q "as a systemd service" "$work/stop-plain-term.out" && fail "plain run claimed to be a service"

# Written once: the line of a cause, and of each folder the instance guard
# passed over.
once() {
  local count; count=$(grep -cF -- "$2" "$work/$1.out")
  [ "$count" -eq 1 ] || fail "$1: '$2' written $count times"
}

# A clean end removes the configuration-check semaphore it listened on. While
# it runs, another user's daemon of that signal name runs without it, and
# says why once.
sed "s/\"configurationCheckSignalName\":\"\"/\"configurationCheckSignalName\":\"$signal\"/" "$work/svc.json" \
  >"$shared/signal.json"
chmod 644 "$shared/signal.json"
"$daemon" -loglevel:4 -cfg:"$shared/signal.json" -allowmulti </dev/null >"$work/signal.out" 2>&1 &
pid=$!; pids+=("$pid")
for _ in $(seq 200); do grep -q "running in non-interactive mode" "$work/signal.out" && break; sleep 0.05; done
grep -q "configuration check semaphore name is '$signal'" "$work/signal.out" || fail "the signal was not named"
[ -e "/dev/shm/sem.$signal" ] || fail "no semaphore /dev/shm/sem.$signal while the daemon runs"
if [ "$other_uid" -ne "$(id -u)" ]; then
  TMP="$shared/tmp" "${other[@]}" "$daemon" -loglevel:4 -cfg:"$shared/signal.json" -allowmulti -mrs:1 </dev/null \
    >"$work/foreign-signal.out" 2>&1 || fail "the other user's daemon failed"
  once foreign-signal "CreateSemaphoreA failed with errno=13"
  once foreign-signal "the name '$signal' belongs to another user (owned by uid $(id -u), mode 0600"
  once foreign-signal "failed to start the configuration signal listener with a name of '$signal'"
  once foreign-signal "give configurationCheckSignalName a name of this user's own"
fi
kill -TERM "$pid"; wait "$pid"; rc=$?
[ $rc -eq 0 ] || fail "signal run: rc=$rc"
[ -e "/dev/shm/sem.$signal" ] && fail "/dev/shm/sem.$signal outlived a clean exit"

# An instance mark that cannot be made (every runtime folder passed over, as
# root the second user's) stops the start with its cause, written once.
mkdir -m 777 "$shared/open"
ln -s /nonexistent "$shared/tmp/tavrix-$other_uid"
env -u XDG_RUNTIME_DIR RUNTIME_DIRECTORY="$shared/open" TMP="$shared/tmp" "${other[@]}" "$daemon" -loglevel:4 \
  -cfg:"$shared/signal.json" </dev/null >"$work/guard.out" 2>&1; rc=$?
[ $rc -eq 1 ] || fail "a guard that cannot be made: rc=$rc"
once guard "'$shared/open' not used"
once guard "'$shared/tmp/tavrix-$other_uid' not used: a symbolic link"
once guard "no runtime folder will do (each is named above): "
once guard "is another instance of Tavrix Bridge already running"

echo "daemon end-to-end: ok"
exit 0
