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
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_bursts  # noqa: E402
import vidave_e2e as e2e  # noqa: E402

BUSY_LINE = "HTTP/1.1 503 Service Unavailable"
# A connection that got a place and sent nothing is told so after the
# head's time limit.
LATE_LINE = "HTTP/1.1 408 Request Timeout"


class HttpBurstsWithFullTableTest(test_bursts.FullTableCase):
    users = ()

    @classmethod
    def setUpClass(cls):
        cls.http_port = e2e.free_port_run(1)
        # Neither connection limit is reached before the table is full.
        limit = str(test_bursts.LIMIT)
        cls.options = {"max_clients": limit, "http_port": str(cls.http_port),
                       "http_max_clients": limit}
        super().setUpClass()

    def test_every_http_connection_of_the_bursts_is_answered(self):
        self.assert_a_round_dropped_none(self.bursts_answered_in_full)

    def bursts_answered_in_full(self):
        """Bursts each of whose connections must be answered and each refusal
        counted: how many connections the listener's full queue dropped
        meanwhile."""
        answers, dropped, delta = self.bursts_at(self.http_port)
        busy = answers.count(BUSY_LINE)
        self.assertEqual(busy + answers.count(LATE_LINE), len(answers),
                         f"{answers.count(None)} unanswered, others: "
                         f"{sorted(set(answers) - {None, BUSY_LINE, LATE_LINE})}")
        self.assertEqual((delta["http_refused_full"], delta["refused_full"]), (busy, 0))
        return dropped


if __name__ == "__main__":
    if os.environ.get(test_bursts.IN_NAMESPACE) is None and test_bursts.can_unshare():
        os.environ[test_bursts.IN_NAMESPACE] = "1"
        os.execvp("unshare", ["unshare", "--net", sys.executable, *sys.argv])
    unittest.main(verbosity=2)
