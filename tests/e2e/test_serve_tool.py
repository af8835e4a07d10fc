"""End-to-end tests of the vidave-serve host tool, driven as a process.

The tool's path comes from the environment variable VIDAVE_SERVE. Clients are
curl and Python's ftplib over loopback; every wait is bounded.
"""
import ftplib
import ipaddress
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

SERVE = os.environ.get("VIDAVE_SERVE", "")
# Under an emulator (qemu-user) /proc/<pid>/environ shows the emulator's own
# copy of the environment, which the tool cannot reach to wipe.
EMULATED = os.environ.get("VIDAVE_EMULATED") == "1"
WAIT = 10  # seconds for any single expected event
START_LINE = re.compile(
    r"^serving ftp://(\S+):(\d+)/(?: and http://\S+:\d+/)? \(roots: (.*?); login: (.*?); ")
PASSWORD = "Pw-7f3a-never-shown"
TLS_BUILD = os.environ.get("VIDAVE_TLS_BUILD") == "1"
# The first stop signal's message, with the session count and the signal's name.
STOPPING = ("vidave-serve: stopping: waiting for %d session(s) to end; a transfer runs to its "
            "end while its client keeps reading and is cut once it reads nothing for 100 ms; "
            "a second %s ends at once\n")


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def run_tool(args, env=None, stdin=None):
    """Runs a query or failing invocation to its end."""
    return subprocess.run([SERVE] + args, input=stdin, capture_output=True, text=True,
                          env=env, timeout=WAIT)


