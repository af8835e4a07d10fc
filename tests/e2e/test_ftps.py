"""Explicit FTPS (AUTH TLS) against the real server, in a build with TLS:
real clients downloading and listing over protected control and data
connections, a server that requires TLS refusing clear logins, the server
identity, and attacks on the handshakes and the protection state."""

import base64
import ftplib
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# Offsets around the 16 KiB TLS record and the 64 KiB read piece.
REST_OFFSETS = (1, 16383, 16384, 16385, 65535, 65536, 65537, 3 * 16384 + 7)


def need_tls_build():
    if os.environ.get("VIDAVE_TLS_BUILD") != "1":
        raise unittest.SkipTest("this build has no TLS (VIDAVE_TLS=OFF)")


def client_context():
    """A client context that takes the server's certificate made for this run."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class ResumingFTP(ftplib.FTP_TLS):
    """ftplib's FTPS client, but each protected data connection offers a TLS
    session for resumption: the control connection's own (ftplib offers
    none), or the one in offered_session."""

    offered_session = None

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            session = self.offered_session or self.sock.session
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=session)
            self.last_data_resumed = conn.session_reused
        return conn, size


def tls_login(port, cls=ftplib.FTP_TLS, prot_p=True, context=None):
    ftp = cls(context=context or client_context(), timeout=15, encoding="utf-8")
    ftp.connect("127.0.0.1", port)
    ftp.auth()
    ftp.login(e2e.USER, e2e.PASSWORD)
    if prot_p:
        ftp.prot_p()
    return ftp


def fetch(ftp, path, rest=None):
    out = bytearray()
    ftp.retrbinary(f"RETR {path}", out.extend, rest=rest)
    return bytes(out)


def refused_fetch(ftp, path):
    """The final reply of a download whose data connection the server drops
    after its handshake; the client may see that as a broken TLS stream
    before it reads the reply."""
    try:
        fetch(ftp, path)
    except ftplib.error_temp as e:
        return str(e)
    except (ssl.SSLError, OSError):
        pass
    try:
        ftp.getresp()
    except ftplib.error_temp as e:
        return str(e)
    raise AssertionError(f"the download of {path} was not refused")


def node_modules():
    path = os.environ.get("VIDAVE_NODE_MODULES", "")
    if not path or not os.path.isdir(os.path.join(path, "basic-ftp")):
        raise unittest.SkipTest("basic-ftp is not installed (VIDAVE_NODE_MODULES)")
    return path


class ClientRunner:
    """The command-line clients, each over FTPS when SECURE."""

    def curl(self, url, secure=True, extra=()):
        args = ["curl", "-sS", "--max-time", "60", "-u", f"{e2e.USER}:{e2e.PASSWORD}"]
        if secure:
            args += ["--ssl-reqd", "-k"]
        return e2e.run([*args, *extra, f"ftp://127.0.0.1:{self.port}{url}"],
                       env=e2e.client_env(self.tmp))

    def lftp(self, *commands, secure=True):
        tls = ("set ftp:ssl-force yes", "set ftp:ssl-protect-data yes",
               "set ssl:verify-certificate no") if secure else ("set ftp:ssl-allow no",)
        script = "; ".join(tls + (
            "set net:timeout 10", "set net:max-retries 1", "set net:reconnect-interval-base 1",
            "set cmd:fail-exit yes", "set xfer:clobber yes",
            f"open -u {e2e.script_quote(e2e.USER + ',' + e2e.PASSWORD)} -p {self.port} 127.0.0.1",
        ) + commands)
        return e2e.run(["lftp", "-c", script], env=e2e.client_env(self.tmp), timeout=120)

    def rclone(self, *args, secure=True):
        env = e2e.client_env(self.tmp)
        obscured = e2e.run(["rclone", "obscure", e2e.PASSWORD]).stdout.decode().strip()
        env.update({
            "RCLONE_CONFIG": os.path.join(self.tmp, "rclone.conf"),
            "RCLONE_FTP_HOST": "127.0.0.1", "RCLONE_FTP_PORT": str(self.port),
            "RCLONE_FTP_USER": e2e.USER, "RCLONE_FTP_PASS": obscured,
            "RCLONE_FTP_EXPLICIT_TLS": "true" if secure else "false",
            "RCLONE_FTP_NO_CHECK_CERTIFICATE": "true",
        })
        return e2e.run(["rclone", "--timeout", "20s", "--contimeout", "10s", "--retries", "1",
                        "--low-level-retries", "1", *args], env=env, timeout=180)

    def basic_ftp(self, secure=True):
        env = e2e.client_env(self.tmp)
        env["NODE_PATH"] = node_modules()
        dest = self.scratch()
        r = e2e.run(["node", os.path.join(HERE, "basic_ftp_tls_client.js"), str(self.port),
                     e2e.USER, e2e.PASSWORD, dest, "1" if secure else "0"], env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        return json.loads(r.stdout), dest


class FtpsClientsTest(ClientRunner, e2e.ServerCase):
    """tls=on: every client downloads byte-exact and lists over FTPS."""

    options = {"tls": "on"}

    @classmethod
    def setUpClass(cls):
        need_tls_build()
        super().setUpClass()

    def test_ftplib(self):
        before = self.host.stats()
        ftp = tls_login(self.port)
        self.addCleanup(e2e.close_quietly, ftp)
        for rel in ("big.bin", "piece.bin", "piece+1.bin", "empty.dat", "nested/a/b/deep.bin"):
            self.assertTrue(fetch(ftp, "/pub/" + rel) == self.files[rel], rel)
        self.assertEqual(set(ftp.nlst("/pub")), e2e.top_names(self.files))
        facts = dict(ftp.mlsd("/pub/nested"))
        self.assertEqual(facts["mid.txt"]["size"], "7")
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["files_sent"], 5)
        # One handshake for the control connection and one for each transfer.
        self.assertEqual(delta["tls_handshakes"], 1 + 5 + 2)
        self.assertEqual(delta["tls_handshake_failures"], 0)

    def test_activity_shows_a_protected_session_as_ftps(self):
        self.host.ok("opt activity_events 8")
        self.addCleanup(self.host.ok, "opt activity_events 0")
        protected = tls_login(self.port)
        self.addCleanup(e2e.close_quietly, protected)
        protected.voidcmd("NOOP")
        clear = ftplib.FTP(timeout=15)
        self.addCleanup(e2e.close_quietly, clear)
        clear.connect("127.0.0.1", self.port)
        clear.login(e2e.USER, e2e.PASSWORD)
        ports = {protected.sock.getsockname()[1]: "FTPS", clear.sock.getsockname()[1]: "FTP"}
        shown = {s["port"]: s["proto"] for s in self.host.stats()["sessions"]
                 if s["port"] in ports}
        self.assertEqual(shown, ports)

    def test_rest_across_records(self):
        ftp = tls_login(self.port)
        self.addCleanup(e2e.close_quietly, ftp)
        data = self.files["big.bin"]
        for offset in REST_OFFSETS + (len(data) - 1, len(data)):
            self.assertTrue(fetch(ftp, "/pub/big.bin", rest=offset) == data[offset:], offset)

    def test_feat_and_verbs(self):
        ftp = ftplib.FTP(timeout=15)
        ftp.connect("127.0.0.1", self.port)
        self.addCleanup(ftp.close)
        feat = ftp.sendcmd("FEAT").splitlines()
        for line in (" AUTH TLS", " PBSZ", " PROT"):
            self.assertIn(line, feat)
        cases = (("PBSZ 0", "503"), ("PROT P", "503"), ("CCC", "533"), ("AUTH SSL", "504"))
        for cmd, code in cases:
            with self.assertRaises(ftplib.Error) as e:
                ftp.sendcmd(cmd)
            self.assertTrue(str(e.exception).startswith(code), (cmd, str(e.exception)))

        tls = tls_login(self.port, prot_p=False)
        self.addCleanup(e2e.close_quietly, tls)
        with self.assertRaises(ftplib.Error) as e:
            tls.sendcmd("PROT P")
        self.assertTrue(str(e.exception).startswith("503"), str(e.exception))
        self.assertEqual(tls.sendcmd("PBSZ 0"), "200 PBSZ=0")
        for level, code in (("S", "536"), ("E", "536"), ("X", "504")):
            with self.assertRaises(ftplib.Error) as e:
                tls.sendcmd(f"PROT {level}")
            self.assertTrue(str(e.exception).startswith(code), (level, str(e.exception)))
        for cmd, code in (("AUTH TLS", "503"), ("CCC", "533")):
            with self.assertRaises(ftplib.Error) as e:
                tls.sendcmd(cmd)
            self.assertTrue(str(e.exception).startswith(code), (cmd, str(e.exception)))
        # PROT C: a clear data connection under a protected control connection.
        self.assertEqual(tls.sendcmd("PROT C"), "200 PROT now Clear.")
        self.assertTrue(fetch(tls, "/pub/small.txt") == self.files["small.txt"])

    def test_curl(self):
        e2e.need_program("curl")
        r = self.curl("/pub/big.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout == self.files["big.bin"])
        r = self.curl("/pub/", extra=("-l",))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(set(r.stdout.decode().splitlines()), e2e.top_names(self.files))

    def test_lftp(self):
        e2e.need_program("lftp")
        dest = os.path.join(self.scratch(), "copy")
        r = self.lftp(f"mirror /pub {e2e.script_quote(dest)}")
        self.assertEqual(r.returncode, 0, r.stderr)
        e2e.assert_same_files(self, self.files, dest)
        r = self.lftp("cd /pub", "cls -1")
        self.assertEqual(r.returncode, 0, r.stderr)
        names = {line.rstrip("/") for line in r.stdout.decode().splitlines() if line}
        self.assertEqual(names, e2e.top_names(self.files))

    def test_rclone(self):
        e2e.need_program("rclone")
        dest = os.path.join(self.scratch(), "copy")
        r = self.rclone("copy", ":ftp:/pub", dest)
        self.assertEqual(r.returncode, 0, r.stderr)
        e2e.assert_same_files(self, {k: v for k, v in self.files.items()}, dest)
        r = self.rclone("lsf", ":ftp:/pub")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({n.rstrip("/") for n in r.stdout.decode().splitlines()},
                         e2e.top_names(self.files))

    def test_basic_ftp(self):
        e2e.need_program("node")
        seen, dest = self.basic_ftp()
        self.assertNotIn("error", seen)
        self.assertEqual({f["name"] for f in seen["list"]}, e2e.top_names(self.files))
        with open(os.path.join(dest, "big.bin"), "rb") as f:
            self.assertTrue(f.read() == self.files["big.bin"])


class FtpsRequiredTest(ClientRunner, e2e.ServerCase):
    """tls=required: a clear login is refused by every client, a protected
    one works, and a transfer without PROT P is refused."""

    options = {"tls": "required"}

    @classmethod
    def setUpClass(cls):
        need_tls_build()
        super().setUpClass()

    def test_clear_login_refused(self):
        ftp = ftplib.FTP(timeout=15)
        ftp.connect("127.0.0.1", self.port)
        self.addCleanup(ftp.close)
        with self.assertRaises(ftplib.error_perm) as e:
            ftp.login(e2e.USER, e2e.PASSWORD)
        self.assertTrue(str(e.exception).startswith("530 This server requires TLS"))
        with self.assertRaises(ftplib.error_perm):
            ftp.sendcmd("PASS " + e2e.PASSWORD)

    def test_clear_clients_refused(self):
        before = self.host.stats()
        if e2e.shutil.which("curl"):
            self.assertNotEqual(self.curl("/pub/small.txt", secure=False).returncode, 0)
        if e2e.shutil.which("lftp"):
            self.assertNotEqual(self.lftp("cls /pub", secure=False).returncode, 0)
        if e2e.shutil.which("rclone"):
            self.assertNotEqual(self.rclone("lsf", ":ftp:/pub", secure=False).returncode, 0)
        if e2e.shutil.which("node") and os.environ.get("VIDAVE_NODE_MODULES"):
            seen, _ = self.basic_ftp(secure=False)
            self.assertEqual(seen["error"]["code"], 530, seen)
        self.assertEqual(e2e.stat_delta(before, self.host.stats())["login_ok"], 0)

    def test_protected_clients(self):
        ftp = tls_login(self.port, prot_p=False)
        self.addCleanup(e2e.close_quietly, ftp)
        with self.assertRaises(ftplib.error_perm) as e:
            fetch(ftp, "/pub/small.txt")
        self.assertTrue(str(e.exception).startswith("521"), str(e.exception))
        ftp.prot_p()
        self.assertTrue(fetch(ftp, "/pub/small.txt") == self.files["small.txt"])
        if e2e.shutil.which("curl"):
            r = self.curl("/pub/piece+1.bin")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout == self.files["piece+1.bin"])


class FtpsAttackTest(e2e.ServerCase):
    """Handshakes that fail or never end, plaintext injected before the
    handshake, foreign data peers and foreign TLS sessions."""

    options = {"tls": "on", "data_timeout_ms": "1500", "tls_require_reuse": "1"}

    @classmethod
    def setUpClass(cls):
        need_tls_build()
        super().setUpClass()

    def raw_control(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        self.assertTrue(e2e.read_line(s).startswith("220"))
        return s

    def test_injected_command_does_not_run(self):
        s = self.raw_control()
        s.sendall(b"AUTH TLS\r\nUSER " + e2e.USER.encode() + b"\r\n")
        self.assertTrue(e2e.read_line(s).startswith("234"))
        t = client_context().wrap_socket(s)
        self.addCleanup(t.close)
        # The USER sent in the clear was dropped: PASS finds no user.
        t.sendall(b"PASS " + e2e.PASSWORD.encode() + b"\r\n")
        self.assertEqual(e2e.read_line(t), "503 Login with USER first.")

    def test_control_handshake_cut(self):
        before = self.host.stats()
        never = self.raw_control()
        never.sendall(b"AUTH TLS\r\n")
        self.assertTrue(e2e.read_line(never).startswith("234"))
        garbage = self.raw_control()
        garbage.sendall(b"AUTH TLS\r\n")
        self.assertTrue(e2e.read_line(garbage).startswith("234"))
        garbage.sendall(b"GET / HTTP/1.0\r\n\r\n" * 4)
        # Both sessions end: the silent one at the time-out, and their slots are free.
        self.assertEqual(never.recv(100), b"")
        self.assertTrue(self.host.wait_clients(0, timeout=10))
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["tls_handshake_failures"], 2)

    def data_handshake_fails(self, behave):
        """Opens a protected transfer whose data connection BEHAVEs badly;
        returns the final reply, and checks that the session goes on."""
        ftp = tls_login(self.port, cls=ResumingFTP)
        self.addCleanup(e2e.close_quietly, ftp)
        data = e2e.open_pasv_data(ftp)
        self.addCleanup(data.close)
        ftp.putcmd("RETR /pub/big.bin")
        self.assertTrue(ftp.getline().startswith("150"))
        behave(data)
        final = ftp.getline()
        self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP ok.")
        self.assertTrue(fetch(ftp, "/pub/small.txt") == self.files["small.txt"])
        return final

    def test_data_handshake_cut(self):
        before = self.host.stats()
        final = self.data_handshake_fails(lambda d: None)
        self.assertEqual(final, "425 TLS handshake on the data connection failed.")
        final = self.data_handshake_fails(lambda d: d.sendall(b"\x16\x03\x01\x00\x05hello" * 10))
        self.assertEqual(final, "425 TLS handshake on the data connection failed.")
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["tls_handshake_failures"], 2)
        self.assertEqual(delta["files_sent"], 2)

    def strangers_then_own(self, count, settle=0.0):
        """A protected download whose passive port first gets COUNT connections
        from another address; the client's own connection follows SETTLE
        seconds later. The count of refused data peers it caused."""
        ftp = tls_login(self.port, cls=ResumingFTP)
        self.addCleanup(e2e.close_quietly, ftp)
        before = self.host.stats()
        addr, port = ftplib.parse227(ftp.sendcmd("PASV"))
        for _ in range(count):
            stranger = socket.socket()
            self.addCleanup(stranger.close)
            stranger.bind(("127.0.0.2", 0))
            stranger.setblocking(False)
            try:
                stranger.connect((addr, port))
            except BlockingIOError:
                pass
        time.sleep(settle)
        own = socket.create_connection((addr, port), timeout=5)
        ftp.putcmd("RETR /pub/piece.bin")
        self.assertTrue(ftp.getline().startswith("150"))
        conn = ftp.context.wrap_socket(own, session=ftp.sock.session)
        got = e2e.recv_all(conn)
        conn.close()
        self.assertTrue(ftp.getline().startswith("226"))
        self.assertTrue(got == self.files["piece.bin"])
        return e2e.stat_delta(before, self.host.stats())["data_peer_refused"]

    def test_data_peer_elsewhere(self):
        self.assertEqual(self.strangers_then_own(1, settle=0.1), 1)

    def test_intruders_parked_before_the_client_connects(self):
        # More intruders than the passive queue holds, parked while the
        # session waits for its next command on the protected connection.
        self.assertGreaterEqual(self.strangers_then_own(24, settle=0.3), 17)

    def test_foreign_session_refused(self):
        # One client context, as the client's own resumption would use.
        context = client_context()
        first = tls_login(self.port, cls=ResumingFTP, context=context)
        self.addCleanup(e2e.close_quietly, first)
        self.assertTrue(fetch(first, "/pub/small.txt") == self.files["small.txt"])
        self.assertTrue(first.last_data_resumed)
        # Another login offers the first one's session on its data connection.
        second = tls_login(self.port, cls=ResumingFTP, context=context)
        self.addCleanup(e2e.close_quietly, second)
        second.offered_session = first.sock.session
        self.assertEqual(refused_fetch(second, "/pub/small.txt"),
                         "425 The data connection must resume the control connection's TLS session.")
        second.offered_session = None
        self.assertTrue(fetch(second, "/pub/small.txt") == self.files["small.txt"])
        # ftplib itself never resumes, which tls_require_reuse refuses.
        plain = tls_login(self.port)
        self.addCleanup(e2e.close_quietly, plain)
        self.assertTrue(refused_fetch(plain, "/pub/small.txt").startswith("425 "))


class FtpsSwitchedOnTest(unittest.TestCase):
    """tls switched on while the server runs: the first protected connections,
    arriving together, share the one identity they make, and the data
    connections of their sessions resume the control connections' sessions."""

    SESSIONS = 8
    HANDSHAKES = 32

    @classmethod
    def setUpClass(cls):
        need_tls_build()

    def setUp(self):
        self.tmp = e2e.tempfile.mkdtemp(prefix="vidave-tlson-")
        self.addCleanup(e2e.shutil.rmtree, self.tmp, True)
        self.pub, self.files = e2e.make_tree(self.tmp)
        self.host = e2e.Host()
        self.addCleanup(self.host.close_clean)
        self.host.ok(f"root pub {self.pub}")
        self.host.ok(f"user {e2e.USER} {e2e.PASSWORD}")
        for key, value in (("max_clients", "64"), ("tls_require_reuse", "1"), ("tls", "off")):
            self.host.ok(f"opt {key} {value}")
        self.port = self.host.start()
        self.assertEqual([k for k in self.host.stats() if k.startswith("tls_")], [])
        self.host.ok("opt tls on")

    def together(self, count, work):
        """Runs WORK(barrier) in COUNT threads at once; their results in order.
        WORK waits on the barrier just before the step that must coincide."""
        barrier = threading.Barrier(count, timeout=30)
        results = [None] * count

        def run(i):
            try:
                results[i] = work(barrier)
            except BaseException as e:  # reported by the test thread
                barrier.abort()
                results[i] = e

        threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertFalse(any(t.is_alive() for t in threads))
        for r in results:
            if isinstance(r, BaseException):
                raise r
        return results

    def test_first_handshakes_share_one_identity(self):
        # The identity is wanted from the AUTH TLS on, which all send at once.
        def served_certificate(barrier):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
            with s:
                e2e.read_line(s)
                barrier.wait()
                s.sendall(b"AUTH TLS\r\n")
                self.assertTrue(e2e.read_line(s).startswith("234"))
                with client_context().wrap_socket(s) as t:
                    return hashlib.sha256(t.getpeercert(binary_form=True)).hexdigest()

        seen = self.together(self.HANDSHAKES, served_certificate)
        self.assertEqual(len(set(seen)), 1, f"{len(set(seen))} certificates")
        stats = self.host.stats()
        self.assertEqual(stats["tls_fingerprint"].replace(":", ""), seen[0])

    def test_protected_transfers_resume(self):
        def login_and_fetch(barrier):
            ftp = ResumingFTP(context=client_context(), timeout=20, encoding="utf-8")
            ftp.connect("127.0.0.1", self.port)
            try:
                barrier.wait()
                ftp.auth()
                ftp.login(e2e.USER, e2e.PASSWORD)
                ftp.prot_p()
                got = fetch(ftp, "/pub/piece.bin")
                return got == self.files["piece.bin"] and ftp.last_data_resumed
            except (ftplib.Error, ssl.SSLError, OSError) as e:
                return repr(e)
            finally:
                e2e.close_quietly(ftp)

        self.assertEqual(self.together(self.SESSIONS, login_and_fetch), [True] * self.SESSIONS)


