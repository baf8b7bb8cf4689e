#!/usr/bin/env bash
# Installs everything the build, the tests and the daemon need on Debian 12.
# Only packages that are not installed yet are fetched; when nothing is
# missing, apt-get does not run at all. Installing needs root or sudo;
# without either, the missing packages are named and the script exits 1.
set -euo pipefail

installed() {
  local status
  status="$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" || return 1
  [ "$status" = "install ok installed" ]
}

install_missing() {
  local missing=() package
  for package in "$@"; do
    installed "$package" || missing+=("$package")
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    echo "install-deps: all ${#} packages are installed"
    return 0
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps: missing packages: ${missing[*]}" >&2
      echo "install-deps: neither root nor sudo is available; as root run:" >&2
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      return 1
    fi
    sudo="sudo"
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

install_missing \
  build-essential cmake ninja-build pkg-config ccache clang clang-tidy mold \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libssl-dev nlohmann-json3-dev ca-certificates openssl \
  libopus-dev libspeex-dev libopencore-amrnb-dev libbcg729-dev libgsm1-dev \
  libsamplerate0-dev libwebrtc-audio-processing-dev \
  libsqlite3-dev \
  espeak-ng libcodec2-dev \
  libasound2-dev \
  libevent-dev \
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev \
  iproute2
