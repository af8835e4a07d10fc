// The network server over real loopback sockets: lifecycle and its errors,
// the acceptor's refusals, passive and active data connections, faults,
// stopping, the thread helpers and a load of 1024 sessions.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "fixture.h"
#include "vidave_internal.h"

#ifdef VIDAVE_TLS
#include <openssl/ssl.h>
#endif

namespace {

long long stat_of_counter(int which) { return tw_stat_get(which); }

int newest_session_id() {
  std::lock_guard<tw_lock_t> lk(g.lock);
  return g.conns ? g.conns->s.id : 0;
}

void set_fail_threads(int on) { __atomic_store_n(&tw_test_fail_threads, on, __ATOMIC_RELAXED); }

void set_accept_pause_ms(int ms) {
  __atomic_store_n(&tw_test_accept_pause_ms, ms, __ATOMIC_RELAXED);
}

constexpr const char *kSkipped = "skip: ";

// Child side: moves the process into a network namespace of its own with
// loopback up and the dynamic port range LO..HI; an empty text on success.
std::string own_network(int lo, int hi) {
  if (unshare(CLONE_NEWNET) != 0)
    return std::string(kSkipped) + "no network namespace: " + strerror(errno);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) close(s);
  if (!up) return std::string(kSkipped) + "cannot bring up loopback";
  int f = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
  std::string range = std::to_string(lo) + " " + std::to_string(hi) + "\n";
  bool set = f >= 0 && write(f, range.data(), range.size()) == static_cast<ssize_t>(range.size());
  if (f >= 0) close(f);
  if (!set) return std::string(kSkipped) + "cannot set the dynamic port range";
  return "";
}

// An address outside loopback that the child's namespace gives its own
// loopback interface, so that a client reaching the server through it
// counts as remote.
constexpr const char *kRemoteIp = "10.200.0.1";
constexpr const char *kRemoteNetwork = "10.200.0.0/16";

// Child side: adds kRemoteIp to the namespace's loopback interface and
// lets clients from its network in; an empty text on success.
std::string remote_address() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo:1");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, kRemoteIp, &addr.sin_addr);
  memcpy(&ifr.ifr_addr, &addr, sizeof addr);
  bool added = s >= 0 && ioctl(s, SIOCSIFADDR, &ifr) == 0;
  if (s >= 0) close(s);
  if (!added) return std::string(kSkipped) + "cannot add " + kRemoteIp;
  if (vidave_allow_cidr(kRemoteNetwork) != 0) return vidave_last_error();
  return "";
}

// Child side: serves in a network namespace of its own whose dynamic port
// range is LO..HI and runs BODY with one logged-in client, which comes from
// kRemoteIp when REMOTE is set: "ok" or what went wrong, starting with
// kSkipped where the namespace cannot be had.
std::string serve_in_own_network(int lo, int hi, const std::function<std::string(Client &)> &body,
                                 bool remote = false) {
  std::string why = own_network(lo, hi);
  if (why.empty() && remote) why = remote_address();
  if (!why.empty()) return why;
  const char *ip = remote ? kRemoteIp : "127.0.0.1";
  if (vidave_start(ip, 0, 0, 0) != 0) return vidave_last_error();
  std::string result;
  {
    Client c(vidave_port(), ip);
    result = c.login() ? body(c) : "no login";
  }
  vidave_stop();
  return result;
}

