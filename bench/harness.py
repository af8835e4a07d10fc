#!/usr/bin/env python3
"""Side-by-side benchmark of vidave (through vidave-serve) and three peer FTP servers.

vidave, vsftpd, pure-ftpd and pyftpdlib run on loopback at the same time and
serve the same data folder under /tmp; the same clients measure each figure
against every server. The table shows each figure per server, vidave's ratio
to the best peer of that row and whether vidave is ahead of all of them. For
scale the run also measures the machine's raw limits without FTP: iperf3, a
sendfile loop and a 64 KiB pread + send loop, each over one loopback stream.

Run by hand, as root (vsftpd and pure-ftpd need it), on an otherwise idle machine:

    python3 bench/harness.py            # full sizes (about 1.3 GiB of data in /tmp)
    python3 bench/harness.py --quick    # small sizes, a few seconds per row
    python3 bench/harness.py --rows retr,noop --servers vidave,pure-ftpd

vidave-serve is built in Release into build-serve/ (as tools/serve.sh does)
unless --vidave-serve names a binary. A missing peer is installed from its
Debian package when run as root, with no daemon started by the package; since
Debian's FTP server packages conflict with each other, a package that would
remove an installed one (pure-ftpd next to vsftpd) is only unpacked into the
temp folder and run from there. A peer that cannot run is reported and left
out. Every wait is bounded; the data folder and every server are removed and
stopped on every exit path.
"""
import argparse
import functools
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
COPY_PIECE = 64 * 1024
TIMEOUT = 120  # seconds for any single socket operation or child process
START_SECONDS = 15  # for a server to greet
ROWS = ("iperf", "sendfile", "retr", "list", "concurrent", "noop", "sessions", "memory")
SERVERS = ("vidave", "vsftpd", "pure-ftpd", "pyftpdlib")
ANONYMOUS = ("anonymous", "bench@")
RAW_READS = "1 TCP stream, 256 KiB reads, best of %d"
SENDFILE_LOOP = "sendfile loop"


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

    def login(self, credentials):
        code, line = self.reply()
        if code != 220:
            raise RuntimeError("greeting: " + line)
        user, password = credentials
        if self.cmd("USER " + user, (230, 331))[0] == 331:
            self.cmd("PASS " + password, (230,))
        self.cmd("TYPE I", (200,))

    def transfer(self, command, count_lines=False, piece=PIECE):
        """Runs one passive transfer; returns (bytes, lines) received."""
        line = self.cmd("PASV", (227,))[1]
        nums = re.search(r"(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)", line).groups()
        data = socket.create_connection(("127.0.0.1", int(nums[4]) * 256 + int(nums[5])),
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
    c = Ctl(srv.port)
    try:
        c.login(srv.credentials)
    except BaseException:
        c.close()
        raise
    return c


# ---- processes ------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pss_kib(pid):
    """Proportional set size of one process, in KiB."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise RuntimeError("no Pss in smaps_rollup of %d" % pid)


def proc_stat(pid):
    """(parent pid, start time) of a process, or None once it is gone."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[1]), int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def descendants(pid):
    """Every process below PID, as a dict of pid to start time."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = proc_stat(entry)
            if stat:
                children.setdefault(stat[0], []).append((int(entry), stat[1]))
    out, todo = {}, [pid]
    while todo:
        for child, started in children.get(todo.pop(), []):
            out[child] = started
            todo.append(child)
    return out


def wait_until(done, seconds, step=0.1):
    """Polls DONE until it holds or SECONDS pass; returns whether it held."""
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


def stop_process(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=20)


def reap_orphans(started_at):
    """Waits for the given processes (pid to start time) to end, then kills
    those that remain; a start time that differs means the pid was reused."""
    def alive():
        return [pid for pid, t in started_at.items() if (proc_stat(pid) or (0, None))[1] == t]
    if not wait_until(lambda: not alive(), 10):
        for pid in alive():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def tail(path, size=500):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-size:].strip()
    except OSError:
        return ""


# ---- servers ------------------------------------------------------------------

class Unavailable(Exception):
    """A server that cannot run on this machine; it is reported and left out."""


def apt_get(args, cwd=None):
    """Runs apt-get ARGS (refreshing the package lists once when it cannot find
    a package); raises Unavailable when it fails."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    command = ["apt-get", "-q", "-o", "DPkg::Lock::Timeout=120"] + args
    try:
        r = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=900)
        if r.returncode != 0 and re.search(r"Unable to locate|404", r.stderr):
            subprocess.run(["apt-get", "-q", "update"], env=env, capture_output=True, timeout=900)
            r = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True,
                               timeout=900)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Unavailable("apt-get %s failed: %s" % (args[0], e))
    if r.returncode != 0:
        raise Unavailable("apt-get %s failed: %s" % (args[0], r.stderr.strip()[-300:]))
    return r.stdout


