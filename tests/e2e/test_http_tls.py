"""HTTPS on the HTTP port, in a build with TLS: curl and Python's ssl
clients over the FTPS identity beside plain requests on the same port, the
body in full TLS records, a stalled handshake freed within the head's time
limit, and the redirect of plain requests where TLS is required."""

import http.client
import os
import re
import socket
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402
from test_ftps import need_tls_build  # noqa: E402
from test_http import AUTH, HEAD_TIME_S, HttpCase, exchange, status_codes  # noqa: E402

# The largest TLS 1.3 record: 16 KiB of data, its content type and the tag.
FULL_RECORD = 16384 + 1 + 16
APPLICATION_DATA = 23


class HttpsCase(HttpCase):
    """The standard tree over HTTP with the option tls set; the server's
    certificate is written to cert.pem for the clients."""

    http_options = {"tls": "on"}

    @classmethod
    def setUpClass(cls):
        need_tls_build()
        super().setUpClass()
        cls.cert = os.path.join(cls.tmp, "cert.pem")
        with open(cls.cert, "w") as f:
            f.write(cls.host.stats()["tls_cert"])

    def context(self):
        return ssl.create_default_context(cafile=self.cert)

    def https(self):
        c = http.client.HTTPSConnection("localhost", self.http_port, timeout=15,
                                        context=self.context())
        self.addCleanup(c.close)
        return c

    def tls_socket(self):
        raw = socket.create_connection(("127.0.0.1", self.http_port), timeout=15)
        s = self.context().wrap_socket(raw, server_hostname="localhost")
        self.addCleanup(s.close)
        return s

    def curl(self, *args):
        return e2e.run(["curl", "-sS", "--max-time", "60", "--cacert", self.cert, *args],
                       env=e2e.client_env(self.tmp))


def read_all(s, timeout=15.0):
    """Every byte from S until the server ends the stream."""
    out, deadline = b"", time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            piece = s.recv(65536)
        except (ConnectionResetError, ssl.SSLError, socket.timeout):
            break
        if not piece:
            break
        out += piece
    return out


