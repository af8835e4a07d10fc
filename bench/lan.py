"""An emulated LAN link between two network namespaces, for bench/harness.py.

The kernel here has no netem, so the link's delay and bandwidth limit come
from user space: the server's namespace and the client's are each joined by
a veth pair to a bridge in a third, the link's namespace; one bridge holds tap
A, which a vde_switch (hub mode) serves, the other tap B, which wirefilter
plugs into that switch. Every frame between the two sides passes wirefilter,
which delays it and limits the rate in both directions (Debian's vde-switch
and vde-wirefilter; wirefilter is not run through dpipe, which damages
frames). The addresses come from 198.18.0.0/15, the range kept for
benchmarking networks, and exist only inside these namespaces.
"""
import ctypes
import errno
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from peers import apt_install, run, stop_process, wait_until, Unavailable

CLONE_NEWNET = 0x40000000
SERVER_ADDRESS = "198.18.0.1"
CLIENT_ADDRESS = "198.18.0.2"
PREFIX = 24
CLIENT_NETWORK = "198.18.0.0/%d" % PREFIX
CLOSED_PORT = 9  # no server listens there: a connection to it is refused
PROGRAMS = {"/usr/bin/vde_switch": "vde-switch", "/usr/bin/wirefilter": "vde-wirefilter"}

_libc = ctypes.CDLL(None, use_errno=True)


def setns(path):
    """Moves the calling thread into the network namespace at PATH."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "setns %s: %s" % (path, os.strerror(e)))
    finally:
        os.close(fd)


class Lan:
    """The two namespaces and the link between them, up while in use as a
    context manager: the servers start in `server_ns`, the clients run in
    `client_ns` (paths for setns)."""

    def __init__(self, delay_ms, bytes_per_s):
        self.delay_ms, self.bytes_per_s = delay_ms, bytes_per_s
        tag = "vb%d" % os.getpid()
        self.names = {side: "%s-%s" % (tag, side) for side in ("srv", "cli", "link")}
        self.server_ns = "/run/netns/" + self.names["srv"]
        self.client_ns = "/run/netns/" + self.names["cli"]
        self.procs = []
        self.made = []
        self.dir = None

    def __enter__(self):
        try:
            self.build()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for proc in reversed(self.procs):
            if proc.stdin:
                proc.stdin.close()
            stop_process(proc)
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def build(self):
        for program, package in PROGRAMS.items():
            if not os.access(program, os.X_OK):
                apt_install(package)
        srv, cli, link = self.names["srv"], self.names["cli"], self.names["link"]
        for ns in (srv, cli, link):
            run(["ip", "netns", "add", ns])
            self.made.append(ns)
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        in_link = ["ip", "-n", link]
        for side, ns, address in (("s", srv, SERVER_ADDRESS), ("c", cli, CLIENT_ADDRESS)):
            # the veth end "e0" goes to the side, "p<side>" stays on the bridge
            run(in_link + ["link", "add", "p" + side, "type", "veth", "peer", "name", "e0",
                           "netns", ns])
            run(in_link + ["link", "add", "br" + side, "type", "bridge"])
            run(in_link + ["tuntap", "add", "dev", "t" + side, "mode", "tap"])
            for dev in ("p" + side, "t" + side):
                run(in_link + ["link", "set", dev, "master", "br" + side])
                run(in_link + ["link", "set", dev, "up"])
            run(in_link + ["link", "set", "br" + side, "up"])
            run(["ip", "-n", ns, "addr", "add", "%s/%d" % (address, PREFIX), "dev", "e0"])
            run(["ip", "-n", ns, "link", "set", "e0", "up"])
        self.dir = tempfile.mkdtemp(prefix="vidave-lan-")
        switch = os.path.join(self.dir, "switch")
        self.spawn(link, ["vde_switch", "--hub", "--tap", "ts", "--sock", switch], "switch")
        if not wait_until(lambda: os.path.exists(os.path.join(switch, "ctl")), 10):
            raise Unavailable("vde_switch made no socket")
        self.spawn(link, ["wirefilter", "-v", "%s:tap://tc" % switch, "-d", str(self.delay_ms),
                          "-b", str(self.bytes_per_s)], "wirefilter")
        if not wait_until(self.reaches, 15, 0.2):
            raise Unavailable("no connection across the link")

    def spawn(self, ns, argv, log):
        """Starts ARGV in namespace NS; vde_switch and wirefilter end when
        their standard input does, so it is a pipe that stays open."""
        with open(os.path.join(self.dir, log + ".log"), "wb") as out:
            self.procs.append(subprocess.Popen(["ip", "netns", "exec", ns] + argv,
                                               stdin=subprocess.PIPE,
                                               stdout=out, stderr=subprocess.STDOUT))

    def reaches(self):
        """Whether the client side gets an answer from the server's address."""
        r = subprocess.run(["ip", "netns", "exec", self.names["cli"], sys.executable, "-c",
                            "import socket; s = socket.socket(); s.settimeout(1);"
                            "print(s.connect_ex(('%s', %d)))" % (SERVER_ADDRESS, CLOSED_PORT)],
                           capture_output=True, text=True, timeout=30)
        return r.stdout.strip() == str(errno.ECONNREFUSED)  # a reset came back


def round_trip_ms(tries=20):
    """Median time, from the client side, for a connection attempt to a closed
    port of the server side to be refused: one round trip across the link."""
    times = []
    for _ in range(tries):
        with socket.socket() as s:
            s.settimeout(10)
            t0 = time.perf_counter()
            s.connect_ex((SERVER_ADDRESS, CLOSED_PORT))
            times.append((time.perf_counter() - t0) * 1000)
    return sorted(times)[len(times) // 2]