def apt_removals(package):
    """The installed packages that installing PACKAGE would remove."""
    out = apt_get(["install", "-s", "--no-install-recommends", package])
    return [line.split()[1] for line in out.splitlines() if line.startswith("Remv ")]


def apt_install(package):
    """Installs a Debian package without letting it start any daemon."""
    policy = "/usr/sbin/policy-rc.d"
    created = not os.path.exists(policy)
    if created:
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
    print("installing %s ..." % package, file=sys.stderr)
    try:
        apt_get(["install", "-y", "--no-install-recommends", package])
    finally:
        if created:
            os.remove(policy)


def apt_unpack(package, tmp):
    """Unpacks a Debian package's files below TMP without installing it, for a
    package that conflicts with an installed one; returns the unpacked root."""
    print("unpacking %s into %s ..." % (package, tmp), file=sys.stderr)
    apt_get(["download", package], cwd=tmp)
    debs = [f for f in os.listdir(tmp) if f.startswith(package + "_") and f.endswith(".deb")]
    if len(debs) != 1:
        raise Unavailable("apt-get download %s gave %s" % (package, debs))
    root = os.path.join(tmp, package + "-unpacked")
    try:
        subprocess.run(["dpkg-deb", "-x", os.path.join(tmp, debs[0]), root], check=True,
                       capture_output=True, timeout=120)
    except (OSError, subprocess.SubprocessError) as e:
        raise Unavailable("unpacking %s failed: %s" % (debs[0], e))
    return root, debs[0]


class Server:
    """One FTP server under test, a child process serving DATA on loopback.

    A subclass names its programs, its Debian package and its command line;
    this class finds or installs the programs, starts the server, waits for
    its greeting, measures its memory and stops it with every process below."""
    name = package = None
    unpacked = None  # the package file, when the programs were unpacked from it
    needs_root = False
    prefix = ""  # the data folder as the server's clients see it
    credentials = ANONYMOUS
    forks = False  # whether every session is a process of its own below the server

    @staticmethod
    def programs(a):
        raise NotImplementedError

    @classmethod
    def installed(cls, programs):
        return all(os.access(p, os.X_OK) for p in programs)

    @classmethod
    def locate(cls, a, tmp):
        """The programs to run, installed from the server's package when they
        are missing; a package that conflicts with an installed one (Debian's
        FTP servers all do) is unpacked below TMP instead. Raises Unavailable
        when the programs cannot be had."""
        if cls.needs_root and os.geteuid() != 0:
            raise Unavailable("needs root")
        programs = cls.programs(a)
        if cls.installed(programs):
            return programs
        if os.geteuid() != 0:
            raise Unavailable("not installed, and installing %s needs root" % cls.package)
        conflicts = apt_removals(cls.package)
        if not conflicts:
            apt_install(cls.package)
        else:
            print("%s conflicts with %s" % (cls.package, ", ".join(conflicts)), file=sys.stderr)
            root, cls.unpacked = apt_unpack(cls.package, tmp)
            programs = [root + p for p in programs]
        if not cls.installed(programs):
            missing = [p for p in programs if not os.access(p, os.X_OK)] or programs
            raise Unavailable("%s gave no usable %s" % (cls.package, ", ".join(missing)))
        return programs

    def __init__(self, programs, data, tmp, a):
        self.proc = None
        self.out = os.path.join(tmp, self.name + ".out")
        self.err = os.path.join(tmp, self.name + ".err")
        try:
            self.start(programs, data, tmp, a)
        except BaseException:
            self.stop()
            raise

    def start(self, programs, data, tmp, a):
        self.port = free_port()
        self.spawn(self.command(programs, data, tmp, a))
        if not wait_until(self.greets, START_SECONDS, 0.05):
            self.fail("no greeting on port %d" % self.port)

    def spawn(self, argv):
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def greets(self):
        if self.proc.poll() is not None:
            self.fail("exited with status %d" % self.proc.returncode)
        try:
            c = Ctl(self.port, timeout=2)
            try:
                return c.reply()[0] == 220
            finally:
                c.close()
        except (OSError, EOFError):
            return False

    def fail(self, why):
        raise RuntimeError("%s did not start: %s %s" % (self.name, why, tail(self.err)))

    def sessions_ended(self):
        return not self.forks or not descendants(self.proc.pid)

    def session_pss_kib(self):
        pids = descendants(self.proc.pid) if self.forks else [self.proc.pid]
        total = 0
        for pid in pids:
            try:
                total += pss_kib(pid)
            except OSError:
                pass  # the process ended while being read
        return total

    def stop(self):
        if self.proc is None:
            return
        # Only a child that has not been reaped keeps its pid, and with it a
        # sure list of the processes below it.
        below = descendants(self.proc.pid) if self.proc.poll() is None else {}
        stop_process(self.proc)
        reap_orphans(below)


