"""Clients that vanish or stall, and stops in the middle of transfers, over
real sockets: the server must stay healthy and every stop must end cleanly."""

import ftplib
import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

# Larger than any socket buffers, so a transfer cannot end before the client reads.
HUGE_SIZE = 24 * 1024 * 1024 + 7


def reset_close(sock):
    """Closes a socket with a reset, as a client that vanishes does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# A client "keeps reading" when it never leaves its data connection for as
# long as half of the server's 100 ms wait slice; a loaded machine can
# deschedule the client for longer, and the server then rightly sees a stall.
STEADY_GAP = 0.05
# Attempts at a stop during a steadily read transfer; an attempt in which
# the client could not keep reading proves nothing and is made again.
STEADY_ATTEMPTS = 6


class PacedReader(threading.Thread):
    """Reads a data connection steadily but slowly, until the server closes it,
    noting when each read returned."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.data = bytearray()
        self.error = None
        self.read_times = [time.monotonic()]

    def run(self):
        try:
            while True:
                piece = self.sock.recv(16384)
                self.read_times.append(time.monotonic())
                if not piece:
                    break
                self.data += piece
                time.sleep(0.001)
        except OSError as e:
            self.error = e

    def longest_gap_since(self, began):
        """The longest time between two returned reads that ended after BEGAN."""
        t = self.read_times
        return max((t[i] - t[i - 1] for i in range(1, len(t)) if t[i] > began), default=0.0)


class FaultTest(e2e.ServerCase):
    serve_from_class = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.huge = e2e.pattern(HUGE_SIZE, 9)
        with open(os.path.join(cls.pub, "huge.bin"), "wb") as f:
            f.write(cls.huge)

    def setUp(self):
        self.port = self.host.start()

    def tearDown(self):
        self.host.stop()

    def start_retr(self, ftp, rcvbuf):
        sock = e2e.open_pasv_data(ftp, rcvbuf=rcvbuf)
        self.addCleanup(sock.close)
        self.assertEqual(ftp.sendcmd("RETR /pub/huge.bin"),
                         f"150 Opening BINARY mode data connection for huge.bin "
                         f"({HUGE_SIZE} bytes).")
        return sock

    def set_option(self, key, value, default):
        self.host.ok(f"opt {key} {value}")
        self.addCleanup(self.host.ok, f"opt {key} {default}")

    def assert_served(self):
        ftp = e2e.ftp_login(self.port)
        chunks = []
        self.assertEqual(ftp.retrbinary("RETR /pub/piece+1.bin", chunks.append),
                         "226 Transfer complete.")
        self.assertTrue(b"".join(chunks) == self.files["piece+1.bin"])
        ftp.quit()
        self.assertTrue(self.host.wait_clients(0))

    def test_client_vanishes_mid_transfer(self):
        before = self.host.stats()
        ftp = e2e.ftp_login(self.port)
        sock = self.start_retr(ftp, rcvbuf=65536)
        self.assertTrue(sock.recv(65536))
        reset_close(sock)
        reset_close(ftp.sock)
        ftp.close()
        self.assertTrue(self.host.wait_clients(0), "the session did not end")
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual((delta["files_sent"], delta["aborts"]), (0, 0))
        self.assertLess(delta["bytes_sent"], HUGE_SIZE)
        self.assert_served()

    def test_control_closed_while_data_stalls(self):
        # The data connection stays open and unread; the session must notice
        # the closed control connection long before the data time-out.
        self.set_option("data_timeout_ms", "60000", "30000")
        ftp = e2e.ftp_login(self.port)
        sock = self.start_retr(ftp, rcvbuf=4096)
        ftp.sock.close()
        ftp.close()
        self.assertTrue(self.host.wait_clients(0, timeout=10), "the session did not end")
        sock.settimeout(10)
        self.assertLess(len(e2e.recv_all(sock)), HUGE_SIZE)
        self.assert_served()

    def test_stalled_reader_hits_the_data_timeout(self):
        self.set_option("data_timeout_ms", "1000", "30000")
        before = self.host.stats()
        ftp = e2e.ftp_login(self.port)
        self.addCleanup(e2e.close_quietly, ftp)
        self.start_retr(ftp, rcvbuf=4096)
        with self.assertRaises(ftplib.error_temp) as cm:
            ftp.voidresp()
        self.assertEqual(str(cm.exception), "426 Connection closed; transfer aborted.")
        self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP ok.")
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["files_sent"], 0)
        self.assertTrue(0 < delta["bytes_sent"] < HUGE_SIZE, delta["bytes_sent"])

    def stop_during_a_paced_transfer(self):
        """Stops the server while a client reads a transfer steadily; returns
        the reader, its control connection and when the stop began."""
        ftp = e2e.ftp_login(self.port)
        self.addCleanup(ftp.close)
        reader = PacedReader(self.start_retr(ftp, rcvbuf=65536))
        reader.start()
        self.assertTrue(e2e.wait_until(lambda: len(reader.data) >= 1 << 20, 20))
        self.assertTrue(reader.is_alive(), "the transfer ended before the stop")
        began = time.monotonic()
        self.host.stop(timeout=120)
        reader.join(30)
        self.assertFalse(reader.is_alive())
        return reader, ftp, began

    def test_stop_lets_a_flowing_transfer_finish(self):
        gaps = []
        for attempt in range(STEADY_ATTEMPTS):
            if attempt:
                self.port = self.host.start()
            reader, ftp, began = self.stop_during_a_paced_transfer()
            gaps.append(round(reader.longest_gap_since(began), 3))
            if gaps[-1] < STEADY_GAP:
                break
        else:
            self.fail(f"the client never kept reading through a stop; longest gaps {gaps} s")
        self.assertIsNone(reader.error)
        self.assertTrue(bytes(reader.data) == self.huge, (len(reader.data), gaps))
        self.assertEqual(ftp.getmultiline(), "226 Transfer complete.")
        self.assertEqual(ftp.getmultiline(), "421 Server shutting down.")
        self.assertEqual(ftp.sock.recv(1), b"")
        stats = self.host.stats()
        self.assertEqual((stats["running"], stats["clients"]), (False, 0))

    def test_stop_ends_a_stalled_transfer(self):
        self.set_option("data_timeout_ms", "60000", "30000")
        ftp = e2e.ftp_login(self.port)
        self.addCleanup(ftp.close)
        sock = self.start_retr(ftp, rcvbuf=4096)
        self.assertTrue(sock.recv(4096))
        began = time.monotonic()
        self.host.stop(timeout=30)
        self.assertLess(time.monotonic() - began, 15, "stop waited for the data time-out")
        self.assertEqual(ftp.getmultiline(), "426 Connection closed; transfer aborted.")
        self.assertEqual(ftp.getmultiline(), "421 Server shutting down.")
        self.assertEqual(self.host.stats()["clients"], 0)

    def test_stop_with_idle_sessions(self):
        clients = [e2e.ftp_login(self.port) for _ in range(3)]
        for ftp in clients:
            self.addCleanup(ftp.close)
        self.assertEqual(self.host.clients(), 3)
        self.host.stop(timeout=30)
        for ftp in clients:
            self.assertEqual(ftp.getmultiline(), "421 Server shutting down.")
            self.assertEqual(ftp.sock.recv(1), b"")
        # A restart serves again; session records of the old run are gone.
        self.port = self.host.start()
        self.assert_served()


