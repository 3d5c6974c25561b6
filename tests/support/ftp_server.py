#!/usr/bin/python3
"""Loopback FTP / explicit FTPS server for the FTP client tests (pyftpdlib).

Prints "PORT <n>" on stdout once it listens on 127.0.0.1 (port chosen by the kernel) and
serves until it is killed. Every command received is appended to the --log file, one line
each (the argument of PASS masked), so a test can see what the client sent.

Variants (--variant):
  normal     plain pyftpdlib behaviour
  nosize     SIZE refused (with --size-reply, default "550 SIZE not allowed.")
  fixedlist  LIST answers the bytes of --list-file whatever the directory
  dropdata   RETR sends only the first half of the file
  slow       every reply is sent --delay-ms milliseconds late
"""
import argparse
import logging
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--home", required=True)
parser.add_argument("--user", default="user")
parser.add_argument("--password", default="secret")
parser.add_argument("--log", required=True)
parser.add_argument("--variant", default="normal",
                    choices=["normal", "nosize", "fixedlist", "dropdata", "slow"])
parser.add_argument("--delay-ms", type=int, default=200)
parser.add_argument("--size-reply", default="550 SIZE not allowed.")
parser.add_argument("--list-file")
parser.add_argument("--cert", help="server certificate chain (PEM); enables explicit TLS")
parser.add_argument("--key", help="server private key (PEM)")
parser.add_argument("--client-ca", help="require a client certificate issued by this CA")
args = parser.parse_args()

logging.basicConfig(level=int(os.environ.get("FTP_TEST_LOGLEVEL", logging.CRITICAL)))
log = open(args.log, "a", buffering=1)


def record(text):
    log.write(text + "\n")
    log.flush()


class Logging:
    def pre_process_command(self, line, cmd, arg):
        record("PASS ****" if cmd == "PASS" else line)
        return super().pre_process_command(line, cmd, arg)


class NoSize:
    def ftp_SIZE(self, path):
        self.respond(args.size_reply)


class FixedList:
    def ftp_LIST(self, path):
        with open(args.list_file, "rb") as f:
            data = f.read()
        self.push_dtp_data(data, isproducer=False, cmd="LIST")
        return path


class DropData:
    def ftp_RETR(self, file):
        try:
            with open(file, "rb") as f:
                data = f.read()
        except OSError as err:
            self.respond("550 %s." % err.strerror)
            return
        self.push_dtp_data(data[:len(data) // 2], isproducer=False, cmd="RETR")
        return file


class Slow:
    def respond(self, resp, *rest, **kw):
        time.sleep(args.delay_ms / 1000.0)
        return super().respond(resp, *rest, **kw)


base = FTPHandler
if args.cert:
    from OpenSSL import SSL

    base = TLS_FTPHandler
    ctx = SSL.Context(SSL.TLS_METHOD)
    # TLS 1.2 at most: over TLS 1.3 this pyftpdlib now and then stores an upload short under
    # load and still answers 226 (libcurl leaves the post-handshake session tickets unread on
    # an upload's data connection, and its close may then reset the connection).
    ctx.set_max_proto_version(SSL.TLS1_2_VERSION)
    ctx.use_certificate_chain_file(args.cert)
    ctx.use_privatekey_file(args.key or args.cert)
    if args.client_ca:
        ctx.load_verify_locations(args.client_ca)
        # libcurl resumes the control connection's TLS session on the data connection;
        # with client verification OpenSSL refuses that without a session id context.
        ctx.set_session_id(b"ftp-test")

        def verify(conn, x509, errno, depth, ok):
            if depth == 0:
                record("CLIENTCERT %s %s" % (x509.get_subject().CN, "ok" if ok else "rejected"))
            return ok

        ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, verify)
    TLS_FTPHandler.ssl_context = ctx

    class TLSDataHandler(TLS_DTPHandler):
        # libcurl starts the TLS handshake on the data connection right after EPSV, before it
        # sends the transfer command; pyftpdlib 1.5 would close such a connection as unused.
        def readable(self):
            if self._ssl_accepting or self._ssl_want_read:
                return True
            if not self.receive and not self._initialized:
                return False
            return super().readable()

    TLS_FTPHandler.dtp_handler = TLSDataHandler
    TLS_FTPHandler.tls_control_required = True
    TLS_FTPHandler.tls_data_required = True

mixins = {"normal": (), "nosize": (NoSize,), "fixedlist": (FixedList,), "dropdata": (DropData,), "slow": (Slow,)}
Handler = type("Handler", (Logging,) + mixins[args.variant] + (base,), {})

authorizer = DummyAuthorizer()
authorizer.add_user(args.user, args.password, args.home, perm="elradfmwMT")
Handler.authorizer = authorizer
Handler.banner = "test server ready"
Handler.auth_failed_timeout = 0  # no pause after a wrong password

server = FTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.socket.getsockname()[1], flush=True)
try:
    server.serve_forever(handle_exit=False)
except KeyboardInterrupt:
    pass
sys.exit(0)