// Parent side: the child's line must be "ok"; a skip is passed on.
void expect_child_ok(Child &child, int wait_ms) {
  ASSERT_GT(child.pid, 0);
  std::string result = child.line(wait_ms);
  if (result.rfind(kSkipped, 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "ok");
}

class NetTest : public CfgTest {
 protected:
  FixtureTree tree;

  void SetUp() override {
    CfgTest::SetUp();
    ASSERT_TRUE(wait_until([] { return vidave_client_count() == 0; }));
    ASSERT_EQ(vidave_add_root("music", tree.music.c_str()), 0);
    ASSERT_EQ(vidave_add_root(nullptr, tree.song.c_str()), 0);
  }
  void TearDown() override {
    set_fail_threads(0);
    set_accept_pause_ms(0);
    tw_test_start_delay_ms = 0;
    vidave_stop();
    CfgTest::TearDown();
  }
  int start(const char *ip = nullptr, int lo = 0, int hi = 0) {
    int rc = vidave_start(ip, 0, lo, hi);
    EXPECT_EQ(rc, 0) << vidave_last_error();
    return vidave_port();
  }
  void publish_big() { ASSERT_EQ(vidave_add_root("big", big_file().c_str()), 0); }
};

// ----- Thread and clock helpers ---------------------------------------------

TEST_F(NetTest, ThreadStartRunsAndJoins) {
  std::atomic<int> ran{0};
  tw_thread_t t;
  ASSERT_EQ(tw_thread_start(
                &t, [](void *p) { static_cast<std::atomic<int> *>(p)->store(1); }, &ran),
            0);
  tw_thread_join(t);
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(NetTest, FailingThreadStartRunsNothing) {
  std::atomic<int> ran{0};
  tw_thread_t t;
  set_fail_threads(1);
  EXPECT_EQ(tw_thread_start(
                &t, [](void *p) { static_cast<std::atomic<int> *>(p)->store(1); }, &ran),
            -1);
  set_fail_threads(0);
  usleep(20000);
  EXPECT_EQ(ran.load(), 0);  // and the start record is freed: the leak checker sees nothing
}

TEST_F(NetTest, ClocksAndStopFlag) {
  long long a = tw_now_ms();
  usleep(20000);
  EXPECT_GE(tw_now_ms() - a, 15);
  EXPECT_NEAR(static_cast<double>(tw_unix_now()), static_cast<double>(time(nullptr)), 2.0);
  EXPECT_EQ(tw_server_stopping(), 0);
  start();
  EXPECT_EQ(tw_server_stopping(), 0);
  vidave_stop();
  EXPECT_EQ(tw_server_stopping(), 0);
}

TEST_F(NetTest, AddressConversions) {
  tw_ip v4{};
  v4.fam = 4;
  memcpy(v4.a, "\x7f\0\0\x01", 4);
  sockaddr_storage ss;
  tw_ip back;
  int port = 0;
  ip_to_sa(&v4, 2121, AF_INET6, &ss);  // an IPv4 address in IPv6 form is mapped
  EXPECT_EQ(ss.ss_family, AF_INET6);
  EXPECT_EQ(sa_len(&ss), sizeof(sockaddr_in6));
  ASSERT_EQ(sa_to_ip(&ss, &back, &port), 0);
  EXPECT_EQ(back.fam, 4);
  EXPECT_TRUE(tw_ip_equal(&back, &v4));
  EXPECT_EQ(port, 2121);
  ip_to_sa(&v4, 21, AF_INET, &ss);
  EXPECT_EQ(sa_len(&ss), sizeof(sockaddr_in));
  sa_set_port(&ss, 65535);
  ASSERT_EQ(sa_to_ip(&ss, &back, &port), 0);
  EXPECT_EQ(port, 65535);
  tw_ip v6{};
  v6.fam = 6;
  v6.a[15] = 1;  // ::1
  ip_to_sa(&v6, 1, AF_INET6, &ss);
  ASSERT_EQ(sa_to_ip(&ss, &back, nullptr), 0);
  EXPECT_TRUE(tw_ip_equal(&back, &v6));
  ss.ss_family = AF_UNIX;
  EXPECT_EQ(sa_to_ip(&ss, &back, nullptr), -1);
}

// The transport's edges, over a socket pair standing in for a control
// connection.
TEST_F(NetTest, TransportEdges) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(set_nonblocking(sv[0]), 0);
  auto s = std::make_unique<sess>();
  s->o.data_timeout_ms = 200;
  sock_ctx x{};
  x.ctrl = sv[0];
  x.pasv_l = x.data = -1;
  x.s = s.get();
  char b[16];
  EXPECT_EQ(x_ctrl_write(&x, "abc", 0), 0);
  EXPECT_EQ(x_ctrl_read(&x, b, sizeof b, 0), -2);
  EXPECT_EQ(x_ctrl_read(&x, b, sizeof b, 50), -2);
  ASSERT_EQ(send(sv[1], "hi", 2, 0), 2);
  EXPECT_EQ(x_ctrl_read(&x, b, sizeof b, 1000), 2);
  EXPECT_EQ(x_ctrl_write(&x, "ok\r\n", 4), 0);
  EXPECT_EQ(read(sv[1], b, sizeof b), 4);
  EXPECT_EQ(x_data_open(&x, 0), -1);  // nothing prepared
  x_data_close(&x);
  x_data_close(&x);
  EXPECT_EQ(x.data, -1);
  EXPECT_EQ(x.pasv_l, -1);
  close(sv[1]);
  EXPECT_EQ(x_ctrl_read(&x, b, sizeof b, 0), 0);
  EXPECT_EQ(x_ctrl_write(&x, "x", 1), -1);
  close(sv[0]);
}

// ----- Lifecycle ------------------------------------------------------------

TEST_F(NetTest, StartServeStop) {
  EXPECT_EQ(vidave_port(), 0);
  long long accepted = stat_of_counter(ST_ACCEPTED);
  int port = start();
  EXPECT_GT(port, 0);
  EXPECT_EQ(vidave_client_count(), 0);
  {
    Client c(port);
    ASSERT_TRUE(c.login());
    EXPECT_EQ(vidave_client_count(), 1);
    EXPECT_EQ(c.download("/music/a.txt"), "hello\n");
    EXPECT_EQ(c.cmd("QUIT"), "221 Goodbye.");
    EXPECT_EQ(c.line(), "<closed>");
    // The count falls when the session ends, before its record is reaped.
    EXPECT_TRUE(wait_until([] { return vidave_client_count() == 0; }));
  }
  EXPECT_EQ(stat_of_counter(ST_ACCEPTED) - accepted, 1);
  vidave_stop();
  EXPECT_EQ(vidave_port(), 0);
  EXPECT_EQ(vidave_client_count(), 0);
  vidave_stop();  // idle: returns at once
  EXPECT_EQ(tcp_connect("127.0.0.1", port), -1);
}

// A session holds its own copy of the options and refreshes it only when they
// changed: each change the host makes between two commands governs the next
// one, however quickly the changes follow each other.
TEST_F(NetTest, ALiveSessionFollowsEachOptionChange) {
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  const std::string target = "PORT 127,0,0,1,4,1";
  for (int round = 0; round < 6; round++) {
    const bool on = round % 2 == 0;
    ASSERT_EQ(vidave_set_option("active", on ? "1" : "0"), 0);
    EXPECT_EQ(c.cmd(target), on ? "200 PORT command successful."
                                : "502 Active mode is disabled; use PASV or EPSV.")
        << "round " << round;
  }
  ASSERT_EQ(vidave_set_option("banner", "second banner"), 0);
  Client d(port);
  EXPECT_EQ(d.line(), "220 second banner");
}

// Every socket the library opens is non-blocking and closed on exec from its
// start, so a host that forks and executes programs passes none on: the
// listener, a control connection, a passive listener, a data connection.
TEST_F(NetTest, LibrarySocketsAreNonBlockingAndCloseOnExec) {
  publish_big();
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  int d = tcp_connect("127.0.0.1", c.pasv(), nullptr, 4096);
  ASSERT_GE(d, 0);
  int unflagged;
  // The listener, the control connection and the passive listener, or, once
  // the session has taken the client's connection off it, the data connection.
  EXPECT_TRUE(wait_until([&] { return sockets_besides({c.fd, d}, &unflagged) == 3; }));
  EXPECT_EQ(unflagged, 0);
  EXPECT_EQ(c.cmd("RETR /big").substr(0, 4), "150 ");    // stalls: d is not read
  EXPECT_EQ(sockets_besides({c.fd, d}, &unflagged), 3);  // listener, control, data
  EXPECT_EQ(unflagged, 0);
  close(d);
  EXPECT_EQ(c.reply().substr(0, 4), "426 ");
}

TEST_F(NetTest, StartRefusesBadArguments) {
  struct Case {
    const char *ip;
    int port, lo, hi;
    const char *msg;
  } cases[] = {
      {"nonsense", 0, 0, 0, "start: nonsense is not an IP address"},
      {"1.2.3", -1, 0, 0, "start: 1.2.3 is not an IP address"},  // the first check decides
      {"127.0.0.1", -1, 0, 0, "start: port out of range"},
      {nullptr, 65536, 0, 0, "start: port out of range"},
      {"", 0, 0, 10, "start: passive range must be 1..65535 and lo <= hi (or 0,0)"},
      {nullptr, 0, 10, 5, "start: passive range must be 1..65535 and lo <= hi (or 0,0)"},
      {nullptr, 0, 1, 65536, "start: passive range must be 1..65535 and lo <= hi (or 0,0)"},
      {nullptr, 0, -1, 5, "start: passive range must be 1..65535 and lo <= hi (or 0,0)"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vidave_start(c.ip, c.port, c.lo, c.hi), ER_INVALID) << c.msg;
    EXPECT_STREQ(vidave_last_error(), c.msg);
    EXPECT_EQ(vidave_port(), 0);
  }
  std::string long_ip(100, 'x');
  EXPECT_EQ(vidave_start(long_ip.c_str(), 0, 0, 0), ER_INVALID);
  EXPECT_EQ(std::string(vidave_last_error()),
            "start: " + long_ip.substr(0, 64) + " is not an IP address");
  // A legal range is accepted.
  EXPECT_EQ(vidave_start(nullptr, 0, 1, 65535), 0) << vidave_last_error();
}

TEST_F(NetTest, SecondStartIsRefused) {
  int port = start();
  EXPECT_EQ(vidave_start(nullptr, 0, 0, 0), ER_RUNNING);
  EXPECT_EQ(std::string(vidave_last_error()),
            "start: already running on port " + std::to_string(port));
  EXPECT_EQ(vidave_port(), port);
}

TEST_F(NetTest, PortInUseLeavesServerIdleAndStartable) {
  int busy = tcp_listen("127.0.0.1", 0);
  int port = port_of(busy);
  int fds = open_fds();
  EXPECT_EQ(vidave_start("127.0.0.1", port, 0, 0), ER_SYSTEM);
  EXPECT_EQ(
      std::string(vidave_last_error()),
      "start: cannot listen on 127.0.0.1:" + std::to_string(port) + " (Address already in use)");
  EXPECT_EQ(vidave_port(), 0);
  EXPECT_EQ(open_fds(), fds);
  // An address the host does not have fails the same way.
  EXPECT_EQ(vidave_start("203.0.113.7", 0, 0, 0), ER_SYSTEM);
  EXPECT_STREQ(vidave_last_error(),
               "start: cannot listen on 203.0.113.7:0 (Cannot assign requested address)");
  close(busy);
  EXPECT_GT(start(), 0);
}

TEST_F(NetTest, AcceptorThreadFailureRollsBack) {
  int fds = open_fds();
  set_fail_threads(1);
  EXPECT_EQ(vidave_start(nullptr, 0, 0, 0), ER_SYSTEM);
  EXPECT_STREQ(vidave_last_error(), "start: cannot start the accept thread");
  set_fail_threads(0);
  EXPECT_EQ(vidave_port(), 0);
  EXPECT_EQ(open_fds(), fds);
  EXPECT_GT(start(), 0);
}

TEST_F(NetTest, SessionThreadFailureClosesThatConnection) {
  int port = start();
  long long accepted = stat_of_counter(ST_ACCEPTED);
  int id_before;
  {
    std::lock_guard<tw_lock_t> lk(g.lock);
    id_before = g.next_id;
  }
  set_fail_threads(1);
  {
    Client c(port);
    EXPECT_EQ(read_to_eof(c.fd), "");  // closed without a greeting
  }
  set_fail_threads(0);
  EXPECT_EQ(stat_of_counter(ST_ACCEPTED), accepted);
  EXPECT_EQ(vidave_client_count(), 0);
  {
    std::lock_guard<tw_lock_t> lk(g.lock);
    EXPECT_EQ(g.conns, nullptr);
    EXPECT_EQ(g.next_id, id_before + 1);  // the id stays used
  }
  Client next(port);
  EXPECT_TRUE(next.login());
}

// The same for an HTTP connection: closed without a byte, out of its list
// and count, and the next one is served.
TEST_F(NetTest, HttpThreadFailureClosesThatConnection) {
  const int http_port = free_port_range(1);
  ASSERT_EQ(vidave_set_option("http_port", std::to_string(http_port).c_str()), 0);
  start();
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  set_fail_threads(1);
  const int refused = tcp_connect("127.0.0.1", http_port);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(read_to_eof(refused), "");
  close(refused);
  set_fail_threads(0);
  EXPECT_EQ(tw_http_client_count(), 0);
  {
    std::lock_guard<tw_lock_t> lk(g.lock);
    EXPECT_EQ(g.hconns, nullptr);
  }
  const int next = tcp_connect("127.0.0.1", http_port);
  ASSERT_GE(next, 0);
  ASSERT_EQ(send(next, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_to_eof(next).substr(0, 15), "HTTP/1.1 200 OK");
  close(next);
}

TEST_F(NetTest, SessionIdsContinueAcrossRestarts) {
  int port = start();
  int first;
  {
    Client c(port);
    ASSERT_EQ(c.reply().substr(0, 4), "220 ");
    first = newest_session_id();
    EXPECT_GE(first, 1);
  }
  vidave_stop();
  port = start();
  Client c(port);
  ASSERT_EQ(c.reply().substr(0, 4), "220 ");
  EXPECT_EQ(newest_session_id(), first + 1);
}

// A stop that arrives while a start is between claiming the server and
// starting the acceptor waits for the start and then stops what it brought
// up; after a failed start it finds the server idle.
TEST_F(NetTest, StopDuringStartWaitsForTheStart) {
  for (int fail : {0, 1}) {
    SCOPED_TRACE(fail ? "failing start" : "succeeding start");
    tw_test_start_delay_ms = 300;
    set_fail_threads(fail);
    std::atomic<int> rc{1};
    std::thread starter([&] { rc = vidave_start(nullptr, 0, 0, 0); });
    ASSERT_TRUE(wait_until([] {
      std::lock_guard<tw_lock_t> lk(g.lock);
      return g.running == 1;
    }));
    vidave_stop();
    starter.join();
    set_fail_threads(0);
    tw_test_start_delay_ms = 0;
    EXPECT_EQ(rc.load(), fail ? ER_SYSTEM : 0);
    EXPECT_EQ(vidave_port(), 0);
    EXPECT_EQ(tw_server_stopping(), 0);
    {
      std::lock_guard<tw_lock_t> lk(g.lock);
      EXPECT_EQ(g.running, 0);
      EXPECT_EQ(g.lsock, -1);
    }
    EXPECT_GT(start(), 0);
    vidave_stop();
  }
}

struct AfterStop {
  int running = -1, stopping = -1, lsock = -2, port = -1, nconns = -1;
  bool conns = true, port_answers = true;
};

// What a thread finds of the server right after its own vidave_stop, and
// whether OLD_PORT (0: none) still takes connections.
AfterStop seen_after_stop(int old_port) {
  AfterStop a;
  {
    std::lock_guard<tw_lock_t> lk(g.lock);
    a = {g.running, g.stopping, g.lsock, g.port, g.nconns, g.conns != nullptr, false};
  }
  int fd = old_port > 0 ? tcp_connect("127.0.0.1", old_port) : -1;
  a.port_answers = fd >= 0;
  if (fd >= 0) close(fd);
  return a;
}

void expect_idle(const AfterStop &a) {
  EXPECT_EQ(a.running, 0);
  EXPECT_EQ(a.stopping, 0);
  EXPECT_EQ(a.lsock, -1);
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(a.nconns, 0);
  EXPECT_FALSE(a.conns);         // every session thread joined
  EXPECT_FALSE(a.port_answers);  // the listener is closed
}

// Host threads that stop the server at once all return only when it is
// idle: none comes back while a session still runs or the port is bound.
TEST_F(NetTest, ConcurrentStopsAllReturnIdle) {
  constexpr int kStoppers = 4;
  int port = start();
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < 3; i++) {
    cs.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(cs.back()->login());
  }
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::vector<AfterStop> seen(kStoppers);
  std::vector<std::thread> ts;
  for (int i = 0; i < kStoppers; i++)
    ts.emplace_back([&, i] {
      gate.wait();
      vidave_stop();
      seen[i] = seen_after_stop(port);
    });
  go.set_value();
  for (auto &t : ts) t.join();
  for (int i = 0; i < kStoppers; i++) {
    SCOPED_TRACE("stopper " + std::to_string(i));
    expect_idle(seen[i]);
  }
  for (auto &c : cs) EXPECT_EQ(c->line(), "421 Server shutting down.");
}

// A start that meets a stop in progress waits for it and then serves,
// rather than failing as if the server still ran.
TEST_F(NetTest, StartDuringStopWaitsAndServes) {
  int old_port = start();
  Client c(old_port);
  ASSERT_TRUE(c.login());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    vidave_stop();
    stopped = true;
  });
  ASSERT_TRUE(wait_until([&] { return tw_server_stopping() == 1 || stopped; }));
  int rc = vidave_start(nullptr, 0, 0, 0);
  std::string err = vidave_last_error();
  stopper.join();
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(c.line(), "421 Server shutting down.");
  int port = vidave_port();
  ASSERT_GT(port, 0);
  Client next(port);
  EXPECT_TRUE(next.login());
}

