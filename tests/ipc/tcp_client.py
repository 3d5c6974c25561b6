#!/usr/bin/python3
"""An independent client of tagsrvd's framed TCP protocol, driven by a table of steps.

It builds every frame and every expected answer itself (its own checksum, its own field
packing), talks to the running service on 127.0.0.1:PORT and places and removes cards through
the TWN4 simulator's control socket. Each step's answers must arrive byte for byte and in
order; a stray or missing frame fails the step. Exits 0 when every step passed.

    tcp_client.py --port PORT --control SOCKET
"""

import argparse
import json
import select
import socket
import sys
import time

UID = bytes.fromhex("04A1B2C3D4E580")
NO_UID = bytes(7)


def checksum(body):
    """Two's complement of the byte sum modulo 256, over 16 bits: 0xFF00 | (256 - s), or 0."""
    s = sum(body) % 256
    return b"\x00\x00" if s == 0 else bytes([0xFF, 256 - s])


def frame(opcode, data=b"", source=0x00, length=None):
    body = bytes([len(data) + 3 if length is None else length, opcode, source]) + bytes(data)
    return body + checksum(body)


def reply(opcode, data=b""):
    return frame(opcode, data, source=0x04)


ACK = reply(0xD0)
NACK = reply(0xD1)


def error(code, uid=NO_UID):
    return reply(0xC0, bytes([code]) + uid)


def date(day, month, year):
    return bytes([day, month]) + year.to_bytes(2, "big")


def text(value, size):
    raw = value.encode()[:size]
    return raw + bytes(size - len(raw))


def card_record(balance, name, serial, expiry, blocked=False, kind=0, uid=UID):
    return (uid + b"\x03" + balance.to_bytes(4, "big") + bytes([kind & 0xFF]) + date(*expiry)
            + bytes([1 if blocked else 0]) + text(name, 30) + text(serial, 20))


def card_found(**card):
    return reply(0xC1, card_record(**card))


def card_info(capacity, size, block_date, **card):
    return reply(0xC4, card_record(**card) + capacity.to_bytes(2, "big") + size.to_bytes(2, "big")
                 + date(*block_date) + bytes(30))


def debit_data(tickets, value, terminal=b"T0001"):
    return (date(15, 6, 2025) + bytes([14, 30, 5, tickets]) + value.to_bytes(4, "big") + terminal
            + (0x12).to_bytes(4, "big"))


def debit(tickets, value):
    return frame(0xE2, debit_data(tickets, value))


def credit(amount, terminal=b"T9\x00\x00\x00"):
    data = date(1, 7, 2025) + bytes([8, 0, 0]) + date(31, 12, 2027) + amount.to_bytes(4, "big")
    return frame(0xE5, data + terminal)


def personalize(kind, name, serial, expiry):
    return frame(0xE8, bytes([kind]) + text(name, 30) + text(serial, 20) + date(*expiry))


VERSION = reply(0xC8, text("1.5.5", 10) + bytes(31))

# The stored-value card the test reader hands out: its values, and as they change.
FRESH = dict(balance=1000, name="Ada", serial="S-42", expiry=(31, 12, 2026))
FRESH_INFO = dict(FRESH, capacity=115, size=4, block_date=(2, 1, 2025))
DESFIRE = {"kind": "desfire", "uid": UID.hex().upper(), "applications": [{"aid": 0xA9C002}]}
OTHER = {"kind": "desfire", "uid": "04112233445566", "applications": [{"aid": 0x123456}]}
SUCCESS_BEEP, ERROR_BEEP = 2600, 1300

