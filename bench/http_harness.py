#!/usr/bin/env python3
"""Side-by-side benchmark of vidave's HTTP front end (vidave-serve --http) and
peer HTTP servers from Debian's packages: nginx, lighttpd, Caddy, Apache,
Python's http.server, and rclone's serve http and serve webdav.

Every server serves the same data folder under /tmp and the same clients
(curl, wrk, h2load --h1) measure each figure against every server, in the
places of bench/harness.py, whose rounds, medians, CPU accounting, LAN link,
FUSE passthrough and table this harness uses:

- loopback: 1 GiB GET with the server's CPU per GiB; the index page, the JSON
  listing and PROPFIND Depth 1 of a folder of 10000 entries; a ZIP of 1000
  small files and of one 1 GiB file;
- two-cpu: a 4 KiB file over kept-alive connections, requests per second at
  1, 8 and 16 connections, with wrk and with h2load --h1;
- fuse: GET of 1000 small files over 8 connections, through the passthrough
  and straight from the disk;
- lan: the GET across the emulated LAN link;
- https and https-lan: the GETs of loopback and lan over HTTPS.

A server that cannot do what a row needs (HTTPS, a JSON listing, PROPFIND,
ZIP) says so in its cell, and the other servers' figures still come out.

Run by hand, as root (namespaces, mounts, and servers that drop privileges):

    python3 bench/http_harness.py --quick
    python3 bench/http_harness.py --vidave-serve build-http-tls/tools/vidave-serve
    python3 bench/http_harness.py --places two-cpu --servers vidave,nginx
"""
import argparse
import functools
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import http_peers  # noqa: E402
import peers  # noqa: E402
from harness import MIB, KIB, SMALL_FILES, TIMEOUT, Place, Row  # noqa: E402
from http_peers import FILES, INDEX, JSON, PROPFIND, ZIP  # noqa: E402

PLACES = ("loopback", "two-cpu", "fuse", "lan", "https", "https-lan")
ROWS = ("get", "keepalive", "listing", "zip", "small")
TLS_PLACES = ("https", "https-lan")
GIB = 1 << 30
SMALL_FILE = 4 * KIB  # the file of the keep-alive rows
KEEPALIVE_CONNECTIONS = (1, 8, 16)
FUSE_CONNECTIONS = 8
ENTRY = re.compile(rb"entry-\d{6}\.dat")
H2LOAD_GRACE = 15  # seconds past its duration for h2load to end
PACKAGES = {"/usr/bin/wrk": "wrk", "/usr/bin/h2load": "nghttp2-client"}


# ---- data ---------------------------------------------------------------------

def make_data(root, a):
    """The data folder, ROOT/trees/disk: big.bin (--big-mib), one/big.bin (the
    same file, the folder of the one-file ZIP), f4k.bin (4 KiB), list/
    (--entries empty files), small/ (the 1000 small files of bench/harness.py)
    and lan.bin (--lan-mib). The FUSE place serves its parent, where the
    passthrough of it is mounted beside it."""
    data = os.path.join(root, harness.TREES, harness.DISK)
    os.makedirs(os.path.join(data, "one"))
    os.chmod(root, 0o755)
    block = os.urandom(MIB)
    harness.make_file(os.path.join(data, "big.bin"), a.big_mib, block)
    os.link(os.path.join(data, "big.bin"), os.path.join(data, "one", "big.bin"))
    harness.make_file(os.path.join(data, "lan.bin"), a.lan_mib, block)
    with open(os.path.join(data, "f4k.bin"), "wb") as f:
        f.write(block[:SMALL_FILE])
    harness.make_folder(os.path.join(data, "list"), a.entries)
    small = os.path.join(data, "small")
    os.makedirs(small)
    for i in range(SMALL_FILES):
        with open(os.path.join(small, "s%04d.bin" % i), "wb") as f:
            f.write(block[i:i + harness.small_size(i)])
    return data


def small_files_bytes():
    return sum(harness.small_size(i) for i in range(SMALL_FILES))


# ---- clients --------------------------------------------------------------------

def curl(url, options=(), out="/dev/null"):
    """One curl request; returns (status, bytes, seconds)."""
    r = subprocess.run(["curl", "-sS", "-k", "-o", out, "-w",
                        "%{http_code} %{size_download} %{time_total}", *options, url],
                       capture_output=True, text=True, timeout=TIMEOUT * 10, check=True)
    code, size, secs = r.stdout.split()
    return int(code), int(size), float(secs)


