"""One server bound to "::" serves IPv4 clients (as plain IPv4 peers, PASV
allowed) and IPv6 clients on ::1 (EPSV only)."""

import ftplib
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402


@unittest.skipUnless(e2e.have_ipv6_loopback(), "this machine has no IPv6 loopback")
class DualStackTest(e2e.ServerCase):
    bind = "::"
    options = {"active": "1"}

    def retr(self, ftp, path):
        chunks = []
        self.assertEqual(ftp.retrbinary(f"RETR {path}", chunks.append),
                         "226 Transfer complete.")
        return b"".join(chunks)

    def test_ipv4_client_is_a_plain_ipv4_peer(self):
        ftp = self.login(host="127.0.0.1")
        status = ftp.sendcmd("STAT")
        self.assertIn("\n Connected to 127.0.0.1\n", status)
        resp = ftp.sendcmd("PASV")
        self.assertRegex(resp, r"^227 Entering Passive Mode \(127,0,0,1,\d+,\d+\)\.$")
        self.assertTrue(ftp.sendcmd("EPSV 1").startswith("229 "))
        # ftplib itself uses PASV on an IPv4 connection.
        self.assertTrue(self.retr(ftp, "/pub/big.bin") == self.files["big.bin"])

    def test_ipv6_client_uses_epsv(self):
        ftp = self.login(host="::1")
        self.assertIn("\n Connected to ::1\n", ftp.sendcmd("STAT"))
        with self.assertRaises(ftplib.error_temp) as cm:
            ftp.sendcmd("PASV")
        self.assertEqual(str(cm.exception), "425 Use EPSV with IPv6.")
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.sendcmd("EPSV 1")
        self.assertEqual(str(cm.exception), "522 Network protocol not supported, use (2)")
        self.assertRegex(ftp.sendcmd("EPSV 2"),
                         r"^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)$")
        # ftplib uses EPSV on an IPv6 connection.
        self.assertTrue(self.retr(ftp, "/pub/big.bin") == self.files["big.bin"])
        self.assertEqual(set(ftp.nlst("/pub")), e2e.top_names(self.files))

    def test_active_mode_for_both_families(self):
        e2e.need_program("curl")
        for addr, url_host, want in (("127.0.0.1", "127.0.0.1", "> EPRT |1|127.0.0.1|"),
                                     ("::1", "[::1]", "> EPRT |2|::1|")):
            out = os.path.join(self.scratch(), "out")
            r = e2e.run(["curl", "-sS", "-v", "-g", "--max-time", "60",
                         "-u", f"{e2e.USER}:{e2e.PASSWORD}", "--ftp-port", addr, "-o", out,
                         f"ftp://{url_host}:{self.port}/pub/piece+1.bin"],
                        env=e2e.client_env(self.tmp))
            log = r.stderr.decode("utf-8", "replace")
            self.assertEqual(r.returncode, 0, log)
            self.assertIn(want, log)
            with open(out, "rb") as f:
                self.assertTrue(f.read() == self.files["piece+1.bin"], addr)

    def test_both_families_count_as_loopback(self):
        # The allow list is empty: only loopback clients get in, and an IPv4
        # client of the dual-stack listener is loopback too.
        before = self.host.stats()
        for addr in ("127.0.0.1", "::1"):
            with socket.create_connection((addr, self.port), timeout=10) as s:
                s.settimeout(10)
                self.assertEqual(s.makefile("rb").readline(),
                                 f"220 {e2e.BANNER}\r\n".encode(), addr)
        self.assertTrue(self.host.wait_clients(0))
        delta = e2e.stat_delta(before, self.host.stats())
        self.assertEqual((delta["accepted"], delta["refused_allow"]), (2, 0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
