#!/usr/bin/env bash
# Installs everything the build, the tests and the daemon need on Debian 12.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config ccache clang \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libssl-dev nlohmann-json3-dev ca-certificates openssl \
  libopus-dev libspeex-dev libopencore-amrnb-dev libbcg729-dev libgsm1-dev \
  libsamplerate0-dev libwebrtc-audio-processing-dev \
  libsqlite3-dev \
  libasound2-dev \
  libevent-dev \
  iproute2