class Fixture:
    """A folder 'fix' with a text file and a sub-folder, and a single-file root."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="vidave-serve-test-")
        self.folder = os.path.join(self.tmp, "fix")
        os.makedirs(os.path.join(self.folder, "sub"))
        self.content = b"hello from vidave\n" * 500
        with open(os.path.join(self.folder, "hello.txt"), "wb") as f:
            f.write(self.content)
        self.single = os.path.join(self.tmp, "song.mp3")
        with open(self.single, "wb") as f:
            f.write(b"\x00\x01\x02" * 1000)

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class Server:
    """A running vidave-serve whose output lines are collected by threads."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen([SERVE, "--port", "0"] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(s, keep, q), daemon=True)
                        for s, keep, q in ((self.proc.stdout, self.out, self.lines),
                                           (self.proc.stderr, self.err, None))]
        for t in self.readers:
            t.start()
        self.start_line = self.next_line()
        m = START_LINE.match(self.start_line)
        if not m:
            self.close()
            raise AssertionError("unexpected start line %r, stderr %r"
                                 % (self.start_line, b"".join(self.err)))
        self.host, self.port = m.group(1), int(m.group(2))
        self.roots, self.login = m.group(3), m.group(4)

    @staticmethod
    def _read(stream, keep, q):
        for raw in iter(stream.readline, b""):
            keep.append(raw)
            if q is not None:
                q.put(raw.decode("utf-8", "replace").rstrip("\n"))

    def next_line(self):
        try:
            return self.lines.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError("no output line within %d s" % WAIT)

    def next_stats(self):
        return json.loads(self.next_line())

    def stop(self, sig=signal.SIGTERM):
        """Sends SIG, waits for the exit and returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)
            raise AssertionError("vidave-serve did not stop within %d s" % WAIT)
        for t in self.readers:
            t.join(timeout=WAIT)
        return rc

    def close(self):
        """Kills a tool still running and releases its pipes."""
        if self.proc.poll() is None:
            self.stop(signal.SIGKILL)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def all_output(self):
        return b"".join(self.out + self.err)

    def stderr_text(self):
        """What the tool wrote to stderr; complete once it has stopped."""
        return b"".join(self.err).decode("utf-8", "replace")


def curl(url, *extra):
    return subprocess.run(["curl", "-sS", "--max-time", str(WAIT)] + list(extra) + [url],
                          capture_output=True, timeout=WAIT + 5)


@unittest.skipUnless(SERVE and os.access(SERVE, os.X_OK), "VIDAVE_SERVE is not set")
class ServeToolTest(unittest.TestCase):
    def setUp(self):
        self.fx = Fixture()
        self.addCleanup(self.fx.cleanup)

    def serve(self, args, env=None):
        srv = Server(args, env)
        self.addCleanup(srv.close)
        return srv

    # ---- serving -----------------------------------------------------------

    def test_download_then_sigusr1_and_sigterm_print_statistics(self):
        srv = self.serve(["--root", "fix=" + self.fx.folder, self.fx.single])
        self.assertEqual(srv.host, "127.0.0.1")
        self.assertEqual(srv.roots, "fix, song.mp3")  # the names clients see
        self.assertEqual(srv.login, "anonymous")
        listed = curl("ftp://127.0.0.1:%d/" % srv.port, "--list-only")
        self.assertEqual(sorted(listed.stdout.decode().split()), ["fix", "song.mp3"])

        got = curl("ftp://127.0.0.1:%d/fix/hello.txt" % srv.port)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, self.fx.content)

        srv.proc.send_signal(signal.SIGUSR1)
        live = srv.next_stats()
        self.assertEqual((live["running"], live["port"]), (True, srv.port))
        self.assertEqual(live["files_sent"], 1)

        self.assertEqual(srv.stop(signal.SIGTERM), 0)
        final = srv.next_stats()
        self.assertEqual((final["running"], final["port"], final["clients"]), (False, 0, 0))
        self.assertEqual(final["files_sent"], 1)
        self.assertEqual(final["bytes_sent"], len(self.fx.content))
        self.assertGreaterEqual(final["login_ok"], 1)

    @unittest.skipUnless(TLS_BUILD, "this build has no TLS")
    def test_tls_identity_files_made_once_and_kept(self):
        key = os.path.join(self.fx.tmp, "key.pem")
        cert = os.path.join(self.fx.tmp, "cert.pem")
        args = ["--tls", "required", "--tls-key", key, "--tls-cert", cert, self.fx.folder]
        srv = self.serve(args)
        fingerprint = re.search(r"; tls: required, fingerprint ([0-9a-f:]{95});", srv.start_line)
        self.assertTrue(fingerprint, srv.start_line)
        pins = re.search(r"; sha1 fingerprint ([0-9a-f:]{59}); key pin (sha256//[A-Za-z0-9+/]{43}=);",
                         srv.start_line)
        self.assertTrue(pins, srv.start_line)
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        got = curl("ftp://127.0.0.1:%d/fix/hello.txt" % srv.port, "--ssl-reqd", "-k",
                   "--pinnedpubkey", pins.group(2))
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, self.fx.content)
        sha1 = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", cert],
                              capture_output=True, check=True).stdout.decode()
        self.assertEqual(sha1.split("=", 1)[1].strip().lower(), pins.group(1))
        self.assertEqual(srv.stop(), 0)
        with open(cert, "rb") as f:
            stored = f.read()
        # The next start serves the stored identity: the same fingerprint.
        again = self.serve(args)
        self.assertIn("fingerprint %s;" % fingerprint.group(1), again.start_line)
        with open(cert, "rb") as f:
            self.assertEqual(f.read(), stored)

    def test_http_url_in_start_line(self):
        port = e2e.free_port_run(1)
        srv = self.serve(["--http", str(port), "--root", "fix=" + self.fx.folder])
        self.assertIn(" and http://127.0.0.1:%d/ (roots: fix;" % port, srv.start_line)
        got = curl("http://127.0.0.1:%d/fix/hello.txt" % port)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, self.fx.content)
        self.assertEqual(srv.stop(), 0)
        final = srv.next_stats()
        self.assertEqual((final["http_port"], final["http_requests"]), (0, 1))
        self.assertEqual(final["files_sent"], 0)

    def test_stats_every_and_sigint(self):
        srv = self.serve(["--stats-every", "1", self.fx.folder])
        first, second = srv.next_stats(), srv.next_stats()
        self.assertTrue(first["running"] and second["running"])
        self.assertEqual(srv.stop(signal.SIGINT), 0)
        self.assertFalse(srv.next_stats()["running"])

    def test_password_never_visible(self):
        base = dict(os.environ, VIDAVE_TRACE="1")
        base.pop("VIDAVE_PASSWORD", None)
        sources = {"environment": ([], dict(base, VIDAVE_PASSWORD=PASSWORD))}
        for name, text in (("file", PASSWORD + "\nsecond line is ignored\n"),
                           ("file-crlf", PASSWORD + "\r\n")):
            path = os.path.join(self.fx.tmp, name)
            with open(path, "w", newline="") as f:
                f.write(text)
            # The environment password must lose against the file.
            sources[name] = (["--password-file", path], dict(base, VIDAVE_PASSWORD="other"))
        for source, (extra, env) in sources.items():
            with self.subTest(source=source):
                srv = self.serve(["--user", "alice"] + extra + [self.fx.folder], env)
                self.assertEqual(srv.login, "alice")
                secret = PASSWORD.encode()
                with open("/proc/%d/cmdline" % srv.proc.pid, "rb") as f:
                    self.assertNotIn(secret, f.read())
                if not EMULATED:
                    with open("/proc/%d/environ" % srv.proc.pid, "rb") as f:
                        self.assertNotIn(secret, f.read())
                ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, timeout=WAIT)
                self.assertIn(b"vidave-serve", ps.stdout)
                self.assertNotIn(secret, ps.stdout)

                with ftplib.FTP() as ftp:
                    ftp.connect("127.0.0.1", srv.port, timeout=WAIT)
                    ftp.login("alice", PASSWORD)
                    self.assertIn("hello.txt", ftp.nlst("/fix"))
                for user, pw in (("anonymous", "x"), ("alice", "wrong")):
                    with ftplib.FTP() as ftp:
                        ftp.connect("127.0.0.1", srv.port, timeout=WAIT)
                        with self.assertRaises(ftplib.error_perm):
                            ftp.login(user, pw)

                self.assertEqual(srv.stop(), 0)
                final = srv.next_stats()
                self.assertEqual((final["login_ok"], final["login_failed"]), (1, 2))
                out = srv.all_output()
                self.assertIn(b"PASS ***", out)  # the trace ran, and masked it
                self.assertNotIn(secret, out)

    def test_port_in_use_fails_with_library_text(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            r = run_tool(["--port", str(port), self.fx.folder])
        self.assertEqual(r.returncode, 1)
        self.assertIn("start: cannot listen on 127.0.0.1:%d (" % port, r.stderr)
        self.assertEqual(r.stdout, "")

    def test_warnings_about_who_can_connect(self):
        allow_useless = "warning: --allow does nothing with --bind "
        pasv_useless = "warning: --pasv-address does nothing with --bind "
        nobody_allowed = "with no --allow every other machine is turned away"
        cases = [
            ([], []),
            (["--allow", "10.0.0.0/8"], [allow_useless + "127.0.0.1"]),
            (["--bind", "127.0.0.2", "--pasv-address", "10.0.0.1"], [pasv_useless + "127.0.0.2"]),
            (["--bind", "::1", "--allow", "fd00::/8", "--option", "pasv_address=10.0.0.1"],
             [allow_useless + "::1", pasv_useless + "::1"]),
            (["--bind", "0.0.0.0"], ["--bind 0.0.0.0 listens beyond this machine, but " + nobody_allowed]),
            (["--bind", "::"], ["--bind :: listens beyond this machine, but " + nobody_allowed]),
            (["--bind", "0.0.0.0", "--allow", "10.0.0.0/8", "--pasv-address", "10.0.0.1"], []),
        ]
        for args, warnings in cases:
            with self.subTest(args=args):
                srv = self.serve(args + [self.fx.folder])
                self.assertEqual(srv.stop(), 0)
                err = srv.stderr_text()
                for w in warnings:
                    self.assertIn(w, err)
                self.assertEqual(err.count("warning:"), len(warnings), err)

    def test_warnings_about_unused_settings(self):
        key = os.path.join(self.fx.tmp, "key.pem")
        cert = os.path.join(self.fx.tmp, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-subj", "/CN=localhost", "-days", "1"],
                       check=True, capture_output=True, timeout=WAIT)
        unused = " unused while --tls is off: clients get clear FTP only"
        nobody = " with no --user: nobody can log in"
        with_user = dict(os.environ, VIDAVE_PASSWORD=PASSWORD)
        cases = [
            (["--tls-key", key], ["--tls-key is" + unused]),
            (["--tls", "off", "--tls-key", key, "--tls-cert", cert],
             ["--tls-key and --tls-cert are" + unused]),
            (["--option", "tls=off", "--tls-key", key], ["--tls-key is" + unused]),
            (["--anonymous", "off"], ["--anonymous off" + nobody]),
            (["--option", "anonymous=0"], ["--anonymous 0" + nobody]),
            (["--anonymous", "off", "--user", "bob"], []),
            (["--anonymous", "auto"], []),
        ]
        if TLS_BUILD:
            # With TLS off no certificate is made, so none is stored for a new key.
            new_key, new_cert = key + ".new", cert + ".new"
            cases += [(["--tls", "on", "--tls-key", key, "--tls-cert", cert], []),
                      (["--tls-key", new_key, "--tls-cert", new_cert],
                       ["--tls-key and --tls-cert are" + unused])]
        for args, warnings in cases:
            with self.subTest(args=args):
                srv = self.serve(args + [self.fx.folder], env=with_user)
                self.assertEqual(srv.stop(), 0)
                err = srv.stderr_text()
                for w in warnings:
                    self.assertIn("warning: " + w, err)
                self.assertEqual(err.count("warning:"), len(warnings), err)
        if TLS_BUILD:
            self.assertTrue(os.path.exists(new_key))
            self.assertFalse(os.path.exists(new_cert))

    def test_wildcard_bind_shows_an_address_a_client_can_open(self):
        for bind in ("0.0.0.0", "::"):
            with self.subTest(bind=bind):
                srv = self.serve(["--bind", bind, "--allow", "10.0.0.0/8", self.fx.folder])
                self.assertIn("; listening on every address (%s); " % bind, srv.start_line)
                host = srv.host[1:-1] if srv.host.startswith("[") else srv.host
                address = ipaddress.ip_address(host)
                self.assertFalse(address.is_unspecified, srv.start_line)
                # Only an address of this machine can be bound: no packet leaves it.
                family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
                with socket.socket(family) as probe:
                    probe.bind((host, 0))
                got = curl("ftp://127.0.0.1:%d/fix/hello.txt" % srv.port)
                self.assertEqual(got.stdout, self.fx.content)

    def test_first_stop_signal_says_what_it_waits_for(self):
        for sig, name in ((signal.SIGINT, "Ctrl-C"), (signal.SIGTERM, "SIGTERM")):
            with self.subTest(signal=name):
                srv = self.serve([self.fx.folder])
                ftp = ftplib.FTP()
                self.addCleanup(ftp.close)  # the server says 421 to a QUIT now
                ftp.connect("127.0.0.1", srv.port, timeout=WAIT)
                ftp.login()
                self.assertEqual(srv.stop(sig), 0)
                self.assertIn(STOPPING % (1, name), srv.stderr_text())

    # ---- event lines ----------------------------------------------------------

    def wait_stderr(self, srv, pattern):
        """The first stderr line that matches PATTERN, waited for within WAIT."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for line in srv.stderr_text().splitlines():
                if re.fullmatch(pattern, line):
                    return line
            time.sleep(0.05)
        raise AssertionError("no stderr line matches %r in %r" % (pattern, srv.stderr_text()))

    def test_one_line_per_event(self):
        weird = "q\\b\xff"  # a backslash and a byte that is not UTF-8
        with open(os.path.join(self.fx.folder, weird).encode("latin-1"), "wb") as f:
            f.write(b"odd")
        srv = self.serve([self.fx.folder, "--option", "max_login_failures=1"])
        got = curl("ftp://127.0.0.1:%d/fix/hello.txt" % srv.port)
        self.assertEqual(got.stdout, self.fx.content)
        ftp = ftplib.FTP(encoding="latin-1")
        ftp.connect("127.0.0.1", srv.port, timeout=WAIT)
        with self.assertRaises(ftplib.error_temp):
            ftp.login("bob", "wrong")
        ftp.close()
        ftp = ftplib.FTP(encoding="latin-1")
        self.addCleanup(ftp.close)
        ftp.connect("127.0.0.1", srv.port, timeout=WAIT)
        ftp.login()
        data = []
        ftp.retrbinary("RETR /fix/" + weird.replace("\xff", "\xff\xff"), data.append)
        self.assertEqual(b"".join(data), b"odd")
        ftp.quit()
        stamp, peer = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", r"127\.0\.0\.1:\d+"
        for pattern in (stamp + " " + peer + " anonymous login",
                        stamp + " " + peer + " anonymous transfer_done /fix/hello.txt %d \\d+\\.\\d{3}"
                        % len(self.fx.content),
                        stamp + " " + peer + " anonymous session_end quit",
                        stamp + " " + peer + " bob login_failed",
                        stamp + " " + peer + " - session_end login_failures",
                        stamp + " " + peer + r" anonymous transfer_done /fix/q\\x5cb\\xff 3 \d+\.\d{3}"):
            self.wait_stderr(srv, pattern)
        self.assertEqual(srv.stop(), 0)
        self.assertEqual(srv.next_stats()["files_sent"], 2)

    def test_quiet_prints_no_event_lines(self):
        srv = self.serve(["--quiet", self.fx.folder])
        got = curl("ftp://127.0.0.1:%d/fix/hello.txt" % srv.port)
        self.assertEqual(got.stdout, self.fx.content)
        self.assertEqual(srv.stop(), 0)  # a stop prints the events not yet printed, unless quiet
        self.assertEqual(srv.next_stats()["files_sent"], 1)
        lines = srv.stderr_text().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("vidave-serve: stopping: "), lines)

    def test_stop_names_the_transfers_under_way_and_cuts_a_paused_reader(self):
        big = os.path.join(self.fx.folder, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20) * 32)
        srv = self.serve([self.fx.folder])
        ftp = ftplib.FTP()
        self.addCleanup(ftp.close)
        ftp.connect("127.0.0.1", srv.port, timeout=WAIT)
        ftp.login()
        ftp.voidcmd("TYPE I")
        data = ftp.transfercmd("RETR /fix/big.bin")  # opened, never read: the reader pauses
        self.addCleanup(data.close)
        self.wait_stderr(srv, r".* anonymous login")
        time.sleep(0.3)  # the transfer fills the socket buffers and stalls
        self.assertEqual(srv.stop(signal.SIGTERM), 0)
        err = srv.stderr_text()
        self.assertIn(STOPPING % (1, "SIGTERM"), err)
        self.assertRegex(err, r"\n  127\.0\.0\.1:\d+ anonymous /fix/big\.bin \d+ of %d bytes\n"
                         r"vidave-serve: 1 transfer\(s\) under way \(above\)\n" % (32 << 20))
        self.assertRegex(err, r" anonymous transfer_cut /fix/big\.bin \d+ \d+\.\d{3} stop\n")
        self.assertRegex(err, r" anonymous session_end stop\n")

    # ---- queries -----------------------------------------------------------

    def test_simulate_uses_the_configuration(self):
        script = ("USER anonymous\nPASS hunter2\nPASV\nRETR /fix/hello.txt\n"
                  "CWD /fix\nPWD\nQUIT")
        path = os.path.join(self.fx.tmp, "script.txt")
        with open(path, "w") as f:
            f.write(script)
        cfg = ["--option", "banner=Simulated host", self.fx.folder]
        from_file = run_tool(cfg + ["--simulate", path])
        from_stdin = run_tool(cfg + ["--simulate", "-"], stdin=script)
        for r in (from_file, from_stdin):
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(from_file.stdout, from_stdin.stdout)
        t = from_file.stdout
        self.assertTrue(t.startswith("220 Simulated host\n> USER anonymous\n"), t)
        self.assertIn("> PASS ***\n230 ", t)
        self.assertNotIn("hunter2", t)
        self.assertIn("227 Entering Passive Mode (127,0,0,1,195,80).\n", t)
        self.assertIn("[data %d bytes fnv1a64=%016x]\n226 "
                      % (len(self.fx.content), fnv1a64(self.fx.content)), t)
        self.assertIn('257 "/fix"', t)
        self.assertTrue(t.endswith("> QUIT\n221 Goodbye.\n"), t)

    def test_simulate_client_address_and_allow_list(self):
        refused = run_tool(["--simulate", "-", "--client-ip", "10.1.2.3"], stdin="NOOP\n")
        self.assertEqual((refused.returncode, refused.stdout),
                         (0, "421 Client address not allowed.\n"))
        allowed = run_tool(["--allow", "10.0.0.0/8", "--simulate", "-",
                            "--client-ip", "10.1.2.3"], stdin="NOOP\n")
        self.assertEqual(allowed.returncode, 0)
        self.assertTrue(allowed.stdout.startswith("220 "), allowed.stdout)

    def test_list_line_formats(self):
        size = len(self.fx.content)
        cases = [
            (["fix", "hello.txt", "--format", "name"], r"hello\.txt"),
            (["fix", "hello.txt", "--format=facts"],
             r"type=file;size=%d;modify=\d{14};perm=r;unique=[0-9a-f]+g[0-9a-f]+; hello\.txt" % size),
            (["fix", "hello.txt"], r"-r--r--r-- +1 ftp +ftp +%d .+ hello\.txt" % size),
            (["fix", "sub/../hello.txt", "--format", "name"], r"hello\.txt"),
            (["fix", "--format", "name"], r"fix"),
            (["fix", "--format", "facts"], r"type=dir;.*perm=el;.* fix"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                r = run_tool(["--root", "fix=" + self.fx.folder, "--list-line"] + args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, "^%s\n$" % pattern)

    def test_vpath(self):
        for cwd, arg, want in (("/x/y", "../z", "/x/z"), ("/", "../../..", "/"),
                               ("", "a", "/a"), ("/a", "/abs/./p/", "/abs/p")):
            with self.subTest(cwd=cwd, arg=arg):
                r = run_tool(["--vpath", cwd, arg])
                self.assertEqual((r.returncode, r.stdout), (0, want + "\n"), r.stderr)

    def test_help_and_version(self):
        h = run_tool(["--help"])
        self.assertEqual(h.returncode, 0)
        self.assertIn("Usage: vidave-serve", h.stdout)
        v = run_tool(["--version"])
        self.assertEqual((v.returncode, v.stdout), (0, "vidave-serve 1.0.0\n"))

    # ---- failures ----------------------------------------------------------

    def test_usage_errors_exit_2(self):
        env = dict(os.environ)
        env.pop("VIDAVE_PASSWORD", None)
        cases = [
            (["--bogus"], "unknown option '--bogus'"),
            (["--port"], "--port needs a value"),
            (["--port", "x1"], "--port needs a number"),
            (["--port", "65536"], "--port needs a number"),
            (["--pasv-range", "5-3"], "--pasv-range needs LO-HI"),
            (["--stats-every", "0"], "--stats-every needs"),
            (["--active=1"], "--active takes no value"),
            (["--option", "max_clients"], "--option needs KEY=VALUE"),
            (["--option", "max_clients=0"], "max_clients: 1..1024"),
            (["--option", "nope=1"], "unknown option nope"),
            (["--anonymous", "maybe"], "anonymous: auto, on or off"),
            (["--pasv-address", "::1"], "pasv_address: an IPv4 literal"),
            (["--user", "bob"], "VIDAVE_PASSWORD or --password-file"),
            (["--user", "a", "--user", "b"], "--user may be given once"),
            (["--password-file", "/dev/null"], "--password-file belongs to --user"),
            (["--pass", "x", "--user", "a"], "unknown option '--pass' (did you mean --password-file?)"),
            (["--po", "0"], "unknown option '--po' (did you mean --port?)"),
            (["--root=x", "--anon=on"], "unknown option '--anon' (did you mean --anonymous?)"),
            (["--allow", "10.0.0.0/99"],
             "--allow '10.0.0.0/99' refused: allow_cidr: not an address or a network"),
            (["--user", "anonymous"], "--user anonymous would log in anonymously"),
            (["--user", "FTP"], "--user FTP would log in anonymously"),
            (["--user", "AnonYmous"], "--user AnonYmous would log in anonymously"),
            (["--root", "/nonexistent/vidave"], "add_root: /nonexistent/vidave does not exist"),
            (["--bind", "nowhere", "--port", "0"], "start: nowhere is not an IP address"),
            (["--vpath", "/"], "--vpath needs CWD and ARG"),
            (["--simulate", "-", "--vpath", "/", "a"], "exclude each other"),
            (["--format", "name"], "--format belongs to --list-line"),
            (["--list-line", "r", "--format", "wide"], "--format is list, facts or name"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_tool(args, env=env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
                # The hint names the command as it was run, so it can be run.
                hint = re.search(r"^Try '(.*) --help'\.$", r.stderr, re.M)
                self.assertTrue(hint and os.access(hint.group(1), os.X_OK), r.stderr)

    @unittest.skipIf(TLS_BUILD, "this build has TLS")
    def test_tls_asked_of_a_build_without_it(self):
        for args in (["--tls", "on"], ["--tls", "required"], ["--option", "tls=on"]):
            with self.subTest(args=args):
                r = run_tool(args + [self.fx.folder])
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertIn("--tls %s: this build has no TLS (configure with -DVIDAVE_TLS=ON"
                              % args[-1].split("=")[-1], r.stderr)

    def test_empty_passwords_are_refused(self):
        empty_file = os.path.join(self.fx.tmp, "empty")
        with open(empty_file, "w") as f:
            f.write("\nsecond line\n")
        cases = [
            ({"VIDAVE_PASSWORD": ""}, [],
             "the password of --user bob is empty (VIDAVE_PASSWORD is set but empty)"),
            ({}, ["--password-file", empty_file],
             "the password of --user bob is empty (the first line of %s)" % empty_file),
        ]
        for extra_env, extra_args, message in cases:
            with self.subTest(env=extra_env, args=extra_args):
                env = dict(os.environ, **extra_env)
                if not extra_env:
                    env.pop("VIDAVE_PASSWORD", None)
                r = run_tool(["--user", "bob"] + extra_args + [self.fx.folder], env=env)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertIn(message, r.stderr)

    def test_runtime_failures_exit_1_with_library_text(self):
        cases = [
            (["--list-line", "nosuch"],
             "no listing line for root 'nosuch': No such file or directory."),
            (["--list-line", "fix", "sub/missing.txt"],
             "no listing line for entry 'sub/missing.txt' of root 'fix': No such file or directory."),
            (["--list-line", "fix", ".."], "list_line: relpath leaves the root"),
            (["--vpath", "/", "a\x01b"], "control or reserved byte in path"),
            (["--simulate", "-", "--client-ip", "bogus"], "simulate: bogus is not an IP address"),
            (["--simulate", os.path.join(self.fx.tmp, "missing")], "cannot read"),
            (["--user", "u", "--password-file", os.path.join(self.fx.tmp, "missing")],
             "cannot read password file"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_tool(["--root", "fix=" + self.fx.folder] + args, stdin="")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
