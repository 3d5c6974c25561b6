#!/usr/bin/python3
"""An independent peer for the Monet B/N datagrams, with its own header and body codec.

  terminal --address A --port P --id ID --count N
      Plays the terminal: binds A:P, prints "ready", then for each of N datagrams prints its
      decoding as one JSON line and answers to the sender's address at port P with T echoed,
      R "000", g "py-1.0" and the sub-field u "PYUID01".
  host --address A --port P --protocol B|N --command HEX [--trip TEXT]
      Plays the host: binds 0.0.0.0:P, sends one request to A:P and prints the decoding of the
      answer (or {"timeout": true}) as one JSON line.
  side --address A --port P --answer HEX [--answer HEX ...]
      Plays the terminal's side channel on TCP: listens on A:P, prints "ready", accepts one
      connection, then for each --answer reads one request frame, prints its decoding as one
      JSON line and writes the answer body behind its two-byte big-endian length ("-" for
      no answer).
"""
import argparse
import base64
import json
import socket
import sys
import time
import zlib

FS, GS, STX, ETX = 0x1C, 0x1D, 0x02, 0x03


def encode_body(fields, subs):
    out = bytearray()
    for fid, value in fields:
        out += bytes([FS, ord(fid)]) + value.encode("latin-1")
    if subs:
        out += bytes([FS, ord("9")])
        for sid, value in subs:
            out += bytes([GS, ord(sid)]) + value.encode("latin-1")
    return bytes(out)


def frame(letter, mtype, tid, body):
    stamp = time.strftime("%y%m%d%H%M%S", time.localtime())
    header = "%s%d01%-8.8s%s0000%04XA5A5" % (letter, mtype, tid, stamp, len(body))
    return bytes([STX]) + header.encode("ascii") + body + bytes([ETX])


def decode_body(body):
    """Strict reading: FS id value ..., sub-fields after a closing '9'."""
    fields, subs = [], []
    if not body:
        return fields, subs, True
    if body[0] != FS:
        return fields, subs, False
    parts = body[1:].split(bytes([FS]))
    for i, part in enumerate(parts):
        if not part:
            return fields, subs, False
        if part[0] == ord("9"):
            if i != len(parts) - 1 or len(part) < 3 or part[1] != GS:
                return fields, subs, False
            for sub in part[2:].split(bytes([GS])):
                if not sub:
                    return fields, subs, False
                subs.append([chr(sub[0]), sub[1:].decode("latin-1")])
        else:
            fields.append([chr(part[0]), part[1:].decode("latin-1")])
    return fields, subs, True


def decode(datagram):
    d = {"size": len(datagram)}
    if len(datagram) < 38:
        return d
    h = datagram[1:37].decode("latin-1")
    body = datagram[37:-1]
    fields, subs, ok = decode_body(body)
    d.update({
        "stx": datagram[0] == STX, "etx": datagram[-1] == ETX,
        "protocol": h[0], "type": int(h[1]) if h[1].isdigit() else -1, "fixed01": h[2:4],
        "id": h[4:12], "time": h[12:24], "zeros": h[24:28], "length": h[28:32],
        "lengthOk": h[28:32] == "%04X" % len(body), "magic": h[32:36],
        "fields": fields, "subFields": subs, "bodyOk": ok,
    })
    for sid, value in subs:
        if sid == "F":
            d["trip"] = zlib.decompress(base64.b64decode(value, validate=True), 31).decode("latin-1")
    return d


def bind(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    return s


def terminal(args):
    s = bind(args.address, args.port)
    s.settimeout(10)
    print("ready", flush=True)
    for _ in range(args.count):
        try:
            data, sender = s.recvfrom(65536)
        except socket.timeout:
            print(json.dumps({"timeout": True}), flush=True)
            return 1
        d = decode(data)
        d["senderAddress"] = sender[0]
        print(json.dumps(d), flush=True)
        command = dict(d.get("fields", [])).get("T", "")
        body = encode_body([("T", command), ("R", "000"), ("g", "py-1.0")], [("u", "PYUID01")])
        s.sendto(frame(d.get("protocol", "B"), 1, args.id, body), (sender[0], args.port))
    return 0


def host(args):
    s = bind("0.0.0.0", args.port)
    s.settimeout(3)
    fields = [("T", args.command)]
    subs = []
    if args.trip is not None:
        packer = zlib.compressobj(-1, zlib.DEFLATED, 31, 8)
        subs.append(("F", base64.b64encode(packer.compress(args.trip.encode()) + packer.flush()).decode()))
    s.sendto(frame(args.protocol, 1, "        ", encode_body(fields, subs)), (args.address, args.port))
    try:
        data, sender = s.recvfrom(65536)
    except socket.timeout:
        print(json.dumps({"timeout": True}), flush=True)
        return 1
    d = decode(data)
    d["senderAddress"] = sender[0]
    d["senderPort"] = sender[1]
    print(json.dumps(d), flush=True)
    return 0


def read_exactly(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def side(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((args.address, args.port))
    s.listen(1)
    s.settimeout(10)
    print("ready", flush=True)
    conn, _ = s.accept()
    conn.settimeout(10)
    for answer in args.answer:
        try:
            head = read_exactly(conn, 2)
            if len(head) < 2:
                print(json.dumps({"closed": True}), flush=True)
                return 1
            length = head[0] * 256 + head[1]
            body = read_exactly(conn, length)
        except socket.timeout:
            print(json.dumps({"timeout": True}), flush=True)
            return 1
        d = {"length": length, "lengthOk": len(body) == length}
        if body:
            d["code"] = "%02X" % body[0]
            d["data"] = body[1:].hex().upper()
        print(json.dumps(d), flush=True)
        if answer != "-":
            out = bytes.fromhex(answer)
            conn.sendall(len(out).to_bytes(2, "big") + out)
    conn.close()
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["terminal", "host", "side"])
    p.add_argument("--address", default="127.0.0.2")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--id", default="PYTERM01")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--protocol", default="B")
    p.add_argument("--command", default="80")
    p.add_argument("--trip")
    p.add_argument("--answer", action="append", default=[])
    args = p.parse_args()
    if args.mode == "side":
        return side(args)
    return terminal(args) if args.mode == "terminal" else host(args)


if __name__ == "__main__":
    sys.exit(main())
