"""aria2c against the real server: one large file fetched over eight
connections at once, each session starting its piece with REST."""

import os
import sys
import threading
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

CONNECTIONS = 8
LARGE_SIZE = 24 * 1024 * 1024 + 4321  # enough 1 MiB pieces for every connection


class Aria2Test(e2e.ServerCase):

    options = {"max_clients": 32}

    @classmethod
    def setUpClass(cls):
        e2e.need_program("aria2c")
        super().setUpClass()
        cls.large = e2e.pattern(LARGE_SIZE, 14)
        with open(os.path.join(cls.pub, "large.bin"), "wb") as f:
            f.write(cls.large)

    def aria2c(self, dest, *args):
        r = e2e.run(["aria2c", "--no-conf", "--quiet", "--dir", dest,
                     "--ftp-user", e2e.USER, "--ftp-passwd", e2e.PASSWORD,
                     "--connect-timeout=10", "--timeout=20", "--max-tries=2", "--retry-wait=1",
                     "--file-allocation=none", "--allow-overwrite=true",
                     "--auto-file-renaming=false", *args], env=e2e.client_env(self.tmp),
                    timeout=180)
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode("utf-8", "replace"))

    def test_parallel_segments(self):
        dest = self.scratch()
        before = self.host.stats()
        peak = [0]
        done = threading.Event()

        def watch():  # the most sessions seen live at once, sampled
            while not done.wait(0.02):
                peak[0] = max(peak[0], self.host.clients())

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            # A rate limit keeps the download long enough to see the sessions overlap.
            self.aria2c(dest, f"--split={CONNECTIONS}",
                        f"--max-connection-per-server={CONNECTIONS}", "--min-split-size=1M",
                        "--max-overall-download-limit=8M",
                        f"ftp://127.0.0.1:{self.port}/pub/large.bin")
        finally:
            done.set()
            watcher.join(e2e.HOST_TIMEOUT)
        with open(os.path.join(dest, "large.bin"), "rb") as f:
            self.assertTrue(f.read() == self.large)
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertGreaterEqual(delta["login_ok"], CONNECTIONS)
        self.assertGreater(peak[0], 1)
        # Every piece but the first starts with REST at its own offset; a
        # server that ignored the offset would put the file's first bytes
        # into every piece, which the comparison above catches.
        self.assertGreaterEqual(delta["bytes_sent"], LARGE_SIZE)
        self.assertTrue(self.host.wait_clients(0))

    def test_whole_files(self):
        dest = self.scratch()
        for rel in ("big.bin", "empty.dat", "dir with blank/inner file.bin"):
            url = f"ftp://127.0.0.1:{self.port}/pub/" + "/".join(
                quote(part) for part in rel.split("/"))
            self.aria2c(dest, url)
            with open(os.path.join(dest, os.path.basename(rel)), "rb") as f:
                self.assertTrue(f.read() == self.files[rel], rel)


if __name__ == "__main__":
    unittest.main(verbosity=2)