# Steps: ("send", what, bytes, [expected frames]); ("tap", image, [expected frames]);
# ("remove",); ("clearBeeps",); ("beeps", [frequencies]).
STEPS = [
    ("send", "Get version", frame(0xEA), [ACK, VERSION]),
    ("send", "Reset frame of the worked example", bytes.fromhex("03E000FF1D"), [ACK]),
    ("send", "Get version after Reset", frame(0xEA), [ACK, VERSION]),
    # Opcodes the service has no handler for, and the client's own ACK and NACK.
    *[("send", "opcode %02X" % op, frame(op), [ACK, error(22)])
      for op in [0xE3, 0xE4, 0xEB] + list(range(0xEE, 0x100)) + [0xD0, 0xD1]],
    ("send", "Get log entry", frame(0xE7, b"\x00\x01"), [ACK]),
    # Frames the receiver refuses: checksum with a zero high byte, L 0/1/2, a response opcode,
    # the daemon's source, L 255 read whole.
    ("send", "checksum 00 1D", bytes.fromhex("03E000001D"), [NACK]),
    ("send", "L 0", bytes([0x00, 0x00]), [NACK]),
    ("send", "L 1", bytes([0x01, 0xFF, 0xFF]), [NACK]),
    ("send", "L 2", bytes([0x02, 0xE0, 0xFF, 0x1E]), [NACK]),
    ("send", "opcode C0", frame(0xC0), [NACK]),
    ("send", "source 04", frame(0xEA, source=0x04), [NACK]),
    ("send", "L 255", frame(0xEA, bytes(252), length=255), [NACK]),
    ("send", "frame cut short", bytes([0x05, 0xE0, 0x00]), [NACK]),
    ("send", "still in step", frame(0xEA), [ACK, VERSION]),
    # No current card: code 1 with a zero UID, before any size check; Buzzer without data 23.
    *[("send", "%02X without a card" % op, frame(op, data), [ACK, error(1)])
      for op, data in [(0xE6, b""), (0xE2, b"\x01"), (0xE5, b""), (0xE8, b""), (0xE9, b""),
                       (0xED, b""), (0xE2, bytes(21))]],
    ("send", "Buzzer without data", frame(0xEC), [ACK, error(23)]),
    # The buzzer at the reader: Reset waits for the manager, whose queue runs the beeps first.
    ("clearBeeps",),
    ("send", "Buzzer 00", frame(0xEC, b"\x00"), [ACK]),
    ("send", "Reset", frame(0xE0), [ACK]),
    ("send", "Get version", frame(0xEA), [ACK, VERSION]),
    ("beeps", [SUCCESS_BEEP]),
    ("clearBeeps",),
    ("send", "Buzzer 10 of the worked example", bytes.fromhex("04EC00100000"), [ACK]),
    ("send", "Reset", frame(0xE0), [ACK]),
    ("send", "Get version", frame(0xEA), [ACK, VERSION]),
    ("beeps", [ERROR_BEEP, ERROR_BEEP]),
    # Search with automatic reading; a tap pushes Card found.
    ("send", "Search", frame(0xE1), [ACK]),
    ("tap", DESFIRE, [card_found(**FRESH)]),
    ("send", "Get info", frame(0xE6), [ACK, card_info(**FRESH_INFO)]),
    ("send", "Debit 2 x 150", debit(2, 150), [ACK, reply(0xC2)]),
    ("send", "Get info after the debit", frame(0xE6), [ACK, card_info(**dict(FRESH_INFO, balance=700))]),
    ("send", "Debit above the balance", debit(5, 150), [ACK, error(14, UID)]),
    ("send", "Credit past 32 bits", credit(0xFFFFFFFF), [ACK, error(16, UID)]),
    ("send", "Debit with 20 data bytes", frame(0xE2, debit_data(1, 1)[:20]), [ACK, error(23, UID)]),
    ("send", "Credit 50", credit(50), [ACK, reply(0xC3)]),
    ("send", "Personalize", personalize(1, "Bob" * 12, "SN7", (1, 1, 2030)), [ACK, reply(0xC6)]),
    ("send", "Block", frame(0xE9, date(3, 4, 2025) + b"\x07"), [ACK, reply(0xC7)]),
    ("send", "Get info after the changes", frame(0xE6),
     [ACK, card_info(**dict(FRESH_INFO, balance=750, name="Bob" * 10, serial="SN7", expiry=(1, 1, 2030),
                           blocked=True, block_date=(3, 4, 2025)))]),
    ("send", "Format", frame(0xED), [ACK, reply(0xC9)]),
    ("send", "Get info after the format", frame(0xE6), [ACK, card_info(**dict(FRESH_INFO, balance=0))]),
    # The card's removal drops the current card; another card sends nothing and does not
    # become current.
    ("remove",),
    ("send", "Get info without a card", frame(0xE6), [ACK, error(1)]),
    ("tap", OTHER, []),
    ("send", "Get version", frame(0xEA), [ACK, VERSION]),
    ("send", "Get info with another card", frame(0xE6), [ACK, error(1)]),
]


