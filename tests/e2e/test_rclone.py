"""rclone's FTP backend against the real server: lsf, copy, check and
cat with an offset (REST)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

REMOTE = ":ftp:/pub"


class RcloneTest(e2e.ServerCase):

    with_links = True

    @classmethod
    def setUpClass(cls):
        e2e.need_program("rclone")
        super().setUpClass()
        obscured = e2e.run(["rclone", "obscure", e2e.PASSWORD])
        cls.obscured = obscured.stdout.decode().strip()

    def rclone(self, *args):
        """Runs rclone against the server, configured from the environment alone."""
        env = e2e.client_env(self.tmp)
        env.update({
            "RCLONE_CONFIG": os.path.join(self.tmp, "rclone.conf"),
            "RCLONE_FTP_HOST": "127.0.0.1",
            "RCLONE_FTP_PORT": str(self.port),
            "RCLONE_FTP_USER": e2e.USER,
            "RCLONE_FTP_PASS": self.obscured,
        })
        r = e2e.run(["rclone", "--timeout", "20s", "--contimeout", "10s", "--retries", "1",
                     "--low-level-retries", "1", *args], env=env, timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        return r.stdout

    def test_lsf(self):
        out = self.rclone("lsf", "-R", "--format", "ps", "--separator", "|", REMOTE)
        listed = {}
        for line in out.decode("utf-8").splitlines():
            path, size = line.rsplit("|", 1)
            listed[path] = size
        files = {p: str(len(d)) for p, d in self.files.items()}
        self.assertEqual({p: s for p, s in listed.items() if not p.endswith("/")}, files)
        folders = {p.rstrip("/") for p in listed if p.endswith("/")}
        self.assertIn("nested/empty", folders)
        self.assertNotIn("leak", listed)

    def test_copy_and_check(self):
        dest = os.path.join(self.scratch(), "copy")
        before = self.host.stats()
        self.rclone("copy", "--create-empty-src-dirs", REMOTE, dest)
        e2e.assert_same_files(self, self.files, dest)
        self.assertTrue(os.path.isdir(os.path.join(dest, "nested", "empty")))
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["bytes_sent"], sum(len(d) for d in self.files.values()))
        # The check downloads every file again and compares its bytes.
        self.rclone("check", "--download", REMOTE, self.pub)

    def test_cat_with_offset(self):
        data = self.files["big.bin"]
        for offset, count in ((0, 1000), (1, 65536), (len(data) - 777, 5000), (3000000, 1 << 20)):
            out = self.rclone("cat", "--offset", str(offset), "--count", str(count),
                              REMOTE + "/big.bin")
            self.assertTrue(out == data[offset:offset + count], (offset, count, len(out)))
        # The offset travels as REST: the last bytes alone cost far less than the file.
        before = self.host.stats()
        self.rclone("cat", "--offset", str(len(data) - 10), REMOTE + "/big.bin")
        self.assertEqual(e2e.stat_delta(before, self.host.stats())["bytes_sent"], 10)

    def test_links(self):
        # rclone reads every link entry of MLSD as a file, a link to a folder
        # too, and then fails to download that one. The server's side is
        # checked instead: MLSD names both links as links, and the folder
        # behind the folder link is listed and served.
        ftp = self.login()
        facts = {}
        ftp.retrlines("MLSD /links", lambda line: facts.update(
            [(line.split("; ", 1)[1], line.split(";", 1)[0])]))
        self.assertEqual(facts["file-link"], "type=OS.unix=slink:")
        self.assertEqual(facts["dir-link"], "type=OS.unix=slink:")
        self.assertNotIn("dangling", facts)
        self.assertEqual(ftp.nlst("/links/dir-link"), ["inner.txt"])

        dest = os.path.join(self.scratch(), "copy")
        self.rclone("copy", "--exclude", "/dir-link", ":ftp:/links", dest)
        with open(os.path.join(dest, "file-link"), "rb") as f:
            self.assertTrue(f.read() == self.link_files["file.bin"])
        with open(os.path.join(dest, "real", "inner.txt"), "rb") as f:
            self.assertEqual(f.read(), self.link_files["real/inner.txt"])
        out = self.rclone("cat", ":ftp:/links/dir-link/inner.txt")
        self.assertEqual(out, self.link_files["real/inner.txt"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
