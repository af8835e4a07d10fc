"""The HTTP servers that bench/http_harness.py measures, beside vidave's HTTP
front end: how each is found or installed, configured and started where a
place says. Finding, installing, CPU accounting and stopping are those of
bench/peers.py.

Every server runs with its own defaults (for nginx and Apache those of
Debian's shipped configuration), tuned only as its documentation recommends
for static files: sendfile on (nginx's `sendfile on` with `tcp_nopush on`,
Apache's `EnableSendfile On`; lighttpd, Caddy and rclone send files with
sendfile by default). Each logs only errors, into its own folder. What a
server can do for a row is in DOES; a row that needs something a server lacks
shows that in the server's cell.
"""
import contextlib
import os
import socket
import ssl
import subprocess

import peers
from peers import Unavailable, free_port, unverified_tls, wait_until

# What a row may need, and what the cell of a server that lacks it says.
FILES, INDEX, JSON, PROPFIND, ZIP, HTTPS = "files", "index", "JSON", "PROPFIND", "ZIP", "HTTPS"
MISSING = {FILES: "n/a", INDEX: "no index", JSON: "no JSON listing", PROPFIND: "no PROPFIND",
           ZIP: "no ZIP", HTTPS: "no HTTPS"}
STATIC = frozenset((FILES, INDEX, HTTPS))


def free_ports(count, host="127.0.0.1"):
    """COUNT distinct ports free at the moment of the call."""
    with contextlib.ExitStack() as held:
        socks = [held.enter_context(socket.socket()) for _ in range(count)]
        for s in socks:
            s.bind((host, 0))
        return [s.getsockname()[1] for s in socks]


