"""Node's basic-ftp against the real server: a listing, downloads, and
failing commands that report their reply while the session goes on.

basic-ftp connects its data socket as soon as PASV or EPSV has answered,
before it sends RETR or LIST, so a command that then fails must close that
connection in order: a reset would end the client's whole session."""

import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FILE, FOLDER, LINK = 1, 2, 3  # basic-ftp's FileType


def node_modules():
    """The folder the build installed the npm clients into."""
    path = os.environ.get("VIDAVE_NODE_MODULES", "")
    if not path or not os.path.isdir(os.path.join(path, "basic-ftp")):
        raise unittest.SkipTest("basic-ftp is not installed (VIDAVE_NODE_MODULES)")
    return path


class BasicFtpTest(e2e.ServerCase):

    with_links = True

    @classmethod
    def setUpClass(cls):
        e2e.need_program("node")
        cls.modules = node_modules()
        super().setUpClass()

    def session(self):
        """Runs the scripted session; returns its steps by name and the folder."""
        dest = self.scratch()
        env = e2e.client_env(self.tmp)
        env["NODE_PATH"] = self.modules
        r = e2e.run(["node", os.path.join(HERE, "basic_ftp_client.js"), str(self.port),
                     e2e.USER, e2e.PASSWORD, dest], env=env, timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        seen = json.loads(r.stdout)
        return {s["name"]: s for s in seen["steps"]}, dest

    def test_session(self):
        before = self.host.stats()
        steps, dest = self.session()

        listed = steps["list"]
        self.assertTrue(listed["ok"], listed)
        names = {f["name"] for f in listed["value"]}
        self.assertEqual(names, e2e.top_names(self.files))
        sizes = {f["name"]: f["size"] for f in listed["value"] if f["type"] == FILE}
        for name, size in sizes.items():
            self.assertEqual(size, len(self.files[name]), name)

        for name in ("missing file", "folder as file", "missing folder"):
            step = steps[name]
            self.assertFalse(step["ok"], name)
            self.assertEqual(step["error"]["code"], 550, step)
            self.assertFalse(step["closed"], f"{name}: the client closed its session")

        self.assertEqual(steps["download"], {"name": "download", "ok": True,
                                             "value": len(self.files["big.bin"])})
        with open(os.path.join(dest, "big.bin"), "rb") as f:
            self.assertTrue(f.read() == self.files["big.bin"])
        tail = steps["download from offset"]
        self.assertTrue(tail["ok"], tail)
        self.assertTrue(base64.b64decode(tail["value"]) ==
                        self.files["nested/a/b/deep.bin"][100000:])
        self.assertEqual(steps["size"]["value"], len(self.files["piece+1.bin"]))

        # MLSD gives no link targets, so basic-ftp knows them as links only.
        kinds = {f["name"]: f["type"] for f in steps["list links"]["value"]}
        self.assertEqual(kinds, {"file-link": LINK, "dir-link": LINK,
                                 "file.bin": FILE, "real": FOLDER})
        self.assertEqual(steps["through a folder link"]["value"], ["inner.txt"])
        self.assertTrue(base64.b64decode(steps["through a file link"]["value"]) ==
                        self.link_files["file.bin"])

        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["files_sent"], 3)
        self.assertTrue(self.host.wait_clients(0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