class Vidave(Server):
    name = "vidave"
    prefix = "/data"

    @classmethod
    def locate(cls, a, tmp):
        try:
            return [a.vidave_serve or build_vidave_serve()]
        except (OSError, subprocess.SubprocessError) as e:
            raise Unavailable("building vidave-serve failed: %s" % e)

    def start(self, programs, data, tmp, a):
        self.spawn([programs[0], "--port", "0", "--anonymous", "on",
                    "--option", "max_clients=1024", "--root", "data=" + data])
        if not wait_until(self.announced, START_SECONDS, 0.05):
            self.fail("no address announced: %r" % tail(self.out))

    def announced(self):
        """Whether vidave-serve printed its address; sets the port then."""
        if self.proc.poll() is not None:
            self.fail("exited with status %d" % self.proc.returncode)
        m = re.match(r"serving ftp://127\.0\.0\.1:(\d+)/", tail(self.out))
        if m:
            self.port = int(m.group(1))
        return m is not None


class Vsftpd(Server):
    name = package = "vsftpd"
    needs_root = True
    forks = True

    @staticmethod
    def programs(a):
        return [a.vsftpd]

    def command(self, programs, data, tmp, a):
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
        return [programs[0], conf]


class PureFtpd(Server):
    """pure-ftpd with one virtual user (anonymous logins are off), chrooted
    into the data folder, without syslog; its user database lives in the temp
    folder."""
    name = package = "pure-ftpd"
    needs_root = True
    forks = True
    credentials = ("bench", "benchpw")

    @staticmethod
    def programs(a):
        return [a.pure_ftpd, a.pure_pw]

    def command(self, programs, data, tmp, a):
        ftpd, pure_pw = programs
        passwd, pdb = os.path.join(tmp, "pure.passwd"), os.path.join(tmp, "pure.pdb")
        user, password = self.credentials
        self.tool([pure_pw, "useradd", user, "-u", "65534", "-g", "65534", "-d", data,
                   "-f", passwd], ("%s\n" % password) * 2)
        self.cheapen_hash(passwd, password)
        self.tool([pure_pw, "mkdb", pdb, "-f", passwd])
        clients = str(max(a.clients + [a.idle_sessions]) + 100)
        return [ftpd, "-f", "none", "-S", "127.0.0.1,%d" % self.port, "-l", "puredb:" + pdb,
                "-E", "-H", "-A", "-L", "%d:5" % max(200000, 2 * a.entries),
                "-c", clients, "-C", clients]

    def cheapen_hash(self, passwd, password):
        """Swaps pure-pw's Argon2id hash, which costs seconds of CPU per login
        by design, for an MD5-crypt one, so that the sessions row measures
        session set-up as with the anonymous logins of the other servers."""
        md5 = self.tool(["openssl", "passwd", "-1", "-salt", "vidave00", password]).strip()
        with open(passwd) as f:
            user, _, rest = f.read().split(":", 2)
        with open(passwd, "w") as f:
            f.write("%s:%s:%s" % (user, md5, rest))

    def tool(self, argv, stdin=None):
        """Runs a set-up program; returns its output."""
        r = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            self.fail("%s: %s" % (" ".join(argv[:2]), (r.stdout + r.stderr).strip()[-300:]))
        return r.stdout


