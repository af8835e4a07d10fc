"""Bursts of HTTP connections while the server's descriptor table is full.

As for FTP (test_bursts), the host runs under a descriptor limit of 64,
idle FTP connections fill its table, and bursts of 300 HTTP connections
arrive, 2000 a second, in a network namespace of the test's own whose
listeners queue at most 128 connections. Every connection must be answered
(503, or a response when a place came free) rather than left in the queue,
and the namespace's count of connections dropped from a full queue must not
grow in at least one of a few rounds. Without the rights to make the
namespace the test is skipped."""

import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_bursts  # noqa: E402
import vidave_e2e as e2e  # noqa: E402

LIMIT = 64
BURSTS = 3
BURST = 300
ROUNDS = 3
RATE = 2000
QUEUE = 128
ANSWER_TIMEOUT = 30.0
BUSY_LINE = "HTTP/1.1 503 Service Unavailable"
# A connection that got a place and sent nothing is told so after the
# head's time limit.
LATE_LINE = "HTTP/1.1 408 Request Timeout"


class HttpBurstsWithFullTableTest(e2e.ServerCase):
    host_wrapper = ("prlimit", f"--nofile={LIMIT}")
    users = ()

    @classmethod
    def setUpClass(cls):
        if os.environ.get(test_bursts.IN_NAMESPACE) != "1":
            raise unittest.SkipTest("needs a network namespace of its own (root and unshare)")
        e2e.need_program("prlimit")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)
        with open("/proc/sys/net/core/somaxconn", "w") as f:
            f.write(str(QUEUE))
        cls.http_port = e2e.free_port_run(1)
        # Neither connection limit is reached before the table is full.
        cls.options = {"max_clients": str(LIMIT), "http_port": str(cls.http_port),
                       "http_max_clients": str(LIMIT)}
        super().setUpClass()

    def test_every_http_connection_of_the_bursts_is_answered(self):
        dropped_in_rounds = []
        for _ in range(ROUNDS):
            self.fill_table()
            dropped = self.bursts_answered_in_full()
            dropped_in_rounds.append(dropped)
            if dropped == 0:
                break
        self.assertEqual(dropped_in_rounds[-1], 0,
                         f"connections dropped from the full accept queue in each round "
                         f"{dropped_in_rounds}: the acceptor left them waiting")

    def fill_table(self):
        """Idle FTP sessions take every place left free."""
        pid = self.host.proc.pid
        for _ in range(LIMIT):
            if test_bursts.open_fds(pid) == LIMIT:
                break
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            self.addCleanup(s.close)
            s.recv(512)
            e2e.wait_until(lambda: test_bursts.open_fds(pid) == LIMIT, 0.2, 0.01)
        self.assertEqual(test_bursts.open_fds(pid), LIMIT, "the descriptor table is not full")

    def bursts_answered_in_full(self):
        """BURSTS bursts, each of whose connections must be answered and each
        refusal counted: how many connections the listener's full queue
        dropped meanwhile."""
        before = self.host.stats()
        dropped = e2e.listen_overflows()
        answers = []
        for _ in range(BURSTS):
            answers += [line for line, _ in e2e.burst(self.http_port, BURST, ANSWER_TIMEOUT,
                                                        RATE)]
        dropped = e2e.listen_overflows() - dropped
        busy = answers.count(BUSY_LINE)
        self.assertEqual(busy + answers.count(LATE_LINE), len(answers),
                         f"{answers.count(None)} unanswered, others: "
                         f"{sorted(set(answers) - {None, BUSY_LINE, LATE_LINE})}")
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["http_refused_full"], busy)
        self.assertEqual(delta["refused_full"], 0)
        return dropped


if __name__ == "__main__":
    if os.environ.get(test_bursts.IN_NAMESPACE) is None and test_bursts.can_unshare():
        os.environ[test_bursts.IN_NAMESPACE] = "1"
        os.execvp("unshare", ["unshare", "--net", sys.executable, *sys.argv])
    unittest.main(verbosity=2)
