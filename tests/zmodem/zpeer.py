#!/usr/bin/python3
"""Scripted ZMODEM peer for the engine's tests.

Runs on descriptors 0 and 1 (the other end of the line), records every byte it receives,
and plays one scenario as receiver or sender. CRCs come from binascii and zlib, so they
are checked independently of the engine's own tables.

Usage: zpeer.py ROLE SCENARIO OUTDIR [options as key=value]
  ROLE receive: plays a receiver against the engine's sender; stores files in OUTDIR.
  ROLE send:    plays a sender against the engine's receiver.
Writes OUTDIR/wire.bin (all bytes received) and OUTDIR/result.json.
"""
import binascii
import json
import os
import select
import sys
import time
import zlib

ZPAD, ZDLE = 0x2A, 0x18
(ZRQINIT, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK, ZABORT, ZFIN, ZRPOS, ZDATA, ZEOF,
 ZFERR, ZCRC, ZCHALLENGE, ZCOMPL, ZCAN, ZFREECNT, ZCOMMAND, ZSTDERR) = range(20)
ZCRCE, ZCRCG, ZCRCQ, ZCRCW = 0x68, 0x69, 0x6A, 0x6B
CANFDX, CANOVIO, CANFC32, ESCCTL = 0x01, 0x02, 0x20, 0x40
XON, XOFF = 0x11, 0x13


class Timeout(Exception):
    pass


class Cancelled(Exception):
    pass


class Line:
    def __init__(self, outdir):
        self.buf = bytearray()
        self.wire = open(os.path.join(outdir, "wire.bin"), "wb")
        self.sent = open(os.path.join(outdir, "sent.bin"), "wb")
        self.unescaped = 0   # raw control bytes inside binary headers and data
        self.raw7fff = 0     # raw 0x7F / 0xFF inside data
        self.cans = 0

    def getc(self, timeout=10.0):
        if not self.buf:
            r, _, _ = select.select([0], [], [], timeout)
            if not r:
                raise Timeout()
            data = os.read(0, 65536)
            if not data:
                raise Timeout()
            self.wire.write(data)
            self.wire.flush()
            self.buf.extend(data)
        c = self.buf[0]
        del self.buf[0]
        return c

    def write(self, data):
        self.sent.write(data)
        self.sent.flush()
        os.write(1, data)

    def drain(self, secs):
        end = time.time() + secs
        try:
            while time.time() < end:
                self.getc(max(0.01, end - time.time()))
        except Timeout:
            pass


def hexhdr(t, payload=0):
    b = bytes([t & 0x7F]) + payload.to_bytes(4, "little")
    crc = binascii.crc_hqx(b, 0)
    s = b"**\x18B" + b.hex().encode() + ("%04x" % crc).encode() + b"\r\x8a"
    if t not in (ZFIN, ZACK):
        s += bytes([XON])
    return s


def esc(data):
    out = bytearray()
    for c in data:
        if (c & 0x60) == 0:
            out += bytes([ZDLE, c ^ 0x40])
        else:
            out.append(c)
    return bytes(out)


def binhdr32(t, payload=0):
    b = bytes([t]) + payload.to_bytes(4, "little")
    return b"*\x18C" + esc(b + (zlib.crc32(b) & 0xFFFFFFFF).to_bytes(4, "little"))


def subpacket(data, end, crc32=True):
    if crc32:
        crc = (zlib.crc32(data + bytes([end])) & 0xFFFFFFFF).to_bytes(4, "little")
    else:
        crc = binascii.crc_hqx(data + bytes([end]), 0).to_bytes(2, "big")
    return esc(data) + bytes([ZDLE, end]) + esc(crc)


