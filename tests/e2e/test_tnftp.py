"""tnftp, a classic command-line client, against the real server: ls, get
and reget (a restarted download of a partial local copy)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402


class TnftpTest(e2e.ServerCase):

    @classmethod
    def setUpClass(cls):
        e2e.need_program("tnftp")
        super().setUpClass()

    def tnftp(self, workdir, *commands):
        """Runs one tnftp script with WORKDIR as the local folder; returns its
        standard output and all it wrote."""
        script = "\n".join((
            f"open 127.0.0.1 {self.port}",
            f"user {e2e.script_quote(e2e.USER)} {e2e.script_quote(e2e.PASSWORD)}",
            "binary",
            f"lcd {e2e.script_quote(workdir)}",
        ) + commands + ("quit",)) + "\n"
        r = e2e.run(["tnftp", "-n", "-v", "-q", "30"], input=script.encode(), timeout=120,
                    env=e2e.client_env(self.tmp))
        text = (r.stdout + r.stderr).decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, text)
        return r.stdout.decode("utf-8", "replace"), text

    def test_ls(self):
        out, _ = self.tnftp(self.scratch(), "cd /pub", "ls")
        names = {line.split(None, 8)[-1] for line in out.splitlines()
                 if line[:1] in ("-", "d", "l")}
        self.assertEqual(names, e2e.top_names(self.files))

    def test_get(self):
        dest = self.scratch()
        rels = ("big.bin", "empty.dat", "with blank.txt",
                "\u00fcn\u00efc\u00f6d\u00e9 \u30d5\u30a1\u30a4\u30eb.txt")
        self.tnftp(dest, "cd /pub", *(f"get {e2e.script_quote(r)} {e2e.script_quote(r)}" for r in rels))
        for rel in rels:
            with open(os.path.join(dest, rel), "rb") as f:
                self.assertTrue(f.read() == self.files[rel], rel)

    def test_reget_finishes_a_partial_copy(self):
        dest = self.scratch()
        data = self.files["big.bin"]
        with open(os.path.join(dest, "big.bin"), "wb") as f:
            f.write(data[:1000001])
        before = self.host.stats()
        self.tnftp(dest, "cd /pub", "reget big.bin big.bin")
        with open(os.path.join(dest, "big.bin"), "rb") as f:
            self.assertTrue(f.read() == data)
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["bytes_sent"], len(data) - 1000001)  # only the rest
        self.assertEqual(delta["files_sent"], 1)

    def test_failed_get_leaves_the_session_usable(self):
        dest = self.scratch()
        _, text = self.tnftp(dest, "cd /pub", "get nosuch.bin nosuch.bin", "get small.txt small.txt")
        self.assertIn("550 No such file or directory.", text)
        with open(os.path.join(dest, "small.txt"), "rb") as f:
            self.assertEqual(f.read(), self.files["small.txt"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
