#!/usr/bin/env python3
"""Server CPU per TLS hello, by the key exchange the client offers.

Each --host LABEL=PROGRAM is a test host (tests/e2e/host.c) of a build with
TLS, for example today's next to one built from an older commit. Every host
serves with tls on and one RSA key made for the run (an RSA key is what the
TLS 1.2 DHE suites need). Each round sends, to every host in turn, --hellos
handshakes of each kind below through `openssl s_client -starttls ftp`, one
after the other, and takes the host's CPU time (user and system, from
/proc/PID/stat) before and after each kind. The table shows, per host and
kind, the median over the rounds of the CPU milliseconds per hello, and how
many of the last round's hellos completed a handshake. The hosts' order
alternates from round to round.

Kinds: an ordinary TLS 1.3 handshake (X25519), a TLS 1.3 handshake
offering only the finite-field group ffdhe8192, and a TLS 1.2 ClientHello
made by hand that offers only DHE suites, after which the client reads the
server's first record and closes (the server has then done its part of the
key exchange, if it took the hello). A TLS library whose DHE suites were
built out refuses that hello whatever the server asks for.

Run by hand, never by CI:

    python3 bench/tls_hello_cost.py --host after=build-tls/tests/vidave_test_host \\
        --host before=OLD/build-tls/tests/vidave_test_host

Every wait is bounded.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import vidave_e2e as e2e  # noqa: E402

HELLO_TIMEOUT = 30.0
DHE_SUITES = (0x009E, 0xCCAA)  # DHE_RSA with AES_128_GCM_SHA256, with CHACHA20_POLY1305


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def s_client(*args):
    """One handshake after AUTH TLS by openssl s_client with ARGS; whether
    it completed."""
    def hello(port):
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-starttls",
                            "ftp", *args], input=b"", capture_output=True, timeout=HELLO_TIMEOUT)
        return r.returncode == 0
    return hello


def dhe_hello(port):
    """A hand-made TLS 1.2 ClientHello with only DHE suites after AUTH TLS;
    whether a ServerHello answered it."""
    with socket.create_connection(("127.0.0.1", port), timeout=HELLO_TIMEOUT) as s:
        e2e.read_line(s)
        s.sendall(b"AUTH TLS\r\n")
        e2e.read_line(s)
        s.sendall(e2e.tls12_client_hello(DHE_SUITES))
        return e2e.server_hello_follows(s, HELLO_TIMEOUT)


KINDS = {
    "ordinary (TLS 1.3, X25519)": s_client("-tls1_3", "-groups", "X25519"),
    "TLS 1.3, only ffdhe8192": s_client("-tls1_3", "-groups", "ffdhe8192"),
    "TLS 1.2, only DHE suites": dhe_hello,
}


def start_host(program, key, root):
    os.environ["VIDAVE_HOST"] = program
    host = e2e.Host()
    host.ok(f"root pub {root}")
    host.ok("opt tls on")
    host.ok(f"opt tls_key {key}")
    return host, host.start()


def measure(host, port, hello, count):
    """CPU milliseconds per HELLO, and how many completed."""
    pid = host.proc.pid
    before = cpu_seconds(pid)
    taken = sum(hello(port) for _ in range(count))
    return (cpu_seconds(pid) - before) * 1000.0 / count, taken


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", action="append", required=True, help="LABEL=PROGRAM")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--hellos", type=int, default=40)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="vidave-hello-")
    try:
        key = os.path.join(tmp, "rsa.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", key], check=True, capture_output=True)
        hosts = {}
        for host_arg in a.host:
            label, program = host_arg.split("=", 1)
            hosts[label] = start_host(program, key, tmp)
        per_hello = {(label, kind): [] for label in hosts for kind in KINDS}
        taken = {}
        order = list(hosts)
        for r in range(a.rounds):
            for label in (order if r % 2 == 0 else order[::-1]):
                host, port = hosts[label]
                for kind, hello in KINDS.items():
                    ms, ok = measure(host, port, hello, a.hellos)
                    per_hello[(label, kind)].append(ms)
                    taken[(label, kind)] = ok
        print(f"server CPU ms per hello, median of {a.rounds} rounds of {a.hellos} hellos")
        print(f"{'host':<10} {'hello':<28} {'CPU ms':>8} {'completed':>10}")
        for label in hosts:
            for kind in KINDS:
                ms = statistics.median(per_hello[(label, kind)])
                print(f"{label:<10} {kind:<28} {ms:>8.2f} {taken[(label, kind)]:>6}/{a.hellos}")
        for host, _ in hosts.values():
            host.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
