#!/usr/bin/env python3
"""The protected control connection under the default options: how long a
stalled handshake holds a session that never logs in, and how often ABOR
ends a protected download that the client takes as fast as it can.

Each --host (a test host, tests/e2e/host.c, of a build with TLS) serves a
64 MiB file with tls on and every other option at its default.

- hold: --clients connections to each host at once send AUTH TLS
  --auth-margin seconds before the login limit (30 s), read the 234 and
  then send nothing; the row shows the median, over every client of every
  round, of the seconds from the greeting until the server closed the
  connection (at most --hold-bound).
- abor: --tries protected downloads (ftplib's FTP_TLS, PROT P) of the file
  per host, one host after the other in each try; each sends ABOR once it
  has read 1 MiB and reads on until the data connection ends (the download
  of tests/e2e/test_ftps_control.py). The row shows
  the tries in which the transfer ended early with 426 and 226.

Run by hand, never by CI:

    python3 bench/tls_control.py --host after=build-tls/tests/vidave_test_host \\
        --host before=OLD/build-tls/tests/vidave_test_host

Every wait is bounded.
"""
import argparse
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import vidave_e2e as e2e  # noqa: E402
from test_ftps_control import ABORT_REPLIES, BIG, aborted_download  # noqa: E402

LOGIN_TIMEOUT_S = 30.0  # the option's default


class Served:
    """One test host serving the big file as root "big", with tls on."""

    def __init__(self, label, program, big):
        self.label = label
        os.environ["VIDAVE_HOST"] = program
        self.host = e2e.Host()
        self.host.ok(f"root big {big}")
        self.host.ok(f"user {e2e.USER} {e2e.PASSWORD}")
        self.host.ok("opt tls on")
        self.port = self.host.start("127.0.0.1")


def stalled_hold(port, auth_after_s, bound_s, out):
    """Appends to OUT the seconds from the greeting until the server closed
    a connection that stalled its handshake after AUTH TLS."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        e2e.read_line(s)
        greeted = time.monotonic()
        time.sleep(auth_after_s)
        s.sendall(b"AUTH TLS\r\n")
        e2e.read_line(s)
        s.settimeout(1.0)
        while time.monotonic() - greeted < bound_s:
            try:
                if not s.recv(4096):
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        out.append(time.monotonic() - greeted)


def hold_round(hosts, args, holds):
    threads = [threading.Thread(target=stalled_hold,
                                args=(h.port, LOGIN_TIMEOUT_S - args.auth_margin,
                                      args.hold_bound, holds[h.label]))
               for h in hosts for _ in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(args.hold_bound + 30)


def abor_ended_early(port):
    """One protected download with ABOR: true when it ended before the
    whole file with the abort replies."""
    got, replies = aborted_download(port, "/big")
    return got < BIG and replies == ABORT_REPLIES


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", action="append", required=True, metavar="LABEL=PROGRAM",
                    help="a test host program of a TLS build, with its label in the table")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the hold row")
    ap.add_argument("--clients", type=int, default=4, help="stalled clients per host and round")
    ap.add_argument("--auth-margin", type=float, default=1.0,
                    help="seconds before the login limit at which AUTH TLS is sent")
    ap.add_argument("--hold-bound", type=float, default=90.0)
    ap.add_argument("--tries", type=int, default=21, help="ABOR tries per host")
    ap.add_argument("--rows", default="hold,abor", help="the rows to measure, by name")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix=f"vidave-tls-control-{os.getpid()}-")
    hosts = []
    try:
        big = os.path.join(tmp, "big.bin")
        with open(big, "wb") as f:
            f.truncate(BIG)
        for given in args.host:
            label, _, program = given.partition("=")
            hosts.append(Served(label, program, big))
        rows = args.rows.split(",")
        print(f"{'':<40}" + "".join(f"{h.label:>12}" for h in hosts))
        if "hold" in rows:
            holds = {h.label: [] for h in hosts}
            for _ in range(args.rounds):
                hold_round(hosts, args, holds)
            print(f"{'stalled handshake hold, median s':<40}" +
                  "".join(f"{statistics.median(holds[h.label]):>12.1f}" for h in hosts))
        if "abor" in rows:
            ended = {h.label: 0 for h in hosts}
            for _ in range(args.tries):
                for h in hosts:
                    ended[h.label] += abor_ended_early(h.port)
            print(f"{'ABOR ended the transfer (of ' + str(args.tries) + ')':<40}" +
                  "".join(f"{ended[h.label]:>12}" for h in hosts))
    finally:
        for h in hosts:
            h.host.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
