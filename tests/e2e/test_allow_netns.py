"""The allow list and the data-peer rule seen from a non-loopback client.

The test builds its own network namespace joined to this one by a veth pair
with a private /30 used only inside that pair, serves on the host end's
address and connects from inside the namespace."""

import ftplib
import hashlib
import os
import select
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

TAG = os.getpid() % 100000
NS = f"vdvns{TAG}"
VETH_HOST = f"vdvh{TAG}"
VETH_NS = f"vdvn{TAG}"
NET = f"10.231.{TAG % 250}"
HOST_ADDR = f"{NET}.1"
NS_ADDR = f"{NET}.2"
NETWORK = f"{NET}.0/30"

# Reads everything the server sends until it closes; prints it as hex.
READ_ALL = r"""
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
data = b""
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    piece = s.recv(4096)
    if not piece:
        break
    data += piece
print(data.hex())
"""

# Logs in, optionally only asks for PASV, else downloads one file.
FTP_CLIENT = r"""
import ftplib, hashlib, sys
ftp = ftplib.FTP(timeout=15)
print(ftp.connect(sys.argv[1], int(sys.argv[2])))
ftp.login(sys.argv[3], sys.argv[4])
if sys.argv[5] == "PASV":
    print(ftp.sendcmd("PASV"))
else:
    chunks = []
    print(ftp.retrbinary("RETR " + sys.argv[5], chunks.append))
    print(hashlib.sha256(b"".join(chunks)).hexdigest())
ftp.quit()
"""

# Connects to a data port, reports it, then waits until the server closes it.
INTRUDER = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=15)
print("connected", flush=True)
try:
    print("eof" if s.recv(1) == b"" else "data", flush=True)
except OSError as e:
    print("error", e, flush=True)