class Reader:
    def __init__(self, line):
        self.line = line
        self.kind = None

    def esc_byte(self, timeout):
        """One byte of a binary header/data, (value, is_end)."""
        while True:
            c = self.line.getc(timeout)
            if c in (XON, XOFF, XON | 0x80, XOFF | 0x80):
                continue
            if c == ZDLE:
                break
            if (c & 0x60) == 0:
                self.line.unescaped += 1
            if c in (0x7F, 0xFF):
                self.line.raw7fff += 1
            return c, False
        cans = 1
        while True:
            c = self.line.getc(timeout)
            if c == ZDLE:
                cans += 1
                if cans >= 5:
                    raise Cancelled()
                continue
            break
        if c in (ZCRCE, ZCRCG, ZCRCQ, ZCRCW):
            return c, True
        if c == 0x6C:
            return 0x7F, False
        if c == 0x6D:
            return 0xFF, False
        if (c & 0x60) == 0x40:
            return c ^ 0x40, False
        raise ValueError("bad escape %02x" % c)

    def header(self, timeout=10.0):
        """(type, payload, kind); raises Timeout or Cancelled."""
        cans = 0
        while True:
            c = self.line.getc(timeout)
            if c == 0x18:
                cans += 1
                if cans >= 5:
                    raise Cancelled()
                continue
            cans = 0
            if c != ZPAD:
                continue
            c = self.line.getc(timeout)
            while c == ZPAD:
                c = self.line.getc(timeout)
            if c != ZDLE:
                continue
            kind = self.line.getc(timeout)
            try:
                got = self._header_body(kind, timeout)
            except ValueError:
                continue  # garbage that looked like a header start (stale data)
            if got is not None:
                return got

    def _header_body(self, kind, timeout):
        if kind == ord("B"):
            digits = bytes(self.line.getc(timeout) for _ in range(14))
            b = bytes.fromhex(digits.decode())
            if binascii.crc_hqx(b, 0) != 0:
                raise ValueError("bad hex crc")
            if digits.decode() != digits.decode().lower():
                raise ValueError("upper-case hex")
            # CR and LF (0x8A) follow; a following XON is skipped by the readers
            if self.line.getc(timeout) in (0x0D, 0x8D):
                self.line.getc(timeout)
            self.kind = "B"
            return b[0], int.from_bytes(b[1:5], "little"), "B"
        if kind in (ord("A"), ord("C")):
            n = 5 + (4 if kind == ord("C") else 2)
            b = bytes(self.esc_byte(timeout)[0] for _ in range(n))
            if kind == ord("C"):
                if zlib.crc32(b[:5]) & 0xFFFFFFFF != int.from_bytes(b[5:], "little"):
                    raise ValueError("bad crc32 header")
            else:
                if binascii.crc_hqx(b, 0) != 0:
                    raise ValueError("bad crc16 header")
            self.kind = chr(kind)
            return b[0], int.from_bytes(b[1:5], "little"), chr(kind)

    def data(self, timeout=10.0):
        """(bytes, end) of one subpacket, CRC checked by the kind of the last header."""
        out = bytearray()
        while True:
            c, end = self.esc_byte(timeout)
            if end:
                break
            out.append(c)
        n = 4 if self.kind == "C" else 2
        crcb = bytes(self.esc_byte(timeout)[0] for _ in range(n))
        if n == 4:
            ok = zlib.crc32(bytes(out) + bytes([c])) & 0xFFFFFFFF == int.from_bytes(crcb, "little")
        else:
            ok = binascii.crc_hqx(bytes(out) + bytes([c]) + crcb, 0) == 0
        if not ok:
            raise ValueError("bad data crc")
        return bytes(out), c


def run_receiver(line, scen, outdir, opt):
    r = Reader(line)
    res = {"files": [], "zsinit": None, "zfile_info": [], "subpackets": [], "first_zdata": [],
           "zcrc": None, "events": []}
    flags = int(opt.get("flags", str(CANFC32 | CANFDX | CANOVIO)), 0)
    bufsize = int(opt.get("bufsize", "0"))
    silent = scen == "silent"

    def zrinit():
        line.write(hexhdr(ZRINIT, (flags << 24) | bufsize))

    # The sender's start: "rz\r\n" and ZRQINIT.
    t, p, k = r.header()
    res["events"].append("hdr %d" % t)
    zrinit()
    offers = 0
    f = None
    rpos_done = 0
    try:
        while True:
            t, p, k = r.header()
            res["events"].append("hdr %d %d %s" % (t, p, k))
            if t == ZRQINIT:
                zrinit()
            elif t == ZSINIT:
                attn, end = r.data()
                res["zsinit"] = {"flags": p >> 24, "attn": attn.hex(), "end": end}
                line.write(hexhdr(ZACK, 1))
            elif t == ZFILE:
                info, end = r.data()
                name, _, rest = info.partition(b"\0")
                rest = rest.rstrip(b"\0")
                res["zfile_info"].append({"name": name.decode(), "info": rest.decode(),
                                          "payload": p})
                offers += 1
                if silent:
                    time.sleep(float(opt.get("silence", "30")))
                    break
                if scen == "cancel":
                    line.write(bytes([0x18] * 5))
                    line.drain(2)
                    break
                if scen == "abort":
                    line.write(hexhdr(ZABORT))
                    line.drain(2)
                    break
                if scen == "skip" and offers == 1:
                    line.write(hexhdr(ZSKIP))
                    continue
                if scen == "crc" and res["zcrc"] is None:
                    line.write(hexhdr(ZCRC, 0))
                    t2, p2, k2 = r.header()
                    res["zcrc"] = {"type": t2, "value": p2}
                start = int(opt.get("rpos", "0")) if offers == 1 else 0
                f = {"name": name.decode(), "data": bytearray(b"\0" * start), "pos": start}
                line.write(hexhdr(ZRPOS, start))
            elif t == ZDATA:
                res["first_zdata"].append(p)
                if f is None:
                    raise ValueError("ZDATA without file")
                if p != f["pos"]:
                    # stale data after a ZRPOS: read past until the next header
                    continue
                while True:
                    data, end = r.data()
                    if scen == "hangup":
                        os._exit(0)  # the connection drops in the middle of the data
                    res["subpackets"].append(len(data))
                    f["data"][f["pos"]:f["pos"] + len(data)] = data
                    f["pos"] += len(data)
                    if scen == "resync" and rpos_done < 3 and len(res["subpackets"]) >= 3:
                        # ZRPOS at one position, three times: the sender's error count rises
                        rpos_done += 1
                        back = int(opt.get("back", "2048"))
                        line.write(hexhdr(ZRPOS, back))
                        f["pos"] = back
                        del f["data"][back:]
                        break
                    if end == ZCRCW:
                        line.write(hexhdr(ZACK | 0x80, f["pos"]))
                        break
                    if end == ZCRCQ:
                        line.write(hexhdr(ZACK, f["pos"]))
                    if end == ZCRCE:
                        break
            elif t == ZEOF:
                if f is not None and p == f["pos"]:
                    path = os.path.join(outdir, "got_" + os.path.basename(f["name"]))
                    with open(path, "wb") as out:
                        out.write(f["data"])
                    res["files"].append({"name": f["name"], "size": len(f["data"])})
                    f = None
                    zrinit()
            elif t == ZFIN:
                line.write(hexhdr(ZFIN))
                try:
                    a = line.getc(5)
                    b = line.getc(5)
                    res["oo"] = bytes([a, b]).decode("latin1")
                except Timeout:
                    res["oo"] = ""
                break
            elif t == ZNAK:
                pass
    except Cancelled:
        res["cancelled"] = True
    except Timeout:
        res["timeout"] = True
    line.drain(0.5)
    return res


