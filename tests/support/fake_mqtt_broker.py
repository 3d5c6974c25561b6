"""Fake MQTT broker for connection tests, on a free loopback port.

Usage: fake_mqtt_broker.py MODE [CODE]
  connack CODE  answer every CONNECT with CONNACK and that return code
  silent        accept and never answer
  drop          answer CONNACK 0, then close the connection
Prints the port on its first line, then "CONNECT" for every CONNECT read.
Ends when its standard input closes (the test that started it is gone).
"""
import os
import socket
import sys
import threading

mode = sys.argv[1]
code = int(sys.argv[2]) if len(sys.argv) > 2 else 0
lock = threading.Lock()


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_packet(conn):
    first = recv_exact(conn, 1)[0]
    length, shift = 0, 0
    while True:
        b = recv_exact(conn, 1)[0]
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return first, recv_exact(conn, length)


def drain(conn):
    while conn.recv(4096):
        pass


def serve(conn):
    with conn:
        try:
            first, _ = read_packet(conn)
            if first >> 4 != 1:
                return
            say("CONNECT")
            if mode == "silent":
                drain(conn)
                return
            conn.sendall(bytes([0x20, 0x02, 0x00, code & 0xFF]))
            if mode == "drop":
                return
            drain(conn)
        except (OSError, EOFError):
            pass


def watch_stdin():
    while sys.stdin.buffer.read(1):
        pass
    os._exit(0)


srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
say(str(srv.getsockname()[1]))
threading.Thread(target=watch_stdin, daemon=True).start()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
