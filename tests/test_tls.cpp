// The TLS seam on its own: a server connection of the seam over one end of a
// socket pair and an OpenSSL client over the other, driven in turn by one
// thread, so every step is deterministic.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "vidave_internal.h"

#ifdef VIDAVE_TLS

#include <openssl/ssl.h>

namespace {

// Handshake steps of each side before the test gives up; a handshake over a
// socket pair completes in a handful.
constexpr int kHandshakeSteps = 100;

void set_nonblocking(int fd) { ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// Every byte waiting on FD, which is non-blocking.
std::string drain(int fd) {
  std::string got;
  char piece[4096];
  ssize_t n;
  while ((n = read(fd, piece, sizeof piece)) > 0) got.append(piece, static_cast<size_t>(n));
  return got;
}

// A socket pair whose server end carries a tls_conn of the seam and whose
// client end an OpenSSL client. Once the server's descriptor names a pipe's
// write end, pipe_end is the read end, where the server's writes land.
struct TlsPair {
  int server_fd = -1, client_fd = -1, pipe_end = -1;
  tls_conn *server = nullptr;
  SSL_CTX *client_ctx = nullptr;
  SSL *client = nullptr;

  TlsPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    server_fd = sv[0];
    client_fd = sv[1];
    set_nonblocking(server_fd);
    set_nonblocking(client_fd);
    server = tls_conn_new(server_fd, nullptr);
    client_ctx = SSL_CTX_new(TLS_client_method());
    client = SSL_new(client_ctx);
    SSL_set_fd(client, client_fd);
  }
  ~TlsPair() {
    tls_conn_free(server);
    SSL_free(client);
    SSL_CTX_free(client_ctx);
    close(server_fd);
    close(client_fd);
    if (pipe_end >= 0) close(pipe_end);
  }
  TlsPair(const TlsPair &) = delete;
  TlsPair &operator=(const TlsPair &) = delete;

  // Where the bytes the server writes arrive.
  int sink() const { return pipe_end >= 0 ? pipe_end : client_fd; }

  // Steps both sides in turn until the server's handshake ends: its result.
  int handshake() {
    int r = TLS_WANT_READ;
    for (int i = 0; i < kHandshakeSteps && (r == TLS_WANT_READ || r == TLS_WANT_WRITE); i++) {
      SSL_connect(client);
      r = tls_handshake(server);
    }
    return r;
  }
};

// How the server's connection comes to fail fatally.
struct Failure {
  const char *name;
  void (*cause)(TlsPair &p);
};

// The peer's first flight is no TLS at all: the handshake fails.
void garbage_hello(TlsPair &p) {
  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(p.client_fd, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
  ASSERT_EQ(tls_handshake(p.server), TLS_FAILED);
}

// After a completed handshake the socket's reads fail with an error of the
// system (the descriptor now names a pipe's write end), while writes still
// reach the pipe, where the test would see a close_notify.
void read_fails_after_handshake(TlsPair &p) {
  ASSERT_EQ(p.handshake(), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  set_nonblocking(fds[0]);
  ASSERT_EQ(dup2(fds[1], p.server_fd), p.server_fd);
  close(fds[1]);
  p.pipe_end = fds[0];
  char buf[64];
  ASSERT_EQ(tls_read(p.server, buf, sizeof buf), TLS_FAILED);
}

class TlsSeamTest : public CfgTest {};

// A connection that failed fatally sends no close_notify: the call reports
// the failure and not a byte leaves the server.
TEST_F(TlsSeamTest, NoCloseNotifyAfterFatalFailure) {
  const Failure cases[] = {
      {"garbage instead of a ClientHello", garbage_hello},
      {"a read failing after the handshake", read_fails_after_handshake},
  };
  for (const Failure &f : cases) {
    SCOPED_TRACE(f.name);
    TlsPair p;
    ASSERT_NE(p.server, nullptr);
    f.cause(p);
    drain(p.sink());  // what the failure itself sent (an alert)
    EXPECT_EQ(tls_close_notify(p.server), TLS_FAILED);
    EXPECT_EQ(drain(p.sink()).size(), 0u);
  }
}

}  // namespace

#else  // a build without TLS

TEST(TlsSeamTest, NoTlsInThisBuild) { GTEST_SKIP() << "this build has no TLS (VIDAVE_TLS=OFF)"; }

#endif