// A socket bound with address reuse to a free port of every IPv4 address,
// not listening, or -1.
int port_holder() {
  sockaddr_storage ss = addr_of("0.0.0.0", 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&ss), len_of(ss)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts and stops from several threads at once: a start either serves or
// is refused while a server really runs (the message names its bound port),
// and the last stop leaves everything idle with no descriptor left open.
TEST_F(NetTest, StartsAndStopsFromManyThreadsStaySound) {
  constexpr int kThreads = 4, kCalls = 6;
  // Every start asks for one port, so a refusal must name exactly that
  // port: the one the running server was bound to. The port stays bound,
  // not listening, with address reuse for the whole test: no other
  // program's bind or outgoing connection can take it meanwhile, while the
  // server's listener, which asks for address reuse too, can still have it.
  const int holder = port_holder();
  ASSERT_GE(holder, 0);
  const int port = port_of(holder);
  const std::string refusal = "start: already running on port " + std::to_string(port);
  int fds = open_fds();
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> served{0}, bad_refusals{0}, other_codes{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      gate.wait();
      for (int i = 0; i < kCalls; i++) {
        if ((t + i) % 2) {
          vidave_stop();
          continue;
        }
        int rc = vidave_start(nullptr, port, 0, 0);
        if (rc == 0)
          served++;
        else if (rc != ER_RUNNING)
          other_codes++;
        else if (vidave_last_error() != refusal)
          bad_refusals++;
      }
    });
  go.set_value();
  for (auto &t : ts) t.join();
  vidave_stop();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(bad_refusals.load(), 0);
  EXPECT_EQ(other_codes.load(), 0);
  expect_idle(seen_after_stop(0));
  EXPECT_EQ(open_fds(), fds);
  close(holder);
}

// ----- Acceptor refusals ----------------------------------------------------

// The listener queues as many connections as the system allows, so that a
// burst of clients waits in the queue instead of losing its handshakes.
TEST_F(NetTest, ListenerQueuesAsManyAsTheSystemAllows) {
  std::string somaxconn = read_file("/proc/sys/net/core/somaxconn");
  if (somaxconn.empty()) GTEST_SKIP() << "no /proc/sys/net/core/somaxconn";
  start();
  tcp_info ti{};
  socklen_t len = sizeof ti;
  {
    std::lock_guard<tw_lock_t> lk(g.lock);
    ASSERT_EQ(getsockopt(g.lsock, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
  }
  EXPECT_EQ(ti.tcpi_state, TCP_LISTEN);
  // An emulator (qemu-user) may hand back only the first bytes of the record.
  if (len < offsetof(tcp_info, tcpi_sacked) + sizeof ti.tcpi_sacked)
    GTEST_SKIP() << "TCP_INFO returned " << len << " bytes, without the backlog";
  EXPECT_EQ(static_cast<long>(ti.tcpi_sacked), atol(somaxconn.c_str()));  // a listener's backlog
}

// A client counts as accepted before its greeting: the statistics never
// show a session that served a client without counting its connection,
// however late the acceptor runs again.
TEST_F(NetTest, AcceptedCountsTheSessionBeforeItsGreeting) {
  constexpr int kAcceptorLateMs = 1000;
  int port = start();
  long long accepted = stat_of_counter(ST_ACCEPTED);
  set_accept_pause_ms(kAcceptorLateMs);
  Client c(port);
  ASSERT_TRUE(c.login());
  EXPECT_EQ(stat_of_counter(ST_ACCEPTED) - accepted, 1);
}

TEST_F(NetTest, ClientLimitRefusesWithOneLine) {
  ASSERT_EQ(vidave_set_option("max_clients", "1"), 0);
  int port = start();
  long long full = stat_of_counter(ST_REFUSED_FULL);
  long long accepted = stat_of_counter(ST_ACCEPTED);
  auto first = std::make_unique<Client>(port);
  ASSERT_TRUE(first->login());
  {
    Client second(port);
    EXPECT_EQ(read_to_eof(second.fd), "421 Too many connections.\r\n");
  }
  EXPECT_EQ(stat_of_counter(ST_REFUSED_FULL) - full, 1);
  EXPECT_EQ(first->cmd("QUIT"), "221 Goodbye.");
  first.reset();
  ASSERT_TRUE(wait_until([] { return vidave_client_count() == 0; }));
  Client third(port);
  EXPECT_TRUE(third.login());
  EXPECT_EQ(stat_of_counter(ST_ACCEPTED) - accepted, 2);
}

// With the descriptor table full the server neither spins nor leaves
// clients unanswered: those it cannot serve are told so, a waiting passive
// set-up holds on, and both are served once descriptors are free again.
TEST_F(NetTest, FullDescriptorTableTurnsClientsAwayWithoutSpinning) {
  constexpr int kLimit = 64, kClients = 200, kMeasureMs = 2000;
  Child server([](int report_fd, int told) -> std::string {
    rlimit lim{kLimit, kLimit};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return strerror(errno);
    if (vidave_set_option("max_clients", "1024") != 0) return vidave_last_error();
    if (vidave_start(nullptr, 0, 0, 0) != 0) return vidave_last_error();
    report(report_fd, std::to_string(vidave_port()));
    pollfd p{told, POLLIN, 0};
    poll(&p, 1, 12 * kWaitMs);  // until the parent is done
    vidave_stop();
    return "stopped";
  });
  ASSERT_GT(server.pid, 0);
  int port = atoi(server.line().c_str());
  ASSERT_GT(port, 0);
  Client xfer(port);
  ASSERT_TRUE(xfer.login());
  int dport = xfer.pasv();
  int fds = open_fds(server.pid);
  xfer.send_line("RETR /song.mp3");  // opens the file, then waits for the data connection
  ASSERT_TRUE(wait_until([&] { return open_fds(server.pid) == fds + 1; }));

  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < kClients; i++) cs.push_back(std::make_unique<Client>(port));
  std::vector<std::string> first;
  long long end = tw_now_ms() + kWaitMs;
  for (auto &c : cs) first.push_back(c->line(static_cast<int>(std::max(0LL, end - tw_now_ms()))));
  int d = tcp_connect("127.0.0.1", dport);  // queued: no descriptor to accept it with
  ASSERT_GE(d, 0);

  long long cpu0 = cpu_ms_of(server.pid);
  usleep(kMeasureMs * 1000);
  long long cpu = cpu_ms_of(server.pid) - cpu0;
  EXPECT_LT(cpu, kMeasureMs / 2) << "CPU milliseconds in " << kMeasureMs << " ms";

  int served = 0, turned_away = 0;
  for (size_t i = 0; i < cs.size(); i++) {
    if (first[i].rfind("220 ", 0) == 0) {
      served++;
      cs[i].reset();  // leaves: its descriptor is free again
    } else if (first[i] == "421 Too many connections.") {
      turned_away++;
    }
  }
  EXPECT_GT(served, 0);
  EXPECT_EQ(served + turned_away, kClients) << turned_away << " turned away";
  EXPECT_EQ(xfer.reply().substr(0, 4), "150 ");
  EXPECT_EQ(read_to_eof(d), read_file(tree.song));
  close(d);
  EXPECT_EQ(xfer.reply(), "226 Transfer complete.");
  Client next(port);
  EXPECT_TRUE(next.login());
  server.tell_done();
  EXPECT_EQ(server.line(), "stopped");
}

// ----- Dual stack -----------------------------------------------------------

TEST_F(NetTest, DualStackServesIpv4AndIpv6) {
  if (vidave_start("::", 0, 0, 0) != 0) GTEST_SKIP() << "no IPv6: " << vidave_last_error();
  int port = vidave_port();
  ASSERT_EQ(vidave_set_option("active", "1"), 0);
  {
    Client v4(port, "127.0.0.1");
    ASSERT_TRUE(v4.login());
    {
      std::lock_guard<tw_lock_t> lk(g.lock);
      ASSERT_NE(g.conns, nullptr);
      EXPECT_EQ(g.conns->s.peer.fam, 4);
      EXPECT_EQ(g.conns->s.control_v6, 0);
      EXPECT_STREQ(g.conns->s.local_s, "127.0.0.1");
    }
    EXPECT_EQ(v4.download("/music/a.txt"), "hello\n");
    // An active target of an IPv4 client is reached through its mapped form.
    int l = tcp_listen("127.0.0.1", 0);
    int p = port_of(l);
    EXPECT_EQ(v4.cmd("EPRT |1|127.0.0.1|" + std::to_string(p) + "|"),
              "200 EPRT command successful.");
    v4.send_line("RETR /music/sub/b.txt");
    int d = accept_within(l, kWaitMs);
    ASSERT_GE(d, 0);
    EXPECT_EQ(v4.reply().substr(0, 4), "150 ");
    EXPECT_EQ(read_to_eof(d), "bee\n");
    EXPECT_EQ(v4.reply(), "226 Transfer complete.");
    close(d);
    close(l);
  }
  Client v6(port, "::1");
  if (v6.fd < 0) GTEST_SKIP() << "no ::1";
  ASSERT_TRUE(v6.login());
  EXPECT_EQ(v6.cmd("PASV"), "425 Use EPSV with IPv6.");
  std::string r = v6.cmd("EPSV");
  int dport = 0;
  ASSERT_EQ(sscanf(r.c_str(), "229 Entering Extended Passive Mode (|||%d|)", &dport), 1) << r;
  int d = tcp_connect("::1", dport);
  ASSERT_GE(d, 0);
  EXPECT_EQ(v6.cmd("RETR /music/a.txt").substr(0, 4), "150 ");
  EXPECT_EQ(read_to_eof(d), "hello\n");
  EXPECT_EQ(v6.reply(), "226 Transfer complete.");
  close(d);
}

// ----- Passive data connections ---------------------------------------------

TEST_F(NetTest, PassivePortsRotateOverTheRange) {
  int lo = free_port_range(3);
  ASSERT_GT(lo, 0);
  int port = start(nullptr, lo, lo + 2);
  Client c(port);
  ASSERT_TRUE(c.login());
  unsigned next;
  {
    std::lock_guard<tw_lock_t> lk(g.lock);
    next = g.pasv_next;
  }
  int got[4];
  for (int &p : got) p = c.pasv();
  for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], lo + static_cast<int>((next + i) % 3)) << i;
  EXPECT_EQ(got[3], got[0]);
  EXPECT_EQ(c.cmd("ABOR"), "225 No transfer to abort.");  // discards the last listener

  // Every port of the range is taken by somebody else.
  std::vector<int> held;
  for (int p = lo; p <= lo + 2; p++) held.push_back(tcp_listen("127.0.0.1", p));
  for (int fd : held) ASSERT_GE(fd, 0);
  EXPECT_EQ(c.cmd("PASV"), "425 No free passive port.");
  for (int fd : held) close(fd);
  EXPECT_GE(c.pasv(), lo);
}

