#!/usr/bin/python3
"""A terminal of the T2151 family for tests, written apart from the daemon's code.

It frames and checks with its own code (CRC-16/CCITT-FALSE through binascii.crc_hqx) and
follows a script of steps given as JSON on the command line:

  {"expect": "frame"}            read one frame from the host; print "REQ <frame hex> CRC OK|BAD"
  {"send": "<payload hex>"}      frame the payload and send it
  {"raw": "<hex>", "times": n}   send the bytes as they are (n times, default once)
  {"sleep": ms}                  pause
  {"zmodem": dir, ...}           wait for the sender's "rz\\r", print "ZSTART <hex of what came
                                 before and with it>", relay the line to "rz -b -y" in dir until
                                 it ends, print "RZ <exit status>"; with "abort": n end rz once n
                                 bytes went to it and send the ZMODEM abort string (0: at once)
  {"serve": "echo"}              for ever: answer each request with tag 2 = 0 and the
                                 request's tag 21

Link: "pty" makes a pseudo-terminal and prints "PTY <device path>"; "tcp" listens on a free
loopback port, prints "PORT <n>" and takes one connection. After the script: "DONE", then it
waits for standard input to close.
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


def crc(data):
    return binascii.crc_hqx(data, 0xFFFF)


def frame(payload):
    head = bytes([0x1A, len(payload) >> 8, len(payload) & 0xFF]) + payload
    c = crc(head)
    return head + bytes([c >> 8, c & 0xFF])


def parse_tlv(payload):
    out, p = [], 0
    while p + 3 <= len(payload):
        n = (payload[p + 1] << 8) | payload[p + 2]
        out.append((payload[p], payload[p + 3:p + 3 + n]))
        p += 3 + n
    return out


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Line:
    def __init__(self, kind):
        if kind == "pty":
            self.fd, self.slave = os.openpty()
            tty.setraw(self.slave)
            say("PTY " + os.ttyname(self.slave))
            self.sock = None
        else:
            ls = socket.socket()
            ls.bind(("127.0.0.1", 0))
            ls.listen(1)
            say("PORT %d" % ls.getsockname()[1])
            self.sock, _ = ls.accept()
            ls.close()
            self.fd = self.sock.fileno()

    def read(self, n=1):
        while True:
            try:
                data = os.read(self.fd, n)
            except OSError:
                data = b""
            if data:
                return data
            if self.sock is not None:
                raise EOFError
            time.sleep(0.01)  # a pty reads nothing (EIO) while its device side is closed

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            data += self.read(n - len(data))
        return data

    def write(self, data):
        while data:
            done = os.write(self.fd, data)
            data = data[done:]

    def read_frame(self):
        while self.read(1) != b"\x1a":
            pass
        head = self.read_exact(2)
        n = (head[0] << 8) | head[1]
        rest = self.read_exact(n + 2)
        whole = b"\x1a" + head + rest
        ok = crc(whole[:-2]) == (rest[-2] << 8 | rest[-1])
        return whole, ok


def zmodem(line, step):
    seen = b""
    while not seen.endswith(b"rz\r"):
        seen += line.read(1)
    say("ZSTART " + seen.hex().upper())
    if step.get("abort") == 0:
        line.write(b"\x18" * 8 + b"\x08" * 8)
        return
    relayed = 0
    tail = b""
    over = False
    ours, theirs = socket.socketpair()
    rz = subprocess.Popen(["rz", "-b", "-y"], cwd=step["zmodem"], stdin=theirs, stdout=theirs,
                          stderr=subprocess.DEVNULL)
    theirs.close()
    # The sender's ZRQINIT already followed "rz\r"; rz asks for it again itself.
    while rz.poll() is None:
        r, _, _ = select.select([line.fd, ours], [], [], 0.1)
        if line.fd in r:
            try:
                data = os.read(line.fd, 4096)
            except OSError:
                data = b""
            if data and not over:
                ours.sendall(data)
                relayed += len(data)
                if step.get("abort") and relayed >= step["abort"]:
                    rz.kill()
                    rz.wait()
                    line.write(b"\x18" * 8 + b"\x08" * 8)
                    say("ABORTED")
                    return
        if ours in r:
            data = ours.recv(4096)
            if data:
                line.write(data)
                tail = (tail + data)[-64:]
                if b"\x18B08" in tail and not over:
                    # rz has answered the sender's ZFIN and waits for "OO". On a pty the
                    # sender's "OO" can be lost: it flushes the line as it restores its
                    # settings, and a pty's output is never "sent" before the far end reads
                    # it. Over and out on its behalf, so rz ends now and not after its wait.
                    over = True
                    ours.sendall(b"OO")
    while True:
        r, _, _ = select.select([ours], [], [], 0)
        if not r:
            break
        data = ours.recv(4096)
        if not data:
            break
        line.write(data)
    ours.close()
    status = rz.wait()
    if line.sock is None:
        # The sender flushes the line's input when it puts back its settings after the
        # transfer: a result sent before that is lost. Its transfer mode reads with VMIN 1,
        # the host's own settings with VMIN 0, so the change shows when it is done.
        end = time.monotonic() + 10
        while termios.tcgetattr(line.slave)[6][termios.VMIN] not in (0, b"\x00") and time.monotonic() < end:
            time.sleep(0.005)
    say("RZ %d" % status)


def main():
    line = Line(sys.argv[1])
    for step in json.loads(sys.argv[2]):
        if "expect" in step:
            whole, ok = line.read_frame()
            say("REQ %s CRC %s" % (whole.hex().upper(), "OK" if ok else "BAD"))
        elif "send" in step:
            line.write(frame(bytes.fromhex(step["send"])))
        elif "raw" in step:
            line.write(bytes.fromhex(step["raw"]) * step.get("times", 1))
        elif "sleep" in step:
            time.sleep(step["sleep"] / 1000.0)
        elif "zmodem" in step:
            zmodem(line, step)
        elif step.get("serve") == "echo":
            while True:
                whole, ok = line.read_frame()
                data = b"".join(v for t, v in parse_tlv(whole[3:-2]) if t == 21)
                reply = bytes([2, 0, 1, 0, 21, len(data) >> 8, len(data) & 0xFF]) + data
                line.write(frame(reply))
    say("DONE")
    sys.stdin.read()


if __name__ == "__main__":
    try:
        main()
    except EOFError:
        say("EOF")
