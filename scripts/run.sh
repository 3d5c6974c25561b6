#!/usr/bin/env bash
# Builds the daemons and starts every one that is built, against a local mosquitto (started
# here when none listens on 127.0.0.1:1883), each on its simulated device unless a real one
# is given. Ctrl-C (or SIGTERM) stops the daemons, the simulators and the broker started here.
# Usage: scripts/run.sh [reader-device-or-terminal-address] [extra tagsrvd options...]
#   DISPENSER=/dev/cardTicketDispenser scripts/run.sh    uses a real dispenser
# For tests: VORN_BUILD=<built tree> uses that tree as it is (no install, no build),
# VORN_RUN_DIR=<dir> keeps the run files there, MQTT_PORT=<port> uses another broker port.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${VORN_BUILD:-}" ]; then
  bin=$VORN_BUILD
else
  bash scripts/install-deps.sh
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/vorn-ccache}
  mkdir -p "$CCACHE_DIR"
  # Paths relative to the checkout, so clones and worktrees share cache entries.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=OFF >/dev/null
  cmake --build build/release -j "$(nproc)"
  bin=$PWD/build/release
fi
port=${MQTT_PORT:-1883}

# Links, control sockets and the daemons' configuration files; tagsrvd.conf is created with
# the defaults on the first run and kept for the next ones.
rundir=${VORN_RUN_DIR:-$bin/run}
mkdir -p "$rundir"
rundir=$(cd "$rundir" && pwd)
rm -f "$rundir/twn4" "$rundir/twn4.ctl" "$rundir/dispenser" "$rundir/dispenser.ctl"
pids=()
broker=
cleanup() {
  # A second Ctrl-C during the clean-up must not cut it short.
  trap '' INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  # The broker started here goes last, after the daemons' goodbyes.
  if [ -n "$broker" ]; then kill "$broker" 2>/dev/null || true; wait "$broker" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'trap "" INT TERM; exit 0' INT TERM

# Waits until a simulator is ready: its link exists and its control socket answers. The
# deadline is generous, for a machine with every core busy.
wait_for_sim() {
  local link=$1 control=$2
  for _ in $(seq 600); do
    if [ -e "$link" ] && /usr/bin/python3 - "$control" 2>/dev/null <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(2)
s.connect(sys.argv[1])
s.sendall(b'{"cmd":"state"}\n')
sys.exit(0 if b'"ok":true' in s.recv(65536).replace(b" ", b"") else 1)
PY
    then return 0; fi
    sleep 0.1
  done
  echo "The simulator behind $link did not answer in 60 s" >&2
  return 1
}

# Each daemon's output goes to the terminal and to its log in the run folder, whose last
# lines are shown when it ends.
declare -A names=()

start_broker() {
  if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
    echo "Starting a local mosquitto on 127.0.0.1:$port"
    # TCP_NODELAY on the broker side, for clients that leave Nagle on (the daemons' own client
    # turns it off on its side and no longer depends on it).
    # In-flight and queue limits above mosquitto's defaults, which hold back or drop parts of
    # a burst of requests; the queue matches the 10,000 messages the daemon's client buffers.
    printf '%s\n' "listener $port 127.0.0.1" 'allow_anonymous true' 'set_tcp_nodelay true' \
      'max_inflight_messages 1000' 'max_queued_messages 10000' >"$rundir/mosquitto.conf"
    # In a session of its own, so a Ctrl-C at the terminal reaches only the daemons: the broker
    # is stopped by the clean-up below, once their goodbyes are through.
    setsid mosquitto -c "$rundir/mosquitto.conf" >"$rundir/mosquitto.log" 2>&1 &
    broker=$!
    for _ in $(seq 20); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
  fi
}

# dispsrvd on $DISPENSER, or on dispsim behind the libudev stand-in (which makes every pty
# look like the dispenser's FTDI adapter). Its configuration file lives in the run folder:
# the local broker, no password.
start_dispsrvd() {
  [ -x "$bin/dispsrvd" ] || return 0
  local device=${DISPENSER:-} preload=
  if [ -z "$device" ]; then
    "$bin/dispsim" --link "$rundir/dispenser" --control "$rundir/dispenser.ctl" &
    pids+=($!)
    names[$!]=dispsim
    wait_for_sim "$rundir/dispenser" "$rundir/dispenser.ctl" || { echo "dispsrvd not started" >&2; return 0; }
    device="$rundir/dispenser"
    # A sanitizer build wants its runtime first in the preload list.
    preload=$(ldd "$bin/dispsrvd" | awk '/libasan|libtsan/ { printf "%s:", $3 }')$bin/libudevstandin.so
    echo "Simulated dispenser: $device (control socket $rundir/dispenser.ctl, see sim/README.md)"
  elif [ ! -e "$device" ]; then
    echo "No dispenser at $device: dispsrvd not started" >&2
    return 0
  fi
  printf '{"mqtt": {"url": "127.0.0.1:%s"}}\n' "$port" >"$rundir/dispsrvd.json"
  LD_PRELOAD=$preload "$bin/dispsrvd" -e -f "$rundir/dispsrvd.json" "$device" > >(trap "" INT TERM; exec tee "$rundir/dispsrvd.log") 2>&1 &
  pids+=($!)
  names[$!]=dispsrvd
}

# tagsrvd on the given reader, or on twn4sim with one blank DESFire EV1 card (no application)
# ready to be placed through the control socket.
start_tagsrvd() {
  [ -x "$bin/tagsrvd" ] || return 0
  local device=${1:-} scenario=$PWD/sim/scenarios/blank-desfire-ev1.json
  [ $# -gt 0 ] && shift
  if [ -z "$device" ] && [ -x "$bin/twn4sim" ]; then
    "$bin/twn4sim" --link "$rundir/twn4" --control "$rundir/twn4.ctl" --scenario "$scenario" &
    pids+=($!)
    names[$!]=twn4sim
    wait_for_sim "$rundir/twn4" "$rundir/twn4.ctl" || { echo "tagsrvd not started" >&2; return 0; }
    device="$rundir/twn4"
  fi
  # Another broker port than the default one needs a file that names it (only when there is
  # none yet: an existing file is the operator's).
  if [ "$port" != 1883 ] && [ ! -e "$rundir/tagsrvd.conf" ]; then
    printf '{"mqtt": {"url": "127.0.0.1:%s"}, "rfid": {}, "tcp": {}}\n' "$port" >"$rundir/tagsrvd.conf"
  fi
  # The daemon changes into its own folder: the file is given with its full path.
  "$bin/tagsrvd" -e -f "$rundir/tagsrvd.conf" ${device:+"$device"} "$@" > >(trap "" INT TERM; exec tee "$rundir/tagsrvd.log") 2>&1 &
  pids+=($!)
  names[$!]=tagsrvd
  local card
  card=$(/usr/bin/python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1]))["card"], separators=(",", ":")))' "$scenario")
  local popt=
  [ "$port" != 1883 ] && popt=" -p $port"
  cat <<EOF
