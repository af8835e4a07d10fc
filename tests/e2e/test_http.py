"""The HTTP front end against the real library over loopback: curl, wget,
aria2c, rclone, cadaver and Python's own clients, and raw sockets for the
malformed and hostile cases."""

import base64
import http.client
import io
import json
import os
import re
import select
import socket
import sys
import threading
import time
import unittest
import zipfile
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

FTP_COUNTERS = ("accepted", "refused_allow", "refused_full", "login_ok", "login_failed",
                "write_refused", "bounce_refused", "data_peer_refused", "path_refused",
                "files_sent", "listings_sent", "bytes_sent", "aborts", "idle_timeouts")
AUTH = "Basic " + base64.b64encode(f"{e2e.USER}:{e2e.PASSWORD}".encode()).decode()
# The engine's limit for a whole request head, in seconds.
HEAD_TIME_S = 10.0


def exchange(port, data, timeout=15.0):
    """Sends DATA on a fresh connection and returns every byte until the
    server closes it (or TIMEOUT passes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                piece = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not piece:
                break
            out += piece
        return out


def status_codes(raw):
    """The status codes of the responses in RAW, in order."""
    return [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", raw)]


class HttpCase(e2e.ServerCase):
    """The standard tree served over FTP and HTTP; user alice only, so that
    anonymous requests are refused."""

    http_options = {}

    @classmethod
    def setUpClass(cls):
        cls.http_port = e2e.free_port_run(1)
        cls.options = {"http_port": str(cls.http_port), **cls.http_options}
        super().setUpClass()

    def conn(self):
        c = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=15)
        self.addCleanup(c.close)
        return c

    def request(self, method, path, headers=None, body=None, auth=True):
        """One request on a fresh connection: (status, headers, body)."""
        c = self.conn()
        h = {"Authorization": AUTH} if auth else {}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        return r.status, r, r.read()

    def url(self, path):
        return f"http://127.0.0.1:{self.http_port}{path}"


class HttpBasicsTest(HttpCase):

    host_env = {"VIDAVE_TRACE": "1"}

    def test_file_with_credentials(self):
        status, r, body = self.request("GET", "/pub/big.bin")
        self.assertEqual(status, 200)
        self.assertTrue(body == self.files["big.bin"])
        self.assertEqual(r.getheader("Content-Length"), str(len(body)))
        self.assertEqual(r.getheader("Accept-Ranges"), "bytes")
        self.assertEqual(r.getheader("X-Content-Type-Options"), "nosniff")
        self.assertIsNone(r.getheader("Access-Control-Allow-Origin"))

    def test_trace_masks_credentials(self):
        self.request("GET", "/pub/small.txt?x=1")
        self.assertTrue(e2e.wait_until(lambda: "< 200" in self.host.stderr(), 10))
        trace = self.host.stderr()
        self.assertRegex(trace, r"\[vidave http \d+\] > GET /pub/small.txt\?x=1 HTTP/1.1\n")
        self.assertRegex(trace, r"\[vidave http \d+\] > Authorization: \*\*\*\n")
        self.assertRegex(trace, r"\[vidave http \d+\] < 200\n")
        self.assertNotIn(AUTH.split()[1], trace)
        self.assertNotIn(e2e.PASSWORD, trace)

    def test_credentials_refused(self):
        before = self.host.stats()
        status, r, _ = self.request("GET", "/pub/small.txt", auth=False)
        self.assertEqual(status, 401)
        self.assertIn("Basic realm=", r.getheader("WWW-Authenticate"))
        bad = "Basic " + base64.b64encode(b"alice:wrong").decode()
        status, _, _ = self.request("GET", "/pub/small.txt", {"Authorization": bad}, auth=False)
        self.assertEqual(status, 401)
        after = self.host.stats()
        self.assertEqual(after["http_login_failed"] - before["http_login_failed"], 1)
        self.assertEqual(after["login_failed"], before["login_failed"])

    def test_login_failures_close_the_connection(self):
        bad = "Basic " + base64.b64encode(b"alice:wrong").decode()
        one = (f"GET /pub/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: {bad}\r\n\r\n").encode()
        # max_login_failures is 3: the third refusal ends the connection.
        raw = exchange(self.http_port, one * 5)
        self.assertEqual(status_codes(raw), [401, 401, 401])

    def test_curl_ranges_and_validators(self):
        e2e.need_program("curl")
        small = self.files["piece+1.bin"]
        url = self.url("/pub/piece%2B1.bin")
        # A date validator is strong only once its second has passed.
        os.utime(os.path.join(self.pub, "piece+1.bin"), (1700000000, 1700000000))

        def curl(*args):
            r = e2e.run(["curl", "-s", "-u", f"{e2e.USER}:{e2e.PASSWORD}", "-D", "-", *args, url])
            head, _, body = r.stdout.partition(b"\r\n\r\n")
            return int(head.split()[1]), head.decode("latin-1"), body

        code, head, body = curl("-r", "100-199")
        self.assertEqual(code, 206)
        self.assertIn(f"Content-Range: bytes 100-199/{len(small)}", head)
        self.assertTrue(body == small[100:200])
        code, _, body = curl("-r", "-10")
        self.assertEqual((code, body), (206, small[-10:]))
        code, head, _ = curl("-r", f"{len(small)}-")
        self.assertEqual(code, 416)
        self.assertIn(f"Content-Range: bytes */{len(small)}", head)
        code, _, body = curl("-r", "0-1,5-6")  # several ranges: the whole file
        self.assertEqual(code, 200)
        self.assertTrue(body == small)
        _, head, _ = curl()
        etag = re.search(r"ETag: (.*)\r", head).group(1)
        modified = re.search(r"Last-Modified: (.*)\r", head).group(1)
        self.assertEqual(curl("-H", f"If-None-Match: {etag}")[0], 304)
        self.assertEqual(curl("-H", 'If-None-Match: "other"')[0], 200)
        self.assertEqual(curl("-H", f"If-Modified-Since: {modified}")[0], 304)
        self.assertEqual(curl("-H", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT")[0], 200)
        # If-Range: the date matches and lies in the past; the weak tag never does.
        self.assertEqual(curl("-r", "0-9", "-H", f"If-Range: {modified}")[0], 206)
        self.assertEqual(curl("-r", "0-9", "-H", f"If-Range: {etag}")[0], 200)
        status, r, body = self.request("HEAD", "/pub/piece%2B1.bin")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(r.getheader("Content-Length"), str(len(small)))

    def test_types_and_downloads(self):
        status, r, _ = self.request("GET", "/pub/small.txt")
        self.assertEqual(r.getheader("Content-Type"), "text/plain; charset=utf-8")
        self.assertIsNone(r.getheader("Content-Disposition"))
        name = "\u00fcn\u00efc\u00f6d\u00e9 \u30d5\u30a1\u30a4\u30eb.txt"
        status, r, body = self.request("GET", "/pub/" + quote(name) + "?download")
        self.assertEqual(status, 200)
        self.assertTrue(body == self.files[name])
        disposition = r.getheader("Content-Disposition")
        self.assertTrue(disposition.startswith('attachment; filename="'), disposition)
        self.assertIn("filename*=UTF-8''" + quote(name, safe=""), disposition)
        self.assertTrue(all(ord(c) < 128 for c in disposition))

    def test_active_types_are_sandboxed(self):
        page = os.path.join(self.pub, "nested", "page.html")
        with open(page, "wb") as f:
            f.write(b"<script>alert(1)</script>")
        self.addCleanup(os.remove, page)
        status, r, _ = self.request("GET", "/pub/nested/page.html")
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("Content-Security-Policy"), "sandbox")
        self.assertTrue(r.getheader("Content-Type").startswith("text/html"))

    def test_folders(self):
        status, r, _ = self.request("GET", "/pub/nested")
        self.assertEqual(status, 301)
        self.assertEqual(r.getheader("Location"), "/pub/nested/")
        status, r, body = self.request("GET", "/pub/")
        self.assertEqual(status, 200)
        page = body.decode()
        self.assertIn("default-src 'none'", r.getheader("Content-Security-Policy"))
        self.assertIn('name="viewport"', page)
        self.assertNotIn("<script", page)
        self.assertIn('href="with%20blank.txt"', page)
        self.assertIn('href="dir%20with%20blank/"', page)
        self.assertIn(">dir with blank/<", page)
        self.assertIn('<a href="?zip">Download this folder as ZIP</a>', page)
        # Folders first, then by the key asked for.
        status, _, body = self.request("GET", "/pub/?sort=size&order=desc")
        names = re.findall(r'<tr><td><a href="([^"]+)"', body.decode())
        folders = [n for n in names if n.endswith("/") and n != "../"]
        files = [n for n in names if not n.endswith("/")]
        self.assertEqual(names[1:1 + len(folders)], folders)
        self.assertEqual(files[0], "big.bin")
        status, _, body = self.request("GET", "/pub/?json")
        listing = json.loads(body)
        # As in LIST, a link that leads out of its root is not shown.
        self.assertEqual({e["name"] for e in listing["entries"]}, e2e.top_names(self.files))
        big = next(e for e in listing["entries"] if e["name"] == "big.bin")
        self.assertEqual((big["type"], big["size"], big["href"]),
                         ("file", e2e.BIG_SIZE, "/pub/big.bin"))
        status, _, body = self.request("GET", "/", {"Accept": "application/json"})
        self.assertEqual([e["name"] for e in json.loads(body)["entries"]], ["pub"])
        # JSON refused (q=0) or weighed below HTML: the page.
        for accept in ("application/json;q=0", "text/html, application/json;q=0.9"):
            status, r, body = self.request("GET", "/", {"Accept": accept})
            self.assertEqual((status, r.getheader("Content-Type")),
                             (200, "text/html; charset=utf-8"), accept)

    def test_no_escapes(self):
        secret = b"must never be served"
        before = self.host.stats()
        targets = ["/pub/%2e%2e/secret.txt", "/pub/leak", "/pub/%2E%2E/%2E%2E/etc/passwd",
                   "/pub/..%2Fsecret.txt", "/pub%2F..%2Fsecret.txt", "/pub/leak%00",
                   "//pub//..//..//secret.txt", "/pub/nested/%2e%2e/%2e%2e/%2e%2e/secret.txt",
                   "http://127.0.0.1/pub/leak"]
        for target in targets:
            raw = exchange(self.http_port, (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            f"Authorization: {AUTH}\r\nConnection: close\r\n\r\n"
                                            ).encode())
            self.assertNotIn(secret, raw, target)
            self.assertIn(status_codes(raw)[0], (400, 404), target)
        after = self.host.stats()
        self.assertGreaterEqual(after["http_path_refused"] - before["http_path_refused"], 3)
        self.assertEqual(after["path_refused"], before["path_refused"])

    def test_host_names(self):
        before = self.host.stats()
        for host in ("localhost", "127.0.0.1", f"127.0.0.1:{self.http_port}", "LOCALHOST."):
            status, _, _ = self.request("GET", "/pub/small.txt", {"Host": host})
            self.assertEqual(status, 200, host)
        for host in ("evil.example", "127.0.0.2", "localhost.evil.example", "[::1]"):
            status, _, _ = self.request("GET", "/pub/small.txt", {"Host": host})
            self.assertEqual(status, 421, host)
        raw = exchange(self.http_port, (b"GET http://evil.example/pub/small.txt HTTP/1.1\r\n"
                                        b"Host: 127.0.0.1\r\n\r\n"))
        self.assertEqual(status_codes(raw), [421])
        after = self.host.stats()
        self.assertEqual(after["http_refused_host"] - before["http_refused_host"], 5)

    def test_pipelined_requests_in_order(self):
        paths = ["/pub/small.txt", "/pub/nested/mid.txt", "/pub/empty.dat", "/pub/small.txt"]
        data = b"".join(f"GET {p} HTTP/1.1\r\nHost: localhost\r\nAuthorization: {AUTH}\r\n\r\n"
                        .encode() for p in paths)
        data += b"GET /pub/nested/mid.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        raw = exchange(self.http_port, data)
        self.assertEqual(status_codes(raw), [200, 200, 200, 200, 421])
        bodies = [self.files[p[len("/pub/"):]] for p in paths]
        at = 0
        for body in bodies:
            head_end = raw.index(b"\r\n\r\n", at) + 4
            self.assertEqual(raw[head_end:head_end + len(body)], body)
            at = head_end + len(body)

    def test_http10_listing_ends_with_the_connection(self):
        raw = exchange(self.http_port, f"GET /pub/nested/ HTTP/1.0\r\nAuthorization: {AUTH}\r\n\r\n"
                       .encode())
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
        self.assertNotIn(b"Transfer-Encoding", head)
        self.assertIn(b"Connection: close", head)
        self.assertTrue(body.startswith(b"<!DOCTYPE html>") and body.endswith(b"</html>\n"), body)

    def test_malformed_requests(self):
        cases = [
            b"GET /\r\n\r\n",
            b"GET / HTTP/1.1\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
            b"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: localhost\r\nX: a\r\n b\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: localhost\r\nX: a\rb\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: local\x00host\r\n\r\n",
            b"GET / HTTP/1.1\nHost: localhost\n\n",
            b"GET / HTTP/1.1\r\nHost : localhost\r\n\r\n",
        ]
        before = self.host.stats()
        for data in cases:
            raw = exchange(self.http_port, data + b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(status_codes(raw), [400], data)
        raw = exchange(self.http_port, b"GET / HTTP/1.1\r\nHost: localhost\r\nX: " + b"x" * 9000)
        self.assertEqual(status_codes(raw), [431])
        after = self.host.stats()
        self.assertEqual(after["http_bad_requests"] - before["http_bad_requests"], len(cases) + 1)

    def test_webdav(self):
        status, r, _ = self.request("OPTIONS", "*", auth=False)
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("DAV"), "1")
        self.assertEqual(r.getheader("Allow"), "OPTIONS, GET, HEAD, PROPFIND")
        self.assertEqual(r.getheader("MS-Author-Via"), "DAV")
        status, _, body = self.request("PROPFIND", "/pub/nested", {"Depth": "1"})
        self.assertEqual(status, 207)
        hrefs = re.findall(r"<D:href>([^<]*)</D:href>", body.decode())
        self.assertEqual(sorted(hrefs), ["/pub/nested/", "/pub/nested/a/", "/pub/nested/empty/",
                                         "/pub/nested/mid.txt"])
        self.assertIn("<D:getcontentlength>7</D:getcontentlength>", body.decode())
        status, _, body = self.request("PROPFIND", "/pub/dir%20with%20blank/", {"Depth": "0"})
        self.assertEqual(re.findall(r"<D:href>([^<]*)</D:href>", body.decode()),
                         ["/pub/dir%20with%20blank/"])
        for depth in ({"Depth": "infinity"}, {}):
            status, _, body = self.request("PROPFIND", "/pub/", depth)
            self.assertEqual(status, 403)
            self.assertIn(b"propfind-finite-depth", body)
        prop = (b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getetag/>'
                b'<D:creationdate/><Z:q xmlns:Z="urn:z"/></D:prop></D:propfind>')
        status, _, body = self.request("PROPFIND", "/pub/small.txt", {"Depth": "0"}, prop)
        self.assertEqual(status, 207)
        text = body.decode()
        self.assertIn("<D:getetag>", text)
        self.assertIn("<D:creationdate/>", text)
        self.assertIn("HTTP/1.1 404 Not Found", text)
        self.assertNotIn("getcontentlength", text)
        # Nothing found of what was asked: no empty propstat of found ones.
        missing = (b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop>'
                   b'<D:creationdate/></D:prop></D:propfind>')
        status, _, body = self.request("PROPFIND", "/pub/small.txt", {"Depth": "0"}, missing)
        self.assertEqual(status, 207)
        self.assertEqual(re.findall(rb"<D:status>([^<]*)</D:status>", body),
                         [b"HTTP/1.1 404 Not Found"])
        # A client that waits for leave to send a longer body gets it at once.
        e2e.need_program("curl")
        padded = prop.replace(b"<D:prop>", b"<!--" + b"x" * 4000 + b"--><D:prop>")
        r = e2e.run(["curl", "-s", "-u", f"{e2e.USER}:{e2e.PASSWORD}", "-X", "PROPFIND",
                     "-H", "Depth: 0", "-H", "Expect: 100-continue", "--expect100-timeout", "30",
                     "--data-binary", "@-", "-w", "%{http_code}", self.url("/pub/small.txt")],
                    input=padded, timeout=20)
        self.assertTrue(r.stdout.endswith(b"207"), r.stdout[-200:])
        self.assertIn(b"<D:getetag>", r.stdout)
        evil = b'<!DOCTYPE d [<!ENTITY x "y">]><D:propfind xmlns:D="DAV:">&x;</D:propfind>'
        status, _, _ = self.request("PROPFIND", "/pub/", {"Depth": "1"}, evil)
        self.assertEqual(status, 400)
        for method in ("PUT", "DELETE", "MKCOL", "COPY", "MOVE", "PROPPATCH", "LOCK", "UNLOCK",
                       "POST"):
            status, r, _ = self.request(method, "/pub/new.txt", body=b"data")
            self.assertEqual(status, 405, method)
            self.assertEqual(r.getheader("Allow"), "OPTIONS, GET, HEAD, PROPFIND")
        self.assertFalse(os.path.exists(os.path.join(self.pub, "new.txt")))
        status, _, _ = self.request("GET", "/pub/._small.txt")
        self.assertEqual(status, 404)
        status, _, _ = self.request("PROPFIND", "/pub/.DS_Store", {"Depth": "0"})
        self.assertEqual(status, 404)

    def test_ftp_unchanged_by_http(self):
        before = self.host.stats()
        self.request("GET", "/pub/big.bin")
        self.request("GET", "/pub/")
        self.request("GET", "/pub/leak")
        self.request("GET", "/pub/small.txt", auth=False)
        after = self.host.stats()
        for key in FTP_COUNTERS:
            self.assertEqual(after[key], before[key], key)
        self.assertEqual(after["clients"], 0)
        self.assertGreater(after["http_bytes_sent"], before["http_bytes_sent"] + e2e.BIG_SIZE - 1)
        keys = list(after)
        self.assertLess(keys.index("idle_timeouts"), keys.index("http_port"))
        self.assertEqual(after["http_port"], self.http_port)
        # FTP still answers beside HTTP.
        ftp = self.login()
        self.assertIn("big.bin", ftp.nlst("pub"))

    def test_wget_recursive_mirror(self):
        e2e.need_program("wget")
        dest = self.scratch()
        r = e2e.run(["wget", "--no-verbose", "--tries=1", "--timeout=10", "-r", "-l", "inf",
                     "-np", "-nH", "--cut-dirs=1", "-R", "index.html*", "--reject-regex", r"\?",
                     "--restrict-file-names=nocontrol", f"--http-user={e2e.USER}",
                     f"--http-password={e2e.PASSWORD}", "-P", dest, self.url("/pub/")],
                    env=e2e.client_env(self.tmp), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        for leftover in ("index.html",):
            for here, _, names in os.walk(dest):
                if leftover in names:
                    os.remove(os.path.join(here, leftover))
        e2e.assert_same_files(self, self.files, dest)

    def test_aria2_several_connections(self):
        e2e.need_program("aria2c")
        dest = self.scratch()
        r = e2e.run(["aria2c", "-x4", "-s4", "-k1M", "--allow-overwrite=true", "-q",
                     f"--http-user={e2e.USER}", f"--http-passwd={e2e.PASSWORD}", "-d", dest,
                     self.url("/pub/big.bin")], env=e2e.client_env(self.tmp), timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout.decode("utf-8", "replace"))
        with open(os.path.join(dest, "big.bin"), "rb") as f:
            self.assertTrue(f.read() == self.files["big.bin"])


class HttpAnonymousTest(HttpCase):
    """Anonymous: no user is declared, so the auto rule lets everyone in."""

    users = ()

    def test_anonymous_get(self):
        status, _, body = self.request("GET", "/pub/small.txt", auth=False)
        self.assertEqual((status, body), (200, self.files["small.txt"]))

    def rclone(self, *args):
        e2e.need_program("rclone")
        env = e2e.client_env(self.tmp)
        env["RCLONE_CONFIG"] = os.path.join(self.tmp, "rclone.conf")
        return e2e.run(["rclone", "--low-level-retries", "1", "--retries", "1", *args],
                       env=env, timeout=180)

    def test_rclone_webdav_and_http(self):
        for remote in (f":webdav,url='{self.url('/pub/')}':", f":http,url='{self.url('/pub/')}':"):
            r = self.rclone("lsf", "-R", remote)
            self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
            listed = {line.rstrip("/") for line in r.stdout.decode().split("\n") if line}
            self.assertTrue(set(self.files) <= listed, (remote, set(self.files) - listed))
            dest = self.scratch()
            r = self.rclone("copy", "--exclude", "leak", remote, dest)
            self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
            e2e.assert_same_files(self, self.files, dest)

    def test_cadaver(self):
        e2e.need_program("cadaver")
        dest = self.scratch()
        script = f"ls\ncd nested\nget mid.txt {dest}/mid.txt\nquit\n".encode()
        r = e2e.run(["cadaver", self.url("/pub/")], input=script, env=e2e.client_env(self.tmp))
        out = r.stdout.decode("utf-8", "replace")
        self.assertIn("big.bin", out)
        with open(os.path.join(dest, "mid.txt"), "rb") as f:
            self.assertEqual(f.read(), self.files["nested/mid.txt"])


class HttpLimitsTest(HttpCase):
    """Few connections and a short keep-alive limit."""

    users = ()
    http_options = {"http_max_clients": "3", "http_idle_timeout_ms": "1500"}

    def setUp(self):
        # Connections of the test before may still be ending.
        self.assertTrue(e2e.wait_until(lambda: self.host.stats()["http_clients"] == 0, 10))

    def test_full_then_idle_connections_freed(self):
        # (A newcomer past the limit with nobody to make room for it gets
        # 503: test_http_crowd.)
        idle = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", self.http_port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(b"GET /pub/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertIn(b"200 OK", read_response(s, self.files["small.txt"]))
            idle.append(s)
        # Past the idle limit the kept-alive connections are closed.
        for s in idle:
            s.settimeout(10)
            self.assertEqual(s.recv(4096), b"")
        self.assertTrue(e2e.wait_until(lambda: self.host.stats()["http_clients"] == 0, 10))
        status, _, _ = self.request("GET", "/pub/small.txt", auth=False)
        self.assertEqual(status, 200)

    def test_slow_headers_freed(self):
        began = time.monotonic()
        slow = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", self.http_port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(b"GET / HTTP/1.1\r\nHost: loc")
            slow.append(s)
        self.assertTrue(e2e.wait_until(lambda: self.host.stats()["http_clients"] == 3, 10))
        # Each keeps trickling a byte of its head; the head's limit still ends it.
        for s in slow:
            self.assertIn(b" 408 ", trickle_until_closed(s, began + HEAD_TIME_S + 10))
        self.assertLess(time.monotonic() - began, HEAD_TIME_S + 10)
        self.assertTrue(e2e.wait_until(lambda: self.host.stats()["http_clients"] == 0, 10))
        status, _, _ = self.request("GET", "/pub/small.txt", auth=False)
        self.assertEqual(status, 200)

    def test_stop_ends_kept_alive_connections(self):
        s = socket.create_connection(("127.0.0.1", self.http_port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(b"GET /pub/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertIn(b"200 OK", read_response(s, self.files["small.txt"]))
        self.host.stop()
        self.assertEqual(s.recv(4096), b"")
        self.assertEqual(self.host.stats()["http_port"], 0)
        type(self).port = self.host.start()
        self.assertEqual(self.host.stats()["http_port"], self.http_port)


def read_response(s, body, timeout=10.0):
    """Reads from S until the response that ends with BODY is in."""
    got = b""
    deadline = time.monotonic() + timeout
    while not got.endswith(b"\r\n\r\n" + body) and time.monotonic() < deadline:
        piece = s.recv(65536)
        if not piece:
            break
        got += piece
    return got


def trickle_until_closed(s, deadline):
    """Sends S a byte every half second until the server closes it or
    DEADLINE passes; returns what the server sent."""
    got = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([s], [], [], 0.5)
        if ready:
            try:
                piece = s.recv(4096)
            except ConnectionResetError:
                break
            if not piece:
                break
            got += piece
            continue
        try:
            s.sendall(b"a")
        except OSError:
            break
    return got


class HttpStopTest(HttpCase):
    """A stop during downloads: a client that keeps reading gets the end of its
    response, a stalled one is cut."""

    users = ()
    http_options = {"data_timeout_ms": "60000"}

    def test_reading_client_finishes_stalled_one_is_cut(self):
        request = b"GET /pub/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"
        stalled = socket.socket()
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", self.http_port))
        stalled.sendall(request)
        reader = socket.socket()
        self.addCleanup(reader.close)
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        reader.connect(("127.0.0.1", self.http_port))
        reader.sendall(request)
        got = []

        def read_slowly():
            # About 6 MiB in 64 KiB pieces a few milliseconds apart: well over
            # the moment of the stop.
            reader.settimeout(30)
            while True:
                piece = reader.recv(65536)
                if not piece:
                    return
                got.append(piece)
                time.sleep(0.005)

        t = threading.Thread(target=read_slowly)
        t.start()
        self.assertTrue(e2e.wait_until(lambda: len(got) > 4, 10))
        began = time.monotonic()
        self.host.stop(timeout=60)
        stop_s = time.monotonic() - began
        t.join(30)
        body = b"".join(got).partition(b"\r\n\r\n")[2]
        self.assertEqual(len(body), e2e.BIG_SIZE)
        self.assertTrue(body == self.files["big.bin"])
        # The stalled client was cut, well before its 60 s limit.
        self.assertLess(stop_s, 30)
        stalled.settimeout(10)
        total = 0
        while True:
            try:
                piece = stalled.recv(1 << 20)
            except ConnectionResetError:
                break
            if not piece:
                break
            total += len(piece)
        self.assertLess(total, e2e.BIG_SIZE)
        type(self).port = self.host.start()

def archive_files(data):
    """The files of the ZIP archive DATA (name -> bytes) and its folders' names."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        folders = {i.filename for i in z.infolist() if i.is_dir()}
        return {n: z.read(n) for n in z.namelist() if n not in folders}, folders


