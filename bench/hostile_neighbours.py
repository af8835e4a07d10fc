#!/usr/bin/env python3
"""What strangers on the same network can take from the server's real users.

Three rows, each against a fresh test host (tests/e2e/host.c) on loopback:

- slots: 16 connections that never log in hold every slot (some silent, some
  sending only USER, some NOOP every two seconds); a newcomer connects again
  each time it is turned away and logs in as soon as it is greeted. Prints
  how long the newcomer waited (or that it did not get in within --cap).
- intruder: a session's passive port (and the next ports of the range) gets
  connections parked from 127.0.0.2 before the client connects; prints the
  time from PASV to the end of the client's download, or its failure.
- bursts: under `prlimit --nofile=64`, 20 sessions busy with downloads and
  bursts of 300 connections; prints how long each connection waited for its
  first line (a greeting or "421 Too many connections.") as a distribution.

Run by hand, never by CI:

    python3 bench/hostile_neighbours.py --host build/tests/vidave_test_host
    python3 bench/hostile_neighbours.py --host OTHER/vidave_test_host --rows bursts

The rows interleave over --rounds; each figure is a median over the rounds.
Every wait is bounded.
"""
import argparse
import ftplib
import os
import select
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

ROWS = ("slots", "intruder", "bursts")
BIG = 64 << 20
INTRUDER = "127.0.0.2"


def start_host(args, tmp, options, wrapper=(), lo=0, hi=0):
    os.environ["VIDAVE_HOST"] = args.host
    host = e2e.Host(wrapper=wrapper)
    host.ok(f"root pub {tmp}")
    host.ok(f"user {e2e.USER} {e2e.PASSWORD}")
    for k, v in options.items():
        host.ok(f"opt {k} {v}")
    port = host.start("127.0.0.1", 0, lo, hi)
    return host, port


def first_line(sock, deadline):
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            return None
        piece = sock.recv(512)
        if not piece:
            break
        data += piece
    return data.split(b"\r\n")[0].decode("latin-1")


# ----- slots -------------------------------------------------------------------

def slot_holder(port, kind, stop):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.settimeout(10)
    try:
        if kind == "user":
            s.sendall(b"USER alice\r\n")
        while not stop.wait(2.0 if kind == "noop" else 0.2):
            if kind == "noop":
                s.sendall(b"NOOP\r\n")
    except OSError:
        pass
    finally:
        s.close()


def row_slots(args, tmp):
    host, port = start_host(args, tmp, {})
    stop = threading.Event()
    kinds = ["silent"] * 6 + ["user"] * 5 + ["noop"] * 5
    holders = [threading.Thread(target=slot_holder, args=(port, k, stop)) for k in kinds]
    for t in holders:
        t.start()
    e2e.wait_until(lambda: host.clients() == 16, 10)
    t0 = time.monotonic()
    waited = None
    while time.monotonic() - t0 < args.cap:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            line = first_line(s, time.monotonic() + 10)
            if line and line.startswith("220 "):
                ftp = ftplib.FTP()
                s.close()
                ftp.connect("127.0.0.1", port, timeout=10)  # the slot is free: log in
                ftp.login(e2e.USER, e2e.PASSWORD)
                waited = time.monotonic() - t0
                ftp.quit()
                break
        time.sleep(0.2)
    stop.set()
    for t in holders:
        t.join(15)
    host.close()
    return waited


# ----- intruder ----------------------------------------------------------------

def park(port, count):
    """COUNT connections from the intruder's address to PORT, never read."""
    parked = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.bind((INTRUDER, 0))
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            continue
        parked.append(s)
    return parked


def row_intruder(args, tmp):
    span = 8
    first = e2e.free_port_run(span)
    host, port = start_host(args, tmp, {}, lo=first, hi=first + span - 1)
    ftp = e2e.ftp_login(port, timeout=args.cap)
    parked = []
    t0 = time.monotonic()
    try:
        _, dport = ftplib.parse227(ftp.sendcmd("PASV"))
        for p in range(first, first + span):  # the session's port and every next one
            parked += park(p, 3)
        time.sleep(0.2)
        d = socket.create_connection(("127.0.0.1", dport), timeout=args.cap)
        ftp.voidcmd("TYPE I")
        resp = ftp.sendcmd("RETR /pub/small.bin")
        got = e2e.recv_all(d)
        d.close()
        ftp.voidresp()
        ok = resp.startswith("150") and len(got) == 100000
        took = time.monotonic() - t0 if ok else None
    except (OSError, ftplib.Error, EOFError) as e:
        took = None
        print(f"  intruder: client failed after {time.monotonic() - t0:.1f} s: {e}")
    finally:
        for s in parked:
            s.close()
        e2e.close_quietly(ftp)
        host.close()
    return took


