// The tests' own network client (see client.h).
#include "client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "fixture.h"

#ifdef VIDAVE_TLS
#include <openssl/ssl.h>
#endif

// The steady clock does not jump when the system time is changed, so deadlines built on it hold.
long long client_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The condition is tested before the clock, so it runs at least once and can succeed even with ms
// at 0. It is polled about every 2 ms.
bool wait_until(const std::function<bool()> &done, int ms) {
  long long end = client_now_ms() + ms;
  while (!done()) {
    if (client_now_ms() > end) return false;
    usleep(2000);
  }
  return true;
}

// Counts the entries of the process's fd directory in /proc; pid 0 means this process. Returns -1
// if the directory cannot be opened, for example because the process is gone.
int open_fds(pid_t pid) {
  int n = 0;
  DIR *d = opendir(pid ? ("/proc/" + std::to_string(pid) + "/fd").c_str() : "/proc/self/fd");
  if (!d) return -1;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return pid ? n : n - 1;  // this process has the listing's own open too
}

// Both pointers view the same zeroed storage. IPv4 is tried first, then IPv6; text that is neither
// records a test failure and leaves the family at 0.
sockaddr_storage addr_of(const char *ip, int port) {
  sockaddr_storage ss{};
  auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
  auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET, ip, &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (inet_pton(AF_INET6, ip, &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    ADD_FAILURE() << "bad test address " << ip;
  }
  return ss;
}

// bind and connect want the size of the actual address type, not of the larger storage. Any family
// other than AF_INET is taken as IPv6.
socklen_t len_of(const sockaddr_storage &ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Asks the kernel for the local port, which is how to learn the number after binding to port 0.
int port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &l);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

// Returns a connected socket in its original blocking mode, or -1. The wait for the connection is
// limited to kWaitMs.
int tcp_connect(const char *ip, int port, const char *from, int rcvbuf) {
  sockaddr_storage to = addr_of(ip, port);
  int fd = socket(to.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The buffer size must be set before connecting, because TCP settles window scaling during the
  // handshake.
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (from) {
    // Port 0 fixes only the source address and lets the kernel pick the port.
    sockaddr_storage src = addr_of(from, 0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), len_of(src)) != 0) {
      close(fd);
      return -1;
    }
  }
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = connect(fd, reinterpret_cast<sockaddr *>(&to), len_of(to));
  if (rc != 0 && errno == EINPROGRESS) {
    // The socket becomes writable whether the attempt succeeded or failed, so SO_ERROR decides.
    // err starts at -1, which makes a timeout count as failure.
    pollfd p{fd, POLLOUT, 0};
    int err = -1;
    socklen_t el = sizeof err;
    if (poll(&p, 1, kWaitMs) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    rc = err == 0 ? 0 : -1;
  }
  fcntl(fd, F_SETFL, fl);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int set_nonblocking(int fd) { return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Counts this process's open sockets that are not in mine. *unflagged receives how many of them
// lack O_NONBLOCK or close-on-exec; a socket lacking both counts once.
int sockets_besides(const std::vector<int> &mine, int *unflagged) {
  DIR *d = opendir("/proc/self/fd");
  int n = 0;
  *unflagged = 0;
  while (dirent *e = d ? readdir(d) : nullptr) {
    int fd = atoi(e->d_name);
    char link[64] = {};
    // Skips the dot entries, the listing's own descriptor, the caller's sockets and whatever is
    // not a socket. readlink adds no terminator, so the zeroed buffer keeps one byte spare.
    if (e->d_name[0] == '.' || fd == dirfd(d) ||
        std::find(mine.begin(), mine.end(), fd) != mine.end() ||
        readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), link, sizeof link - 1) <= 0 ||
        strncmp(link, "socket:", 7) != 0)
      continue;
    n++;
    if (!(fcntl(fd, F_GETFL) & O_NONBLOCK) || !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++*unflagged;
  }
  if (d) closedir(d);
  return n;
}

int tcp_listen(const char *ip, int port) {
  sockaddr_storage ss = addr_of(ip, port);
  int fd = socket(ss.ss_family, SOCK_STREAM, 0);
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len_of(ss)) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Polling first puts a limit on the wait, since accept on a blocking socket could hang the test.
int accept_within(int lfd, int ms) {
  pollfd p{lfd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept(lfd, nullptr, nullptr);
}

// The limit covers the whole read, not each piece. A timeout or reset is marked after the bytes
// received so far, so a comparison with the expected data fails and shows why.
std::string read_to_eof(int fd, int ms) {
  std::string out;
  long long end = client_now_ms() + ms;
  char b[65536];
  for (;;) {
    int left = static_cast<int>(end - client_now_ms());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) != 1) return out + "<timeout>";
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n < 0 && errno == ECONNRESET) return out + "<reset>";
    if (n <= 0) return out;
    out.append(b, static_cast<size_t>(n));
  }
}

