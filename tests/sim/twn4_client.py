#!/usr/bin/python3
"""A small TWN4 simple-protocol client that shares nothing with the C++ framing: it frames
requests in one of the four host-interface formats, checks the answer's CRC itself, and
prints the exchanges as JSON lines.

    twn4_client.py --device PATH --mode 2|18|1|17 CODE[:PARAMSHEX] ...

Each request prints {"code": "0005", "result": 0, "data": "01"}; exit status 1 on a framing
error (short answer, bad CRC, bad hex, time-out).
"""
import argparse
import json
import os
import select
import sys
import termios
import time
import tty


def crc16_mcrf4xx(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


class FramingError(Exception):
    pass


class Client:
    # Every request is answered: the time-out only ends a run that went wrong, so it is long.
    def __init__(self, device: str, mode: int, timeout: float = 10.0):
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.mode = mode
        self.timeout = timeout
        self.pending = b""

    def close(self):
        os.close(self.fd)

    def _read(self, n: int) -> bytes:
        deadline = time.monotonic() + self.timeout
        while len(self.pending) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise FramingError("time-out")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                self.pending += os.read(self.fd, 4096)
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def _read_line(self) -> bytes:
        deadline = time.monotonic() + self.timeout
        while True:
            for i, c in enumerate(self.pending):
                if c in b"\r\n":
                    line, rest = self.pending[:i], self.pending[i + 1:]
                    if rest[:1] in (b"\r", b"\n") and rest[:1] != bytes([c]):
                        rest = rest[1:]
                    self.pending = rest
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise FramingError("time-out")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                self.pending += os.read(self.fd, 4096)

    def xfer(self, code: int, params: bytes = b"") -> tuple:
        frame = bytes([code >> 8, code & 0xFF]) + params
        with_crc = self.mode in (17, 18)
        if with_crc:
            crc = crc16_mcrf4xx(frame)
            frame += bytes([crc & 0xFF, crc >> 8])
        if self.mode in (2, 18):
            os.write(self.fd, len(frame).to_bytes(2, "little") + frame)
            length = int.from_bytes(self._read(2), "little")
            answer = self._read(length)
        else:
            os.write(self.fd, frame.hex().upper().encode() + b"\r")
            line = self._read_line()
            try:
                answer = bytes.fromhex(line.decode("ascii"))
            except ValueError as e:
                raise FramingError("bad hex line %r" % line) from e
        if with_crc:
            if len(answer) < 3:
                raise FramingError("answer too short for a CRC")
            body, got = answer[:-2], int.from_bytes(answer[-2:], "little")
            if crc16_mcrf4xx(body) != got:
                raise FramingError("CRC mismatch")
            answer = body
        if not answer:
            raise FramingError("empty answer")
        return answer[0], answer[1:]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--device", required=True)
    ap.add_argument("--mode", type=int, required=True, choices=(1, 2, 17, 18))
    ap.add_argument("requests", nargs="+")
    args = ap.parse_args()
    assert crc16_mcrf4xx(b"123456789") == 0x6F91
    client = Client(args.device, args.mode)
    try:
        for req in args.requests:
            code_text, _, params_text = req.partition(":")
            result, data = client.xfer(int(code_text, 16), bytes.fromhex(params_text))
            print(json.dumps({"code": code_text.upper(), "result": result, "data": data.hex().upper()}))
    except FramingError as e:
        print(json.dumps({"error": str(e)}))
        return 1
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
