"""The client limit, the idle limit and start failures, over real sockets."""

import ftplib
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402


class ClientLimitTest(e2e.ServerCase):
    options = {"max_clients": "1"}

    def test_second_client_is_turned_away(self):
        before = self.host.stats()
        first = self.login()
        self.assertEqual(self.host.clients(), 1)
        got = e2e.read_until_close("127.0.0.1", self.port)
        self.assertEqual(got, b"421 Too many connections.\r\n")
        self.assertEqual(first.sendcmd("NOOP"), "200 NOOP ok.")
        first.quit()
        self.assertTrue(self.host.wait_clients(0))
        # Once the first session has ended, the next client is served.
        third = self.login()
        self.assertEqual(third.pwd(), "/")
        third.quit()
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual((delta["accepted"], delta["refused_full"]), (2, 1))

    def test_limit_is_read_for_every_connection(self):
        first = self.login()
        self.host.ok("opt max_clients 2")
        self.addCleanup(self.host.ok, "opt max_clients 1")
        second = self.login()
        self.assertEqual(self.host.clients(), 2)
        self.assertEqual(e2e.read_until_close("127.0.0.1", self.port),
                         b"421 Too many connections.\r\n")
        second.quit()
        first.quit()
        self.assertTrue(self.host.wait_clients(0))


class IdleLimitTest(e2e.ServerCase):
    options = {"idle_timeout_ms": "300"}

    def test_silent_client_times_out(self):
        before = self.host.stats()
        got = e2e.read_until_close("127.0.0.1", self.port)
        self.assertEqual(got, f"220 {e2e.BANNER}\r\n421 Timeout.\r\n".encode())
        self.assertTrue(self.host.wait_clients(0))
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["idle_timeouts"], 1)


class LoginLimitTest(e2e.ServerCase):
    """Connections that never log in cannot keep a newcomer out."""
    options = {"login_timeout_ms": "500"}
    HOLDERS = 16  # the default client limit

    def test_newcomer_gets_in_past_clients_that_never_log_in(self):
        before = self.host.stats()
        holders = []
        for i in range(self.HOLDERS):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            self.addCleanup(s.close)
            self.assertEqual(e2e.read_line(s), f"220 {e2e.BANNER}")
            kind = ("silent", "user", "noop")[i % 3]
            if kind == "user":
                s.sendall(b"USER alice\r\n")
                self.assertEqual(e2e.read_line(s), "331 Please specify the password.")
            holders.append((kind, s))
        self.assertEqual(self.host.clients(), self.HOLDERS)
        # The newcomer tries again whenever it is turned away, while the
        # holders that send NOOP keep sending it.
        newcomer = None
        for _ in range(100):
            for kind, s in holders:
                if kind == "noop":
                    try:
                        s.sendall(b"NOOP\r\n")
                    except OSError:
                        pass
            c = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            if e2e.read_line(c) == f"220 {e2e.BANNER}":
                newcomer = c
                break
            c.close()
            time.sleep(0.1)
        self.assertIsNotNone(newcomer, "the newcomer was turned away for 10 s")
        self.addCleanup(newcomer.close)
        newcomer.sendall(f"USER {e2e.USER}\r\nPASS {e2e.PASSWORD}\r\n".encode())
        self.assertEqual(e2e.read_line(newcomer), "331 Please specify the password.")
        self.assertEqual(e2e.read_line(newcomer), "230 Login successful (read-only).")
        # Every holder was told, whatever it sent; the logged-in newcomer
        # outlives the login limit.
        for kind, s in holders:
            lines = []
            while not lines or lines[-1]:
                lines.append(e2e.read_line(s))
            self.assertEqual(lines[-2:], ["421 Timeout.", ""], kind)
        time.sleep(0.7)
        newcomer.sendall(b"NOOP\r\n")
        self.assertEqual(e2e.read_line(newcomer), "200 NOOP ok.")
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["idle_timeouts"], self.HOLDERS)


# The passive ports of the fixed-port start.
PASV_SPAN = 10


class StartTest(e2e.ServerCase):
    serve_from_class = False

    def tearDown(self):
        self.host.stop()

    def test_start_failures_leave_the_server_idle(self):
        port = self.host.start()
        self.assertEqual(self.host.cmd("start 127.0.0.1 0 0 0"),
                         f"err -4 start: already running on port {port}")
        self.host.stop()
        self.assertEqual(self.host.ok("port"), "0")
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            taken = busy.getsockname()[1]
            answer = self.host.cmd(f"start 127.0.0.1 {taken} 0 0")
            self.assertTrue(answer.startswith(
                f"err -5 start: cannot listen on 127.0.0.1:{taken} ("), answer)
            self.assertEqual(self.host.ok("port"), "0")
        self.assertEqual(self.host.cmd("start nowhere 0 0 0"),
                         "err -1 start: nowhere is not an IP address")
        # A fixed port and a passive range work right after the failures.
        port = e2e.free_port_run(1 + PASV_SPAN)
        lo, hi = port + 1, port + PASV_SPAN
        self.assertEqual(self.host.start("-", port, lo, hi), port)
        stats = self.host.stats()
        self.assertEqual((stats["running"], stats["port"]), (True, port))
        ftp = e2e.ftp_login(port)
        _, data_port = ftplib.parse227(ftp.sendcmd("PASV"))
        self.assertTrue(lo <= data_port <= hi, (data_port, lo, hi))
        ftp.quit()
        self.host.stop()
        stats = self.host.stats()
        self.assertEqual((stats["running"], stats["port"], stats["clients"]), (False, 0, 0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
