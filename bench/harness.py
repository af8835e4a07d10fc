#!/usr/bin/env python3
"""Side-by-side benchmark of vidave (through vidave-serve) and three peer FTP servers.

vidave, vsftpd, pure-ftpd and pyftpdlib serve the same data folder under /tmp
and the same clients measure each figure against every server, in three
places, each with servers started for it:

- loopback: servers and clients on this machine's processors, over 127.0.0.1;
- two-cpu: the same, with servers and clients together on processors 0 and 1;
- fuse: as loopback, with the LAN's trees also served through a FUSE
  passthrough (bench/passthrough.py), as a phone's shared storage is;
- lan: servers and clients in two network namespaces joined by an emulated
  LAN link with a delay and a bandwidth limit (bench/lan.py);
- tls and tls-lan: as loopback and lan, with every server configured for
  explicit FTPS (one self-signed certificate for all) and every client
  asking for it, control and data connections protected (vidave needs a
  vidave-serve built with -DVIDAVE_TLS=ON).

The table shows each figure per server, vidave's ratio to the best peer of
that row and whether vidave is ahead of all of them; the rows where it is not
are listed after it. For scale the run also measures the machine's raw
limits without FTP: a sendfile loop and a 64 KiB pread + send loop over one
loopback stream, and iperf3.

Run by hand, as root (vsftpd and pure-ftpd need it, and so do namespaces):

    python3 bench/harness.py            # full sizes (about 1.6 GiB of data in /tmp)
    python3 bench/harness.py --quick    # small sizes, a few seconds per row
    python3 bench/harness.py --places lan --servers vidave,pure-ftpd
    python3 bench/harness.py --places loopback --rows retr,noop

How each server is found, installed and configured is in bench/peers.py;
every server runs with its own defaults (no passive port range). Every wait
is bounded; the data folder, every server and the namespaces are removed and
stopped on every exit path.
"""
import argparse
import contextlib
import functools
import json
import multiprocessing
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import typing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lan  # noqa: E402
import passthrough  # noqa: E402
import peers  # noqa: E402
from peers import unverified_tls, wait_until  # noqa: E402

MIB = 1 << 20
KIB = 1 << 10
PIECE = 256 * KIB
COPY_PIECE = 64 * KIB
TIMEOUT = 120  # seconds for any single socket operation or child process
ROWS = ("iperf", "sendfile", "retr", "list", "concurrent", "noop", "sessions", "memory", "mirror")
PLACES = ("loopback", "two-cpu", "fuse", "lan", "tls", "tls-lan")
MACHINE = ("loopback", "two-cpu")  # the places on this machine's file system and loopback
TWO_CPUS = {0, 1}
# Rows that need the whole machine, or measure it without FTP, stay on loopback.
WHOLE_MACHINE_ROWS = ("iperf", "sendfile", "memory")
RAW_READS = "1 TCP stream, 256 KiB reads, %s"
SENDFILE_LOOP = "sendfile loop"
FOLDER_READ = "folder read"
SMALL_FILES = 1000  # the folder that lftp mirrors over the LAN
SMALL_FILE_MOST = 16 * KIB  # its files have sizes from 1 byte up to this
TREES, DISK, FUSE = "trees", "disk", "fuse"  # the data folder, TREES/DISK, and its passthrough
# The kernel keeps what the passthrough told it of an entry and its status
# for a second (libfuse's default, which bindfs keeps). A listing within that
# second of the last one took 60 ms for 10000 entries, after it 600 to 750;
# so every measurement at the fuse place starts once that second has passed,
# and each server meets the same cold caches, whatever was measured before.
# (The file's bytes pass the daemon at every open: bindfs does not ask the
# kernel to keep them.)
FUSE_CACHE_SECONDS = 1.5


# ---- a minimal FTP client ---------------------------------------------------

def drain(sock, count_lines=False, piece=PIECE):
    """Reads SOCK to its end in PIECE-sized reads; returns (bytes, lines)."""
    buf = bytearray(piece)
    view = memoryview(buf)
    total = lines = 0
    while True:
        n = sock.recv_into(buf)
        if not n:
            return total, lines
        total += n
        if count_lines:
            lines += view[:n].tobytes().count(b"\n")


class Ctl:
    """One FTP control connection with just what the measurements need."""

    def __init__(self, host, port, timeout=TIMEOUT):
        self.host = host
        self.s = socket.create_connection((host, port), timeout=timeout)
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

    def login(self, credentials, tls=False):
        """Logs in; with TLS after AUTH TLS, and with PROT P set after it."""
        code, line = self.reply()
        if code != 220:
            raise RuntimeError("greeting: " + line)
        if tls:
            self.cmd("AUTH TLS", (234,))
            self.s = unverified_tls().wrap_socket(self.s)
        user, password = credentials
        if self.cmd("USER " + user, (230, 331))[0] == 331:
            self.cmd("PASS " + password, (230,))
        if tls:
            self.cmd("PBSZ 0", (200,))
            self.cmd("PROT P", (200,))
        self.cmd("TYPE I", (200,))

    def transfer(self, command, count_lines=False, piece=PIECE):
        """Runs one passive transfer; returns (bytes, lines) received."""
        line = self.cmd("PASV", (227,))[1]
        nums = re.search(r"(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)", line).groups()
        data = socket.create_connection((self.host, int(nums[4]) * 256 + int(nums[5])),
                                        timeout=TIMEOUT)
        try:
            self.cmd(command, (125, 150))
            received = drain(data, count_lines, piece)
        finally:
            data.close()
        self.reply_expect((226,))
        return received

    def reply_expect(self, codes):
        code, line = self.reply()
        if code not in codes:
            raise RuntimeError(line)

    def close(self):
        self.s.close()


