#!/usr/bin/python3
"""tagsrvd as a client sees it: the real program on twn4sim, through a private mosquitto.

    bench/tagsrvd_bench.py [--build build/release] [--quick] [--only NAME]... [--reference PROGRAM]
                           [--stderr-log]

Figures (NAME in brackets):
- [startup] the program started with the broker reachable, to the retained status with
  state 1 (Idle) at a subscriber (median of 5); and the broker coming up while the daemon waits
  for it, to the same message (includes the daemon's reconnection pause of up to 2000 ms).
- [cpu] CPU time of the daemon (utime + stime from /proc/<pid>/stat) over 60 s, as a share of
  one core: Idle, and Searching with an empty field, at 0 and 5 ms simulated reader latency.
  Then, in turns, the daemon Searching at 5 ms beside a bare C poller (built here with cc)
  that sends the same search command on the same simulator at the rate the reader allows:
  CPU share of each, searches per second counted by the simulator, and the ratio of CPU per
  search.
- [tcp] Get version sent back to back on the framed TCP service: how long the response frame
  trails its ACK frame (both are written at once, so well under a millisecond) and command to
  response (the service's 100 ms turn plus that). With --reference, that program runs
  interleaved with this build's, round by round, and the p50 ratio is given.
- [soak] taps of a blank DESFire EV1 card in each framing mode of the reader (2, 18, 1, 17),
  a new twn4sim and daemon per mode, a framed TCP client connected all along: tap to
  "card/autoread" with its tail (p50, p99, p99.9, max, taps over 100 ms and their numbers),
  and whether the TCP client kept its connection. 10,000 taps per mode (--quick: 500;
  --soak-taps N to choose). Not in the default run: --only soak. --soak-mode M (repeatable)
  runs only those modes; --soak-logs DIR keeps the daemon's debug log of each mode there, with
  taps.soakM.txt (per tap: number, place sent, place answered, card/autoread received, in
  seconds from the daemon's start) and a line for each slow tap, to find it in the log.
  bench/paho_burst.c takes the MQTT library alone through the same bursts of publishes.
- [rss] resident set (and proportional share, PSS) of the daemon after start, then after 1000 taps of a blank DESFire EV1
  card (placed, read automatically, removed) and 10,000 "status/get" requests, sampled every
  fifth of the way: growth that keeps rising with the count is a leak.
With --reference PROGRAM (say the tagsrvd built before a change), the cpu and rss figures of that
program are taken just before this build's, and the tcp rounds alternate between the two.

--quick: 10 s per CPU figure, 100 taps and 1,000 requests. Without a system logger on the
machine the daemon writes its lines to the console; --stderr-log sends them to /dev/null
instead, to leave the console's time per line out.
Needs the targets tagsrvd and twn4sim in the build folder, mosquitto and python3-paho-mqtt.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

BASE = "bench/rfid"
CARD = {"kind": "desfire", "uid": "04A1B2C3D4E5F6", "applications": []}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_for(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.005)
    raise RuntimeError("timed out waiting for " + what)


class Broker:
    def __init__(self, run):
        self.port = free_port()
        self.conf = os.path.join(run, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % self.port)
            if os.geteuid() == 0:
                f.write("user root\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(lambda: port_open(self.port), 10, "mosquitto")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()
            self.proc = None


class Twn4:
    def __init__(self, build, run, mode=None, name="twn4"):
        self.link = os.path.join(run, name)
        self.ctl = os.path.join(run, name + ".ctl")
        options = ["--mode", str(mode)] if mode else []
        self.proc = subprocess.Popen([os.path.join(build, "twn4sim"), "--link", self.link, "--control", self.ctl]
                                     + options, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.link) and os.path.exists(self.ctl), 10, "twn4sim")
        self.sock = socket.socket(socket.AF_UNIX)
        # The socket's file appears before the simulator listens on it.
        wait_for(lambda: self.sock.connect_ex(self.ctl) == 0, 10, "twn4sim's control socket")
        self.file = self.sock.makefile("rw")

    def control(self, **command):
        self.file.write(json.dumps(command) + "\n")
        self.file.flush()
        answer = json.loads(self.file.readline())
        if not answer.get("ok"):
            raise RuntimeError("twn4sim: %s" % answer)
        return answer

    def stop(self):
        self.sock.close()
        self.proc.terminate()
        self.proc.wait()


class Watcher:
    """Everything under the base, with arrival times."""

    def __init__(self, port):
        self.cond = threading.Condition()
        self.messages = []
        self.client = mqtt.Client(client_id="bench-watcher-%d" % os.getpid())
        self.client.on_message = self.on_message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(BASE + "/#", 0)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def on_message(self, client, userdata, msg):
        with self.cond:
            self.messages.append((time.monotonic(), msg.topic[len(BASE) + 1:], msg.payload.decode(), msg.retain))
            self.cond.notify_all()

    def wait(self, pred, timeout=60, what="a message"):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for m in self.messages:
                    if pred(m):
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError("timed out waiting for " + what)
                self.cond.wait(left)

    def count(self, topic):
        with self.cond:
            return sum(1 for m in self.messages if m[1] == topic)

    def wait_count(self, topic, n, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: sum(1 for m in self.messages if m[1] == topic) >= n, timeout):
                raise RuntimeError("timed out waiting for %s #%d" % (topic, n))

    def publish(self, topic, payload):
        self.client.publish(BASE + "/" + topic, payload, qos=0)

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def state_of(payload):
    try:
        return json.loads(payload)["device"]["state"]
    except (ValueError, KeyError, TypeError):
        return None


class Daemon:
    def __init__(self, build, run, port, link, binary=None, tcp_port=None, name="tagsrvd"):
        self.bin = os.path.join(run, name)
        if not os.path.exists(self.bin):
            shutil.copy2(binary or os.path.join(build, "tagsrvd"), self.bin)
        self.conf = os.path.join(run, name + ".conf")
        tcp = {"enabled": True, "listen_port": tcp_port} if tcp_port else {}
        with open(self.conf, "w") as f:
            json.dump({"mqtt": {"url": "127.0.0.1:%d" % port, "base": BASE}, "tcp": tcp,
                       "rfid": {"device": link}}, f)
        self.proc = None

    # -e: log lines to stderr (here /dev/null) in place of the console, which is where they go
    # when no system logger listens; a console can take far longer per line than a logger.
    stderr_log = False

    def start(self, log=None):
        """With log (a file name), debug lines go there, the time of each from the start."""
        options = ["-e"] if Daemon.stderr_log or log else []
        if log:
            options.append("-v")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([self.bin, "-f", self.conf] + options, stdout=subprocess.DEVNULL,
                                     stderr=open(log, "w") if log else subprocess.DEVNULL)

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def pss_kib(self):
        """Private pages plus this process's share of the shared ones."""
        try:
            with open("/proc/%d/smaps_rollup" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0


def idle_after(watch, since):
    return watch.wait(lambda m: m[0] >= since and m[1] == "status" and state_of(m[2]) == 1, 60, "state 1")


def bench_startup(build, run, broker, twn4):
    daemon = Daemon(build, run, broker.port, twn4.link)
    times = []
    for _ in range(5):
        watch = Watcher(broker.port)
        time.sleep(0.2)
        t0 = time.monotonic()
        daemon.start()
        t1 = idle_after(watch, t0)[0]
        times.append((t1 - t0) * 1000)
        daemon.kill()
        watch.stop()
    print("startup, broker reachable: program start to retained status state 1: median %.0f ms (%s)"
          % (statistics.median(times), ", ".join("%.0f" % t for t in times)))

    broker.stop()
    daemon.start()
    time.sleep(3)
    broker.start()
    t0 = time.monotonic()
    watch = Watcher(broker.port)
    t1 = idle_after(watch, 0)[0]
    print("startup, broker comes up while the daemon waits: broker reachable to status state 1: %.0f ms"
          % ((t1 - t0) * 1000))
    daemon.kill()
    watch.stop()


def bench_cpu(build, run, broker, twn4, seconds, binary=None, name="tagsrvd", label=""):
    daemon = Daemon(build, run, broker.port, twn4.link, binary, None, name)
    watch = Watcher(broker.port)
    t0 = time.monotonic()
    daemon.start()
    idle_after(watch, t0)
    for latency in (0, 5):
        twn4.control(cmd="set", latency=latency)
        for state, topic, payload in ((2, "enable", '{"autoread":false}'), (1, "disable", "")):
            since = time.monotonic()
            watch.publish(topic, payload)
            watch.wait(lambda m: m[0] >= since and m[1] == "status" and state_of(m[2]) == state, 60,
                       "state %d" % state)
            time.sleep(1)
            c0, w0 = daemon.cpu_seconds(), time.monotonic()
            time.sleep(seconds)
            c1, w1 = daemon.cpu_seconds(), time.monotonic()
            print("cpu%s, %s, latency %d ms: %.2f %% of a core over %.0f s"
                  % (label, "Idle" if state == 1 else "Searching, empty field", latency, 100 * (c1 - c0) / (w1 - w0),
                     w1 - w0))
    twn4.control(cmd="set", latency=0)
    daemon.kill()
    watch.stop()


# The least a program can do to poll the reader: the binary search command, its answer read
# whole, again at once. No framing checks, no logging, no clock.
POLLER_C = r'''
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
static int readn(int fd, unsigned char* b, int n)
{
    int got = 0;
    while (got < n) {
        int r = read(fd, b + got, n - got);
        if (r <= 0)
            return -1;
        got += r;
    }
    return 0;
}
int main(int argc, char** argv)
{
    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    struct termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0)
        return 1;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    static const unsigned char search[] = {0x03, 0x00, 0x05, 0x00, 0xFF};
    unsigned char b[300];
    for (;;) {
        if (write(fd, search, sizeof search) != sizeof search || readn(fd, b, 2) != 0)
            return 1;
        if (readn(fd, b + 2, b[0] | (b[1] << 8)) != 0)
            return 1;
    }
}
'''


def searches(twn4):
    return twn4.control(cmd="log")["counters"]["searches"]


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bench_cpu_poller(build, run, broker, twn4, seconds, rounds, binary=None, name="tagsrvd", label=""):
    """The daemon Searching at a 5 ms reader and a bare poller, in turns on one simulator."""
    poller = os.path.join(run, "bare_poller")
    source = poller + ".c"
    with open(source, "w") as f:
        f.write(POLLER_C)
    subprocess.check_call(["cc", "-O2", "-o", poller, source])
    twn4.control(cmd="set", latency=5)
    figures = {"daemon": [], "poller": []}
    for _ in range(rounds):
        daemon = Daemon(build, run, broker.port, twn4.link, binary, None, name)
        watch = Watcher(broker.port)
        t0 = time.monotonic()
        daemon.start()
        idle_after(watch, t0)
        since = time.monotonic()
        watch.publish("enable", '{"autoread":false}')
        watch.wait(lambda m: m[0] >= since and m[1] == "status" and state_of(m[2]) == 2, 60, "state 2")
        time.sleep(1)
        twn4.control(cmd="clearLog")
        s0, c0, w0 = searches(twn4), daemon.cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        s1, c1, w1 = searches(twn4), daemon.cpu_seconds(), time.monotonic()
        figures["daemon"].append(((c1 - c0) / (w1 - w0), (s1 - s0) / (w1 - w0)))
        daemon.kill()
        watch.stop()
        # The reader as the daemon left it (field on); the poller only searches.
        proc = subprocess.Popen([poller, twn4.link])
        time.sleep(1)
        twn4.control(cmd="clearLog")
        s0, c0, w0 = searches(twn4), proc_cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        s1, c1, w1 = searches(twn4), proc_cpu_seconds(proc.pid), time.monotonic()
        figures["poller"].append(((c1 - c0) / (w1 - w0), (s1 - s0) / (w1 - w0)))
        proc.kill()
        proc.wait()
    twn4.control(cmd="set", latency=0)
    for who in ("daemon", "poller"):
        cpu = [100 * c for c, _ in figures[who]]
        rate = [r for _, r in figures[who]]
        print("cpu%s, searching at a 5 ms reader, %s: %.2f %% of a core (%s), %.0f searches/s"
              % (label, who, statistics.median(cpu), ", ".join("%.2f" % c for c in cpu), statistics.median(rate)))
    per = [(d[0] / d[1]) / (p[0] / p[1]) for d, p in zip(figures["daemon"], figures["poller"]) if d[1] and p[1] and p[0]]
    if per:
        print("cpu%s, daemon / bare poller, CPU per search: median %.2fx (%s)"
              % (label, statistics.median(per), ", ".join("%.2f" % x for x in per)))


def tcp_frame(opcode, data=b""):
    body = bytes([len(data) + 3, opcode, 0x00]) + bytes(data)
    total = sum(body) % 256
    return body + (b"\x00\x00" if total == 0 else bytes([0xFF, 256 - total]))


class FrameClient:
    """A client of the framed TCP service that notes when each whole frame arrived."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def frame(self):
        while not self.buffer or len(self.buffer) < self.buffer[0] + 2:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the service closed the connection")
            self.buffer += chunk
        at = time.monotonic()
        n = self.buffer[0] + 2
        f, self.buffer = self.buffer[:n], self.buffer[n:]
        return at, f

    def close(self):
        self.sock.close()


def spread(values):
    values = sorted(values)
    return "p50 %.2f, p90 %.2f, max %.2f" % (values[len(values) // 2], values[len(values) * 9 // 10], values[-1])


def bench_tcp(build, run, broker, twn4, reference, rounds, turns):
    """Get version back to back: ACK to response and command to response, per build."""
    variants = [("this build", None, "tagsrvd")]
    if reference:
        variants.insert(0, ("reference", reference, "tagsrvd.ref"))
    gaps = {v[0]: [] for v in variants}
    totals = {v[0]: [] for v in variants}
    for _ in range(rounds):
        for label, binary, name in variants:
            tcp_port = free_port()
            daemon = Daemon(build, run, broker.port, twn4.link, binary, tcp_port, name)
            daemon.start()
            wait_for(lambda: port_open(tcp_port), 30, "the TCP service")
            # port_open's probe was a client too: the service drops it for the next one.
            client = FrameClient(tcp_port)
            for i in range(turns):
                t0 = time.monotonic()
                client.sock.sendall(tcp_frame(0xEA))
                t_ack, ack = client.frame()
                t_resp, resp = client.frame()
                if ack[1] != 0xD0 or resp[1] != 0xC8:
                    raise RuntimeError("unexpected frames %s %s" % (ack.hex(), resp.hex()))
                if i > 0:
                    gaps[label].append((t_resp - t_ack) * 1000)
                    totals[label].append((t_resp - t0) * 1000)
            client.close()
            daemon.kill()
    for label, _, _ in variants:
        print("tcp, %s: Get version response after its ACK (ms): %s" % (label, spread(gaps[label])))
        print("tcp, %s: Get version command to response (ms, the service's 100 ms turn included): %s"
              % (label, spread(totals[label])))
    if reference:
        print("tcp, this build / reference, command to response p50: %.3fx"
              % (statistics.median(totals["this build"]) / statistics.median(totals["reference"])))


class FrameWatcher:
    """A framed TCP client left connected: the frames it got, and when the service closed it."""

    def __init__(self, port):
        self.client = FrameClient(port)
        self.client.sock.settimeout(None)
        self.frames = []
        self.closed_at = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while True:
                self.frames.append(self.client.frame())
        except (RuntimeError, OSError):
            self.closed_at = time.monotonic()

    def close(self):
        self.client.close()
        self.thread.join(5)


def bench_soak(build, run, broker, taps, modes=(2, 18, 1, 17), logs=None):
    for mode in modes:
        twn4 = Twn4(build, run, mode, "twn4-soak-%d" % mode)
        tcp_port = free_port()
        daemon = Daemon(build, run, broker.port, twn4.link, None, tcp_port, "tagsrvd.soak%d" % mode)
        watch = Watcher(broker.port)
        t0 = time.monotonic()
        daemon.start(os.path.join(logs, "tagsrvd.soak%d.log" % mode) if logs else None)
        idle_after(watch, t0)
        wait_for(lambda: port_open(tcp_port), 30, "the TCP service")
        frames = FrameWatcher(tcp_port)
        since = time.monotonic()
        watch.publish("enable", '{"autoread":true}')
        watch.wait(lambda m: m[0] >= since and m[1] == "status" and state_of(m[2]) == 2, 60, "state 2")
        # Per tap with logs: number, place sent, place answered, card/autoread received.
        record = open(os.path.join(logs, "taps.soak%d.txt" % mode), "w") if logs else None
        times = []
        closed_before = None
        slow = []
        for tap in range(taps):
            n = watch.count("card/autoread")
            t = time.monotonic()
            twn4.control(cmd="place", card=CARD)
            placed = time.monotonic()
            watch.wait_count("card/autoread", n + 1)
            with watch.cond:
                at = [m[0] for m in watch.messages if m[1] == "card/autoread"][-1]
            times.append((at - t) * 1000)
            if record:
                record.write("%d %.4f %.4f %.4f\n" % (tap, t - daemon.started, placed - daemon.started,
                                                     at - daemon.started))
            if times[-1] > 100:
                slow.append((tap, times[-1]))
                if logs:
                    # Seconds from the daemon's start; its log counts from a little later, by
                    # the offset between "card/autoread" arriving here and its line there.
                    print("soak, mode %d: tap %d took %.1f ms: place sent at %.3f s, answered at %.3f s, "
                          "card/autoread here at %.3f s" % (mode, tap, times[-1], t - daemon.started,
                                                              placed - daemon.started, at - daemon.started),
                          flush=True)
            if frames.closed_at is not None and closed_before is None:
                closed_before = tap
            n = watch.count("card/removed")
            twn4.control(cmd="remove")
            watch.wait_count("card/removed", n + 1)
            if tap % 200 == 199:
                with watch.cond:
                    watch.messages = [m for m in watch.messages if m[1] in ("card/autoread", "card/removed")][-4:]
        values = sorted(times)
        print("soak, mode %d, %d taps, tap to card/autoread (ms): p50 %.2f, p99 %.2f, p99.9 %.2f, max %.2f; "
              "over 100 ms: %d%s" % (mode, taps, values[len(values) // 2], values[len(values) * 99 // 100],
                                     values[len(values) * 999 // 1000], values[-1], len(slow),
                                     (" (tap, ms: %s)" % ", ".join("%d %.0f" % s for s in slow[:10])) if slow else ""))
        print("soak, mode %d: TCP client %s; %d frames received"
              % (mode, "kept its connection" if closed_before is None else
                 "closed by the service before tap %d" % closed_before, len(frames.frames)))
        if record:
            record.close()
        frames.close()
        daemon.kill()
        watch.stop()
        twn4.stop()


def bench_rss(build, run, broker, twn4, taps, requests, binary=None, name="tagsrvd", label=""):
    daemon = Daemon(build, run, broker.port, twn4.link, binary, None, name)
    watch = Watcher(broker.port)
    t0 = time.monotonic()
    daemon.start()
    idle_after(watch, t0)
    print("rss%s after start: %d KiB, pss %d KiB" % (label, daemon.rss_kib(), daemon.pss_kib()))
    since = time.monotonic()
    watch.publish("enable", '{"autoread":true}')
    watch.wait(lambda m: m[0] >= since and m[1] == "status" and state_of(m[2]) == 2, 60, "state 2")
    steps = 5
    tap = request = 0
    for step in range(1, steps + 1):
        t = time.monotonic()
        while tap < taps * step // steps:
            n = watch.count("card/autoread")
            twn4.control(cmd="place", card=CARD)
            watch.wait_count("card/autoread", n + 1)
            n = watch.count("card/removed")
            twn4.control(cmd="remove")
            watch.wait_count("card/removed", n + 1)
            tap += 1
        tap_time = time.monotonic() - t
        t = time.monotonic()
        while request < requests * step // steps:
            topic = "status/get/response/%d" % request
            watch.publish("status/get/request/%d" % request, "")
            watch.wait(lambda m: m[1] == topic, 60, topic)
            request += 1
        print("rss%s after %5d taps (%.0f ms each) and %6d status/get (%.1f ms each): %d KiB, pss %d KiB"
              % (label, tap, 1000 * tap_time / max(1, taps // steps), request,
                 1000 * (time.monotonic() - t) / max(1, requests // steps), daemon.rss_kib(), daemon.pss_kib()))
        with watch.cond:
            # Keep the watcher's own memory flat.
            watch.messages = [m for m in watch.messages if m[1] in ("card/autoread", "card/removed")][-4:]
    daemon.kill()
    watch.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build", "release"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--stderr-log", action="store_true",
                        help="the daemon logs to stderr (/dev/null) instead of the console fallback")
    parser.add_argument("--soak-taps", type=int, help="taps per framing mode of the soak")
    parser.add_argument("--soak-mode", type=int, action="append", default=[],
                        help="a framing mode for the soak (repeat for more; default all four)")
    parser.add_argument("--soak-logs", help="folder for the daemon's debug log of each soak mode")
    parser.add_argument("--reference", help="another tagsrvd (say the build before a change), run interleaved")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    Daemon.stderr_log = args.stderr_log
    reference = os.path.abspath(args.reference) if args.reference else None
    # The CPU and memory figures of the reference, when given, run just before this build's.
    runs = [(None, "tagsrvd", "")]
    if reference:
        runs = [(reference, "tagsrvd.ref", " (reference)"), (None, "tagsrvd", " (this build)")]
    wanted = set(args.only) or {"startup", "cpu", "rss", "tcp"}
    run = tempfile.mkdtemp(prefix="tagsrvd-bench-")
    broker = Broker(run)
    broker.start()
    twn4 = Twn4(build, run)
    try:
        if "startup" in wanted:
            bench_startup(build, run, broker, twn4)
        if "cpu" in wanted:
            for binary, name, label in runs:
                bench_cpu(build, run, broker, twn4, 10 if args.quick else 60, binary, name, label)
            for binary, name, label in runs:
                bench_cpu_poller(build, run, broker, twn4, 10 if args.quick else 30, 3 if args.quick else 5, binary,
                                 name, label)
        if "tcp" in wanted:
            bench_tcp(build, run, broker, twn4, reference, 2 if args.quick else 6, 50 if args.quick else 100)
        if "soak" in wanted:
            bench_soak(build, run, broker, args.soak_taps or (500 if args.quick else 10000),
                       tuple(args.soak_mode) or (2, 18, 1, 17),
                       os.path.abspath(args.soak_logs) if args.soak_logs else None)
        if "rss" in wanted:
            for binary, name, label in runs:
                bench_rss(build, run, broker, twn4, 100 if args.quick else 1000, 1000 if args.quick else 10000,
                          binary, name, label)
    finally:
        twn4.stop()
        broker.stop()
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