def read_head_then_body(s):
    """Reads a response head from S: (head text, body bytes that came with it)."""
    got = b""
    while b"\r\n\r\n" not in got:
        piece = s.recv(65536)
        if not piece:
            break
        got += piece
    head, _, rest = got.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


class HttpZipTest(HttpCase):
    """Folders as ZIP archives: read back whole by unzip, 7-Zip and Python's
    zipfile, and broken off, never ended cleanly, when a file changes."""

    with_links = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A folder holding a link to its own parent.
        cls.loop = os.path.join(cls.tmp, "loop")
        e2e.write_files(cls.loop, {"top.txt": lambda: b"top\n", "a/file.txt": lambda: b"in a\n"})
        os.symlink("..", os.path.join(cls.loop, "a", "back"))
        cls.host.ok(f"root loop {cls.loop}")

    def fetch_zip(self, path):
        """curl -o of PATH: the archive's bytes and the response head."""
        e2e.need_program("curl")
        out = os.path.join(self.scratch(), "got.zip")
        r = e2e.run(["curl", "-s", "-f", "-u", f"{e2e.USER}:{e2e.PASSWORD}", "-D", "-", "-o", out,
                     self.url(path)])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            return f.read(), r.stdout.decode("latin-1"), out

    def assert_readers_accept(self, path):
        e2e.need_program("unzip")
        e2e.need_program("7z")
        r = e2e.run(["unzip", "-t", path])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(b"No errors detected", r.stdout)
        r = e2e.run(["7z", "t", path])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(b"Everything is Ok", r.stdout)

    def test_folder_read_back_by_three_readers(self):
        data, head, path = self.fetch_zip("/pub/?zip")
        self.assertIn("Content-Type: application/zip\r\n", head)
        self.assertIn(f"Content-Length: {len(data)}\r\n", head)
        self.assertIn("Content-Disposition: attachment; filename=\"pub.zip\"; "
                      "filename*=UTF-8''pub.zip\r\n", head)
        self.assert_readers_accept(path)
        files, folders = archive_files(data)
        # As in LIST, a link that leads out of its root is left out.
        self.assertEqual(sorted(files), sorted(self.files))
        for rel, content in self.files.items():
            self.assertTrue(files[rel] == content, rel)
        self.assertIn("nested/empty/", folders)

    def test_links_followed_as_listings_show_them(self):
        data, _, path = self.fetch_zip("/links?zip")
        self.assert_readers_accept(path)
        files, _ = archive_files(data)
        expected = dict(self.link_files)
        expected["file-link"] = self.link_files["file.bin"]
        expected["dir-link/inner.txt"] = self.link_files["real/inner.txt"]
        self.assertEqual(files, expected)

    def test_link_to_an_ancestor_is_entered_once(self):
        data, _, path = self.fetch_zip("/loop/?zip")
        self.assert_readers_accept(path)
        files, folders = archive_files(data)
        self.assertEqual(files, {"top.txt": b"top\n", "a/file.txt": b"in a\n"})
        self.assertEqual(folders, {"a/"})

    def test_virtual_root_holds_every_root(self):
        data, head, path = self.fetch_zip("/?zip")
        self.assertIn('filename="vidave.zip"', head)
        self.assert_readers_accept(path)
        files, _ = archive_files(data)
        self.assertEqual({n.split("/")[0] for n in files}, {"pub", "links", "loop"})
        self.assertTrue(files["pub/big.bin"] == self.files["big.bin"])

    def test_head_announces_the_length_of_the_get(self):
        for path in ("/pub/nested/?zip", "/pub/%C3%A7af%C3%A9/?zip", "/?zip"):
            status, head, _ = self.request("HEAD", path)
            self.assertEqual(status, 200, path)
            status, r, body = self.request("GET", path)
            self.assertEqual(status, 200, path)
            self.assertEqual(len(body), int(head.getheader("Content-Length")), path)
            self.assertEqual(head.getheader("Content-Disposition"),
                             r.getheader("Content-Disposition"), path)
        # A name beyond ASCII: a fallback of its own, and the exact name.
        _, r, _ = self.request("HEAD", "/pub/%C3%A7af%C3%A9/?zip")
        self.assertEqual(r.getheader("Content-Disposition"),
                         "attachment; filename=\"__af__.zip\"; "
                         "filename*=UTF-8''%C3%A7af%C3%A9.zip")

    def test_missing_folder_and_counting(self):
        before = self.host.stats()
        status, _, _ = self.request("GET", "/pub/nosuch/?zip")
        self.assertEqual(status, 404)
        status, _, body = self.request("GET", "/pub/nested/?zip")
        self.assertEqual(status, 200)
        after = self.host.stats()
        self.assertEqual(after["http_responses_2xx"] - before["http_responses_2xx"], 1)
        self.assertEqual(after["http_responses_4xx"] - before["http_responses_4xx"], 1)
        self.assertGreaterEqual(after["http_bytes_sent"] - before["http_bytes_sent"], len(body))
        for key in FTP_COUNTERS:
            self.assertEqual(after[key], before[key], key)

    def test_file_changed_during_the_archive_breaks_it_off(self):
        # The first file is far larger than what the sockets buffer, so the
        # archive is still inside it when the last one changes.
        top = os.path.join(self.tmp, "changing")
        os.makedirs(top)
        with open(os.path.join(top, "first.bin"), "wb") as f:
            f.truncate(64 << 20)
        last = os.path.join(top, "last.txt")
        self.host.ok(f"root changing {top}")
        self.addCleanup(self.host.ok, "unroot changing")
        def grow():
            with open(last, "ab") as f:
                f.write(b"more")

        changes = {"grows": grow, "vanishes": lambda: os.remove(last)}
        for case, change in changes.items():
            with self.subTest(case), socket.socket() as s:
                with open(last, "wb") as f:
                    f.write(b"last\n")
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                s.settimeout(30)
                s.connect(("127.0.0.1", self.http_port))
                s.sendall(f"GET /changing/?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          f"Authorization: {AUTH}\r\n\r\n".encode())
                head, body = read_head_then_body(s)
                self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
                length = int(re.search(r"Content-Length: (\d+)", head).group(1))
                change()
                while True:
                    piece = s.recv(1 << 20)
                    if not piece:
                        break
                    body += piece
                # Short of the announced length, then the end of the connection.
                self.assertLess(len(body), length)
                self.assertGreater(len(body), 0)
                self.assertNotIn(b"PK\x05\x06", body)


class HttpStartTest(unittest.TestCase):
    """Starting with and without HTTP."""

    def setUp(self):
        self.host = e2e.Host()
        self.addCleanup(self.host.close_clean)
        self.tmp = self.host.tmp
        self.host.ok(f"root tmp {self.tmp}")

    def test_off_by_default_no_http_keys(self):
        port = self.host.start()
        stats = self.host.stats()
        self.assertFalse([k for k in stats if k.startswith("http")], stats)
        self.assertEqual(stats["port"], port)

    def test_same_port_refused(self):
        ftp = e2e.free_port_run(1)
        self.host.ok(f"opt http_port {ftp}")
        answer = self.host.cmd(f"start 127.0.0.1 {ftp} 0 0")
        self.assertEqual(answer, f"err -1 start: http_port {ftp} is the FTP port")
        self.assertIsNone(e2e.port_refusal(ftp))

    def test_busy_http_port_rolls_back(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            busy = taken.getsockname()[1]
            self.host.ok(f"opt http_port {busy}")
            ftp = e2e.free_port_run(1)
            answer = self.host.cmd(f"start 127.0.0.1 {ftp} 0 0")
            self.assertEqual(answer, f"err -5 start: cannot listen on 127.0.0.1:{busy} "
                                     f"(Address already in use)")
            self.assertIsNone(e2e.port_refusal(ftp))  # nothing left listening
            self.assertEqual(self.host.stats()["running"], False)
        self.host.ok("opt http_port 0")
        self.host.start()


if __name__ == "__main__":
    unittest.main(verbosity=2)