def logged_in(srv):
    """A control connection to SRV, logged in with its credentials."""
    c = Ctl(srv.host, srv.port)
    try:
        c.login(srv.credentials)
    except BaseException:
        c.close()
        raise
    return c


# ---- data ---------------------------------------------------------------------

def make_file(path, mib, block):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def make_folder(path, entries):
    os.makedirs(path)
    for i in range(entries):
        os.close(os.open(os.path.join(path, "entry-%06d.dat" % i), os.O_CREAT | os.O_WRONLY,
                         0o644))


def make_data(root, a):
    """The data folder, ROOT/trees/disk: big.bin (--big-mib), list/
    (--entries empty files), files/ (--files distinct 1 MiB files), and for
    the LAN and FUSE rows lan.bin (--lan-mib), lanlist/ (--lan-entries) and
    small/ (1000 files of 1 byte to 16 KiB). The FUSE place serves its
    parent, where the passthrough of it is mounted beside it."""
    data = os.path.join(root, TREES, DISK)
    os.makedirs(os.path.join(data, "files"))
    os.chmod(root, 0o755)
    block = os.urandom(MIB)
    if a.want("retr") or a.want("sendfile"):
        make_file(os.path.join(data, "big.bin"), a.big_mib, block)
    if a.want("list"):
        make_folder(os.path.join(data, "list"), a.entries)
    if a.want("concurrent"):
        for i in range(a.files):
            with open(os.path.join(data, "files", "f%04d.bin" % i), "wb") as f:
                f.write(block[i:] + block[:i])
    if "lan" in a.places or "fuse" in a.places or "tls-lan" in a.places:
        make_file(os.path.join(data, "lan.bin"), a.lan_mib, block)
        make_folder(os.path.join(data, "lanlist"), a.lan_entries)
        small = os.path.join(data, "small")
        os.makedirs(small)
        for i in range(SMALL_FILES):
            with open(os.path.join(small, "s%04d.bin" % i), "wb") as f:
                f.write(block[i:i + small_size(i)])
    return data


def warm_cache(path):
    """Reads a file once so that the transfers read from the page cache."""
    with open(path, "rb") as f:
        while f.readinto(bytearray(8 * MIB)):
            pass


# ---- measurements ---------------------------------------------------------------

def retr_curl(srv, name, mib):
    """MiB/s of one download of NAME (MIB MiB) with curl."""
    tls = ["--ssl-reqd", "-k"] if srv.place.tls else []
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                        *tls, "-u", "%s:%s" % srv.credentials,
                        "ftp://%s:%d%s/%s" % (srv.host, srv.port, srv.prefix, name)],
                       capture_output=True, text=True, timeout=TIMEOUT * 5, check=True)
    size, secs = r.stdout.split()
    if int(size) != mib * MIB:
        raise RuntimeError("curl got %s bytes" % size)
    return int(size) / float(secs) / MIB


def retr_python(srv, a):
    c = logged_in(srv)
    try:
        t0 = time.perf_counter()
        n, _ = c.transfer("RETR %s/big.bin" % srv.prefix)
        secs = time.perf_counter() - t0
        if n != a.big_mib * MIB:
            raise RuntimeError("got %d bytes" % n)
        return n / secs / MIB
    finally:
        c.close()


def listing(srv, folder, entries, verb):
    """Milliseconds from the command to the final reply; None where the
    server has no MLSD."""
    c = logged_in(srv)
    try:
        c.cmd("CWD %s/%s" % (srv.prefix, folder), (250,))
        if verb == "MLSD":
            features = []
            c.s.sendall(b"FEAT\r\n")
            c.reply(features)
            if not any(f.strip().startswith(b"MLST") for f in features):
                return None
        t0 = time.perf_counter()
        _, lines = c.transfer(verb, count_lines=True)
        ms = (time.perf_counter() - t0) * 1000
        if lines < entries:
            raise RuntimeError("%s gave %d lines" % (verb, lines))
        return ms
    finally:
        c.close()


def small_size(i):
    """The size of the small file numbered I."""
    return 1 + i * 7919 % SMALL_FILE_MOST


def mirror(srv, tmp, connections, folder="small"):
    """Seconds for lftp to mirror FOLDER, the small files, with CONNECTIONS
    parallel transfers, checked file by file."""
    dest = tempfile.mkdtemp(prefix="mirror-", dir=tmp)
    user, password = srv.credentials
    tls = ("set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:verify-certificate no"
           if srv.place.tls else "set ftp:ssl-allow no")
    script = ("set cmd:fail-exit yes; %s; set net:max-retries 1; "
              "set net:timeout 60; open -u '%s,%s' -p %d %s; mirror --parallel=%d %s/%s %s"
              % (tls, user, password, srv.port, srv.host, connections, srv.prefix, folder, dest))
    try:
        t0 = time.perf_counter()
        subprocess.run(["lftp", "-c", script], capture_output=True, text=True,
                       timeout=TIMEOUT * 5, check=True)
        secs = time.perf_counter() - t0
        got = os.listdir(dest)
        if len(got) != SMALL_FILES or any(
                os.path.getsize(os.path.join(dest, f)) != small_size(int(f[1:5])) for f in got):
            raise RuntimeError("mirror gave %d files, or sizes that differ" % len(got))
        return secs
    finally:
        shutil.rmtree(dest, ignore_errors=True)


