"""The TLS side of explicit FTPS as two scanners nobody here wrote see it:
sslscan --starttls-ftp and testssl.sh --starttls ftp (protocols, cipher
categories, forward secrecy, renegotiation, known weaknesses). Nothing may
be rated above low. The certificate checks of testssl.sh are left out: a
server identity made on the device cannot chain to a public authority."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

SCAN_TIMEOUT = 300
ABOVE_LOW = {"MEDIUM", "HIGH", "CRITICAL"}


class TlsScanTest(e2e.ServerCase):

    options = {"tls": "on"}

    @classmethod
    def setUpClass(cls):
        if os.environ.get("VIDAVE_TLS_BUILD") != "1":
            raise unittest.SkipTest("this build has no TLS (VIDAVE_TLS=OFF)")
        super().setUpClass()

    def test_sslscan(self):
        e2e.need_program("sslscan")
        r = e2e.run(["sslscan", "--no-colour", "--starttls-ftp", f"127.0.0.1:{self.port}"],
                    timeout=SCAN_TIMEOUT)
        out = r.stdout.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out + r.stderr.decode())
        enabled = set(re.findall(r"^(\S+)\s+enabled$", out, re.M))
        self.assertEqual(enabled, {"TLSv1.2", "TLSv1.3"}, out)
        self.assertIn("Session renegotiation not supported", out)
        self.assertNotIn("Compression enabled", out)
        self.assertNotIn("vulnerable to heartbleed\n", out.replace("not vulnerable to heartbleed\n", ""))
        ciphers = re.findall(r"^(?:Preferred|Accepted)\s+(\S+)\s+\d+ bits\s+(\S+)", out, re.M)
        self.assertTrue(ciphers, out)
        for proto, name in ciphers:
            self.assertRegex(name, r"GCM|CHACHA20", (proto, name))
            if proto == "TLSv1.2":
                self.assertRegex(name, r"^(ECDHE|DHE)-", (proto, name))

    def test_testssl(self):
        e2e.need_program("testssl")
        report = os.path.join(self.scratch(), "testssl.json")
        r = e2e.run(["testssl", "--quiet", "--color", "0", "--warnings", "off", "-p", "-s", "-f",
                     "-R", "-U", "--starttls", "ftp", "--jsonfile", report,
                     f"127.0.0.1:{self.port}"], timeout=SCAN_TIMEOUT)
        with open(report) as f:
            findings = json.load(f)
        checked = [x for x in findings if x["severity"] not in ("WARN", "DEBUG")]
        self.assertTrue(any(x["id"] == "secure_client_renego" for x in checked), r.stdout)
        above = [(x["id"], x["severity"], x["finding"]) for x in checked
                 if x["severity"] in ABOVE_LOW]
        self.assertEqual(above, [])
        offered = {x["id"]: x["finding"] for x in checked if x["id"] in ("TLS1", "TLS1_1", "SSLv3")}
        for proto, finding in offered.items():
            self.assertIn("not offered", finding, proto)


if __name__ == "__main__":
    unittest.main(verbosity=2)
