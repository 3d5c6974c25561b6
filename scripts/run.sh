#!/usr/bin/env bash
# Builds both daemons and starts tagsrvd: against a local mosquitto (started here when
# none listens on 127.0.0.1:1883) and the simulated TWN4 reader when no device is given.
# Usage: scripts/run.sh [reader-device-or-terminal-address] [extra tagsrvd options...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/vorn-ccache}
mkdir -p "$CCACHE_DIR"
# Paths relative to the checkout, so clones and worktrees share cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

if [ ! -x build/release/tagsrvd ]; then
  echo "Built the libraries and the reader simulator; the tagsrvd program is not part of this version yet."
  echo "Try the simulated reader: build/release/twn4sim --link /tmp/twn4   (see sim/README.md)"
  exit 0
fi

if ! (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
  echo "Starting a local mosquitto on 127.0.0.1:1883"
  # TCP_NODELAY on the broker side, for clients that leave Nagle on (the daemons' own client
  # turns it off on its side and no longer depends on it).
  # In-flight and queue limits above mosquitto's defaults, which hold back or drop parts of
  # a burst of requests; the queue matches the 10,000 messages the daemon's client buffers.
  conf=$(mktemp --suffix=.conf)
  printf '%s\n' 'listener 1883 127.0.0.1' 'allow_anonymous true' 'set_tcp_nodelay true' \
    'max_inflight_messages 1000' 'max_queued_messages 10000' >"$conf"
  mosquitto -d -c "$conf"
  for _ in $(seq 20); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
fi

device=${1:-}
[ $# -gt 0 ] && shift
if [ -z "$device" ] && [ -x build/release/twn4sim ]; then
  rundir=$(mktemp -d)
  build/release/twn4sim --link "$rundir/twn4" &
  sim=$!
  trap 'kill $sim 2>/dev/null || true' EXIT
  for _ in $(seq 50); do [ -e "$rundir/twn4" ] && break; sleep 0.1; done
  device="$rundir/twn4"
fi
# Not exec: the simulator started above is stopped when the daemon ends.
build/release/tagsrvd ${device:+"$device"} "$@"
