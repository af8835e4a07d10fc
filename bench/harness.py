#!/usr/bin/env python3
"""Side-by-side benchmark of vidave (through vidave-serve) and vsftpd.

Both servers run on loopback at the same time and serve the same data folder
under /tmp; the same clients measure each figure against both, and the table
shows each figure for both servers and their ratio (vidave / vsftpd).

Run by hand, as root (vsftpd needs it), on an otherwise idle machine:

    python3 bench/harness.py            # full sizes (about 1.3 GiB of data in /tmp)
    python3 bench/harness.py --quick    # small sizes, a few seconds per row
    python3 bench/harness.py --rows retr,noop --servers vsftpd

vidave-serve is built in Release into build-serve/ (as tools/serve.sh does)
unless --vidave-serve names a binary. Every wait is bounded; the data folder
and both servers are removed and stopped on every exit path.
"""
import argparse
import json
import multiprocessing
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
PIECE = 256 * 1024
TIMEOUT = 120  # seconds for any single socket operation or child process
ROWS = ("iperf", "retr", "list", "concurrent", "noop", "sessions", "memory")


# ---- a minimal FTP client ---------------------------------------------------

class Ctl:
    """One FTP control connection with just what the measurements need."""

    def __init__(self, port, timeout=TIMEOUT):
        self.port = port
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                line, self.buf = self.buf[:i], self.buf[i + 2:]
                return line
            data = self.s.recv(65536)
            if not data:
                raise EOFError("control connection closed")
            self.buf += data

    def reply(self, lines=None):
        """Reads one complete reply; returns (code, last line). LINES, when
        given, collects every line of it."""
        line = self._line()
        code = line[:3]
        if lines is not None:
            lines.append(line)
        while line[3:4] == b"-" or line[:3] != code:
            line = self._line()
            if lines is not None:
                lines.append(line)
            if line[:3] == code and line[3:4] == b" ":
                break
        return int(code), line.decode("latin-1")

    def cmd(self, text, expect=None):
        self.s.sendall(text.encode() + b"\r\n")
        code, line = self.reply()
        if expect and code not in expect:
            raise RuntimeError("%s: %s" % (text.split(" ")[0], line))
        return code, line

    def login(self):
        code, line = self.reply()
        if code != 220:
            raise RuntimeError("greeting: " + line)
        if self.cmd("USER anonymous", (230, 331))[0] == 331:
            self.cmd("PASS bench@", (230,))
        self.cmd("TYPE I", (200,))

    def transfer(self, command, count_lines=False, piece=PIECE):
        """Runs one passive transfer; returns (bytes, lines) received."""
        line = self.cmd("PASV", (227,))[1]
        nums = re.search(r"(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)", line).groups()
        data = socket.create_connection(("127.0.0.1", int(nums[4]) * 256 + int(nums[5])),
                                        timeout=TIMEOUT)
        try:
            self.cmd(command, (125, 150))
            buf = bytearray(piece)
            view = memoryview(buf)
            total = lines = 0
            while True:
                n = data.recv_into(buf)
                if not n:
                    break
                total += n
                if count_lines:
                    lines += view[:n].tobytes().count(b"\n")
        finally:
            data.close()
        self.reply_expect((226,))
        return total, lines

    def reply_expect(self, codes):
        code, line = self.reply()
        if code not in codes:
            raise RuntimeError(line)

    def close(self):
        self.s.close()


# ---- servers ------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_greeting(port, deadline):
    while time.monotonic() < deadline:
        try:
            c = Ctl(port, timeout=2)
            code, _ = c.reply()
            c.close()
            if code == 220:
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("no greeting on port %d" % port)


def pss_kib(pid):
    """Proportional set size of one process, in KiB."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise RuntimeError("no Pss in smaps_rollup of %d" % pid)


def descendants(pid):
    """Every process below PID."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


class Vidave:
    name = "vidave"

    def __init__(self, binary, data, tmp):
        self.binary, self.data = binary, data
        self.prefix = "/data"
        with open(os.path.join(tmp, "vidave.err"), "wb") as err:
            self.proc = subprocess.Popen(
                [binary, "--port", "0", "--anonymous", "on", "--option", "max_clients=1024",
                 "--root", "data=" + data], stdout=subprocess.PIPE, stderr=err)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"serving ftp://127\.0\.0\.1:(\d+)/", line)
        if not m:
            self.stop()
            with open(os.path.join(tmp, "vidave.err"), errors="replace") as err:
                raise RuntimeError("vidave-serve did not start: %r %s" % (line, err.read()[-500:]))
        self.port = int(m.group(1))

    def session_pss_kib(self):
        return pss_kib(self.proc.pid)

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()