def gated(srv, need, fn, **kw):
    """FN(SRV, **KW), or what SRV lacks of NEED as the cell's text."""
    return srv.lacks(need) or fn(srv, **kw)


def with_cpu(srv, url, least):
    """MiB/s of one curl GET of URL (at least LEAST bytes) and the server's
    CPU seconds per GiB of it."""
    before = srv.cpu_seconds()
    code, size, secs = curl(url)
    spent = srv.cpu_seconds() - before
    if code != 200 or size < least:
        raise RuntimeError("status %d, %d bytes" % (code, size))
    return size / secs / MIB, spent * GIB / size


def get_file(srv, name, mib):
    return with_cpu(srv, srv.url(name), mib * MIB)


def get_zip(srv, folder, least):
    """A folder as one ZIP archive: MiB/s of archive bytes and CPU per GiB."""
    return with_cpu(srv, srv.url(folder + "/") + "?zip", least)


def listing_ms(srv, kind, entries, tmp):
    """Milliseconds for one listing of list/ (KIND: INDEX, JSON or PROPFIND
    Depth 1), checked to name every entry."""
    options, url = [], srv.url("list/")
    if kind == JSON:
        url, headers = srv.json_target("list")
        for h in headers:
            options += ["-H", h]
    elif kind == PROPFIND:
        url = srv.dav_url("list")
        options = ["-X", "PROPFIND", "-H", "Depth: 1", "-H", "Content-Type: application/xml",
                   "--data", '<?xml version="1.0"?><propfind xmlns="DAV:"><allprop/></propfind>']
    out = os.path.join(tmp, "listing-%s" % srv.name)
    try:
        code, _, secs = curl(url, options, out)
        with open(out, "rb") as f:
            names = len(set(ENTRY.findall(f.read())))
    finally:
        os.remove(out)
    if code not in (200, 207) or names != entries:
        raise RuntimeError("status %d, %d of %d names" % (code, names, entries))
    return secs * 1000


def threads_for(connections):
    return min(connections, len(os.sched_getaffinity(0)))


def wrk_rate(srv, seconds, connections):
    """Requests per second of wrk on the 4 KiB file over CONNECTIONS
    kept-alive connections."""
    r = subprocess.run(["wrk", "-t", str(threads_for(connections)), "-c", str(connections),
                        "-d", "%gs" % seconds, "--timeout", "10s", srv.url("f4k.bin")],
                       capture_output=True, text=True, timeout=seconds + TIMEOUT, check=True)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|connect [1-9]\d*|timeout [1-9]\d*",
                       r.stdout)
    if errors:
        raise RuntimeError("wrk: " + errors.group(0))
    return float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))


def h2load_rate(srv, seconds, connections):
    """Requests per second of h2load --h1 on the 4 KiB file over CONNECTIONS
    kept-alive connections."""
    try:
        r = subprocess.run(["h2load", "--h1", "-t", str(threads_for(connections)),
                            "-c", str(connections), "-D", "%g" % seconds, srv.url("f4k.bin")],
                           capture_output=True, text=True, timeout=seconds + H2LOAD_GRACE,
                           check=True)
    except subprocess.TimeoutExpired:
        # h2load 1.52 can wait for ever on a server that closes every
        # connection after one response (Python's HTTP/1.0 server).
        raise RuntimeError("h2load did not end within %g s" % (seconds + H2LOAD_GRACE))
    done = re.search(r"requests: \d+ total, \d+ started, \d+ done, \d+ succeeded, (\d+) failed, "
                     r"(\d+) errored", r.stdout)
    codes = re.search(r"status codes: \d+ 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", r.stdout)
    rate = re.search(r"finished in [^,]*, ([\d.]+) req/s", r.stdout)
    if not (done and codes and rate) or any(int(n) for n in done.groups() + codes.groups()):
        raise RuntimeError("h2load: " + " ".join(re.findall(r"^(?:requests|status codes): (.*)$",
                                                             r.stdout, re.M)))
    return float(rate.group(1))


