"""wget against the real server: single files and a recursive download."""

import os
import sys
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402


class WgetTest(e2e.ServerCase):

    @classmethod
    def setUpClass(cls):
        e2e.need_program("wget")
        super().setUpClass()

    def wget(self, dest, *args):
        r = e2e.run(["wget", "--no-verbose", "--tries=1", "--timeout=10",
                     "--restrict-file-names=nocontrol",
                     f"--ftp-user={e2e.USER}", f"--ftp-password={e2e.PASSWORD}",
                     "-P", dest, *args], env=e2e.client_env(self.tmp), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))

    def test_single_file(self):
        dest = self.scratch()
        self.wget(dest, "-nd", f"ftp://127.0.0.1:{self.port}/pub/big.bin")
        with open(os.path.join(dest, "big.bin"), "rb") as f:
            self.assertTrue(f.read() == self.files["big.bin"])

    def test_recursive_download(self):
        dest = self.scratch()
        before = self.host.stats()
        self.wget(dest, "-r", "-l", "inf", "-nH", "--cut-dirs=1",
                  f"ftp://127.0.0.1:{self.port}/{quote('pub/')}")
        e2e.assert_same_files(self, self.files, dest)
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["bytes_sent"], sum(len(d) for d in self.files.values()))
        self.assertGreaterEqual(delta["listings_sent"], 7)  # one per folder
        self.assertEqual(delta["path_refused"], 0)
        self.assertTrue(self.host.wait_clients(0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
