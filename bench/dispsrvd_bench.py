#!/usr/bin/python3
"""dispsrvd as a client sees it: the real program on dispsim (behind the udev stand-in),
through a private mosquitto with its default socket settings (Nagle left on on its side).

    bench/dispsrvd_bench.py [--build build/bench] [--quick] [--only NAME]...

Figures (NAME in brackets):
- [roundtrip] issue request published to response received, 1,000 requests, p50/p99/max,
  with the simulator's 9600-baud pacing off and on; the card is taken out of the simulator
  between two requests (outside the timed part), so every request hands out a card. The
  client subscribes to the answers only; a third run subscribes to everything under the base
  (as `mosquitto_sub -t '#'` does), so the broker sends it its own request and then the
  answer back to back: with Nagle on on the broker's side the answer waits for the client's
  delayed ACK of the request (~40 ms). set_tcp_nodelay on the broker (BENCH_BROKER_NODELAY=1
  here, as scripts/run.sh does) or TCP_QUICKACK in that client removes the wait.
- [status] simulator change (cartridge level) to the retained "status" at a subscriber, at
  "statusPeriod" 1000 and 100, idle and with eject requests back to back (the next one sent
  when the previous answer arrived); changes at random points of the period.
- [soak] threads and RSS of dispsrvd over 10,000 exchanges with the device: polls every
  100 ms plus card commands back to back, 100 of them timing out (the simulator silent for
  that one command); sampled every 1,000 exchanges.
- [trace] bytes written to libelx-debug.log (beside the program, so the program is copied
  into the run folder) at the default period, idle, as MB per day, rotations counted; and the
  trace's disk use (the file and its ".1") at the end, bounded by twice "traceMaxSize".

Needs the targets dispsrvd, dispsim and udevstandin in the build folder, mosquitto, and
python3-paho-mqtt.
"""
import argparse
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

BASE = "vorn/tvm/cardticket/dispenser"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.02)
    raise RuntimeError("timed out waiting for " + what)