# ----- bursts ------------------------------------------------------------------

def busy_session(port, stop, started):
    """Downloads a small file over and over, each with a fresh passive set-up:
    the session keeps opening and closing descriptors."""
    try:
        ftp = e2e.ftp_login(port, timeout=30)
        ftp.voidcmd("TYPE I")
        started.append(1)
        while not stop.is_set():
            try:
                ftp.retrbinary("RETR /pub/small.bin", lambda _: None)
            except ftplib.error_temp:
                time.sleep(0.01)  # 425: no descriptor for the set-up just now
        ftp.close()
    except (OSError, ftplib.Error, EOFError):
        pass


def one_burst(port, n):
    socks, t0 = [], []
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks.append(s)
        t0.append(time.monotonic())
    waits = [None] * n
    buf = [b""] * n
    deadline = time.monotonic() + 30
    pending = set(range(n))
    while pending and time.monotonic() < deadline:
        r, _, _ = select.select([socks[i] for i in pending], [], [], 0.5)
        now = time.monotonic()
        for s in r:
            i = socks.index(s)
            try:
                piece = s.recv(512)
            except OSError:
                piece = b""
            buf[i] += piece
            if b"\n" in buf[i] or not piece:
                if b"\n" in buf[i]:
                    waits[i] = now - t0[i]
                pending.discard(i)
                s.close()
    for s in socks:
        s.close()
    return waits


def row_bursts(args, tmp):
    host, port = start_host(args, tmp, {"max_clients": "32"},
                            wrapper=("prlimit", "--nofile=64"))
    stop = threading.Event()
    started = []
    busy = [threading.Thread(target=busy_session, args=(port, stop, started)) for _ in range(20)]
    for t in busy:
        t.start()
        time.sleep(0.02)
    e2e.wait_until(lambda: len(started) == 20, 15)
    waits = []
    for _ in range(args.bursts):
        waits += one_burst(port, 300)
        time.sleep(0.5)
    stop.set()
    for t in busy:
        t.join(15)
    stats = host.stats()
    print(f"  accepted {stats['accepted']} refused_full {stats['refused_full']} "
          f"files_sent {stats['files_sent']}")
    host.close()
    return len(started), waits


def summary(waits):
    got = sorted(w for w in waits if w is not None)
    silent = len(waits) - len(got)
    within = sum(1 for w in got if w <= 1.0)
    if not got:
        return f"none answered of {len(waits)}"
    q = statistics.quantiles(got, n=100) if len(got) > 1 else [got[0]] * 99
    return (f"{within}/{len(waits)} answered within 1 s, {silent} unanswered after 30 s; "
            f"median {got[len(got) // 2] * 1000:.0f} ms, p99 {q[98] * 1000:.0f} ms, "
            f"max {got[-1] * 1000:.0f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True, help="the vidave_test_host program")
    ap.add_argument("--rows", default=",".join(ROWS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bursts", type=int, default=3)
    ap.add_argument("--cap", type=float, default=60.0, help="longest wait of one client, s")
    args = ap.parse_args()
    args.host = os.path.abspath(args.host)
    rows = args.rows.split(",")
    tmp = tempfile.mkdtemp(prefix=f"vidave-hostile-{os.getpid()}-")
    try:
        with open(os.path.join(tmp, "big.bin"), "wb") as f:
            f.truncate(BIG)
        with open(os.path.join(tmp, "small.bin"), "wb") as f:
            f.write(os.urandom(100000))
        results = {r: [] for r in rows}
        for rnd in range(args.rounds):
            for r in rows:
                if r == "slots":
                    results[r].append(row_slots(args, tmp))
                elif r == "intruder":
                    results[r].append(row_intruder(args, tmp))
                elif r == "bursts":
                    results[r].append(row_bursts(args, tmp))
                print(f"round {rnd + 1} {r}: {results[r][-1] if r != 'bursts' else summary(results[r][-1][1])}",
                      flush=True)
        for r in rows:
            if r == "bursts":
                all_waits = [w for _, ws in results[r] for w in ws]
                print(f"bursts (busy sessions {[b for b, _ in results[r]]}): {summary(all_waits)}")
            else:
                vals = results[r]
                done = [v for v in vals if v is not None]
                med = f"{statistics.median(done):.2f} s" if len(done) == len(vals) else \
                    f"{len(vals) - len(done)}/{len(vals)} rounds not done within {args.cap:.0f} s"
                print(f"{r}: median {med}; rounds {[None if v is None else round(v, 2) for v in vals]}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