def mirror_fuse_and_disk(srv, tmp, connections):
    """Seconds of the mirror through the passthrough and straight from the
    disk, measured back to back, and their ratio."""
    disk = mirror(srv, tmp, connections, "%s/small" % DISK)
    fuse = mirror(srv, tmp, connections, "%s/small" % FUSE)
    return fuse, disk, fuse / disk


def _fetch_worker(srv, paths, barrier, results):
    try:
        c = logged_in(srv)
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


def forked(target, args):
    """Starts TARGET(*ARGS) in a forked child process; arguments are inherited,
    not pickled."""
    p = multiprocessing.get_context("fork").Process(target=target, args=args)
    p.start()
    return p


def join_or_kill(procs):
    for p in procs:
        p.join(timeout=TIMEOUT)
        if p.is_alive():
            p.kill()
            p.join(timeout=TIMEOUT)


def run_workers(target, args_for, n):
    """Runs N client processes that meet at a barrier; returns their results."""
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(n)
    results = ctx.Queue()
    procs = [forked(target, args_for(i) + (barrier, results)) for i in range(n)]
    out = []
    try:
        for _ in procs:
            out.append(results.get(timeout=TIMEOUT * 2))
    finally:
        join_or_kill(procs)
    errors = [r[-1] for r in out if r[-1]]
    if errors:
        raise RuntimeError("%d clients failed, first: %s" % (len(errors), errors[0]))
    return out


def fetch_concurrently(srv, a, clients):
    """CLIENTS client processes fetch --concurrent-mib MiB of 1 MiB files
    between them; returns the bytes received and the seconds taken."""
    per_client = max(1, a.concurrent_mib // clients)
    def args_for(i):
        paths = ["%s/files/f%04d.bin" % (srv.prefix, (i * per_client + j) % a.files)
                 for j in range(per_client)]
        return (srv, paths)
    out = run_workers(_fetch_worker, args_for, clients)
    return sum(r[2] for r in out), max(r[1] for r in out) - min(r[0] for r in out)


def concurrent(srv, a, clients):
    total, span = fetch_concurrently(srv, a, clients)
    return total / span / MIB


def children_cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def concurrent_cpu(srv, a, clients, whose):
    """CPU seconds per GiB received by CLIENTS concurrent clients, spent by
    the clients themselves (WHOSE "clients") or by the server, its ended
    session processes included (WHOSE "server")."""
    wait_until(srv.sessions_ended, 10)  # sessions of earlier rounds still ending
    clients0, server0 = children_cpu_seconds(), srv.cpu_seconds()
    total, _ = fetch_concurrently(srv, a, clients)
    wait_until(srv.sessions_ended, 10)
    spent = (children_cpu_seconds() - clients0 if whose == "clients"
             else srv.cpu_seconds() - server0)
    return spent / (total / float(1 << 30))


def noop_rate(srv, a):
    c = logged_in(srv)
    try:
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


def _session_worker(srv, seconds, barrier, results):
    try:
        barrier.wait(timeout=TIMEOUT)
        n = failures = 0
        t0 = time.monotonic()
        deadline = t0 + seconds
        while time.monotonic() < deadline:
            try:
                c = Ctl(srv.host, srv.port, timeout=10)
                try:
                    c.login(srv.credentials, srv.place.tls)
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
    out = run_workers(_session_worker, lambda i: (srv, a.seconds), 8)
    span = max(r[1] for r in out) - min(r[0] for r in out)
    return sum(r[2] for r in out) / span


def memory_per_session(srv, a):
    """PSS growth per idle logged-in session, in KiB."""
    wait_until(srv.sessions_ended, 10)  # sessions of earlier rows still ending
    time.sleep(0.5)
    before = srv.session_pss_kib()
    conns = []
    try:
        for _ in range(a.idle_sessions):
            conns.append(logged_in(srv))
        time.sleep(1)
        after = srv.session_pss_kib()
    finally:
        for c in conns:
            c.close()
    return (after - before) / a.idle_sessions


def iperf(a, zerocopy):
    port = peers.free_port()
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
        peers.stop_process(server)


def _send_sendfile(conn, f, size):
    offset = 0
    while offset < size:
        n = os.sendfile(conn.fileno(), f.fileno(), offset, size - offset)
        if not n:
            break
        offset += n


def _send_copying(conn, f, size):
    buf = bytearray(COPY_PIECE)
    view = memoryview(buf)
    offset = 0
    while offset < size:
        n = os.preadv(f.fileno(), [buf], offset)
        if not n:
            break
        conn.sendall(view[:n])
        offset += n


def _raw_sender(listener, path, send):
    """Accepts one connection and sends the file at PATH to it with SEND."""
    conn, _ = listener.accept()
    with conn, open(path, "rb") as f:
        send(conn, f, os.fstat(f.fileno()).st_size)


def raw_stream(path, send):
    """MiB/s of one loopback stream of the file at PATH, sent by SEND in a
    process of its own and read with the same reads as retr_python."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(TIMEOUT)
    with listener:
        sender = forked(_raw_sender, (listener, path, send))
        address = listener.getsockname()
    try:
        t0 = time.perf_counter()
        with socket.create_connection(address, timeout=TIMEOUT) as s:
            n, _ = drain(s)
        secs = time.perf_counter() - t0
    finally:
        join_or_kill([sender])
    if n != os.path.getsize(path):
        raise RuntimeError("got %d bytes" % n)
    return n / secs / MIB


def build_folder_read(tmp):
    """Compiles folder_read.c, the floor of a listing, into TMP."""
    program = os.path.join(tmp, "folder_read")
    subprocess.run(["cc", "-O2", "-o", program,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "folder_read.c")],
                   check=True, timeout=TIMEOUT)
    return program


def folder_read_ms(program, folder, entries):
    """Milliseconds of one bare read of FOLDER's ENTRIES names."""
    r = subprocess.run([program, folder], capture_output=True, text=True, timeout=TIMEOUT,
                       check=True)
    ms, names, _ = r.stdout.split()
    if int(names) != entries + 2:  # with "." and ".."
        raise RuntimeError("folder_read saw %s names" % names)
    return float(ms)


def raw_limit(a, path, send):
    return max(raw_stream(path, send) for _ in range(a.repeat))


# ---- places -----------------------------------------------------------------------

class Place:
    """Where a set of servers runs and its clients measure them: the rounds
    of each row, the address the servers listen on, the clients' network
    (None: loopback), the processors of servers and clients (None: all), and
    the network namespaces of the servers and of the clients (None: this
    one), whether servers and clients speak explicit FTPS (TLS), and the
    seconds to let pass before each measurement (SETTLE)."""

    def __init__(self, name, rounds, host="127.0.0.1", clients=None, cpus=None, server_ns=None,
                 client_ns=None, tls=False, settle=0):
        self.name, self.rounds, self.host, self.clients = name, rounds, host, clients
        self.tls, self.settle = tls, settle
        self.cpus = cpus
        self.server_ns, self.client_ns = server_ns, client_ns

    def enter_server(self):
        """Runs in a server's child process before it starts the server."""
        if self.cpus:
            os.sched_setaffinity(0, self.cpus)
        if self.server_ns:
            lan.setns(self.server_ns)

    @contextlib.contextmanager
    def client_side(self):
        """Moves this process (and so every client it starts) to the
        clients' processors and namespace while in use."""
        cpus = os.sched_getaffinity(0)
        home = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            if self.cpus:
                os.sched_setaffinity(0, self.cpus)
            if self.client_ns:
                lan.setns(self.client_ns)
            yield
        finally:
            os.sched_setaffinity(0, cpus)
            if self.client_ns:
                lan.setns("/proc/self/fd/%d" % home)
            os.close(home)


# ---- table ------------------------------------------------------------------------

def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, str):
        return v
    return "%.0f" % v if abs(v) >= 100 else "%.2f" % v


