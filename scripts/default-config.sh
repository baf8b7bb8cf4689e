#!/usr/bin/env bash
# Prepares the daemon's local configuration in a private state folder and
# prints the path of its service configuration. That file is written from the
# shipped template in config/ only when it is missing: after that it is the
# operator's to edit, and deleting it brings a fresh one on the next run. The
# engine needs an identity certificate and key: a self-signed pair is made on
# first use and kept in the state folder (mode 0600); no key is ever part of
# the repository.
#   TAVRIX_STATE_DIR      state folder (default ~/.local/state/tavrixbridged)
#   TAVRIX_BRIDGING_FILE  bridging document (default config/bridging.json),
#                         written into a new service configuration only; a
#                         relative path is taken from the current folder
# config/fill-config.sh fills the template (the installed examples page
# calls the same script): the configuration-check signal of a new service
# configuration carries eight hexadecimal digits of the state folder's
# SHA-256, since the semaphore's name is machine-wide, and one that another
# user's daemon made first cannot be taken over, so a shared name would leave
# the second user's daemon deaf. A path it cannot write as given is refused
# before anything is made.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/config/fill-config.sh"
state="${TAVRIX_STATE_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/tavrixbridged}"
bridging="${TAVRIX_BRIDGING_FILE:-$root/config/bridging.json}"
# Relative paths are taken from the current folder; one starting with a "~"
# that the shell left as it is (quoted) is refused below, as fill-config.sh
# refuses it, not taken for a folder named "~".
case "$state" in /* | "~"*) ;; *) state="$PWD/$state" ;; esac
case "$bridging" in /* | "~"*) ;; *) bridging="$PWD/$bridging" ;; esac
unusable="$(fill_config_unusable "state folder" "$state")"
[ -n "$unusable" ] || unusable="$(fill_config_unusable "bridging file" "$bridging")"
if [ -n "$unusable" ]; then
  echo "default-config.sh: $unusable" >&2
  exit 1
fi
umask 077
# A folder that cannot be made, entered or kept private is refused with the
# script's own line and the system's reason, not the tools' lines.
refuse_state() {
  echo "default-config.sh: the state folder '$state' cannot be used: $1 (${2##*: })" >&2
  exit 1
}
made="$(mkdir -p -- "$state" 2>&1)" || refuse_state "it cannot be made" "$made"
entered="$(cd -- "$state" 2>&1 && pwd)" || refuse_state "it cannot be entered" "$entered"
state="$entered"
if [ ! -s "$state/identity-key.pem" ] || [ ! -s "$state/identity-cert.pem" ]; then
  # A folder that exists but takes no new file (read-only, another user's,
  # immutable) is named with the system's reason, and openssl's own lines
  # are shown whenever it fails: its output is otherwise only noise.
  if ! probe="$(mktemp "$state/.write-check.XXXXXX" 2>&1)"; then
    echo "default-config.sh: the state folder '$state' cannot be written: no file can be made in it" \
      "(${probe##*: })" >&2
    exit 1
  fi
  rm -f -- "$probe"
  if ! made="$(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=tavrixbridged-$(hostname)" \
    -keyout "$state/identity-key.pem" -out "$state/identity-cert.pem" 2>&1)"; then
    echo "default-config.sh: cannot make the identity certificate and key in the state folder '$state':" >&2
    printf '%s\n' "$made" >&2
    exit 1
  fi
fi
kept="$(chmod 600 -- "$state"/identity-*.pem 2>&1)" ||
  refuse_state "its identity certificate and key cannot be made private" "$kept"
config="$state/tavrixbridged_conf.json"
if [ ! -e "$config" ]; then
  fill_config "$root/config/tavrixbridged_conf.json.in" "$state" "$bridging" "$config"
elif [ -n "${TAVRIX_BRIDGING_FILE:-}" ] && ! grep -qF "\"$(fill_config_json_text "$bridging")\"" "$config"; then
  echo "default-config.sh: TAVRIX_BRIDGING_FILE is not used: $config exists and names another" \
    "bridging file (edit it, or delete it for a fresh one)" >&2
fi
echo "$config"
