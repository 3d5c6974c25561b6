#!/usr/bin/env bash
# Builds the daemons and starts every one that is built, against a mosquitto of its own, each on
# its simulated device unless a real one is given. Ctrl-C (or SIGTERM) stops the daemons, the
# simulators and the broker started here.
#
# Usage: scripts/run.sh [DEVICE] [--] [tagsrvd options...]
#   DEVICE     a real reader (for example /dev/ttyACM0) instead of the simulator; an argument
#              that starts with "-" is never taken for it: "run.sh -v" runs "tagsrvd -v"
#   DISPENSER=/dev/cardTicketDispenser scripts/run.sh    uses a real dispenser
#   READER_SIM=yarus scripts/run.sh    the simulated Yarus payment terminal (yarussim) in place
#              of the simulated TWN4 reader (twn4sim, the default: READER_SIM=twn4)
#   READER_SIM=cvend scripts/run.sh    the simulated cVend payment terminal (cvendsim) on
#              127.0.0.1:1973 (CVEND_PORT=N for another port)
#   READER_SIM=monet scripts/run.sh    the simulated Monet payment terminal (monetsim) on
#              127.0.0.2, ports 33333,33332,33330 (MONET_PORTS=B,N,S for others), reached over
#              "lo" (no pppd is run)
#
# The simulated reader (or terminal) holds a SAM as delivered in slot 0 and offers the demonstration cards
# (sim/demo): tagsrvd personalises the SAM at start-up from a key-store file that the key-store
# tool ("tagsrvd -k") makes of sim/demo/demo-keys.json. DEMONSTRATION KEYS: never on a real device.
#
# The broker: mosquitto is started here on 127.0.0.1:1883 when that port is free; when something
# else listens there, on the next free port from 1884 (and the lines printed say so).
# For tests and parallel runs: VORN_BUILD=<built tree> uses that tree as it is (no install, no
# build), VORN_RUN_DIR=<dir> keeps the run files there, MQTT_PORT=<port> starts the broker on
# that port, TCP_PORT=<port> is tagsrvd's TCP port (default 1415).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

device=
if [ $# -gt 0 ] && [ "$1" != "--" ] && [ "${1#-}" = "$1" ]; then
  device=$1
  shift
fi
[ "${1:-}" = "--" ] && shift
tagsrvd_options=("$@")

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
tcp_port=${TCP_PORT:-1415}
reader_sim=${READER_SIM:-twn4}
case $reader_sim in
  twn4 | yarus | cvend | monet) ;;
  *) echo "READER_SIM is twn4, yarus, cvend or monet, not \"$reader_sim\"" >&2; exit 2 ;;
esac

# Links, control sockets, logs and the daemons' configuration files.
rundir=${VORN_RUN_DIR:-$bin/run}
mkdir -p "$rundir"
rundir=$(cd "$rundir" && pwd)

# One run per run folder: a second one would take the first one's links and sockets.
exec 9>"$rundir/run.lock"
if ! flock -n 9; then
  echo "Another scripts/run.sh is running with the run folder $rundir; stop it first (Ctrl-C there)," >&2
  echo "or give this one a folder of its own: VORN_RUN_DIR=/tmp/other scripts/run.sh" >&2
  exit 1
fi
rm -f "$rundir/twn4" "$rundir/twn4.ctl" "$rundir/yarus" "$rundir/yarus.ctl" "$rundir/cvend.ctl" "$rundir/monet" "$rundir/monet.ctl" "$rundir/dispenser" "$rundir/dispenser.ctl"

pids=()
broker=
port=
device_shown=
dispenser_shown=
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

# The programs started here by pid, so that one that ends can be named (a daemon with the
# last lines of its log in the run folder).
declare -A names=()

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A broker of the run's own, so nothing of another run or of a daemon outside it (a retained
# status, a request) reaches this one.
start_broker() {
  if [ -n "${MQTT_PORT:-}" ]; then
    port=$MQTT_PORT
    if listening "$port"; then
      echo "Something listens on 127.0.0.1:$port (MQTT_PORT): give a free port." >&2
      exit 1
    fi
  else
    port=1883
    while listening "$port"; do port=$((port + 1)); done
    if [ "$port" != 1883 ]; then
      echo "Port 1883 is taken by another program: this run uses a broker of its own on 127.0.0.1:$port."
    fi
  fi
  echo "Starting mosquitto on 127.0.0.1:$port (log $rundir/mosquitto.log)"
  # TCP_NODELAY on the broker side, for clients that leave Nagle on (the daemons' own client
  # turns it off on its side and no longer depends on it).
  # In-flight and queue limits above mosquitto's defaults, which hold back or drop parts of
  # a burst of requests; the queue matches the 10,000 messages the daemon's client buffers.
  printf '%s\n' "listener $port 127.0.0.1" 'allow_anonymous true' 'set_tcp_nodelay true' \
    'max_inflight_messages 1000' 'max_queued_messages 10000' >"$rundir/mosquitto.conf"
  # In a session of its own, so a Ctrl-C at the terminal reaches only the daemons: the broker
  # is stopped by the clean-up below, once their goodbyes are through.
  setsid mosquitto -c "$rundir/mosquitto.conf" >"$rundir/mosquitto.log" 2>&1 9>&- &
  broker=$!
  for _ in $(seq 50); do listening "$port" && return 0; sleep 0.1; done
  echo "mosquitto did not start on 127.0.0.1:$port, see $rundir/mosquitto.log" >&2
  exit 1
}