def small_files_seconds(srv, tmp, folder, connections):
    """Seconds for curl to GET the 1000 small files of FOLDER over up to
    CONNECTIONS parallel kept-alive connections, each checked by size."""
    config = os.path.join(tmp, "small-%s.curl" % srv.name)
    with open(config, "w") as f:
        for i in range(SMALL_FILES):
            f.write('url = "%s"\noutput = "/dev/null"\n' % srv.url("%s/s%04d.bin" % (folder, i)))
    try:
        t0 = time.perf_counter()
        r = subprocess.run(["curl", "-sS", "-k", "-Z", "--parallel-max", str(connections),
                            "-w", "%{http_code} %{size_download}\n", "-K", config],
                           capture_output=True, text=True, timeout=TIMEOUT * 5, check=True)
        secs = time.perf_counter() - t0
    finally:
        os.remove(config)
    got = [line.split() for line in r.stdout.splitlines()]
    if len(got) != SMALL_FILES or any(code != "200" for code, _ in got) or \
            sum(int(size) for _, size in got) != small_files_bytes():
        raise RuntimeError("curl got %d files, or statuses or sizes that differ" % len(got))
    return secs


def small_files_fuse_and_disk(srv, tmp, connections):
    """The small files from the disk and then through the passthrough, back
    to back: seconds through FUSE, on disk, and their ratio."""
    disk = small_files_seconds(srv, tmp, "%s/small" % harness.DISK, connections)
    fuse = small_files_seconds(srv, tmp, "%s/small" % harness.FUSE, connections)
    return fuse, disk, fuse / disk


# ---- rows -----------------------------------------------------------------------

def get_row(name, mib, place, label):
    return Row("get", "GET %d MiB%s, curl" % (mib, label), "MiB/s", "higher",
               functools.partial(gated, need=FILES, fn=get_file, name=name, mib=mib), (place,),
               also=(("server's CPU per GiB of that GET%s" % label, "s", "lower"),))


def zip_row(folder, what, least):
    return Row("zip", "ZIP of %s, curl" % what, "MiB/s", "higher",
               functools.partial(gated, need=ZIP, fn=get_zip, folder=folder, least=least),
               ("loopback",), also=(("server's CPU per GiB of that ZIP", "s", "lower"),))


def row_table(a, run):
    """Every row of the table, in the order that the places measure and print
    them."""
    listings = ((INDEX, "index page"), (JSON, "JSON listing"), (PROPFIND, "PROPFIND Depth 1"))
    loads = (("wrk", wrk_rate), ("h2load --h1", h2load_rate))
    return [
        get_row("big.bin", a.big_mib, "loopback", ""),
    ] + [
        Row("listing", "%s of %d entries" % (label, a.entries), "ms", "lower",
            functools.partial(gated, need=kind, fn=listing_ms, kind=kind, entries=a.entries,
                              tmp=run.tmp), ("loopback",))
        for kind, label in listings
    ] + [
        zip_row("small", "%d small files" % SMALL_FILES, small_files_bytes()),
        zip_row("one", "one %d MiB file" % a.big_mib, a.big_mib * MIB),
    ] + [
        Row("keepalive", "4 KiB file, keep-alive, %s, %d connection%s"
            % (client, n, "s" if n > 1 else ""), "1/s", "higher",
            functools.partial(gated, need=FILES, fn=load, seconds=a.seconds, connections=n),
            ("two-cpu",))
        for client, load in loads for n in KEEPALIVE_CONNECTIONS
    ] + [
        Row("small", "GET of %d small files, curl, %d connections" % (SMALL_FILES,
                                                                     FUSE_CONNECTIONS),
            "s", "lower",
            functools.partial(gated, need=FILES, fn=small_files_fuse_and_disk, tmp=run.tmp,
                              connections=FUSE_CONNECTIONS), ("fuse",),
            also=(("GET of %d small files, on disk" % SMALL_FILES, "s", "lower"),
                  ("GET of %d small files, FUSE / disk" % SMALL_FILES, "x", "lower"))),
        get_row("lan.bin", a.lan_mib, "lan", ""),
        get_row("big.bin", a.big_mib, "https", " over HTTPS"),
        get_row("lan.bin", a.lan_mib, "https-lan", " over HTTPS"),
    ]


# ---- run ----------------------------------------------------------------------

