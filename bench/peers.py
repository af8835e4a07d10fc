"""The FTP servers that bench/harness.py measures: how each is found or
installed, configured, started where a place says, watched and stopped.

vidave runs as vidave-serve, built in Release into build-serve/ (as
tools/serve.sh does) unless --vidave-serve names a binary. A missing peer is
installed from its Debian package when run as root, with no daemon started by
the package; since Debian's FTP server packages conflict with each other, a
package that would remove an installed one (pure-ftpd next to vsftpd) is only
unpacked into the temp folder and run from there. Every server runs with its
own defaults but for what the harness needs: a read-only anonymous (or one
virtual user's) view of the data folder, an address and port, no logs, and a
client cap above the largest client count. None is given a passive port range.
"""
import contextlib
import functools
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
START_SECONDS = 15  # for a server to greet
ANONYMOUS = ("anonymous", "bench@")


# ---- processes ------------------------------------------------------------------

def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def pss_kib(pid):
    """Proportional set size of one process, in KiB."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise RuntimeError("no Pss in smaps_rollup of %d" % pid)


def proc_stat(pid):
    """(parent pid, start time) of a process, or None once it is gone."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[1]), int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def descendants(pid):
    """Every process below PID, as a dict of pid to start time."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = proc_stat(entry)
            if stat:
                children.setdefault(stat[0], []).append((int(entry), stat[1]))
    out, todo = {}, [pid]
    while todo:
        for child, started in children.get(todo.pop(), []):
            out[child] = started
            todo.append(child)
    return out


def wait_until(done, seconds, step=0.1):
    """Polls DONE until it holds or SECONDS pass; returns whether it held."""
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


def stop_process(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=20)


def reap_orphans(started_at):
    """Waits for the given processes (pid to start time) to end, then kills
    those that remain; a start time that differs means the pid was reused."""
    def alive():
        return [pid for pid, t in started_at.items() if (proc_stat(pid) or (0, None))[1] == t]
    if not wait_until(lambda: not alive(), 10):
        for pid in alive():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def tail(path, size=500):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-size:].strip()
    except OSError:
        return ""


def greets(host, port):
    """Whether an FTP server at HOST:PORT sends a 220 greeting."""
    try:
        with socket.create_connection((host, port), timeout=2) as s:
            return s.recv(4).startswith(b"220")
    except OSError:
        return False


@functools.lru_cache(maxsize=None)
def unverified_tls():
    """The clients' TLS context: the servers' certificate is made for the run."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


# ---- packages -------------------------------------------------------------------

class Unavailable(Exception):
    """A server that cannot run on this machine; it is reported and left out."""


def run(argv):
    """Runs a set-up command; raises Unavailable when it fails."""
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise Unavailable("%s: %s" % (" ".join(argv), r.stderr.strip()[-300:]))


