"""The HTTP front end with the clients of desktops: davfs2 mounting the tree
read-only in a mount namespace of the test's own, GVfs through gio, and
headless Chromium showing the index page and playing a video by ranges."""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import time
import unittest
from urllib.parse import unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_http  # noqa: E402
import vidave_e2e as e2e  # noqa: E402

# Every wait on a browser, a mount or a client program is at most this long.
CLIENT_S = 60.0
# A davfs2 older than 1.7.2 reads a folder in buffers that the FUSE of
# Linux 6.16 and later refuses (EINVAL) unless they are at least 64 KiB.
DAVFS2_CONF = "use_locks 0\nask_auth 0\nbuf_size 64\n"
DAVFS2_DIRS = ("/var/cache/davfs2", "/var/run/mount.davfs")


def trace_answers(trace, target):
    """The status codes that the trace shows for the GET requests of TARGET,
    in order; each connection's status line follows its request line."""
    asked, codes = {}, []
    for cid, kind, text in re.findall(r"\[vidave http (\d+)\] ([<>]) (.*)", trace):
        if kind == ">" and not text.startswith("Authorization"):
            asked[cid] = text == f"GET {target} HTTP/1.1"
        elif kind == "<" and asked.pop(cid, False):
            codes.append(int(text))
    return codes


