"""python's ftputil against the real server: its LIST parser through walk and
stat (links too), downloads, a read from an offset, and a missing path."""

import base64
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LIST_TIME_STEP = 60  # LIST shows recent times to the minute


def interpreter_with_ftputil():
    """A python that imports ftputil: this one, or the system's own."""
    for exe in (sys.executable, "/usr/bin/python3", shutil.which("python3")):
        if exe and os.access(exe, os.X_OK) and subprocess.run(
                [exe, "-c", "import ftputil"], capture_output=True, timeout=30).returncode == 0:
            return exe
    raise unittest.SkipTest("ftputil is not installed")


class FtputilTest(e2e.ServerCase):

    with_links = True

    @classmethod
    def setUpClass(cls):
        cls.python = interpreter_with_ftputil()
        super().setUpClass()

    def test_walk_stat_download(self):
        dest = self.scratch()
        r = e2e.run([self.python, os.path.join(HERE, "ftputil_client.py"), str(self.port),
                     e2e.USER, e2e.PASSWORD, dest], env=e2e.client_env(self.tmp), timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        seen = json.loads(r.stdout)

        walked = {top: [dirs, files] for top, dirs, files in seen["walk"]}
        for here, dirs, files in os.walk(self.pub):
            rel = os.path.relpath(here, self.pub)
            top = "/pub" if rel == "." else "/pub/" + rel
            self.assertIn(top, walked)
            # The tree's one link leads out of the root: it is never listed.
            visible = [f for f in files if not os.path.islink(os.path.join(here, f))]
            self.assertEqual(walked[top], [sorted(dirs), sorted(visible)], top)
        self.assertEqual(len(walked), sum(1 for _ in os.walk(self.pub)))

        for path, (kind, size, mtime) in seen["stat"].items():
            local = os.path.join(self.pub, os.path.relpath(path, "/pub"))
            st = os.stat(local)
            self.assertEqual(kind, "dir" if os.path.isdir(local) else "file", path)
            if kind == "file":
                self.assertEqual(size, st.st_size, path)
            self.assertLess(abs(mtime - st.st_mtime), LIST_TIME_STEP + 1, path)
            self.assertLess(mtime, time.time() + LIST_TIME_STEP)

        e2e.assert_same_files(self, self.files, os.path.join(dest, "pub"))
        # walk does not follow links; stat does, to the link's kind of target.
        self.assertEqual(seen["links"]["walk"], [
            ["/links", ["dir-link", "real"], ["file-link", "file.bin"]],
            ["/links/real", [], ["inner.txt"]]])
        self.assertEqual(seen["links"]["kinds"], {"file-link": [True, False, True],
                                                  "dir-link": [True, True, False]})
        with open(os.path.join(dest, "file-link"), "rb") as f:
            self.assertTrue(f.read() == self.link_files["file.bin"])
        at, data = seen["rest"]
        got = base64.b64decode(data)
        self.assertTrue(got == self.files["big.bin"][at:at + len(got)])
        self.assertEqual(len(got), 65536 * 3)
        self.assertEqual(seen["missing"], "PermanentError")
        self.assertEqual(seen["after_missing"], len(self.files["small.txt"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
