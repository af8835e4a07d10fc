#!/usr/bin/env python3
"""Server CPU per listing request on a folder of long names, plain and by pattern.

A folder of --names (100000) empty files whose names are 255 bytes long (an
index, then "ab" repeated or all "a") is served by one test host
(tests/e2e/host.c) per --host. Each round sends, to every host in turn, a
plain NLST and a plain LIST of the folder and an NLST by each of the
patterns that make a backtracking matcher retry at every byte of every name
and rescan the pattern on each try (none of them matches, so the reply is
550). For each request the host's CPU time (user and system, from
/proc/PID/stat) is taken before and after; the table shows the median over
the rounds in seconds, and the ratio of each pattern request to the plain
NLST of the same host. The stop row starts the costliest pattern request,
asks the host to stop 0.2 s later and shows how long the stop took.

With --clients N the script measures load instead: in each round, every
host in turn gets N clients for --seconds, each client sending the pattern
requests round-robin (client i starts at pattern i), one after the other.
For each host the table shows the host's CPU seconds over the window, the
requests whose final reply (the 550) came within it, the CPU seconds per such
request, and the longest reply, from sending NLST to its final reply, over
every request sent in the window (those still running at its end are waited
for and count there). The hosts' order alternates from round to round.

Run by hand, never by CI:

    python3 bench/pattern_cost.py --host after=build/tests/vidave_test_host \\
        --host before=OLD/build/tests/vidave_test_host
    python3 bench/pattern_cost.py --clients 16 --seconds 25 --rounds 2 \\
        --host after=... --host before=...

Every wait is bounded.
"""
import argparse
import ftplib
import os
import socket
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import vidave_e2e as e2e  # noqa: E402

NAME_LEN = 255
REQUEST_TIMEOUT = 120.0


def alternating(n):
    return "".join("ab"[i % 2] for i in range(n))


def costly_patterns():
    long_set = ("acdefghijklmnopqrstuvwyz0123456789" * 8)[:251]
    return {
        "*(ab)x253": "*" + alternating(253),
        "*[251-set]x": "*[" + long_set + "]x",
        "*[!b]x63 x": "*" + "[!b]" * 63 + "x",
        "*[x254": "*" + "[" * 254,
    }


def make_folder(top, count):
    os.makedirs(top)
    for i in range(count):
        name = f"{i}-"
        fill = "a" if i % 2 else "ab"
        name += (fill * NAME_LEN)[: NAME_LEN - len(name)]
        os.close(os.open(os.path.join(top, name), os.O_CREAT | os.O_WRONLY, 0o644))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Served:
    """One test host serving the folder as root "pub"."""

    def __init__(self, label, program, folder):
        self.label = label
        os.environ["VIDAVE_HOST"] = program
        self.host = e2e.Host()
        self.host.ok(f"root pub {folder}")
        self.host.ok(f"user {e2e.USER} {e2e.PASSWORD}")
        self.port = self.host.start("127.0.0.1")

    def login(self):
        return e2e.ftp_login(self.port, timeout=REQUEST_TIMEOUT)


def run_request(ftp, verb, arg):
    """One listing over a fresh passive connection; the bytes read, or None
    for a refusal."""
    cmd = f"{verb} /pub" + (f"/{arg}" if arg else "")
    try:
        conn = ftp.transfercmd(cmd)
    except ftplib.error_perm:
        return None
    got = 0
    with conn:
        while True:
            piece = conn.recv(1 << 16)
            if not piece:
                break
            got += len(piece)
    ftp.voidresp()
    return got


def measure(served, verb, arg):
    ftp = served.login()
    try:
        before = cpu_seconds(served.host.proc.pid)
        run_request(ftp, verb, arg)
        return cpu_seconds(served.host.proc.pid) - before
    finally:
        e2e.close_quietly(ftp)


def measure_stop(served, pattern):
    """Seconds that a stop takes while a pattern request runs."""
    ftp = served.login()
    t = threading.Thread(target=lambda: _quiet(run_request, ftp, "NLST", pattern))
    t.start()
    time.sleep(0.2)
    t0 = time.monotonic()
    served.host.stop(timeout=REQUEST_TIMEOUT)
    took = time.monotonic() - t0
    t.join(REQUEST_TIMEOUT)
    e2e.close_quietly(ftp)
    served.port = served.host.start("127.0.0.1")
    return took


def _quiet(fn, *a):
    try:
        fn(*a)
    except (OSError, EOFError, ftplib.Error):
        pass


def timed_request(ftp, verb, arg):
    """Seconds from sending the listing command to its final reply."""
    data = socket.create_connection(ftp.makepasv(), REQUEST_TIMEOUT)
    with data:
        t0 = time.monotonic()
        try:
            ftp.sendcmd(f"{verb} /pub/{arg}")
        except ftplib.error_perm:
            return time.monotonic() - t0
        while data.recv(1 << 16):
            pass
    ftp.voidresp()
    return time.monotonic() - t0


LOGIN_TRIES = 20


