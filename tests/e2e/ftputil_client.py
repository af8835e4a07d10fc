"""Drives python's ftputil through one session against the server and prints
what it saw as one JSON object; test_ftputil.py compares it with the trees
(OUT_DIR/pub receives the files of /pub).
  python3 ftputil_client.py PORT USER PASSWORD OUT_DIR
It runs under the interpreter that has ftputil (the system one, from the
distribution's package), which need not be the one that runs the tests."""

import base64
import json
import os
import socket
import stat
import sys

import ftputil
import ftputil.error
import ftputil.session

TIMEOUT = 20
REST_AT = 123457


def main():
    port, user, password, out_dir = sys.argv[1:5]
    factory = ftputil.session.session_factory(port=int(port), encoding="UTF-8")
    seen = {"version": ftputil.__version__, "walk": [], "stat": {}, "missing": None}
    socket.setdefaulttimeout(TIMEOUT)  # every connection of the session
    with ftputil.FTPHost("127.0.0.1", user, password, session_factory=factory) as host:
        for top, dirs, files in host.walk("/pub"):
            seen["walk"].append([top, sorted(dirs), sorted(files)])
            for name in dirs + files:
                path = host.path.join(top, name)
                st = host.stat(path)
                kind = "dir" if stat.S_ISDIR(st.st_mode) else (
                    "file" if stat.S_ISREG(st.st_mode) else oct(st.st_mode))
                seen["stat"][path] = [kind, st.st_size, st.st_mtime]
            for name in files:
                local = os.path.join(out_dir, "pub", os.path.relpath(host.path.join(top, name), "/pub"))
                os.makedirs(os.path.dirname(local), exist_ok=True)
                host.download(host.path.join(top, name), local)
        with host.open("/pub/big.bin", "rb", rest=REST_AT) as f:
            seen["rest"] = [REST_AT, base64.b64encode(f.read(65536 * 3)).decode()]
        seen["links"] = {
            "walk": [[top, sorted(dirs), sorted(files)] for top, dirs, files in host.walk("/links")],
            "kinds": {name: [host.path.islink("/links/" + name), host.path.isdir("/links/" + name),
                             host.path.isfile("/links/" + name)]
                      for name in ("file-link", "dir-link")},
        }
        host.download("/links/file-link", os.path.join(out_dir, "file-link"))
        try:
            host.stat("/pub/nosuch")
        except ftputil.error.FTPOSError as e:
            seen["missing"] = type(e).__name__
        seen["after_missing"] = host.path.getsize("/pub/small.txt")
    json.dump(seen, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