# dispsrvd on $DISPENSER, or on dispsim behind the libudev stand-in (which makes every pty
# look like the dispenser's FTDI adapter). Its configuration file lives in the run folder:
# the run's broker, no password.
start_dispsrvd() {
  [ -x "$bin/dispsrvd" ] || return 0
  local device=${DISPENSER:-} preload=
  dispenser_shown=$device
  if [ -z "$device" ]; then
    "$bin/dispsim" --link "$rundir/dispenser" --control "$rundir/dispenser.ctl" >"$rundir/dispsim.log" 2>&1 9>&- &
    pids+=($!)
    names[$!]=dispsim
    wait_for_sim "$rundir/dispenser" "$rundir/dispenser.ctl" || { echo "dispsrvd not started" >&2; return 0; }
    device="$rundir/dispenser"
    dispenser_shown="$device (simulated, control socket $rundir/dispenser.ctl, see sim/README.md)"
    # A sanitizer build wants its runtime first in the preload list.
    preload=$(ldd "$bin/dispsrvd" | awk '/libasan|libtsan/ { printf "%s:", $3 }')$bin/libudevstandin.so
  elif [ ! -e "$device" ]; then
    echo "No dispenser at $device: dispsrvd not started" >&2
    return 0
  fi
  printf '{"mqtt": {"url": "127.0.0.1:%s"}}\n' "$port" >"$rundir/dispsrvd.json"
  LD_PRELOAD=$preload "$bin/dispsrvd" -e -f "$rundir/dispsrvd.json" "$device" >"$rundir/dispsrvd.log" 2>&1 9>&- &
  pids+=($!)
  names[$!]=dispsrvd
}

# The run's tagsrvd.conf: kept from one run to the next (edit it freely), with the broker, the
# TCP service and, on the simulator, the folder of the demonstration's key-store file set here.
write_tagsrvd_conf() {
  /usr/bin/python3 - "$rundir/tagsrvd.conf" "127.0.0.1:$port" "$tcp_port" "$1" "${2:-}" <<'PY'
import json, os, sys
path, url, tcp_port, keystore, monet_ports = sys.argv[1:6]
conf = {}
if os.path.exists(path):
    try:
        conf = json.load(open(path))
    except ValueError as e:
        sys.exit("%s does not load (%s): fix it or remove it" % (path, e))
conf.setdefault("mqtt", {})["url"] = url
conf.setdefault("tcp", {}).update({"enabled": True, "listen_port": int(tcp_port)})
rfid = conf.setdefault("rfid", {})
if keystore:
    rfid["samKeyStorePath"] = keystore
    # The default card formats, and the stored-value format VornDESv1 (application 000003)
    # that the TCP service serves (added to a file of an earlier run too).
    types = rfid.setdefault("cardTypes", {
        "ultralight": ["VornLUC", "VornLUCv2"],
        "desfire": {"A9C002": "VornDESv2", "A9C003": "VornDESv3", "A9C004": "VornDESv4"}})
    if isinstance(types, dict) and isinstance(types.get("desfire"), dict):
        types["desfire"].setdefault("000003", "VornDESv1")
if monet_ports:
    # The simulated Monet terminal on a loopback address: the link counts as up on "lo".
    b, n, side = (int(p) for p in monet_ports.split(","))
    rfid["monet"] = {"address": "127.0.0.2", "bPort": b, "nPort": n, "sidePort": side,
                     "interface": "lo", "flagsFile": "/sys/class/net/lo/flags"}
tmp = path + ".tmp"
with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
    json.dump(conf, f, indent=4)
os.replace(tmp, path)
PY
}

