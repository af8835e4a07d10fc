"""curl against the real server: downloads, listings, ranges, EPSV, PASV and
active mode."""

import os
import sys
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402


class CurlTest(e2e.ServerCase):
    options = {"active": "1"}

    @classmethod
    def setUpClass(cls):
        e2e.need_program("curl")
        super().setUpClass()

    def url(self, path):
        return f"ftp://127.0.0.1:{self.port}/{quote(path)}"

    def curl(self, *args, expect_rc=0):
        """Runs curl verbosely; returns (output bytes, verbose text)."""
        out = os.path.join(self.scratch(), "out")
        r = e2e.run(["curl", "-sS", "-v", "--max-time", "60", "--connect-timeout", "10",
                     "-u", f"{e2e.USER}:{e2e.PASSWORD}", "-o", out, *args],
                    env=e2e.client_env(self.tmp))
        log = r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.returncode, expect_rc, log)
        data = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
        return data, log

    def test_download_files(self):
        for rel in ("big.bin", "small.txt", "empty.dat", "piece+1.bin",
                    "dir with blank/inner file.bin", "\u00e7af\u00e9/\u00f1.txt",
                    "nested/a/b/deep.bin"):
            data, _ = self.curl(self.url("pub/" + rel))
            self.assertTrue(data == self.files[rel], rel)

    def test_listings(self):
        # curl turns the CR LF line ends of a listing into LF.
        data, log = self.curl(self.url("pub/"))
        lines = data.decode("utf-8").splitlines()
        self.assertTrue(lines[0].startswith("total "))
        names = e2e.top_names(self.files)
        self.assertEqual(len(lines), len(names) + 1)
        for name in names:
            self.assertTrue(any(line.endswith(" " + name) for line in lines), name)
        self.assertIn("> LIST", log)
        data, log = self.curl("-l", self.url("pub/"))
        self.assertEqual(set(data.decode("utf-8").splitlines()), names)
        self.assertIn("> NLST", log)

    def test_ranges(self):
        big = self.files["big.bin"]
        for rng, want in (("1000-199999", big[1000:200000]),
                          ("0-0", big[:1]),
                          ("5000000-", big[5000000:]),
                          ("-500", big[-500:])):
            data, log = self.curl("-r", rng, self.url("pub/big.bin"))
            self.assertTrue(data == want, rng)
        self.assertIn("> REST", log)

    def test_epsv_and_pasv(self):
        data, log = self.curl(self.url("pub/piece.bin"))
        self.assertTrue(data == self.files["piece.bin"])
        self.assertIn("> EPSV", log)
        self.assertIn("< 229 Entering Extended Passive Mode (|||", log)
        data, log = self.curl("--disable-epsv", self.url("pub/piece.bin"))
        self.assertTrue(data == self.files["piece.bin"])
        self.assertIn("> PASV", log)
        self.assertIn("< 227 Entering Passive Mode (127,0,0,1,", log)
        self.assertNotIn("> EPSV", log)

    def test_active_mode(self):
        before = self.host.stats()
        data, log = self.curl("--ftp-port", "127.0.0.1", self.url("pub/big.bin"))
        self.assertTrue(data == self.files["big.bin"])
        self.assertIn("> EPRT |1|127.0.0.1|", log)
        self.assertIn("< 200 EPRT command successful.", log)
        data, log = self.curl("--ftp-port", "127.0.0.1", "--disable-eprt",
                              self.url("pub/dir with blank/"))
        self.assertTrue(data.endswith(b" inner file.bin\n"), data)
        self.assertIn("> PORT 127,0,0,1,", log)
        self.assertIn("< 200 PORT command successful.", log)
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual((delta["files_sent"], delta["listings_sent"]), (1, 1))
        self.assertEqual(delta["bounce_refused"], 0)

    def test_active_mode_disabled(self):
        self.host.ok("opt active 0")
        self.addCleanup(self.host.ok, "opt active 1")
        _, log = self.curl("--ftp-port", "127.0.0.1", self.url("pub/small.txt"),
                           expect_rc=30)
        self.assertIn("< 502 Active mode is disabled; use PASV or EPSV.", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