def login_when_free(served):
    """A login that rides out the slots of the last window's sessions, which
    the server may not have released yet."""
    for _ in range(LOGIN_TRIES - 1):
        try:
            return served.login()
        except ftplib.error_temp:
            time.sleep(0.25)
    return served.login()


class Load:
    """What the clients of one window saw."""

    def __init__(self):
        self.lock = threading.Lock()
        self.done = 0
        self.longest = 0.0
        self.errors = 0

    def record(self, took, finished, deadline):
        with self.lock:
            self.longest = max(self.longest, took)
            self.done += finished <= deadline


def load_client(served, patterns, first, deadline, load):
    try:
        ftp = login_when_free(served)
    except (OSError, EOFError, ftplib.Error):
        with load.lock:
            load.errors += 1
        return
    try:
        i = first
        while time.monotonic() < deadline:
            took = timed_request(ftp, "NLST", patterns[i % len(patterns)])
            load.record(took, time.monotonic(), deadline)
            i += 1
    except (OSError, EOFError, ftplib.Error):
        with load.lock:
            load.errors += 1
    finally:
        e2e.close_quietly(ftp)


def measure_load(served, patterns, clients, seconds):
    """The host's CPU seconds over a window of `clients` clients sending
    pattern requests for `seconds`, and what the clients saw."""
    load = Load()
    pid = served.host.proc.pid
    start = time.monotonic()
    deadline = start + seconds
    before = cpu_seconds(pid)
    threads = [threading.Thread(target=load_client,
                                args=(served, patterns, i, deadline, load))
               for i in range(clients)]
    for t in threads:
        t.start()
    time.sleep(max(0.0, deadline - time.monotonic()))
    cpu = cpu_seconds(pid) - before
    for t in threads:
        t.join(REQUEST_TIMEOUT + seconds)
    return cpu, load


def run_load(hosts, patterns, args):
    results = {h.label: [] for h in hosts}
    for r in range(args.rounds):
        for h in (hosts if r % 2 == 0 else hosts[::-1]):
            cpu, load = measure_load(h, list(patterns.values()), args.clients, args.seconds)
            results[h.label].append((cpu, load))
            print(f"round {r + 1} {h.label}: {cpu:.1f} CPU s, {load.done} requests, "
                  f"longest reply {load.longest:.2f} s, {load.errors} client errors")
    print(f"{args.clients} clients for {args.seconds:g} s, pattern NLSTs round-robin, "
          f"median of {args.rounds} rounds; {args.names} names of {NAME_LEN} bytes")
    print(f"{'host':<14}{'CPU s':>10}{'requests':>10}{'CPU s/req':>11}{'longest s':>11}")
    for h in hosts:
        runs = results[h.label]
        cpu = statistics.median(c for c, _ in runs)
        done = statistics.median(l.done for _, l in runs)
        print(f"{h.label:<14}{cpu:>10.1f}{done:>10g}{cpu / done if done else 0:>11.3f}"
              f"{statistics.median(l.longest for _, l in runs):>11.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", action="append", required=True, metavar="LABEL=PROGRAM",
                    help="a test host program to measure, with its label in the table")
    ap.add_argument("--names", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clients", type=int, default=0,
                    help="measure this many clients sending pattern requests at once")
    ap.add_argument("--seconds", type=float, default=25.0,
                    help="how long each host gets the clients (with --clients)")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix=f"vidave-pattern-cost-{os.getpid()}-")
    hosts = []
    try:
        folder = os.path.join(tmp, "pub")
        make_folder(folder, args.names)
        for given in args.host:
            label, _, program = given.partition("=")
            hosts.append(Served(label, program, folder))
        patterns = costly_patterns()
        if args.clients:
            run_load(hosts, patterns, args)
            return
        rows = [("plain NLST", "NLST", ""), ("plain LIST", "LIST", "")]
        rows += [(f"NLST {k}", "NLST", v) for k, v in patterns.items()]
        cpu = {(h.label, r[0]): [] for h in hosts for r in rows}
        stops = {h.label: [] for h in hosts}
        for _ in range(args.rounds):
            for row, verb, arg in rows:
                for h in hosts:
                    cpu[(h.label, row)].append(measure(h, verb, arg))
            for h in hosts:
                stops[h.label].append(measure_stop(h, patterns["*[x254"]))
        print(f"server CPU seconds per request, median of {args.rounds} rounds; "
              f"{args.names} names of {NAME_LEN} bytes")
        print(f"{'request':<22}" + "".join(f"{h.label:>14}{'/NLST':>7}" for h in hosts))
        for row, _, _ in rows:
            line = f"{row:<22}"
            for h in hosts:
                m = statistics.median(cpu[(h.label, row)])
                plain = statistics.median(cpu[(h.label, "plain NLST")])
                line += f"{m:>14.3f}{m / plain if plain else 0:>7.1f}"
            print(line)
        print(f"{'stop during *[x254 (s)':<22}" +
              "".join(f"{statistics.median(stops[h.label]):>14.3f}{'':>7}" for h in hosts))
    finally:
        for h in hosts:
            h.host.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