def apt_get(args, cwd=None):
    """Runs apt-get ARGS (refreshing the package lists once when it cannot find
    a package); raises Unavailable when it fails."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    command = ["apt-get", "-q", "-o", "DPkg::Lock::Timeout=120"] + args
    try:
        r = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=900)
        if r.returncode != 0 and re.search(r"Unable to locate|404", r.stderr):
            subprocess.run(["apt-get", "-q", "update"], env=env, capture_output=True, timeout=900)
            r = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True,
                               timeout=900)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Unavailable("apt-get %s failed: %s" % (args[0], e))
    if r.returncode != 0:
        raise Unavailable("apt-get %s failed: %s" % (args[0], r.stderr.strip()[-300:]))
    return r.stdout


def apt_removals(package):
    """The installed packages that installing PACKAGE would remove."""
    out = apt_get(["install", "-s", "--no-install-recommends", package])
    return [line.split()[1] for line in out.splitlines() if line.startswith("Remv ")]


def apt_install(package):
    """Installs a Debian package without letting it start any daemon."""
    policy = "/usr/sbin/policy-rc.d"
    created = not os.path.exists(policy)
    if created:
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
    print("installing %s ..." % package, file=sys.stderr)
    try:
        apt_get(["install", "-y", "--no-install-recommends", package])
    finally:
        if created:
            os.remove(policy)


def apt_unpack(package, tmp):
    """Unpacks a Debian package's files below TMP without installing it, for a
    package that conflicts with an installed one; returns the unpacked root."""
    print("unpacking %s into %s ..." % (package, tmp), file=sys.stderr)
    apt_get(["download", package], cwd=tmp)
    debs = [f for f in os.listdir(tmp) if f.startswith(package + "_") and f.endswith(".deb")]
    if len(debs) != 1:
        raise Unavailable("apt-get download %s gave %s" % (package, debs))
    root = os.path.join(tmp, package + "-unpacked")
    try:
        subprocess.run(["dpkg-deb", "-x", os.path.join(tmp, debs[0]), root], check=True,
                       capture_output=True, timeout=120)
    except (OSError, subprocess.SubprocessError) as e:
        raise Unavailable("unpacking %s failed: %s" % (debs[0], e))
    return root, debs[0]


def build_vidave_serve(tls=False):
    """The Release vidave-serve of build-serve/, or with TLS (FTPS) of
    build-serve-tls/, built when needed."""
    build = os.path.join(REPO, "build-serve-tls" if tls else "build-serve")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DVIDAVE_TESTS=OFF"]
                       + (["-DVIDAVE_TLS=ON"] if tls else []),
                       check=True, stdout=subprocess.DEVNULL, timeout=600)
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        if "CMAKE_BUILD_TYPE:STRING=Release" not in f.read():
            raise SystemExit("%s is not a Release build; pass --vidave-serve" % build)
    subprocess.run(["cmake", "--build", build, "--target", "vidave-serve"], check=True,
                   stdout=subprocess.DEVNULL, timeout=1200)
    return os.path.join(build, "tools", "vidave-serve")


# ---- servers --------------------------------------------------------------------

CPU_GROUPS = "/sys/fs/cgroup/cpuacct"


def make_cpu_group(name):
    """A new CPU accounting group (cgroup v1 cpuacct) for one server, or None
    where the system has none or it cannot be made: it counts the CPU time
    of processes that ended without being waited for, which a forking
    server's own counts lose."""
    path = os.path.join(CPU_GROUPS, "vidave-bench-" + name)
    try:
        os.mkdir(path)
    except FileExistsError:
        pass
    except OSError:
        return None
    return path if os.path.exists(os.path.join(path, "cpuacct.usage")) else None