// Reads in two phases: for paced_ms it takes at most 1024 bytes about every 10 ms, so 1000 ms
// yields roughly 100 KB at most. Then, if to_eof is set, it drains at full speed for up to kWaitMs
// more.
paced_read read_paced(int fd, int paced_ms, bool to_eof) {
  constexpr int kPaceUs = 10000, kPieceBytes = 1024;
  paced_read r;
  r.last_read_ms = client_now_ms();
  const long long paced_end = r.last_read_ms + paced_ms, end = paced_end + kWaitMs;
  char b[65536];
  for (long long now = r.last_read_ms; !r.ended && now < (to_eof ? end : paced_end);) {
    const bool paced = now < paced_end;
    pollfd p{fd, POLLIN, 0};
    if (!paced) poll(&p, 1, static_cast<int>(end - now));
    // The paced phase does not poll, so recv must not block; finding no data gives EAGAIN, which
    // does not end the loop.
    ssize_t n = recv(fd, b, paced ? kPieceBytes : sizeof b, MSG_DONTWAIT);
    now = client_now_ms();
    // Attempts that found nothing also move last_read_ms, so in the paced phase the gap shows
    // delays of this reader, not silence from the sender.
    r.longest_gap_ms = std::max(r.longest_gap_ms, now - r.last_read_ms);
    r.last_read_ms = now;
    r.ended = n == 0 || (n < 0 && errno != EAGAIN);
    if (n > 0) r.data.append(b, static_cast<size_t>(n));
    if (paced) usleep(kPaceUs);
  }
  return r;
}

void close_hard(int fd) {
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

std::string http_exchange(int port, const std::string &request) {
  const int fd = tcp_connect("127.0.0.1", port);
  if (fd < 0) return "";
  std::string got;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size()))
    got = read_to_eof(fd);
  close_hard(fd);
  return got;
}

int free_port_range(int len) {
  for (int lo = 61000; lo + len <= 65535; lo += len) {
    std::vector<int> held;
    for (int p = lo; p < lo + len; p++) {
      sockaddr_storage ss = addr_of("127.0.0.1", p);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len_of(ss)) != 0) {
        close(fd);
        break;
      }
      held.push_back(fd);
    }
    bool all = static_cast<int>(held.size()) == len;
    // The sockets are released in either case, so the caller can bind the ports itself.
    for (int fd : held) close(fd);
    if (all) return lo;
  }
  return -1;
}

// *in keeps bytes beyond the line for the next call, so one connection needs one lasting buffer.
// With "\r\n" as eol, "220 hi\r\n331" returns "220 hi" and leaves "331".
std::string read_line(int fd, std::string *in, const char *eol, int ms) {
  const size_t eol_len = strlen(eol);
  long long end = client_now_ms() + ms;
  for (;;) {
    size_t at = in->find(eol);
    if (at != std::string::npos) {
      std::string l = in->substr(0, at);
      in->erase(0, at + eol_len);
      return l;
    }
    int left = static_cast<int>(end - client_now_ms());
    pollfd p{fd, POLLIN, 0};
    // A partial line stays in *in after a timeout, so a later call can still complete it.
    if (left <= 0 || poll(&p, 1, left) != 1) return "<timeout>";
    char b[4096];
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return "<closed>";
    in->append(b, static_cast<size_t>(n));
  }
}

// ----- Client ------------------------------------------------------------------

Client::Client(int port, const char *ip, int rcvbuf)
    : fd(tcp_connect(ip, port, nullptr, rcvbuf)), host(ip) {}

Client::~Client() {
  if (fd >= 0) close(fd);
}

