// Session engine over a scripted in-memory transport: what the simulator
// cannot show (time-outs, stop, failing writes, pending control input during
// a transfer, chunked input, the trace).
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "vidave_internal.h"

namespace {

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// A transport driven by a script of control reads, recording every call.
struct Fake {
  // One control read: bytes to hand out (rc 1), or a result to return.
  struct Step {
    std::string bytes;
    int rc = 1;
    int delay_ms = 0;  // slept before the step is served
  };
  std::deque<Step> steps;
  int end_rc = 0;  // returned once the steps are used up; SESS_TIMED_OUT sleeps the slice
  int reads = 0;
  int read_limit = 300;  // bounds every test: then the peer "closes"

  std::vector<std::string> writes;
  int fail_write_at = 0;  // 1-based ctrl_write call that fails; 0 none

  int pasv_rc = 0;
  std::string pasv_ip = "127.0.0.1";
  int active_rc = 0;
  int data_open_rc = 0;
  int opens = 0;
  int closes = 0;

  // Per data_write call: > 0 take at most that many (kAll: everything);
  // 0 or less is returned as the result (SESS_CTRL_WAITING: control input
  // is waiting).
  // Once the plan is used up, take_max applies.
  std::deque<int> write_plan;
  int take_max = 0;  // 0: take everything
  std::vector<int> write_lens;
  std::vector<int> watches;
  std::string data;

  // data_send_file, offered only when with_send_file is set: the same plan
  // rules as data_write (file_plan, then take_max), reading the file itself.
  bool with_send_file = false;
  std::deque<int> file_plan;
  struct FileCall {
    long long off;
    int len;
    int watch;
    bool operator==(const FileCall &o) const {
      return off == o.off && len == o.len && watch == o.watch;
    }
  };
  std::vector<FileCall> file_calls;

  bool with_log = true;
  std::vector<std::string> logged;
  std::function<void(const char *)> on_log;

  sess_io io{};

  Fake() {
    io.ctx = this;
    io.ctrl_write = [](void *c, const char *buf, int len) {
      Fake *f = static_cast<Fake *>(c);
      f->writes.emplace_back(buf, static_cast<size_t>(len));
      return static_cast<int>(f->writes.size()) == f->fail_write_at ? -1 : 0;
    };
    io.ctrl_read = [](void *c, char *buf, int cap, int timeout_ms) {
      return static_cast<Fake *>(c)->read(buf, cap, timeout_ms);
    };
    io.pasv = [](void *c, int, char *ip, int cap, int *port) {
      Fake *f = static_cast<Fake *>(c);
      snprintf(ip, static_cast<size_t>(cap), "%s", f->pasv_ip.c_str());
      *port = 40000;
      return f->pasv_rc;
    };
    io.active = [](void *c, const tw_ip *, int) { return static_cast<Fake *>(c)->active_rc; };
    io.data_open = [](void *c, int) {
      Fake *f = static_cast<Fake *>(c);
      f->opens++;
      return f->data_open_rc;
    };
    io.data_write = [](void *c, const void *buf, int len, int watch) {
      return static_cast<Fake *>(c)->write(buf, len, watch);
    };
    io.data_close = [](void *c) { static_cast<Fake *>(c)->closes++; };
    io.data_send_file = [](void *c, const fs_file *file, long long off, int len, int watch) {
      return static_cast<Fake *>(c)->send_file(file, off, len, watch);
    };
    io.log_cmd = [](void *c, const char *line) {
      Fake *f = static_cast<Fake *>(c);
      f->logged.emplace_back(line);
      if (f->on_log) f->on_log(line);
    };
  }

  void add(const std::string &bytes, int delay_ms = 0) { steps.push_back({bytes, 1, delay_ms}); }
  void add_rc(int rc) { steps.push_back({"", rc, 0}); }

  int read(char *buf, int cap, int timeout_ms) {
    if (++reads > read_limit) return 0;
    if (steps.empty()) {
      if (end_rc == SESS_TIMED_OUT && timeout_ms > 0) sleep_ms(timeout_ms);
      return end_rc;
    }
    Step &st = steps.front();
    if (st.delay_ms) sleep_ms(st.delay_ms);
    st.delay_ms = 0;
    if (st.rc != 1) {
      int rc = st.rc;
      steps.pop_front();
      return rc;
    }
    size_t n = std::min(st.bytes.size(), static_cast<size_t>(cap));
    memcpy(buf, st.bytes.data(), n);
    st.bytes.erase(0, n);
    if (st.bytes.empty()) steps.pop_front();
    return static_cast<int>(n);
  }