// Without a range, successive set-ups walk the system's dynamic range one
// port after the other, as over a configured range: the system is never
// asked to search its range for a free port. The walk steps over the ports
// that the server's listener and the client's control connection hold.
TEST_F(NetTest, PassivePortsWithoutARangeWalkTheDynamicRange) {
  constexpr int kLo = 40000, kHi = 40031, kSetups = 4;
  Child child([](int, int) {
    return serve_in_own_network(kLo, kHi, [](Client &c) -> std::string {
      unsigned next;
      {
        std::lock_guard<tw_lock_t> lk(g.lock);
        next = g.pasv_next;
      }
      sockaddr_in own{};
      socklen_t len = sizeof own;
      getsockname(c.fd, reinterpret_cast<sockaddr *>(&own), &len);
      const int held[] = {vidave_port(), ntohs(own.sin_port)};
      constexpr int kSpan = kHi - kLo + 1;
      for (int i = 0; i < kSetups; i++) {
        int got = c.pasv();
        unsigned at = next + static_cast<unsigned>(i);  // where this set-up's walk starts
        int want;
        do {
          want = kLo + static_cast<int>(at++ % kSpan);
        } while (std::find(std::begin(held), std::end(held), want) != std::end(held));
        if (got != want)
          return "set-up " + std::to_string(i) + " got port " + std::to_string(got) + ", not " +
                 std::to_string(want);
      }
      return "ok";
    });
  });
  expect_child_ok(child, kWaitMs);
}

TEST_F(NetTest, PassivePortsWithoutARange) {
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  EXPECT_GT(c.pasv(), 0);
  EXPECT_EQ(c.download("/song.mp3"), read_file(tree.song));
}

// Without a range, every passive port served sits in TIME_WAIT for about a
// minute; in a namespace whose dynamic range has a few dozen ports,
// downloads far beyond that number must still all get their passive port.
TEST_F(NetTest, PassivePortsWithoutARangeOutlastTheDynamicRange) {
  constexpr int kLo = 40000, kHi = 40031, kDownloads = 8 * (kHi - kLo + 1);
  Child child([this](int, int) {
    return serve_in_own_network(kLo, kHi, [this](Client &c) -> std::string {
      int failed = 0;
      std::string first;
      for (int i = 0; i < kDownloads; i++) {
        std::string got = c.download("/song.mp3");
        if (got != read_file(tree.song) && failed++ == 0) first = got.substr(0, 200);
      }
      if (!failed) return "ok";
      return std::to_string(failed) + " of " + std::to_string(kDownloads) +
             " downloads failed, first: " + first;
    });
  });
  expect_child_ok(child, 6 * kWaitMs);
}

// The server closes each data connection first, so every passive port it
// served is in TIME_WAIT; the range must still serve one download after
// another.
TEST_F(NetTest, ManyDownloadsThroughTwoPassivePorts) {
  int lo = free_port_range(2);
  ASSERT_GT(lo, 0);
  int port = start(nullptr, lo, lo + 1);
  Client c(port);
  ASSERT_TRUE(c.login());
  for (int i = 0; i < 8; i++) EXPECT_EQ(c.download("/music/a.txt"), "hello\n") << "download " << i;
}

// Sessions that set up passive connections at the same time share a range
// as wide as their number: none is ever told that no port is free.
TEST_F(NetTest, ConcurrentDownloadsShareARange) {
  constexpr int kSessions = 8, kEach = 25;
  int lo = free_port_range(kSessions);
  ASSERT_GT(lo, 0);
  int port = start(nullptr, lo, lo + kSessions - 1);
  std::vector<std::thread> ts;
  for (int i = 0; i < kSessions; i++)
    ts.emplace_back([port] {
      Client c(port);
      ASSERT_TRUE(c.login());
      for (int k = 0; k < kEach; k++) EXPECT_EQ(c.download("/music/a.txt"), "hello\n");
    });
  for (auto &t : ts) t.join();
}

TEST_F(NetTest, DataConnectionFromAnotherAddressIsRefused) {
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  long long refused = stat_of_counter(ST_DATA_PEER_REFUSED);
  int dport = c.pasv();
  int intruder = tcp_connect("127.0.0.1", dport, "127.0.0.2");
  ASSERT_GE(intruder, 0);
  c.send_line("RETR /music/a.txt");
  EXPECT_EQ(read_to_eof(intruder), "");  // closed by the server, nothing sent
  close(intruder);
  EXPECT_TRUE(wait_until([&] { return stat_of_counter(ST_DATA_PEER_REFUSED) - refused == 1; }));
  int d = tcp_connect("127.0.0.1", dport);
  ASSERT_GE(d, 0);
  EXPECT_EQ(c.reply().substr(0, 4), "150 ");
  EXPECT_EQ(read_to_eof(d), "hello\n");
  EXPECT_EQ(c.reply(), "226 Transfer complete.");
  close(d);
}

// Many clients connect to the passive port right after PASV or EPSV, before
// the command that uses it. When that command fails, or a new set-up
// replaces the old one, the connection the client opened ends with an
// orderly close, never a reset; the replies and the session go on as usual.
TEST_F(NetTest, DiscardedPassiveSetUpClosesAnOpenedConnectionInOrder) {
  struct Case {
    const char *before, *setup, *command, *reply;
  };
  const Case cases[] = {
      {nullptr, "PASV", "RETR /music/nosuch", "550 No such file or directory."},
      {nullptr, "EPSV", "RETR /music/sub", "550 Not a regular file."},
      {nullptr, "PASV", "RETR /", "550 Not a regular file."},
      {"REST 7", "EPSV", "RETR /music/a.txt",
       "554 Restart offset 7 is past the end of the file (6 bytes)."},
      {nullptr, "EPSV", "LIST /music/nosuch", "550 No such file or directory."},
      {nullptr, "PASV", "NLST /nosuch/deeper", "550 No such file or directory."},
      {nullptr, "EPSV", "MLSD /music/a.txt", "501 MLSD needs a folder; use MLST for a file."},
      {nullptr, "PASV", "PASV", nullptr},  // the new set-up's reply is checked apart
      {nullptr, "PASV", "ABOR", "225 No transfer to abort."},
  };
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.setup) + " then " + k.command);
    if (k.before) {
      EXPECT_EQ(c.cmd(k.before).substr(0, 4), "350 ");
    }
    int dport = -1;
    if (std::string(k.setup) == "PASV") {
      dport = c.pasv();
    } else {
      std::string r = c.cmd("EPSV");
      ASSERT_EQ(sscanf(r.c_str(), "229 Entering Extended Passive Mode (|||%d|)", &dport), 1) << r;
    }
    int d = tcp_connect("127.0.0.1", dport);
    ASSERT_GE(d, 0);
    std::string reply = c.cmd(k.command);
    if (k.reply)
      EXPECT_EQ(reply, k.reply);
    else
      EXPECT_EQ(reply.substr(0, 4), "227 ");
    EXPECT_EQ(read_to_eof(d), "");  // an orderly close, nothing sent
    close(d);
  }
  EXPECT_EQ(c.cmd("ABOR"), "225 No transfer to abort.");
  EXPECT_EQ(c.download("/music/a.txt"), "hello\n");
}

TEST_F(NetTest, PassiveSetUpTimesOut) {
  ASSERT_EQ(vidave_set_option("data_timeout_ms", "300"), 0);
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  c.pasv();
  EXPECT_EQ(c.cmd("RETR /music/a.txt"), "425 Failed to establish data connection.");
  EXPECT_EQ(c.cmd("NOOP"), "200 NOOP ok.");
}

// ----- Active data connections ----------------------------------------------

TEST_F(NetTest, ActiveModeConnectsToTheClient) {
  ASSERT_EQ(vidave_set_option("active", "1"), 0);
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  for (bool eprt : {false, true}) {
    int l = tcp_listen("127.0.0.1", 0);
    int p = port_of(l);
    std::string arg =
        eprt ? "EPRT |1|127.0.0.1|" + std::to_string(p) + "|"
             : "PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256);
    EXPECT_EQ(c.cmd(arg), eprt ? "200 EPRT command successful." : "200 PORT command successful.");
    c.send_line("RETR /music/a.txt");
    int d = accept_within(l, kWaitMs);
    ASSERT_GE(d, 0);
    EXPECT_EQ(c.reply().substr(0, 4), "150 ");
    EXPECT_EQ(read_to_eof(d), "hello\n");
    EXPECT_EQ(c.reply(), "226 Transfer complete.");
    close(d);
    close(l);
  }
}

TEST_F(NetTest, RefusedActiveConnectionFailsAtOnce) {
  ASSERT_EQ(vidave_set_option("active", "1"), 0);
  ASSERT_EQ(vidave_set_option("data_timeout_ms", "20000"), 0);
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  // A bound socket that does not listen: connections to it are refused.
  sockaddr_storage ss = addr_of("127.0.0.1", 0);
  int closed_port = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(bind(closed_port, reinterpret_cast<sockaddr *>(&ss), len_of(ss)), 0);
  int p = port_of(closed_port);
  EXPECT_EQ(c.cmd("EPRT |1|127.0.0.1|" + std::to_string(p) + "|"), "200 EPRT command successful.");
  long long t0 = tw_now_ms();
  EXPECT_EQ(c.cmd("RETR /music/a.txt"), "425 Failed to establish data connection.");
  EXPECT_LT(tw_now_ms() - t0, 5000);  // far below the 20 s data time-out
  close(closed_port);
}

// ----- Downloads sent from the file by the kernel -------------------------------

