#!/usr/bin/env bash
# Remakes the fuzz targets' seed corpora in tests/fuzz/corpus from scratch:
# builds the corpus maker in build/corpus and runs it. Certificates and keys
# are made anew on every run (none belongs to any real identity), so a remake
# changes those seeds' bytes; commit the result.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/corpus -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIX_BUILD_BENCH=OFF
# shellcheck source=SCRIPTDIR/build-jobs.sh
source scripts/build-jobs.sh
# A plain Debug build: its jobs take about what a Release build's do.
jobs=$(build_jobs "${BUILD_JOB_MB:-1000}" make-fuzz-corpus.sh)
cmake --build build/corpus -j "$jobs" --target fuzz_corpus_maker
rm -rf tests/fuzz/corpus.new
build/corpus/tests/fuzz_corpus_maker tests/fuzz/corpus.new "$PWD"
rm -rf tests/fuzz/corpus
mv tests/fuzz/corpus.new tests/fuzz/corpus
