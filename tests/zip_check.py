#!/usr/bin/env python3
"""Checks a ZIP archive against the tree it should hold, with Python's own
zipfile reader.

  zip_check.py ARCHIVE MANIFEST

MANIFEST has one line per entry the archive must hold, and no others:
"D NAME HOST" for a folder, "F NAME HOST" for a file, NAME the entry's
name as bytes and HOST the host path it comes from, both in hexadecimal.
Every member's CRC is tested (testzip); names (as bytes), kinds, the UTF-8
flag (set exactly on names that are valid UTF-8), sizes, the stored method,
the modification time (UTC, in two-second steps) and every byte of every
file must equal the tree. Prints what differs and exits 1, or exits 0.
"""
import os
import sys
import time
import zipfile

UTF8_FLAG = 0x800
PIECE = 1 << 20


def raw_name(info):
    """The name's bytes as the archive stores them."""
    if info.flag_bits & UTF8_FLAG:
        return info.filename.encode("utf-8")
    return info.filename.encode("cp437")


def is_utf8(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def read_manifest(path):
    want = {}
    with open(path) as f:
        for line in f:
            kind, name, host = line.split()
            want[bytes.fromhex(name)] = (kind, os.fsdecode(bytes.fromhex(host)))
    return want


def dos_time(host):
    """The modification time of HOST as a two-second UTC date_time tuple."""
    t = time.gmtime(os.stat(host).st_mtime)
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec // 2 * 2)


def same_bytes(zf, info, host):
    with zf.open(info) as a, open(host, "rb") as b:
        while True:
            x, y = a.read(PIECE), b.read(PIECE)
            if x != y:
                return False
            if not x:
                return True


def check(archive, manifest):
    problems = []
    want = read_manifest(manifest)
    with zipfile.ZipFile(archive) as zf:
        bad = zf.testzip()
        if bad is not None:
            problems.append(f"testzip: bad member {bad!r}")
        seen = set()
        for info in zf.infolist():
            raw = raw_name(info)
            name = raw[:-1] if raw.endswith(b"/") else raw
            if name in seen:
                problems.append(f"{raw!r}: twice")
            seen.add(name)
            if name not in want:
                problems.append(f"{raw!r}: not in the tree")
                continue
            kind, host = want[name]
            if (kind == "D") != info.is_dir():
                problems.append(f"{raw!r}: kind, expected {kind}")
            if bool(info.flag_bits & UTF8_FLAG) != is_utf8(raw):
                problems.append(f"{raw!r}: UTF-8 flag {info.flag_bits & UTF8_FLAG:#x}")
            if info.compress_type != zipfile.ZIP_STORED:
                problems.append(f"{raw!r}: method {info.compress_type}")
            if info.date_time != dos_time(host):
                problems.append(f"{raw!r}: time {info.date_time}, expected {dos_time(host)}")
            if kind == "F":
                if info.file_size != os.path.getsize(host):
                    problems.append(f"{raw!r}: size {info.file_size}")
                elif not same_bytes(zf, info, host):
                    problems.append(f"{raw!r}: bytes differ")
        for name in sorted(set(want) - seen):
            problems.append(f"{name!r}: missing")
    for p in problems[:50]:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(check(sys.argv[1], sys.argv[2]))
