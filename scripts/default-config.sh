#!/usr/bin/env bash
# Prepares the daemon's default local configuration in a private state folder
# and prints the path of its service configuration. The engine needs an
# identity certificate and key: a self-signed pair is made on first use and
# kept there (mode 0600); no key is ever part of the repository.
set -euo pipefail
state="${TAVRIX_STATE_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/tavrixbridged}"
umask 077
mkdir -p "$state"
if [ ! -s "$state/identity-key.pem" ] || [ ! -s "$state/identity-cert.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=tavrixbridged-$(hostname)" \
    -keyout "$state/identity-key.pem" -out "$state/identity-cert.pem" >/dev/null 2>&1
fi
pem() { awk '{printf "%s\\n", $0}' "$1"; }
cat >"$state/tavrixbridged_conf.json" <<JSON
{
  "id": "tavrixbridged-local",
  "configurationCheckSignalName": "",
  "enginePolicy": {
    "dataDirectory": "$state/data",
    "security": {
      "certificate": {
        "certificate": "$(pem "$state/identity-cert.pem")",
        "key": "$(pem "$state/identity-key.pem")"
      }
    }
  }
}
JSON
chmod 600 "$state"/*.pem "$state/tavrixbridged_conf.json"
echo "$state/tavrixbridged_conf.json"
