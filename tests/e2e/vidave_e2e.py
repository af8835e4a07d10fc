"""Shared helpers for the end-to-end tests.

The tests drive the real library through the small C host (tests/e2e/host.c),
which answers one line per command on its standard output, and talk to the
server with real FTP clients over loopback (or over a network namespace that a
test builds itself). Every wait here is bounded.
"""

import ftplib
import json
import os
import queue
import random
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

# Answers of the host come back quickly, except a stop that waits for sessions.
HOST_TIMEOUT = 30.0
CLIENT_TIMEOUT = 60.0

USER = "alice"
PASSWORD = "s3cret pass"
BANNER = "tarnwell-ftp-file-server ready (read-only)"

BIG_SIZE = 6 * 1024 * 1024 + 12345

SANITIZER_MARKERS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "runtime error:",
    "WARNING: ThreadSanitizer",
    "ERROR: ThreadSanitizer",
)


def host_program():
    path = os.environ.get("VIDAVE_HOST", "")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("VIDAVE_HOST must name the built vidave_test_host program")
    return path


class Host:
    """The test host as a subprocess; one command line in, one answer line out.

    WRAPPER is a command that the host runs under (for example a prlimit
    call), as a list of words."""

    def __init__(self, extra_env=None, wrapper=()):
        self.tmp = tempfile.mkdtemp(prefix="vidave-host-")
        self.err_path = os.path.join(self.tmp, "stderr.txt")
        env = dict(os.environ)
        env.pop("VIDAVE_TRACE", None)
        env.update(extra_env or {})
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(
            [*wrapper, host_program()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self._err, env=env, encoding="utf-8", errors="surrogateescape")
        self._answers = queue.Queue()
        self._reader = threading.Thread(target=self._read_answers, daemon=True)
        self._reader.start()
        self.closed = False
        self.final_stderr = ""

    def _read_answers(self):
        for line in self.proc.stdout:
            self._answers.put(line.rstrip("\n"))
        self._answers.put(None)

    def cmd(self, line, timeout=HOST_TIMEOUT):
        """Sends one command and returns the host's answer line."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        try:
            answer = self._answers.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"host gave no answer to {line!r} within {timeout} s")
        if answer is None:
            raise AssertionError(f"host ended while running {line!r}: {self.stderr()}")
        return answer

    def ok(self, line, timeout=HOST_TIMEOUT):
        """Sends one command that must succeed; returns the value after "ok"."""
        answer = self.cmd(line, timeout)
        if answer != "ok" and not answer.startswith("ok "):
            raise AssertionError(f"host command {line!r} failed: {answer!r}")
        return answer[3:]

    def start(self, ip="127.0.0.1", port=0, lo=0, hi=0):
        # A machine whose ephemeral ports are briefly exhausted by other
        # programs refuses even port 0; a few bounded retries ride that out.
        line = f"start {ip} {port} {lo} {hi}"
        for _ in range(5):
            answer = self.cmd(line)
            if port != 0 or "(Address already in use)" not in answer:
                break
            time.sleep(1)
        if not answer.startswith("ok "):
            raise AssertionError(f"host command {line!r} failed: {answer!r}")
        return int(answer[3:])

    def stop(self, timeout=HOST_TIMEOUT):
        self.ok("stop", timeout)

    def stats(self):
        return json.loads(self.cmd("stats"))

    def clients(self):
        return int(self.ok("clients"))

    def wait_clients(self, n, timeout=10.0):
        """Waits until exactly n sessions are live; returns whether that happened."""
        return wait_until(lambda: self.clients() == n, timeout)

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        """Quits the host and returns (exit code, standard error text)."""
        if self.closed:
            return self.proc.returncode, self.final_stderr
        try:
            if self.proc.poll() is None:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.stdin.close()
            self.proc.wait(timeout=HOST_TIMEOUT)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(timeout=HOST_TIMEOUT)
        self._err.close()
        self.final_stderr = self.stderr()
        self.closed = True
        shutil.rmtree(self.tmp, ignore_errors=True)
        return self.proc.returncode, self.final_stderr

    def close_clean(self):
        """Quits the host and fails unless it exited 0 without a sanitizer report."""
        rc, text = self.close()
        bad = [m for m in SANITIZER_MARKERS if m in text]
        if rc != 0 or bad:
            raise AssertionError(f"host exit code {rc}, sanitizer {bad}:\n{text[-8000:]}")
        return text


def stat_delta(before, after):
    return {k: after[k] - before[k] for k in before if isinstance(before[k], int)
            and not isinstance(before[k], bool) and k not in ("port", "clients")}


def wait_until(pred, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step)


def pattern(n, seed):
    """Deterministic bytes with no short period, so an offset error shows."""
    return random.Random(seed).randbytes(n)


# The standard tree: relative path -> contents. Names with blanks and UTF-8,
# nested folders, an empty file, files around the 64 KiB piece size.
TREE_FILES = {
    "big.bin": lambda: pattern(BIG_SIZE, 1),
    "small.txt": lambda: b"hello from vidave\n",
    "empty.dat": lambda: b"",
    "with blank.txt": lambda: b"a name with a blank\n",
    "\u00fcn\u00efc\u00f6d\u00e9 \u30d5\u30a1\u30a4\u30eb.txt": lambda: "gr\u00fc\u00dfe\n".encode(),
    "piece.bin": lambda: pattern(65536, 2),
    "piece+1.bin": lambda: pattern(65537, 3),
    "nested/mid.txt": lambda: b"middle\n",
    "nested/a/b/deep.bin": lambda: pattern(300001, 4),
    "dir with blank/inner file.bin": lambda: pattern(70000, 5),
    "\u00e7af\u00e9/\u00f1.txt": lambda: b"cafe\n",
}
TREE_EMPTY_DIRS = ("nested/empty",)


def write_files(top, makers):
    """Writes each file of makers (relative path -> function giving its bytes)
    under top; returns the files written (relative path -> bytes)."""
    files = {}
    for rel, make in makers.items():
        data = make()
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        files[rel] = data
    return files


def make_tree(base):
    """Writes the standard tree under base/pub and a secret file beside it.

    base/pub/leak is a symbolic link to the secret, which lies outside the
    published folder: no client may ever see or read it. Returns the
    published folder and the expected files (relative path -> bytes)."""
    pub = os.path.join(base, "pub")
    files = write_files(pub, TREE_FILES)
    for rel in TREE_EMPTY_DIRS:
        os.makedirs(os.path.join(pub, rel), exist_ok=True)
    secret = os.path.join(base, "secret.txt")
    with open(secret, "wb") as f:
        f.write(b"must never be served\n")
    os.symlink(secret, os.path.join(pub, "leak"))
    return pub, files


# A second tree, published as root "links" by the cases that ask for it:
# links to a file and to a folder inside the root, and a dangling one that
# is never listed.
LINK_FILES = {
    "file.bin": lambda: pattern(5000, 6),
    "real/inner.txt": lambda: b"behind a folder link\n",
}
LINKS = {"file-link": "file.bin", "dir-link": "real", "dangling": "nosuch"}


def make_link_tree(top):
    """Writes the link tree under top; returns its files (relative path -> bytes)."""
    files = write_files(top, LINK_FILES)
    for name, target in LINKS.items():
        os.symlink(target, os.path.join(top, name))
    return files


def read_tree(top):
    """The files under top: relative path -> bytes."""
    files = {}
    for here, _, names in os.walk(top):
        for n in names:
            path = os.path.join(here, n)
            with open(path, "rb") as f:
                files[os.path.relpath(path, top)] = f.read()
    return files


def assert_same_files(tc, expected, got_top):
    """Checks that got_top holds exactly the expected files, byte for byte."""
    got = read_tree(got_top)
    tc.assertEqual(sorted(got), sorted(expected))
    for rel, data in expected.items():
        tc.assertEqual(len(got[rel]), len(data), rel)
        tc.assertTrue(got[rel] == data, f"{rel} differs")


def top_names(files):
    """The names directly inside the tree's top folder."""
    names = {rel.split("/")[0] for rel in files}
    names.update(rel.split("/")[0] for rel in TREE_EMPTY_DIRS)
    return names


def client_env(home):
    """An environment for external clients: own HOME, UTF-8, no proxies."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["HOME"] = home
    env["LC_ALL"] = "C.UTF-8"
    env["no_proxy"] = "*"
    return env


def script_quote(text):
    """TEXT as one double-quoted word of an lftp or tnftp command script."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run(args, timeout=CLIENT_TIMEOUT, env=None, input=None):
    """Runs a client program with a time limit, feeding it the bytes input (or
    nothing); returns the CompletedProcess."""
    feed = {"stdin": subprocess.DEVNULL} if input is None else {"input": input}
    try:
        return subprocess.run(args, capture_output=True, timeout=timeout, env=env, **feed)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{args[0]} did not finish within {timeout} s: "
                             f"{e.stdout!r} {e.stderr!r}")


