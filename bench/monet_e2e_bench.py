#!/usr/bin/python3
"""tagsrvd on the simulated Monet terminal as a client sees it: the real program on monetsim
(free ports of 127.0.0.2, reached over "lo"), through a private mosquitto.

    bench/monet_e2e_bench.py [--build build/bench] [--starts 5] [--taps 20] [--timer-taps 3]

Figures:
- open by step, from the daemon's own time stamps (median and max over --starts starts): the
  link check (initPPPd to the B protocol's start), B (GetAppInfo, TermCless, TapModeStop), the
  side channel (echo, AIDs, UI and pass-through settings), N (SyncTime, GetAppInfo,
  CallParams) up to the device found, and the SAM slots up to the state Idle.
- the delayed first enabling (the 3000 ms timer): from the daemon's time stamps, and as the
  terminal's state shows it to a client polling it.
- tap to "card/autoread", p50 and p95: an EMV tap (completed at once with a "card/write", so
  the next tap finds the terminal idle), and the personalised VornDESv3 card read through the
  MIFARE SAM in the terminal's slot 1.
- the EMV completion timer: the tap to the terminal's TapModePoll without trip data (7000 ms).
- the reader check: GetAppInfo on B as the manager's status probe makes it, from the daemon's
  time stamps (request written to answer parsed).
Needs tagsrvd and monetsim in the build folder, mosquitto and python3-paho-mqtt.
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
BASE = "bench/monet"
STAMP = re.compile(r"\[\s*([0-9]+\.[0-9]+)\] (.*)")


def golden(op, name):
    """A line of the cross-check's desfire_cards.txt as a dict of its fields."""
    with open(os.path.join(SRC, "tools", "crosscheck", "golden", "desfire_cards.txt")) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#") or words[0] != op:
                continue
            fields = dict(w.split("=", 1) if "=" in w else (w, "") for w in words[1:])
            if fields.get("name") == name:
                return fields
    raise KeyError(op + " " + name)


def golden_json(op, name):
    return json.loads(bytes.fromhex(golden(op, name)["json"]).decode())


def free_port(kind=socket.SOCK_STREAM, address="127.0.0.1"):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def wait_for(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.005)
    raise RuntimeError("timed out waiting for " + what)


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