# tagsrvd on the given reader, or on the simulated reader (twn4sim, or yarussim with
# READER_SIM=yarus, cvendsim on TCP with READER_SIM=cvend, or monetsim on 127.0.0.2 with
# READER_SIM=monet) with the demonstration's SAM,
# ready for its cards.
start_tagsrvd() {
  [ -x "$bin/tagsrvd" ] || return 0
  local scenario=$src/sim/demo/demo-scenario.json keystore= sim=${reader_sim}sim monet_ports=
  device_shown=$device
  if [ -z "$device" ] && [ -x "$bin/$sim" ]; then
    # The demonstration's key-store file, made by the key-store tool of the template, in the
    # folder where the SAM manager looks for one when it meets a SAM as delivered.
    keystore=$rundir/keystore
    rm -rf "$keystore"
    mkdir -p -m 700 "$keystore"
    cp "$src/sim/demo/demo-keys.json" "$keystore/"
    if ! "$bin/tagsrvd" -k "$keystore/demo-keys.json" >"$rundir/keystore.log" 2>&1 9>&-; then
      echo "The key-store tool failed, see $rundir/keystore.log" >&2
      exit 1
    fi
    rm -f "$keystore/demo-keys.json"
    local extra=()
    # The terminal keeps the firmware it receives in a folder of the run.
    if [ "$reader_sim" = yarus ] || [ "$reader_sim" = cvend ]; then
      mkdir -p "$rundir/$reader_sim-store"
      extra=(--store "$rundir/$reader_sim-store")
    fi
    # The cVend terminal listens on TCP; the others sit on a link in the run folder.
    local link="$rundir/$reader_sim" where=(--link "$rundir/$reader_sim")
    if [ "$reader_sim" = cvend ]; then
      link="127.0.0.1:${CVEND_PORT:-1973}"
      where=(--listen "$link")
    fi
    # The Monet terminal answers on 127.0.0.2; its silent line is the daemon's device.
    if [ "$reader_sim" = monet ]; then
      monet_ports=${MONET_PORTS:-33333,33332,33330}
      extra=(--address 127.0.0.2 --ports "$monet_ports")
    fi
    "$bin/$sim" "${where[@]}" --control "$rundir/$reader_sim.ctl" --scenario "$scenario" \
      ${extra[@]+"${extra[@]}"} >"$rundir/$sim.log" 2>&1 9>&- &
    pids+=($!)
    names[$!]=$sim
    local ready=$link
    [ "$reader_sim" = cvend ] && ready="$rundir/$reader_sim.ctl"
    wait_for_sim "$ready" "$rundir/$reader_sim.ctl" || { echo "tagsrvd not started" >&2; return 0; }
    device="$link"
    device_shown="$device (simulated, control socket $rundir/$reader_sim.ctl)"
  fi
  write_tagsrvd_conf "$keystore" "$monet_ports"
  # The daemon changes into its own folder: the file is given with its full path.
  "$bin/tagsrvd" -e -f "$rundir/tagsrvd.conf" ${device:+"$device"} ${tagsrvd_options[@]+"${tagsrvd_options[@]}"} \
    >"$rundir/tagsrvd.log" 2>&1 9>&- &
  local pid=$!
  pids+=("$pid")
  names[$pid]=tagsrvd
  if [ -n "$keystore" ]; then
    # The lines to type come once the SAM is ready (or the daemon has ended), at most 3 minutes.
    for _ in $(seq 1800); do
      grep -q "SAM unlocked" "$rundir/tagsrvd.log" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "The demonstration's SAM is not unlocked: see $rundir/tagsrvd.log" >&2
  fi
}

hints() {
  local popt=
  [ "$port" != 1883 ] && popt=" -p $port"
  if [ -x "$bin/tagsrvd" ]; then
    echo
    echo "tagsrvd on $device_shown"
    echo "  configuration $rundir/tagsrvd.conf, TCP port $tcp_port"
    echo "  watch its events:        mosquitto_sub -h localhost$popt -t 'vorn/rfid/#' -v"
    echo "  enable, reading cards:   mosquitto_pub -h localhost$popt -t vorn/rfid/enable -m '{\"autoread\":true}'"
    if [ -e "$rundir/$reader_sim.ctl" ]; then
      # sim/demo/card.py finds the control socket in the default run folder, or through
      # VORN_RUN_DIR.
      local env=
      [ "$rundir" != "$src/build/release/run" ] && env="VORN_RUN_DIR=$rundir "
      echo "  place a card:            ${env}sim/demo/card.py place vorndesv3   (or vorndesv1, vornluc, blank)"
      echo "  take it away:            ${env}sim/demo/card.py remove"
      echo "  the control socket:      $rundir/$reader_sim.ctl (sim/README.md)"
      echo "  (the SAM holds DEMONSTRATION KEYS; README.md goes on with reads, a debit, a creation and TCP)"
    fi
  fi
  if [ -x "$bin/dispsrvd" ]; then
    echo
    echo "dispsrvd on $dispenser_shown"
    echo "  watch it:                mosquitto_sub -h localhost$popt -t 'vorn/tvm/cardticket/dispenser/#' -v"
    echo "  ask for a ticket:        mosquitto_pub -h localhost$popt -t vorn/tvm/cardticket/dispenser/issue/request/1 -m '{}'"
  fi
  echo
  echo "Logs: tail -f $rundir/*.log"
  echo "Ctrl-C stops everything started here."
}

start_broker
start_dispsrvd
start_tagsrvd
if [ ! -x "$bin/tagsrvd" ] && [ ! -x "$bin/dispsrvd" ]; then
  echo "Built the libraries and the simulators; no daemon is part of this version yet."
  exit 0
fi
hints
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
