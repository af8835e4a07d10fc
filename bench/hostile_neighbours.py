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
- bursts: under `prlimit --nofile=64`, 20 sessions busy with downloads (the
  descriptor table is full) and bursts of 300 connections that stay open;
  prints how long each connection waited for its first line (a greeting or
  "421 Too many connections.") as a distribution, and how many connections
  the listener's full queue dropped (each such client waits a second or
  more before it tries again).

Run by hand, never by CI:

    python3 bench/hostile_neighbours.py --host build/tests/vidave_test_host
    python3 bench/hostile_neighbours.py --host OTHER/vidave_test_host --rows bursts

Many phones' kernels queue at most 128 connections on a listener; to see the
bursts row as they do, run it in a network namespace of its own:

    unshare -n sh -c 'ip link set lo up && sysctl -qw net.core.somaxconn=128 &&
        python3 bench/hostile_neighbours.py --host build/tests/vidave_test_host --rows bursts'

The rows interleave over --rounds; each figure is a median over the rounds.
Every wait is bounded.
"""
import argparse
import ftplib
import multiprocessing
import os
import queue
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

def slow_session(port, stop, started):
    """Downloads the big file at a trickle: the session holds its control and
    data connections and the open file for the whole run."""
    try:
        ftp = e2e.ftp_login(port, timeout=30)
        ftp.voidcmd("TYPE I")
        addr, dport = ftplib.parse227(ftp.sendcmd("PASV"))
        d = socket.socket()
        d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        d.settimeout(30)
        d.connect((addr, dport))
        ftp.sock.sendall(b"RETR /pub/big.bin\r\n")
        started.put(1)
        while not stop.wait(0.05):
            d.recv(1024)
        d.close()
        ftp.close()
    except (OSError, ftplib.Error, EOFError):
        pass


def downloads_session(port, stop, started):
    """Downloads a small file over and over, each with a fresh passive set-up:
    the session keeps opening and closing descriptors."""
    try:
        ftp = e2e.ftp_login(port, timeout=30)
        ftp.voidcmd("TYPE I")
        started.put(1)
        while not stop.is_set():
            try:
                ftp.retrbinary("RETR /pub/small.bin", lambda _: None)
            except ftplib.error_temp:
                pass  # 425: no descriptor for the set-up just now
            # Not faster than that: the client ports of the data connections
            # stay in TIME_WAIT for a minute.
            time.sleep(0.02)
        ftp.close()
    except (OSError, ftplib.Error, EOFError):
        pass


def row_bursts(args, tmp):
    host, port = start_host(args, tmp, {"max_clients": str(args.max_clients)},
                            wrapper=("prlimit", f"--nofile={args.nofile}"))
    # Each busy client is a process of its own, so that none of them slows
    # the clients of the bursts down.
    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    started = ctx.Queue()
    kind = slow_session if args.busy == "slow" else downloads_session
    busy = [ctx.Process(target=kind, args=(port, stop, started))
            for _ in range(args.busy_sessions)]
    for t in busy:
        t.start()
        time.sleep(0.02)
    n_started = 0
    deadline = time.monotonic() + 15
    while n_started < args.busy_sessions and time.monotonic() < deadline:
        try:
            started.get(timeout=max(0.01, deadline - time.monotonic()))
            n_started += 1
        except queue.Empty:
            pass
    waits = []
    overflows = e2e.listen_overflows()
    for _ in range(args.bursts):
        waits += [w for _, w in e2e.burst(port, 300, rate=args.rate)]
        time.sleep(0.5)
    overflows = e2e.listen_overflows() - overflows
    stop.set()
    for t in busy:
        t.join(15)
        if t.is_alive():
            t.kill()
    stats = host.stats()
    print(f"  accepted {stats['accepted']} refused_full {stats['refused_full']} "
          f"files_sent {stats['files_sent']} listen overflows {overflows}")
    host.close()
    return n_started, waits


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
    ap.add_argument("--busy", choices=("slow", "downloads"), default="slow",
                    help="what the busy sessions of the bursts row do: one slow download "
                         "each, which fills the descriptor table, or small ones over and over")
    ap.add_argument("--busy-sessions", type=int, default=20)
    ap.add_argument("--rate", type=float, default=None,
                    help="connections a second within a burst (default: all at once)")
    ap.add_argument("--max-clients", type=int, default=32)
    ap.add_argument("--nofile", type=int, default=64, help="the host's descriptor limit")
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