class Pyftpdlib(Server):
    """pyftpdlib's own command line (anonymous, read-only, one process), with
    its default cap of 512 connections lifted for the idle-session row and its
    log of every session quietened, as the other servers log nothing."""
    name = "pyftpdlib"
    package = "python3-pyftpdlib"
    LAUNCH = ("import logging, runpy, pyftpdlib.log, pyftpdlib.servers; "
              "pyftpdlib.servers.FTPServer.max_cons = 0; "
              "pyftpdlib.log.config_logging(level=logging.WARNING); "
              "runpy.run_module('pyftpdlib', run_name='__main__', alter_sys=True)")

    @staticmethod
    def programs(a):
        return [a.pyftpdlib_python]

    @classmethod
    def installed(cls, programs):
        try:
            return subprocess.run([programs[0], "-c", "import pyftpdlib"], timeout=30,
                                  stderr=subprocess.DEVNULL).returncode == 0
        except OSError:
            return False

    def command(self, programs, data, tmp, a):
        return [programs[0], "-c", self.LAUNCH, "-i", "127.0.0.1", "-p", str(self.port),
                "-d", data]


SERVER_CLASSES = {cls.name: cls for cls in (Vidave, Vsftpd, PureFtpd, Pyftpdlib)}


def start_servers(a, data, tmp, servers):
    """Starts every server asked for into SERVERS; returns what was left out."""
    left_out = []
    for name in a.servers:
        cls = SERVER_CLASSES[name]
        try:
            programs = cls.locate(a, tmp)
            servers.append(cls(programs, data, tmp, a))
        except (Unavailable, RuntimeError, OSError, subprocess.SubprocessError) as e:
            left_out.append("%s (%s)" % (name, e))
            print("leaving out %s: %s" % (name, e), file=sys.stderr)
    return left_out


def time_wait_sockets():
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                n += sum(1 for line in f if line.split()[3:4] == ["06"])
        except OSError:
            pass
    return n


def time_wait_limit():
    """Half the machine's ephemeral ports, at least 6000: room enough for
    the data connections of one more measurement (a row of concurrent
    fetches opens about 2100)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
        return max(6000, (high - low + 1) // 2)
    except (OSError, ValueError):
        return 6000


def wait_for_free_ports(most=70):
    """Waits (at most MOST seconds) while many sockets linger in TIME-WAIT.

    Every finished data connection keeps its server-side port in TIME-WAIT for
    a minute; a server whose passive sockets do not reuse addresses runs out of
    ports when earlier rows or runs have left too many of them."""
    limit = time_wait_limit()
    if time_wait_sockets() > limit:
        print("waiting for %d TIME-WAIT sockets to expire ..." % time_wait_sockets(),
              file=sys.stderr)
        wait_until(lambda: time_wait_sockets() <= limit, most, 2)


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
    if a.want("retr") or a.want("sendfile"):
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
                            "-u", "%s:%s" % srv.credentials,
                            "ftp://127.0.0.1:%d%s/big.bin" % (srv.port, srv.prefix)],
                           capture_output=True, text=True, timeout=TIMEOUT, check=True)
        size, secs = r.stdout.split()
        if int(size) != a.big_mib * MIB:
            raise RuntimeError("curl got %s bytes" % size)
        rates.append(int(size) / float(secs) / MIB)
    return max(rates)


def retr_python(srv, a):
    rates = []
    c = logged_in(srv)
    try:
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
    c = logged_in(srv)
    try:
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


def concurrent(srv, a, clients):
    per_client = max(1, a.concurrent_mib // clients)
    def args_for(i):
        paths = ["%s/files/f%04d.bin" % (srv.prefix, (i * per_client + j) % a.files)
                 for j in range(per_client)]
        return (srv, paths)
    out = run_workers(_fetch_worker, args_for, clients)
    total = sum(r[2] for r in out)
    span = max(r[1] for r in out) - min(r[0] for r in out)
    return total / span / MIB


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
                c = Ctl(srv.port, timeout=10)
                try:
                    c.login(srv.credentials)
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


def raw_limit(a, path, send):
    return max(raw_stream(path, send) for _ in range(a.repeat))


# ---- table ------------------------------------------------------------------------

def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, str):
        return v
    return "%.0f" % v if abs(v) >= 100 else "%.2f" % v


def measure(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # one failed figure must not lose the others
        return "error: %s" % str(e)[:60]


def compare(values, better, bars):
    """vidave's ratio to the best measured peer and whether it is ahead of
    every measured peer. BARS maps a peer to a fixed bound that vidave must
    meet (at most, or at least) in place of beating that peer's figure."""
    v = values.get("vidave")
    peers = {n: x for n, x in values.items() if n != "vidave" and is_number(x)}
    if not is_number(v) or not peers:
        return "n/a", "n/a"
    higher = better == "higher"
    best = (max if higher else min)(peers.values())
    ratio = fmt(v / best) if best > 0 else "n/a"
    def beats(name, x):
        bound = bars.get(name)
        if bound is not None:
            return v >= bound if higher else v <= bound
        return v > x if higher else v < x
    ahead = "yes" if all(beats(n, x) for n, x in peers.items()) else "no"
    notes = ["%s%g" % (">=" if higher else "<=", bars[n]) for n in peers if n in bars]
    return ratio, ahead + (" (%s)" % ", ".join(notes) if notes else "")