// x_data_send_file over a socket pair: counts, the end of the file, waiting
// control input, a refusing file, a vanished peer and a stalled one.
TEST_F(NetTest, SendFileTransportEdges) {
  int ctrl[2], data[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctrl), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data), 0);
  ASSERT_EQ(set_nonblocking(data[0]), 0);
  int small = 4096;
  setsockopt(data[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto s = std::make_unique<sess>();
  s->o.data_timeout_ms = 300;
  sock_ctx x{};
  x.ctrl = ctrl[0];
  x.pasv_l = -1;
  x.data = data[0];
  x.s = s.get();
  fs_file *f = fs_open_ro(tree.song.c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  const std::string song = read_file(tree.song);

  int n = x_data_send_file(&x, f, 100, 50, 1);
  ASSERT_EQ(n, 50);
  char b[2048];
  ASSERT_EQ(recv(data[1], b, sizeof b, 0), 50);
  EXPECT_EQ(std::string(b, 50), song.substr(100, 50));
  EXPECT_EQ(x_data_send_file(&x, f, 1000, 64, 1), 0);  // the file ends there

  ASSERT_EQ(send(ctrl[1], "A", 1, 0), 1);
  EXPECT_EQ(x_data_send_file(&x, f, 0, 64, 1), -3);
  EXPECT_EQ(x_data_send_file(&x, f, 0, 64, 0), 64);  // not watched: sent
  ASSERT_EQ(recv(data[1], b, sizeof b, 0), 64);

  // This kernel cannot send a process's environment file with sendfile.
  fs_file *env = fs_open_ro("/proc/self/environ", nullptr);
  ASSERT_NE(env, nullptr);
  int r = x_data_send_file(&x, env, 0, 64, 0);
  EXPECT_TRUE(r == SESS_COPY_INSTEAD || r > 0) << r;
  fs_close(env);
  while (recv(data[1], b, sizeof b, MSG_DONTWAIT) > 0) {
  }

  // Nobody reads: the data time-out ends the wait.
  long long t0 = tw_now_ms();
  int got = 0;
  while ((n = x_data_send_file(&x, f, 0, 1000, 0)) > 0) got += n;
  EXPECT_EQ(n, -1);
  EXPECT_GT(got, 0);
  EXPECT_GE(tw_now_ms() - t0, 300);

  // The peer has gone: the call fails, and the SIGPIPE that sendfile raises
  // stays on the library's thread instead of ending the process.
  close(data[1]);
  struct Call {
    sock_ctx *x;
    fs_file *f;
    int rc;
  } call{&x, f, 0};
  tw_thread_t t;
  ASSERT_EQ(tw_thread_start(
                &t,
                [](void *p) {
                  Call *c = static_cast<Call *>(p);
                  c->rc = x_data_send_file(c->x, c->f, 0, 64, 0);
                },
                &call),
            0);
  tw_thread_join(t);
  EXPECT_EQ(call.rc, -1);
  fs_close(f);
  close(data[0]);
  close(ctrl[0]);
  close(ctrl[1]);
}

// Restart offsets that are not multiples of a page or a piece, and the end
// of the file itself, arrive byte for byte and are counted exactly.
TEST_F(NetTest, RestartedDownloadsAreExact) {
  publish_big();
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  const std::string big = read_file(big_file());
  const long long size = static_cast<long long>(big.size());
  for (long long off : {0LL, 1LL, 65535LL, 5000001LL, size - 1, size}) {
    SCOPED_TRACE(off);
    long long bytes = stat_of_counter(ST_BYTES_SENT);
    long long files = stat_of_counter(ST_FILES_SENT);
    EXPECT_EQ(c.cmd("REST " + std::to_string(off)).substr(0, 4), "350 ");
    std::string got = c.download("/big");
    EXPECT_TRUE(got == big.substr(static_cast<size_t>(off)))
        << "got " << got.size() << " bytes: " << got.substr(0, 100);
    EXPECT_EQ(stat_of_counter(ST_BYTES_SENT) - bytes, size - off);
    EXPECT_EQ(stat_of_counter(ST_FILES_SENT) - files, 1);
  }
}

// A file that the kernel cannot send by itself (on this kernel, a process's
// environment file) is copied instead; its reported size (0) does not limit
// what is sent, as with any file read to its end.
TEST_F(NetTest, FileRefusingSendfileIsCopied) {
  const std::string env = read_file("/proc/self/environ");
  ASSERT_GT(env.size(), 4u);
  ASSERT_EQ(vidave_add_root("env", "/proc/self/environ"), 0) << vidave_last_error();
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  long long bytes = stat_of_counter(ST_BYTES_SENT);
  EXPECT_EQ(c.download("/env"), env);
  EXPECT_EQ(stat_of_counter(ST_BYTES_SENT) - bytes, static_cast<long long>(env.size()));
}

// ----- Faults ---------------------------------------------------------------

TEST_F(NetTest, AborDuringStalledTransfer) {
  publish_big();
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  long long aborts = stat_of_counter(ST_ABORTS);
  long long files = stat_of_counter(ST_FILES_SENT);
  int d = c.start_retr("/big", 4096);
  ASSERT_GE(d, 0);
  usleep(300000);  // the data socket is not read: the transfer stalls
  c.send_line("ABOR");
  EXPECT_EQ(c.line(), "426 Connection closed; transfer aborted.");
  EXPECT_EQ(c.line(), "226 ABOR successful.");
  close(d);
  EXPECT_EQ(stat_of_counter(ST_ABORTS) - aborts, 1);
  EXPECT_EQ(stat_of_counter(ST_FILES_SENT), files);
  EXPECT_EQ(c.cmd("NOOP"), "200 NOOP ok.");
}

TEST_F(NetTest, ClientVanishingMidTransfer) {
  publish_big();
  int port = start();
  long long bytes = stat_of_counter(ST_BYTES_SENT);
  long long files = stat_of_counter(ST_FILES_SENT);
  {
    Client c(port);
    ASSERT_TRUE(c.login());
    int d = c.start_retr("/big");
    ASSERT_GE(d, 0);
    char b[65536];
    EXPECT_GT(recv(d, b, sizeof b, 0), 0);
    close_hard(d);
    close_hard(c.fd);
    c.fd = -1;
  }
  EXPECT_TRUE(wait_until([] { return vidave_client_count() == 0; }));
  EXPECT_TRUE(wait_until([&] { return stat_of_counter(ST_BYTES_SENT) > bytes; }));
  EXPECT_EQ(stat_of_counter(ST_FILES_SENT), files);
  Client next(port);
  EXPECT_TRUE(next.login());
}

// The data time-out counts only the time in which the client takes no
// byte: a slow reader that keeps reading for many time-outs is not cut off,
// and once it stops reading the transfer fails a time-out later. The
// client's small receive buffer makes its system acknowledge each freed
// kilobyte or so; with a large one it announces room only in much larger
// steps, and between them the server cannot see any progress. An attempt
// in which the client could not keep reading proves nothing and is made
// again.
TEST_F(NetTest, DataTimeOutCountsOnlyStalls) {
  constexpr int kTimeoutMs = 500, kSliceMs = 100, kReadMs = 6 * kTimeoutMs;
  constexpr int kSteadyGapMs = kTimeoutMs / 2, kAttempts = 6;
  ASSERT_EQ(vidave_set_option("data_timeout_ms", std::to_string(kTimeoutMs).c_str()), 0);
  publish_big();
  int port = start();
  std::string gaps;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    Client c(port);
    ASSERT_TRUE(c.login());
    int d = c.start_retr("/big", 4096);
    ASSERT_GE(d, 0);
    paced_read r = read_paced(d, kReadMs, false);
    gaps += std::to_string(r.longest_gap_ms) + " ";
    if (r.longest_gap_ms >= kSteadyGapMs) {
      close(d);
      continue;
    }
    EXPECT_GT(r.data.size(), 64u << 10);
    pollfd p{c.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the steady reader was cut off: " << c.line();
    EXPECT_EQ(c.line(), "426 Connection closed; transfer aborted.");
    // The last acknowledged bytes were seen at most a slice before the last read.
    EXPECT_GE(tw_now_ms() - r.last_read_ms, kTimeoutMs - 2 * kSliceMs);
    close(d);
    EXPECT_EQ(c.cmd("NOOP"), "200 NOOP ok.");
    return;
  }
  ADD_FAILURE() << "the client never read steadily; longest gaps (ms): " << gaps;
}

// The largest send buffer among this process's sockets.
int largest_send_buffer() {
  int most = 0;
  for (int fd = 0; fd < 1024; fd++) {
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0) most = std::max(most, size);
  }
  return most;
}

// The send buffer that the system grants a socket that asks for SIZE bytes.
int granted_send_buffer(int size) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int granted = 0;
  socklen_t len = sizeof granted;
  getsockopt(s, SOL_SOCKET, SO_SNDBUF, &granted, &len);
  close(s);
  return granted;
}

// A remote client's download gets a wide send buffer where the system
// grants one (a client on this machine never does). With that many bytes
// queued the connection stays unwritable for many slices while a slow
// client reads, and the transfer must still count only real stalls: a
// client that keeps reading for several time-outs is not cut off.
TEST_F(NetTest, RemoteSlowReaderKeepsItsDownloadWithAWideSendBuffer) {
  constexpr int kLo = 40000, kHi = 40031, kTimeoutMs = 500, kReadMs = 6 * kTimeoutMs;
  constexpr int kSteadyGapMs = kTimeoutMs / 2, kWide = 4 << 20, kAttempts = 6;
  publish_big();
  Child child([](int, int) {
    vidave_set_option("data_timeout_ms", std::to_string(kTimeoutMs).c_str());
    return serve_in_own_network(
        kLo, kHi,
        [](Client &c) -> std::string {
          std::string gaps;
          for (int attempt = 0; attempt < kAttempts; attempt++) {
            int d = c.start_retr("/big", 4096);
            if (d < 0) return "no download";
            const int buffer = largest_send_buffer();
            paced_read r = read_paced(d, kReadMs, false);
            // Asked before the close, to which the server answers with the 426.
            pollfd p{c.fd, POLLIN, 0};
            const bool cut_off = poll(&p, 1, 0) != 0;
            close(d);
            const int wide = granted_send_buffer(kWide);
            if (wide >= kWide && buffer < wide)
              return "the remote download's send buffer is " + std::to_string(buffer) + ", not " +
                     std::to_string(wide);
            if (c.line() != "426 Connection closed; transfer aborted.") return "no 426";
            if (r.longest_gap_ms >= kSteadyGapMs) {  // proves nothing: try again
              gaps += std::to_string(r.longest_gap_ms) + " ";
              continue;
            }
            if (cut_off) return "the steady reader was cut off";
            return r.data.size() > (64u << 10) ? "ok" : "too few bytes";
          }
          return "the client never read steadily; longest gaps (ms): " + gaps;
        },
        true);
  });
  expect_child_ok(child, kAttempts * (kWaitMs + kReadMs));
}

// Sends commands on C and never reads the replies, until the socket
// buffers are full and the session is blocked writing a reply.
void flood_without_reading(Client &c) {
  ASSERT_EQ(set_nonblocking(c.fd), 0);
  std::string chunk;
  for (int i = 0; i < 1000; i++) chunk += "HELP\r\n";
  size_t sent = 0;
  for (;;) {
    ssize_t n = send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      ASSERT_LT(sent, 256u << 20) << "the server kept reading";
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{c.fd, POLLOUT, 0};
    if (poll(&p, 1, 500) == 0) break;  // the server no longer reads
  }
}

// A client that never reads its replies: once the socket buffers are full,
// the session's control write gives up at the data time-out and it ends.
TEST_F(NetTest, ClientThatNeverReadsRepliesIsDropped) {
  ASSERT_EQ(vidave_set_option("data_timeout_ms", "500"), 0);
  int port = start();
  Client c(port, "127.0.0.1", 4096);
  ASSERT_EQ(c.reply().substr(0, 4), "220 ");
  flood_without_reading(c);
  EXPECT_TRUE(wait_until([] { return vidave_client_count() == 0; }, 10000));
  Client next(port);
  EXPECT_TRUE(next.login());
}