class Monet:
    def __init__(self, build, run, scenario):
        self.link = os.path.join(run, "monet")
        self.ctl = os.path.join(run, "monet.ctl")
        self.ports = (free_port(socket.SOCK_DGRAM, "0.0.0.0"), free_port(socket.SOCK_DGRAM, "0.0.0.0"),
                      free_port(socket.SOCK_STREAM, "127.0.0.2"))
        path = os.path.join(run, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.proc = subprocess.Popen([os.path.join(build, "monetsim"), "--address", "127.0.0.2", "--ports",
                                      ",".join(map(str, self.ports)), "--link", self.link, "--control", self.ctl,
                                      "--scenario", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.link) and os.path.exists(self.ctl), 30, "monetsim")

    def control(self, **command):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.ctl)
            s.sendall((json.dumps(command) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data)
        if not answer.get("ok"):
            raise RuntimeError("monetsim: %s" % answer)
        return answer

    def polls(self):
        return sum(1 for d in self.control(cmd="log")["datagrams"] if d["dir"] == "in" and d["command"] == 0x87)

    def monet(self):
        b, n, s = self.ports
        return {"address": "127.0.0.2", "bPort": b, "nPort": n, "sidePort": s, "interface": "lo",
                "flagsFile": "/sys/class/net/lo/flags"}

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Watcher:
    def __init__(self, port):
        self.cond = threading.Condition()
        self.messages = []
        self.client = mqtt.Client(client_id="monet-bench-%d" % os.getpid())
        self.client.on_message = self.on_message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(BASE + "/#", 0)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def on_message(self, client, userdata, msg):
        with self.cond:
            self.messages.append((time.monotonic(), msg.topic[len(BASE) + 1:], msg.payload.decode()))
            self.cond.notify_all()

    def wait(self, since, topic, pred=lambda p: True, timeout=60):
        with self.cond:
            found = []

            def match():
                for m in self.messages:
                    if m[0] >= since and m[1] == topic and pred(m[2]):
                        found.append(m)
                        return True
                return False
            if not self.cond.wait_for(match, timeout):
                raise RuntimeError("timed out waiting for " + topic)
            return found[0]

    def publish(self, topic, payload):
        self.client.publish(BASE + "/" + topic, payload, qos=0)

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def state_is(n):
    def pred(payload):
        try:
            return json.loads(payload)["device"]["state"] == n
        except (ValueError, KeyError, TypeError):
            return False
    return pred


class Daemon:
    def __init__(self, build, run, port, monet):
        folder = tempfile.mkdtemp(prefix="daemon-", dir=run)
        self.bin = os.path.join(folder, "tagsrvd")
        shutil.copy2(os.path.join(build, "tagsrvd"), self.bin)
        self.log = os.path.join(folder, "tagsrvd.log")
        with open(os.path.join(folder, "tagsrvd.conf"), "w") as f:
            json.dump({"mqtt": {"url": "127.0.0.1:%d" % port, "base": BASE}, "tcp": {"enabled": False},
                       "rfid": {"device": monet.link, "baudrate": 9600, "firmwarePath": folder,
                                "monet": monet.monet(),
                                "cardTypes": {"ultralight": [], "desfire": {"A9C003": "VornDESv3"}}}}, f)
        keys = os.path.join(folder, "tagsrvd-keys.json")
        with open(os.open(keys, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump({"unlockKeys": [{"name": "vorndesv3", "entry": 0, "version": 0,
                                       "key": golden("key", "vorndesv3_host")["key"]}]}, f)
        self.proc = subprocess.Popen([self.bin, "-e", "-v"], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "w"))

    def lines(self):
        out = []
        with open(self.log, errors="replace") as f:
            for line in f:
                m = STAMP.search(line)
                if m:
                    out.append((float(m.group(1)), m.group(2)))
        return out

    def first(self, text, after=0.0):
        for t, l in self.lines():
            if t >= after and text in l:
                return t
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def open_steps(daemon):
    marks = ["[Monet] Inside initPPPd()", "[Monet] B-protocol connection init", "[Monet] Side Channel connection init",
             "[Monet] N-protocol connection init", "Found 'Terminal Technologies' device", "State changed: 1 (Idle)"]
    at = [daemon.first(m) for m in marks]
    if None in at:
        return None
    return [(b - a) * 1000 for a, b in zip(at, at[1:])]


def probe_costs(daemon):
    """GetAppInfo of the status probe: "Inside status()" to the line after the answer."""
    out = []
    lines = daemon.lines()
    for i, (t, l) in enumerate(lines):
        if "[Monet] Inside status()" in l:
            for t2, l2 in lines[i + 1:i + 20]:
                if "(ASCII): B" in l2 and ".T80.R" in l2:
                    out.append((t2 - t) * 1000)
                    break
    return out


def show(name, values, unit="ms"):
    if not values:
        print("%-52s n/a" % name)
        return
    print("%-52s p50 %8.1f  p95 %8.1f  min %8.1f  max %8.1f %s  (n=%d)" % (
        name, statistics.median(values), pct(values, 95), min(values), max(values), unit, len(values)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--starts", type=int, default=5)
    ap.add_argument("--taps", type=int, default=20)
    ap.add_argument("--timer-taps", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    run = tempfile.mkdtemp(prefix="monet-bench-")
    broker_port = free_port()
    conf = os.path.join(run, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % broker_port)
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", broker_port), timeout=0.2).close()
            return True
        except OSError:
            return False
    wait_for(listening, 10, "mosquitto")
    scenario = {"commands": [{"cmd": "insertSam", "slot": 0, "sam": golden_json("image", "vorndesv3_sam")}]}
    card = golden_json("image", "vorndesv3")
    monet = Monet(build, run, scenario)
    watch = Watcher(broker_port)
    print("tagsrvd on monetsim, build %s" % build)
    try:
        steps, delays, seen = [], [], []
        for i in range(args.starts):
            since = time.monotonic()
            d = Daemon(build, run, broker_port, monet)
            try:
                watch.wait(since, "status", state_is(1), 120)
                s = open_steps(d)
                if s:
                    steps.append(s)
                t0 = time.monotonic()
                watch.publish("enable", '{"autoread":true}')
                wait_for(lambda: monet.control(cmd="state")["state"]["tapMode"], 30, "tap mode")
                seen.append((time.monotonic() - t0) * 1000)
                armed = d.first("Initial Enable Received")
                fired = d.first("Sending command TapModeStart", armed or 0.0)
                if armed is not None and fired is not None:
                    delays.append((fired - armed) * 1000)
                if i < args.starts - 1:
                    continue
                # The last start stays up for the taps.
                emv, desfire, timer = [], [], []
                for n in range(args.taps):
                    since = time.monotonic()
                    monet.control(cmd="tapEmv", token="00112233445566%02X" % (n % 256), a=0, b=0, uid="E1A1B2C3",
                                  brand="VISA", pan="476173******0119")
                    m = watch.wait(since, "card/autoread")
                    emv.append((m[0] - since) * 1000)
                    watch.publish("card/write", json.dumps({"data": {"tripData": {"tk": [{"id": n}]}}}))
                    removed = watch.wait(since, "card/removed")
                    watch.wait(removed[0], "status", state_is(2), 30)
                for n in range(args.timer_taps):
                    polls0 = monet.polls()
                    since = time.monotonic()
                    monet.control(cmd="tapEmv", token="A0B1C2D3E4F5A6%02X" % n, a=0, b=0)
                    watch.wait(since, "card/autoread")
                    wait_for(lambda: monet.polls() > polls0, 20, "the timer's poll")
                    timer.append((time.monotonic() - since) * 1000)
                    removed = watch.wait(since, "card/removed")
                    watch.wait(removed[0], "status", state_is(2), 30)
                for n in range(args.taps):
                    since = time.monotonic()
                    monet.control(cmd="place", card=card)
                    m = watch.wait(since, "card/autoread")
                    desfire.append((m[0] - since) * 1000)
                    monet.control(cmd="remove")
                    removed = watch.wait(since, "card/removed")
                    watch.wait(removed[0], "status", state_is(2), 30)
                    time.sleep(0.05)
                time.sleep(11)
                probes = probe_costs(d)
            finally:
                d.stop()
        for name, k in zip(["open: link check", "open: B protocol", "open: side channel", "open: N protocol",
                            "open: SAM slots to Idle"], range(5)):
            show(name, [s[k] for s in steps])
        show("open: total (initPPPd to Idle)", [sum(s) for s in steps])
        show("enable to TapModeStart, daemon's stamps (3000 ms)", delays)
        show("enable to tap mode, as the terminal's state shows", seen)
        show("EMV tap to card/autoread", emv)
        show("DESFire VornDESv3 tap to card/autoread", desfire)
        show("EMV tap to the timer's TapModePoll (7000 ms)", timer)
        show("status probe GetAppInfo (daemon's stamps)", probes)
    finally:
        watch.stop()
        monet.stop()
        broker.terminate()
        broker.wait()
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