def median_or_error(got):
    """The median of the numeric figures in GOT (the mean of the middle two
    of an even count), or the first error when no round gave a number."""
    numbers = [v for v in got if is_number(v)]
    if not numbers:
        return got[0] if got else None
    return statistics.median(numbers)


def measure(fn, *args):
    try:
        return fn(*args)
    except subprocess.CalledProcessError as e:
        return "error: %s: %s" % (e.cmd[0], (e.stderr or "").strip()[-60:])
    except Exception as e:  # one failed figure must not lose the others
        return "error: %s" % str(e)[:60]


def compare(values, better, bars, servers=peers.SERVERS):
    """vidave's ratio to the best measured peer and whether it is ahead of
    every measured peer (the other SERVERS; variants are none). BARS maps a
    peer to a fixed bound that vidave must meet (at most, or at least) in
    place of beating that peer's figure."""
    v = values.get("vidave")
    peer_values = {n: x for n, x in values.items() if n in servers and n != "vidave"
                   and is_number(x)}
    if not is_number(v) or not peer_values:
        return "n/a", "n/a"
    higher = better == "higher"
    best = (max if higher else min)(peer_values.values())
    ratio = fmt(v / best) if best > 0 else "n/a"
    def beats(name, x):
        bound = bars.get(name)
        if bound is not None:
            return v >= bound if higher else v <= bound
        return v > x if higher else v < x
    ahead = "yes" if all(beats(n, x) for n, x in peer_values.items()) else "NO"
    notes = ["%s%g" % (">=" if higher else "<=", bars[n]) for n in peer_values if n in bars]
    return ratio, ahead + (" (%s)" % ", ".join(notes) if notes else "")


