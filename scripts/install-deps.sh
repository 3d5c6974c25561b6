#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test both daemons.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  # build
  build-essential g++ cmake ninja-build ccache pkg-config git clang-14 clang-format
  # libraries
  nlohmann-json3-dev libpaho-mqtt-dev libpaho-mqttpp-dev libsqlite3-dev libsqlitecpp-dev
  zlib1g-dev libssl-dev libcurl4-openssl-dev libcli11-dev libudev-dev libhowardhinnant-date-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto mosquitto-clients socat lrzsz faketime tzdata openssl sqlite3 strace util-linux procps iproute2
  python3 python3-cryptography python3-cryptography-vectors python3-pyftpdlib python3-openssl
  python3-paho-mqtt
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
