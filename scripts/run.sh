#!/usr/bin/env bash
# Builds the daemons and starts every one that is built, against a local mosquitto (started
# here when none listens on 127.0.0.1:1883), each on its simulated device unless a real one
# is given. Ctrl-C (or SIGTERM) stops the daemons and the simulators started here.
# Usage: scripts/run.sh [reader-device-or-terminal-address] [extra tagsrvd options...]
#   DISPENSER=/dev/cardTicketDispenser scripts/run.sh    uses a real dispenser
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/vorn-ccache}
mkdir -p "$CCACHE_DIR"
# Paths relative to the checkout, so clones and worktrees share cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
bin=build/release

rundir=$(mktemp -d)
pids=()
broker=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  # The broker started here goes last, after the daemons' goodbyes.
  if [ -n "$broker" ]; then kill "$broker" 2>/dev/null || true; wait "$broker" 2>/dev/null || true; fi
  rm -rf "$rundir"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Waits until the path exists (a simulator's link), at most 5 s.
wait_for_path() {
  for _ in $(seq 50); do [ -e "$1" ] && return 0; sleep 0.1; done
  echo "$1 did not appear" >&2
  return 1
}

start_broker() {
  if ! (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
    echo "Starting a local mosquitto on 127.0.0.1:1883"
    # TCP_NODELAY on the broker side, for clients that leave Nagle on (the daemons' own client
    # turns it off on its side and no longer depends on it).
    # In-flight and queue limits above mosquitto's defaults, which hold back or drop parts of
    # a burst of requests; the queue matches the 10,000 messages the daemon's client buffers.
    printf '%s\n' 'listener 1883 127.0.0.1' 'allow_anonymous true' 'set_tcp_nodelay true' \
      'max_inflight_messages 1000' 'max_queued_messages 10000' >"$rundir/mosquitto.conf"
    mosquitto -c "$rundir/mosquitto.conf" >"$rundir/mosquitto.log" 2>&1 &
    broker=$!
    for _ in $(seq 20); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
  fi
}

# dispsrvd on $DISPENSER, or on dispsim behind the libudev stand-in (which makes every pty
# look like the dispenser's FTDI adapter). Its configuration file lives in the run folder:
# the local broker, no password.
start_dispsrvd() {
  [ -x $bin/dispsrvd ] || return 0
  local device=${DISPENSER:-} preload=
  if [ -z "$device" ]; then
    $bin/dispsim --link "$rundir/dispenser" --control "$rundir/dispenser.ctl" &
    pids+=($!)
    wait_for_path "$rundir/dispenser"
    device="$rundir/dispenser"
    preload=$PWD/$bin/libudevstandin.so
    echo "Simulated dispenser: $device (control socket $rundir/dispenser.ctl, see sim/README.md)"
  fi
  printf '{"mqtt": {"url": "127.0.0.1:1883"}}\n' >"$rundir/dispsrvd.json"
  LD_PRELOAD=$preload $bin/dispsrvd -e -f "$rundir/dispsrvd.json" "$device" &
  pids+=($!)
}

# tagsrvd on the given reader, or on twn4sim.
start_tagsrvd() {
  [ -x $bin/tagsrvd ] || return 0
  local device=${1:-}
  [ $# -gt 0 ] && shift
  if [ -z "$device" ] && [ -x $bin/twn4sim ]; then
    $bin/twn4sim --link "$rundir/twn4" &
    pids+=($!)
    wait_for_path "$rundir/twn4"
    device="$rundir/twn4"
  fi
  $bin/tagsrvd ${device:+"$device"} "$@" &
  pids+=($!)
}

start_broker
start_dispsrvd
start_tagsrvd "$@"
if [ ! -x $bin/tagsrvd ] && [ ! -x $bin/dispsrvd ]; then
  echo "Built the libraries and the simulators; no daemon is part of this version yet."
  exit 0
fi
# Runs until a daemon ends or Ctrl-C; the rest is stopped on the way out.
wait -n
