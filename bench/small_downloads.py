"""Sustained small downloads through vidave-serve, run by hand, never by CI.

Each of --clients processes logs in once and then downloads one small file
over and over, each time with a fresh passive set-up (EPSV), for --seconds.
Then one fresh client tries --after downloads. Printed: downloads per
second, passive set-ups answered 425, other failures, the server's CPU
seconds over the run, and the fresh client's downloads.

    python3 bench/small_downloads.py --vidave-serve build-serve/tools/vidave-serve
    python3 bench/small_downloads.py --vidave-serve PATH --clients 32 --seconds 70

Without --pasv-range the server lets the system choose passive ports, as
vidave-serve does by default; a run longer than a minute outlasts the
TIME_WAIT of the first data connections."""

import argparse
import multiprocessing
import os
import socket
import subprocess
import sys
import tempfile
import time

TIMEOUT = 10


class Ftp:
    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.file = self.sock.makefile("rb")

    def reply(self):
        while True:
            line = self.file.readline()
            if not line:
                raise OSError("control connection closed")
            if line[3:4] == b" ":
                return line.decode(errors="replace").rstrip("\r\n")

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.reply()

    def login(self):
        self.reply()
        self.cmd("USER anonymous")
        if not self.cmd("PASS x").startswith("230"):
            raise OSError("login refused")

    def download(self, path):
        """'ok', '425' (no passive port) or 'fail'."""
        r = self.cmd("EPSV")
        if r.startswith("425"):
            return "425"
        if not r.startswith("229"):
            return "fail"
        data_port = int(r.split("|")[3])
        with socket.create_connection(("127.0.0.1", data_port), timeout=TIMEOUT) as d:
            if not self.cmd("RETR " + path).startswith("150"):
                return "fail"
            while d.recv(65536):
                pass
        return "ok" if self.reply().startswith("226") else "fail"


def client(port, path, seconds, start, results):
    counts = {"ok": 0, "425": 0, "fail": 0}
    try:
        ftp = Ftp(port)
        ftp.login()
        start.wait()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            counts[ftp.download(path)] += 1
    except OSError:
        counts["fail"] += 1
    results.put(counts)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_server(port, proc):
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("vidave-serve did not start")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vidave-serve", required=True)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--after", type=int, default=20, help="downloads of the fresh client")
    ap.add_argument("--pasv-range", help="LO-HI; default: system-chosen ports")
    a = ap.parse_args()

    with tempfile.TemporaryDirectory() as data:
        with open(os.path.join(data, "small.bin"), "wb") as f:
            f.write(os.urandom(a.size))
        port = free_port()
        argv = [a.vidave_serve, "--port", str(port), "--anonymous", "on",
                "--option", "max_clients=1024", "--root", f"d={data}"]
        if a.pasv_range:
            argv += ["--pasv-range", a.pasv_range]
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_server(port, proc)
            start = multiprocessing.Barrier(a.clients + 1)
            results = multiprocessing.Queue()
            procs = [multiprocessing.Process(target=client,
                                             args=(port, "/d/small.bin", a.seconds, start, results))
                     for _ in range(a.clients)]
            for p in procs:
                p.start()
            start.wait()
            cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
            total = {"ok": 0, "425": 0, "fail": 0}
            for _ in procs:
                for k, v in results.get(timeout=a.seconds + 60).items():
                    total[k] += v
            elapsed, cpu = time.monotonic() - t0, cpu_seconds(proc.pid) - cpu0
            for p in procs:
                p.join()
            fresh = Ftp(port)
            fresh.login()
            after = sum(fresh.download("/d/small.bin") == "ok" for _ in range(a.after))
            tries = total["ok"] + total["425"] + total["fail"]
            print(f"clients {a.clients}, {a.size} B files, {elapsed:.1f} s, "
                  f"range {a.pasv_range or 'none'}")
            print(f"downloads/s {total['ok'] / elapsed:.0f}; 425 replies {total['425']} "
                  f"({100 * total['425'] / max(tries, 1):.1f}% of set-ups); "
                  f"other failures {total['fail']}; server CPU {cpu:.1f} s; "
                  f"fresh client after: {after} of {a.after}")
        finally:
            proc.terminate()
            proc.wait(timeout=TIMEOUT)


if __name__ == "__main__":
    sys.exit(main())