class Vsftpd:
    name = "vsftpd"

    def __init__(self, binary, data, tmp):
        self.prefix = ""
        self.port = free_port()
        empty = os.path.join(tmp, "vsftpd-empty")
        os.mkdir(empty, 0o555)
        conf = os.path.join(tmp, "vsftpd.conf")
        settings = {
            "listen": "YES", "listen_ipv6": "NO", "listen_address": "127.0.0.1",
            "listen_port": str(self.port), "background": "NO",
            "anonymous_enable": "YES", "local_enable": "NO", "write_enable": "NO",
            "anon_upload_enable": "NO", "anon_mkdir_write_enable": "NO",
            "anon_root": data, "ftp_username": "ftp", "nopriv_user": "nobody",
            "secure_chroot_dir": empty, "max_clients": "0", "max_per_ip": "0",
            "dirmessage_enable": "NO", "xferlog_enable": "NO", "syslog_enable": "NO",
            "vsftpd_log_file": "/dev/null", "connect_from_port_20": "NO",
            "pasv_enable": "YES", "seccomp_sandbox": "NO", "isolate": "NO",
            "isolate_network": "NO", "idle_session_timeout": "600",
            "data_connection_timeout": "300", "delay_failed_login": "0",
        }
        with open(conf, "w") as f:
            f.writelines("%s=%s\n" % kv for kv in settings.items())
        os.chmod(conf, 0o600)
        with open(os.path.join(tmp, "vsftpd.err"), "wb") as err:
            self.proc = subprocess.Popen([binary, conf], stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_for_greeting(self.port, time.monotonic() + 10)
        except RuntimeError:
            self.stop()
            raise

    def session_pss_kib(self):
        total = 0
        for pid in descendants(self.proc.pid):
            try:
                total += pss_kib(pid)
            except OSError:
                pass  # the process ended while being read
        return total

    def stop(self):
        stop_process(self.proc)
        deadline = time.monotonic() + 10
        while descendants(self.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.1)


def time_wait_sockets():
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                n += sum(1 for line in f if line.split()[3:4] == ["06"])
        except OSError:
            pass
    return n


def wait_for_free_ports(limit=6000, most=70):
    """Waits (at most MOST seconds) while many sockets linger in TIME-WAIT.

    Every finished data connection keeps its server-side port in TIME-WAIT for
    a minute; a server whose passive sockets do not reuse addresses runs out of
    ports when earlier rows or runs have left too many of them."""
    deadline = time.monotonic() + most
    n = time_wait_sockets()
    if n > limit:
        print("waiting for %d TIME-WAIT sockets to expire ..." % n, file=sys.stderr)
    while n > limit and time.monotonic() < deadline:
        time.sleep(2)
        n = time_wait_sockets()


def stop_process(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=20)


def build_vidave_serve():
    build = os.path.join(REPO, "build-serve")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DVIDAVE_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL, timeout=600)
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        if "CMAKE_BUILD_TYPE:STRING=Release" not in f.read():
            raise SystemExit("%s is not a Release build; pass --vidave-serve" % build)
    subprocess.run(["cmake", "--build", build, "--target", "vidave-serve"], check=True,
                   stdout=subprocess.DEVNULL, timeout=1200)
    return os.path.join(build, "tools", "vidave-serve")


# ---- data ---------------------------------------------------------------------

def make_data(root, a):
    data = os.path.join(root, "data")
    os.makedirs(os.path.join(data, "list"))
    os.makedirs(os.path.join(data, "files"))
    os.chmod(root, 0o755)
    block = os.urandom(MIB)
    if a.want("retr"):
        with open(os.path.join(data, "big.bin"), "wb") as f:
            for _ in range(a.big_mib):
                f.write(block)
    if a.want("list"):
        listing = os.path.join(data, "list")
        for i in range(a.entries):
            os.close(os.open(os.path.join(listing, "entry-%06d.dat" % i),
                             os.O_CREAT | os.O_WRONLY, 0o644))
    if a.want("concurrent"):
        for i in range(a.files):
            with open(os.path.join(data, "files", "f%04d.bin" % i), "wb") as f:
                f.write(block[i:] + block[:i])
    return data


