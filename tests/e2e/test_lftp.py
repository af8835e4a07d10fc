"""lftp against the real server: cls, get and a whole-folder mirror."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402


class LftpTest(e2e.ServerCase):

    @classmethod
    def setUpClass(cls):
        e2e.need_program("lftp")
        super().setUpClass()

    def lftp(self, *commands):
        """Runs one lftp script against the server; returns its standard output."""
        script = "; ".join((
            "set ftp:ssl-allow no",
            "set net:timeout 10",
            "set net:max-retries 1",
            "set net:reconnect-interval-base 1",
            "set cmd:fail-exit yes",
            "set xfer:clobber yes",
            f"open -u {e2e.script_quote(e2e.USER + ',' + e2e.PASSWORD)} -p {self.port} 127.0.0.1",
        ) + commands)
        r = e2e.run(["lftp", "-c", script], env=e2e.client_env(self.tmp), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        return r.stdout.decode("utf-8")

    def test_cls(self):
        out = self.lftp("cd /pub", "cls -1")
        names = {line.rstrip("/") for line in out.splitlines() if line}
        self.assertEqual(names, e2e.top_names(self.files))
        self.assertEqual(self.lftp("cls -1 /").split(), ["/pub/"])

    def test_get(self):
        dest = self.scratch()
        for rel in ("big.bin", "\u00fcn\u00efc\u00f6d\u00e9 \u30d5\u30a1\u30a4\u30eb.txt",
                    "empty.dat"):
            local = os.path.join(dest, os.path.basename(rel))
            self.lftp(f"get {e2e.script_quote('/pub/' + rel)} -o {e2e.script_quote(local)}")
            with open(local, "rb") as f:
                self.assertTrue(f.read() == self.files[rel], rel)

    def test_mirror(self):
        dest = os.path.join(self.scratch(), "copy")
        before = self.host.stats()
        self.lftp(f"mirror /pub {e2e.script_quote(dest)}")
        e2e.assert_same_files(self, self.files, dest)
        self.assertTrue(os.path.isdir(os.path.join(dest, "nested", "empty")))
        self.assertFalse(os.path.lexists(os.path.join(dest, "leak")))
        delta = e2e.stat_delta(before, self.host.stats())
        # lftp creates an empty file without downloading it.
        self.assertIn(delta["files_sent"], (len(self.files) - 1, len(self.files)))
        self.assertEqual(delta["bytes_sent"], sum(len(d) for d in self.files.values()))
        self.assertTrue(self.host.wait_clients(0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