def print_table(rows, names, servers=peers.SERVERS):
    """Prints ROWS with a column for each of NAMES; vidave is compared with
    the other SERVERS."""
    head = ["place", "figure", "unit", "better"] + names + ["vidave / best peer", "ahead"]
    table = [head]
    behind = []
    for place, label, unit, better, values, bars in rows:
        ratio, ahead = compare(values, better, bars, servers)
        table.append([place, label, unit, better] + [fmt(values.get(n)) for n in names]
                     + [ratio, ahead])
        if ahead.startswith("NO"):
            behind.append("%s: %s (%s)" % (place, label, ratio))
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    for i, r in enumerate(table):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    print("not ahead: " + ("; ".join(behind) if behind else "none"))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true", help="small sizes for a fast check")
    p.add_argument("--places", default=",".join(PLACES), help="comma list of: " + ",".join(PLACES))
    p.add_argument("--rows", default=",".join(ROWS),
                   help="rows, comma list of: " + ",".join(ROWS))
    p.add_argument("--servers", default=",".join(peers.SERVERS),
                   help="comma list of: " + ",".join(peers.SERVERS))
    p.add_argument("--vidave-serve", help="vidave-serve binary (default: build build-serve/)")
    p.add_argument("--variant", action="append", default=[], metavar="NAME=BINARY",
                   help="another vidave-serve binary measured beside vidave in a column of "
                        "its own, left out of the comparison with the peers")
    p.add_argument("--vsftpd", default="/usr/sbin/vsftpd")
    p.add_argument("--pure-ftpd", default="/usr/sbin/pure-ftpd")
    p.add_argument("--pure-pw", default="/usr/bin/pure-pw")
    p.add_argument("--pyftpdlib-python", default="/usr/bin/python3",
                   help="the Python that has pyftpdlib (Debian's python3-pyftpdlib)")
    p.add_argument("--big-mib", type=int, help="size of the single-stream file (1024)")
    p.add_argument("--entries", type=int, help="entries of the listed folder (100000)")
    p.add_argument("--clients", default="32,128", help="concurrent client counts")
    p.add_argument("--concurrent-mib", type=int, help="MiB fetched per concurrency row (2048)")
    p.add_argument("--files", type=int, default=256, help="distinct 1 MiB files")
    p.add_argument("--seconds", type=float, help="duration of timed rows (3)")
    p.add_argument("--idle-sessions", type=int, help="idle sessions for memory (1000)")
    p.add_argument("--repeat", type=int, help="rounds of every loopback and two-cpu row but "
                                              "memory (each server once a round, in turn) and "
                                              "tries of the raw streams; the median of the "
                                              "rounds, the best of the tries is kept (3)")
    p.add_argument("--lan-repeat", type=int, help="rounds of the LAN rows (2)")
    p.add_argument("--lan-delay-ms", type=int, default=2,
                   help="delay of the LAN link in each direction (2)")
    p.add_argument("--lan-mbit", type=int, default=200, help="bandwidth of the LAN link (200)")
    p.add_argument("--lan-mib", type=int, help="size of the file downloaded over the LAN (256)")
    p.add_argument("--lan-entries", type=int, help="entries of the folder listed over the LAN "
                                                   "(10000)")
    p.add_argument("--tmp", default="/tmp", help="parent folder of the data")
    p.add_argument("--json", help="also write every row with every round's figure to this file")
    a = p.parse_args()
    quick = dict(big_mib=128, entries=10000, concurrent_mib=512, seconds=1, idle_sessions=100,
                 repeat=1, lan_repeat=1, lan_mib=32, lan_entries=2000)
    full = dict(big_mib=1024, entries=100000, concurrent_mib=2048, seconds=3, idle_sessions=1000,
                repeat=3, lan_repeat=2, lan_mib=256, lan_entries=10000)
    settle_args(p, a, quick if a.quick else full,
                (("places", PLACES), ("rows", ROWS), ("servers", peers.SERVERS)))
    a.clients = [int(c) for c in a.clients.split(",") if c]
    if a.idle_sessions > 1000 and "vidave" in a.servers:
        p.error("vidave serves at most 1024 clients; use --idle-sessions <= 1000")
    machine_places = [x for x in a.places if x in MACHINE + ("tls",)]
    a.want = lambda row: bool(machine_places) and row in a.rows
    return a


def settle_args(p, a, sizes, lists):
    """Fills the options of SIZES that were not given, splits each comma
    list of LISTS (option, known values) and reads --variant NAME=BINARY,
    whose name must not be one of the servers; a bad value ends the run
    through the argument parser P."""
    for k, v in sizes.items():
        if getattr(a, k) is None:
            setattr(a, k, v)
    for option, known in lists:
        chosen = [x for x in getattr(a, option).split(",") if x]
        bad = [x for x in chosen if x not in known]
        if bad:
            p.error("unknown %s: %s" % (option, ",".join(bad)))
        setattr(a, option, chosen)
    servers = dict(lists)["servers"]
    a.variants = [v.split("=", 1) for v in a.variant]
    if any(len(v) != 2 or v[0] in servers for v in a.variants):
        p.error("--variant needs NAME=BINARY with a name of its own")


def environment_line():
    parts = [os.uname().release, "%d CPUs" % os.cpu_count()]
    for tool in (["curl", "--version"], ["lftp", "--version"]):
        try:
            out = subprocess.run(tool, capture_output=True, text=True, timeout=10).stdout
            parts.append(" ".join(out.split("\n")[0].split(" (")[0].split(" | ")[:2]))
        except OSError:
            pass
    return ", ".join(parts)