"""


def ip(*args, check=True):
    r = subprocess.run(["ip", *args], capture_output=True, timeout=20)
    if check and r.returncode != 0:
        raise OSError(f"ip {' '.join(args)}: {r.stderr.decode(errors='replace').strip()}")
    return r


def remove_namespace():
    ip("netns", "del", NS, check=False)
    ip("link", "del", VETH_HOST, check=False)


def make_namespace():
    remove_namespace()
    ip("netns", "add", NS)
    ip("link", "add", VETH_HOST, "type", "veth", "peer", "name", VETH_NS)
    ip("link", "set", VETH_NS, "netns", NS)
    ip("addr", "add", f"{HOST_ADDR}/30", "dev", VETH_HOST)
    ip("link", "set", VETH_HOST, "up")
    ip("netns", "exec", NS, "ip", "addr", "add", f"{NS_ADDR}/30", "dev", VETH_NS)
    ip("netns", "exec", NS, "ip", "link", "set", VETH_NS, "up")
    ip("netns", "exec", NS, "ip", "link", "set", "lo", "up")


def in_ns(code, *args, timeout=30):
    """Runs a Python snippet inside the namespace; returns its output lines."""
    r = e2e.run(["ip", "netns", "exec", NS, sys.executable, "-c", code, *map(str, args)],
                timeout=timeout)
    if r.returncode != 0:
        raise AssertionError(f"client in namespace failed: {r.stderr.decode(errors='replace')}")
    return r.stdout.decode().splitlines()


class NamespaceCase(e2e.ServerCase):
    """Serves on the host end of the pair, with the namespace built first."""

    bind = HOST_ADDR

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root")
        if shutil.which("ip") is None:
            raise unittest.SkipTest("iproute2 (ip) is not installed")
        try:
            make_namespace()
        except (OSError, subprocess.TimeoutExpired) as e:
            remove_namespace()
            raise unittest.SkipTest(f"cannot build a network namespace here: {e}")
        try:
            super().setUpClass()
        except BaseException:
            remove_namespace()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            remove_namespace()


class AllowListFromNamespaceTest(NamespaceCase):

    def test_a_refused_then_allowed(self):
        before = self.host.stats()
        got = bytes.fromhex(in_ns(READ_ALL, HOST_ADDR, self.port)[0])
        self.assertEqual(got, b"421 Client address not allowed.\r\n")
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual((delta["refused_allow"], delta["accepted"]), (1, 0))

        self.host.ok(f"allow {NETWORK}")
        lines = in_ns(FTP_CLIENT, HOST_ADDR, self.port, e2e.USER, e2e.PASSWORD,
                      "/pub/nested/a/b/deep.bin")
        self.assertEqual(lines[0], "220 " + e2e.BANNER)
        self.assertEqual(lines[1], "226 Transfer complete.")
        self.assertEqual(lines[2], hashlib.sha256(self.files["nested/a/b/deep.bin"]).hexdigest())
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual((delta["refused_allow"], delta["accepted"], delta["files_sent"]),
                         (1, 1, 1))

    def test_b_pasv_address_for_remote_clients(self):
        self.host.cmd(f"allow {NETWORK}")
        self.host.ok(f"opt pasv_address {NS_ADDR}")
        try:
            lines = in_ns(FTP_CLIENT, HOST_ADDR, self.port, e2e.USER, e2e.PASSWORD, "PASV")
        finally:
            self.host.ok("opt pasv_address ")
        self.assertRegex(lines[1], r"^227 Entering Passive Mode \(%s,\d+,\d+\)\.$"
                         % NS_ADDR.replace(".", ","))
        lines = in_ns(FTP_CLIENT, HOST_ADDR, self.port, e2e.USER, e2e.PASSWORD, "PASV")
        self.assertRegex(lines[1], r"^227 Entering Passive Mode \(%s,\d+,\d+\)\.$"
                         % HOST_ADDR.replace(".", ","))

    def test_c_data_connection_from_another_address_is_refused(self):
        # The control connection comes from the host end's own address (a
        # non-loopback peer inside the allowed network); a client inside the
        # namespace tries to take its passive data connection first.
        self.host.cmd(f"allow {NETWORK}")
        before = self.host.stats()
        ftp = ftplib.FTP(timeout=15, source_address=(HOST_ADDR, 0))
        self.addCleanup(e2e.close_quietly, ftp)
        ftp.connect(HOST_ADDR, self.port)
        ftp.login(e2e.USER, e2e.PASSWORD)
        addr, port = ftplib.parse227(ftp.sendcmd("PASV"))
        self.assertEqual(addr, HOST_ADDR)
        intruder = subprocess.Popen(
            ["ip", "netns", "exec", NS, sys.executable, "-c", INTRUDER, addr, str(port)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(intruder.kill)
        self.addCleanup(intruder.wait, 20)
        ready, _, _ = select.select([intruder.stdout], [], [], 15)
        self.assertTrue(ready, "the intruder did not connect")
        self.assertEqual(intruder.stdout.readline().strip(), "connected")
        with socket.create_connection((addr, port), timeout=15,
                                          source_address=(HOST_ADDR, 0)) as data:
            resp = ftp.sendcmd("NLST /pub")
            self.assertEqual(resp, "150 Here comes the directory listing.")
            names = e2e.recv_all(data).decode("utf-8").split("\r\n")
        self.assertEqual(ftp.voidresp(), "226 Directory send OK.")
        self.assertEqual(set(names) - {""}, e2e.top_names(self.files))
        # The intruder's socket times out after 15 s, so this read is bounded;
        # its answer may already sit in the buffer with its first line.
        self.assertEqual(intruder.stdout.readline().strip(), "eof")
        intruder.communicate(timeout=20)
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual((delta["data_peer_refused"], delta["listings_sent"]), (1, 1))

# One GET with Python's own client; prints the status and the body's digest.
HTTP_GET = r"""
import hashlib, sys, urllib.request
with urllib.request.urlopen(f"http://{sys.argv[1]}:{sys.argv[2]}{sys.argv[3]}", timeout=15) as r:
    print(r.status)
    print(hashlib.sha256(r.read()).hexdigest())
"""


class HttpAllowListFromNamespaceTest(NamespaceCase):
    """The same allow list for the HTTP front end: a refused client is closed
    without a byte and counted in an HTTP key only."""

    users = ()

    @classmethod
    def setUpClass(cls):
        cls.http_port = e2e.free_port_run(1)
        cls.options = {"http_port": str(cls.http_port)}
        super().setUpClass()

    def test_refused_then_allowed(self):
        before = self.host.stats()
        got = bytes.fromhex(in_ns(READ_ALL, HOST_ADDR, self.http_port)[0])
        self.assertEqual(got, b"")
        after = self.host.stats()
        self.assertEqual(after["http_refused_allow"] - before["http_refused_allow"], 1)
        self.assertEqual((after["refused_allow"], after["http_connections"]),
                         (before["refused_allow"], before["http_connections"]))
        self.host.ok(f"allow {NETWORK}")
        lines = in_ns(HTTP_GET, HOST_ADDR, self.http_port, "/pub/nested/a/b/deep.bin")
        self.assertEqual(lines[0], "200")
        self.assertEqual(lines[1], hashlib.sha256(self.files["nested/a/b/deep.bin"]).hexdigest())


if __name__ == "__main__":
    unittest.main(verbosity=2)
