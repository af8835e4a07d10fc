"""The protected control connection against the real server, in a build
with TLS: handshakes before login end at the login limit however the client
stalls or trickles them, and ABOR stops a protected download that the client
takes as fast as the server encrypts it."""

import os
import socket
import ssl
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402
from test_ftps import client_context, need_tls_build, tls_login  # noqa: E402

LOGIN_TIMEOUT_MS = 500
DATA_TIMEOUT_MS = 20000
# A session cut by the login limit ends long before this; one held for the
# data time-out does not.
HOLD_BOUND_S = DATA_TIMEOUT_MS / 1000 / 2


def client_hello():
    """The first flight of a TLS client: the bytes of its ClientHello."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context().wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class LoginLimitOverHandshakeTest(e2e.ServerCase):
    """A session that has not logged in is held no longer than its login limit
    by a handshake it stalls or trickles; the cut ends it without a reply and
    counts as the login limit does."""

    options = {"tls": "on", "login_timeout_ms": str(LOGIN_TIMEOUT_MS),
               "data_timeout_ms": str(DATA_TIMEOUT_MS)}

    @classmethod
    def setUpClass(cls):
        need_tls_build()
        super().setUpClass()

    def held_for(self, auth_after_s, every_s):
        """Sends AUTH TLS AUTH_AFTER_S seconds after the greeting, then the
        ClientHello one byte every EVERY_S seconds (nothing when None) until
        the server closes the connection, for at most HOLD_BOUND_S from the
        greeting: the seconds from the greeting to the end, and the bytes
        that came after the 234."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        self.assertTrue(e2e.read_line(s).startswith("220"))
        greeted = time.monotonic()
        time.sleep(auth_after_s)
        s.sendall(b"AUTH TLS\r\n")
        self.assertTrue(e2e.read_line(s).startswith("234"))
        hello = client_hello() if every_s else b""
        s.settimeout(min(every_s or 0.05, 0.05))
        rest, sent, next_byte = b"", 0, time.monotonic()
        while time.monotonic() - greeted < HOLD_BOUND_S:
            try:
                if sent < len(hello) and time.monotonic() >= next_byte:
                    s.sendall(hello[sent:sent + 1])
                    sent += 1
                    next_byte += every_s
                piece = s.recv(4096)
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                break
            if not piece:
                break
            rest += piece
        return time.monotonic() - greeted, rest

    def test_handshakes_end_at_the_login_limit(self):
        cases = (
            ("stalled after AUTH TLS", 0.0, None),
            ("ClientHello at one byte a second", 0.0, 1.0),
            ("ClientHello at twenty bytes a second", 0.0, 0.05),
            ("AUTH TLS just before the login limit", LOGIN_TIMEOUT_MS / 1000 * 0.8, None),
        )
        for name, auth_after_s, every_s in cases:
            with self.subTest(name):
                before = self.host.stats()
                held, rest = self.held_for(auth_after_s, every_s)
                self.assertLess(held, HOLD_BOUND_S, f"{name}: held for {held:.1f} s")
                self.assertEqual(rest, b"", name)
                self.assertTrue(self.host.wait_clients(0), name)
                delta = e2e.stat_delta(before, self.host.stats())
                self.assertEqual(delta["idle_timeouts"], 1, name)
                self.assertEqual(delta["tls_handshake_failures"], 1, name)

    def test_logged_in_session_keeps_the_data_time_out(self):
        # After login the limit no longer applies: a protected session that
        # lives past it downloads as before.
        ftp = tls_login(self.port)
        self.addCleanup(e2e.close_quietly, ftp)
        time.sleep(2 * LOGIN_TIMEOUT_MS / 1000)
        out = bytearray()
        ftp.retrbinary("RETR /pub/small.txt", out.extend)
        self.assertTrue(bytes(out) == self.files["small.txt"])


BIG = 64 << 20
ABOR_TRIES = 5
READ_BEFORE_ABOR = 1 << 20
ABORT_REPLIES = ["426 Connection closed; transfer aborted.", "226 ABOR successful."]


def aborted_download(port, path):
    """A protected download (ftplib's FTP_TLS, PROT P) of PATH that sends
    ABOR once it has read READ_BEFORE_ABOR bytes and reads on until the data
    connection ends: the bytes received and the next two replies."""
    ftp = tls_login(port)
    try:
        ftp.voidcmd("TYPE I")
        data = ftp.transfercmd(f"RETR {path}")
        got = 0
        aborted = False
        try:
            while True:
                piece = data.recv(1 << 20)
                if not piece:
                    break
                got += len(piece)
                if not aborted and got >= READ_BEFORE_ABOR:
                    aborted = True
                    ftp.sock.sendall(b"ABOR\r\n")
        except (ssl.SSLError, OSError):
            pass  # the server may drop the data connection without close_notify
        data.close()
        return got, [ftp.getline(), ftp.getline()]
    finally:
        e2e.close_quietly(ftp)


class AborUnderProtPTest(e2e.ServerCase):
    """ABOR during a protected download that the client reads as fast as it
    can ends the transfer early, with the abort replies, on every try."""

    options = {"tls": "on"}

    @classmethod
    def setUpClass(cls):
        need_tls_build()
        super().setUpClass()
        cls.big = os.path.join(tempfile.mkdtemp(prefix="big-", dir=cls.tmp), "big.bin")
        with open(cls.big, "wb") as f:
            f.truncate(BIG)
        cls.host.ok(f"root big {cls.big}")

    def test_abor_ends_the_transfer_every_time(self):
        before = self.host.stats()
        for attempt in range(ABOR_TRIES):
            got, replies = aborted_download(self.port, "/big")
            self.assertLess(got, BIG, f"try {attempt}: the whole file was sent; {replies}")
            self.assertEqual(replies, ABORT_REPLIES, f"try {attempt}")
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["aborts"], ABOR_TRIES)
        self.assertEqual(delta["files_sent"], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
