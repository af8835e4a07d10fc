"""Python's ftplib against the real server over loopback."""

import calendar
import ftplib
import io
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402


def retr(ftp, path, rest=None):
    chunks = []
    resp = ftp.retrbinary(f"RETR {path}", chunks.append, rest=rest)
    return b"".join(chunks), resp


def telnet_abort(ftp):
    """ABOR after the telnet interrupt and synch, the synch sent as urgent
    data (ftplib's own abort sends the bare ABOR line as urgent data)."""
    ftp.sock.sendall(b"\xff\xf4\xff")
    ftp.sock.sendall(b"\xf2", socket.MSG_OOB)
    ftp.sock.sendall(b"ABOR\r\n")
    return ftp.getmultiline()


class FtplibTest(e2e.ServerCase):
    options = {"anonymous": "on"}

    def test_login_greeting_and_navigation(self):
        ftp = ftplib.FTP(timeout=15, encoding="utf-8")
        self.addCleanup(e2e.close_quietly, ftp)
        self.assertEqual(ftp.connect("127.0.0.1", self.port), "220 " + e2e.BANNER)
        self.assertEqual(ftp.login(e2e.USER, e2e.PASSWORD), "230 Login successful (read-only).")
        self.assertEqual(ftp.pwd(), "/")
        self.assertEqual(ftp.cwd("pub"), "250 Directory successfully changed.")
        ftp.cwd("nested/a/b")
        self.assertEqual(ftp.pwd(), "/pub/nested/a/b")
        ftp.cwd("../../..")
        self.assertEqual(ftp.pwd(), "/pub")
        ftp.cwd("dir with blank")
        self.assertEqual(ftp.pwd(), "/pub/dir with blank")
        ftp.sendcmd("CDUP")
        ftp.sendcmd("CDUP")
        ftp.sendcmd("CDUP")
        self.assertEqual(ftp.pwd(), "/")
        for target, text in (("pub/small.txt", "550 Not a directory."),
                             ("pub/missing", "550 No such file or directory."),
                             ("pub/leak", "550 No such file or directory.")):
            with self.assertRaises(ftplib.error_perm) as cm:
                ftp.cwd(target)
            self.assertEqual(str(cm.exception), text)
        self.assertEqual(ftp.pwd(), "/")

    def test_wrong_password_and_anonymous(self):
        before = self.host.stats()
        ftp = ftplib.FTP(timeout=15)
        self.addCleanup(e2e.close_quietly, ftp)
        ftp.connect("127.0.0.1", self.port)
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.login(e2e.USER, "wrong")
        self.assertEqual(str(cm.exception), "530 Login incorrect.")
        self.assertEqual(ftp.login(), "230 Login successful (read-only).")
        status = ftp.sendcmd("STAT")
        self.assertIn("Logged in as anonymous", status)
        self.assertIn("Connected to 127.0.0.1", status)
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["login_failed"], 1)
        self.assertEqual(delta["login_ok"], 1)

    def test_nlst_mlsd_and_list(self):
        ftp = self.login()
        expected = e2e.top_names(self.files)
        self.assertEqual(set(ftp.nlst("/pub")), expected)
        self.assertEqual(ftp.nlst("/"), ["pub"])
        facts = dict(ftp.mlsd("/pub"))
        self.assertEqual(set(facts), expected)
        for name, f in facts.items():
            host_path = os.path.join(self.pub, name)
            if os.path.isdir(host_path):
                self.assertEqual(f["type"], "dir", name)
                self.assertEqual(f["perm"], "el", name)
            else:
                self.assertEqual(f["type"], "file", name)
                self.assertEqual(int(f["size"]), os.path.getsize(host_path), name)
                self.assertEqual(f["perm"], "r", name)
            mtime = int(os.stat(host_path).st_mtime)
            self.assertEqual(f["modify"], time.strftime("%Y%m%d%H%M%S", time.gmtime(mtime)))
        lines = []
        ftp.dir("/pub", lines.append)
        self.assertTrue(lines[0].startswith("total "), lines[0])
        self.assertEqual(len(lines), 1 + len(expected))
        for name in expected:
            self.assertTrue(any(line.endswith(" " + name) for line in lines[1:]), name)
        nested = dict(ftp.mlsd("/pub/nested"))
        self.assertEqual(set(nested), {"a", "mid.txt", "empty"})
        self.assertEqual(list(ftp.mlsd("/pub/nested/empty")), [])

    def test_retr_multi_mib_byte_for_byte(self):
        ftp = self.login()
        before = self.host.stats()
        conn, size = ftp.ntransfercmd("RETR /pub/big.bin")
        with conn:
            data = bytearray()
            while True:
                piece = conn.recv(1 << 20)
                if not piece:
                    break
                data += piece
        self.assertEqual(ftp.voidresp(), "226 Transfer complete.")
        self.assertEqual(size, e2e.BIG_SIZE)
        self.assertTrue(bytes(data) == self.files["big.bin"])
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["files_sent"], 1)
        self.assertEqual(delta["bytes_sent"], e2e.BIG_SIZE)
        for name in ("piece.bin", "piece+1.bin", "empty.dat",
                     "\u00fcn\u00efc\u00f6d\u00e9 \u30d5\u30a1\u30a4\u30eb.txt",
                     "dir with blank/inner file.bin"):
            data, resp = retr(ftp, f"/pub/{name}")
            self.assertEqual(resp, "226 Transfer complete.")
            self.assertTrue(data == self.files[name], name)

    def test_restart_offsets(self):
        ftp = self.login()
        big = self.files["big.bin"]
        for off in (1, 65535, 65536, 1234567, e2e.BIG_SIZE - 1):
            data, _ = retr(ftp, "/pub/big.bin", rest=off)
            self.assertTrue(data == big[off:], off)
        data, resp = retr(ftp, "/pub/big.bin", rest=e2e.BIG_SIZE)
        self.assertEqual((data, resp), (b"", "226 Transfer complete."))
        with self.assertRaises(ftplib.error_perm) as cm:
            retr(ftp, "/pub/big.bin", rest=e2e.BIG_SIZE + 1)
        self.assertEqual(str(cm.exception),
                         f"554 Restart offset {e2e.BIG_SIZE + 1} is past the end of the file "
                         f"({e2e.BIG_SIZE} bytes).")
        # The offset was used up by the refused RETR: the next one starts at 0.
        data, _ = retr(ftp, "/pub/small.txt")
        self.assertEqual(data, self.files["small.txt"])

    def test_size_and_mdtm(self):
        ftp = self.login()
        self.assertEqual(ftp.size("/pub/big.bin"), e2e.BIG_SIZE)
        self.assertEqual(ftp.size("/pub/empty.dat"), 0)
        for path in ("/pub/nested", "/"):
            with self.assertRaises(ftplib.error_perm) as cm:
                ftp.size(path)
            self.assertEqual(str(cm.exception), "550 Not a regular file.")
        resp = ftp.sendcmd("MDTM /pub/small.txt")
        mtime = int(os.stat(os.path.join(self.pub, "small.txt")).st_mtime)
        self.assertEqual(resp, "213 " + time.strftime("%Y%m%d%H%M%S", time.gmtime(mtime)))
        self.assertEqual(calendar.timegm(time.strptime(resp[4:], "%Y%m%d%H%M%S")), mtime)

    def test_writes_are_refused(self):
        ftp = self.login()
        before = self.host.stats()
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.storbinary("STOR /pub/new.txt", io.BytesIO(b"upload"))
        self.assertEqual(str(cm.exception), "553 Read-only server: uploads are refused.")
        for call, verb in ((lambda: ftp.delete("/pub/small.txt"), "DELE"),
                           (lambda: ftp.mkd("/pub/newdir"), "MKD"),
                           (lambda: ftp.rmd("/pub/nested/empty"), "RMD"),
                           (lambda: ftp.rename("/pub/small.txt", "/pub/x"), "RNFR")):
            with self.assertRaises(ftplib.error_perm) as cm:
                call()
            self.assertEqual(str(cm.exception), f"550 Read-only server: {verb} is refused.")
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["write_refused"], 5)
        self.assertFalse(os.path.exists(os.path.join(self.pub, "new.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.pub, "newdir")))
        self.assertTrue(os.path.isdir(os.path.join(self.pub, "nested", "empty")))
        self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP ok.")

    def test_link_out_of_the_root_is_never_served(self):
        ftp = self.login()
        before = self.host.stats()
        with self.assertRaises(ftplib.error_perm) as cm:
            retr(ftp, "/pub/leak")
        self.assertEqual(str(cm.exception), "550 No such file or directory.")
        with self.assertRaises(ftplib.error_perm):
            retr(ftp, "/pub/../secret.txt")
        self.assertNotIn("leak", ftp.nlst("/pub"))
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual(delta["path_refused"], 1)
        self.assertEqual(delta["files_sent"], 0)

    def test_abort_during_retr(self):
        for name, abort in (("urgent", ftplib.FTP.abort), ("telnet", telnet_abort)):
            ftp = self.login()
            before = self.host.stats()
            sock = e2e.open_pasv_data(ftp, rcvbuf=4096)
            self.addCleanup(sock.close)
            self.assertEqual(ftp.sendcmd("RETR /pub/big.bin"),
                             f"150 Opening BINARY mode data connection for big.bin "
                             f"({e2e.BIG_SIZE} bytes).")
            self.assertTrue(sock.recv(4096))
            self.assertEqual(abort(ftp), "426 Connection closed; transfer aborted.", name)
            self.assertEqual(ftp.voidresp(), "226 ABOR successful.", name)
            delta = e2e.stat_delta(before, self.host.stats())
            self.assertEqual((delta["aborts"], delta["files_sent"]), (1, 0), name)
            self.assertLess(delta["bytes_sent"], e2e.BIG_SIZE, name)
            # The session goes on: a new transfer works.
            data, _ = retr(ftp, "/pub/small.txt")
            self.assertEqual(data, self.files["small.txt"], name)

    def test_parallel_downloads(self):
        results = {}

        def download(i):
            try:
                ftp = e2e.ftp_login(self.port)
                data, _ = retr(ftp, "/pub/big.bin", rest=i * 1000)
                names = set(ftp.nlst("/pub"))
                ftp.quit()
                results[i] = (data == self.files["big.bin"][i * 1000:], names)
            except Exception as e:  # reported below with the thread's number
                results[i] = e

        threads = [threading.Thread(target=download, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        expected = e2e.top_names(self.files)
        for i in range(8):
            self.assertEqual(results.get(i), (True, expected), i)
        self.assertTrue(self.host.wait_clients(0))

    def test_stats_counters_follow_a_session(self):
        before = self.host.stats()
        ftp = e2e.ftp_login(self.port)
        ftp.nlst("/pub")
        list(ftp.mlsd("/pub/nested"))
        data, _ = retr(ftp, "/pub/small.txt")
        tail, _ = retr(ftp, "/pub/big.bin", rest=e2e.BIG_SIZE - 1000)
        with self.assertRaises(ftplib.error_perm):
            retr(ftp, "/pub/missing.bin")
        ftp.quit()
        self.assertTrue(self.host.wait_clients(0))
        after = self.host.stats()
        delta = e2e.stat_delta(before, after)
        expected = dict.fromkeys(delta, 0)
        expected.update(accepted=1, login_ok=1, listings_sent=2, files_sent=2,
                        bytes_sent=len(data) + len(tail))
        self.assertEqual(delta, expected)
        self.assertEqual((after["running"], after["port"], after["clients"]),
                         (True, self.port, 0))

    def test_live_session_count(self):
        # An earlier test's session counts until its thread has seen the
        # client go, which may be after the client read its 221.
        self.assertTrue(self.host.wait_clients(0))
        ftp = self.login()
        self.assertEqual(self.host.clients(), 1)
        second = self.login()
        self.assertEqual(self.host.stats()["clients"], 2)
        second.quit()
        self.assertTrue(self.host.wait_clients(1))
        ftp.quit()
        self.assertTrue(self.host.wait_clients(0))


class TraceTest(e2e.ServerCase):
    """With VIDAVE_TRACE=1 the host's standard error shows the dialogue."""

    host_env = {"VIDAVE_TRACE": "1"}

    def test_trace_hides_the_password(self):
        ftp = e2e.ftp_login(self.port)
        ftp.sendcmd("NOOP")
        ftp.quit()
        self.assertTrue(self.host.wait_clients(0))
        text = self.host.stderr()
        m = re.search(r"\[vidave (\d+)\] < 220 " + re.escape(e2e.BANNER) + "\n", text)
        self.assertIsNotNone(m, text)
        sid = m.group(1)
        for line in (f"[vidave {sid}] > USER {e2e.USER}\n",
                     f"[vidave {sid}] > PASS ***\n",
                     f"[vidave {sid}] < 230 Login successful (read-only).\n",
                     f"[vidave {sid}] > NOOP\n",
                     f"[vidave {sid}] < 200 NOOP ok.\n",
                     f"[vidave {sid}] < 221 Goodbye.\n"):
            self.assertIn(line, text)
        self.assertNotIn(e2e.PASSWORD, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