void Client::send_line(const std::string &line) {
  std::string s = line + "\r\n";
  // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE and
  // kill the test process.
  send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// "220 ok" ends a reply, while "220-ok" announces more lines. Markers such as "<timeout>" and
// "<closed>" also count as final; otherwise the loops in reply and full_reply would never stop on
// a dead connection.
bool Client::final_line(const std::string &l) {
  return l[0] == '<' || (l.size() >= 4 && isdigit(static_cast<unsigned char>(l[0])) && l[3] == ' ');
}

// Skips continuation lines and returns just the last one. The limit applies to each line, not to
// the whole reply.
std::string Client::reply(int ms) {
  for (;;) {
    std::string l = line(ms);
    if (final_line(l)) return l;
  }
}

std::string Client::full_reply(const std::string &c) {
  send_line(c);
  std::string all;
  for (;;) {
    std::string l = line();
    all += l + "\n";
    if (final_line(l)) return all;
  }
}

std::string Client::cmd(const std::string &c) {
  send_line(c);
  return reply();
}

// Needs a fresh connection, since it reads the greeting first. Each command is sent only if the
// step before gave the expected code.
bool Client::login() {
  return reply().rfind("220 ", 0) == 0 && cmd("USER anonymous").rfind("331 ", 0) == 0 &&
         cmd("PASS guest").rfind("230 ", 0) == 0;
}

int Client::pasv() {
  std::string r = cmd("PASV");
  unsigned a, b, c, d, p1, p2;
  if (sscanf(r.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", &a, &b, &c, &d, &p1,
             &p2) != 6) {
    ADD_FAILURE() << r;
    return -1;
  }
  // The port arrives as two bytes, high one first: 195 and 80 give 195 * 256 + 80 = 50000.
  return static_cast<int>(p1 * 256 + p2);
}

// The caller owns the returned data socket. The reply that closes the transfer is still unread on
// the control connection and must be taken before the next command.
int Client::start_retr(const std::string &path, int rcvbuf) {
  int d = tcp_connect(host.c_str(), pasv(), nullptr, rcvbuf);
  if (d < 0) {
    ADD_FAILURE() << "no data connection for RETR " << path;
    return -1;
  }
  std::string head = cmd("RETR " + path);
  if (head.rfind("150 ", 0) != 0) {
    ADD_FAILURE() << "RETR " << path << ": " << head;
    close(d);
    return -1;
  }
  return d;
}

std::string Client::download(const std::string &path) {
  int port = pasv();
  int d = tcp_connect(host.c_str(), port);
  if (d < 0) return "<no data connection>";
  std::string head = cmd("RETR " + path);
  std::string data = read_to_eof(d);
  close(d);
  // The closing reply is read after the data has been drained, as the server sends it once the
  // transfer is over. If either reply is unexpected, both are returned in place of the data.
  std::string tail = reply();
  if (head.rfind("150 ", 0) != 0 || tail != "226 Transfer complete.") return head + " | " + tail;
  return data;
}

// ----- Child -------------------------------------------------------------------

Child::Child(const std::function<std::string(int report, int told)> &fn) {
  // up carries text from the child to the parent; down carries nothing but its own closing, which
  // tells the child to finish.
  int up[2], down[2];
  if (pipe2(up, O_CLOEXEC) != 0) return;
  if (pipe2(down, O_CLOEXEC) != 0) {
    close(up[0]);
    close(up[1]);
    return;
  }
  pid = fork();
  if (pid == 0) {
    close(up[0]);
    // If the child kept its copy of this write end, it would never see end of file when the parent
    // closes its own.
    close(down[1]);
    std::string result = fn(up[1], down[0]) + "\n";
    ssize_t n = write(up[1], result.data(), result.size());
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(n == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  // With this copy left open, reading from the child would not reach end of file after the child
  // exits.
  close(up[1]);
  close(down[0]);
  from_child = up[0];
  to_child = down[1];
}
Child::~Child() {
  // The child is told first, so that one waiting for the signal can leave by itself. It is killed
  // only after 2 * kWaitMs, and is reaped either way so that no zombie remains.
  tell_done();
  if (from_child >= 0) close(from_child);
  if (pid <= 0) return;
  int status;
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 2 * kWaitMs)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

void Child::tell_done() {
  if (to_child >= 0) close(to_child);
  // Resetting the descriptor makes a second call harmless, which matters because the destructor
  // calls this again.
  to_child = -1;
}

void report(int fd, const std::string &text) {
  std::string l = text + "\n";
  ssize_t n = write(fd, l.data(), l.size());
  (void)n;
}

long long cpu_ms_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  unsigned long utime = 0, stime = 0;
  // After the name: state, then 10 numbers, then user and system time.
  if (sscanf(stat.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
             &stime) != 2)
    return -1;
  return static_cast<long long>(utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

#ifdef VIDAVE_TLS
TlsLink::TlsLink(int fd) {
  timeval bound{kWaitMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  ctx = SSL_CTX_new(TLS_client_method());
  ssl = ctx ? SSL_new(ctx) : nullptr;
  up = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
}

TlsLink::~TlsLink() {
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

void TlsLink::send_line(const std::string &line) {
  const std::string l = line + "\r\n";
  if (!up || SSL_write(ssl, l.data(), static_cast<int>(l.size())) <= 0)
    ADD_FAILURE() << "cannot send " << line;
}

std::string TlsLink::line() {
  for (;;) {
    const size_t eol = in.find("\r\n");
    if (eol != std::string::npos) {
      std::string l = in.substr(0, eol);
      in.erase(0, eol + 2);
      return l;
    }
    char buf[4096];
    const int n = up ? SSL_read(ssl, buf, sizeof buf) : 0;
    if (n <= 0) return "<closed>";
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string TlsLink::reply() {
  for (;;) {
    std::string l = line();
    if (Client::final_line(l)) return l;
  }
}

std::string TlsLink::cmd(const std::string &c) {
  send_line(c);
  return reply();
}

int TlsLink::epsv() {
  std::string r = cmd("EPSV");
  unsigned port;
  if (sscanf(r.c_str(), "229 Entering Extended Passive Mode (|||%u|)", &port) != 1) {
    ADD_FAILURE() << r;
    return -1;
  }
  return static_cast<int>(port);
}

size_t TlsLink::drain(size_t after, const std::function<void()> &at) {
  size_t got = 0;
  bool ran = !at;
  char buf[1 << 14];
  for (int n; up && (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
    got += static_cast<size_t>(n);
    if (!ran && got >= after) {
      ran = true;
      at();
    }
  }
  return got;
}
#endif