def run_sender(line, scen, outdir, opt):
    r = Reader(line)
    res = {"events": []}
    files = json.loads(opt.get("files", "[]"))
    # wait for the receiver's ZRINIT
    while True:
        t, p, k = r.header(15)
        res["events"].append("hdr %d %x" % (t, p))
        if t == ZRINIT:
            res["zrinit"] = p
            break
    for spec in files:
        content = bytes.fromhex(spec.get("hex", "")) if "hex" in spec else \
            (spec.get("text", "").encode())
        block = spec["name"].encode() + b"\0"
        if spec.get("info") is not None:
            block += spec["info"].encode()
        block += b"\0"
        conv = int(opt.get("conv", "0"))
        while True:
            line.write(binhdr32(ZFILE, conv << 24) + subpacket(block, ZCRCW) + bytes([XON]))
            t, p, k = r.header(15)
            res["events"].append("hdr %d %x" % (t, p))
            if t != ZRINIT:
                break
        if t == ZSKIP:
            res.setdefault("skipped", []).append(spec["name"])
            continue
        if t != ZRPOS:
            res["ended_with"] = t
            line.drain(1)
            return res
        pos = p
        res.setdefault("rpos", []).append(pos)
        line.write(binhdr32(ZDATA, pos))
        chunk = 1024
        i = pos
        while i < len(content):
            piece = content[i:i + chunk]
            if scen == "abort-mid" and spec is files[-1] and i > 0:
                line.write(bytes([0x18] * 10) + bytes([8] * 10))
                line.drain(2)
                res["aborted"] = True
                return res
            end = ZCRCE if i + chunk >= len(content) else ZCRCG
            line.write(subpacket(piece, end))
            i += len(piece)
        if not content:
            line.write(subpacket(b"", ZCRCE))
        if scen == "eof-elsewhere":
            # a ZEOF at another position must not close the file
            line.write(binhdr32(ZEOF, len(content) + 7))
            time.sleep(0.3)
        line.write(binhdr32(ZEOF, len(content)))
        t, p, k = r.header(15)
        res["events"].append("hdr %d %x" % (t, p))
    line.write(hexhdr(ZFIN))
    try:
        while True:
            t, p, k = r.header(5)
            res["events"].append("hdr %d %x" % (t, p))
            if t == ZFIN:
                line.write(b"OO")
                break
    except (Timeout, Cancelled):
        pass
    line.drain(0.3)
    return res


def main():
    role, scen, outdir = sys.argv[1], sys.argv[2], sys.argv[3]
    opt = dict(a.split("=", 1) for a in sys.argv[4:])
    line = Line(outdir)
    try:
        if role == "receive":
            res = run_receiver(line, scen, outdir, opt)
        else:
            res = run_sender(line, scen, outdir, opt)
    except Cancelled:
        res = {"cancelled": True}
    except Timeout:
        res = {"timeout": True}
    except Exception as e:  # recorded for the test to show
        res = {"exception": repr(e)}
    res["unescaped"] = line.unescaped
    res["raw7fff"] = line.raw7fff
    with open(os.path.join(outdir, "result.json"), "w") as out:
        json.dump(res, out)


if __name__ == "__main__":
    main()