def http_status(host, port, target, tls=False, timeout=2):
    """The status code a server at HOST:PORT gives to HEAD TARGET, or None
    when it gives no HTTP answer."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            if tls:
                s = unverified_tls().wrap_socket(s)
            s.sendall(("HEAD %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                       % (target, host, port)).encode())
            head = s.recv(64)
    except (OSError, ssl.SSLError):
        return None
    if not head.startswith(b"HTTP/1.") or len(head) < 12:
        return None
    return int(head[9:12])


class HttpServer(peers.Server):
    """One HTTP server under test, serving the data folder at PREFIX of its
    URL space; JSON_QUERY and JSON_HEADERS ask it for a folder's listing as
    JSON, DAV_PREFIX (None: PREFIX) is where it answers PROPFIND."""
    does = STATIC
    json_query, json_headers = "", ()
    dav_prefix = None
    program = None  # the server's program
    MODULES = {}  # module files of other packages that the server loads, and their packages

    @classmethod
    def programs(cls, a):
        return [cls.program]

    @classmethod
    def locate(cls, a, tmp):
        programs = super().locate(a, tmp)
        for module, package in cls.MODULES.items():
            if not os.path.exists(module):
                peers.apt_install(package)
        return programs

    def start(self, programs, data, a):
        self.port = free_port()
        self.spawn(self.command(programs, data, a))
        self.await_answer(self.place.tls)

    def await_answer(self, tls):
        if not wait_until(lambda: self.running() and self.answers(tls), peers.START_SECONDS,
                          0.05):
            self.fail("no HTTP answer on %s:%d" % (self.host, self.port))

    def answers(self, tls):
        return http_status(self.host, self.port, "/", tls) is not None

    def lacks(self, need):
        """What of NEED (and of HTTPS, at a TLS place) this server cannot do,
        as its cell in the row says it; None when it can do all."""
        for feature in (need, HTTPS if self.place.tls else None):
            if feature and feature not in self.does:
                return MISSING[feature]
        return None

    def url(self, path, prefix=None):
        return "%s://%s:%d%s/%s" % ("https" if self.place.tls else "http", self.host, self.port,
                                    self.prefix if prefix is None else prefix, path)

    def json_target(self, folder):
        """The URL and request headers of FOLDER's listing as JSON."""
        return self.url(folder + "/") + self.json_query, self.json_headers

    def dav_url(self, folder):
        return self.url(folder + "/", self.dav_prefix)

    def config(self, name, text):
        """Writes a configuration file into the server's folder; returns its path."""
        path = os.path.join(self.files, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class VidaveHttp(peers.Vidave, HttpServer):
    """vidave-serve with --http on a free port beside its FTP port. What the
    build serves is asked at start: HTTPS on the HTTP port (at a TLS place)
    and ?zip."""
    json_query = "?json"

    @classmethod
    def locate(cls, a, tmp):
        try:
            return [a.vidave_serve or peers.build_vidave_serve(a.https)]
        except (OSError, subprocess.SubprocessError) as e:
            raise Unavailable("building vidave-serve failed: %s" % e)

    def command(self, programs, data, a):
        # Both ports chosen here: an ephemeral FTP port could be the one just
        # freed for HTTP.
        argv = super().command(programs, data, a)
        ftp, self.http_port = free_ports(2)
        argv[argv.index("--port") + 1] = str(ftp)
        return argv + ["--http", str(self.http_port)]

    def start(self, programs, data, a):
        super().start(programs, data, a)
        self.port = self.http_port
        self.await_answer(False)
        does = {FILES, INDEX, JSON, PROPFIND}
        if self.place.tls and self.answers(True):
            does.add(HTTPS)
        if http_status(self.host, self.port, self.prefix + "/?zip", HTTPS in does) == 200:
            does.add(ZIP)
        self.does = frozenset(does)


class Nginx(HttpServer):
    """nginx with Debian's defaults (worker_processes auto, 768 connections
    per worker, sendfile and tcp_nopush on), autoindex on, the same folder as
    JSON at /json/ and with Debian's WebDAV module (dav-ext) at /dav/."""
    name = package = "nginx"
    does = STATIC | {JSON, PROPFIND}
    dav_prefix = "/dav"
    DAV_MODULE = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"
    MODULES = {DAV_MODULE: "libnginx-mod-http-dav-ext"}
    program = "/usr/sbin/nginx"

    def command(self, programs, data, a):
        tls = ""
        if self.place.tls:
            tls = "ssl_certificate %s; ssl_certificate_key %s;" % self.tls_identity()
        temp = "".join("%s_temp_path %s/%s;" % (k, self.files, k)
                       for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = self.config("nginx.conf", """
daemon off; worker_processes auto; pid %(dir)s/nginx.pid; error_log %(dir)s/error.log;
load_module %(dav)s;
events { worker_connections 768; }
http {
  include /etc/nginx/mime.types; default_type application/octet-stream;
  sendfile on; tcp_nopush on; access_log off; %(temp)s
  server {
    listen %(host)s:%(port)d%(ssl)s; %(tls)s
    root %(data)s; autoindex on;
    location /json/ { alias %(data)s/; autoindex on; autoindex_format json; }
    location /dav/ { alias %(data)s/; dav_ext_methods PROPFIND OPTIONS; }
  }
}
""" % dict(dir=self.files, dav=self.DAV_MODULE, temp=temp, host=self.host, port=self.port,
           ssl=" ssl" if self.place.tls else "", tls=tls, data=data))
        return [programs[0], "-c", conf, "-e", os.path.join(self.files, "error.log")]

    def json_target(self, folder):
        return self.url(folder + "/", "/json"), ()


class Lighttpd(HttpServer):
    """lighttpd with its defaults (sendfile is its network back end on
    Linux), directory listings on and its WebDAV module read-only."""
    name = package = "lighttpd"
    does = STATIC | {PROPFIND}
    MODULES = {"/usr/lib/lighttpd/mod_webdav.so": "lighttpd-mod-webdav",
               "/usr/lib/lighttpd/mod_openssl.so": "lighttpd-mod-openssl"}
    program = "/usr/sbin/lighttpd"

    def command(self, programs, data, a):
        tls = ""
        if self.place.tls:
            tls = 'ssl.engine = "enable"\nssl.pemfile = "%s"\nssl.privkey = "%s"\n' % (
                self.tls_identity())
        conf = self.config("lighttpd.conf", """
server.modules = ("mod_dirlisting", "mod_webdav", "mod_openssl")
server.document-root = "%s"
server.bind = "%s"
server.port = %d
server.errorlog = "%s/error.log"
dir-listing.activate = "enable"
webdav.activate = "enable"
webdav.is-readonly = "enable"
include_shell "/usr/share/lighttpd/create-mime.conf.pl"
%s""" % (data, self.host, self.port, self.files, tls))
        return [programs[0], "-D", "-f", conf]


class Caddy(HttpServer):
    """Caddy's file_server with browse (its listing, as JSON when asked with
    Accept: application/json); no admin endpoint and no automatic HTTPS, the
    run's certificate at a TLS place."""
    name = package = "caddy"
    does = STATIC | {JSON}
    json_headers = ("Accept: application/json",)
    program = "/usr/bin/caddy"

    def command(self, programs, data, a):
        tls = "tls %s %s" % self.tls_identity() if self.place.tls else ""
        conf = self.config("Caddyfile", """{
  admin off
  auto_https off
  default_sni bench
}
%s://%s:%d {
  root * %s
  file_server browse
  %s
}
""" % ("https" if self.place.tls else "http", self.host, self.port, data, tls))
        return [programs[0], "run", "--adapter", "caddyfile", "--config", conf]

    def environment(self):
        # Caddy keeps its state below HOME and the XDG folders: the server's folder.
        return dict(os.environ, **{k: self.files
                                   for k in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME")})


class Apache(HttpServer):
    """Apache httpd with its compiled-in defaults (the event MPM), a config
    of its own that loads what serving the folder needs: mod_autoindex for
    listings, mod_dav with mod_dav_fs for PROPFIND (every other method
    refused), mod_ssl at a TLS place; EnableSendfile On."""
    name, package = "apache", "apache2"
    does = STATIC | {PROPFIND}
    LOADED = ("mpm_event", "authz_core", "dir", "autoindex", "mime", "dav", "dav_fs",
              "socache_shmcb", "ssl")
    program = "/usr/sbin/apache2"

    def command(self, programs, data, a):
        modules = "".join("LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so\n" % (m, m)
                          for m in self.LOADED)
        tls = ""
        if self.place.tls:
            tls = "SSLEngine on\nSSLCertificateFile %s\nSSLCertificateKeyFile %s\n" % (
                self.tls_identity())
        conf = self.config("apache2.conf", """%(modules)s
DefaultRuntimeDir %(dir)s
PidFile %(dir)s/apache2.pid
Mutex file:%(dir)s default
ErrorLog %(dir)s/error.log
User nobody
Group nogroup
ServerName %(host)s
Listen %(host)s:%(port)d
TypesConfig /etc/mime.types
EnableSendfile On
DavLockDB %(dir)s/davlock
DocumentRoot %(data)s
<Directory %(data)s>
  Options Indexes
  AllowOverride None
  Require all granted
  Dav On
  <LimitExcept GET HEAD OPTIONS PROPFIND>
    Require all denied
  </LimitExcept>
</Directory>
%(tls)s""" % dict(modules=modules, dir=self.files, host=self.host, port=self.port, data=data,
                  tls=tls))
        return [programs[0], "-f", conf, "-DFOREGROUND"]


class PythonHttp(HttpServer):
    """Python's http.server (one thread per connection, HTTP/1.0) run by
    Debian's /usr/bin/python3; at a TLS place its server socket wrapped with
    the run's certificate."""
    name = "python"
    LAUNCH_TLS = ("import functools, http.server, ssl, sys; "
                  "host, port, root, cert, key = sys.argv[1:6]; "
                  "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key); "
                  "handler = functools.partial(http.server.SimpleHTTPRequestHandler, "
                  "directory=root); "
                  "s = http.server.ThreadingHTTPServer((host, int(port)), handler); "
                  "s.socket = ctx.wrap_socket(s.socket, server_side=True); s.serve_forever()")
    program = "/usr/bin/python3"

    def command(self, programs, data, a):
        if self.place.tls:
            return [programs[0], "-c", self.LAUNCH_TLS, self.host, str(self.port), data,
                    *self.tls_identity()]
        return [programs[0], "-m", "http.server", "--bind", self.host, "--directory", data,
                str(self.port)]


class Rclone(HttpServer):
    """rclone serve http (listings, files), read-only, the run's certificate
    at a TLS place; no configuration file."""
    name, package = "rclone-http", "rclone"
    kind = "http"
    program = "/usr/bin/rclone"

    def command(self, programs, data, a):
        tls = ["--cert", self.tls_identity()[0], "--key", self.tls_identity()[1]] \
            if self.place.tls else []
        return [programs[0], "serve", self.kind, data, "--addr", "%s:%d" % (self.host, self.port),
                "--read-only", "--config", "/dev/null"] + tls


class RcloneWebdav(Rclone):
    """rclone serve webdav, read-only, for the PROPFIND row."""
    name, kind = "rclone-webdav", "webdav"
    does = frozenset((PROPFIND, HTTPS))


SERVERS = ("vidave", "nginx", "lighttpd", "caddy", "apache", "python", "rclone-http",
           "rclone-webdav")
SERVER_CLASSES = {cls.name: cls for cls in (VidaveHttp, Nginx, Lighttpd, Caddy, Apache,
                                            PythonHttp, Rclone, RcloneWebdav)}


def variant(name):
    """A server class for another vidave-serve binary (--variant)."""
    return peers.vidave_variant(name, VidaveHttp)