def raw_limits(a, big):
    """The raw single-stream rates without FTP, by label. With the retr row,
    the sendfile loop is measured in the rounds of the Python RETR row
    instead (see sendfile_turns)."""
    raw = {}
    if a.want("sendfile"):
        sends = [("64 KiB pread + send", _send_copying)]
        if not a.want("retr"):
            sends.insert(0, (SENDFILE_LOOP, _send_sendfile))
        for label, send in sends:
            print("measuring raw %s ..." % label, file=sys.stderr)
            tries = RAW_READS % ("best of %d" % a.repeat)
            raw["%s, %s" % (label, tries)] = measure(raw_limit, a, big, send)
    if a.want("iperf"):
        if shutil.which("iperf3") is None:
            measure(peers.apt_install, "iperf3")
        print("measuring iperf3 ...", file=sys.stderr)
        for label, zerocopy in (("copying", False), ("zero-copy -Z", True)):
            raw["iperf3, 1 TCP stream, %gs, %s" % (a.seconds, label)] = measure(iperf, a, zerocopy)
    return raw


class Row(typing.NamedTuple):
    """One row of the table: its NAME, UNIT and which way is BETTER ("higher"
    or "lower"), FN(server) that measures one server's figure, and the PLACES
    that measure it, each in its own rounds. GROUP is the --rows choice that
    picks the row. ROUNDS replaces the
    place's count of rounds; BARS is as in compare. ALSO names further
    figures (name, unit, better) that FN returns after its own in a tuple,
    each shown as a row of its own after this one. EXTRA(run, place,
    servers) gives further contenders (name: function of no arguments)
    measured in the same rotation and kept out of the row; THEN(run, place,
    medians, extra_medians) adds what follows from the row's figures."""
    group: object
    name: str
    unit: str
    better: str
    fn: object
    places: tuple
    rounds: object = None
    bars: object = None
    also: tuple = ()
    extra: object = None
    then: object = None


class Run:
    """What the rows of one run share: the options (A), the function that
    lists every row (TABLE, called with A and the run), the table being
    filled (ROWS), the raw limits (RAW), the temp folder (TMP), the data
    folder (DATA) and the compiled folder reader (FOLDER_READ, or None)."""

    def __init__(self, a, tmp, table):
        self.a, self.tmp, self.table = a, tmp, table
        self.rows, self.raw = Rows(), {}
        self.data = self.folder_read = None


class Rows:
    """The table being measured: every row of one place measured in rounds."""

    def __init__(self):
        self.rows = []
        self.rounds = []  # every row with every round's figure, for --json

    def measure(self, place, servers, row, extra):
        """Measures every server once per round, in an order that rotates,
        and keeps each server's median: the machine is shared, so a single
        round can be slowed (or, running alone for a moment, sped up) by what
        else runs, and the median of interleaved rounds is the figure least
        moved by either. Every round's figure is kept for --json. EXTRA:
        further contenders (name: function of no arguments) measured in the
        same rotation and kept out of the table. Returns the medians of the
        row's first figure for the servers and for EXTRA, by name."""
        figures = [(row.name, row.unit, row.better)] + list(row.also)
        contenders = [(srv.name, functools.partial(row.fn, srv)) for srv in servers]
        contenders += list(extra.items())
        rounds_of = {name: [] for name, _ in contenders}
        for r in range(row.rounds or place.rounds):
            k = r % len(contenders)
            for name, run in contenders[k:] + contenders[:k]:
                print("measuring %s: %s on %s ..." % (place.name, row.name, name),
                      file=sys.stderr)
                time.sleep(place.settle)
                got = measure(run)
                rounds_of[name].append(got if isinstance(got, tuple) else (got,) * len(figures))
        for i, (label, unit, better) in enumerate(figures):
            got = {n: [g[i] for g in rounds_of[n]] for n, _ in contenders if n not in extra}
            self.add(place, label, unit, better,
                     {n: median_or_error(v) for n, v in got.items()}, row.bars, got)
        medians = {n: median_or_error([g[0] for g in got]) for n, got in rounds_of.items()}
        return ({n: v for n, v in medians.items() if n not in extra},
                {n: v for n, v in medians.items() if n in extra})

    def add(self, place, label, unit, better, values, bars=None, rounds=None):
        self.rows.append((place.name, label, unit, better, values, bars or {}))
        self.rounds.append({"place": place.name, "figure": label, "unit": unit,
                            "better": better, "median": values,
                            "rounds": rounds or {n: [v] for n, v in values.items()}})


def sendfile_turns(run, place, servers):
    """The zero-copy limit takes its turns among the servers of the Python
    RETR row, so that the percentage compares figures from the same minutes."""
    if not (run.a.want("sendfile") and place.cpus is None):
        return {}
    return {SENDFILE_LOOP: functools.partial(raw_stream, os.path.join(run.data, "big.bin"),
                                             _send_sendfile)}


def sendfile_share(run, place, python, limits):
    limit = limits.get(SENDFILE_LOOP)
    if is_number(limit):
        run.raw["%s, %s" % (SENDFILE_LOOP, RAW_READS % (
            "median of %d rounds of the Python RETR row" % place.rounds))] = limit
        run.rows.add(place, "RETR Python 256 KiB reads as % of sendfile limit", "%", "higher",
                     {n: v * 100 / limit for n, v in python.items() if is_number(v)})