def warm_cache(path):
    """Reads a file once so that the transfers read from the page cache."""
    with open(path, "rb") as f:
        while f.readinto(bytearray(8 * MIB)):
            pass


# ---- measurements ---------------------------------------------------------------

def retr_curl(srv, a):
    rates = []
    for _ in range(a.repeat):
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                            "ftp://127.0.0.1:%d%s/big.bin" % (srv.port, srv.prefix)],
                           capture_output=True, text=True, timeout=TIMEOUT, check=True)
        size, secs = r.stdout.split()
        if int(size) != a.big_mib * MIB:
            raise RuntimeError("curl got %s bytes" % size)
        rates.append(int(size) / float(secs) / MIB)
    return max(rates)


def retr_python(srv, a):
    rates = []
    c = Ctl(srv.port)
    try:
        c.login()
        for _ in range(a.repeat):
            t0 = time.perf_counter()
            n, _ = c.transfer("RETR %s/big.bin" % srv.prefix)
            secs = time.perf_counter() - t0
            if n != a.big_mib * MIB:
                raise RuntimeError("got %d bytes" % n)
            rates.append(n / secs / MIB)
    finally:
        c.close()
    return max(rates)


def listing(srv, a, verb):
    """Milliseconds from the command to the final reply, best of --repeat."""
    c = Ctl(srv.port)
    try:
        c.login()
        c.cmd("CWD %s/list" % srv.prefix, (250,))
        if verb == "MLSD":
            features = []
            c.s.sendall(b"FEAT\r\n")
            c.reply(features)
            if not any(f.strip().startswith(b"MLST") for f in features):
                return None
        best = None
        for _ in range(a.repeat):
            t0 = time.perf_counter()
            _, lines = c.transfer(verb, count_lines=True)
            ms = (time.perf_counter() - t0) * 1000
            if lines < a.entries:
                raise RuntimeError("%s gave %d lines" % (verb, lines))
            best = ms if best is None else min(best, ms)
        return best
    finally:
        c.close()


def _fetch_worker(port, paths, barrier, results):
    try:
        c = Ctl(port)
        c.login()
        barrier.wait(timeout=TIMEOUT)
        t0 = time.monotonic()
        total = 0
        for p in paths:
            total += c.transfer("RETR " + p)[0]
        t1 = time.monotonic()
        c.cmd("QUIT")
        c.close()
        results.put((t0, t1, total, None))
    except Exception as e:  # reported by the parent
        try:
            barrier.abort()
        except Exception:
            pass
        results.put((0, 0, 0, repr(e)))


def run_workers(target, args_for, n):
    """Runs N client processes that meet at a barrier; returns their results."""
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(n)
    results = ctx.Queue()
    procs = [ctx.Process(target=target, args=args_for(i) + (barrier, results)) for i in range(n)]
    for p in procs:
        p.start()
    out = []
    try:
        for _ in procs:
            out.append(results.get(timeout=TIMEOUT * 2))
    finally:
        for p in procs:
            p.join(timeout=TIMEOUT)
            if p.is_alive():
                p.kill()
                p.join()
    errors = [r[-1] for r in out if r[-1]]
    if errors:
        raise RuntimeError("%d clients failed, first: %s" % (len(errors), errors[0]))
    return out


