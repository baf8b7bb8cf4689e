#!/usr/bin/env bash
# Fills the service configuration template beside this script and writes it:
#   bash fill-config.sh STATE_FOLDER BRIDGING_FILE OUTPUT
# STATE_FOLDER is the daemon's private folder (identity certificate and key,
# status report, data), BRIDGING_FILE the bridging document, both absolute.
# Every @NAME@ placeholder is filled, the paths written as JSON text whatever
# characters they hold; the configuration-check signal name gets eight
# hexadecimal digits of the state folder path's SHA-256 (a semaphore name is
# machine-wide and another user's cannot be taken over, so each state folder
# gets its own). OUTPUT is written whole (mode 0600) or not at all: a path
# that the daemon could not read back as given, or an OUTPUT that is a folder
# or lies in one that is missing or cannot be written in, is refused with a
# line saying why, and an existing OUTPUT is then left as it was.
# scripts/default-config.sh sources this file for its functions.

# Why TEXT cannot be written into the configuration as a path (WHAT "state
# folder" or "bridging file"), or nothing.
# The state folder also starts the certificate references "@<folder>/...",
# which name a file only while they hold no "://".
fill_config_refusal() {
  local text="$1" what="$2"
  case "$text" in
    *[[:cntrl:]]*) echo "it holds a control character (a line break, a tab, ...)"; return ;;
    *'${'* | *'$@{'*) echo "the daemon would read \${...} or \$@{...} in it as a reference"; return ;;
  esac
  if [ "${text#"~"}" != "$text" ]; then
    echo "it starts with ~, which the shell turns into a home folder only where it is not quoted: write the path out"
    return
  fi
  if [ "${text#/}" = "$text" ]; then
    echo "it is not an absolute path (the daemon would take it from the folder it runs in)"
    return
  fi
  if [ "$what" = "state folder" ] && [[ $text == *"://"* ]]; then
    echo "the daemon would not read the certificate references \"@$text/...\" as files (they hold ://)"
    return
  fi
  if ! printf '%s' "$text" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; then
    echo "it is not UTF-8 text"
  fi
}

# "the WHAT PATH cannot be used: <why>" when fill_config_refusal refuses PATH,
# or nothing.
fill_config_unusable() {
  local what="$1" path="$2" reason
  reason="$(fill_config_refusal "$path" "$what")"
  [ -n "$reason" ] || return 0
  # As the shell would quote it when it cannot be shown as it is.
  local shown="'$path'"
  case "$reason" in "it holds a control"* | "it is not UTF-8"*) shown="$(printf '%q' "$path")" ;; esac
  echo "the $what $shown cannot be used: $reason"
}

# TEXT as the inside of a JSON string. Control characters are refused before.
fill_config_json_text() {
  local text="$1" backslash='\' quote='"'
  text="${text//"$backslash"/"$backslash$backslash"}"
  text="${text//"$quote"/"$backslash$quote"}"
  printf '%s' "$text"
}

# The eight hexadecimal digits that set the state folder's signal apart.
fill_config_signal_suffix() {
  printf '%s' "$1" | sha256sum | cut -c1-8
}

# Writes OUTPUT from TEMPLATE for STATE_FOLDER and BRIDGING_FILE; 1 (after a
# line on standard error) when it cannot.
fill_config() {
  local template="$1" state="$2" bridging="$3" output="$4"
  local unusable
  unusable="$(fill_config_unusable "state folder" "$state")"
  [ -n "$unusable" ] || unusable="$(fill_config_unusable "bridging file" "$bridging")"
  if [ -n "$unusable" ]; then
    echo "fill-config.sh: $unusable" >&2
    return 1
  fi
  local rest out="" name value
  IFS= read -r -d '' rest <"$template" || true
  if [ -z "$rest" ]; then
    echo "fill-config.sh: cannot read the template $template" >&2
    return 1
  fi
  # One pass from left to right, so a value is never searched for
  # placeholders itself; an "@" that starts no NAME@ stays as it is.
  while [[ $rest == *"@"* ]]; do
    out+="${rest%%"@"*}"
    rest="${rest#*"@"}"
    name="${rest%%"@"*}"
    if [[ $rest != *"@"* || ! $name =~ ^[A-Z][A-Z_]*$ ]]; then
      out+="@"
      continue
    fi
    case "$name" in
      STATE_DIR) value="$(fill_config_json_text "$state")" ;;
      BRIDGING_FILE) value="$(fill_config_json_text "$bridging")" ;;
      SIGNAL_SUFFIX) value="$(fill_config_signal_suffix "$state")" ;;
      *)
        echo "fill-config.sh: the template $template holds @$name@, which this script does not fill" >&2
        return 1
        ;;
    esac
    out+="$value"
    rest="${rest#*"@"}"
  done
  out+="$rest"
  # A folder would take the file in under a name of mv's choosing.
  if [ -d "$output" ]; then
    echo "fill-config.sh: cannot write $output: it is a folder (give the path of the file to write)" >&2
    return 1
  fi
  local partial folder
  if ! partial="$(umask 077 && mktemp "$output.XXXXXX" 2>/dev/null)"; then
    folder="$(dirname -- "$output")"
    if [ ! -d "$folder" ]; then
      echo "fill-config.sh: cannot write $output: the folder $folder does not exist" >&2
    else
      echo "fill-config.sh: cannot write $output: no file can be made in the folder $folder" \
        "(it is read-only, or not this user's to write in)" >&2
    fi
    return 1
  fi
  if ! printf '%s' "$out" >"$partial" || ! chmod 600 "$partial" || ! mv -fT "$partial" "$output"; then
    rm -f "$partial"
    echo "fill-config.sh: cannot write $output" >&2
    return 1
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  if [ "$#" -ne 3 ]; then
    echo "usage: bash fill-config.sh STATE_FOLDER BRIDGING_FILE OUTPUT" >&2
    exit 2
  fi
  fill_config "$(dirname "$0")/tavrixbridged_conf.json.in" "$@"
fi