def need_program(name):
    if shutil.which(name) is None:
        raise unittest.SkipTest(f"{name} is not installed")


def dynamic_port_range():
    """The ports the system hands out for automatic binding (its usual
    default when that cannot be read)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = (int(x) for x in f.read().split())
        return lo, hi
    except (OSError, ValueError):
        return 32768, 60999


def port_refusal(port):
    """Why a loopback port cannot be bound now, or None when it is free."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return None
        except OSError as e:
            return f"port {port}: {e}"


def free_port_run(count, timeout=30.0):
    """The first of COUNT consecutive loopback ports that are free now. They
    lie outside the system's dynamic range, where neither the system's own
    picks (the ports of every client connection) nor a server walking for a
    passive port without a range can take one meanwhile; the start is random,
    so that test runs at the same time on one machine keep apart. Busy ports
    are tried again for up to TIMEOUT seconds."""
    lo, hi = dynamic_port_range()
    spans = [(a, b) for a, b in ((1024, lo - 1), (hi + 1, 65535)) if b - a + 1 >= count]
    deadline = time.monotonic() + timeout
    while True:
        a, b = random.choice(spans or [(1024, 65535)])
        first = random.randint(a, b - count + 1)
        refusal = next(filter(None, map(port_refusal, range(first, first + count))), None)
        if refusal is None:
            return first
        if time.monotonic() > deadline:
            raise AssertionError(f"no {count} free consecutive ports within {timeout} s; "
                                 f"last refused {refusal}")
        time.sleep(0.01)


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def read_line(sock, timeout=10.0):
    """The next reply line of a raw control connection (clear or TLS), or ""
    once it closed."""
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(b"\n"):
        piece = sock.recv(1)
        if not piece:
            break
        data += piece
    return data.decode("latin-1").rstrip("\r\n")


