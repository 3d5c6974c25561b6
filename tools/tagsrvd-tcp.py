#!/usr/bin/python3
"""A small client of tagsrvd's TCP protocol (docs/tcp-protocol.md), for trying it by hand.

Connects to 127.0.0.1:PORT, runs the steps given on the command line in order and prints
every frame the daemon sends, decoded, one line each:

    wait            waits (up to 60 s) for the Card found frame a card read pushes
    info            Get info (E6)
    debit AMOUNT    Debit (E2) of one ticket of AMOUNT, terminal "DEMO1", route 1, now
    credit AMOUNT   Credit (E5) of AMOUNT, expiry date unchanged at 2030-12-31
    log INDEX       Get log entry (E7; this version acknowledges it and sends no entry)
    version         Get version (EA)
    beep            Buzzer (EC), the success tone

    tools/tagsrvd-tcp.py [--port 1415] [--then COMMAND] wait info debit 150 info

--then runs a shell command (for example one that places a card) once the daemon has taken
the connection (it has answered a Get version), so a card read by it is pushed to this client.

Exit status 0 when every step got its answer, 1 on an Error frame, a NACK or silence.
"""
import argparse
import datetime
import socket
import subprocess
import sys
import time

ERRORS = {
    0: "No error.", 1: "Card not found.", 2: "Card removed too quickly.", 3: "Invalid Application ID.",
    4: "Authentication with Master Key failed.", 5: "Authentication failed.", 6: "Could not read Value file.",
    7: "Could not read Data file #1.", 8: "Could not read Data file #2.", 9: "Could not read Data file #3.",
    10: "Could not write Value file.", 11: "Could not write Data file #1.", 12: "Could not write Data file #2.",
    13: "Could not write Data file #3.", 14: "Card has INSUFFICIENT balance.", 15: "Lower Debit Limit exceeded.",
    16: "Upper Credit Limit exceeded.", 17: "Transaction not committed.", 18: "Wrong amount committed.",
    19: "Card is EXPIRED.", 20: "Card is BLOCKED.", 21: "Card is already debited.", 22: "Command is not supported.",
    23: "Command has wrong size.", 24: "SAM configuration failed.", 25: "SAM lock/unlock failed.",
    26: "SAM is not inserted.", 27: "Failed to format Card.", 28: "Could not create application.",
    29: "Could not create file.",
}


def checksum(body):
    """The two's complement of the bytes' 8-bit sum, in 16 bits (00 00 when the sum is 0)."""
    s = sum(body) % 256
    return b"\x00\x00" if s == 0 else bytes([0xFF, 256 - s])


def frame(opcode, data=b""):
    body = bytes([len(data) + 3, opcode, 0x00]) + data
    return body + checksum(body)


def date(d):
    return bytes([d.day, d.month]) + d.year.to_bytes(2, "big")


def timestamp(t):
    return date(t) + bytes([t.hour, t.minute, t.second])


def text(data):
    return data.split(b"\0", 1)[0].decode(errors="replace")


def show_date(d):
    return "%04d-%02d-%02d" % (int.from_bytes(d[2:4], "big"), d[1], d[0])


def card(d):
    return ("uid %s balance %d type %d expiry %s blocked %s name %r serial %r"
            % (d[0:7].hex().upper(), int.from_bytes(d[8:12], "big"), d[12], show_date(d[13:17]),
               "yes" if d[17] else "no", text(d[18:48]), text(d[48:68])))


def describe(opcode, d):
    if opcode == 0xD0:
        return "ACK"
    if opcode == 0xD1:
        return "NACK"
    if opcode == 0xC0:
        return "Error %d %s uid %s" % (d[0], ERRORS.get(d[0], "Unknown."), d[1:8].hex().upper())
    if opcode == 0xC1:
        return "Card found: " + card(d)
    if opcode == 0xC4:
        return ("Card info: %s log capacity %d size %d block date %s"
                % (card(d), int.from_bytes(d[68:70], "big"), int.from_bytes(d[70:72], "big"), show_date(d[72:76])))
    if opcode == 0xC2:
        return "Debit OK"
    if opcode == 0xC3:
        return "Credit OK"
    if opcode == 0xC5:
        return ("Log entry %d: terminal %r at %s amount %d"
                % (int.from_bytes(d[0:2], "big"), text(d[2:7]), show_date(d[7:11]) + " %02d:%02d:%02d" % tuple(d[11:14]),
                   int.from_bytes(d[14:18], "big", signed=True)))
    if opcode in (0xC6, 0xC7, 0xC9, 0xCA):
        return {0xC6: "Personalize OK", 0xC7: "Block OK", 0xC9: "Format OK", 0xCA: "Unlock SAM OK"}[opcode]
    if opcode == 0xC8:
        return "Version: " + text(d[0:10])
    return "frame %02X %s" % (opcode, d.hex().upper())


class Link:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""

    def frame(self, timeout):
        """The next frame (opcode, data), or None after timeout seconds."""
        end = time.monotonic() + timeout
        while True:
            if self.buffer and len(self.buffer) >= self.buffer[0] + 2:
                n = self.buffer[0]
                body, self.buffer = self.buffer[:n + 2], self.buffer[n + 2:]
                if checksum(body[:n]) != body[n:n + 2]:
                    print("frame with a wrong checksum: " + body.hex().upper())
                return body[1], body[3:n]
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(512)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk

    def command(self, request, answers):
        """Sends the frame and prints the ACK and the answers that follow (none for some)."""
        self.sock.sendall(request)
        got = self.frame(5)
        if got is None:
            print("no answer")
            return False
        print(describe(*got))
        if got[0] != 0xD0:
            return False
        for _ in range(answers):
            got = self.frame(10)
            if got is None:
                print("no answer")
                return False
            print(describe(*got))
            if got[0] == 0xC0:
                return False
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=1415)
    parser.add_argument("--then", help="shell command run once the daemon has taken the connection")
    parser.add_argument("steps", nargs="*")
    args = parser.parse_args()
    link = Link(args.port)
    if args.then:
        # The daemon accepts one client at a time: its answer shows this one is served.
        link.sock.sendall(frame(0xEA))
        for _ in range(2):
            if link.frame(10) is None:
                print("no answer to Get version")
                return 1
        sys.stdout.flush()
        if subprocess.run(args.then, shell=True).returncode != 0:
            return 1
    steps = list(args.steps)
    now = datetime.datetime.now()
    while steps:
        step = steps.pop(0)
        if step == "wait":
            got = link.frame(60)
            if got is None:
                print("no card within 60 s")
                return 1
            print(describe(*got))
            ok = got[0] == 0xC1
        elif step == "info":
            ok = link.command(frame(0xE6), 1)
        elif step == "debit":
            amount = int(steps.pop(0))
            data = timestamp(now) + bytes([1]) + amount.to_bytes(4, "big") + b"DEMO1" + (1).to_bytes(4, "big")
            ok = link.command(frame(0xE2, data), 1)
        elif step == "credit":
            amount = int(steps.pop(0))
            data = timestamp(now) + date(datetime.date(2030, 12, 31)) + amount.to_bytes(4, "big") + b"DEMO1"
            ok = link.command(frame(0xE5, data), 1)
        elif step == "log":
            ok = link.command(frame(0xE7, int(steps.pop(0)).to_bytes(2, "big")), 0)
        elif step == "version":
            ok = link.command(frame(0xEA), 1)
        elif step == "beep":
            ok = link.command(frame(0xEC, b"\x00"), 0)
        else:
            parser.error("unknown step " + step)
        sys.stdout.flush()
        if not ok:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