class Server:
    """One FTP server under test, a child process serving DATA at a place's
    address (PLACE.host) to its clients (PLACE.clients, a network, or None
    for loopback), started through PLACE.enter_server (processors, network
    namespace).

    A subclass names its programs, its Debian package and its command line;
    this class finds or installs the programs, starts the server, waits for
    its greeting, measures its memory and stops it with every process below."""
    name = package = None
    unpacked = None  # the package file, when the programs were unpacked from it
    needs_root = False
    prefix = ""  # the data folder as the server's clients see it
    credentials = ANONYMOUS
    forks = False  # whether every session is a process of its own below the server

    @staticmethod
    def programs(a):
        raise NotImplementedError

    @classmethod
    def installed(cls, programs):
        return all(os.access(p, os.X_OK) for p in programs)

    @classmethod
    def locate(cls, a, tmp):
        """The programs to run, installed from the server's package when they
        are missing; a package that conflicts with an installed one (Debian's
        FTP servers all do) is unpacked below TMP instead. Raises Unavailable
        when the programs cannot be had."""
        if cls.needs_root and os.geteuid() != 0:
            raise Unavailable("needs root")
        programs = cls.programs(a)
        if cls.installed(programs):
            return programs
        if os.geteuid() != 0:
            raise Unavailable("not installed, and installing %s needs root" % cls.package)
        conflicts = apt_removals(cls.package)
        if not conflicts:
            apt_install(cls.package)
        else:
            print("%s conflicts with %s" % (cls.package, ", ".join(conflicts)), file=sys.stderr)
            root, cls.unpacked = apt_unpack(cls.package, tmp)
            programs = [root + p for p in programs]
        if not cls.installed(programs):
            missing = [p for p in programs if not os.access(p, os.X_OK)] or programs
            raise Unavailable("%s gave no usable %s" % (cls.package, ", ".join(missing)))
        return programs

    def __init__(self, programs, data, tmp, a, place):
        self.proc = None
        self.cpu_group = make_cpu_group("%s-%s-%d" % (self.name, place.name, os.getpid()))
        self.host = place.host
        self.place = place
        self.files = os.path.join(tmp, "%s-%s" % (self.name, place.name))
        os.mkdir(self.files)
        self.out = os.path.join(self.files, "out")
        self.err = os.path.join(self.files, "err")
        try:
            self.start(programs, data, a)
        except BaseException:
            self.stop()
            raise

    def tls_identity(self):
        """The certificate and key files every server of a TLS place uses: one
        self-signed P-256 identity per run, made on first use."""
        tmp = os.path.dirname(self.files)
        cert, key = os.path.join(tmp, "tls-cert.pem"), os.path.join(tmp, "tls-key.pem")
        if not os.path.exists(cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                            "-subj", "/CN=bench", "-days", "30"], check=True,
                           capture_output=True, timeout=30)
        return cert, key

    def start(self, programs, data, a):
        self.port = free_port()
        self.spawn(self.command(programs, data, a))
        if not wait_until(lambda: self.running() and greets(self.host, self.port),
                          START_SECONDS, 0.05):
            self.fail("no greeting on %s:%d" % (self.host, self.port))

    def spawn(self, argv):
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         preexec_fn=self.enter, env=self.environment())

    def environment(self):
        """The server's environment (None: the harness's own)."""
        return None

    def enter(self):
        """Runs in the server's child process before it starts the server."""
        if self.cpu_group:
            with open(os.path.join(self.cpu_group, "cgroup.procs"), "w") as f:
                f.write("0")
        self.place.enter_server()

    def cpu_seconds(self):
        """CPU time of the server with every process it ever started: from
        its CPU accounting group where the system has one, else from the
        server process and the children it reaped."""
        if self.cpu_group:
            with open(os.path.join(self.cpu_group, "cpuacct.usage")) as f:
                return int(f.read()) / 1e9
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")

    def running(self):
        if self.proc.poll() is not None:
            self.fail("exited with status %d" % self.proc.returncode)
        return True

    def fail(self, why):
        raise RuntimeError("%s did not start: %s %s" % (self.name, why, tail(self.err)))

    def sessions_ended(self):
        return not self.forks or not descendants(self.proc.pid)

    def session_pss_kib(self):
        pids = descendants(self.proc.pid) if self.forks else [self.proc.pid]
        total = 0
        for pid in pids:
            try:
                total += pss_kib(pid)
            except OSError:
                pass  # the process ended while being read
        return total

    def stop(self):
        if self.proc is not None:
            # Only a child that has not been reaped keeps its pid, and with it
            # a sure list of the processes below it.
            below = descendants(self.proc.pid) if self.proc.poll() is None else {}
            stop_process(self.proc)
            reap_orphans(below)
        if self.cpu_group:
            wait_until(self.cpu_group_empty, START_SECONDS, 0.05)
            with contextlib.suppress(OSError):
                os.rmdir(self.cpu_group)
            self.cpu_group = None

    def cpu_group_empty(self):
        with open(os.path.join(self.cpu_group, "cgroup.procs")) as f:
            return not f.read().strip()


class Vidave(Server):
    name = "vidave"
    prefix = "/data"

    @classmethod
    def locate(cls, a, tmp):
        tls = "tls" in a.places or "tls-lan" in a.places
        try:
            return [a.vidave_serve or build_vidave_serve(tls)]
        except (OSError, subprocess.SubprocessError) as e:
            raise Unavailable("building vidave-serve failed: %s" % e)

    def command(self, programs, data, a):
        # vidave takes only loopback clients unless told which others to take.
        allow = ["--allow", self.place.clients] if self.place.clients else []
        if self.place.tls:
            cert, key = self.tls_identity()
            allow += ["--tls", "on", "--tls-key", key, "--tls-cert", cert]
        return [programs[0], "--bind", self.host, "--port", "0", "--anonymous", "on",
                "--option", "max_clients=1024", "--root", "data=" + data] + allow

    def start(self, programs, data, a):
        self.spawn(self.command(programs, data, a))
        if not wait_until(self.announced, START_SECONDS, 0.05):
            self.fail("no address announced: %r" % tail(self.out))

    def announced(self):
        """Whether vidave-serve printed its address; sets the port then."""
        self.running()
        m = re.match(r"serving ftp://%s:(\d+)/" % re.escape(self.host), tail(self.out))
        if m:
            self.port = int(m.group(1))
        return m is not None