def folder_read_turns(run, place, servers):
    """The bare read of the listed folder takes its turns in the NLST rounds,
    as the floor that no listing can go below."""
    if not run.folder_read:
        return {}
    return {FOLDER_READ: functools.partial(folder_read_ms, run.folder_read,
                                           os.path.join(run.data, "list"), run.a.entries)}


def folder_read_floor(run, place, listings, floor):
    if is_number(floor.get(FOLDER_READ)):
        run.raw["%s of %d names (opendir, readdir), %s, median of %d rounds of the NLST row"
                % (FOLDER_READ, run.a.entries, place.name, place.rounds)] = floor[FOLDER_READ]


def mirror_name(connections):
    return "lftp mirror of %d small files, %d connection%s" % (
        SMALL_FILES, connections, "s" if connections > 1 else "")


def far_listing_row(a, folder, verb, place):
    """A listing of the LAN's folder of --lan-entries entries."""
    return Row("list", "%s of %d entries" % (verb, a.lan_entries), "ms", "lower",
               functools.partial(listing, folder=folder, entries=a.lan_entries, verb=verb),
               (place,))


def retr_with_cpu_row(a, name, place):
    """curl's download of the LAN's file and the server's CPU time for it:
    what a phone spends per byte it sends."""
    return Row("retr", "RETR %d MiB, curl" % a.lan_mib, "MiB/s", "higher",
               functools.partial(retr_curl_timing_server, name=name, mib=a.lan_mib), (place,),
               also=(("server's CPU per GiB of that RETR", "s", "lower"),))


def row_table(a, run):
    """Every row of the table, in the order that the places measure and print
    them."""
    first = a.clients[0] if a.clients else None
    return [
        # Measured first: a server of one process keeps the memory that the
        # busier rows made it allocate, which would hide the growth.
        Row("memory", "PSS per idle session, %d sessions" % a.idle_sessions, "KiB", "lower",
            functools.partial(memory_per_session, a=a), ("loopback",), rounds=1,
            bars={"pyftpdlib": 32}),
        Row("retr", "RETR %d MiB, curl" % a.big_mib, "MiB/s", "higher",
            functools.partial(retr_curl, name="big.bin", mib=a.big_mib), MACHINE),
        Row("retr", "RETR %d MiB, Python 256 KiB reads" % a.big_mib, "MiB/s", "higher",
            functools.partial(retr_python, a=a), MACHINE, extra=sendfile_turns,
            then=sendfile_share),
    ] + [
        Row("list", "%s of %d entries" % (verb, a.entries), "ms", "lower",
            functools.partial(listing, folder="list", entries=a.entries, verb=verb), MACHINE,
            **(dict(extra=folder_read_turns, then=folder_read_floor) if verb == "NLST" else {}))
        for verb in ("LIST", "NLST", "MLSD")
    ] + [
        Row("concurrent", "%d clients fetching 1 MiB files" % n, "MiB/s", "higher",
            functools.partial(concurrent, a=a, clients=n), MACHINE)
        for n in a.clients
    ] + [
        # Where the CPU time of the first count goes: on one machine the
        # clients' share competes with the server for the same processors.
        Row("concurrent", "%s CPU per GiB, %d clients" % (label, first), "s", "lower",
            functools.partial(concurrent_cpu, a=a, clients=first, whose=whose), MACHINE)
        for whose, label in (("clients", "clients'"), ("server", "server's")) if first
    ] + [
        Row("noop", "NOOP round trips, 1 connection", "1/s", "higher",
            functools.partial(noop_rate, a=a), MACHINE),
        Row("sessions", "sessions (login, QUIT), 8 clients", "1/s", "higher",
            functools.partial(session_rate, a=a), MACHINE),
    ] + [
        # The same mirror straight from the disk in the same rounds, and each
        # server's slow-down through the passthrough.
        Row("mirror", mirror_name(n), "s", "lower",
            functools.partial(mirror_fuse_and_disk, tmp=run.tmp, connections=n), ("fuse",),
            also=((mirror_name(n) + ", on disk", "s", "lower"),
                  (mirror_name(n) + ", FUSE / disk", "x", "lower")))
        for n in (1, 8)
    ] + [
        far_listing_row(a, FUSE + "/lanlist", verb, "fuse") for verb in ("LIST", "MLSD")
    ] + [
        retr_with_cpu_row(a, FUSE + "/lan.bin", "fuse"),
    ] + [
        Row("mirror", mirror_name(n), "s", "lower",
            functools.partial(mirror, tmp=run.tmp, connections=n), ("lan",))
        for n in (1, 8)
    ] + [
        far_listing_row(a, "lanlist", "LIST", "lan"),
        retr_with_cpu_row(a, "lan.bin", "lan"),
    ] + [
        # Explicit FTPS, control and data connections protected.
        Row("retr", "RETR %d MiB over TLS, curl" % a.big_mib, "MiB/s", "higher",
            functools.partial(retr_curl_timing_server, name="big.bin", mib=a.big_mib), ("tls",),
            also=(("server's CPU per GiB of that TLS RETR", "s", "lower"),)),
        Row("sessions", "TLS sessions (AUTH TLS, login, PROT P, QUIT), 8 clients", "1/s",
            "higher", functools.partial(session_rate, a=a), ("tls",)),
    ] + [
        Row("mirror", mirror_name(n) + " over TLS", "s", "lower",
            functools.partial(mirror, tmp=run.tmp, connections=n), ("tls-lan",))
        for n in (1, 8)
    ]