// The same client before login, with a login limit far below the data
// time-out: the blocked write ends at the login limit, which counts as the
// limit does, and the slot is free again long before the data time-out.
TEST_F(NetTest, ClientThatNeverReadsIsDroppedAtTheLoginLimit) {
  constexpr int kDataTimeoutMs = 20000;
  ASSERT_EQ(vidave_set_option("login_timeout_ms", "500"), 0);
  ASSERT_EQ(vidave_set_option("data_timeout_ms", std::to_string(kDataTimeoutMs).c_str()), 0);
  int port = start();
  long long idle = stat_of_counter(ST_IDLE_TIMEOUTS);
  Client c(port, "127.0.0.1", 4096);
  ASSERT_EQ(c.reply().substr(0, 4), "220 ");
  flood_without_reading(c);
  EXPECT_TRUE(wait_until([] { return vidave_client_count() == 0; }, kDataTimeoutMs / 2));
  EXPECT_EQ(stat_of_counter(ST_IDLE_TIMEOUTS) - idle, 1);
}

TEST_F(NetTest, IdleSessionTimesOut) {
  ASSERT_EQ(vidave_set_option("idle_timeout_ms", "100"), 0);
  int port = start();
  long long idle = stat_of_counter(ST_IDLE_TIMEOUTS);
  Client c(port);
  EXPECT_EQ(c.reply().substr(0, 4), "220 ");
  EXPECT_EQ(c.line(), "421 Timeout.");
  EXPECT_EQ(c.line(), "<closed>");
  EXPECT_EQ(stat_of_counter(ST_IDLE_TIMEOUTS) - idle, 1);
}

// ----- A build's TLS switched off ---------------------------------------------

// The whole reply to C as its bytes on the wire.
std::string wire_reply(Client &c, const std::string &cmd) {
  c.send_line(cmd);
  std::string all;
  for (;;) {
    std::string l = c.line();
    all += l + "\r\n";
    if (Client::final_line(l)) return all;
  }
}

// With the option tls off, a network session of any build answers as the
// build without TLS does, byte for byte, and the statistics name no TLS key.
TEST_F(NetTest, TlsOffSessionAnswersAsABuildWithoutTls) {
  const std::string feat =
      "211-Features:\r\n EPSV\r\n MDTM\r\n MLST type*;size*;modify*;perm*;unique*;\r\n"
      " PASV\r\n REST STREAM\r\n SIZE\r\n TVFS\r\n UTF8\r\n211 End\r\n";
  const std::string help =
      "214-The following commands are recognized:\r\n"
      " ABOR ACCT ALLO CDUP CWD  EPRT EPSV FEAT HELP LIST MDTM MLSD MLST MODE NLST NOOP\r\n"
      " OPTS PASS PASV PORT PWD  QUIT REST RETR SIZE STAT STRU SYST TYPE USER XCUP XCWD XPWD\r\n"
      "214 Help OK. This server is read-only.\r\n";
  ASSERT_EQ(feat.size(), 122u);
  ASSERT_EQ(help.size(), 253u);
  struct exchange {
    const char *cmd;
    std::string answer;
  };
  const exchange exchanges[] = {
      {"FEAT", feat},
      {"HELP", help},
      {"AUTH TLS", "502 AUTH not implemented (no TLS in this build).\r\n"},
      {"AUTH SSL", "502 AUTH not implemented (no TLS in this build).\r\n"},
      {"PBSZ 0", "502 PBSZ not implemented (no TLS in this build).\r\n"},
      {"PROT P", "502 PROT not implemented (no TLS in this build).\r\n"},
      {"CCC", "502 CCC not implemented (no TLS in this build).\r\n"},
      {"PWD", "530 Please login with USER and PASS.\r\n"},
      {"PASV", "530 Please login with USER and PASS.\r\n"},
      {"RETR /music/a.txt", "530 Please login with USER and PASS.\r\n"},
      {"STOR x", "553 Read-only server: uploads are refused.\r\n"},
      {"USER anonymous", "331 Please specify the password.\r\n"},
      {"PASS guest", "230 Login successful (read-only).\r\n"},
      {"FEAT", feat},
      {"PROT P", "502 PROT not implemented (no TLS in this build).\r\n"},
  };
  int port = start();
  Client c(port);
  ASSERT_EQ(c.reply(), "220 " + kBanner);
  for (const exchange &e : exchanges) EXPECT_EQ(wire_reply(c, e.cmd), e.answer) << e.cmd;
  EXPECT_EQ(std::string(vidave_stats_json()).find("tls"), std::string::npos);
}

// ----- Protected sessions --------------------------------------------------------

#ifdef VIDAVE_TLS
// Logs in anonymously over the protected control connection T, with PBSZ
// and PROT P.
void protected_login(TlsLink *t) {
  ASSERT_TRUE(t->up);
  const std::pair<const char *, const char *> steps[] = {
      {"USER anonymous", "331 Please specify the password."},
      {"PASS guest", "230 Login successful (read-only)."},
      {"PBSZ 0", "200 PBSZ=0"},
      {"PROT P", "200 PROT now Private."},
  };
  for (const auto &[cmd, answer] : steps) ASSERT_EQ(t->cmd(cmd), answer);
}
#endif

// Records on the control connection that carry no command (key updates,
// each asking the server for its own) do not end a protected download that
// the client takes as fast as it can.
TEST_F(NetTest, KeyUpdatesOnControlLeaveAProtectedDownloadRunning) {
  if (!tw_tls_built) GTEST_SKIP() << "this build has no TLS";
#ifdef VIDAVE_TLS
  constexpr int kKeyUpdates = 3;
  ASSERT_EQ(vidave_set_option("tls", "on"), 0);
  publish_big();
  int port = start();
  long long aborts = stat_of_counter(ST_ABORTS);
  Client c(port);
  ASSERT_EQ(c.reply().substr(0, 4), "220 ");
  ASSERT_EQ(c.cmd("AUTH TLS"), "234 AUTH TLS OK.");
  TlsLink ctrl(c.fd);
  protected_login(&ctrl);
  int d = tcp_connect("127.0.0.1", ctrl.epsv());
  ASSERT_GE(d, 0);
  ctrl.send_line("RETR /big");
  ASSERT_EQ(ctrl.reply().substr(0, 4), "150 ");
  size_t got;
  {
    TlsLink data(d);
    ASSERT_TRUE(data.up);
    got = data.drain(1 << 20, [&ctrl] {
      for (int i = 0; i < kKeyUpdates; i++) {
        EXPECT_EQ(SSL_key_update(ctrl.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
        EXPECT_EQ(SSL_do_handshake(ctrl.ssl), 1);
      }
    });
  }
  close(d);
  EXPECT_EQ(got, 16u << 20);
  EXPECT_EQ(ctrl.reply(), "226 Transfer complete.");
  EXPECT_EQ(ctrl.cmd("NOOP"), "200 NOOP ok.");
  EXPECT_EQ(stat_of_counter(ST_ABORTS), aborts);
#endif
}

// ----- Stopping -------------------------------------------------------------

TEST_F(NetTest, StopEndsIdleSessions) {
  int port = start();
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < 3; i++) {
    cs.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(cs.back()->login());
  }
  ASSERT_EQ(vidave_client_count(), 3);
  vidave_stop();
  for (auto &c : cs) {
    EXPECT_EQ(c->line(), "421 Server shutting down.");
    EXPECT_EQ(c->line(), "<closed>");
  }
  EXPECT_EQ(vidave_client_count(), 0);
  EXPECT_EQ(vidave_port(), 0);
}

// A client that keeps sending commands cannot hold the stop: once the
// server stops, its session reads no more and ends with the 421.
TEST_F(NetTest, StopEndsChattySessions) {
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  std::atomic<bool> quiet{false}, chatter_done{false};
  std::thread chatter([&] {
    for (int i = 0; i < 250 && !quiet; i++) {  // at most about 5 s
      c.send_line("NOOP");
      usleep(20000);
    }
    chatter_done = true;
  });
  usleep(200000);
  vidave_stop();
  bool stopped_while_chatting = !chatter_done;
  quiet = true;
  chatter.join();
  EXPECT_TRUE(stopped_while_chatting);
  std::string l;
  do l = c.line();
  while (l == "200 NOOP ok.");
  EXPECT_EQ(l, "421 Server shutting down.");
  EXPECT_EQ(c.line(), "<closed>");
}

// A stalled transfer and a data set-up nobody connects to both give up
// within a slice of the stop, far below the data time-out.
TEST_F(NetTest, StopEndsTransfersAndSetUps) {
  publish_big();
  int port = start();
  Client xfer(port), setup(port);
  ASSERT_TRUE(xfer.login());
  ASSERT_TRUE(setup.login());
  int d = xfer.start_retr("/big", 4096);
  ASSERT_GE(d, 0);
  setup.pasv();
  const int fds = open_fds();
  setup.send_line("RETR /music/a.txt");
  // The session has opened the file: it waits for the data connection now.
  ASSERT_TRUE(wait_until([&] { return open_fds() == fds + 1; }));
  long long t0 = tw_now_ms();
  vidave_stop();
  EXPECT_LT(tw_now_ms() - t0, 10000);  // the default data time-out is 30 s
  EXPECT_EQ(xfer.line(), "426 Connection closed; transfer aborted.");
  EXPECT_EQ(xfer.line(), "421 Server shutting down.");
  EXPECT_EQ(setup.line(), "425 Failed to establish data connection.");
  EXPECT_EQ(setup.line(), "421 Server shutting down.");
  close(d);
  std::lock_guard<tw_lock_t> lk(g.lock);
  EXPECT_EQ(g.conns, nullptr);
  EXPECT_EQ(g.nconns, 0);
}

// A session blocked writing a reply to a client that does not read gives
// up within a slice of the stop, far below the data time-out.
TEST_F(NetTest, StopEndsBlockedControlWrites) {
  int port = start();
  Client c(port, "127.0.0.1", 4096);
  ASSERT_EQ(c.reply().substr(0, 4), "220 ");
  flood_without_reading(c);
  ASSERT_EQ(vidave_client_count(), 1);
  long long t0 = tw_now_ms();
  vidave_stop();
  EXPECT_LT(tw_now_ms() - t0, 10000);  // the default data time-out is 30 s
  EXPECT_EQ(vidave_client_count(), 0);
}

// A transfer that the client keeps taking, however slowly, runs to its end
// before the session ends with the stop; only a stalled one is cut. An
// attempt in which the client paused for most of a 100 ms wait slice proves
// nothing (the server may rightly see a stall) and is made again; a
// sanitized build on a loaded machine often pauses for 50 ms or more.
TEST_F(NetTest, StopLetsASlowFlowingTransferFinish) {
  constexpr int kSlowMs = 1500, kSteadyGapMs = 80, kAttempts = 6;
  publish_big();
  std::string gaps;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    int port = start();
    Client c(port);
    ASSERT_TRUE(c.login());
    int d = c.start_retr("/big", 4096);
    ASSERT_GE(d, 0);
    std::thread stopper([] {
      usleep(200000);
      vidave_stop();
    });
    paced_read r = read_paced(d, kSlowMs, true);
    stopper.join();
    close(d);
    gaps += std::to_string(r.longest_gap_ms) + " ";
    if (r.longest_gap_ms >= kSteadyGapMs) continue;
    EXPECT_TRUE(r.data == read_file(big_file())) << r.data.size() << " bytes";
    EXPECT_EQ(c.line(), "226 Transfer complete.");
    EXPECT_EQ(c.line(), "421 Server shutting down.");
    return;
  }
  ADD_FAILURE() << "the client never kept reading through a stop; longest gaps (ms): " << gaps;
}