class Browser:
    """Headless Chromium driven over its debugging pipe (file descriptors 3
    and 4, NUL-terminated JSON messages) with one page of a fresh profile."""

    def __init__(self, profile):
        to_browser, self._out = os.pipe()
        self._in, from_browser = os.pipe()
        args = [shutil.which("chromium"), "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={profile}", "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # the sandbox refuses to run as root
        self._log = open(os.path.join(profile, "stderr.txt"), "w+b")
        # Bash puts the pipe's ends where the browser expects them (a POSIX
        # shell need not know descriptors above 9).
        self.proc = subprocess.Popen(
            ["bash", "-c", f'exec "$@" 3<&{to_browser} 4>&{from_browser}', "bash", *args],
            pass_fds=(to_browser, from_browser), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=self._log)
        os.close(to_browser)
        os.close(from_browser)
        self._buf, self._last_id, self.events = b"", 0, []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.page("Page.enable")
        self.page("Network.enable")

    def close(self):
        self.proc.kill()
        self.proc.wait(CLIENT_S)
        os.close(self._out)
        os.close(self._in)
        self._log.close()

    def call(self, method, params=None, session=None):
        """Sends one command and returns its result; events that arrive
        meanwhile are kept in self.events."""
        self._last_id += 1
        msg = {"id": self._last_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._out, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + CLIENT_S
        while True:
            m = self._next_message(deadline)
            if m.get("id") == self._last_id:
                if "error" in m:
                    raise AssertionError(f"{method}: {m['error']}")
                return m["result"]
            self.events.append(m)

    def page(self, method, params=None):
        return self.call(method, params, self.session)

    def _next_message(self, deadline):
        while b"\0" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the browser said nothing for {CLIENT_S} s")
            if select.select([self._in], [], [], left)[0]:
                piece = os.read(self._in, 1 << 16)
                if not piece:
                    self._log.seek(0)
                    raise AssertionError(f"the browser ended: {self._log.read()[-2000:]!r}")
                self._buf += piece
        msg, _, self._buf = self._buf.partition(b"\0")
        return json.loads(msg)

    def open(self, url):
        """Loads URL and waits for its load event."""
        self.events.clear()
        self.page("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def wait_event(self, method):
        deadline = time.monotonic() + CLIENT_S
        while not any(e.get("method") == method for e in self.events):
            self.events.append(self._next_message(deadline))

    def eval(self, expression):
        """The value of EXPRESSION in the page (awaited when a promise)."""
        r = self.page("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                           "returnByValue": True})
        if "exceptionDetails" in r:
            raise AssertionError(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def responses(self, url):
        """The responses to URL seen since the last page load: (status, headers)."""
        return [(e["params"]["response"]["status"],
                 {k.lower(): v for k, v in e["params"]["response"]["headers"].items()})
                for e in self.events if e.get("method") == "Network.responseReceived"
                and e["params"]["response"]["url"] == url]


# The rows of the index page: [link text, href, size cell].
ROWS_JS = """[...document.querySelectorAll('tbody tr')].map(r => [r.cells[0].textContent,
  r.cells[0].querySelector('a').getAttribute('href'), r.cells[1].textContent])"""
# A seek to three quarters of a new video element, then play to its end.
PLAY_JS = """new Promise(done => {
  const v = document.createElement('video');
  v.muted = true;
  v.addEventListener('loadedmetadata', () => { v.currentTime = v.duration * 0.75; },
                     {once: true});
  v.addEventListener('seeked', () => v.play(), {once: true});
  v.addEventListener('ended', () => done('ended'));
  v.addEventListener('error', () => done('error ' + v.error.code));
  setTimeout(() => done('timeout at ' + v.currentTime), %d);
  v.src = %s;
  document.body.appendChild(v);
})"""


class HttpDesktopClientsTest(test_http.HttpCase):
    """The standard tree, anonymous logins."""

    users = ()
    host_env = {"VIDAVE_TRACE": "1"}

    def client_env(self):
        env = e2e.client_env(self.scratch())
        env["XDG_RUNTIME_DIR"] = env["HOME"]
        return env

    def test_davfs2_mounts_read_only(self):
        e2e.need_program("mount.davfs")
        e2e.need_program("unshare")
        if not os.path.exists("/dev/fuse") or os.geteuid() != 0:
            raise unittest.SkipTest("davfs2 needs /dev/fuse and root to mount")
        if any(not os.path.isdir(d) for d in DAVFS2_DIRS):
            raise unittest.SkipTest(f"davfs2's folders {DAVFS2_DIRS} are missing")
        work = self.scratch()
        mnt, dest = os.path.join(work, "mnt"), os.path.join(work, "copy")
        os.mkdir(mnt)
        conf = os.path.join(work, "davfs2.conf")
        with open(conf, "w") as f:
            f.write(DAVFS2_CONF)
        # In a mount namespace of its own, over empty folders for davfs2's
        # cache and process files, so that the machine's stay untouched.
        script = "\n".join([
            "set -e",
            *(f"mount -t tmpfs -o mode=1775 none {d} && chgrp davfs2 {d}" for d in DAVFS2_DIRS),
            f'mount.davfs -o ro,conf="{conf}" "{self.url("/pub/")}" "{mnt}" </dev/null',
            f'trap \'umount "{mnt}"\' EXIT',
            f'cp -R "{mnt}/." "{dest}"',
            f'if touch "{mnt}/new.txt" 2>/dev/null; then echo WRITABLE; fi',
            f'ls "{mnt}/nested" >"{work}/nested.txt"'])
        r = e2e.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                    env=self.client_env(), timeout=CLIENT_S)
        out = r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out)
        self.assertNotIn("WRITABLE", out)
        with open(os.path.join(work, "nested.txt")) as f:
            self.assertEqual(f.read().split(), ["a", "empty", "mid.txt"])
        shutil.rmtree(os.path.join(dest, "lost+found"))  # davfs2's own, kept locally
        e2e.assert_same_files(self, self.files, dest)
        self.assertFalse(os.path.exists(os.path.join(self.pub, "new.txt")))

    def gio(self, env, *args):
        r = e2e.run(["gio", *args], env=env, timeout=CLIENT_S)
        self.assertEqual(r.returncode, 0, (args, r.stderr.decode("utf-8", "replace")))
        return r.stdout.decode()

    def gio_copy_tree(self, env, uri, dest):
        """Copies the folder at URI into DEST, file by file, as listed by gio."""
        os.makedirs(dest, exist_ok=True)
        for line in self.gio(env, "list", "-u", "-l", uri).splitlines():
            child, _, kind = line.split("\t")
            name = unquote(child.rstrip("/").rsplit("/", 1)[1])
            if kind == "(directory)":
                self.gio_copy_tree(env, child, os.path.join(dest, name))
            else:
                self.gio(env, "copy", child, os.path.join(dest, name))

    def test_gvfs_lists_and_copies_the_tree(self):
        for program in ("gio", "dbus-daemon"):
            e2e.need_program(program)
        if not os.path.exists("/usr/libexec/gvfsd-dav"):
            raise unittest.SkipTest("GVfs's WebDAV backend (gvfs-backends) is not installed")
        env = self.client_env()
        # A session bus of the test's own, where gio starts GVfs's daemons;
        # they end with it.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env)
        self.addCleanup(bus.stdout.close)
        self.addCleanup(bus.wait, CLIENT_S)
        self.addCleanup(bus.terminate)
        self.assertTrue(select.select([bus.stdout], [], [], CLIENT_S)[0], "no session bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        uri = f"dav://127.0.0.1:{self.http_port}/pub/"
        self.gio(env, "mount", uri)
        self.addCleanup(e2e.run, ["gio", "mount", "-u", uri], env=env, timeout=CLIENT_S)
        info = self.gio(env, "info", uri + "big.bin")
        self.assertIn(f"size:  {e2e.BIG_SIZE}", info)
        dest = self.scratch()
        self.gio_copy_tree(env, uri, dest)
        e2e.assert_same_files(self, self.files, dest)

    def browser(self):
        e2e.need_program("chromium")
        b = Browser(self.scratch())
        self.addCleanup(b.close)
        return b

    def test_chromium_index_page(self):
        b = self.browser()
        # A phone's screen.
        b.page("Emulation.setDeviceMetricsOverride",
               {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
        url = self.url("/pub/?sort=size&order=desc")
        b.open(url)
        status, headers = b.responses(url)[0]
        self.assertEqual(status, 200)
        self.assertIn("default-src 'none'", headers["content-security-policy"])
        self.assertNotIn("script-src", headers["content-security-policy"])
        self.assertEqual(b.eval("document.scripts.length"), 0)
        self.assertLessEqual(b.eval("document.documentElement.scrollWidth"), 390)
        rows = b.eval(ROWS_JS)
        self.assertEqual(rows[0][:2], ["../", "../"])
        kinds = ["folder" if href.endswith("/") else "file" for _, href, _ in rows[1:]]
        self.assertEqual(kinds, sorted(kinds, reverse=True), "folders come first")
        sizes = [int(size) for _, href, size in rows[1:] if not href.endswith("/")]
        self.assertEqual(sizes, sorted(sizes, reverse=True))
        self.assertEqual({text.rstrip("/") for text, _, _ in rows[1:]}, e2e.top_names(self.files))
        # The column's link sorts the other way, by a plain navigation.
        b.events.clear()
        b.eval("[...document.querySelectorAll('th a')].find(a => a.textContent == 'Size')"
               ".click()")
        b.wait_event("Page.loadEventFired")
        self.assertEqual(b.eval("location.search"), "?sort=size&order=asc")
        sizes = [int(size) for _, href, size in b.eval(ROWS_JS)[1:] if not href.endswith("/")]
        self.assertEqual(sizes, sorted(sizes))
        # A name's link leads into its folder; the breadcrumbs lead back.
        b.events.clear()
        b.eval("document.querySelector('a[href=\"dir%20with%20blank/\"]').click()")
        b.wait_event("Page.loadEventFired")
        self.assertEqual(b.eval("location.pathname"), "/pub/dir%20with%20blank/")
        self.assertEqual([r[0] for r in b.eval(ROWS_JS)], ["../", "inner file.bin"])
        self.assertEqual(b.eval("[...document.querySelectorAll('nav a')].map(a => a.href)"),
                         [self.url("/"), self.url("/pub/"), self.url("/pub/dir%20with%20blank/")])
        # A script put into the page is not run: the policy allows none.
        self.assertIs(b.eval("""(() => { const s = document.createElement('script');
            s.textContent = 'document.body.dataset.ran = 1'; document.body.appendChild(s);
            return document.body.dataset.ran === undefined; })()"""), True)

    def test_chromium_plays_a_video_by_ranges(self):
        e2e.need_program("ffmpeg")
        # Eight seconds of noise, which does not compress: about 4 MiB, with
        # its index at the end, so that the player must ask for ranges.
        clip = os.path.join(self.pub, "clip.mp4")
        r = e2e.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                     "nullsrc=s=320x240:d=8:r=25,geq=random(1)*255:128:128", "-c:v", "libx264",
                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-b:v", "4M", "-y", clip],
                    timeout=CLIENT_S)
        if r.returncode != 0:
            raise unittest.SkipTest(f"ffmpeg cannot make an H.264 video: {r.stderr[-300:]!r}")
        self.addCleanup(os.remove, clip)
        size = os.path.getsize(clip)
        b = self.browser()
        # A local page of the test's own: the browser lets it reach loopback.
        page = os.path.join(self.scratch(), "player.html")
        with open(page, "w") as f:
            f.write("<!DOCTYPE html><title>player</title>")
        b.open("file://" + page)
        url = self.url("/pub/clip.mp4")
        play_ms = int(CLIENT_S * 1000 / 2)
        self.assertEqual(b.eval(PLAY_JS % (play_ms, json.dumps(url))), "ended")
        answers = b.responses(url)
        self.assertTrue(answers and all(status == 206 for status, _ in answers), answers)
        starts = []
        for _, headers in answers:
            first, last, total = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)",
                                              headers["content-range"]).groups()
            self.assertEqual((int(last), int(total)), (size - 1, size))
            starts.append(int(first))
        self.assertIn(0, starts)
        self.assertTrue(any(0 < s for s in starts), starts)
        codes = trace_answers(self.host.stderr(), "/pub/clip.mp4")
        self.assertGreaterEqual(len(codes), 2)
        self.assertEqual(set(codes), {206})


if __name__ == "__main__":
    unittest.main(verbosity=2)
