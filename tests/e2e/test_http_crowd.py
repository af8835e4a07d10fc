"""Hostile neighbours of the HTTP front end at its connection limit: idle
kept-alive connections and slow request heads cannot keep a newcomer out,
while responses under way are never cut to make room."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_http  # noqa: E402
import vidave_e2e as e2e  # noqa: E402

LIMIT = 6
SMALL = b"GET /pub/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
# Ways of holding a place without asking for anything: kept alive after an
# answer, a head begun, a head sent but for its last line, nothing sent.
HOLDERS = {
    "kept alive": SMALL,
    "head begun": b"GET /pub/small.txt HTTP/1.1\r\nHost: loc",
    "head unfinished": b"GET /pub/small.txt HTTP/1.1\r\nHost: localhost\r\n",
    "silent": b"",
}


def answer_of(s, body, timeout=10.0):
    """The status line of the response on S, read up to its BODY."""
    s.settimeout(timeout)
    got = test_http.read_response(s, body, timeout)
    return got.split(b"\r\n", 1)[0].decode("latin-1")


def closed(s, timeout=10.0):
    """Whether the server closed S (what it still sends is read first)."""
    s.settimeout(timeout)
    try:
        while s.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


class HttpCrowdTest(test_http.HttpCase):
    """A limit of LIMIT connections; anonymous logins."""

    users = ()
    http_options = {"http_max_clients": str(LIMIT)}

    def setUp(self):
        # Connections of the test before may still be ending.
        self.assertTrue(e2e.wait_until(lambda: self.host.stats()["http_clients"] == 0, 20))

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.http_port), timeout=10)
        self.addCleanup(s.close)
        return s

    def hold(self, data):
        """A connection that holds a place after sending DATA."""
        s = self.connect()
        s.sendall(data)
        if data == SMALL:
            self.assertEqual(answer_of(s, self.files["small.txt"]), "HTTP/1.1 200 OK")
        return s

    def newcomer(self):
        """A connection that was answered and is kept alive: (it, status line)."""
        s = self.connect()
        s.sendall(SMALL)
        return s, answer_of(s, self.files["small.txt"])

    def test_waiting_connections_make_room_oldest_first(self):
        for kind, data in HOLDERS.items():
            with self.subTest(kind):
                self.assertTrue(
                    e2e.wait_until(lambda: self.host.stats()["http_clients"] == 0, 20))
                held = []
                try:
                    self.newcomers_take_places_of(data, held)
                finally:
                    for s in held:
                        s.close()

    def newcomers_take_places_of(self, data, held):
        """Fills the limit with connections that sent DATA, then lets two
        newcomers in; every connection made goes into HELD."""
        for _ in range(LIMIT):
            held.append(self.hold(data))
            # Each place is taken before the next connection comes.
            e2e.wait_until(lambda: self.host.stats()["http_clients"] == len(held), 10)
        before = self.host.stats()
        # Each newcomer stays, so that the next one needs room again.
        for n in range(2):
            s, status = self.newcomer()
            held.append(s)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertTrue(closed(held[n]), f"holder {n} is still open")
        self.assertEqual(e2e.stat_delta(before, self.host.stats())["http_refused_full"], 0)

    def test_responses_under_way_are_not_cut(self):
        downloads = []
        for _ in range(LIMIT):
            s = socket.socket()
            self.addCleanup(s.close)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", self.http_port))
            s.sendall(b"GET /pub/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            s.recv(1)  # its response has begun
            downloads.append(s)
        # Nobody waits for a request: the newcomer is turned away.
        before = self.host.stats()
        raw = test_http.exchange(self.http_port, SMALL)
        self.assertTrue(raw.startswith(b"HTTP/1.1 503 "), raw[:200])
        self.assertIn(b"\r\nRetry-After: ", raw)
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual((delta["http_refused_full"], delta["refused_full"]), (1, 0))
        for s in downloads:
            body = test_http.read_response(s, self.files["big.bin"], 60)
            self.assertTrue(body.endswith(self.files["big.bin"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