def concurrent(srv, a, clients):
    per_client = max(1, a.concurrent_mib // clients)
    def args_for(i):
        paths = ["%s/files/f%04d.bin" % (srv.prefix, (i * per_client + j) % a.files)
                 for j in range(per_client)]
        return (srv.port, paths)
    out = run_workers(_fetch_worker, args_for, clients)
    total = sum(r[2] for r in out)
    span = max(r[1] for r in out) - min(r[0] for r in out)
    return total / span / MIB


def noop_rate(srv, a):
    c = Ctl(srv.port)
    try:
        c.login()
        n = 0
        t0 = time.perf_counter()
        deadline = t0 + a.seconds
        while True:
            for _ in range(100):
                c.s.sendall(b"NOOP\r\n")
                if c.reply()[0] != 200:
                    raise RuntimeError("NOOP refused")
            n += 100
            now = time.perf_counter()
            if now >= deadline:
                return n / (now - t0)
    finally:
        c.close()


def _session_worker(port, seconds, barrier, results):
    try:
        barrier.wait(timeout=TIMEOUT)
        n = failures = 0
        t0 = time.monotonic()
        deadline = t0 + seconds
        while time.monotonic() < deadline:
            try:
                c = Ctl(port, timeout=10)
                try:
                    c.login()
                    c.cmd("QUIT", (221,))
                    n += 1
                finally:
                    c.close()
            except (OSError, EOFError, RuntimeError):
                failures += 1
                if failures > 100:
                    raise
        results.put((t0, time.monotonic(), n, None))
    except Exception as e:
        results.put((0, 0, 0, repr(e)))


def session_rate(srv, a):
    out = run_workers(_session_worker, lambda i: (srv.port, a.seconds), 8)
    span = max(r[1] for r in out) - min(r[0] for r in out)
    return sum(r[2] for r in out) / span


def memory_per_session(srv, a):
    """PSS growth per idle logged-in session, in KiB."""
    deadline = time.monotonic() + 10
    while srv.name == "vsftpd" and descendants(srv.proc.pid) and time.monotonic() < deadline:
        time.sleep(0.1)  # sessions of earlier rows still ending
    time.sleep(0.5)
    before = srv.session_pss_kib()
    conns = []
    try:
        for _ in range(a.idle_sessions):
            c = Ctl(srv.port)
            conns.append(c)
            c.login()
        time.sleep(1)
        after = srv.session_pss_kib()
    finally:
        for c in conns:
            c.close()
    return (after - before) / a.idle_sessions


def iperf(a, zerocopy):
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:  # the client is retried until the one-off server listens
            r = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port),
                                "-t", str(a.seconds), "-J"] + (["-Z"] if zerocopy else []),
                               capture_output=True, text=True, timeout=a.seconds + 60)
            result = json.loads(r.stdout)
            if "error" not in result:
                return result["end"]["sum_received"]["bits_per_second"] / 8 / MIB
            if "connect" not in result["error"] or time.monotonic() > deadline:
                raise RuntimeError(result["error"])
            time.sleep(0.1)
    finally:
        stop_process(server)


# ---- table ------------------------------------------------------------------------

def fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, str):
        return v
    return "%.0f" % v if abs(v) >= 100 else "%.2f" % v


def measure(fn, srv, *args):
    try:
        return fn(srv, *args)
    except Exception as e:  # one failed figure must not lose the others
        return "error: %s" % str(e)[:60]


def print_table(rows, servers):
    names = [s.name for s in servers]
    head = ["figure", "unit"] + names + (["vidave/vsftpd", "better"] if len(names) == 2 else ["better"])
    table = [head]
    for label, unit, better, values in rows:
        cells = [label, unit] + [fmt(values.get(n)) for n in names]
        if len(names) == 2:
            v, p = values.get("vidave"), values.get("vsftpd")
            ratio = v / p if isinstance(v, float) and isinstance(p, float) and p else None
            cells.append(fmt(ratio) if ratio is not None else "n/a")
        cells.append(better)
        table.append(cells)
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    for i, r in enumerate(table):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true", help="small sizes for a fast check")
    p.add_argument("--rows", default=",".join(ROWS), help="comma list of: " + ",".join(ROWS))
    p.add_argument("--servers", default="vidave,vsftpd", help="comma list of: vidave,vsftpd")
    p.add_argument("--vidave-serve", help="vidave-serve binary (default: build build-serve/)")
    p.add_argument("--vsftpd", default="/usr/sbin/vsftpd")
    p.add_argument("--big-mib", type=int, help="size of the single-stream file (1024)")
    p.add_argument("--entries", type=int, help="entries of the listed folder (100000)")
    p.add_argument("--clients", default="32,128", help="concurrent client counts")
    p.add_argument("--concurrent-mib", type=int, help="MiB fetched per concurrency row (2048)")
    p.add_argument("--files", type=int, default=256, help="distinct 1 MiB files")
    p.add_argument("--seconds", type=float, help="duration of timed rows (3)")
    p.add_argument("--idle-sessions", type=int, help="idle sessions for memory (1000)")
    p.add_argument("--repeat", type=int, help="repetitions of RETR and listings, best kept (3)")
    p.add_argument("--tmp", default="/tmp", help="parent folder of the data")
    a = p.parse_args()
    quick = dict(big_mib=128, entries=10000, concurrent_mib=512, seconds=1, idle_sessions=100,
                 repeat=1)
    full = dict(big_mib=1024, entries=100000, concurrent_mib=2048, seconds=3, idle_sessions=1000,
                repeat=3)
    for k, v in (quick if a.quick else full).items():
        if getattr(a, k) is None:
            setattr(a, k, v)
    a.rows = [r for r in a.rows.split(",") if r]
    bad = [r for r in a.rows if r not in ROWS]
    if bad:
        p.error("unknown rows: " + ",".join(bad))
    a.servers = [s for s in a.servers.split(",") if s]
    if any(s not in ("vidave", "vsftpd") for s in a.servers):
        p.error("--servers takes vidave and/or vsftpd")
    a.clients = [int(c) for c in a.clients.split(",") if c]
    if a.idle_sessions > 1000 and "vidave" in a.servers:
        p.error("vidave serves at most 1024 clients; use --idle-sessions <= 1000")
    a.want = lambda row: row in a.rows
    return a


