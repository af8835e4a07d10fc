"""Bursts of connections while the server's descriptor table is full.

The host runs under a descriptor limit of 64 with twenty sessions busy with
downloads, so that the table is full, and bursts of 300 connections arrive,
2000 a second.
Every connection must be answered, by a greeting or by "421 Too many
connections.", without being left in the listener's queue: the test runs in
a network namespace of its own whose listeners queue at most 128
connections, as many phones' kernels do, and the namespace's count of
connections dropped from a full queue must not grow. A loaded machine that
holds the whole server back for a tenth of a second overfills the queue as
well: bursts that lost connections so are made again, a few times, and the
test fails only when every round of them lost some, as it does with an
acceptor that leaves the queue unserved. The test re-runs itself in that
namespace; without the rights to make one it is skipped."""

import ftplib
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

IN_NAMESPACE = "VIDAVE_BURSTS_IN_NAMESPACE"
LIMIT = 64
BUSY = 20
BURSTS = 3
BURST = 300
ROUNDS = 3  # rounds of BURSTS bursts at most, until one loses no connection
# Connections a second within a burst: a tenth of a second at that rate
# overfills the queue, so a listener left unserved that long shows, while a
# served one has ample time for each connection.
RATE = 2000
QUEUE = 128
ANSWER_TIMEOUT = 30.0
FULL_LINE = "421 Too many connections."


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def start_download(port):
    """A logged-in session that has begun to send big.bin to a client who
    does not read; the session holds its control and data connections and
    the open file. None when the full table refused a step of it."""
    ftp = ftplib.FTP(timeout=10)
    data = socket.socket()
    try:
        ftp.connect("127.0.0.1", port)
        ftp.login(e2e.USER, e2e.PASSWORD)
        ftp.voidcmd("TYPE I")
        addr, dport = ftplib.parse227(ftp.sendcmd("PASV"))
        data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        data.settimeout(10)
        data.connect((addr, dport))
        if ftp.sendcmd("RETR /pub/big.bin").startswith("150 "):
            return ftp, data
    except (OSError, EOFError, ftplib.Error):
        pass
    data.close()
    ftp.close()
    return None


class FullTableCase(e2e.ServerCase):
    """A host under a descriptor limit of LIMIT, in the network namespace
    that the test re-ran itself in."""
    host_wrapper = ("prlimit", f"--nofile={LIMIT}")

    @classmethod
    def setUpClass(cls):
        if os.environ.get(IN_NAMESPACE) != "1":
            raise unittest.SkipTest("needs a network namespace of its own (root and unshare)")
        e2e.need_program("prlimit")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)
        with open("/proc/sys/net/core/somaxconn", "w") as f:
            f.write(str(QUEUE))
        super().setUpClass()

    def assert_a_round_dropped_none(self, bursts_answered_in_full):
        """Fills the table and runs BURSTS_ANSWERED_IN_FULL, which returns how
        many connections the full queue dropped, for up to ROUNDS rounds
        until one dropped none."""
        dropped_in_rounds = []
        for _ in range(ROUNDS):
            self.fill_table()
            dropped = bursts_answered_in_full()
            dropped_in_rounds.append(dropped)
            if dropped == 0:
                break
        self.assertEqual(dropped_in_rounds[-1], 0,
                         f"connections dropped from the full accept queue in each round "
                         f"{dropped_in_rounds}: the acceptor left them waiting")

    def bursts_at(self, port):
        """BURSTS bursts at PORT: the first line that answered each connection
        (None for none), how many connections the listener's full queue
        dropped meanwhile, and the change of the statistics."""
        before = self.host.stats()
        dropped = e2e.listen_overflows()
        answers = []
        for _ in range(BURSTS):
            answers += [line for line, _ in e2e.burst(port, BURST, ANSWER_TIMEOUT, RATE)]
        dropped = e2e.listen_overflows() - dropped
        return answers, dropped, e2e.stat_delta(before, self.host.stats())

    def fill_table(self):
        """Idle sessions take whatever places the downloads, and the sessions
        of earlier bursts, left free."""
        pid = self.host.proc.pid
        for _ in range(LIMIT):
            if open_fds(pid) == LIMIT:
                break
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            self.addCleanup(s.close)
            s.recv(512)
            e2e.wait_until(lambda: open_fds(pid) == LIMIT, 0.2, 0.01)
        self.assertEqual(open_fds(pid), LIMIT, "the descriptor table is not full")


class BurstsWithFullTableTest(FullTableCase):
    options = {"max_clients": "32"}

    def test_every_connection_of_the_bursts_is_answered(self):
        busy = [b for b in (start_download(self.port) for _ in range(BUSY)) if b]
        for ftp, data in busy:
            self.addCleanup(ftp.close)
            self.addCleanup(data.close)
        self.assertGreater(len(busy), BUSY // 2)
        self.assert_a_round_dropped_none(self.bursts_answered_in_full)

    def bursts_answered_in_full(self):
        """BURSTS bursts, each of whose connections must be answered and each
        refusal counted: how many connections the listener's full queue
        dropped meanwhile."""
        answers, dropped, delta = self.bursts_at(self.port)
        greeted = answers.count(f"220 {e2e.BANNER}")
        refused = answers.count(FULL_LINE)
        self.assertEqual(greeted + refused, len(answers),
                         f"{answers.count(None)} unanswered, others: "
                         f"{sorted(set(answers) - {None, FULL_LINE, f'220 {e2e.BANNER}'})}")
        self.assertEqual(delta["refused_full"], refused)
        return dropped


def can_unshare():
    try:
        return subprocess.run(["unshare", "--net", "true"], capture_output=True,
                              timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


if __name__ == "__main__":
    if os.environ.get(IN_NAMESPACE) is None and can_unshare():
        os.environ[IN_NAMESPACE] = "1"
        os.execvp("unshare", ["unshare", "--net", sys.executable, *sys.argv])
    unittest.main(verbosity=2)