class Vsftpd(Server):
    name = package = "vsftpd"
    needs_root = True
    forks = True

    @staticmethod
    def programs(a):
        return [a.vsftpd]

    def command(self, programs, data, a):
        empty = os.path.join(self.files, "empty")
        os.mkdir(empty, 0o555)
        conf = os.path.join(self.files, "vsftpd.conf")
        settings = {
            "listen": "YES", "listen_ipv6": "NO", "listen_address": self.host,
            "listen_port": str(self.port), "background": "NO",
            "anonymous_enable": "YES", "local_enable": "NO", "write_enable": "NO",
            "anon_upload_enable": "NO", "anon_mkdir_write_enable": "NO",
            "anon_root": data, "ftp_username": "ftp", "nopriv_user": "nobody",
            "secure_chroot_dir": empty, "max_clients": "0", "max_per_ip": "0",
            "dirmessage_enable": "NO", "xferlog_enable": "NO", "syslog_enable": "NO",
            "vsftpd_log_file": "/dev/null", "connect_from_port_20": "NO",
            "pasv_enable": "YES", "seccomp_sandbox": "NO", "isolate": "NO",
            "isolate_network": "NO", "idle_session_timeout": "600",
            "data_connection_timeout": "300", "delay_failed_login": "0",
        }
        if self.place.tls:
            cert, key = self.tls_identity()
            settings.update({
                "ssl_enable": "YES", "allow_anon_ssl": "YES", "rsa_cert_file": cert,
                "rsa_private_key_file": key, "ssl_sslv2": "NO", "ssl_sslv3": "NO",
                "ssl_tlsv1": "YES", "require_ssl_reuse": "NO", "ssl_ciphers": "HIGH",
            })
        with open(conf, "w") as f:
            f.writelines("%s=%s\n" % kv for kv in settings.items())
        os.chmod(conf, 0o600)
        return [programs[0], conf]


class PureFtpd(Server):
    """pure-ftpd with one virtual user (anonymous logins are off), chrooted
    into the data folder, without syslog; its user database lives in the
    server's own folder."""
    name = package = "pure-ftpd"
    needs_root = True
    forks = True
    credentials = ("bench", "benchpw")

    @staticmethod
    def programs(a):
        return [a.pure_ftpd, a.pure_pw]

    def command(self, programs, data, a):
        ftpd, pure_pw = programs
        passwd, pdb = os.path.join(self.files, "passwd"), os.path.join(self.files, "pdb")
        user, password = self.credentials
        self.tool([pure_pw, "useradd", user, "-u", "65534", "-g", "65534", "-d", data,
                   "-f", passwd], ("%s\n" % password) * 2)
        self.cheapen_hash(passwd, password)
        self.tool([pure_pw, "mkdb", pdb, "-f", passwd])
        clients = str(max(a.clients + [a.idle_sessions]) + 100)
        tls = ["-Y", "1", "-2", "%s,%s" % self.tls_identity()] if self.place.tls else []
        return [ftpd, "-f", "none", "-S", "%s,%d" % (self.host, self.port),
                "-l", "puredb:" + pdb, "-E", "-H", "-A",
                "-L", "%d:5" % max(200000, 2 * a.entries), "-c", clients, "-C", clients] + tls

    def cheapen_hash(self, passwd, password):
        """Swaps pure-pw's Argon2id hash, which costs seconds of CPU per login
        by design, for an MD5-crypt one, so that the sessions row measures
        session set-up as with the anonymous logins of the other servers."""
        md5 = self.tool(["openssl", "passwd", "-1", "-salt", "vidave00", password]).strip()
        with open(passwd) as f:
            user, _, rest = f.read().split(":", 2)
        with open(passwd, "w") as f:
            f.write("%s:%s:%s" % (user, md5, rest))

    def tool(self, argv, stdin=None):
        """Runs a set-up program; returns its output."""
        r = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            self.fail("%s: %s" % (" ".join(argv[:2]), (r.stdout + r.stderr).strip()[-300:]))
        return r.stdout