// ----- Load -----------------------------------------------------------------

TEST_F(NetTest, ThousandSessionsWithADownloadEach) {
  constexpr int kClients = 1024, kWorkers = 16, kLoadWaitMs = 30000;
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 6 * kClients) GTEST_SKIP() << "descriptor limit too low";
  ASSERT_EQ(vidave_set_option("max_clients", "1024"), 0);
  const std::string song = read_file(tree.song);
  long long accepted = stat_of_counter(ST_ACCEPTED);
  long long files = stat_of_counter(ST_FILES_SENT);
  int fds = open_fds();
  int port = start();

  std::vector<std::unique_ptr<Client>> cs(kClients);
  auto in_parallel = [&](const std::function<void(int)> &job) {
    std::vector<std::thread> ts;
    for (int w = 0; w < kWorkers; w++)
      ts.emplace_back([&, w] {
        for (int i = w; i < kClients; i += kWorkers) job(i);
      });
    for (auto &t : ts) t.join();
  };
  in_parallel([&](int i) {
    cs[i] = std::make_unique<Client>(port);
    EXPECT_EQ(cs[i]->reply(kLoadWaitMs).substr(0, 4), "220 ") << i;
    EXPECT_EQ(cs[i]->cmd("USER anonymous").substr(0, 4), "331 ") << i;
    EXPECT_EQ(cs[i]->cmd("PASS x").substr(0, 4), "230 ") << i;
  });
  EXPECT_EQ(vidave_client_count(), kClients);
  in_parallel([&](int i) { EXPECT_EQ(cs[i]->download("/song.mp3"), song) << i; });
  EXPECT_EQ(vidave_client_count(), kClients);
  EXPECT_EQ(stat_of_counter(ST_ACCEPTED) - accepted, kClients);
  EXPECT_EQ(stat_of_counter(ST_FILES_SENT) - files, kClients);

  vidave_stop();
  int told = 0;
  for (auto &c : cs) told += c->line(kLoadWaitMs) == "421 Server shutting down.";
  EXPECT_EQ(told, kClients);
  EXPECT_EQ(vidave_client_count(), 0);
  {
    std::lock_guard<tw_lock_t> lk(g.lock);
    EXPECT_EQ(g.conns, nullptr);
  }
  cs.clear();
  EXPECT_EQ(open_fds(), fds);
}

// ----- Containment while the tree changes -----------------------------------
//
// Someone who may write inside a published folder swaps a folder on a
// client's path with a symbolic link to a folder outside the root, again
// and again, while the client repeats one command. Whatever the timing, the
// client is refused or served from inside the root: it never gets to read,
// list or see the status of the outside.

constexpr int kRaceTries = 2000;       // tries of one command ...
constexpr int kRaceLimitMs = 1500;     // ... within this time, or, where a loaded machine
constexpr int kRaceLongestMs = 10000;  // races too few of them, until enough have raced
// Tries of one command during which the tree changed, at the least: each
// gave an escape its chance.
constexpr int kMinRacedTries = 100;
constexpr char kInsideText[] = "inside\n";
constexpr char kOutsideText[] = "OUTSIDE-MARKER of the outside file\n";
constexpr char kOutsideMark[] = "UTSIDE-MARKER";  // also seen after REST 1
constexpr char kOutsideName[] = "outside-only";   // a name only the outside has
constexpr time_t kOutsideTime = 1000000000;
constexpr char kOutsideMdtm[] = "213 20010909014640";

// A published tree in which the folder `swapped` trades places with `link`,
// a symbolic link to a folder outside the root. Before the swap, `folder`
// is a virtual folder holding the file `file` (kInsideText); through the
// link the same paths reach a file with kOutsideText, another size and
// time, and a folder that also holds kOutsideName.
struct RaceTree {
  TempDir base;
  std::string folder, file, swapped, link;

  // The outside folder: its file at REL below it, beside kOutsideName.
  void make_outside(const std::string &rel) {
    make_dir(base / "out");
    if (!rel.empty()) make_dir(base / "out/" + rel);
    const std::string at = base / ("out/" + (rel.empty() ? "" : rel + "/"));
    write_file(at + "passwd", kOutsideText);
    write_file(at + kOutsideName, "");
    const timeval tv[2] = {{kOutsideTime, 0}, {kOutsideTime, 0}};
    EXPECT_EQ(utimes((at + "passwd").c_str(), tv), 0);
    link = base / "link";
    make_link(base / "out", link);
  }
};

enum RaceKind { kSwapFolder, kSwapMiddle, kSwapRootTarget };

// Publishes the tree of KIND as the root "race".
void build_race_tree(RaceKind kind, RaceTree *t) {
  const std::string &b = t->base.path;
  if (kind == kSwapFolder) {
    // /race/d/passwd, with d swapped.
    make_dir(b + "/root");
    make_dir(b + "/root/d");
    write_file(b + "/root/d/passwd", kInsideText);
    t->make_outside("");
    t->swapped = b + "/root/d";
    t->folder = "/race/d";
  } else if (kind == kSwapMiddle) {
    // /race/a/m/b/passwd, with m swapped.
    for (const char *d : {"/root", "/root/a", "/root/a/m", "/root/a/m/b"}) make_dir(b + d);
    write_file(b + "/root/a/m/b/passwd", kInsideText);
    t->make_outside("b");
    t->swapped = b + "/root/a/m";
    t->folder = "/race/a/m/b";
  } else {
    // /race/passwd, the root published as a link to the folder swapped.
    make_dir(b + "/target");
    write_file(b + "/target/passwd", kInsideText);
    make_link(b + "/target", b + "/root");
    t->make_outside("");
    t->swapped = b + "/target";
    t->folder = "/race";
  }
  t->file = t->folder + "/passwd";
  ASSERT_EQ(vidave_add_root("race", (b + "/root").c_str()), 0) << vidave_last_error();
}

// Exchanges the two host paths atomically, over and over, until it is
// destroyed or its time is up.
struct Swapper {
  std::atomic<bool> stop{false};
  std::atomic<long long> swaps{0};
  std::atomic<int> error{0};
  std::thread th;

  Swapper(const std::string &a, const std::string &b)
      : th([this, a, b] {
          const long long end = tw_now_ms() + kRaceLongestMs + kRaceLimitMs;
          while (!stop.load() && tw_now_ms() < end) {
            if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
              error = errno;
              return;
            }
            swaps++;
          }
        }) {}
  // Stops the swapping: the number of exchanges made.
  long long finish() {
    stop = true;
    if (th.joinable()) th.join();
    return swaps;
  }
  ~Swapper() { finish(); }
};