def read_until_close(addr, port, timeout=10.0):
    """Connects, sends nothing and returns every byte until the server closes."""
    with socket.create_connection((addr, port), timeout=timeout) as s:
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
        return data


def burst(port, n, timeout=30.0, rate=None):
    """N connections at once, or RATE a second, as an attacker's, each kept
    open until all have been answered or TIMEOUT has passed: for each its
    first line and how long it waited for it in seconds, or (None, None) when
    none came. Answers are read as they come, also between connections."""
    socks, began, got, waited = [], {}, {}, {}
    pending = set()

    def collect(until):
        while pending:
            left = until - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select(list(pending), [], [], min(left, 0.5))
            now = time.monotonic()
            for s in ready:
                try:
                    piece = s.recv(512)
                except OSError:
                    piece = b""
                got[s] += piece
                if b"\n" in got[s] or not piece:
                    pending.discard(s)
                    waited[s] = now - began[s]

    start = time.monotonic()
    try:
        for i in range(n):
            if rate:
                collect(start + i / rate)
            s = socket.socket()
            s.setblocking(False)
            socks.append(s)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            began[s], got[s] = time.monotonic(), b""
            pending.add(s)
        collect(time.monotonic() + timeout)
        return [(got[s].split(b"\r\n")[0].decode("latin-1"), waited[s]) if b"\n" in got[s]
                else (None, None) for s in socks]
    finally:
        for s in socks:
            s.close()