class Pyftpdlib(Server):
    """pyftpdlib's own command line (anonymous, read-only, one process), with
    its default cap of 512 connections lifted for the idle-session row and its
    log of every session quietened, as the other servers log nothing."""
    name = "pyftpdlib"
    package = "python3-pyftpdlib"
    LAUNCH = ("import logging, runpy, pyftpdlib.log, pyftpdlib.servers; "
              "pyftpdlib.servers.FTPServer.max_cons = 0; "
              "pyftpdlib.log.config_logging(level=logging.WARNING); "
              "runpy.run_module('pyftpdlib', run_name='__main__', alter_sys=True)")

    @staticmethod
    def programs(a):
        return [a.pyftpdlib_python]

    @classmethod
    def installed(cls, programs):
        try:
            return subprocess.run([programs[0], "-c", "import pyftpdlib"], timeout=30,
                                  stderr=subprocess.DEVNULL).returncode == 0
        except OSError:
            return False

    # With TLS: TLS_FTPHandler (it needs pyOpenSSL, Debian's python3-openssl)
    # with the same anonymous read-only root.
    LAUNCH_TLS = ("import logging, sys, pyftpdlib.log, pyftpdlib.servers; "
                  "from pyftpdlib.authorizers import DummyAuthorizer; "
                  "from pyftpdlib.handlers import TLS_FTPHandler; "
                  "host, port, root, cert, key = sys.argv[1:6]; "
                  "pyftpdlib.log.config_logging(level=logging.WARNING); "
                  "auth = DummyAuthorizer(); auth.add_anonymous(root); "
                  "TLS_FTPHandler.authorizer = auth; TLS_FTPHandler.certfile = cert; "
                  "TLS_FTPHandler.keyfile = key; pyftpdlib.servers.FTPServer.max_cons = 0; "
                  "pyftpdlib.servers.FTPServer((host, int(port)), TLS_FTPHandler).serve_forever()")

    @staticmethod
    def need_pyopenssl(python):
        """Installs Debian's python3-openssl where PYTHON cannot import it:
        TLS_FTPHandler needs it, and pyftpdlib's package does not bring it."""
        if subprocess.run([python, "-c", "import OpenSSL"], timeout=30,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return
        if os.geteuid() != 0:
            raise Unavailable("TLS_FTPHandler needs python3-openssl, and installing it needs root")
        apt_install("python3-openssl")

    def command(self, programs, data, a):
        if self.place.tls:
            self.need_pyopenssl(programs[0])
            return [programs[0], "-c", self.LAUNCH_TLS, self.host, str(self.port), data,
                    *self.tls_identity()]
        return [programs[0], "-c", self.LAUNCH, "-i", self.host, "-p", str(self.port),
                "-d", data]


SERVERS = ("vidave", "vsftpd", "pure-ftpd", "pyftpdlib")
SERVER_CLASSES = {cls.name: cls for cls in (Vidave, Vsftpd, PureFtpd, Pyftpdlib)}


def vidave_variant(name, base=Vidave):
    """A server class for another vidave-serve binary, measured beside
    vidave (the class BASE) under NAME (--variant)."""
    return type("Vidave_" + re.sub(r"\W", "_", name), (base,), {"name": name})


def locate_servers(a, tmp, classes=SERVER_CLASSES, variant=vidave_variant):
    """The class and programs of every server asked for (named in CLASSES),
    and of every vidave variant (--variant NAME=BINARY, a class made by
    VARIANT), and the servers left out with the reason."""
    found, left_out = [], []
    for name in a.servers:
        cls = classes[name]
        try:
            found.append((cls, cls.locate(a, tmp)))
        except (Unavailable, OSError, subprocess.SubprocessError) as e:
            left_out.append("%s (%s)" % (name, e))
            print("leaving out %s: %s" % (name, e), file=sys.stderr)
    for name, binary in a.variants:
        found.append((variant(name), [binary]))
    return found, left_out


def start_servers(found, data, tmp, a, place, servers):
    """Starts every located server at PLACE into SERVERS; returns what could
    not start there."""
    left_out = []
    for cls, programs in found:
        try:
            servers.append(cls(programs, data, tmp, a, place))
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            left_out.append("%s at %s (%s)" % (cls.name, place.name, e))
            print("leaving out %s at %s: %s" % (cls.name, place.name, e), file=sys.stderr)
    return left_out


def peers_line(classes):
    """The Debian packages of the peers that ran, with their versions."""
    parts = ["%s (unpacked)" % c.unpacked for c in classes if c.unpacked]
    packages = [c.package for c in classes if c.package and not c.unpacked]
    if packages:
        try:
            r = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}\n"] + packages,
                               capture_output=True, text=True, timeout=10)
            parts = r.stdout.split("\n")[:-1] + parts
        except OSError:
            pass
    return ", ".join(parts) or "none"
