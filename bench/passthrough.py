"""A FUSE passthrough of the data folder, for bench/harness.py.

Android's shared storage is reached through a FUSE daemon: every lookup,
open and status of a path there is a round trip to it. Passthrough serves a
folder read-only through Debian's bindfs (--multithreaded, in the foreground
as a child of the harness) at a mount point of its own, so that a server
given a folder that holds both sees the same trees twice: straight from the
file system and through the daemon. bindfs and fuse3 are installed from
Debian when missing; a machine without FUSE is told by Unavailable.
"""
import os
import subprocess

from peers import apt_install, run, stop_process, wait_until, Unavailable

PROGRAMS = {"/usr/bin/bindfs": "bindfs", "/usr/bin/fusermount3": "fuse3"}
DEVICE = "/dev/fuse"
MOUNT_SECONDS = 15


class Passthrough:
    """SOURCE served read-only at MOUNT_POINT (made here) while in use as a
    context manager; the daemon's messages go to LOG."""

    def __init__(self, source, mount_point, log):
        self.source, self.mount_point, self.log = source, mount_point, log
        self.proc = None

    def __enter__(self):
        try:
            self.mount()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.proc is not None:
            if os.path.ismount(self.mount_point):
                # lazily, should a process still hold a file below it
                subprocess.run(["fusermount3", "-u", "-z", self.mount_point],
                               capture_output=True, timeout=30)
            stop_process(self.proc)
            self.proc = None
        return False

    def mount(self):
        for program, package in PROGRAMS.items():
            if not os.access(program, os.X_OK):
                apt_install(package)
        if not os.path.exists(DEVICE):
            run(["modprobe", "fuse"])
        os.makedirs(self.mount_point, exist_ok=True)
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(
                ["bindfs", "-f", "--multithreaded", "-r", self.source, self.mount_point],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        if not wait_until(self.mounted, MOUNT_SECONDS):
            raise Unavailable("bindfs did not mount %s" % self.mount_point)
        if sorted(os.listdir(self.mount_point)) != sorted(os.listdir(self.source)):
            raise Unavailable("%s does not show %s" % (self.mount_point, self.source))

    def mounted(self):
        if self.proc.poll() is not None:
            with open(self.log, errors="replace") as f:
                raise Unavailable("bindfs exited with status %d: %s"
                                  % (self.proc.returncode, f.read()[-300:].strip()))
        return os.path.ismount(self.mount_point)