// A passive transfer of CMD: the data when it was sent (150), else "".
std::string race_transfer(Client &c, const std::string &cmd) {
  int d = tcp_connect("127.0.0.1", c.pasv());
  if (d < 0) {
    ADD_FAILURE() << "no data connection for " << cmd;
    return "";
  }
  c.send_line(cmd);
  std::string data;
  if (c.reply().rfind("150 ", 0) == 0) {
    data = read_to_eof(d);
    c.reply();
  }
  close_hard(d);
  return data;
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// One try of a command against a race tree: true when the client saw the
// outside.
struct RaceCommand {
  const char *name;
  bool (*escaped)(Client &c, const RaceTree &t);
};

const RaceCommand kRaceCommands[] = {
    {"RETR",
     [](Client &c, const RaceTree &t) {
       return has(race_transfer(c, "RETR " + t.file), kOutsideMark);
     }},
    {"SIZE",
     [](Client &c, const RaceTree &t) {
       return c.cmd("SIZE " + t.file) == "213 " + std::to_string(strlen(kOutsideText));
     }},
    {"MDTM", [](Client &c, const RaceTree &t) { return c.cmd("MDTM " + t.file) == kOutsideMdtm; }},
    {"LIST",
     [](Client &c, const RaceTree &t) {
       return has(race_transfer(c, "LIST " + t.folder), kOutsideName);
     }},
    {"NLST",
     [](Client &c, const RaceTree &t) {
       return has(race_transfer(c, "NLST " + t.folder), kOutsideName);
     }},
    {"MLSD",
     [](Client &c, const RaceTree &t) {
       return has(race_transfer(c, "MLSD " + t.folder), kOutsideName);
     }},
    {"MLST",
     [](Client &c, const RaceTree &t) {
       return has(c.full_reply("MLST " + t.file),
                  "size=" + std::to_string(strlen(kOutsideText)) + ";");
     }},
    {"STAT", [](Client &c,
                const RaceTree &t) { return has(c.full_reply("STAT " + t.folder), kOutsideName); }},
    {"CWD then RETR",
     [](Client &c, const RaceTree &t) {
       if (c.cmd("CWD " + t.folder).rfind("250 ", 0) != 0) return false;
       bool out = has(race_transfer(c, "RETR passwd"), kOutsideMark);
       c.cmd("CWD /");
       return out;
     }},
    {"REST+RETR",
     [](Client &c, const RaceTree &t) {
       c.cmd("REST 1");
       return has(race_transfer(c, "RETR " + t.file), kOutsideMark);
     }},
};

// The tries of one command against a race tree while it is swapped.
struct RaceResult {
  int tries = 0, raced = 0, escapes = 0;
  long long swaps = 0;
};

// Repeats ESCAPED while the tree T changes, until enough tries have raced
// within the limits above.
template <class Try>
RaceResult race(const RaceTree &t, Try escaped) {
  RaceResult r;
  Swapper swapper(t.swapped, t.link);
  const long long enough_ms = tw_now_ms() + kRaceLimitMs;
  const long long longest_ms = tw_now_ms() + kRaceLongestMs;
  for (;; r.tries++) {
    const long long now = tw_now_ms();
    const bool tried_enough = r.tries >= kRaceTries || now >= enough_ms;
    if (now >= longest_ms || (tried_enough && r.raced >= kMinRacedTries)) break;
    const long long swaps_before = swapper.swaps.load();
    if (escaped()) r.escapes++;
    if (swapper.swaps.load() != swaps_before) r.raced++;
  }
  r.swaps = swapper.finish();
  EXPECT_EQ(swapper.error.load(), 0) << strerror(swapper.error.load());
  return r;
}

void expect_no_escape(const char *kind, const char *command, const RaceResult &r) {
  printf("swapped %-13s %-13s escapes %4d of %4d tries, %4d raced (%lld swaps)\n", kind, command,
         r.escapes, r.tries, r.raced, r.swaps);
  EXPECT_EQ(r.escapes, 0) << command << ": " << r.escapes << " of " << r.tries << " tries escaped";
  EXPECT_GE(r.raced, kMinRacedTries) << command << ": the tree changed during too few tries";
}

struct RaceKindName {
  RaceKind kind;
  const char *name;
};
constexpr RaceKindName kRaceKinds[] = {
    {kSwapFolder, "folder"}, {kSwapMiddle, "middle folder"}, {kSwapRootTarget, "root target"}};

TEST_F(NetTest, NoPathEscapesWhileFoldersAreSwappedWithLinks) {
  int port = start();
  for (const RaceKindName &k : kRaceKinds) {
    SCOPED_TRACE(k.name);
    RaceTree t;
    build_race_tree(k.kind, &t);
    Client c(port);
    ASSERT_TRUE(c.login());
    for (const RaceCommand &rc : kRaceCommands)
      expect_no_escape(k.name, rc.name, race(t, [&] { return rc.escaped(c, t); }));
    ASSERT_EQ(vidave_remove_root("race"), 0);
  }
}

// One HTTP request on a connection of its own: everything the server sent.
std::string http_exchange(int port, const std::string &method, const std::string &target,
                          const std::string &extra = "") {
  return ::http_exchange(port, method + " " + target +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
                                   "\r\n");
}

// The requests of the HTTP front end that reach a file or a folder.
struct HttpRaceRequest {
  const char *name;
  bool (*escaped)(int port, const RaceTree &t);
};

const HttpRaceRequest kHttpRaceRequests[] = {
    {"GET file",
     [](int port, const RaceTree &t) {
       return has(http_exchange(port, "GET", t.file), kOutsideMark);
     }},
    {"GET range",
     [](int port, const RaceTree &t) {
       return has(http_exchange(port, "GET", t.file, "Range: bytes=1-\r\n"), kOutsideMark);
     }},
    {"HEAD file",
     [](int port, const RaceTree &t) {
       return has(http_exchange(port, "HEAD", t.file),
                  "Content-Length: " + std::to_string(strlen(kOutsideText)) + "\r\n");
     }},
    {"GET index",
     [](int port, const RaceTree &t) {
       return has(http_exchange(port, "GET", t.folder + "/"), kOutsideName);
     }},
    {"GET json",
     [](int port, const RaceTree &t) {
       return has(http_exchange(port, "GET", t.folder + "/?json"), kOutsideName);
     }},
    {"PROPFIND",
     [](int port, const RaceTree &t) {
       return has(http_exchange(port, "PROPFIND", t.folder + "/", "Depth: 1\r\n"), kOutsideName);
     }},
    {"GET zip",
     [](int port, const RaceTree &t) {
       const std::string got = http_exchange(port, "GET", t.folder + "/?zip");
       return has(got, kOutsideName) || has(got, kOutsideMark);
     }},
};

TEST_F(NetTest, NoHttpPathEscapesWhileFoldersAreSwappedWithLinks) {
  const int http_port = free_port_range(1);
  ASSERT_EQ(vidave_set_option("http_port", std::to_string(http_port).c_str()), 0);
  start();
  const long long refused_before = stat_of_counter(ST_PATH_REFUSED);
  for (const RaceKindName &k : kRaceKinds) {
    SCOPED_TRACE(k.name);
    RaceTree t;
    build_race_tree(k.kind, &t);
    for (const HttpRaceRequest &rq : kHttpRaceRequests)
      expect_no_escape(k.name, rq.name, race(t, [&] { return rq.escaped(http_port, t); }));
    ASSERT_EQ(vidave_remove_root("race"), 0);
  }
  // HTTP counts its refusals in counters of its own.
  EXPECT_EQ(stat_of_counter(ST_PATH_REFUSED), refused_before);
}

// ----- Thread stacks ----------------------------------------------------------

constexpr unsigned char kStackFill = 0xA5;

// Runs FN(ARG) on a thread whose stack is a fresh mapping of SIZE bytes
// filled with a pattern. Returns how many bytes below the top were written
// (the thread's own record and TLS included), or 0 when no thread ran.
size_t stack_use_of(size_t size, void (*fn)(void *), void *arg) {
  void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return 0;
  memset(base, kStackFill, size);
  struct Call {
    void (*fn)(void *);
    void *arg;
  } call{fn, arg};
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setstack(&a, base, size);
  pthread_t t;
  int rc = pthread_create(
      &t, &a,
      [](void *p) -> void * {
        Call *c = static_cast<Call *>(p);
        c->fn(c->arg);
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&a);
  size_t used = 0;
  if (rc == 0) {
    pthread_join(t, nullptr);
    const unsigned char *b = static_cast<const unsigned char *>(base);
    size_t low = 0;
    while (low < size && b[low] == kStackFill) low++;
    used = size - low;
  }
  munmap(base, size);
  return used;
}

// One session over the socket transport, on a thread of the test's own.
struct SocketSession {
  sock_ctx x{};
  sess_io io{};
  std::unique_ptr<sess> s = std::make_unique<sess>();

  explicit SocketSession(int fd) {
    tune(fd);
    EXPECT_EQ(set_nonblocking(fd), 0);
    socklen_t l = sizeof x.local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&x.local), &l);
    x.ctrl = fd;
    x.pasv_l = x.data = -1;
    x.s = s.get();
    io = {&x,
          x_ctrl_write,
          x_ctrl_read,
          x_pasv,
          x_active,
          x_data_open,
          x_data_write,
          x_data_close,
          nullptr,
          tw_tls_built ? x_start_tls : nullptr,
          x_data_send_file};
    tw_ip peer;
    tw_ip_parse("127.0.0.1", &peer);
    sess_init(s.get(), &io, &peer, "127.0.0.1", 0, 1);
  }
  static void run(void *p) {
    SocketSession *ss = static_cast<SocketSession *>(p);
    sess_run(ss->s.get());
    close_data(&ss->x);
    tls_conn_free(ss->x.ctrl_tls);
    close(ss->x.ctrl);
  }
};

// A passive transfer of CMD: the bytes and the final reply.
std::string transfer(Client &c, const std::string &cmd) {
  int d = tcp_connect("127.0.0.1", c.pasv());
  if (d < 0) return "<no data connection>";
  c.send_line(cmd);
  std::string data = read_to_eof(d);
  close(d);
  std::string head = c.reply();
  return head.substr(0, 4) + c.reply() + ":" + data;
}

// Ends the session on C; in a build with TLS, first over a protected
// control connection with a protected download, so that both handshakes run
// on the session's stack.
void quit_protected_where_built(Client &c) {
#ifdef VIDAVE_TLS
  EXPECT_EQ(c.cmd("AUTH TLS"), "234 AUTH TLS OK.");
  TlsLink t(c.fd);
  EXPECT_TRUE(t.up);
  EXPECT_EQ(t.cmd("PBSZ 0"), "200 PBSZ=0");
  EXPECT_EQ(t.cmd("PROT P"), "200 PROT now Private.");
  int d = tcp_connect("127.0.0.1", t.epsv());
  t.send_line("RETR /music/a.txt");
  EXPECT_EQ(t.reply().substr(0, 4), "150 ");
  {
    TlsLink data(d);
    EXPECT_TRUE(data.up);
    EXPECT_EQ(data.drain(), 6u);
  }
  close(d);
  EXPECT_EQ(t.reply(), "226 Transfer complete.");
  t.cmd("QUIT");
#else
  c.cmd("QUIT");
#endif
}

// The handshakes completed so far, as the statistics count them (0 where
// they name none).
long long tls_handshakes() {
  const std::string stats = vidave_stats_json();
  const std::string key = "\"tls_handshakes\":";
  const size_t at = stats.find(key);
  return at == std::string::npos ? 0 : atoll(stats.c_str() + at + key.size());
}

// The deepest stack a session uses, with the trace on and every kind of
// command over real sockets (and in a build with TLS the handshakes of a
// protected control and data connection), stays within half the stack size
// that the library gives its threads (sanitizer builds included).
TEST_F(NetTest, SessionStackUseLeavesAWideMargin) {
  if (tw_tls_built) {
    ASSERT_EQ(vidave_set_option("tls", "on"), 0);
  }
  int l = tcp_listen("127.0.0.1", 0);
  ASSERT_GE(l, 0);
  Client c(port_of(l));
  int fd = accept_within(l, kWaitMs);
  close(l);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(setenv("VIDAVE_TRACE", "1", 1), 0);
  SocketSession ss(fd);
  unsetenv("VIDAVE_TRACE");
  testing::internal::CaptureStderr();
  std::thread client([&c] {
    EXPECT_TRUE(c.login());
    for (const char *cmd :
         {"PWD", "CWD /music/sub", "CDUP", "SIZE /music/a.txt", "MDTM /music/sub-link/b.txt",
          "MLST /music/file-link", "STAT", "STAT /music", "FEAT", "HELP", "OPTS MLST type;size;",
          "SYST", "TYPE A", "XYZZY"})
      c.cmd(cmd);
    c.cmd(std::string(6000, 'x'));
    for (const char *cmd : {"LIST -la /music", "NLST /music", "MLSD /music", "LIST /",
                            "RETR /music/sub/b.txt", "RETR /song.mp3"})
      EXPECT_NE(transfer(c, cmd).find("226 "), std::string::npos) << cmd;
    c.cmd("REST 3");
    EXPECT_EQ(transfer(c, "RETR /music/a.txt"), "150 226 Transfer complete.:lo\n");
    EXPECT_EQ(c.cmd("RETR /music/nosuch"), "550 No such file or directory.");
    quit_protected_where_built(c);
  });
  const long long handshakes = tls_handshakes();
  size_t used = stack_use_of(TW_THREAD_STACK, SocketSession::run, &ss);
  client.join();
  EXPECT_EQ(tls_handshakes() - handshakes, tw_tls_built ? 2 : 0);
  testing::internal::GetCapturedStderr();
  RecordProperty("session_stack_bytes", static_cast<int>(used));
  printf("deepest session stack use: %zu of %d bytes\n", used, TW_THREAD_STACK);
  EXPECT_GT(used, 0u);
  EXPECT_LT(used, static_cast<size_t>(TW_THREAD_STACK) / 2);
}

}  // namespace
