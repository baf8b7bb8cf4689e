#!/usr/bin/env bash
# Prepares the daemon's local configuration in a private state folder from the
# shipped template in config/ and prints the path of the service
# configuration it writes there. The engine needs an identity certificate and
# key: a self-signed pair is made on first use and kept in the state folder
# (mode 0600); no key is ever part of the repository.
#   TAVRIX_STATE_DIR      state folder (default ~/.local/state/tavrixbridged)
#   TAVRIX_BRIDGING_FILE  bridging document (default config/bridging.json)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
state="${TAVRIX_STATE_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/tavrixbridged}"
bridging="${TAVRIX_BRIDGING_FILE:-$root/config/bridging.json}"
umask 077
mkdir -p "$state"
state="$(cd "$state" && pwd)"
if [ ! -s "$state/identity-key.pem" ] || [ ! -s "$state/identity-cert.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=tavrixbridged-$(hostname)" \
    -keyout "$state/identity-key.pem" -out "$state/identity-cert.pem" >/dev/null 2>&1
fi
chmod 600 "$state"/identity-*.pem
sed -e "s|@STATE_DIR@|$state|g" -e "s|@BRIDGING_FILE@|$bridging|g" \
  "$root/config/tavrixbridged_conf.json.in" >"$state/tavrixbridged_conf.json"
chmod 600 "$state/tavrixbridged_conf.json"
echo "$state/tavrixbridged_conf.json"
