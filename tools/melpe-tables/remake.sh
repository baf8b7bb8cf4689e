#!/usr/bin/env bash
# Remakes everything the speech coder's tables come from, with one command:
#   - the formula tables under src/melpe/tables/;
#   - the training speech: espeak-ng over English voices and variants, pitch
#     20-80 and 120-200 words per minute, on the texts under texts/train/,
#     with noise-mixed copies (white and brown noise, 5-20 dB SNR), resampled
#     to 8000 Hz mono, from a fixed seed;
#   - the held-out speech: the texts under texts/heldout/ in one voice variant
#     that training never hears, about 50 s for benchmarks and the first 5 s
#     committed as tests/data/melpe_heldout_5s.raw;
#   - the analysis of every training file at 2400, 1200 and 600 bit/s
#     (frame parameters, LPC and half-frame records, with the noise
#     pre-processor in front as in the encoder), and of the held-out speech;
#   - the trained 2400, 1200 and 600 bit/s codebooks under src/melpe/tables/,
#     with each table's training and held-out distortion printed.
# Every output file is written under a temporary name and renamed into place.
# Running it twice gives byte-identical files.
#
# Usage: tools/melpe-tables/remake.sh [work directory]
#   The work directory (default build/melpe-tables) receives the speech and
#   the analysis; only src/melpe/tables/ and tests/data/ are committed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="${1:-$root/build/melpe-tables}"

die() { echo "remake.sh: $*" >&2; exit 1; }

command -v espeak-ng >/dev/null 2>&1 || die "espeak-ng is not installed (apt-get install espeak-ng)"
command -v g++ >/dev/null 2>&1 || die "g++ is not installed"
pkg-config --exists samplerate || die "libsamplerate is not installed (apt-get install libsamplerate0-dev)"

# No held-out sentence may reach training.
for held in "$here"/texts/heldout/*.txt; do
  name="$(basename "$held")"
  [ -e "$here/texts/train/$name" ] && die "held-out text $name is also in the training set"
  while IFS= read -r sentence; do
    [ -z "$sentence" ] && continue
    if grep -rqF -- "$sentence" "$here"/texts/train/; then
      die "held-out text $name is also in the training set"
    fi
  done < <(tr '.?!' '\n\n\n' < "$held" | sed 's/^ *//; s/ *$//' | awk 'length($0) > 20')
done

mkdir -p "$work/bin" "$work/speech" "$work/heldout" "$work/analysis"
bin="$work/bin"
flags=(-std=c++17 -O2 -Wall -Wextra -I"$root/src")
opener=("$root/src/platform/regular_file.cc" "$root/src/platform/path_resolver.cc")
g++ "${flags[@]}" -o "$bin/melpe-formula-tables.tmp" "$here/formula_tables.cc" "${opener[@]}"
mv -f "$bin/melpe-formula-tables.tmp" "$bin/melpe-formula-tables"
"$bin/melpe-formula-tables" "$root/src/melpe/tables"
# The analysis links the coder itself, built after its formula tables.
g++ "${flags[@]}" -o "$bin/melpe-speech-prep.tmp" "$here/speech_prep.cc" "${opener[@]}" $(pkg-config --cflags --libs samplerate)
mv -f "$bin/melpe-speech-prep.tmp" "$bin/melpe-speech-prep"
g++ "${flags[@]}" -o "$bin/melpe-analysis-dump.tmp" "$here/analysis_dump.cc" "${opener[@]}" "$root"/src/melpe/*.cc
mv -f "$bin/melpe-analysis-dump.tmp" "$bin/melpe-analysis-dump"
g++ "${flags[@]}" -o "$bin/melpe-train.tmp" "$here/train.cc" "${opener[@]}" "$root"/src/melpe/*.cc
mv -f "$bin/melpe-train.tmp" "$bin/melpe-train"

# Voices and variants heard in training; the held-out variant is not among them.
voices=(en-us+m1 en-gb+f2 en-gb-scotland+m3 en-029+f4 en-us+m7 en-gb-x-rp+f1
        en-us+f3 en-gb+f4 en-gb-x-gbclan+f3 en-gb-x-gbcwmd+f2 en-029+f1 en-us+Annie
        en-gb+belinda en-us+m3 en-gb-x-rp+linda en-us+klatt4)
heldout_voice=en-us+f5
pitches=(20 50 80)
speeds=(120 160 200)

speak() {  # voice pitch speed text out.raw [prep options...]
  local voice="$1" pitch="$2" speed="$3" text="$4" out="$5"
  shift 5
  local wav="$out.wav.tmp"
  espeak-ng -v "$voice" -p "$pitch" -s "$speed" -w "$wav" -f "$text" 2>/dev/null ||
    die "espeak-ng failed for $voice on $(basename "$text")"
  "$bin/melpe-speech-prep" "$wav" "$out" "$@"
  rm -f "$wav"
}

seed=4591
index=0
for text in "$here"/texts/train/*.txt; do
  name="$(basename "$text" .txt)"
  for v in "${!voices[@]}"; do
    voice="${voices[$v]}"
    pitch="${pitches[$(( (index + v) % 3 ))]}"
    speed="${speeds[$(( (index + 2 * v) % 3 ))]}"
    base="$work/speech/${name}_${voice//+/_}"
    speak "$voice" "$pitch" "$speed" "$text" "$base.raw"
    # Noise-mixed copies: the SNR steps through 5..20 dB by a fixed rule.
    snr=$(( 5 + (seed + index * 7 + v * 3) % 16 ))
    kind=$([ $(( (index + v) % 2 )) -eq 0 ] && echo white || echo brown)
    speak "$voice" "$pitch" "$speed" "$text" "${base}_${kind}${snr}.raw" --noise "$kind" --snr "$snr" --seed $(( seed + index * 100 + v ))
  done
  index=$(( index + 1 ))
done

held_texts=("$here"/texts/heldout/*.txt)
speak "$heldout_voice" 50 160 "${held_texts[0]}" "$work/heldout/melpe_heldout.raw" --seconds 50
mkdir -p "$root/tests/data"
speak "$heldout_voice" 50 160 "${held_texts[0]}" "$root/tests/data/melpe_heldout_5s.raw" --seconds 5

# Two analyses at a time; each writes its own file.
for rate in 2400 1200 600; do
  mkdir -p "$work/analysis/$rate"
  for raw in "$work"/speech/*.raw; do
    printf '%s\0%s\0%s\0' "$rate" "$raw" "$work/analysis/$rate/$(basename "$raw" .raw).bin"
  done
done | xargs -0 -n 3 -P 2 "$bin/melpe-analysis-dump"

mkdir -p "$work/analysis/heldout"
for rate in 2400 1200 600; do
  "$bin/melpe-analysis-dump" "$rate" "$work/heldout/melpe_heldout.raw" "$work/analysis/heldout/$rate.bin"
done

"$bin/melpe-train" "$work/analysis" "$work/analysis/heldout" "$root/src/melpe/tables"

echo "remake.sh: tables in src/melpe/tables, clip in tests/data, speech and analysis in $work"