class HttpsTest(HttpsCase):

    def test_curl_https_and_plain_on_one_port(self):
        e2e.need_program("curl")
        before = self.host.stats()
        url = f"https://localhost:{self.http_port}/pub/big.bin"
        r = self.curl("-u", f"{e2e.USER}:{e2e.PASSWORD}", url)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout == self.files["big.bin"])
        r = self.curl("-u", f"{e2e.USER}:{e2e.PASSWORD}", self.url("/pub/small.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.files["small.txt"])
        # A client that does not trust the certificate is refused by itself.
        r = e2e.run(["curl", "-sS", "--max-time", "60", url], env=e2e.client_env(self.tmp))
        self.assertNotEqual(r.returncode, 0)
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["tls_handshakes"], 1)
        self.assertEqual(delta["tls_handshake_failures"], 1)
        self.assertEqual(delta["http_login_ok"], 2)
        for key in ("accepted", "login_ok", "bytes_sent", "files_sent"):
            self.assertEqual(delta[key], 0, key)

    def test_ranges_over_records(self):
        c = self.https()
        body = self.files["big.bin"]
        # Spans that begin and end on both sides of the 16 KiB record.
        for first, last in ((0, 0), (16383, 16384), (16385, 65537), (3 * 16384 + 7, len(body) - 1)):
            c.request("GET", "/pub/big.bin", headers={"Authorization": AUTH,
                                                      "Range": f"bytes={first}-{last}"})
            r = c.getresponse()
            got = r.read()
            self.assertEqual(r.status, 206, (first, last))
            self.assertEqual(r.getheader("Content-Range"), f"bytes {first}-{last}/{len(body)}")
            self.assertTrue(got == body[first:last + 1], (first, last))
        c.request("GET", "/pub/big.bin", headers={"Authorization": AUTH,
                                                  "Range": f"bytes={len(body)}-"})
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 416)

    def test_keep_alive_and_pipelined(self):
        s = self.tls_socket()
        names = ("small.txt", "piece.bin", "piece+1.bin", "empty.dat")
        s.sendall(b"".join(f"GET /pub/{n} HTTP/1.1\r\nHost: localhost\r\nAuthorization: {AUTH}"
                           "\r\n\r\n".encode() for n in names)
                  + b"GET /pub/small.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close"
                  + f"\r\nAuthorization: {AUTH}\r\n\r\n".encode())
        raw = read_all(s)
        self.assertEqual(status_codes(raw), [200] * (len(names) + 1))
        bodies = re.split(rb"HTTP/1\.1 200 OK\r\n.*?\r\n\r\n", raw, flags=re.S)[1:]
        self.assertEqual(bodies, [self.files[n] for n in names] + [self.files["small.txt"]])

    def test_body_in_full_records(self):
        """The raw records a client receives: every one of the body but the
        last carries 16 KiB."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.context().wrap_bio(incoming, outgoing, server_hostname="localhost")
        raw = socket.create_connection(("127.0.0.1", self.http_port), timeout=15)
        self.addCleanup(raw.close)
        sizes = []

        def pump(until):
            while True:
                try:
                    return until()
                except ssl.SSLWantReadError:
                    raw.sendall(outgoing.read())
                    piece = raw.recv(65536)
                    if not piece:
                        raise EOFError
                    incoming.write(piece)
                    sizes.append(piece)

        pump(tls.do_handshake)
        sizes.clear()
        tls.write(f"GET /pub/big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  f"Authorization: {AUTH}\r\n\r\n".encode())
        raw.sendall(outgoing.read())
        stream = b""
        while True:
            try:
                piece = raw.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            stream += piece
        records, at = [], 0
        while at + 5 <= len(stream):
            kind, length = stream[at], int.from_bytes(stream[at + 3:at + 5], "big")
            records.append((kind, length))
            at += 5 + length
        data = [n for kind, n in records if kind == APPLICATION_DATA]
        big = len(self.files["big.bin"])
        full = [n for n in data if n == FULL_RECORD]
        # The head and the end of the body (and session tickets, close_notify)
        # may take short records; the body's 16 KiB pieces each fill one.
        self.assertGreaterEqual(len(full), big // 16384 - 2, data[:10])

    def test_stalled_handshake_freed(self):
        """A handshake begun and stalled, and a connection that sends
        nothing, are closed without a byte once the first head's time is up."""
        before = self.host.stats()
        stalled = []
        for opening in (b"\x16\x03\x01", b""):
            s = socket.create_connection(("127.0.0.1", self.http_port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(opening)
            stalled.append(s)
        self.assertTrue(e2e.wait_until(lambda: self.host.stats()["http_clients"] == 2, 10))
        for s in stalled:
            s.settimeout(HEAD_TIME_S + 10)
            try:
                self.assertEqual(s.recv(4096), b"")
            except ConnectionResetError:
                pass
        self.assertTrue(e2e.wait_until(lambda: self.host.stats()["http_clients"] == 0, 10))
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["tls_handshake_failures"], 1)
        self.assertEqual(delta["tls_handshakes"], 0)
        self.assertEqual(delta["http_header_timeouts"], 0)
        c = self.https()
        c.request("GET", "/pub/small.txt", headers={"Authorization": AUTH})
        self.assertEqual(c.getresponse().status, 200)


class HttpsRequiredTest(HttpsCase):

    http_options = {"tls": "required"}

    def test_plain_request_redirected(self):
        port = self.http_port
        local, ip = f"localhost:{port}", f"127.0.0.1:{port}"
        # (request target, Host field or None, Location expected)
        cases = (
            ("/pub/small.txt?download", "localhost", f"https://{local}/pub/small.txt?download"),
            ("/pub/", ip, f"https://{ip}/pub/"),
            (f"http://{local}/pub?json", "localhost", f"https://{local}/pub?json"),
            (f"http://{local}", "localhost", f"https://{local}/"),
            ("/nosuch/../../x", "localhost", f"https://{local}/nosuch/../../x"),
            ("/pub/", None, f"https://{ip}/pub/"),
        )
        before = self.host.stats()
        for target, host, location in cases:
            head = f"GET {target} HTTP/1.{1 if host else 0}\r\nAuthorization: {AUTH}\r\n"
            if host:
                head += f"Host: {host}\r\n"
            # A second request behind it is never answered.
            raw = exchange(port, ((head + "\r\n") * 2).encode())
            self.assertEqual(status_codes(raw), [308], (target, raw))
            self.assertIn(f"\r\nLocation: {location}\r\n".encode(), raw, target)
            self.assertIn(b"\r\nConnection: close\r\n", raw, target)
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["http_responses_3xx"], len(cases))
        # Credentials sent in the clear are never checked.
        self.assertEqual(delta["http_login_ok"] + delta["http_login_failed"], 0)

    def test_foreign_host_refused_not_redirected(self):
        raw = exchange(self.http_port, b"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n")
        self.assertEqual(status_codes(raw), [421])

    def test_curl_follows_to_https(self):
        e2e.need_program("curl")
        before = self.host.stats()
        r = self.curl("-L", "--location-trusted", "-u", f"{e2e.USER}:{e2e.PASSWORD}",
                      f"http://localhost:{self.http_port}/pub/piece+1.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout == self.files["piece+1.bin"])
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["http_login_ok"], 1)
        self.assertEqual(delta["tls_handshakes"], 1)


if __name__ == "__main__":
    unittest.main()