class Failure(Exception):
    pass


class Wire:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)

    def send(self, data):
        self.sock.sendall(data)

    def read(self, n, deadline):
        out = b""
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                break
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                break
            out += chunk
        return out

    def frame(self, seconds=15):
        deadline = time.monotonic() + seconds
        head = self.read(1, deadline)
        return head + self.read(head[0] + 1, deadline) if head else head


class Control:
    def __init__(self, path):
        self.path = path

    def __call__(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.path)
            s.sendall(json.dumps(command).encode() + b"\n")
            line = b""
            while not line.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                line += chunk
        answer = json.loads(line)
        if not answer.get("ok"):
            raise Failure("control %s: %s" % (command["cmd"], answer))
        return answer

    def beeps(self):
        """Frequencies of the beeps the reader was asked for (little-endian parameters)."""
        out = []
        for e in self.__call__({"cmd": "log"})["entries"]:
            if e.get("medium") == "reader" and e.get("what") == "0407":
                params = bytes.fromhex(e["request"])[2:]
                out.append(params[1] | params[2] << 8)
        return out


def expect(wire, wanted):
    for want in wanted:
        got = wire.frame()
        if got != want:
            raise Failure("expected %s, got %s" % (want.hex(" "), got.hex(" ") or "nothing"))


def run(step, wire, control):
    kind = step[0]
    if kind == "send":
        wire.send(step[2])
        expect(wire, step[3])
    elif kind == "tap":
        control({"cmd": "clearLog"})
        control({"cmd": "place", "card": step[1]})
        if not step[2]:
            # Nothing may come: wait until the reader has talked to the card, so a frame sent
            # for it would be on its way before the next step's answer.
            deadline = time.monotonic() + 15
            while control({"cmd": "log"})["counters"]["cardExchanges"] == 0:
                if time.monotonic() > deadline:
                    raise Failure("the card was never read")
                time.sleep(0.05)
        expect(wire, step[2])
    elif kind == "remove":
        control({"cmd": "remove"})
        # The removal is seen by the manager's presence check: wait until Get info says so.
        deadline = time.monotonic() + 15
        while True:
            wire.send(frame(0xE6))
            expect(wire, [ACK])
            got = wire.frame()
            if got == error(1) or time.monotonic() > deadline:
                break
    elif kind == "clearBeeps":
        control({"cmd": "clearLog"})
    elif kind == "beeps":
        got = control.beeps()
        if got != step[1]:
            raise Failure("beeps %s, expected %s" % (got, step[1]))
    else:
        raise Failure("unknown step %r" % (kind,))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()

    # Frames of the worked examples, checked against this client's own builder first.
    assert frame(0xE0) == bytes.fromhex("03E000FF1D")
    assert frame(0xEC, b"\x10") == bytes.fromhex("04EC00100000")
    assert ACK == bytes.fromhex("03D004FF29") and NACK == bytes.fromhex("03D104FF28")
    assert error(1) == bytes.fromhex("0BC0040100000000000000FF30")
    assert VERSION[-2:] == bytes.fromhex("FF11")
    assert debit(2, 150) == bytes.fromhex("18E2000F0607E90E1E0502000000965430303031000000" "12FF11")

    wire = Wire(args.port)
    control = Control(args.control)
    passed = failed = 0
    for number, step in enumerate(STEPS, 1):
        name = step[1] if step[0] == "send" else step[0]
        try:
            run(step, wire, control)
            passed += 1
        except (Failure, OSError) as e:
            failed += 1
            print("step %d (%s) failed: %s" % (number, name, e))
            break
    print("%d steps passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