# Another machine on the client's network, as far as the server can tell.
INTRUDER = "127.0.0.2"
# The passive ports of the intruder tests: the walk goes through all of them.
INTRUDER_SPAN = 4
# How long the client waits for its data connection; the server's own data
# time-out is far longer, so only a set-up jammed by intruders fails here.
CLIENT_CONNECT_TIMEOUT = 5.0


def park(port, count, timeout=0.05):
    """Up to COUNT connections from the intruder's address to PORT, kept open
    and never read; the ones that got through."""
    parked = []
    for _ in range(count):
        s = socket.socket()
        s.bind((INTRUDER, 0))
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", port))
            parked.append(s)
        except OSError:
            s.close()
    return parked


class Parker(threading.Thread):
    """An intruder that keeps trying every passive port of the range and
    keeps every connection it gets, until stopped."""

    def __init__(self, ports):
        super().__init__(daemon=True)
        self.ports = ports
        self.parked = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            for p in self.ports:
                self.parked += park(p, 2, timeout=0.01)
            time.sleep(0.002)

    def stop(self):
        self.done.set()
        self.join(10)
        for s in self.parked:
            s.close()


class PassiveIntruderTest(e2e.ServerCase):
    """Connections from another address to a session's passive ports never
    keep the client from its transfer."""
    serve_from_class = False

    def setUp(self):
        try:
            with socket.socket() as s:
                s.bind((INTRUDER, 0))
        except OSError as e:
            self.skipTest(f"no second loopback address: {e}")
        self.lo = e2e.free_port_run(INTRUDER_SPAN)
        self.ports = range(self.lo, self.lo + INTRUDER_SPAN)
        self.port = self.host.start("127.0.0.1", 0, self.lo, self.lo + INTRUDER_SPAN - 1)

    def tearDown(self):
        self.host.stop()

    def test_intruders_parked_before_the_client_connects(self):
        before = self.host.stats()
        ftp = self.login()
        ftp.voidcmd("TYPE I")
        _, dport = ftplib.parse227(ftp.sendcmd("PASV"))
        parked = park(dport, 3)
        for s in parked:
            self.addCleanup(s.close)
        self.assertTrue(parked, "no intruder got through")
        # The client connects only once the intruders sit in the queue; its
        # connection, made before RETR, is the one the transfer uses.
        time.sleep(0.3)
        data = socket.create_connection(("127.0.0.1", dport), timeout=CLIENT_CONNECT_TIMEOUT)
        self.addCleanup(data.close)
        self.assertTrue(ftp.sendcmd("RETR /pub/piece.bin").startswith("150 "))
        self.assertTrue(e2e.recv_all(data) == self.files["piece.bin"])
        self.assertEqual(ftp.voidresp(), "226 Transfer complete.")
        for s in parked:
            s.settimeout(CLIENT_CONNECT_TIMEOUT)
            self.assertEqual(s.recv(1), b"", "an intruder was served")
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["data_peer_refused"], len(parked))

    def test_intruder_on_every_next_port(self):
        parker = Parker(self.ports)
        parker.start()
        self.addCleanup(parker.stop)
        ftp = self.login()
        ftp.voidcmd("TYPE I")
        # Each download takes the next port of the walk, where the intruder
        # is already knocking; the client takes its time to connect.
        for name in ("piece.bin", "small.txt", "piece+1.bin", "nested/mid.txt", "piece.bin"):
            _, dport = ftplib.parse227(ftp.sendcmd("PASV"))
            time.sleep(0.2)
            with socket.create_connection(("127.0.0.1", dport),
                                          timeout=CLIENT_CONNECT_TIMEOUT) as data:
                self.assertTrue(ftp.sendcmd(f"RETR /pub/{name}").startswith("150 "), name)
                self.assertTrue(e2e.recv_all(data) == self.files[name], name)
            self.assertEqual(ftp.voidresp(), "226 Transfer complete.", name)
        self.assertGreater(len(parker.parked), 0, "the intruder never got through")

if __name__ == "__main__":
    unittest.main(verbosity=2)