def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true", help="small sizes for a fast check")
    p.add_argument("--places", default=",".join(PLACES), help="comma list of: " + ",".join(PLACES))
    p.add_argument("--rows", default=",".join(ROWS), help="comma list of: " + ",".join(ROWS))
    p.add_argument("--servers", default=",".join(http_peers.SERVERS),
                   help="comma list of: " + ",".join(http_peers.SERVERS))
    p.add_argument("--vidave-serve", help="vidave-serve binary with --http (default: build "
                                          "build-serve/, with TLS where an HTTPS place runs)")
    p.add_argument("--variant", action="append", default=[], metavar="NAME=BINARY",
                   help="another vidave-serve binary measured beside vidave in a column of "
                        "its own, left out of the comparison with the peers")
    p.add_argument("--big-mib", type=int, help="size of the file of the GET and ZIP rows (1024)")
    p.add_argument("--lan-mib", type=int, help="size of the file of the LAN GET rows (1024)")
    p.add_argument("--entries", type=int, default=10000, help="entries of the listed folder")
    p.add_argument("--seconds", type=float, help="duration of the keep-alive rows (3)")
    p.add_argument("--repeat", type=int, help="rounds of every row but the LAN's (3)")
    p.add_argument("--lan-repeat", type=int, help="rounds of the LAN rows (2)")
    p.add_argument("--lan-delay-ms", type=int, default=2,
                   help="delay of the LAN link in each direction (2)")
    p.add_argument("--lan-mbit", type=int, default=200, help="bandwidth of the LAN link (200)")
    p.add_argument("--tmp", default="/tmp", help="parent folder of the data")
    a = p.parse_args()
    quick = dict(big_mib=128, lan_mib=32, seconds=1, repeat=1, lan_repeat=1)
    full = dict(big_mib=1024, lan_mib=1024, seconds=3, repeat=3, lan_repeat=2)
    harness.settle_args(p, a, quick if a.quick else full,
                        (("places", PLACES), ("rows", ROWS), ("servers", http_peers.SERVERS)))
    a.https = any(x in TLS_PLACES for x in a.places)
    return a


def install_clients():
    for program, package in PACKAGES.items():
        if not os.access(program, os.X_OK):
            peers.apt_install(package)


def clients_line():
    parts = []
    for tool in (["wrk", "-v"], ["h2load", "--version"]):
        r = subprocess.run(tool, capture_output=True, text=True, timeout=10)
        parts.append((r.stdout + r.stderr).split("\n")[0].split(" [")[0])
    return ", ".join(parts)


def main():
    a = parse_args()
    if os.geteuid() != 0:
        raise SystemExit("http_harness.py needs root: network namespaces, the FUSE mount, "
                         "packages, and servers that drop privileges")
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, harness.exit_on_signal)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    install_clients()
    tmp = tempfile.mkdtemp(prefix="vidave-httpbench-", dir=a.tmp)
    run, notes = harness.Run(a, tmp, row_table), []
    try:
        print("preparing data in %s ..." % tmp, file=sys.stderr)
        run.data = make_data(tmp, a)
        for name in ("big.bin", "lan.bin"):
            harness.warm_cache(os.path.join(run.data, name))
        found, left_out = peers.locate_servers(a, tmp, http_peers.SERVER_CLASSES,
                                               http_peers.variant)
        for name, cpus in (("loopback", None), ("two-cpu", harness.TWO_CPUS)):
            if name in a.places:
                left_out += harness.measure_place(run, Place(name, a.repeat, cpus=cpus), found)
        if "fuse" in a.places:
            left_out += harness.measure_fuse(run, found)
        if "lan" in a.places:
            left_out += harness.measure_lan(run, found, notes)
        if "https" in a.places:
            left_out += harness.measure_place(run, Place("https", a.repeat, tls=True), found)
        if "https-lan" in a.places:
            left_out += harness.measure_lan(run, found, notes, "https-lan", tls=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print("machine: " + harness.environment_line() + ", " + clients_line())
    print("peers: " + peers.peers_line([cls for cls, _ in found]))
    for note in notes:
        print(note)
    harness.print_table(run.rows.rows, [cls.name for cls, _ in found], http_peers.SERVERS)
    for entry in left_out:
        print("left out: " + entry)


if __name__ == "__main__":
    main()
