"""The classic command-line clients' mget: a pattern sent with NLST.

tnftp and GNU inetutils ftp expand `mget PATTERN` by sending `NLST PATTERN`
and fetching each name the server returns with RETR, so the server matches
the pattern and names each match as a path the client can fetch."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

# mget arguments, and the files of the tree that together they fetch. A link
# that leads out of the root and a pattern without a match fetch nothing.
MGETS = ('*.bin', '*.txt', 'nested/a/b/d[a-f]e?.bin', '"dir with blank/*"', 'leak*', '*.none')
FETCHED = ("big.bin", "piece.bin", "piece+1.bin", "small.txt", "with blank.txt",
           "\u00fcn\u00efc\u00f6d\u00e9 \u30d5\u30a1\u30a4\u30eb.txt", "nested/a/b/deep.bin",
           "dir with blank/inner file.bin")

# Each client, with the options that make it log in by script, never prompt
# and use passive mode.
CLIENTS = {"tnftp": ["tnftp", "-n", "-i", "-v"],
           "inetutils-ftp": ["inetutils-ftp", "-n", "-i", "-p", "-v"]}


class MgetTest(e2e.ServerCase):

    def mget(self, client):
        e2e.need_program(client)
        dest = self.scratch()
        # The clients write a match "sub/x" to the local path sub/x.
        for rel in FETCHED:
            os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
        script = "\n".join([f'user {e2e.USER} "{e2e.PASSWORD}"', "binary", "cd pub",
                            f"lcd {dest}"] + [f"mget {m}" for m in MGETS] + ["bye", ""])
        before = self.host.stats()
        r = e2e.run(CLIENTS[client] + ["127.0.0.1", str(self.port)],
                    env=e2e.client_env(self.tmp), timeout=120, input=script.encode())
        out = r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("230 ", out)
        e2e.assert_same_files(self, {rel: self.files[rel] for rel in FETCHED}, dest)
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["files_sent"], len(FETCHED), out)
        self.assertEqual(delta["bytes_sent"], sum(len(self.files[rel]) for rel in FETCHED))
        self.assertTrue(self.host.wait_clients(0))

    def test_tnftp(self):
        self.mget("tnftp")

    def test_inetutils_ftp(self):
        self.mget("inetutils-ftp")


if __name__ == "__main__":
    unittest.main(verbosity=2)