def listen_overflows():
    """Connections that the listeners of this network namespace dropped
    because their queue was full (the client tries again a second later)."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    raise AssertionError("no TcpExt counters in /proc/net/netstat")


def ftp_login(port, host="127.0.0.1", user=USER, passwd=PASSWORD, timeout=15.0):
    ftp = ftplib.FTP(timeout=timeout, encoding="utf-8")
    ftp.connect(host, port)
    ftp.login(user, passwd)
    return ftp


class ServerCase(unittest.TestCase):
    """A host serving the standard tree as root "pub" for the whole class.

    Subclasses may set bind, options (key -> value), users, with_links = True
    to publish the link tree as root "links" too, serve_from_class = False to
    start and stop the server in each test, and host_wrapper to run the host
    under a command (see Host)."""

    bind = "127.0.0.1"
    serve_from_class = True
    options = {}
    users = ((USER, PASSWORD),)
    host_env = None
    host_wrapper = ()
    with_links = False

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vidave-e2e-")
        cls.pub, cls.files = make_tree(os.path.join(cls.tmp, "tree"))
        cls.host = Host(cls.host_env, cls.host_wrapper)
        try:
            cls.host.ok(f"root pub {cls.pub}")
            if cls.with_links:
                cls.links = os.path.join(cls.tmp, "links")
                cls.link_files = make_link_tree(cls.links)
                cls.host.ok(f"root links {cls.links}")
            for name, pw in cls.users:
                cls.host.ok(f"user {name} {pw}")
            for key, value in cls.options.items():
                cls.host.ok(f"opt {key} {value}")
            cls.port = cls.host.start(cls.bind) if cls.serve_from_class else 0
        except BaseException:
            cls.host.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.host.close_clean()
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def scratch(self):
        """A fresh folder for this test's downloads, removed afterwards."""
        d = tempfile.mkdtemp(prefix="dl-", dir=self.tmp)
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def login(self, **kw):
        ftp = ftp_login(self.port, **kw)
        self.addCleanup(close_quietly, ftp)
        return ftp


def open_pasv_data(ftp, rcvbuf=None):
    """Prepares passive mode by hand and connects the data socket.

    A small receive buffer keeps the server from writing the whole file into
    the socket buffers at once, so a transfer stays in progress while the
    client does not read."""
    addr, port = ftplib.parse227(ftp.sendcmd("PASV"))
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(15)
    s.connect((addr, port))
    return s


def recv_all(sock):
    """Reads until the peer closes."""
    data = bytearray()
    while True:
        piece = sock.recv(1 << 20)
        if not piece:
            break
        data += piece
    return bytes(data)


def close_quietly(ftp):
    if ftp.sock is None:
        return
    try:
        ftp.quit()
    except (OSError, EOFError, ftplib.Error):
        ftp.close()


def _u16(n):
    return n.to_bytes(2, "big")


def _u16_list(values):
    return _u16(2 * len(values)) + b"".join(_u16(v) for v in values)


def _extension(kind, data):
    return _u16(kind) + _u16(len(data)) + data


def tls12_client_hello(suites, groups=()):
    """The bytes of a TLS 1.2 ClientHello record offering the cipher SUITES
    (their numbers) and, when given, the elliptic-curve GROUPS (numbers). Made
    by hand, so that what it offers does not depend on what this machine's
    TLS library lets a client offer."""
    rsa_pss_sha256, rsa_pkcs1_sha256 = 0x0804, 0x0401
    exts = _extension(0x000D, _u16_list((rsa_pss_sha256, rsa_pkcs1_sha256)))
    exts += _extension(0xFF01, b"\x00")  # renegotiation_info, empty
    if groups:
        exts += _extension(0x000A, _u16_list(groups))
        exts += _extension(0x000B, b"\x01\x00")  # uncompressed points
    body = (b"\x03\x03" + random.randbytes(32) + b"\x00" + _u16_list(suites) + b"\x01\x00"
            + _u16(len(exts)) + exts)
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + _u16(len(handshake)) + handshake


def server_hello_follows(sock, timeout=10.0):
    """Whether the server answers a ClientHello on SOCK with a ServerHello
    (rather than an alert or the end of the connection)."""
    sock.settimeout(timeout)
    head = b""
    while len(head) < 6:
        piece = sock.recv(6 - len(head))
        if not piece:
            return False
        head += piece
    handshake_record, server_hello = 0x16, 0x02
    return head[0] == handshake_record and head[5] == server_hello