def print_table(rows, servers):
    names = [s.name for s in servers]
    head = ["figure", "unit", "better"] + names + ["vidave / best peer", "ahead"]
    table = [head]
    for label, unit, better, values, bars in rows:
        table.append([label, unit, better] + [fmt(values.get(n)) for n in names]
                     + list(compare(values, better, bars)))
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    for i, r in enumerate(table):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true", help="small sizes for a fast check")
    p.add_argument("--rows", default=",".join(ROWS), help="comma list of: " + ",".join(ROWS))
    p.add_argument("--servers", default=",".join(SERVERS),
                   help="comma list of: " + ",".join(SERVERS))
    p.add_argument("--vidave-serve", help="vidave-serve binary (default: build build-serve/)")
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
    p.add_argument("--repeat", type=int, help="rounds of every row but memory (each server "
                                              "once a round, in turn) and tries of the raw "
                                              "streams, best kept (5)")
    p.add_argument("--tmp", default="/tmp", help="parent folder of the data")
    a = p.parse_args()
    quick = dict(big_mib=128, entries=10000, concurrent_mib=512, seconds=1, idle_sessions=100,
                 repeat=1)
    full = dict(big_mib=1024, entries=100000, concurrent_mib=2048, seconds=3, idle_sessions=1000,
                repeat=5)
    for k, v in (quick if a.quick else full).items():
        if getattr(a, k) is None:
            setattr(a, k, v)
    a.rows = [r for r in a.rows.split(",") if r]
    bad = [r for r in a.rows if r not in ROWS]
    if bad:
        p.error("unknown rows: " + ",".join(bad))
    a.servers = [s for s in a.servers.split(",") if s]
    bad = [s for s in a.servers if s not in SERVERS]
    if bad:
        p.error("unknown servers: " + ",".join(bad))
    a.clients = [int(c) for c in a.clients.split(",") if c]
    if a.idle_sessions > 1000 and "vidave" in a.servers:
        p.error("vidave serves at most 1024 clients; use --idle-sessions <= 1000")
    a.want = lambda row: row in a.rows
    return a


def environment_line():
    parts = [os.uname().release, "%d CPUs" % os.cpu_count()]
    try:
        parts.append(subprocess.run(["curl", "--version"], capture_output=True, text=True,
                                    timeout=10).stdout.split("\n")[0].split(" (")[0])
    except OSError:
        pass
    return ", ".join(parts)


def peers_line(servers):
    """The Debian packages of the peers that ran, with their versions."""
    parts = ["%s (unpacked)" % s.unpacked for s in servers if s.unpacked]
    packages = [s.package for s in servers if s.package and not s.unpacked]
    if packages:
        try:
            r = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}\n"] + packages,
                               capture_output=True, text=True, timeout=10)
            parts = r.stdout.split("\n")[:-1] + parts
        except OSError:
            pass
    return ", ".join(parts) or "none"


def raw_limits(a, big):
    """The raw single-stream rates without FTP, by label. With the retr row,
    the sendfile loop is measured in the rounds of the Python RETR row
    instead (see measure_rows)."""
    raw = {}
    if a.want("sendfile"):
        sends = [("64 KiB pread + send", _send_copying)]
        if not a.want("retr"):
            sends.insert(0, (SENDFILE_LOOP, _send_sendfile))
        for label, send in sends:
            print("measuring raw %s ..." % label, file=sys.stderr)
            raw["%s, %s" % (label, RAW_READS % a.repeat)] = measure(raw_limit, a, big, send)
    if a.want("iperf"):
        wait_for_free_ports()
        print("measuring iperf3 ...", file=sys.stderr)
        for label, zerocopy in (("copying", False), ("zero-copy -Z", True)):
            raw["iperf3, 1 TCP stream, %gs, %s" % (a.seconds, label)] = measure(iperf, a, zerocopy)
    return raw