def openssl(*args, input=None):
    r = e2e.run(["openssl", *args], input=input)
    if r.returncode != 0:
        raise AssertionError(f"openssl {args}: {r.stderr!r}")
    return r.stdout


class FtpsIdentityTest(unittest.TestCase):
    """The identity from tls_key and tls_cert: given, made for a given key,
    or made for the run; a key and a certificate that differ refuse the start."""

    @classmethod
    def setUpClass(cls):
        need_tls_build()
        e2e.need_program("openssl")

    def setUp(self):
        self.tmp = e2e.tempfile.mkdtemp(prefix="vidave-tlsid-")
        self.addCleanup(e2e.shutil.rmtree, self.tmp, True)
        self.host = e2e.Host()
        self.addCleanup(self.host.close_clean)
        self.host.ok(f"root pub {self.tmp}")
        self.host.ok("opt tls on")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def make_key(self, name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", self.path(name))
        return self.path(name)

    def served_fingerprint(self, port):
        """The SHA-256 fingerprint of the certificate a client is shown."""
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        e2e.read_line(s)
        s.sendall(b"AUTH TLS\r\n")
        e2e.read_line(s)
        with client_context().wrap_socket(s) as t:
            der = t.getpeercert(binary_form=True)
        import hashlib
        return ":".join(f"{b:02x}" for b in hashlib.sha256(der).digest())

    def test_key_only_then_stored_certificate(self):
        key = self.make_key("key.pem")
        self.host.ok(f"opt tls_key {key}")
        port = self.host.start()
        stats = self.host.stats()
        self.assertEqual(self.served_fingerprint(port), stats["tls_fingerprint"])
        cert = stats["tls_cert"]
        self.assertTrue(cert.startswith("-----BEGIN CERTIFICATE-----\n"))
        # The certificate holds the given key.
        pub_of_key = openssl("pkey", "-in", key, "-pubout")
        pub_of_cert = openssl("x509", "-noout", "-pubkey", input=cert.encode())
        self.assertEqual(pub_of_key, pub_of_cert)
        self.host.stop()
        # Stored and passed back, it keeps the fingerprint across restarts.
        with open(self.path("cert.pem"), "w") as f:
            f.write(cert)
        self.host.ok(f"opt tls_cert {self.path('cert.pem')}")
        port = self.host.start()
        self.assertEqual(self.host.stats()["tls_fingerprint"], stats["tls_fingerprint"])
        self.assertEqual(self.served_fingerprint(port), stats["tls_fingerprint"])

    def test_mismatched_key_refused(self):
        self.make_key("a.pem")
        self.host.ok(f"opt tls_key {self.make_key('b.pem')}")
        cert = openssl("req", "-new", "-x509", "-key", self.path("a.pem"), "-subj", "/CN=a",
                       "-days", "2")
        with open(self.path("a.crt"), "wb") as f:
            f.write(cert)
        self.host.ok(f"opt tls_cert {self.path('a.crt')}")
        answer = self.host.cmd("start 127.0.0.1 0 0 0")
        self.assertIn("tls_key and tls_cert do not belong together", answer)
        self.assertEqual(self.host.stats()["running"], False)
        # The matching key serves the certificate as given.
        self.host.ok(f"opt tls_key {self.path('a.pem')}")
        port = self.host.start()
        want = openssl("x509", "-noout", "-fingerprint", "-sha256", input=cert).decode()
        self.assertEqual(self.served_fingerprint(port), want.split("=", 1)[1].strip().lower())

    def hello_taken(self, port, *args):
        """Whether a handshake whose ClientHello openssl shapes by ARGS
        completes after AUTH TLS."""
        r = e2e.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-starttls", "ftp",
                     *args], input=b"")
        return r.returncode == 0

    def test_key_exchanges(self):
        # An RSA key, which the TLS 1.2 DHE suites could otherwise serve.
        key = self.path("rsa.pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
        self.host.ok(f"opt tls_key {key}")
        port = self.host.start()
        cases = (
            (("-tls1_3", "-groups", "ffdhe8192"), False),
            (("-tls1_3", "-groups", "ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144"), False),
            (("-tls1_3", "-groups", "X25519"), True),
            (("-tls1_3", "-groups", "P-256"), True),
            (("-tls1_3", "-groups", "P-384"), True),
            (("-tls1_3", "-groups", "ffdhe8192:X25519"), True),
            (("-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"), True),
            (("-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"), True),
            (("-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"), True),
        )
        for args, taken in cases:
            self.assertEqual(self.hello_taken(port, *args), taken, args)
        # TLS 1.2 hellos made by hand: this machine's library may not offer DHE.
        dhe = (0x009E, 0xCCAA)  # DHE_RSA with AES_128_GCM_SHA256, with CHACHA20_POLY1305
        ecdhe_x25519 = ((0xC02F,), (0x001D,))  # ECDHE_RSA_AES_128_GCM_SHA256 over X25519
        hand_made = (
            (dhe, (), False),
            (dhe + ecdhe_x25519[0], ecdhe_x25519[1], True),
        )
        for suites, groups, taken in hand_made:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            with s:
                e2e.read_line(s)
                s.sendall(b"AUTH TLS\r\n")
                self.assertTrue(e2e.read_line(s).startswith("234"))
                s.sendall(e2e.tls12_client_hello(suites, groups))
                self.assertEqual(e2e.server_hello_follows(s), taken, (suites, groups))

    def curl_fetch(self, port, host, *tls_args):
        with open(self.path("hello.txt"), "wb") as f:
            f.write(b"pinned\n")
        return e2e.run(["curl", "-sS", "--max-time", "60", "-u", f"{e2e.USER}:{e2e.PASSWORD}",
                        "--ssl-reqd", *tls_args, f"ftp://{host}:{port}/pub/hello.txt"],
                       env=e2e.client_env(self.tmp))

    def test_certificate_and_key_pinned(self):
        e2e.need_program("curl")
        self.host.ok(f"user {e2e.USER} {e2e.PASSWORD}")
        port = self.host.start()
        stats = self.host.stats()
        tls_keys = [k for k in stats if k.startswith("tls_")]
        self.assertEqual(tls_keys, ["tls_fingerprint", "tls_cert", "tls_handshakes",
                                    "tls_handshake_failures", "tls_pin_sha256",
                                    "tls_fingerprint_sha1"])
        self.assertEqual(list(stats)[-2:], tls_keys[-2:])
        cert = stats["tls_cert"].encode()
        names = openssl("x509", "-noout", "-ext", "subjectAltName", input=cert).decode()
        self.assertIn("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1", names)
        sha1 = openssl("x509", "-noout", "-fingerprint", "-sha1", input=cert).decode()
        self.assertEqual(stats["tls_fingerprint_sha1"], sha1.split("=", 1)[1].strip().lower())
        spki = openssl("pkey", "-pubin", "-outform", "DER",
                       input=openssl("x509", "-noout", "-pubkey", input=cert))
        pin = "sha256//" + base64.b64encode(hashlib.sha256(spki).digest()).decode()
        self.assertEqual(stats["tls_pin_sha256"], pin)
        with open(self.path("cert.pem"), "wb") as f:
            f.write(cert)
        wrong_pin = "sha256//" + base64.b64encode(bytes(32)).decode()
        cases = (
            ("localhost", ("--cacert", self.path("cert.pem")), True),
            ("127.0.0.1", ("--cacert", self.path("cert.pem")), True),
            ("127.0.0.1", ("-k", "--pinnedpubkey", pin), True),
            ("127.0.0.1", ("-k", "--pinnedpubkey", wrong_pin), False),
        )
        for host, tls_args, taken in cases:
            r = self.curl_fetch(port, host, *tls_args)
            self.assertEqual(r.returncode == 0, taken, (host, tls_args, r.stderr))
            if taken:
                self.assertEqual(r.stdout, b"pinned\n")

    def test_lftp_trusts_the_sha1_fingerprint(self):
        e2e.need_program("lftp")
        self.host.ok(f"user {e2e.USER} {e2e.PASSWORD}")
        port = self.host.start()
        # lftp names a certificate by its SHA-1 fingerprint, in capitals.
        own = self.host.stats()["tls_fingerprint_sha1"].upper()
        other = ":".join(["00"] * 20)
        for fingerprint, taken in ((own, True), (other, False)):
            script = "; ".join((
                "set ftp:ssl-force yes", "set ftp:ssl-protect-data yes", "set net:timeout 10",
                "set net:max-retries 1", "set cmd:fail-exit yes",
                f"set ssl:verify-certificate/{fingerprint} no",
                f"open -u {e2e.script_quote(e2e.USER + ',' + e2e.PASSWORD)} -p {port} 127.0.0.1",
                "cls /pub"))
            r = e2e.run(["lftp", "-c", script], env=e2e.client_env(self.tmp), timeout=120)
            self.assertEqual(r.returncode == 0, taken, (fingerprint, r.stderr))

    def test_tls_turned_on_while_serving(self):
        self.host.ok("opt tls off")
        port = self.host.start()
        self.host.ok("opt tls on")
        # The first protected connection makes the identity the start did not.
        self.assertEqual(len(self.served_fingerprint(port)), 32 * 3 - 1)
        self.assertEqual(self.served_fingerprint(port), self.host.stats()["tls_fingerprint"])

    def test_identity_for_the_run(self):
        port = self.host.start()
        stats = self.host.stats()
        self.assertEqual(len(stats["tls_fingerprint"]), 32 * 3 - 1)
        self.assertEqual(self.served_fingerprint(port), stats["tls_fingerprint"])
        for bad in (self.path("no such file"), "-----BEGIN PRIVATE KEY----- AAAA"):
            self.host.stop()
            self.host.ok(f"opt tls_key {bad}")
            answer = self.host.cmd("start 127.0.0.1 0 0 0")
            self.assertTrue(answer.startswith("err "), answer)
            self.host.ok("opt tls_key ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