tagsrvd on $device, configuration $rundir/tagsrvd.conf
  watch its events:        mosquitto_sub -h localhost$popt -t 'vorn/rfid/#' -v
  enable, reading cards:   mosquitto_pub -h localhost$popt -t vorn/rfid/enable -m '{"autoread":true}'
EOF
  if [ -e "$rundir/twn4.ctl" ]; then
    cat <<EOF
  place the blank card:    echo '{"cmd":"place","card":$card}' | socat - UNIX-CONNECT:$rundir/twn4.ctl
  remove it:               echo '{"cmd":"remove"}' | socat - UNIX-CONNECT:$rundir/twn4.ctl
EOF
  fi
}

start_broker
start_dispsrvd
start_tagsrvd "$@"
if [ ! -x "$bin/tagsrvd" ] && [ ! -x "$bin/dispsrvd" ]; then
  echo "Built the libraries and the simulators; no daemon is part of this version yet."
  exit 0
fi
echo "Ctrl-C stops everything started here."
# Runs until Ctrl-C, or until no daemon is left. A daemon or simulator that ends is named
# with its status (a daemon with its last log lines); the others keep running.
daemons_left() {
  local p
  for p in "${!names[@]}"; do
    case ${names[$p]} in tagsrvd | dispsrvd) kill -0 "$p" 2>/dev/null && return 0 ;; esac
  done
  return 1
}
while daemons_left; do
  ended= status=0
  wait -n -p ended "${!names[@]}" || status=$?
  [ -n "$ended" ] || continue
  name=${names[$ended]}
  unset "names[$ended]"
  echo "$name (pid $ended) ended with status $status" >&2
  if [ -f "$rundir/$name.log" ]; then
    echo "Its last log lines:" >&2
    tail -n 10 "$rundir/$name.log" >&2
  fi
done
echo "No daemon is left running." >&2
