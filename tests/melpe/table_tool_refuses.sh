#!/usr/bin/env bash
# The table tool stops with a clear message, before writing anything, when
# espeak-ng is missing or a held-out text has reached the training texts.
set -euo pipefail
tool_dir="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# 1. No espeak-ng on the PATH (only what the script needs before the check).
mkdir -p "$scratch/path"
ln -s "$(command -v dirname)" "$scratch/path/dirname"
if PATH="$scratch/path" /bin/bash "$tool_dir/remake.sh" "$scratch/work1" 2>"$scratch/err1"; then
  echo "remake.sh ran without espeak-ng"; exit 1
fi
grep -q "espeak-ng is not installed" "$scratch/err1" || { cat "$scratch/err1"; exit 1; }

# 2. A held-out sentence inside a training text (a stub espeak-ng passes the
#    first check; the tool stops before speaking anything).
cp -r "$tool_dir" "$scratch/tool"
held_texts=("$scratch"/tool/texts/heldout/*.txt)
held="${held_texts[0]}"
{ echo "A training paragraph that quotes the held-out text."; cat "$held"; } > "$scratch/tool/texts/train/mixed.txt"
mkdir -p "$scratch/stub"
printf '#!/bin/sh\nexit 0\n' > "$scratch/stub/espeak-ng"
chmod +x "$scratch/stub/espeak-ng"
if PATH="$scratch/stub:$PATH" bash "$scratch/tool/remake.sh" "$scratch/work2" 2>"$scratch/err2"; then
  echo "remake.sh accepted a held-out text in training"; exit 1
fi
grep -q "held-out text $(basename "$held") is also in the training set" "$scratch/err2" || { cat "$scratch/err2"; exit 1; }
[ ! -e "$scratch/work2/bin" ] || { echo "remake.sh wrote before refusing"; exit 1; }
