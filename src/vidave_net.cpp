// The network server: the server record, threads and clocks, the lifecycle
// exports with the acceptor, and the socket implementation of the session
// transport. Every socket call of the library is in this file.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include "vidave_ftpcodes.h"
#include "vidave_internal.h"

// ===== Server state, threads and clocks =====================================

tw_server g;

#ifdef VIDAVE_TESTING
int tw_test_fail_threads = 0;
int tw_test_start_delay_ms = 0;
int tw_test_accept_pause_ms = 0;
#endif

namespace {

// Handed to a new thread; the thread frees it before running fn.
struct thr_start {
  void (*fn)(void *);
  void *arg;
};

// sendfile cannot carry MSG_NOSIGNAL, so a data connection whose peer has
// gone could raise SIGPIPE and end the host process. The library's own
// threads keep that signal blocked: one raised by their call stays pending
// on that thread alone and is dropped when it ends. No handler is touched.
void block_sigpipe(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void *thr_tramp(void *p) {
  thr_start st = *static_cast<thr_start *>(p);
  free(p);
  block_sigpipe();
  st.fn(st.arg);
  return nullptr;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

namespace {

// pthread_create's result; test builds can make creation fail on demand.
int create_thread(tw_thread_t *t, thr_start *st) {
#ifdef VIDAVE_TESTING
  if (__atomic_load_n(&tw_test_fail_threads, __ATOMIC_RELAXED)) return EAGAIN;
#endif
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  // A thread keeps the default size should the system refuse this one.
  pthread_attr_setstacksize(&attr, TW_THREAD_STACK);
  rc = pthread_create(t, &attr, thr_tramp, st);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

int tw_thread_start(tw_thread_t *t, void (*fn)(void *), void *arg) {
  thr_start *st = static_cast<thr_start *>(tw_malloc(sizeof(thr_start)));
  if (!st) return -1;
  st->fn = fn;
  st->arg = arg;
  if (create_thread(t, st) != 0) {
    free(st);
    return -1;
  }
  return 0;
}

void tw_thread_join(tw_thread_t t) { pthread_join(t, nullptr); }

namespace {

long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

long long tw_now_ms(void) { return now_us() / 1000; }

long long tw_unix_now(void) { return static_cast<long long>(time(nullptr)); }

int tw_server_stopping(void) { return g.stopping.load(std::memory_order_acquire); }

// ===== Socket helpers ========================================================

namespace {

sockaddr *sa(sockaddr_storage *ss) { return reinterpret_cast<sockaddr *>(ss); }
const sockaddr *sa(const sockaddr_storage *ss) { return reinterpret_cast<const sockaddr *>(ss); }

void set_int_opt(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// The system had no descriptor (or no memory) for a new socket: the
// process's or the system's table is full. A connection that could not be
// accepted stays queued, so an accept tried again at once fails the same
// way; the caller waits a slice first.
bool out_of_descriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

void close_fd(sock_t *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

sock_ctx *ctx_of(void *c) { return static_cast<sock_ctx *>(c); }

// The clock value MS milliseconds from now.
long long deadline_in(long long ms) { return tw_now_ms() + ms; }

bool deadline_passed(long long deadline) { return tw_now_ms() > deadline; }

// The milliseconds left until DEADLINE; 0 once it has passed.
int ms_until(long long deadline) { return static_cast<int>(std::max(0LL, deadline - tw_now_ms())); }

// The deadline of a transport operation: the data time-out from its start.
long long deadline_of(const sock_ctx *x) { return deadline_in(x->s->o.data_timeout_ms); }

// The deadline of a control write or of the control connection's handshake:
// before login no later than the login limit either, so that a client that
// never logs in cannot hold its session past that limit in a handshake or
// in a reply it does not read.
long long ctrl_deadline_of(const sock_ctx *x) {
  const long long own = deadline_of(x);
  if (x->s->logged_in) return own;
  return std::min(own, static_cast<long long>(x->s->greeted_ms) + x->s->o.login_timeout_ms);
}

// A data wait gives up once its deadline has passed or the server stops.
bool data_wait_over(long long deadline) {
  return deadline_passed(deadline) || tw_server_stopping();
}

// Waits in slices until FD reports one of the events EV: true once it does;
// false when a poll fails, or after a slice without them once DEADLINE has
// passed or the server stops.
bool await_fd(int fd, short ev, long long deadline) {
  for (;;) {
    const int r = wait_fd(fd, ev, TW_SLICE_MS);
    if (r > 0) return true;
    if (r < 0 || data_wait_over(deadline)) return false;
  }
}

}  // namespace

void tune(int fd) { set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

// Every socket of the library is non-blocking and closed on exec from its
// first moment: a host that forks and executes a program on another thread
// can never pass one on, and no extra calls are needed to set the flags.
int new_socket(int fam) { return socket(fam, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

int accept_socket(int listener, struct sockaddr_storage *from, socklen_t *len) {
  return accept4(listener, sa(from), len, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int sa_to_ip(const struct sockaddr_storage *ss, tw_ip *ip, int *port) {
  memset(ip, 0, sizeof *ip);
  if (ss->ss_family == AF_INET) {
    const sockaddr_in *s4 = reinterpret_cast<const sockaddr_in *>(ss);
    ip->fam = 4;
    memcpy(ip->a, &s4->sin_addr, 4);
    if (port) *port = ntohs(s4->sin_port);
    return 0;
  }
  if (ss->ss_family == AF_INET6) {
    const sockaddr_in6 *s6 = reinterpret_cast<const sockaddr_in6 *>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      ip->fam = 4;
      memcpy(ip->a, s6->sin6_addr.s6_addr + 12, 4);
    } else {
      ip->fam = 6;
      memcpy(ip->a, s6->sin6_addr.s6_addr, 16);
    }
    if (port) *port = ntohs(s6->sin6_port);
    return 0;
  }
  return -1;
}

// FAM is AF_INET or AF_INET6; a family-4 address in an AF_INET6 socket
// address becomes its IPv4-mapped form.
void ip_to_sa(const tw_ip *ip, int port, int fam, struct sockaddr_storage *ss) {
  memset(ss, 0, sizeof *ss);
  if (fam == AF_INET) {
    sockaddr_in *s4 = reinterpret_cast<sockaddr_in *>(ss);
    s4->sin_family = AF_INET;
    memcpy(&s4->sin_addr, ip->a, 4);
  } else {
    sockaddr_in6 *s6 = reinterpret_cast<sockaddr_in6 *>(ss);
    s6->sin6_family = AF_INET6;
    if (ip->fam == 4) {
      s6->sin6_addr.s6_addr[10] = 0xff;
      s6->sin6_addr.s6_addr[11] = 0xff;
      memcpy(s6->sin6_addr.s6_addr + 12, ip->a, 4);
    } else {
      memcpy(s6->sin6_addr.s6_addr, ip->a, 16);
    }
  }
  sa_set_port(ss, port);
}

void sa_set_port(struct sockaddr_storage *ss, int port) {
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (ss->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(ss)->sin6_port = p;
  else
    reinterpret_cast<sockaddr_in *>(ss)->sin_port = p;
}

socklen_t sa_len(const struct sockaddr_storage *ss) {
  return ss->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

int wait_fd(int fd, int ev, int timeout_ms) {
  pollfd p{fd, static_cast<short>(ev), 0};
  int r;
  while ((r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return r;
}

namespace {

// A passive listener serves one connection; the system queues up to one
// more than the backlog. Connections from other addresses are taken off the
// queue and closed as they arrive, but a few can come between two wake-ups
// of the session, or while it carries out a command: the room for them
// keeps the client's own connection from being dropped behind them.
enum { PASV_BACKLOG = 16, PASV_QUEUE_MAX = PASV_BACKLOG + 1 };

// Closes a passive listener without resetting the connections in its queue:
// a client that connected before the command that needed the connection
// failed reads an orderly end of stream, and its session goes on.
void close_pasv_listener(sock_t *l) {
  if (*l < 0) return;
  for (int k = 0; k < PASV_QUEUE_MAX; k++) {
    int fd = accept_socket(*l, nullptr, nullptr);
    if (fd < 0) break;
    close(fd);
  }
  close_fd(l);
}

}  // namespace

void close_data(sock_ctx *x) {
  tls_conn_free(x->data_tls);
  x->data_tls = nullptr;
  close_fd(&x->data);
  close_pasv_listener(&x->pasv_l);
  x->active_set = 0;
}

namespace {

enum pasv_arrival {
  ARRIVAL_CLIENT,         // the client's own connection is now the data connection
  ARRIVAL_INTRUDER,       // a connection from another address was closed and counted
  ARRIVAL_NONE,           // nothing was waiting, or the accept failed
  ARRIVAL_NO_DESCRIPTOR,  // a connection may wait, but no descriptor is free for it
};

// Takes the next connection off the passive listener. The client's own
// becomes the data connection and the listener is closed, so the set-up
// serves exactly that one connection; any other is closed at once.
pasv_arrival take_pasv_arrival(sock_ctx *x) {
  sockaddr_storage from;
  socklen_t fl = sizeof from;
  fd_hold d(accept_socket(x->pasv_l, &from, &fl));
  if (d.fd < 0) return out_of_descriptors(errno) ? ARRIVAL_NO_DESCRIPTOR : ARRIVAL_NONE;
  tw_ip ip;
  if (sa_to_ip(&from, &ip, nullptr) != 0 || !tw_ip_equal(&ip, &x->s->peer)) {
    tw_stat_add(ST_DATA_PEER_REFUSED, 1);
    return ARRIVAL_INTRUDER;
  }
  tune(d.fd);
  close_pasv_listener(&x->pasv_l);
  x->data = d.release();
  return ARRIVAL_CLIENT;
}

// Waits up to TIMEOUT_MS for the control connection to report one of the
// events EV; the poll result. Meanwhile a pending passive set-up takes its
// arrivals as they come, so that connections from other addresses cannot
// fill its queue while the session waits for the command that will use it;
// the client's own connection is kept for that command. An arrival that
// cannot be taken ends the watch for this wait, which then cannot spin on it.
int await_ctrl(sock_ctx *x, short ev, int timeout_ms) {
  const long long end = deadline_in(timeout_ms);
  bool watch_pasv = true;
  for (;;) {
    pollfd p[2] = {{x->ctrl, ev, 0}, {x->pasv_l, POLLIN, 0}};
    const nfds_t n = watch_pasv && x->pasv_l >= 0 ? 2 : 1;
    const int r = poll(p, n, ms_until(end));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[0].revents) return r;
    if (take_pasv_arrival(x) != ARRIVAL_INTRUDER) watch_pasv = false;
  }
}

}  // namespace

// ===== Streams: plain and TLS bytes over one socket =========================
// The FTP control and data connections and the HTTP connections carry their
// bytes through one layer: a stream is a socket with a kind, and the kind's
// constant table holds what differs between plain and TLS bytes. The kinds'
// operations never wait; the layer's functions below them wait with their
// deadlines, and the transports wait with rules of their own (slow readers,
// control input) where those apply.

namespace {

// Results of the kinds' operations beyond byte counts and 0: those of the
// TLS seam, and one of the layer's own.
enum {
  NS_FAILED = TLS_FAILED,          // the connection failed
  NS_WANT_READ = TLS_WANT_READ,    // call again once the socket is readable
  NS_WANT_WRITE = TLS_WANT_WRITE,  // call again once the socket is writable
  NS_COPY_INSTEAD = -4,            // stream_send_file: not this way; nothing was taken
};

struct stream_kind;

// One connection's bytes: its socket, and its TLS state when the bytes
// cross encrypted.
struct net_stream {
  sock_t fd;                // -1 once closed
  tls_conn *tls;            // the TLS kind's state; null for a plain stream
  const stream_kind *kind;  // k_plain_kind or k_tls_kind
};

struct stream_kind {
  // Like recv(2): > 0 bytes read; 0 the peer ended the stream; NS_WANT_*;
  // NS_FAILED.
  int (*read)(net_stream *s, void *buf, int cap);
  // Like send(2): > 0 bytes taken (the TLS kind takes all LEN bytes, in
  // records of the largest size, or none); NS_WANT_*; NS_FAILED. A call
  // after NS_WANT_* repeats the same bytes.
  int (*write)(net_stream *s, const void *buf, int len);
  // 1 when bytes already read from the socket wait inside the stream,
  // which a poll of the socket misses.
  int (*pending)(const net_stream *s);
  // Sends what ends the stream's protection (close_notify): 0 sent or none
  // needed; NS_WANT_*; NS_FAILED.
  int (*close_notify)(net_stream *s);
  // The kernel can send a file's bytes on the stream itself (TLS: it cannot
  // encrypt them).
  bool sends_files;
};

int plain_read(net_stream *s, void *buf, int cap) {
  ssize_t n = recv(s->fd, buf, static_cast<size_t>(cap), 0);
  if (n >= 0) return static_cast<int>(n);
  return would_block(errno) ? NS_WANT_READ : NS_FAILED;
}

int plain_write(net_stream *s, const void *buf, int len) {
  ssize_t n = send(s->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n > 0) return static_cast<int>(n);
  return n < 0 && would_block(errno) ? NS_WANT_WRITE : NS_FAILED;
}

int plain_pending(const net_stream *) { return 0; }

int plain_close_notify(net_stream *) { return 0; }

int tls_stream_read(net_stream *s, void *buf, int cap) { return tls_read(s->tls, buf, cap); }

int tls_stream_write(net_stream *s, const void *buf, int len) {
  return tls_write(s->tls, buf, len);
}

int tls_stream_pending(const net_stream *s) { return tls_pending(s->tls); }

int tls_stream_close_notify(net_stream *s) { return tls_close_notify(s->tls); }

constexpr stream_kind k_plain_kind = {plain_read, plain_write, plain_pending, plain_close_notify,
                                      true};
constexpr stream_kind k_tls_kind = {tls_stream_read, tls_stream_write, tls_stream_pending,
                                    tls_stream_close_notify, false};

// The kind of a connection with the TLS state T (null: none).
const stream_kind *kind_of(const tls_conn *t) { return t ? &k_tls_kind : &k_plain_kind; }

bool stream_waits(int r) { return r == NS_WANT_READ || r == NS_WANT_WRITE; }

// The poll event that a NS_WANT_* result waits for.
short event_of(int want) { return want == NS_WANT_READ ? POLLIN : POLLOUT; }

// Waits until FD is ready for what an operation asked for (NS_WANT_READ or
// NS_WANT_WRITE), as await_fd does.
bool await_want(int fd, int want, long long deadline) {
  return await_fd(fd, event_of(want), deadline);
}

// Repeats the stream operation OP on FD's connection until it no longer
// asks to wait: its result, or NS_FAILED when a wait gave up. The deadline
// is looked at before every wait, so that a peer that trickles its bytes
// cannot hold the operation past it.
template <class Op>
int stream_until_done(int fd, long long deadline, Op op) {
  for (;;) {
    int r = op();
    if (!stream_waits(r)) return r;
    if (deadline_passed(deadline) || !await_want(fd, r, deadline)) return NS_FAILED;
  }
}

// Writes all LEN bytes by DEADLINE: 0, or -1 when the connection failed or
// a wait gave up, which a blocked write does within a slice once the server
// stops.
int stream_write_all(net_stream *s, const void *buf, int len, long long deadline) {
  const char *p = static_cast<const char *>(buf);
  for (int off = 0; off < len;) {
    const int n =
        stream_until_done(s->fd, deadline, [&] { return s->kind->write(s, p + off, len - off); });
    if (n <= 0) return -1;
    off += n;
  }
  return 0;
}

// Reads into BUF, waiting in slices until DEADLINE: > 0 bytes read; 0 the
// peer ended the stream; HS_TIMED_OUT nothing by DEADLINE, or the server
// stops; -1 an error.
int stream_read(net_stream *s, void *buf, int cap, long long deadline) {
  for (;;) {
    const int n = s->kind->read(s, buf, cap);
    if (n >= 0) return n;
    if (!stream_waits(n)) return -1;
    if (tw_server_stopping()) return HS_TIMED_OUT;
    const long long left = deadline - tw_now_ms();
    if (left <= 0) return HS_TIMED_OUT;
    const int slice = static_cast<int>(std::min<long long>(left, TW_SLICE_MS));
    if (wait_fd(s->fd, event_of(n), slice) < 0) return -1;
  }
}

// Sends up to LEN bytes of F at OFF in calls of at most PIECE bytes, back to
// back while the connection takes each one whole, so that the caller waits
// for room no more often than with one call for all of LEN. The count sent,
// 0 when the file ends at OFF, or -1 with errno from the first call.
ssize_t send_file_pieces(int sock, int fd, long long off, int len, int piece) {
  off_t at = static_cast<off_t>(off);
  int sent = 0;
  while (sent < len) {
    const int want = std::min(len - sent, piece);
    ssize_t n = sendfile(sock, fd, &at, static_cast<size_t>(want));
    if (n < 0 && sent == 0) return -1;
    if (n > 0) sent += static_cast<int>(n);
    if (n < want) break;
  }
  return sent;
}

// Whether the kernel can send the bytes of F on S itself: neither when the
// kind cannot (the kernel cannot encrypt what it sends from a file), nor
// from a stream (a pipe or socket), which has no offsets to send from.
bool sends_from_file(const net_stream *s, const fs_file *f) {
  return s->kind->sends_files && f->stream_at == FS_SEEKABLE;
}

// Like the kind's write for up to LEN bytes of the file F from OFF, sent by
// the kernel in calls of at most PIECE bytes, without waiting: > 0 bytes
// taken; 0 the file ends at OFF; NS_WANT_WRITE; NS_COPY_INSTEAD when the
// kind or the file does not allow it (nothing was taken); NS_FAILED.
int stream_send_file(net_stream *s, const fs_file *f, long long off, int len, int piece) {
  if (!sends_from_file(s, f)) return NS_COPY_INSTEAD;
  ssize_t n = send_file_pieces(s->fd, f->fd, off, len, piece);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EINVAL || errno == ENOSYS) return NS_COPY_INSTEAD;
  return would_block(errno) ? NS_WANT_WRITE : NS_FAILED;
}

// Sends close_notify within DEADLINE when the stream is protected, then
// the end of the stream.
void stream_end(net_stream *s, long long deadline) {
  stream_until_done(s->fd, deadline, [s] { return s->kind->close_notify(s); });
  shutdown(s->fd, SHUT_WR);
}

void stream_free(net_stream *s) {
  tls_conn_free(s->tls);
  s->tls = nullptr;
  close_fd(&s->fd);
}

}  // namespace

// ===== Socket transport ======================================================

namespace {

// The control and data connections of X as streams of the kind their TLS
// state gives.
net_stream ctrl_stream(const sock_ctx *x) { return {x->ctrl, x->ctrl_tls, kind_of(x->ctrl_tls)}; }
net_stream data_stream(const sock_ctx *x) { return {x->data, x->data_tls, kind_of(x->data_tls)}; }

}  // namespace

int x_ctrl_write(void *c, const char *buf, int len) {
  sock_ctx *x = ctx_of(c);
  if (len <= 0) return 0;
  // A client that does not read its replies cannot hold vidave_stop.
  net_stream st = ctrl_stream(x);
  return stream_write_all(&st, buf, len, ctrl_deadline_of(x));
}

namespace {

// One read: the count, 0 on close, SESS_TIMED_OUT when nothing is waiting,
// -1 on error.
int read_once(net_stream *st, char *buf, int cap) {
  int n = st->kind->read(st, buf, cap);
  if (n >= 0) return n;
  return stream_waits(n) ? SESS_TIMED_OUT : -1;
}

// x_ctrl_read on the protected control connection, once the stop check is
// passed: the TLS layer may need the socket readable or writable, and a
// record may arrive in several pieces, so it reads and waits until the
// time is up.
int read_protected(sock_ctx *x, net_stream *st, char *buf, int cap, int timeout_ms) {
  const long long deadline = deadline_in(timeout_ms);
  for (;;) {
    int n = st->kind->read(st, buf, cap);
    if (n >= 0) return n;
    if (!stream_waits(n)) return -1;
    const int left = ms_until(deadline);
    if (left == 0) return SESS_TIMED_OUT;
    int r = await_ctrl(x, event_of(n), left);
    if (r < 0) return -1;
  }
}

// x_ctrl_read on a plain control connection, once the stop check is
// passed: one read and, when nothing waits, one wait for input and one more
// read.
int read_plain(sock_ctx *x, net_stream *st, char *buf, int cap, int timeout_ms) {
  int n = read_once(st, buf, cap);
  if (n != SESS_TIMED_OUT) return n;
  int r = await_ctrl(x, POLLIN, timeout_ms);
  if (r == 0) return SESS_TIMED_OUT;
  if (r < 0) return -1;
  return read_once(st, buf, cap);
}


// A fresh passive socket of family FAM, or -1.
int new_pasv_socket(int fam) {
  int fd = new_socket(fam);
  if (fd >= 0) tune(fd);
  return fd;
}

// Where one passive set-up looks for its port: LO + ((START + k) mod SPAN)
// for k = 0 .. SPAN-1, each with address reuse.
struct pasv_walk {
  int lo;
  unsigned start;
  unsigned span;
};

// The next set-up's walk: over the configured range, or else over the
// system's dynamic range; successive set-ups of all sessions start at
// successive ports. The server never asks the system to pick a port: every
// passive port it served sits in TIME_WAIT for about a minute, as the server
// closes each data connection first, and the system's own pick searches
// past every such port, under a lock shared by all sockets, on each call.
// With many clients that search took most of the server's time, and past a
// range's worth of downloads a minute it finds no port at all; address reuse
// takes such a port again at the cost of one bind.
pasv_walk next_pasv_walk() {
  tw_guard lk(g.lock);
  int lo = g.pasv_lo, hi = g.pasv_hi;
  if (!lo) {
    lo = g.dynamic_lo;
    hi = g.dynamic_hi;
  }
  pasv_walk w;
  w.lo = lo;
  w.span = static_cast<unsigned>(hi - lo + 1);
  w.start = g.pasv_next % w.span;
  g.pasv_next++;
  return w;
}

// Binds *S to the first port of the walk W that it can have, on the address
// in *ADDR, and listens. False when no port of the walk could be had (errno
// from the last attempt) or no fresh socket could be made.
bool listen_on_walk(fd_hold *s, sockaddr_storage *addr, const pasv_walk &w) {
  for (unsigned k = 0; k < w.span; k++) {
    if (s->fd < 0) {
      s->reset(new_pasv_socket(addr->ss_family));
      if (s->fd < 0) return false;
    }
    // Every passive socket takes address reuse: a walk can then have a port
    // whose only users are TIME_WAIT connections of earlier listeners, which
    // must have taken it too. A port with a live listener is still refused.
    set_int_opt(s->fd, SOL_SOCKET, SO_REUSEADDR, 1);
    sa_set_port(addr, w.lo + static_cast<int>((w.start + k) % w.span));
    if (bind(s->fd, sa(addr), sa_len(addr)) != 0) continue;  // the socket stays usable
    // With address reuse two set-ups may bind one port before either
    // listens; the one whose listen fails goes on with a fresh socket.
    if (listen(s->fd, PASV_BACKLOG) == 0) return true;
    s->reset();
  }
  return false;
}

}  // namespace

int x_pasv(void *c, int epsv, char *ip_out, int cap, int *port_out) {
  (void)epsv;
  sock_ctx *x = ctx_of(c);
  sockaddr_storage addr = x->local;
  close_data(x);
  fd_hold s(new_pasv_socket(addr.ss_family));
  if (s.fd < 0) return -1;
  if (!listen_on_walk(&s, &addr, next_pasv_walk())) return -1;
  sockaddr_storage bound;
  socklen_t bl = sizeof bound;
  tw_ip ip;
  int port;
  if (getsockname(s.fd, sa(&bound), &bl) != 0 || sa_to_ip(&bound, &ip, &port) != 0) return -1;
  x->pasv_l = s.release();
  tw_ip_format(&ip, ip_out, cap);
  *port_out = port;
  return 0;
}

int x_active(void *c, const tw_ip *ip, int port) {
  sock_ctx *x = ctx_of(c);
  close_data(x);
  ip_to_sa(ip, port, x->local.ss_family, &x->act);
  x->active_set = 1;
  return 0;
}

namespace {

// Waits for the client's own connection on the passive listener; a
// connection from any other address is closed, counted and waited past.
int accept_pasv(sock_ctx *x, long long deadline) {
  for (;;) {
    if (data_wait_over(deadline) || !await_fd(x->pasv_l, POLLIN, deadline)) return -1;
    pasv_arrival a = take_pasv_arrival(x);
    if (a == ARRIVAL_CLIENT) return 0;
    if (a == ARRIVAL_NO_DESCRIPTOR) sleep_ms(TW_SLICE_MS);
  }
}

int connect_active(sock_ctx *x, long long deadline) {
  fd_hold d(new_socket(x->act.ss_family));
  if (d.fd < 0) return -1;
  tune(d.fd);
  if (connect(d.fd, sa(&x->act), sa_len(&x->act)) != 0) {
    if (errno != EINPROGRESS || !await_fd(d.fd, POLLOUT, deadline)) return -1;
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return -1;
  }
  x->active_set = 0;
  x->data = d.release();
  return 0;
}

// Bytes that FD's peer has not yet acknowledged (sent or not), or -1.
int unacknowledged_bytes(int fd) {
  int n;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// The send buffer asked for a plain download to a remote client. The
// system's own sizing keeps the buffer near what the link holds, and reports
// room to write each time about a third of it has drained; with this many
// bytes a download wakes its session a third as often, which costs the
// server less CPU per byte at the same rate (bench/README.md has the
// figures). What a plain download queues is references to the file's cached
// pages; a protected one queues copies, and keeps the system's sizing.
constexpr int k_wide_send_buffer = 4 << 20;

// Whether downloads to remote clients get k_wide_send_buffer. Asking for a
// size fixes it and ends the system's own sizing, so it is asked only where
// the system grants it whole (never less than that sizing reaches by
// default) and reports the bytes a peer has not acknowledged: with so many
// bytes queued, a slow reader can leave the connection unwritable for many
// slices, and await_data tells it from a gone one by those bytes. Set by
// vidave_start before the acceptor thread exists; only sessions read it.
bool g_widen_send_buffer = false;

bool wide_send_buffer_granted(void) {
  fd_hold s(new_socket(AF_INET));
  if (s.fd < 0) return false;
  set_int_opt(s.fd, SOL_SOCKET, SO_SNDBUF, k_wide_send_buffer);
  int granted = 0;
  socklen_t len = sizeof granted;
  if (getsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &granted, &len) != 0) return false;
  return granted >= k_wide_send_buffer && unacknowledged_bytes(s.fd) >= 0;
}

bool widens_send_buffer(const sock_ctx *x, int listing) {
  return g_widen_send_buffer && !listing && !x->s->peer_loopback && !x->s->tls_private;
}

int connect_data(sock_ctx *x) {
  long long deadline = deadline_of(x);
  if (x->data >= 0) return 0;  // the client connected while the session waited for this command
  if (x->pasv_l >= 0) return accept_pasv(x, deadline);
  if (!x->active_set) return -1;
  return connect_active(x, deadline);
}

}  // namespace

int x_data_open(void *c, int listing) {
  sock_ctx *x = ctx_of(c);
  if (connect_data(x) != 0) return -1;
  if (widens_send_buffer(x, listing))
    set_int_opt(x->data, SOL_SOCKET, SO_SNDBUF, k_wide_send_buffer);
  return 0;
}

namespace {

// Control bytes already read and decrypted, which a poll misses.
bool ctrl_pending(const sock_ctx *x) {
  const net_stream st = ctrl_stream(x);
  return st.kind->pending(&st) != 0;
}

// What await_data found.
enum await_result {
  AW_WRITABLE,      // the data connection can take bytes
  AW_CTRL_WAITING,  // control input or an event is pending on the control connection
  AW_FAILED,        // the poll failed, *DEADLINE passed or the server stops
};

// A data write's result for a wait that did not end writable.
int unwritable_result(await_result r) { return r == AW_CTRL_WAITING ? SESS_CTRL_WAITING : -1; }

// Waits in slices until the data connection can take bytes, watching the
// control connection for input too when WATCH_CTRL is set (checked first).
// The system reports the connection writable only once a good part of its
// send buffer has drained, which can take a slow reader many slices. A
// slice in which the peer acknowledged bytes therefore counts as progress:
// it moves *DEADLINE to a full time-out from then, and the stop flag is
// consulted only after a slice without it, so that a time-out or a stop
// ends only a transfer that the client has stopped taking.
await_result await_data(const sock_ctx *x, int watch_ctrl, long long *deadline) {
  // Control input already decrypted is invisible to the poll below.
  if (watch_ctrl && ctrl_pending(x)) return AW_CTRL_WAITING;
  int queued = unacknowledged_bytes(x->data);
  for (;;) {
    pollfd p[2] = {{x->data, POLLOUT, 0}, {x->ctrl, POLLIN, 0}};
    int r = poll(p, watch_ctrl ? 2 : 1, TW_SLICE_MS);
    if (r < 0 && errno != EINTR) return AW_FAILED;
    if (r > 0) {
      if (watch_ctrl && p[1].revents) return AW_CTRL_WAITING;
      if (p[0].revents) return AW_WRITABLE;
    }
    const int before = queued;
    queued = unacknowledged_bytes(x->data);
    if (queued >= 0 && queued < before) {
      *deadline = deadline_of(x);
      continue;
    }
    if (data_wait_over(*deadline)) return AW_FAILED;
  }
}

}  // namespace

namespace {

// Control input that waits now: bytes or an event on the control socket,
// or bytes the TLS layer has already read and decrypted.
bool ctrl_input_waiting(const sock_ctx *x) {
  return ctrl_pending(x) || wait_fd(x->ctrl, POLLIN, 0) > 0;
}

// x_data_write on a protected data connection: all LEN bytes, in records of
// the largest size, are taken at once or not at all. While the client takes
// records as fast as they are made no call below waits, and so no wait
// looks at the control connection: it is looked at before every piece, as
// the clear path's wait does.
int write_protected(sock_ctx *x, net_stream *st, const void *buf, int len, int watch_ctrl,
                    long long deadline) {
  if (watch_ctrl && ctrl_input_waiting(x)) return SESS_CTRL_WAITING;
  for (;;) {
    int n = st->kind->write(st, buf, len);
    if (n > 0) return n;
    if (n == NS_WANT_WRITE) {
      await_result r = await_data(x, watch_ctrl, &deadline);
      if (r != AW_WRITABLE) return unwritable_result(r);
    } else if (n != NS_WANT_READ || !await_want(st->fd, n, deadline)) {
      return -1;
    }
  }
}

// x_data_write on a plain data connection: it waits for room first, as
// the system reports room once a good part of the send buffer is free, so
// that each send takes a large run.
int write_plain(sock_ctx *x, net_stream *st, const void *buf, int len, int watch_ctrl,
                long long deadline) {
  for (;;) {
    await_result r = await_data(x, watch_ctrl, &deadline);
    if (r != AW_WRITABLE) return unwritable_result(r);
    int n = st->kind->write(st, buf, len);
    if (n > 0) return n;
    if (n != NS_WANT_WRITE) return -1;
  }
}

// What the FTP transport does differently on a stream of each kind, beyond
// the kind's own operations: how a control read waits, and whether a data
// write waits for room before or after it tries.
struct transport_kind {
  int (*ctrl_read)(sock_ctx *x, net_stream *st, char *buf, int cap, int timeout_ms);
  int (*data_write)(sock_ctx *x, net_stream *st, const void *buf, int len, int watch_ctrl,
                    long long deadline);
};

constexpr transport_kind k_plain_transport = {read_plain, write_plain};
constexpr transport_kind k_tls_transport = {read_protected, write_protected};

// The transport's table for a connection with the TLS state T (null: none).
const transport_kind &transport_of(const tls_conn *t) {
  return t ? k_tls_transport : k_plain_transport;
}

}  // namespace

int x_ctrl_read(void *c, char *buf, int cap, int timeout_ms) {
  sock_ctx *x = ctx_of(c);
  net_stream st = ctrl_stream(x);
  // Abort detection (timeout 0) reads whatever is there, also while the
  // server stops.
  if (timeout_ms == 0) return read_once(&st, buf, cap);
  // Once the server stops, a waiting session reads nothing more and so ends
  // with its 421 at once: a client that keeps sending commands cannot hold
  // vidave_stop.
  if (tw_server_stopping()) return SESS_TIMED_OUT;
  return transport_of(st.tls).ctrl_read(x, &st, buf, cap, timeout_ms);
}

int x_data_write(void *c, const void *buf, int len, int watch_ctrl) {
  sock_ctx *x = ctx_of(c);
  net_stream st = data_stream(x);
  return transport_of(st.tls).data_write(x, &st, buf, len, watch_ctrl, deadline_of(x));
}

// The same waits and results as x_data_write, but the kernel copies the
// bytes from the file to the data connection; a file that cannot be sent
// that way gives SESS_COPY_INSTEAD before anything of it went out.
int x_data_send_file(void *c, const fs_file *f, long long off, int len, int watch_ctrl) {
  sock_ctx *x = ctx_of(c);
  net_stream st = data_stream(x);
  if (!sends_from_file(&st, f)) return SESS_COPY_INSTEAD;
  long long deadline = deadline_of(x);
  for (;;) {
    await_result r = await_data(x, watch_ctrl, &deadline);
    if (r != AW_WRITABLE) return unwritable_result(r);
    // A client on this machine given a longer run in one call waits between
    // bursts and takes the file more slowly for the same CPU time. Across a
    // link pieces gain nothing and cost the server more CPU per byte, so a
    // remote client gets the whole run in one call (bench/README.md has the
    // figures).
    const int piece = x->s->peer_loopback ? SESS_FILE_PIECE : len;
    const int n = stream_send_file(&st, f, off, len, piece);
    if (n >= 0) return n;  // 0: the file ends at OFF
    if (n == NS_COPY_INSTEAD) return SESS_COPY_INSTEAD;
    if (n != NS_WANT_WRITE) return -1;
  }
}

void x_data_close(void *c) { close_data(ctx_of(c)); }

namespace {

// A server handshake on FD into *SLOT, counted; 0 when it completed.
int protect(tls_conn **slot, int fd, const tls_conn *control, long long deadline) {
  if (fd < 0 || *slot) return -1;
  *slot = tls_conn_new(fd, control);
  int r =
      *slot ? stream_until_done(fd, deadline, [slot] { return tls_handshake(*slot); }) : TLS_FAILED;
  tls_count_handshake(r == 0);
  return r == 0 ? 0 : -1;
}

// Sends close_notify and does not wait for the client's: the final reply
// then costs no round trip. The client answers ours only once it has read
// every byte before it, so the connection is closed on nothing it still
// needs.
int end_data_tls(sock_ctx *x, long long deadline) {
  if (!x->data_tls) return -1;
  net_stream st = data_stream(x);
  return stream_until_done(st.fd, deadline, [&st] { return st.kind->close_notify(&st); }) == 0 ? 0
                                                                                               : -1;
}

}  // namespace

int x_start_tls(void *c, int step) {
  sock_ctx *x = ctx_of(c);
  long long deadline = deadline_of(x);
  switch (step) {
    case TLS_STEP_CONTROL:
      return protect(&x->ctrl_tls, x->ctrl, nullptr, ctrl_deadline_of(x));
    case TLS_STEP_DATA: {
      if (!x->ctrl_tls) return -1;
      int r = protect(&x->data_tls, x->data, x->ctrl_tls, deadline);
      if (r == 0 && x->s->o.tls_require_reuse && !tls_resumed(x->data_tls)) return TLS_NOT_RESUMED;
      return r;
    }
    case TLS_STEP_DATA_END:
      return end_data_tls(x, deadline);
    default:
      return -1;
  }
}

// ===== Server lifecycle and acceptor =========================================

namespace {

// Set under g.lock while a vidave_start has claimed the server and has not
// yet started the acceptor (or rolled back). A vidave_stop that arrives in
// that window waits until the start has finished: it then stops the server
// the start brought up, or finds it idle after a failed start. It never
// joins an acceptor that does not exist, and never leaves the stop flag set
// on an idle server. The window holds only a few socket calls and one
// thread creation.
int g_start_pending TW_GUARDED_BY(g.lock) = 0;

// Stops finished since the library was loaded, under g.lock. A stop that
// finds another one running waits for this count to move, so that it too
// returns only once the server is idle with every thread joined.
unsigned g_stops_done TW_GUARDED_BY(g.lock) = 0;

// Broadcast under g.lock whenever a start or a stop finishes, to the calls
// that wait for the server to settle. Statically initialised and trivially
// destructible, like the lock it pairs with.
pthread_cond_t g_settled = PTHREAD_COND_INITIALIZER;

// Waits for the next announcement; g.lock is released meanwhile and held
// again on return.
void wait_settled(void) TW_REQUIRES(g.lock) {
  pthread_cond_wait(&g_settled, g.lock.native_handle());
}

void announce_settled(void) { pthread_cond_broadcast(&g_settled); }

// The kernel cuts a listener's backlog to its own maximum (net.core.somaxconn
// on Linux), so asking for the largest int queues as many connections as the
// system allows. At most ACCEPT_BATCH are taken per wake-up of the acceptor,
// so that a flood of connections cannot keep it from seeing the stop flag.
enum { LISTEN_BACKLOG = INT_MAX, ACCEPT_BATCH = 64 };

void send_now(int fd, const char *msg) { send(fd, msg, strlen(msg), MSG_NOSIGNAL); }

// Joins and frees the finished connections of the list LIST (FTP's or
// HTTP's), or all of them when EVERY is set.
template <class C>
void reap_list(C *tw_server::*list, int every) {
  C *mine = nullptr;
  {
    tw_guard lk(g.lock);
    C **pp = &(g.*list);
    while (*pp) {
      C *c = *pp;
      if (every || c->done) {
        *pp = c->next;
        c->next = mine;
        mine = c;
      } else {
        pp = &c->next;
      }
    }
  }
  while (mine) {
    C *c = mine;
    mine = c->next;
    tw_thread_join(c->th);
    free(c);
  }
}

void reap(int every) { reap_list(&tw_server::conns, every); }

// Lists the new connection C first in the list LIST (FTP's or HTTP's),
// counted in COUNT, with the next id, which INIT(id) gives it under the
// lock; registers it for the activity and starts its thread running MAIN.
// False when the thread cannot start: C is then out of the list and the
// count again, and the caller frees it.
template <class C, class Init>
bool list_and_start(C *c, C *tw_server::*list, int tw_server::*count, Init init,
                    const tw_ip *peer, int peer_port, void (*main)(void *)) {
  int id;
  {
    tw_guard lk(g.lock);
    id = ++g.next_id;
    init(id);
    g.*count += 1;
    c->next = g.*list;
    g.*list = c;
  }
  // Only the acceptor registers connections, so they are listed in id order.
  act_register(&c->act, id, peer, peer_port);
  if (tw_thread_start(&c->th, main, c) == 0) return true;
  act_unregister(&c->act);
  // Only the acceptor adds to the lists, so C is still the head of its own.
  tw_guard lk(g.lock);
  g.*list = c->next;
  g.*count -= 1;
  return false;
}

// The connection counts as accepted before its session greets the client,
// so that the statistics never show a served client uncounted.
void session_main(void *arg) {
  conn *c = static_cast<conn *>(arg);
  tw_stat_add(ST_ACCEPTED, 1);
  sess_run(&c->s);
  close_data(&c->ctx);
  // A protected control connection ends with close_notify when the socket
  // takes it at once; the end of the stream follows either way.
  net_stream st = ctrl_stream(&c->ctx);
  st.kind->close_notify(&st);
  tls_conn_free(c->ctx.ctrl_tls);
  c->ctx.ctrl_tls = nullptr;
  shutdown(c->ctx.ctrl, SHUT_RDWR);
  close_fd(&c->ctx.ctrl);
  act_unregister(&c->act);
  tw_guard lk(g.lock);
  c->done = 1;
  g.nconns--;
}

static_assert(std::is_standard_layout_v<conn>, "a conn shares its address with its transport");
conn *conn_of(void *ctx) { return reinterpret_cast<conn *>(ctx_of(ctx)); }

// The connection FD has failed or its peer has closed it.
bool peer_gone(sock_t fd) {
  pollfd p{fd, POLLOUT, 0};
  return fd < 0 || (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)));
}

// Why a transfer that failed on the connection FD was cut, once CLIENT_GONE
// is not known already: a failed connection first, since a client that left
// is gone whatever else happens meanwhile.
int cut_reason(bool client_gone, sock_t fd) {
  if (client_gone || peer_gone(fd)) return CUT_CLIENT_GONE;
  return tw_server_stopping() ? CUT_STOP : CUT_DATA_TIMEOUT;
}

bool is_cut(const sess_note *n) { return n->what == SN_TRANSFER_ENDED && n->outcome == TR_CUT; }

// Publishes in A what a session or HTTP connection tells its note: USER is
// the name of a login, CUT_WHY the CUT_* reason of a cut transfer.
void publish_note(act_session *a, const sess_note *n, const char *user, int cut_why) {
  switch (n->what) {
    case SN_REQUEST:
      a->last_cmd_ms.store(tw_now_ms(), std::memory_order_relaxed);
      break;
    case SN_LOGIN:
    case SN_LOGIN_FAILED:
      act_login(a, n->what == SN_LOGIN, user);
      break;
    case SN_TRANSFER_BEGUN:
      act_transfer_begun(a, n->listing, n->path, n->size);
      break;
    case SN_TRANSFER_SENT:
      act_transfer_sent(a, n->bytes);
      break;
    case SN_TRANSFER_ENDED:
      act_transfer_ended(a, n->outcome, cut_why);
      break;
    case SN_SESSION_ENDED:
      act_session_ended(a, n->outcome);
      break;
    default:
      break;
  }
}

// The session's note operation: publishes what it tells for the statistics.
void x_note(void *ctx, const sess_note *n) {
  conn *c = conn_of(ctx);
  c->act.protected_ctrl.store(c->s.tls_ctrl, std::memory_order_relaxed);
  const char *user = n->what == SN_LOGIN && c->s.anon ? "anonymous" : c->s.user;
  const int why = is_cut(n) ? cut_reason(c->s.quit == QT_BROKEN, c->ctx.data) : 0;
  publish_note(&c->act, n, user, why);
}

// The session's command log: each command restarts the session's idle time.
void x_log_cmd(void *ctx, const char *) {
  conn *c = conn_of(ctx);
  c->act.last_cmd_ms.store(tw_now_ms(), std::memory_order_relaxed);
  c->act.protected_ctrl.store(c->s.tls_ctrl, std::memory_order_relaxed);
}

// Turns the client at PEER:PORT away with its one line before any greeting.
void refuse(int fd, int stat, const char *line, const tw_ip *peer, int port) {
  tw_stat_add(stat, 1);
  act_refused(stat == ST_REFUSED_ALLOW ? AE_REFUSED_ALLOW : AE_REFUSED_FULL, peer, port);
  send_now(fd, line);
}

bool server_full(void) {
  tw_opts o;
  tw_opts_get(&o);
  tw_guard lk(g.lock);
  return g.nconns >= o.max_clients;
}

void fill_conn(conn *c, int fd, const sockaddr_storage *local) {
  c->ctx.ctrl = fd;
  c->ctx.pasv_l = -1;
  c->ctx.data = -1;
  c->ctx.local = *local;
  c->ctx.s = &c->s;
  c->io.ctx = &c->ctx;
  c->io.ctrl_write = x_ctrl_write;
  c->io.ctrl_read = x_ctrl_read;
  c->io.pasv = x_pasv;
  c->io.active = x_active;
  c->io.data_open = x_data_open;
  c->io.data_write = x_data_write;
  c->io.data_close = x_data_close;
  c->io.data_send_file = x_data_send_file;
  c->io.start_tls = tw_tls_built ? x_start_tls : nullptr;
  c->io.log_cmd = x_log_cmd;
  c->io.note = x_note;
}

enum accept_result {
  ACCEPT_TAKEN,          // a connection was taken (served, refused or dropped)
  ACCEPT_NONE,           // nothing is pending, or the accept failed
  ACCEPT_NO_DESCRIPTOR,  // a connection may be pending, but no descriptor is free
};

// Accepts and dispatches one connection.
accept_result accept_one(void) {
  sockaddr_storage peer_sa, local_sa;
  socklen_t pl = sizeof peer_sa, ll = sizeof local_sa;
  fd_hold fd(accept_socket(g.lsock, &peer_sa, &pl));
  if (fd.fd < 0) return out_of_descriptors(errno) ? ACCEPT_NO_DESCRIPTOR : ACCEPT_NONE;
  tune(fd.fd);
  set_int_opt(fd.fd, SOL_SOCKET, SO_OOBINLINE, 1);
  tw_ip peer, local;
  int peer_port = 0;
  if (sa_to_ip(&peer_sa, &peer, &peer_port) != 0 || getsockname(fd.fd, sa(&local_sa), &ll) != 0 ||
      sa_to_ip(&local_sa, &local, nullptr) != 0)
    return ACCEPT_TAKEN;
  if (!tw_client_allowed(&peer)) {
    refuse(fd.fd, ST_REFUSED_ALLOW, k_refused_allow_line.s, &peer, peer_port);
    return ACCEPT_TAKEN;
  }
  if (server_full()) {
    refuse(fd.fd, ST_REFUSED_FULL, k_refused_full_line.s, &peer, peer_port);
    return ACCEPT_TAKEN;
  }
  conn *c = static_cast<conn *>(tw_calloc(1, sizeof(conn)));
  if (!c) return ACCEPT_TAKEN;
  fill_conn(c, fd.fd, &local_sa);
  char local_text[TW_IP_TEXT];
  tw_ip_format(&local, local_text, sizeof local_text);
  const auto init = [&](int id) {
    sess_init(&c->s, &c->io, &peer, local_text, local.fam == 6, id);
  };
  if (!list_and_start(c, &tw_server::conns, &tw_server::nconns, init, &peer, peer_port,
                      session_main)) {
    free(c);
    return ACCEPT_TAKEN;
  }
  fd.release();
#ifdef VIDAVE_TESTING
  const int pause_ms = __atomic_load_n(&tw_test_accept_pause_ms, __ATOMIC_RELAXED);
  if (pause_ms > 0) sleep_ms(pause_ms);
#endif
  return ACCEPT_TAKEN;
}

// Descriptors held in reserve for turning clients away while the table is
// full; they serve only by their places in the table. Several are kept, as a
// place given up for one accept can be taken by another thread first; a
// place lost so is taken again as soon as one is free.
class fd_reserve {
 public:
  ~fd_reserve() {
    while (held_ > 0) close(fds_[--held_]);
  }
  bool empty() const { return held_ == 0; }
  // Takes places until the reserve is whole or the table is full.
  void fill() {
    while (held_ < RESERVE_FDS) {
      const int fd = fs_open_null();
      if (fd < 0) return;
      fds_[held_++] = fd;
    }
  }
  // Frees one place for the caller's next descriptor.
  void give_one() { close(fds_[--held_]); }
  // Makes the place of the open descriptor FD one of the reserve again: one
  // call closes what FD referred to and makes it another reference to the
  // listening socket, so the place never becomes free and no other thread
  // can take it meanwhile.
  void take_back(int fd) {
    if (held_ < RESERVE_FDS && dup3(g.lsock, fd, O_CLOEXEC) == fd)
      fds_[held_++] = fd;
    else
      close(fd);
  }

 private:
  enum { RESERVE_FDS = 4 };
  int fds_[RESERVE_FDS];
  int held_ = 0;
};

enum reserve_result {
  RESERVE_TURNED_AWAY,      // a waiting client was told that it cannot be served
  RESERVE_NOTHING_WAITING,  // no client waits: the full table only hid that
  RESERVE_UNUSABLE,         // the reserve is empty, or its place was taken first
};

// Tells the client on FD, who came from FROM, that it cannot be served.
typedef void (*turn_away_fn)(int fd, const sockaddr_storage *from);

void turn_away_ftp(int fd, const sockaddr_storage *from) {
  tw_ip peer{};
  int peer_port = 0;
  sa_to_ip(from, &peer, &peer_port);
  refuse(fd, ST_REFUSED_FULL, k_refused_full_line.s, &peer, peer_port);
}

// Out of descriptors: gives up a place of the reserve for as long as it
// takes to turn the next client waiting on LISTENER away, so that a client
// who cannot be served is told so instead of waiting unanswered; the
// refused connection's place goes back to the reserve. An accept fails for
// want of a descriptor before it looks at the queue, so only the accept
// made with the place given up tells whether a client waits at all.
reserve_result turn_away_with_reserve(fd_reserve *reserve, int listener, turn_away_fn turn_away) {
  if (reserve->empty()) return RESERVE_UNUSABLE;
  reserve->give_one();
  sockaddr_storage from;
  socklen_t fl = sizeof from;
  const int fd = accept_socket(listener, &from, &fl);
  if (fd < 0) return out_of_descriptors(errno) ? RESERVE_UNUSABLE : RESERVE_NOTHING_WAITING;
  turn_away(fd, &from);
  reserve->take_back(fd);
  return RESERVE_TURNED_AWAY;
}

// How long the acceptor waits before it tries again when a client waits,
// no descriptor is free and the reserve is empty: long enough not to spin,
// short enough that the client is answered soon after a place is free.
enum { NO_DESCRIPTOR_RETRY_MS = 10 };

}  // namespace

// ===== HTTP connections ======================================================

// The stream of one HTTP connection.
struct http_sock {
  net_stream st;
  bool loopback;  // the client is on this machine
};

struct http_conn {
  http_sock sock;
  http_stream io;
  http_sess h;
  tw_thread_t th;
  int done TW_GUARDED_BY(g.lock);     // the connection ended and its socket is closed
  int evicted TW_GUARDED_BY(g.lock);  // ended to make room: no longer counted
  http_conn *next;
  act_session act;  // what the connection publishes for the statistics
};

int tw_http_port(void) {
  tw_guard lk(g.lock);
  return g.http_port;
}

int tw_http_client_count(void) {
  tw_guard lk(g.lock);
  return g.nhconns;
}

namespace {

http_sock *hsock_of(void *c) { return static_cast<http_sock *>(c); }

static_assert(std::is_standard_layout_v<http_conn>,
              "an HTTP connection shares its stream's address");
http_conn *hconn_of(void *c) { return reinterpret_cast<http_conn *>(hsock_of(c)); }

// Whether the acceptor shut C to make room for a newcomer.
bool made_room(const http_conn *c) {
  tw_guard lk(g.lock);
  return c->evicted;
}

int hs_read(void *c, char *buf, int cap, long long deadline) {
  const int n = stream_read(&hsock_of(c)->st, buf, cap, deadline);
  return n == 0 && made_room(hconn_of(c)) ? HS_MADE_ROOM : n;
}

// Waits in slices until X can take bytes. A slice in which the client
// acknowledged bytes counts as progress and moves *DEADLINE to STALL_MS from
// then; the stop flag ends the wait only after a slice without progress, so
// a client that keeps reading gets the end of its response.
bool await_stream_room(const http_sock *x, int stall_ms, long long *deadline) {
  int queued = unacknowledged_bytes(x->st.fd);
  for (;;) {
    int r = wait_fd(x->st.fd, POLLOUT, TW_SLICE_MS);
    if (r > 0) return true;
    if (r < 0) return false;
    const int before = queued;
    queued = unacknowledged_bytes(x->st.fd);
    if (queued >= 0 && queued < before) {
      *deadline = tw_now_ms() + stall_ms;
      continue;
    }
    if (data_wait_over(*deadline)) return false;
  }
}

// Waits for what a stream operation's result R asked for: true when the
// operation may be called again. Room to write is waited for with the
// slow-reader rule above; a TLS write that must first read waits only
// until *DEADLINE.
bool await_stream(const http_sock *x, int r, int stall_ms, long long *deadline) {
  if (r == NS_WANT_WRITE) return await_stream_room(x, stall_ms, deadline);
  return r == NS_WANT_READ && await_fd(x->st.fd, POLLIN, *deadline);
}

int hs_write(void *c, const void *buf, int len, int stall_ms) {
  http_sock *x = hsock_of(c);
  const char *p = static_cast<const char *>(buf);
  long long deadline = tw_now_ms() + stall_ms;
  for (int off = 0; off < len;) {
    const int n = x->st.kind->write(&x->st, p + off, len - off);
    if (n > 0) {
      off += n;
      deadline = tw_now_ms() + stall_ms;
      continue;
    }
    if (!await_stream(x, n, stall_ms, &deadline)) return -1;
  }
  return 0;
}

int hs_send_file(void *c, const fs_file *f, long long off, int len, int stall_ms) {
  http_sock *x = hsock_of(c);
  long long deadline = tw_now_ms() + stall_ms;
  for (;;) {
    const int piece = x->loopback ? SESS_FILE_PIECE : len;
    const int n = stream_send_file(&x->st, f, off, len, piece);
    if (n >= 0) return n;
    if (n == NS_COPY_INSTEAD) return HS_COPY_INSTEAD;
    if (!await_stream(x, n, stall_ms, &deadline)) return -1;
  }
}

// What a closing connection still reads from its client, at the most.
enum { LINGER_MS = 1000, LINGER_BYTES = 65536 };

// The end of the stream goes out first (after close_notify on a protected
// one); what the client still sends is read and dropped until it closes
// too, for a bounded time and count, as a close with unread bytes would
// reset the connection and could destroy the response before the client
// has read it.
void hs_close(void *c) {
  http_sock *x = hsock_of(c);
  if (x->st.fd < 0) return;
  const long long deadline = tw_now_ms() + LINGER_MS;
  stream_end(&x->st, deadline);
  char sink[4096];
  for (int dropped = 0; dropped < LINGER_BYTES;) {
    const int n = hs_read(c, sink, sizeof sink, deadline);
    if (n <= 0) break;
    dropped += n;
  }
  // Under the lock, as the acceptor may shut the socket to make room.
  tw_guard lk(g.lock);
  stream_free(&x->st);
}

// The stream's note operation: publishes what the connection tells for the
// statistics.
void hs_note(void *c, const sess_note *n) {
  http_conn *hc = hconn_of(c);
  const int why = is_cut(n) ? cut_reason(false, hc->sock.st.fd) : 0;
  publish_note(&hc->act, n, n->user, why);
}

constexpr http_stream k_plain_stream = {nullptr,  hs_read, hs_write, hs_send_file,
                                        hs_close, false,   hs_note};
constexpr http_stream k_tls_stream = {nullptr,  hs_read, hs_write, hs_send_file,
                                      hs_close, true,    hs_note};

// Makes S a TLS stream under the server identity with a server handshake
// done within DEADLINE, counted: true when it completed.
bool stream_protect(net_stream *s, long long deadline) {
  if (protect(&s->tls, s->fd, nullptr, deadline) != 0) return false;
  s->kind = &k_tls_kind;
  return true;
}

// The first byte of a TLS handshake record; no request line starts with it.
constexpr unsigned char k_tls_handshake_record = 0x16;

// Whether the client's first byte, waited for until DEADLINE, opens a TLS
// handshake. Nothing is taken off the connection.
bool opens_with_tls(sock_t fd, long long deadline) {
  for (;;) {
    unsigned char first;
    const ssize_t n = recv(fd, &first, 1, MSG_PEEK);
    if (n >= 0) return n == 1 && first == k_tls_handshake_record;
    if (!would_block(errno) || !await_fd(fd, POLLIN, deadline)) return false;
  }
}

// Chooses the stream of C from what its client sends first: with the
// option tls on, a TLS handshake makes it an HTTPS connection under the
// FTPS identity, done within the time the first request head has. False
// when that handshake failed: the connection then carries nothing. A plain
// connection to a remote client gets the wide send buffer, as a plain FTP
// download does; a protected one queues copies and keeps the system's
// sizing.
bool choose_stream(http_conn *c) {
  if (tw_tls_built && c->h.o.tls != TLS_MODE_OFF) {
    const long long deadline = c->h.started_ms + HTTP_HEAD_TIME_MS;
    if (opens_with_tls(c->sock.st.fd, deadline)) {
      if (!stream_protect(&c->sock.st, deadline)) return false;
      c->io = k_tls_stream;
      c->io.ctx = &c->sock;
      return true;
    }
  }
  if (g_widen_send_buffer && !c->sock.loopback)
    set_int_opt(c->sock.st.fd, SOL_SOCKET, SO_SNDBUF, k_wide_send_buffer);
  return true;
}

// Told to a client past the HTTP connection limit, before it is closed.
constexpr char k_http_busy[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

void http_main(void *arg) {
  http_conn *c = static_cast<http_conn *>(arg);
  tw_http_stat_add(HS_CONNECTIONS, 1);
  if (choose_stream(c)) {
    c->act.protected_ctrl.store(c->io.encrypted, std::memory_order_relaxed);
    http_run(&c->h);
  } else {
    act_session_ended(&c->act, SE_BROKEN);
  }
  act_unregister(&c->act);
  tw_guard lk(g.lock);
  stream_free(&c->sock.st);
  c->done = 1;
  if (!c->evicted) g.nhconns--;
}

bool http_full(void) {
  tw_opts o;
  tw_opts_get(&o);
  tw_guard lk(g.lock);
  return g.nhconns >= o.http_max_clients;
}

// Past the limit, a connection that waits for a request head (kept alive
// between requests, or with its head still arriving) makes room for a
// newcomer: the one that has waited longest is shut for reading, so that it
// ends without starting another response, and stops counting at once. A
// response under way is never cut. False when no connection waits.
bool make_room_for_http(void) {
  tw_guard lk(g.lock);
  http_conn *oldest = nullptr;
  long long oldest_since = 0;
  for (http_conn *c = g.hconns; c; c = c->next) {
    const long long since = __atomic_load_n(&c->h.awaiting_head_since_ms, __ATOMIC_RELAXED);
    if (c->done || c->evicted || c->sock.st.fd < 0 || since == 0) continue;
    // The list is newest first: of equal times, the older connection goes.
    if (!oldest || since <= oldest_since) {
      oldest = c;
      oldest_since = since;
    }
  }
  if (!oldest) return false;
  shutdown(oldest->sock.st.fd, SHUT_RD);
  oldest->evicted = 1;
  g.nhconns--;
  return true;
}

// Turns a client away past the limit: what it sent already is read first,
// so that closing does not reset the connection before it reads the 503.
void refuse_busy(int fd, const tw_ip *peer, int port) {
  tw_http_stat_add(HS_REFUSED_FULL, 1);
  act_refused(AE_REFUSED_FULL, peer, port);
  char sink[4096];
  (void)recv(fd, sink, sizeof sink, 0);
  send_now(fd, k_http_busy);
  shutdown(fd, SHUT_WR);
}

// A client that the allow list refuses is closed without a byte.
void refuse_http_allow(const tw_ip *peer, int port) {
  tw_http_stat_add(HS_REFUSED_ALLOW, 1);
  act_refused(AE_REFUSED_ALLOW, peer, port);
}

// Turns away a client that came while no descriptor was free: one that the
// allow list refuses still gets no byte.
void turn_away_http(int fd, const sockaddr_storage *from) {
  tw_ip peer;
  int port = 0;
  if (sa_to_ip(from, &peer, &port) != 0) {
    tw_http_stat_add(HS_REFUSED_ALLOW, 1);
    return;
  }
  if (!tw_client_allowed(&peer)) return refuse_http_allow(&peer, port);
  refuse_busy(fd, &peer, port);
}

// Starts the thread of a new HTTP connection on FD from PEER:PEER_PORT,
// which reached LOCAL at LOCAL_PORT; false when it could not be started (the
// caller closes FD).
bool start_http_conn(int fd, const tw_ip *peer, int peer_port, const tw_ip *local, int local_port) {
  http_conn *c = static_cast<http_conn *>(tw_calloc(1, sizeof(http_conn)));
  if (!c) return false;
  c->sock.st = {fd, nullptr, &k_plain_kind};
  c->sock.loopback = tw_ip_is_loopback(peer) != 0;
  c->io = k_plain_stream;
  c->io.ctx = &c->sock;
  char local_text[TW_IP_TEXT];
  tw_ip_format(local, local_text, sizeof local_text);
  c->act.http = true;
  const auto init = [&](int id) { http_init(&c->h, &c->io, local_text, local_port, id); };
  if (list_and_start(c, &tw_server::hconns, &tw_server::nhconns, init, peer, peer_port,
                     http_main))
    return true;
  free(c);
  return false;
}

// Accepts and dispatches one HTTP connection. A client that the allow list
// refuses is closed without a byte.
accept_result accept_http_one(void) {
  sockaddr_storage peer_sa, local_sa;
  socklen_t pl = sizeof peer_sa, ll = sizeof local_sa;
  fd_hold fd(accept_socket(g.hsock, &peer_sa, &pl));
  if (fd.fd < 0) return out_of_descriptors(errno) ? ACCEPT_NO_DESCRIPTOR : ACCEPT_NONE;
  tune(fd.fd);
  tw_ip peer, local;
  int peer_port = 0, local_port;
  if (sa_to_ip(&peer_sa, &peer, &peer_port) != 0 || getsockname(fd.fd, sa(&local_sa), &ll) != 0 ||
      sa_to_ip(&local_sa, &local, &local_port) != 0)
    return ACCEPT_TAKEN;
  if (!tw_client_allowed(&peer)) {
    refuse_http_allow(&peer, peer_port);
    return ACCEPT_TAKEN;
  }
  if (http_full() && !make_room_for_http()) {
    refuse_busy(fd.fd, &peer, peer_port);
    return ACCEPT_TAKEN;
  }
  if (start_http_conn(fd.fd, &peer, peer_port, &local, local_port)) fd.release();
  return ACCEPT_TAKEN;
}

// Takes the HTTP connections that wait, at most a batch per wake-up. With
// no descriptor free, each waiting client is turned away through RESERVE,
// as FTP's are; when the reserve cannot be used it pauses briefly instead
// of spinning on the queue.
void serve_http_queue(bool waiting, fd_reserve *reserve) {
  reap_list(&tw_server::hconns, 0);
  for (int taken = 0; waiting && taken < ACCEPT_BATCH; taken++) {
    const accept_result a = accept_http_one();
    if (a == ACCEPT_TAKEN) continue;
    if (a != ACCEPT_NO_DESCRIPTOR) break;
    const reserve_result t = turn_away_with_reserve(reserve, g.hsock, turn_away_http);
    if (t == RESERVE_TURNED_AWAY) continue;
    if (t == RESERVE_UNUSABLE) sleep_ms(NO_DESCRIPTOR_RETRY_MS);
    break;
  }
}

// Waits for a connection on either listener: the wait_fd result for the
// FTP listener, and in *HTTP_WAITING whether one waits on the HTTP one.
// Without an HTTP listener this is the wait on the FTP listener alone.
int wait_listeners(int wait_ms, bool *http_waiting) {
  *http_waiting = false;
  if (g.hsock < 0) return wait_fd(g.lsock, POLLIN, wait_ms);
  pollfd p[2] = {{g.lsock, POLLIN, 0}, {g.hsock, POLLIN, 0}};
  int r;
  while ((r = poll(p, 2, wait_ms)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return r;
  *http_waiting = p[1].revents != 0;
  return p[0].revents != 0 ? 1 : 0;
}

}  // namespace

namespace {

// Every wake-up takes the connections that are pending, so a burst of
// clients costs one poll, not one each. While no descriptor is free, each
// waiting client is turned away through the reserve, and once none waits
// the acceptor sleeps in its poll until the next one comes. When the
// reserve cannot be used it waits briefly instead of retrying at once,
// fills its reserve again, and serves again as soon as a descriptor is free.
void acceptor_main(void *) {
  fd_reserve reserve;
  int wait_ms = TW_SLICE_MS;
  while (!tw_server_stopping()) {
    bool http_waiting;
    int r = wait_listeners(wait_ms, &http_waiting);
    wait_ms = TW_SLICE_MS;
    reap(0);
    reserve.fill();
    if (g.hsock >= 0) serve_http_queue(http_waiting, &reserve);
    for (int taken = 0; r > 0 && taken < ACCEPT_BATCH; taken++) {
      accept_result a = accept_one();
      if (a == ACCEPT_TAKEN) continue;
      if (a != ACCEPT_NO_DESCRIPTOR) break;
      reserve_result t = turn_away_with_reserve(&reserve, g.lsock, turn_away_ftp);
      if (t == RESERVE_TURNED_AWAY) continue;
      if (t == RESERVE_UNUSABLE) {
        sleep_ms(NO_DESCRIPTOR_RETRY_MS);
        wait_ms = 0;
      }
      break;
    }
  }
}

// Opens, binds and listens on ADDR; the descriptor with its bound port, or
// -1 with errno from the call that failed.
int open_listener(const sockaddr_storage *addr, int *bound_port) {
  fd_hold s(new_socket(addr->ss_family));
  if (s.fd < 0) return -1;
  set_int_opt(s.fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (addr->ss_family == AF_INET6) set_int_opt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  sockaddr_storage bound;
  socklen_t bl = sizeof bound;
  tw_ip ip;
  if (bind(s.fd, sa(addr), sa_len(addr)) != 0 || listen(s.fd, LISTEN_BACKLOG) != 0 ||
      getsockname(s.fd, sa(&bound), &bl) != 0)
    return -1;
  if (sa_to_ip(&bound, &ip, bound_port) != 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  int fd = s.release();
  tune(fd);
  return fd;
}

// Returns a claimed server to idle after a failed start.
void release_claim(void) {
  tw_guard lk(g.lock);
  g.lsock = -1;
  g.port = 0;
  g.hsock = -1;
  g.http_port = 0;
  g.running = 0;
  g_start_pending = 0;
  announce_settled();
}

bool valid_pasv_range(int lo, int hi) {
  if (lo == 0 && hi == 0) return true;
  return lo >= 1 && lo <= hi && hi <= TW_PORT_MAX;
}

// The system's dynamic port range, from which it picks ports for automatic
// binding; the usual default when it cannot be read.
void dynamic_port_range(int *lo, int *hi) {
  enum { DEFAULT_DYNAMIC_LO = 32768, DEFAULT_DYNAMIC_HI = 60999 };
  if (fs_dynamic_port_range(lo, hi) == 0) return;
  *lo = DEFAULT_DYNAMIC_LO;
  *hi = DEFAULT_DYNAMIC_HI;
}

// The HTTP listener on the FTP listener's address ADDR when the option
// http_port is set: 0 with *FD (-1 when HTTP is off) and *BOUND set, or an
// ER_* code with the last error text set. TEXT is the address as given.
int open_http_listener(const char *text, int ftp_port, const sockaddr_storage *addr, int *fd,
                       int *bound) {
  tw_opts o;
  tw_opts_get(&o);
  *fd = -1;
  *bound = 0;
  if (o.http_port == 0) return 0;
  if (o.http_port == ftp_port)
    return tw_fail(ER_INVALID, "start: http_port %d is the FTP port", o.http_port);
  sockaddr_storage haddr = *addr;
  sa_set_port(&haddr, o.http_port);
  *fd = open_listener(&haddr, bound);
  if (*fd >= 0) return 0;
  return tw_fail(ER_SYSTEM, "start: cannot listen on %.64s:%d (%s)", text, o.http_port,
                 strerror(errno));
}

// With the option tls on, each start makes the server identity anew from the
// options: 0, or the refusal's ER_* code with the last error text set.
int make_tls_identity_if_on() {
  tw_opts o;
  tw_opts_get(&o);
  return o.tls != TLS_MODE_OFF ? tls_identity_make() : 0;
}

}  // namespace

int vidave_start(const char *bind_ip, int port, int pasv_lo, int pasv_hi) {
  const char *text = (bind_ip && *bind_ip) ? bind_ip : "127.0.0.1";
  tw_ip ip;
  if (tw_ip_parse(text, &ip) != 0)
    return tw_fail(ER_INVALID, "start: %.64s is not an IP address", text);
  if (port < 0 || port > TW_PORT_MAX) return tw_fail(ER_INVALID, "start: port out of range");
  if (!valid_pasv_range(pasv_lo, pasv_hi))
    return tw_fail(ER_INVALID, "start: passive range must be 1..65535 and lo <= hi (or 0,0)");
  int running_port = -1;
  {
    // A start or stop in progress is waited for, so that a refusal always
    // names a server that really runs.
    tw_guard lk(g.lock);
    while (g_start_pending || g.stopping) wait_settled();
    if (g.running) {
      running_port = g.port;
    } else {
      g.running = 1;
      g_start_pending = 1;
    }
  }
  if (running_port >= 0)
    return tw_fail(ER_RUNNING, "start: already running on port %d", running_port);

  if (int rc = make_tls_identity_if_on()) {
    release_claim();
    return rc;
  }
  sockaddr_storage addr;
  ip_to_sa(&ip, port, strchr(text, ':') ? AF_INET6 : AF_INET, &addr);
  int bound_port = 0;
  int dynamic_lo, dynamic_hi;
  dynamic_port_range(&dynamic_lo, &dynamic_hi);
  g_widen_send_buffer = wide_send_buffer_granted();
  int fd = open_listener(&addr, &bound_port);
  if (fd < 0) {
    int e = errno;
    release_claim();
    return tw_fail(ER_SYSTEM, "start: cannot listen on %.64s:%d (%s)", text, port, strerror(e));
  }
  int hfd, http_bound;
  if (int rc = open_http_listener(text, bound_port, &addr, &hfd, &http_bound)) {
    close(fd);
    release_claim();
    return rc;
  }
  act_server_started();
  {
    tw_guard lk(g.lock);
    g.lsock = fd;
    g.port = bound_port;
    g.hsock = hfd;
    g.http_port = http_bound;
    g.pasv_lo = pasv_lo;
    g.pasv_hi = pasv_hi;
    g.dynamic_lo = dynamic_lo;
    g.dynamic_hi = dynamic_hi;
    g.stopping = 0;
  }
#ifdef VIDAVE_TESTING
  if (tw_test_start_delay_ms > 0) sleep_ms(tw_test_start_delay_ms);
#endif
  if (tw_thread_start(&g.acceptor, acceptor_main, nullptr) != 0) {
    close(fd);
    if (hfd >= 0) close(hfd);
    release_claim();
    return tw_fail(ER_SYSTEM, "start: cannot start the accept thread");
  }
  tw_guard lk(g.lock);
  g_start_pending = 0;
  announce_settled();
  return 0;
}

void vidave_stop(void) {
  tw_thread_t acceptor;
  {
    tw_guard lk(g.lock);
    while (g_start_pending) wait_settled();
    if (!g.running) return;
    if (g.stopping) {
      for (unsigned seen = g_stops_done; g_stops_done == seen;) wait_settled();
      return;
    }
    g.stopping = 1;
    acceptor = g.acceptor;
  }
  // A session waiting for a provider sees no stop flag: its call is asked
  // to end first.
  tw_prov_cancel_all(1);
  tw_thread_join(acceptor);
  reap(1);
  reap_list(&tw_server::hconns, 1);
  tw_prov_cancel_all(0);
  tw_guard lk(g.lock);
  close_fd(&g.lsock);
  close_fd(&g.hsock);
  g.running = 0;
  g.stopping = 0;
  g.port = 0;
  g.http_port = 0;
  g_stops_done++;
  announce_settled();
}

int vidave_port(void) {
  tw_guard lk(g.lock);
  return g.port;
}

int vidave_client_count(void) {
  tw_guard lk(g.lock);
  return g.nconns;
}