def pct(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    return v[min(len(v) - 1, int(round(p * (len(v) - 1))))]


class Sim:
    """dispsim with its control socket."""

    def __init__(self, build, run):
        self.link = os.path.join(run, "dispenser")
        self.ctl = os.path.join(run, "dispenser.ctl")
        self.proc = subprocess.Popen([os.path.join(build, "dispsim"), "--link", self.link, "--control", self.ctl],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.link) and os.path.exists(self.ctl), 5, "dispsim")
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.ctl)
        self.file = self.sock.makefile("rw")
        self.lock = threading.Lock()

    def cmd(self, **kw):
        with self.lock:
            self.file.write(json.dumps(kw) + "\n")
            self.file.flush()
            answer = json.loads(self.file.readline())
        if not answer.get("ok"):
            raise RuntimeError("dispsim: %s" % answer)
        return answer

    def exchanges(self):
        s = self.cmd(cmd="state")["state"]
        return s["commandFrames"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Run:
    """mosquitto, dispsim, dispsrvd and a watching client, in one temporary folder."""

    def __init__(self, build, period, watch_all=False):
        self.dir = tempfile.mkdtemp(prefix="dispsrvd_bench_")
        self.port = free_port()
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % self.port)
            f.write("max_inflight_messages 1000\nmax_queued_messages 10000\n")
            if os.environ.get("BENCH_BROKER_NODELAY"):
                f.write("set_tcp_nodelay true\n")
        self.broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._listening, 5, "mosquitto")
        self.sim = Sim(build, self.dir)
        # The program beside its trace file, in the run folder.
        self.program = os.path.join(self.dir, "dispsrvd")
        shutil.copy(os.path.join(build, "dispsrvd"), self.program)
        config = {"mqtt": {"url": "127.0.0.1:%d" % self.port}}
        if period is not None:
            config["statusPeriod"] = period
        with open(os.path.join(self.dir, "dispsrvd.json"), "w") as f:
            json.dump(config, f)
        env = dict(os.environ, LD_PRELOAD=os.path.abspath(os.path.join(build, "libudevstandin.so")))
        self.log = open(os.path.join(self.dir, "dispsrvd.out"), "w")
        self.daemon = subprocess.Popen([self.program, "-e", "-f", os.path.join(self.dir, "dispsrvd.json"), self.sim.link],
                                       stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.cv = threading.Condition()
        self.counts = {}     # topic below the base -> messages seen
        self.responses = {}  # response topic -> (arrival, payload), taken by request()
        self.status = []     # (arrival, payload) of every "status"
        self.client = mqtt.Client(client_id="bench-%d" % os.getpid())
        # The answers only, unless watch_all: a watcher of everything also gets its own request.
        topics = ["#"] if watch_all else ["status", "info", "config", "error", "+/response/+"]
        self.client.on_connect = lambda c, u, f, rc: c.subscribe([(BASE + "/" + t, 0) for t in topics])
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", self.port)
        self.client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.client.loop_start()
        wait_for(lambda: self.count("info") > 0, 30, "dispsrvd's info")

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.2).close()
            return True
        except OSError:
            return False

    def _on_message(self, client, userdata, msg):
        now = time.perf_counter()
        topic = msg.topic[len(BASE) + 1:]
        with self.cv:
            self.counts[topic] = self.counts.get(topic, 0) + 1
            if "/response/" in topic:
                self.responses[topic] = (now, msg.payload.decode())
            elif topic == "status":
                self.status.append((now, msg.payload.decode()))
                del self.status[:-100]
            self.cv.notify_all()

    def count(self, topic):
        with self.cv:
            return self.counts.get(topic, 0)

    def wait(self, pick, timeout):
        """Waits until pick() (called under the lock) returns something; None at the time-out."""
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                got = pick()
                if got is not None:
                    return got
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def request(self, command, rid, timeout=30):
        """One card command; (round trip in ms, answer)."""
        topic = "%s/response/%s" % (command, rid)
        t0 = time.perf_counter()
        self.client.publish("%s/%s/request/%s" % (BASE, command, rid), "{}", 0)
        got = self.wait(lambda: self.responses.pop(topic, None), timeout)
        if got is None:
            raise RuntimeError("no answer to %s/%s" % (command, rid))
        return (got[0] - t0) * 1000.0, got[1]

    def status_after(self, t0, text, timeout):
        """Arrival of the first "status" after t0 whose payload holds `text`."""
        def pick():
            for arrival, payload in self.status:
                if arrival >= t0 and text in payload:
                    return arrival
            return None
        return self.wait(pick, timeout)

    def proc_status(self):
        fields = {}
        with open("/proc/%d/status" % self.daemon.pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                fields[k] = v.strip()
        return int(fields["Threads"]), int(fields["VmRSS"].split()[0])

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()
        self.daemon.terminate()
        try:
            self.daemon.wait(30)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
        self.sim.stop()
        self.broker.terminate()
        self.broker.wait(10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def roundtrip(build, n):
    for pacing, watch_all in ((False, False), (True, False), (False, True)):
        r = Run(build, None, watch_all)
        try:
            r.sim.cmd(cmd="set", pacing=pacing)
            times, failed = [], 0
            for i in range(n):
                ms, answer = r.request("issue", "rt%d" % i)
                times.append(ms)
                if answer != '{"completed":true}':
                    failed += 1
                r.sim.cmd(cmd="set", card="none")
            stalls = sum(1 for t in times if t >= pct(times, .5) + 30)
            print("roundtrip pacing=%-5s watcher=%-9s n=%d p50=%.2f ms p99=%.2f ms max=%.2f ms  >=p50+30 ms: %d  not completed: %d" %
                  (pacing, "'#'" if watch_all else "answers", n, pct(times, .5), pct(times, .99), max(times), stalls, failed), flush=True)
        finally:
            r.close()


def status_latency(build, rounds):
    for period in (1000, 100):
        for busy in (False, True):
            r = Run(build, period)
            try:
                r.sim.cmd(cmd="set", pacing=True)
                wait_for(lambda: r.count("status") > 0, 30, "first status")
                stop = threading.Event()
                commands = [0]

                def eject_loop():  # no card in the mouth: one exchange each, answered at once
                    while not stop.is_set():
                        r.request("eject", "b%d" % commands[0])
                        commands[0] += 1

                loader = threading.Thread(target=eject_loop) if busy else None
                if loader:
                    loader.start()
                latency, missed, level = [], 0, "full"
                rnd = random.Random(42)
                for _ in range(rounds[period]):
                    time.sleep(rnd.uniform(0, period / 1000.0))
                    level = "reserve" if level == "full" else "full"
                    t0 = time.perf_counter()
                    r.sim.cmd(cmd="set", level=level)
                    got = r.status_after(t0, '"%s"' % level, 10)
                    if got is None:
                        missed += 1
                    else:
                        latency.append((got - t0) * 1000.0)
                stop.set()
                if loader:
                    loader.join()
                print("status period=%-4d %-4s n=%d p50=%.1f ms p99=%.1f ms max=%.1f ms missed=%d  card commands=%d" %
                      (period, "busy" if busy else "idle", len(latency), pct(latency, .5), pct(latency, .99),
                       max(latency) if latency else float("nan"), missed, commands[0]), flush=True)
            finally:
                r.close()


def soak(build, total, timeouts, samples):
    r = Run(build, 100)
    try:
        r.sim.cmd(cmd="set", pacing=True)
        every = total // samples
        rows, i, silent, failures = [], 0, 0, 0
        base = r.sim.exchanges()
        next_sample = 0
        while True:
            done = r.sim.exchanges() - base
            if done >= next_sample:
                threads, rss = r.proc_status()
                rows.append((done, threads, rss))
                next_sample += every
                if done >= total:
                    break
            if silent < timeouts and done >= (silent + 0.5) * total / timeouts:  # spread evenly
                r.sim.cmd(cmd="fault", kind="silent", command="F")
                silent += 1
            ms, answer = r.request("eject" if i % 2 else "issue", "s%d" % i)
            if '"completed":true' not in answer:
                failures += 1
            if i % 2:
                r.sim.cmd(cmd="set", card="none")
            i += 1
        print("soak: %d exchanges: %d card commands back to back (%d timed out, %d not completed), "
              "the rest status polls (every 100 ms when the driver is free)" % (rows[-1][0], i, silent, failures))
        for done, threads, rss in rows:
            print("  exchanges=%6d threads=%2d rss=%6d kB" % (done, threads, rss))
    finally:
        r.close()


def trace_growth(build, seconds):
    r = Run(build, None)
    try:
        r.sim.cmd(cmd="set", pacing=True)
        path = os.path.join(r.dir, "libelx-debug.log")
        older = path + ".1"
        wait_for(lambda: r.count("status") > 0, 30, "first status")
        time.sleep(2)

        def sample():
            try:
                st = os.stat(path)
                return st.st_ino, st.st_size
            except FileNotFoundError:  # between the rename and the new file
                return None, 0

        ino, size = sample()
        written, t0 = 0, time.monotonic()
        while time.monotonic() - t0 < seconds:
            time.sleep(0.5)
            now_ino, now_size = sample()
            if now_ino != ino:  # rotated: the old file's tail is in ".1"
                written += max(0, os.path.getsize(older) - size) + now_size
            else:
                written += now_size - size
            ino, size = now_ino, now_size
        elapsed = time.monotonic() - t0
        per_day = written / elapsed * 86400
        disk = size + (os.path.getsize(older) if os.path.exists(older) else 0)
        print("trace: libelx-debug.log written %.0f bytes in %.0f s at the default period: %.0f bytes/day "
              "(%.1f MB/day); on disk now %d bytes (bound: twice \"traceMaxSize\", 2 x 4 MiB by default)" %
              (written, elapsed, per_day, per_day / 1e6, disk))
    finally:
        r.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--quick", action="store_true", help="a tenth of the work, to try the script")
    ap.add_argument("--only", action="append", default=[])
    a = ap.parse_args()
    q = 10 if a.quick else 1
    want = lambda name: not a.only or name in a.only
    if want("roundtrip"):
        roundtrip(a.build, 1000 // q)
    if want("status"):
        status_latency(a.build, {1000: 30 // q or 3, 100: 100 // q})
    if want("soak"):
        soak(a.build, 10000 // q, 100 // q, 10)
    if want("trace"):
        trace_growth(a.build, 120 // q)


if __name__ == "__main__":
    sys.exit(main())
