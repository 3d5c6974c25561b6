#!/usr/bin/python3
"""A T2151 host that shares nothing with the C++ code: its own TLV codec, frames and CRC
(binascii.crc_hqx, CRC-16/CCITT-FALSE from FFFF), driving a terminal on a serial line.

    t2151_peer.py --device PATH
    t2151_peer.py --tcp HOST:PORT        the cVend terminal on TCP

Reads one JSON step per line on standard input and prints one JSON line per step:
  {"op":"baud","value":19200}                       line speed -> {"ok":true}
  {"op":"cmd","code":1,"tlv":[[16,"000003E8"]],"timeout":5000}
        frames the command (tag 1 = code, then the elements), reads one reply frame
        (with "raw":N: reads N raw bytes instead -> {"bytes":HEX})
        -> {"noise":HEX,"frame":HEX,"crc":bool,"valid":bool,"elements":[[tag,HEX],...]}
           or {"timeout":true,"bytes":HEX} when no whole frame came in time
  {"op":"frame","payload":HEX}                      sends a frame around any payload
  {"op":"send","hex":HEX}                           sends raw bytes -> {"ok":true}
  {"op":"read","timeout":ms}                        reads one reply frame, as "cmd" does
  {"op":"readraw","n":N,"timeout":ms}               reads N raw bytes -> {"bytes":HEX}
  {"op":"frameof","payload":HEX}                    -> {"frame":HEX} (no I/O)
  {"op":"sz","file":PATH,"timeout":ms}             lrzsz `sz -b` sends the file on the link
        -> {"exit":N}
  {"op":"quit"}
"""
import binascii
import json
import os
import select
import socket
import subprocess
import sys
import termios
import time
import tty

SPEEDS = {9600: termios.B9600, 19200: termios.B19200, 38400: termios.B38400, 57600: termios.B57600,
          115200: termios.B115200, 230400: termios.B230400, 460800: termios.B460800}


def crc(data: bytes) -> int:
    return binascii.crc_hqx(data, 0xFFFF)


def frame_of(payload: bytes) -> bytes:
    head = bytes([0x1A, len(payload) >> 8, len(payload) & 0xFF]) + payload
    return head + crc(head).to_bytes(2, "big")


def tlv(elements) -> bytes:
    out = b""
    for tag, value in elements:
        out += bytes([tag]) + len(value).to_bytes(2, "big") + value
    return out


def parse(payload: bytes):
    elements, at = [], 0
    while at < len(payload):
        if at + 3 > len(payload):
            return elements, False
        n = int.from_bytes(payload[at + 1:at + 3], "big")
        if at + 3 + n > len(payload):
            return elements, False
        elements.append((payload[at], payload[at + 3:at + 3 + n]))
        at += 3 + n
    return elements, True


class Peer:
    def __init__(self, device=None, tcp=None):
        self.sock = None
        if tcp:
            host, port = tcp.rsplit(":", 1)
            self.sock = socket.create_connection((host, int(port)), timeout=10)
            self.sock.settimeout(None)
            self.fd = self.sock.fileno()
        else:
            self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.fd, termios.TCSANOW)
        self.pending = b""

    def sz(self, path, timeout_ms):
        r = subprocess.run(["sz", "-b", path], stdin=self.fd, stdout=self.fd, stderr=subprocess.DEVNULL,
                           timeout=timeout_ms / 1000.0)
        return {"exit": r.returncode}

    def baud(self, value):
        a = termios.tcgetattr(self.fd)
        a[4] = a[5] = SPEEDS[value]
        termios.tcsetattr(self.fd, termios.TCSANOW, a)

    def fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.fd], [], [], left)
        if ready:
            self.pending += os.read(self.fd, 65536)
        return True

    def read_frame(self, timeout_ms):
        deadline = time.monotonic() + timeout_ms / 1000.0
        while True:
            start = self.pending.find(b"\x1a")
            if start >= 0 and len(self.pending) >= start + 3:
                n = int.from_bytes(self.pending[start + 1:start + 3], "big")
                if len(self.pending) >= start + 5 + n:
                    noise, f = self.pending[:start], self.pending[start:start + 5 + n]
                    self.pending = self.pending[start + 5 + n:]
                    elements, valid = parse(f[3:3 + n])
                    return {"noise": noise.hex().upper(), "frame": f.hex().upper(),
                            "crc": crc(f[:3 + n]) == int.from_bytes(f[3 + n:], "big"), "valid": valid,
                            "elements": [[t, v.hex().upper()] for t, v in elements]}
            if not self.fill(deadline):
                out, self.pending = self.pending, b""
                return {"timeout": True, "bytes": out.hex().upper()}

    def read_raw(self, n, timeout_ms):
        deadline = time.monotonic() + timeout_ms / 1000.0
        while len(self.pending) < n and self.fill(deadline):
            pass
        out, self.pending = self.pending[:n], self.pending[n:]
        return {"bytes": out.hex().upper()}

    def step(self, s):
        op = s["op"]
        if op == "baud":
            self.baud(s["value"])
            return {"ok": True}
        if op == "frameof":
            return {"frame": frame_of(bytes.fromhex(s["payload"])).hex().upper()}
        if op == "send":
            os.write(self.fd, bytes.fromhex(s["hex"]))
            return {"ok": True}
        if op == "frame":
            os.write(self.fd, frame_of(bytes.fromhex(s["payload"])))
            return {"ok": True}
        if op == "cmd":
            elements = [(1, bytes([s["code"]]))] + [(t, bytes.fromhex(v)) for t, v in s.get("tlv", [])]
            os.write(self.fd, frame_of(tlv(elements)))
            if "raw" in s:
                return self.read_raw(s["raw"], s.get("timeout", 5000))
            return self.read_frame(s.get("timeout", 5000))
        if op == "sz":
            return self.sz(s["file"], s.get("timeout", 60000))
        if op == "read":
            return self.read_frame(s.get("timeout", 5000))
        if op == "readraw":
            return self.read_raw(s["n"], s.get("timeout", 5000))
        raise ValueError("unknown op %r" % op)


def main() -> int:
    assert crc(b"123456789") == 0x29B1
    assert frame_of(bytes.fromhex("01000107")) == bytes.fromhex("1A000401000107899F")
    assert frame_of(b"") == bytes.fromhex("1A0000483E")
    if "--tcp" in sys.argv:
        peer = Peer(tcp=sys.argv[sys.argv.index("--tcp") + 1])
    else:
        peer = Peer(device=sys.argv[sys.argv.index("--device") + 1])
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        s = json.loads(line)
        if s["op"] == "quit":
            break
        try:
            out = peer.step(s)
        except Exception as e:  # reported, so the test sees what went wrong
            out = {"error": str(e)}
        print(json.dumps(out), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