def retr_curl_timing_server(srv, name, mib):
    """retr_curl and the server's CPU seconds per GiB sent."""
    before = srv.cpu_seconds()
    rate = retr_curl(srv, name, mib)
    wait_until(srv.sessions_ended, 10)
    return rate, (srv.cpu_seconds() - before) * 1024.0 / mib


def measure_place(run, place, found, served=None):
    """Starts the servers at PLACE, serving SERVED (default: the data
    folder), measures the rows that name it and stops the servers; returns
    those that could not start there."""
    a = run.a
    servers = []
    try:
        with place.client_side():
            left_out = peers.start_servers(found, served or run.data, run.tmp, a, place,
                                           servers)
            for row in run.table(a, run):
                if place.name in row.places and row.group in a.rows and servers:
                    extra = row.extra(run, place, servers) if row.extra else {}
                    medians, extras = run.rows.measure(place, servers, row, extra)
                    if row.then:
                        row.then(run, place, medians, extras)
    finally:
        for s in servers:
            s.stop()
    return left_out


def measure_lan(run, found, notes, name="lan", tls=False):
    """Builds the LAN link and measures the rows of place NAME, whose servers
    and clients speak TLS where TLS says; a link that cannot be built is
    reported, and the rows of the other places stay."""
    a = run.a
    try:
        with lan.Lan(a.lan_delay_ms, a.lan_mbit * 1000000 // 8) as link:
            place = Place(name, a.lan_repeat, host=lan.SERVER_ADDRESS,
                          clients=lan.CLIENT_NETWORK, server_ns=link.server_ns,
                          client_ns=link.client_ns, tls=tls)
            with place.client_side():
                notes.append("lan link: %d ms delay each way, %d Mbit/s; round trip %.2f ms"
                             " (refused connection, median)"
                             % (a.lan_delay_ms, a.lan_mbit, lan.round_trip_ms()))
            return measure_place(run, place, found)
    except (peers.Unavailable, OSError, subprocess.SubprocessError) as e:
        print("leaving out the LAN: %s" % e, file=sys.stderr)
        return ["the %s rows (%s)" % (name, e)]


def measure_fuse(run, found):
    """Mounts the passthrough of the data folder beside it and measures the
    FUSE rows against servers that serve both; a machine without FUSE is
    reported, and the rows of the other places stay."""
    trees = os.path.dirname(run.data)
    try:
        with passthrough.Passthrough(run.data, os.path.join(trees, FUSE),
                                     os.path.join(run.tmp, "bindfs.log")):
            place = Place("fuse", run.a.repeat, settle=FUSE_CACHE_SECONDS)
            return measure_place(run, place, found, trees)
    except (peers.Unavailable, OSError, subprocess.SubprocessError) as e:
        print("leaving out FUSE: %s" % e, file=sys.stderr)
        return ["the FUSE rows (%s)" % e]


def exit_on_signal(signum, frame):
    raise SystemExit(128 + signum)  # unwinds through the clean-up of main


def main():
    a = parse_args()
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, exit_on_signal)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    tmp = tempfile.mkdtemp(prefix="vidave-bench-", dir=a.tmp)
    run, notes = Run(a, tmp, row_table), []
    try:
        print("preparing data in %s ..." % tmp, file=sys.stderr)
        run.data = make_data(tmp, a)
        big = os.path.join(run.data, "big.bin")
        if a.want("retr") or a.want("sendfile"):
            warm_cache(big)
        run.folder_read = build_folder_read(tmp) if a.want("list") else None
        found, left_out = peers.locate_servers(a, tmp)
        if "loopback" in a.places:
            run.raw.update(raw_limits(a, big))
            left_out += measure_place(run, Place("loopback", a.repeat), found)
        if "two-cpu" in a.places:
            left_out += measure_place(run, Place("two-cpu", a.repeat, cpus=TWO_CPUS), found)
        if "fuse" in a.places or "lan" in a.places:
            warm_cache(os.path.join(run.data, "lan.bin"))
        if "fuse" in a.places:
            left_out += measure_fuse(run, found)
        if "lan" in a.places:
            left_out += measure_lan(run, found, notes)
        if "tls" in a.places:
            left_out += measure_place(run, Place("tls", a.repeat, tls=True), found)
        if "tls-lan" in a.places:
            left_out += measure_lan(run, found, notes, "tls-lan", tls=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print("machine: " + environment_line())
    print("peers: " + peers.peers_line([cls for cls, _ in found]))
    for note in notes:
        print(note)
    print_table(run.rows.rows, [cls.name for cls, _ in found])
    for label, value in run.raw.items():
        unit = "ms" if label.startswith(FOLDER_READ) else "MiB/s"
        print("raw loopback limit (%s): %s %s" % (label, fmt(value), unit))
    for entry in left_out:
        print("left out: " + entry)
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"notes": notes, "raw": run.raw, "rows": run.rows.rounds}, f, indent=1)


if __name__ == "__main__":
    main()