def measure_rows(a, servers, raw, big):
    """Measures every row asked for on every server (BIG: the RETR file);
    returns the table rows."""
    rows = []

    def row(label, unit, better, fn, *args, passive=True, bars=None, extra=None, rounds=None):
        """Measures every server once per round, ROUNDS (--repeat) rounds in an order
        that rotates, and keeps each server's best: the machine's speed
        drifts over minutes, and interleaving spreads the drift over all
        servers. PASSIVE: whether FN opens data connections, which need free
        ports. EXTRA: further contenders (name: function of no arguments)
        measured in the same rotation and kept out of the table. Returns the
        best values of the servers and those of EXTRA, by name."""
        contenders = [(srv.name, functools.partial(fn, srv, *args)) for srv in servers]
        contenders += list((extra or {}).items())
        values = {}
        for r in range(rounds or a.repeat):
            k = r % len(contenders)
            for name, run in contenders[k:] + contenders[:k]:
                if passive:
                    wait_for_free_ports()
                print("measuring %s on %s ..." % (label, name), file=sys.stderr)
                v = measure(run)
                old = values.get(name)
                if old is None or (is_number(v) and (not is_number(old) or
                                                     (v > old) == (better == "higher"))):
                    values[name] = v
        shown = {n: v for n, v in values.items() if n not in (extra or {})}
        rows.append((label, unit, better, shown, bars or {}))
        return shown, {n: v for n, v in values.items() if n not in shown}

    # One try per server and round.
    once = argparse.Namespace(**dict(vars(a), repeat=1))

    if a.want("memory"):
        # Measured first: a server of one process keeps the memory that the
        # busier rows made it allocate, which would hide the growth.
        row("PSS per idle session, %d sessions" % a.idle_sessions, "KiB", "lower",
            memory_per_session, a, passive=False, bars={"pyftpdlib": 64}, rounds=1)
    if a.want("retr"):
        row("RETR %d MiB, curl" % a.big_mib, "MiB/s", "higher", retr_curl, once)
        # The zero-copy limit takes its turns among the servers, so that the
        # percentage compares figures from the same minutes.
        extra = {}
        if a.want("sendfile"):
            extra[SENDFILE_LOOP] = functools.partial(raw_stream, big, _send_sendfile)
        python, limits = row("RETR %d MiB, Python 256 KiB reads" % a.big_mib, "MiB/s",
                             "higher", retr_python, once, extra=extra)
        limit = limits.get(SENDFILE_LOOP)
        if is_number(limit):
            raw["%s, %s, in the rounds of the Python RETR row" %
                (SENDFILE_LOOP, RAW_READS % a.repeat)] = limit
            rows.append(("RETR Python 256 KiB reads as % of sendfile limit", "%", "higher",
                         {n: v * 100 / limit for n, v in python.items() if is_number(v)}, {}))
    if a.want("list"):
        for verb in ("LIST", "NLST", "MLSD"):
            row("%s of %d entries" % (verb, a.entries), "ms", "lower", listing, once, verb)
    if a.want("concurrent"):
        for n in a.clients:
            row("%d clients fetching 1 MiB files" % n, "MiB/s", "higher", concurrent, a, n)
    if a.want("noop"):
        row("NOOP round trips, 1 connection", "1/s", "higher", noop_rate, a, passive=False)
    if a.want("sessions"):
        row("sessions (login, QUIT), 8 clients", "1/s", "higher", session_rate, a,
            passive=False)
    return rows


def exit_on_signal(signum, frame):
    raise SystemExit(128 + signum)  # unwinds through the clean-up of main


def main():
    a = parse_args()
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, exit_on_signal)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    tmp = tempfile.mkdtemp(prefix="vidave-bench-", dir=a.tmp)
    servers = []
    try:
        print("preparing data in %s ..." % tmp, file=sys.stderr)
        data = make_data(tmp, a)
        big = os.path.join(data, "big.bin")
        if a.want("retr") or a.want("sendfile"):
            warm_cache(big)
        left_out = start_servers(a, data, tmp, servers)
        raw = raw_limits(a, big)
        rows = measure_rows(a, servers, raw, big)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print("machine: " + environment_line())
    print("peers: " + peers_line(servers))
    print_table(rows, servers)
    for label, value in raw.items():
        print("raw loopback limit (%s): %s MiB/s" % (label, fmt(value)))
    for entry in left_out:
        print("left out: " + entry)


if __name__ == "__main__":
    main()