  int write(const void *buf, int len, int watch) {
    write_lens.push_back(len);
    watches.push_back(watch);
    int take = len;
    if (!write_plan.empty()) {
      int plan = write_plan.front();
      write_plan.pop_front();
      if (plan <= 0) return plan;
      take = std::min(plan, len);
    } else if (take_max > 0) {
      take = std::min(take_max, len);
    }
    data.append(static_cast<const char *>(buf), static_cast<size_t>(take));
    return take;
  }

  int send_file(const fs_file *file, long long off, int len, int watch) {
    file_calls.push_back({off, len, watch});
    int take = len;
    if (!file_plan.empty()) {
      int plan = file_plan.front();
      file_plan.pop_front();
      if (plan <= 0) return plan;
      take = std::min(plan, len);
    } else if (take_max > 0) {
      take = std::min(take_max, len);
    }
    std::string piece(static_cast<size_t>(take), '\0');
    ssize_t got = pread(file->fd, &piece[0], piece.size(), static_cast<off_t>(off));
    if (got < 0) return -1;
    data.append(piece, 0, static_cast<size_t>(got));
    return static_cast<int>(got);
  }

  // Every reply, in order, with CR LF turned into LF.
  std::string text() const {
    std::string all;
    for (const std::string &w : writes) all += w;
    std::string out;
    for (size_t i = 0; i < all.size(); i++)
      if (!(all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n')) out += all[i];
    return out;
  }
};

constexpr int kAll = 1 << 30;

bool ends_with(const std::string &t, const std::string &tail) {
  return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
}

constexpr char kLogin[] = "USER anonymous\r\nPASS guest\r\n";
constexpr char kLoggedIn[] =
    "331 Please specify the password.\n230 Login successful (read-only).\n";
// The replies to PASV and to a RETR of the 200000-byte fixture file big.bin.
constexpr char kPasvReply[] = "227 Entering Passive Mode (127,0,0,1,156,64).\n";
constexpr char kBigOpened[] =
    "150 Opening BINARY mode data connection for big.bin (200000 bytes).\n";

// A login and a passive RETR of big.bin, then MORE.
std::string retr_big_script(const std::string &more = "") {
  return std::string(kLogin) + "PASV\r\nRETR music/big.bin\r\n" + more;
}

// The transcript of retr_big_script up to the RETR's 150 reply.
std::string retr_big_opened() {
  return kGreeting + std::string(kLoggedIn) + kPasvReply + kBigOpened;
}

class SessTest : public CfgTest {
 protected:
  FixtureTree tree;
  std::string big;  // a 200000-byte file in the root "music"

  void SetUp() override {
    CfgTest::SetUp();
    big = tree.music + "/big.bin";
    write_pattern_file(big, 200000, 7);
    ASSERT_EQ(vidave_add_root("music", tree.music.c_str()), 0) << vidave_last_error();
  }

  // Runs one session over F and returns the time it took in milliseconds.
  long long run(Fake &f, const char *peer_text = "127.0.0.1", int control_v6 = 0) {
    if (!f.with_log) f.io.log_cmd = nullptr;
    if (!f.with_send_file) f.io.data_send_file = nullptr;
    tw_ip peer;
    EXPECT_EQ(tw_ip_parse(peer_text, &peer), 0);
    auto s = std::make_unique<sess>();
    sess_init(s.get(), &f.io, &peer, "127.0.0.1", control_v6, 7);
    long long t0 = tw_now_ms();
    sess_run(s.get());
    return tw_now_ms() - t0;
  }
};

std::string noop_padded(size_t len) {
  std::string line = "NOOP";
  line.resize(len, ' ');
  return line;
}

// ----- Idle limit and stop -------------------------------------------------

TEST_F(SessTest, SilentClientTimesOut) {
  ASSERT_EQ(vidave_set_option("idle_timeout_ms", "100"), 0);
  Fake f;
  f.end_rc = SESS_TIMED_OUT;
  StatDelta c;
  long long ms = run(f);
  EXPECT_EQ(f.text(), std::string(kGreeting) + "421 Timeout.\n");
  EXPECT_EQ(c.delta(ST_IDLE_TIMEOUTS), 1);
  EXPECT_GE(ms, 100);
  EXPECT_LT(f.reads, 10);
}

// Input that never completes an accepted command must not hold the session:
// neither a byte trickle without a line end nor a stream of refused lines.
TEST_F(SessTest, InputWithoutCommandsStillTimesOut) {
  struct Case {
    const char *name;
    std::string chunk;
    const char *reply;  // expected for each chunk before the time-out, or ""
  };
  const Case cases[] = {
      {"trickle", "N", ""},
      {"nul lines", std::string("NO\0OP\r\n", 7), "501 NUL byte in command.\n"},
      {"long lines", std::string(5000, 'x') + "\n", "500 Command line too long.\n"},
  };
  ASSERT_EQ(vidave_set_option("idle_timeout_ms", "100"), 0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Fake f;
    for (int i = 0; i < 60; i++) f.add(k.chunk, 20);
    StatDelta c;
    run(f);
    std::string t = f.text();
    EXPECT_TRUE(ends_with(t, "421 Timeout.\n"));
    EXPECT_EQ(c.delta(ST_IDLE_TIMEOUTS), 1);
    EXPECT_GT(f.steps.size(), 30u) << "the session read on long past its idle limit";
    EXPECT_TRUE(f.logged.empty());
    if (*k.reply) {
      EXPECT_NE(t.find(k.reply), std::string::npos);
    }
  }
}

TEST_F(SessTest, CommandsKeepTheSessionAlive) {
  ASSERT_EQ(vidave_set_option("idle_timeout_ms", "100"), 0);
  Fake f;
  for (int i = 0; i < 8; i++) f.add("NOOP\r\n", 40);
  StatDelta c;
  run(f);
  std::string want = kGreeting;
  for (int i = 0; i < 8; i++) want += "200 NOOP ok.\n";
  EXPECT_EQ(f.text(), want);
  EXPECT_EQ(c.delta(ST_IDLE_TIMEOUTS), 0);
}

// The login limit counts from the greeting: commands before the login do not
// renew it, and a client that logs in in time is held to the idle limit only.
TEST_F(SessTest, LoginLimitEndsSessionsThatDoNotLogIn) {
  struct Case {
    const char *name;
    std::string chunk;  // sent every 40 ms
    std::string first;  // sent once, right after the greeting
    bool closed;        // by the login limit
  };
  const Case cases[] = {
      {"silent", "", "", true},
      {"noop", "NOOP\r\n", "", true},
      {"user only", "NOOP\r\n", "USER anonymous\r\n", true},
      {"refused logins", "PASS nothing\r\n", "USER alice\r\n", true},
      {"logged in", "NOOP\r\n", kLogin, false},
  };
  ASSERT_EQ(vidave_set_option("login_timeout_ms", "300"), 0);
  ASSERT_EQ(vidave_set_option("max_login_failures", "100"), 0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Fake f;
    f.read_limit = 100000;
    if (!k.first.empty()) f.add(k.first);
    for (int i = 0; i < 20; i++) {
      if (k.chunk.empty())
        f.add_rc(SESS_TIMED_OUT);
      else
        f.add(k.chunk);
      f.steps.back().delay_ms = 40;
    }
    StatDelta c;
    long long ms = run(f);
    const std::string t = f.text();
    EXPECT_EQ(ends_with(t, "421 Timeout.\n"), k.closed) << t;
    EXPECT_EQ(c.delta(ST_IDLE_TIMEOUTS), k.closed ? 1 : 0);
    if (k.closed) {
      EXPECT_GE(ms, 300);
      EXPECT_FALSE(f.steps.empty()) << "the session read on past its login limit";
    } else {
      EXPECT_TRUE(f.steps.empty());
    }
  }
}

TEST_F(SessTest, StopFlagEndsAQuietSession) {
  {
    std::lock_guard<tw_lock_t> lk(g.lock);
    g.stopping = 1;
  }
  Fake f;
  f.add("NOOP\r\n");
  f.end_rc = SESS_TIMED_OUT;
  StatDelta c;
  run(f);
  {
    std::lock_guard<tw_lock_t> lk(g.lock);
    g.stopping = 0;
  }
  EXPECT_EQ(f.text(), std::string(kGreeting) + "200 NOOP ok.\n421 Server shutting down.\n");
  EXPECT_EQ(c.delta(ST_IDLE_TIMEOUTS), 0);
  EXPECT_LT(f.reads, 5);
}

TEST_F(SessTest, PeerCloseOrReadErrorEndsSilently) {
  for (int rc : {0, -1, -7}) {
    Fake f;
    f.add("NOOP\r\n");
    f.add_rc(rc);
    f.add("SYST\r\n");
    run(f);
    EXPECT_EQ(f.text(), std::string(kGreeting) + "200 NOOP ok.\n") << rc;
    EXPECT_EQ(f.steps.size(), 1u);
  }
}

// ----- Control writes ---------------------------------------------------------

TEST_F(SessTest, NoControlWriteAfterAFailedOne) {
  for (int fail_at : {1, 2}) {
    Fake f;
    f.fail_write_at = fail_at;
    f.add("NOOP\r\nNOOP\r\nSYST\r\n");
    run(f);
    EXPECT_EQ(static_cast<int>(f.writes.size()), fail_at);
    // The command whose reply failed was the last one run.
    EXPECT_EQ(f.logged.size(), static_cast<size_t>(fail_at - 1));
  }
}

// ----- Line framing ------------------------------------------------------------

TEST_F(SessTest, LineFraming) {
  struct Case {
    const char *name;
    std::vector<std::string> chunks;
    std::string replies;              // after the greeting
    std::vector<std::string> logged;  // lines told to log_cmd
  };
  std::string endless(2 * SESS_IN_CAP + 100, 'z');
  const Case cases[] = {
      {"4112 bytes fit", {noop_padded(4112) + "\r\n"}, "200 NOOP ok.\n", {noop_padded(4112)}},
      {"4113 bytes do not",
       {noop_padded(4113) + "\r\nSYST\r\n"},
       "500 Command line too long.\n215 UNIX Type: L8\n",
       {"SYST"}},
      {"8207 bytes whole",
       {noop_padded(8207) + "\nNOOP\n"},
       "500 Command line too long.\n200 NOOP ok.\n",
       {"NOOP"}},
      {"endless line in pieces",
       {endless.substr(0, 3000), endless.substr(3000, 7000), endless.substr(10000), "\r\nnoop\r\n"},
       "500 Command line too long.\n200 NOOP ok.\n",
       {"noop"}},
      {"endless line at once",
       {endless + "\r\nNOOP\r\n"},
       "500 Command line too long.\n200 NOOP ok.\n",
       {"NOOP"}},
      {"line split across reads",
       {"NO", "OP\r", "\nSY", "ST\n"},
       "200 NOOP ok.\n215 UNIX Type: L8\n",
       {"NOOP", "SYST"}},
      {"bare LF and CR LF", {"noop\nNoOp\r\n"}, "200 NOOP ok.\n200 NOOP ok.\n", {"noop", "NoOp"}},
      {"NUL byte",
       {std::string("NOOP\0x\r\nNOOP\r\n", 14)},
       "501 NUL byte in command.\n200 NOOP ok.\n",
       {"NOOP"}},
      {"eight-letter verb",
       {"ABCDEFGH\r\nABCDEFG\r\n"},
       "500 Unknown command.\n530 Please login with USER and PASS.\n",
       {"ABCDEFG"}},
      {"telnet interrupt before a verb", {"\xff\xf4\xff\xf2NOOP\r\n"}, "200 NOOP ok.\n", {"NOOP"}},
      {"empty line", {"\r\n \r\n"}, "500 Empty command.\n500 Empty command.\n", {"", " "}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Fake f;
    for (const std::string &c : k.chunks) {
      f.add(c);
      f.add_rc(SESS_TIMED_OUT);
    }
    run(f);
    EXPECT_EQ(f.text(), kGreeting + k.replies);
    EXPECT_EQ(f.logged, k.logged);
  }
}

TEST_F(SessTest, TelnetInterruptBeforeAbor) {
  Fake f;
  f.add(std::string(kLogin) +
        "\xff\xf4\xff\xf2"
        "ABOR\r\n");
  run(f);
  EXPECT_EQ(f.text(), kGreeting + std::string(kLoggedIn) + "225 No transfer to abort.\n");
  EXPECT_EQ(f.logged.back(), "ABOR");
}

TEST_F(SessTest, TraceHidesPasswordsButTheLogSeesThem) {
  ASSERT_EQ(setenv("VIDAVE_TRACE", "1", 1), 0);
  Fake f;
  f.add("USER bob\r\npass secret\r\nFEAT\r\nHELP\r\n");
  testing::internal::CaptureStderr();
  run(f);
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("VIDAVE_TRACE");
  EXPECT_EQ(err, "[vidave 7] < " + kGreeting +
                     "[vidave 7] > USER bob\n"
                     "[vidave 7] < 331 Please specify the password.\n"
                     "[vidave 7] > PASS ***\n"
                     "[vidave 7] < 530 Login incorrect.\n"
                     "[vidave 7] > FEAT\n"
                     "[vidave 7] < 211 (FEAT)\n"
                     "[vidave 7] > HELP\n");
  EXPECT_EQ(f.logged[1], "pass secret");
}

TEST_F(SessTest, TraceNeedsTheDigitOne) {
  for (const char *v : {"0", "", "yes", "true"}) {
    ASSERT_EQ(setenv("VIDAVE_TRACE", v, 1), 0);
    Fake f;
    f.add("NOOP\r\n");
    testing::internal::CaptureStderr();
    run(f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << v;
  }
  unsetenv("VIDAVE_TRACE");
}

TEST_F(SessTest, SessionWorksWithoutACommandLog) {
  Fake f;
  f.with_log = false;
  f.add("NOOP\r\n");
  run(f);
  EXPECT_EQ(f.text(), std::string(kGreeting) + "200 NOOP ok.\n");
}

// ----- Data set-up through the transport ------------------------------------

TEST_F(SessTest, TransportRefusals) {
  struct Case {
    const char *name;
    std::function<void(Fake &)> setup;
    const char *cmd;
    const char *reply;
    int closes;  // data_close calls over the whole session
  };
  ASSERT_EQ(vidave_set_option("active", "1"), 0);
  const Case cases[] = {
      {"no passive port", [](Fake &f) { f.pasv_rc = -1; }, "PASV", "425 No free passive port.\n",
       0},
      {"passive address not IPv4", [](Fake &f) { f.pasv_ip = "::1"; }, "PASV", "425 Use EPSV.\n",
       1},
      {"EPSV keeps an IPv6 address", [](Fake &f) { f.pasv_ip = "::1"; }, "EPSV",
       "229 Entering Extended Passive Mode (|||40000|)\n", 1},
      {"active target refused", [](Fake &f) { f.active_rc = -1; }, "PORT 127,0,0,1,4,0",
       "425 Cannot use that address.\n", 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Fake f;
    k.setup(f);
    f.add(kLogin + std::string(k.cmd) + "\r\n");
    run(f);
    EXPECT_EQ(f.text(), kGreeting + std::string(kLoggedIn) + k.reply);
    EXPECT_EQ(f.closes, k.closes);
  }
}

TEST_F(SessTest, FailedDataOpen) {
  Fake f;
  f.data_open_rc = -1;
  f.add(std::string(kLogin) + "PASV\r\nLIST\r\nLIST\r\n");
  run(f);
  EXPECT_EQ(f.text(), kGreeting + std::string(kLoggedIn) + kPasvReply +
                          "425 Failed to establish data connection.\n"
                          "425 Use PASV or EPSV first.\n");
  EXPECT_EQ(f.opens, 1);
  EXPECT_EQ(f.closes, 1);
}

TEST_F(SessTest, SessionEndDiscardsAPreparedConnection) {
  Fake f;
  f.add(std::string(kLogin) + "PASV\r\n");
  run(f);
  EXPECT_EQ(f.closes, 1);
}

// ----- Transfers ---------------------------------------------------------------

// A RETR of big.bin that ended after its first whole piece: that piece is
// counted, the file is not, and the data connection was closed once.
void expect_cut_after_first_piece(const Fake &f, const StatDelta &c) {
  EXPECT_EQ(c.delta(ST_BYTES_SENT), 65536);
  EXPECT_EQ(c.delta(ST_FILES_SENT), 0);
  EXPECT_EQ(f.closes, 1);
}

TEST_F(SessTest, FilePiecesReachTheTransportWhole) {
  Fake f;
  f.take_max = 7000;
  f.add(retr_big_script());
  StatDelta c;
  run(f);
  EXPECT_EQ(f.data, read_file(big));
  // Each piece is offered whole; short takes are followed by the rest.
  ASSERT_FALSE(f.write_lens.empty());
  EXPECT_EQ(f.write_lens[0], 65536);
  EXPECT_EQ(f.write_lens[1], 65536 - 7000);
  EXPECT_EQ(c.delta(ST_BYTES_SENT), 200000);
  EXPECT_EQ(c.delta(ST_FILES_SENT), 1);
  EXPECT_NE(f.text().find("226 Transfer complete.\n"), std::string::npos);
}

TEST_F(SessTest, DataWriteFailingMidTransfer) {
  for (int fail : {0, -1, -5}) {
    SCOPED_TRACE(fail);
    Fake f;
    // Piece one in two takes, piece two half taken, then the failure.
    f.write_plan = {40000, kAll, 40000, fail};
    f.add(retr_big_script("NOOP\r\n"));
    StatDelta c;
    run(f);
    EXPECT_EQ(f.text(), retr_big_opened() +
                            "426 Connection closed; transfer aborted.\n"
                            "200 NOOP ok.\n");
    expect_cut_after_first_piece(f, c);
  }
}

TEST_F(SessTest, AborDuringTransfer) {
  Fake f;
  f.add(retr_big_script());
  f.add(
      "NOOP\r\n\xff\xf4\xff\xf2"
      "abor\r\nSYST\r\nPW");
  f.add("D\r\n");
  f.write_plan = {kAll, SESS_CTRL_WAITING};
  StatDelta c;
  run(f);
  EXPECT_EQ(f.text(), retr_big_opened() +
                          "426 Connection closed; transfer aborted.\n"
                          "226 ABOR successful.\n"
                          "200 NOOP ok.\n"
                          "215 UNIX Type: L8\n"
                          "257 \"/\" is the current directory\n");
  EXPECT_EQ(c.delta(ST_ABORTS), 1);
  expect_cut_after_first_piece(f, c);
  EXPECT_EQ(f.logged, (std::vector<std::string>{"USER anonymous", "PASS guest", "PASV",
                                                "RETR music/big.bin", "NOOP", "SYST", "PWD"}));
}

TEST_F(SessTest, PendingInputWithoutAborLetsTheTransferFinish) {
  Fake f;
  f.add(std::string(kLogin) + "PASV\r\nLIST music\r\n");
  f.add("NOOP\r\nABORT\r\n");
  f.write_plan = {SESS_CTRL_WAITING};
  StatDelta c;
  run(f);
  EXPECT_EQ(f.text(), kGreeting + std::string(kLoggedIn) + kPasvReply +
                          "150 Here comes the directory listing.\n"
                          "226 Directory send OK.\n"
                          "200 NOOP ok.\n"
                          "502 Command not implemented.\n");
  EXPECT_EQ(c.delta(ST_LISTINGS_SENT), 1);
  EXPECT_EQ(c.delta(ST_ABORTS), 0);
}

TEST_F(SessTest, ControlLostDuringTransfer) {
  for (int rc : {0, -1}) {
    SCOPED_TRACE(rc);
    Fake f;
    f.add(retr_big_script());
    f.add_rc(rc);
    f.write_plan = {kAll, SESS_CTRL_WAITING};
    StatDelta c;
    run(f);
    // The last reply is the 150: nothing is written once the channel is gone.
    EXPECT_TRUE(ends_with(f.text(), kBigOpened));
    expect_cut_after_first_piece(f, c);
  }
}

// An almost full input buffer stops the watch on the control connection; the
// session loop drains it after the transfer.
TEST_F(SessTest, FullInputBufferPausesAbortDetection) {
  Fake f;
  f.add(retr_big_script());
  f.add(std::string(SESS_IN_CAP - 2, 'A'));  // 8206 bytes: still watched
  f.add("B");                                // 8207 bytes: no longer
  f.add("\r\nNOOP\r\n");
  f.write_plan = {SESS_CTRL_WAITING, SESS_CTRL_WAITING};
  StatDelta c;
  run(f);
  EXPECT_EQ(f.watches, (std::vector<int>{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(f.data, read_file(big));
  EXPECT_EQ(c.delta(ST_FILES_SENT), 1);
  std::string t = f.text();
  EXPECT_EQ(t.substr(t.find("226")),
            "226 Transfer complete.\n500 Command line too long.\n200 NOOP ok.\n");
}

// ----- Transfers sent from the file by the transport -------------------------

constexpr int kPiece = 65536;
constexpr int kSpan = 256 * kPiece;  // offered per data_send_file call

std::string retr_head(long long rest) {
  std::string t = kGreeting + std::string(kLoggedIn) + kPasvReply;
  if (rest) t += "350 Restart position accepted (" + std::to_string(rest) + ").\n";
  return t;
}

std::string retr_script(long long rest, const std::string &path) {
  std::string t = std::string(kLogin) + "PASV\r\n";
  if (rest) t += "REST " + std::to_string(rest) + "\r\n";
  return t + "RETR " + path + "\r\n";
}

// The calls a transport that takes at most TAKE bytes a call (0: all it is
// offered) sees for a file of SIZE bytes sent from OFF: spans of kSpan
// bytes, each offered whole and its rest after a short take, and a last
// call at the end of the file.
std::vector<Fake::FileCall> expected_calls(long long off, long long size, int take) {
  std::vector<Fake::FileCall> want;
  long long at = off, span_start = off;
  for (;;) {
    int len = kSpan - static_cast<int>(at - span_start);
    want.push_back({at, len, 1});
    if (at == size) return want;
    at += std::min<long long>({take ? take : len, len, size - at});
    if (at - span_start == kSpan) span_start = at;
  }
}

TEST_F(SessTest, DirectTransferOffersWholeSpansAtTheRightOffsets) {
  std::string huge_path = tree.music + "/huge.bin";
  write_pattern_file(huge_path, 2 * kSpan + 12345, 3);
  struct Case {
    const char *file;
    long long size;
    long long rest;
    int take;
  };
  const Case cases[] = {
      {"big.bin", 200000, 0, 7000},          {"big.bin", 200000, 70000, 7000},
      {"big.bin", 200000, 199999, 7000},     {"big.bin", 200000, 200000, 0},
      {"huge.bin", 2 * kSpan + 12345, 0, 0}, {"huge.bin", 2 * kSpan + 12345, 100, 300000},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.file) + " from " + std::to_string(k.rest));
    const std::string whole = read_file(tree.music + "/" + k.file);
    Fake f;
    f.with_send_file = true;
    f.take_max = k.take;
    f.add(retr_script(k.rest, std::string("music/") + k.file));
    StatDelta c;
    run(f);
    EXPECT_EQ(f.text(), retr_head(k.rest) + "150 Opening BINARY mode data connection for " +
                            k.file + " (" + std::to_string(k.size) + " bytes).\n" +
                            "226 Transfer complete.\n");
    EXPECT_TRUE(f.data == whole.substr(static_cast<size_t>(k.rest))) << f.data.size();
    EXPECT_TRUE(f.file_calls == expected_calls(k.rest, k.size, k.take));
    EXPECT_TRUE(f.write_lens.empty());
    EXPECT_EQ(c.delta(ST_BYTES_SENT), k.size - k.rest);
    EXPECT_EQ(c.delta(ST_FILES_SENT), 1);
    EXPECT_EQ(f.closes, 1);
  }
}

// How a direct transfer ends when the transport stops taking bytes part of
// the way into the second piece: only whole pieces are counted, except
// where the file itself ended.
TEST_F(SessTest, DirectTransferEndings) {
  const std::string whole = read_file(big);
  const std::string done_ok = "226 Transfer complete.\n";
  const std::string broken = "426 Connection closed; transfer aborted.\n";
  struct Case {
    const char *name;
    std::deque<int> plan;
    std::string more_input;  // control input waiting during the transfer
    long long rest;
    std::string tail;  // replies after the 150
    long long bytes;
    long long files;
    long long aborts;
    size_t data_len;  // bytes that reached the data connection
  };
  const Case cases[] = {
      {"failure", {100000, -1}, "", 0, broken, kPiece, 0, 0, 100000},
      {"other failure code", {100000, -5}, "", 0, broken, kPiece, 0, 0, 100000},
      {"ABOR",
       {100000, SESS_CTRL_WAITING},
       "ABOR\r\n",
       0,
       broken + "226 ABOR successful.\n",
       kPiece,
       0,
       1,
       100000},
      {"ABOR from a restart offset",
       {100000, SESS_CTRL_WAITING},
       "ABOR\r\n",
       70000,
       broken + "226 ABOR successful.\n",
       kPiece,
       0,
       1,
       100000},
      {"input without ABOR",
       {100000, SESS_CTRL_WAITING},
       "NOOP\r\n",
       0,
       done_ok + "200 NOOP ok.\n",
       200000,
       1,
       0,
       200000},
      {"the file ends early", {100000, 0}, "", 0, done_ok, 100000, 1, 0, 100000},
      {"cannot send after a start",
       {100000, SESS_COPY_INSTEAD},
       "",
       0,
       broken,
       kPiece,
       0,
       0,
       100000},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Fake f;
    f.with_send_file = true;
    f.file_plan = k.plan;
    f.add(retr_script(k.rest, "music/big.bin"));
    if (!k.more_input.empty()) f.add(k.more_input);
    StatDelta c;
    run(f);
    EXPECT_EQ(f.text(), retr_head(k.rest) + kBigOpened + k.tail);
    EXPECT_EQ(f.data.size(), k.data_len);
    EXPECT_TRUE(f.data == whole.substr(static_cast<size_t>(k.rest), k.data_len));
    EXPECT_EQ(c.delta(ST_BYTES_SENT), k.bytes);
    EXPECT_EQ(c.delta(ST_FILES_SENT), k.files);
    EXPECT_EQ(c.delta(ST_ABORTS), k.aborts);
    EXPECT_EQ(f.closes, 1);
    EXPECT_TRUE(f.write_lens.empty());
  }
}

// A file the transport cannot send itself is copied through data_write from
// the same offset, in whole pieces.
TEST_F(SessTest, FileTheTransportCannotSendIsCopied) {
  const std::string whole = read_file(big);
  for (long long rest : {0LL, 70000LL}) {
    SCOPED_TRACE(rest);
    Fake f;
    f.with_send_file = true;
    f.file_plan = {SESS_COPY_INSTEAD};
    f.add(retr_script(rest, "music/big.bin"));
    StatDelta c;
    run(f);
    EXPECT_TRUE(ends_with(f.text(), "226 Transfer complete.\n"));
    EXPECT_TRUE(f.data == whole.substr(static_cast<size_t>(rest)));
    EXPECT_EQ(f.file_calls, (std::vector<Fake::FileCall>{{rest, kSpan, 1}}));
    ASSERT_FALSE(f.write_lens.empty());
    EXPECT_EQ(f.write_lens[0], kPiece);
    EXPECT_EQ(c.delta(ST_BYTES_SENT), 200000 - rest);
  }
}

// Out of memory at each allocation of a RETR: a transport that sends from
// the file needs no piece buffer, so it never gets "451 Out of memory.";
// when it must fall back to copying without memory, the transfer ends 426.
TEST_F(SessTest, DirectTransferNeedsNoPieceBuffer) {
  for (bool fallback : {false, true}) {
    bool saw_451 = false, saw_426 = false, last_ok = false;
    for (int skip = 0; skip < 40; skip++) {
      SCOPED_TRACE(std::string(fallback ? "fallback" : "direct") + " skip " + std::to_string(skip));
      Fake f;
      f.with_send_file = true;
      if (fallback) f.file_plan = {SESS_COPY_INSTEAD};
      f.on_log = [&](const char *line) {
        if (strncmp(line, "RETR", 4) == 0) tw_test_fail_alloc(skip, 0);
      };
      f.add(retr_script(0, "music/a.txt") + "NOOP\r\n");
      run(f);
      tw_test_fail_alloc(-1, 0);
      std::string t = f.text();
      EXPECT_TRUE(ends_with(t, "200 NOOP ok.\n")) << t;
      saw_451 |= t.find("451 Out of memory.") != std::string::npos;
      saw_426 |= t.find("150 Opening") != std::string::npos &&
                 t.find("426 Connection closed; transfer aborted.") != std::string::npos;
      last_ok = t.find("226 Transfer complete.") != std::string::npos;
    }
    EXPECT_FALSE(saw_451);
    EXPECT_EQ(saw_426, fallback);
    EXPECT_TRUE(last_ok);
  }
}

TEST_F(SessTest, LargeListingGoesOutInSeveralPieces) {
  std::string dir = tree.music + "/many";
  make_dir(dir);
  for (int i = 0; i < 1500; i++)
    write_file(dir + "/entry-with-a-rather-long-name-to-fill-the-listing-" + std::to_string(i), "");
  Fake f;
  f.add(std::string(kLogin) + "PASV\r\nLIST music/many\r\nPASV\r\nNLST music/many\r\n");
  StatDelta c;
  run(f);
  ASSERT_GE(f.write_lens.size(), 3u);
  size_t lines = 0;
  for (char ch : f.data) lines += ch == '\n';
  EXPECT_EQ(lines, 1 + 1500 + 1500u);
  int list_writes = 0;
  for (int len : f.write_lens) {
    EXPECT_LT(len, 65536 + 8192);
    if (len > 65535) list_writes++;
  }
  EXPECT_GE(list_writes, 2);
  EXPECT_EQ(c.delta(ST_LISTINGS_SENT), 2);
  EXPECT_EQ(c.delta(ST_BYTES_SENT), 0);
}

// Running out of memory at any allocation of a command still gives a
// well-formed session that goes on answering, and leaks nothing.
TEST_F(SessTest, OutOfMemoryAtEachAllocation) {
  const char *commands[] = {"RETR music/a.txt", "LIST music", "NLST music/a.txt",
                            "MLST music/a.txt", "STAT music", "MLSD /"};
  for (const char *cmd : commands) {
    bool saw_failure = false;
    bool last_ok = false;
    for (int skip = 0; skip < 40; skip++) {
      SCOPED_TRACE(std::string(cmd) + " skip " + std::to_string(skip));
      Fake f;
      f.on_log = [&](const char *line) {
        if (strcmp(line, cmd) == 0) tw_test_fail_alloc(skip, 0);
      };
      f.add(std::string(kLogin) + "PASV\r\n" + cmd + "\r\nNOOP\r\n");
      run(f);
      tw_test_fail_alloc(-1, 0);
      std::string t = f.text();
      EXPECT_TRUE(ends_with(t, "200 NOOP ok.\n")) << t;
      last_ok = t.find("226 ") != std::string::npos || t.find("250 End") != std::string::npos ||
                t.find("213 End") != std::string::npos;
      if (!last_ok) saw_failure = true;
    }
    EXPECT_TRUE(saw_failure) << cmd;
    EXPECT_TRUE(last_ok) << cmd;
  }
}

}  // namespace
