"""ffmpeg reading a media file over FTP: a whole remux and reads after a
seek, checked frame by frame against the same reads of the local file.
The media file is made by ffmpeg itself when the test starts."""

import os
import re
import sys
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vidave_e2e as e2e  # noqa: E402

MEDIA = "clip.mkv"
DURATION_S = 20
SEEK_S = 13
RW_TIMEOUT_US = 20 * 1000 * 1000


def ffmpeg(*args, timeout=120):
    r = e2e.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *args],
                timeout=timeout)
    if r.returncode != 0:
        raise AssertionError(r.stderr.decode("utf-8", "replace"))
    return r.stdout


def frame_sums(source, *before_input, output=()):
    """ffmpeg's per-frame checksums of SOURCE, without its version line."""
    out = ffmpeg(*before_input, "-i", source, "-map", "0", *output, "-f", "framemd5", "-")
    return [line for line in out.decode().splitlines() if not line.startswith("#software")]


class FfmpegTest(e2e.ServerCase):

    host_env = {"VIDAVE_TRACE": "1"}  # the dialogue shows the offsets asked for

    @classmethod
    def setUpClass(cls):
        e2e.need_program("ffmpeg")
        super().setUpClass()
        cls.local = os.path.join(cls.pub, MEDIA)
        ffmpeg("-f", "lavfi", "-i", f"testsrc=duration={DURATION_S}:size=320x240:rate=25",
               "-f", "lavfi", "-i", f"sine=frequency=440:duration={DURATION_S}",
               "-c:v", "mpeg4", "-q:v", "3", "-g", "25", "-c:a", "mp2", "-shortest", cls.local)
        cls.url = (f"ftp://{quote(e2e.USER)}:{quote(e2e.PASSWORD, safe='')}"
                   f"@127.0.0.1:{cls.port}/pub/{MEDIA}")
        cls.timeout = ("-rw_timeout", str(RW_TIMEOUT_US))

    def test_remux_whole_file(self):
        copied = ("-c", "copy")
        self.assertEqual(frame_sums(self.url, *self.timeout, output=copied),
                         frame_sums(self.local, output=copied))

    def test_seek(self):
        seek = ("-ss", str(SEEK_S))
        self.assertEqual(frame_sums(self.url, *self.timeout, *seek, output=("-c", "copy")),
                         frame_sums(self.local, *seek, output=("-c", "copy")))
        decoded = ("-frames:v", "25", "-an")
        self.assertEqual(frame_sums(self.url, *self.timeout, *seek, output=decoded),
                         frame_sums(self.local, *seek, output=decoded))
        # The seek reached the server as a restart offset inside the file.
        offsets = [int(n) for n in re.findall(r"\] > REST (\d+)", self.host.stderr())]
        size = os.path.getsize(self.local)
        self.assertTrue(any(0 < off < size for off in offsets), offsets)


if __name__ == "__main__":
    unittest.main(verbosity=2)