def environment_line(a):
    parts = [os.uname().release, "%d CPUs" % os.cpu_count()]
    try:
        parts.append(subprocess.run(["curl", "--version"], capture_output=True, text=True,
                                    timeout=10).stdout.split("\n")[0].split(" (")[0])
    except OSError:
        pass
    return ", ".join(parts)


def main():
    a = parse_args()
    if os.geteuid() != 0 and "vsftpd" in a.servers:
        raise SystemExit("vsftpd needs root; run as root or pass --servers vidave")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    binary = None
    if "vidave" in a.servers:
        binary = a.vidave_serve or build_vidave_serve()

    tmp = tempfile.mkdtemp(prefix="vidave-bench-", dir=a.tmp)
    servers = []
    rows = []
    try:
        print("preparing data in %s ..." % tmp, file=sys.stderr)
        data = make_data(tmp, a)
        if a.want("retr"):
            warm_cache(os.path.join(data, "big.bin"))
        for name in a.servers:
            cls = Vidave if name == "vidave" else Vsftpd
            servers.append(cls(binary if name == "vidave" else a.vsftpd, data, tmp))

        def row(label, unit, better, fn, *args):
            values = {}
            for srv in servers:
                wait_for_free_ports()
                print("measuring %s on %s ..." % (label, srv.name), file=sys.stderr)
                values[srv.name] = measure(fn, srv, *args)
            rows.append((label, unit, better, values))

        if a.want("retr"):
            row("RETR %d MiB, curl" % a.big_mib, "MiB/s", "higher", retr_curl, a)
            row("RETR %d MiB, Python 256 KiB reads" % a.big_mib, "MiB/s", "higher", retr_python, a)
        if a.want("list"):
            for verb in ("LIST", "NLST", "MLSD"):
                row("%s of %d entries" % (verb, a.entries), "ms", "lower", listing, a, verb)
        if a.want("concurrent"):
            for n in a.clients:
                row("%d clients fetching 1 MiB files" % n, "MiB/s", "higher", concurrent, a, n)
        if a.want("noop"):
            row("NOOP round trips, 1 connection", "1/s", "higher", noop_rate, a)
        if a.want("sessions"):
            row("sessions (login, QUIT), 8 clients", "1/s", "higher", session_rate, a)
        if a.want("memory"):
            row("PSS per idle session, %d sessions" % a.idle_sessions, "KiB", "lower",
                memory_per_session, a)
        raw = {}
        if a.want("iperf"):
            print("measuring iperf3 ...", file=sys.stderr)
            for label, zerocopy in (("copying", False), ("zero-copy -Z", True)):
                try:
                    raw[label] = iperf(a, zerocopy)
                except Exception as e:
                    raw[label] = "error: %s" % e
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print("machine: " + environment_line(a))
    print_table(rows, servers)
    for label, value in raw.items():
        print("raw loopback limit (iperf3, 1 TCP stream, %gs, %s): %s MiB/s"
              % (a.seconds, label, fmt(value)))


if __name__ == "__main__":
    main()
