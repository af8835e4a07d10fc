// The host queries (version, last error, path normalisation, listing line,
// statistics), the per-thread kept result string, and the simulator's own
// transcript rules. Full command dialogues through the simulator are tested
// with the session engine.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "vidave_internal.h"

namespace {

const std::string kAnonLogin = "USER anonymous\nPASS guest\n";
const std::string kAnonLoginLog =
    "> USER anonymous\n331 Please specify the password.\n"
    "> PASS ***\n230 Login successful (read-only).\n";

// The transcript as a string, or "<null: error text>" when the call failed.
std::string sim(const std::string &script, const char *client = nullptr) {
  const char *t = vidave_simulate(script.c_str(), client);
  return t ? std::string(t) : "<null: " + std::string(vidave_last_error()) + ">";
}

// The listing line as a string, or "<null: error text>".
std::string line_of(const char *name, const char *rel, int fmt) {
  const char *t = vidave_list_line(name, rel, fmt);
  return t ? std::string(t) : "<null: " + std::string(vidave_last_error()) + ">";
}

std::string null_with(const std::string &err) { return "<null: " + err + ">"; }

size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

std::string list_time(long long mtime, long long now) {
  char t[TW_TIME_TEXT];
  tw_fmt_list_time(mtime, now, t);
  return t;
}

std::string mdtm(long long mtime) {
  char t[TW_TIME_TEXT];
  tw_fmt_mdtm(mtime, t);
  return t;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The expected LIST and facts lines of a folder or file at HOST (links
// followed, as a root entry shows it), named NAME.
std::string list_line_of(const struct stat &st, const char *name, long long now, bool link) {
  bool dir = S_ISDIR(st.st_mode) && !link;
  const char *mode = link ? "lrwxrwxrwx" : dir ? "dr-xr-xr-x" : "-r--r--r--";
  return fmt("%s %4d %-8s %-8s %8lld %s %s", mode, dir ? 2 : 1, "ftp", "ftp",
             static_cast<long long>(st.st_size), list_time(st.st_mtime, now).c_str(), name);
}

std::string facts_line_of(const struct stat &st, const char *name) {
  bool dir = S_ISDIR(st.st_mode);
  return fmt("type=%s;%s=%lld;modify=%s;perm=%s;unique=%llxg%llx; %s", dir ? "dir" : "file",
             dir ? "sizd" : "size", static_cast<long long>(st.st_size), mdtm(st.st_mtime).c_str(),
             dir ? "el" : "r", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino), name);
}

class ExportsTest : public CfgTest {};

// ===== Version and last error ==============================================

TEST_F(ExportsTest, VersionIsConstant) {
  EXPECT_STREQ(vidave_version(), "1.0.0");
  EXPECT_EQ(vidave_version(), vidave_version());
}

TEST_F(ExportsTest, LastErrorIsPerThreadAndSurvivesSuccess) {
  std::thread([] {
    EXPECT_STREQ(vidave_last_error(), "");  // a fresh thread never failed
  }).join();

  ASSERT_EQ(vidave_set_option("nosuch", "1"), ER_INVALID);
  std::string mine = vidave_last_error();
  EXPECT_EQ(mine, "unknown option nosuch");

  std::promise<void> both_failed;
  std::shared_future<void> go = both_failed.get_future().share();
  std::promise<void> a_failed, b_failed;
  std::thread a([&] {
    EXPECT_EQ(vidave_vpath("/", nullptr, nullptr, 0), ER_INVALID);
    a_failed.set_value();
    go.wait();
    EXPECT_STREQ(vidave_last_error(), "vpath: NULL argument");
  });
  std::thread b([&] {
    EXPECT_EQ(vidave_list_line(nullptr, nullptr, 0), nullptr);
    b_failed.set_value();
    go.wait();
    EXPECT_STREQ(vidave_last_error(), "list_line: bad argument");
  });
  a_failed.get_future().wait();
  b_failed.get_future().wait();
  both_failed.set_value();
  a.join();
  b.join();
  EXPECT_EQ(vidave_last_error(), mine);

  // A later success leaves the text alone.
  ASSERT_NE(vidave_simulate("", nullptr), nullptr);
  char out[16];
  ASSERT_EQ(vidave_vpath("/", "a", out, sizeof out), 0);
  EXPECT_EQ(vidave_last_error(), mine);
}

// ===== Kept result strings =================================================

TEST_F(ExportsTest, EachKeptStringReplacesTheLastOneOnTheThread) {
  FixtureTree fx;
  ASSERT_EQ(vidave_add_root("music", fx.music.c_str()), 0);
  // Each call frees the string kept before it. Only the leak checker of the
  // sanitizer build sees one that is lost: a plain run passes either way.
  for (int i = 0; i < 200; i++) {
    const char *a = vidave_stats_json();
    ASSERT_EQ(a[0], '{');
    const char *b = vidave_list_line("music", "a.txt", VF_NAME);
    ASSERT_STREQ(b, "a.txt");
    const char *c = vidave_simulate("NOOP\n", nullptr);
    ASSERT_NE(c, nullptr);
  }
  // A failing call does not pass through keep: the last result stays.
  const char *t = vidave_simulate("", nullptr);
  ASSERT_NE(t, nullptr);
  std::string copy = t;
  EXPECT_EQ(vidave_list_line("music", "nosuch", VF_NAME), nullptr);
  EXPECT_EQ(vidave_simulate(nullptr, nullptr), nullptr);
  EXPECT_EQ(t, copy);
}

// A string wrongly freed by the other thread may still read the same in a
// plain run: only the address sanitizer build is sure to fail this test then.
TEST_F(ExportsTest, KeptStringsOfTwoThreadsStayValidIndependently) {
  std::promise<void> first_kept, second_kept;
  std::shared_future<void> done = second_kept.get_future().share();
  std::thread one([&] {
    const char *mine = vidave_stats_json();
    std::string copy = mine;
    first_kept.set_value();
    done.wait();
    EXPECT_EQ(std::string(mine), copy);  // not freed by the other thread's call
  });
  first_kept.get_future().wait();
  std::thread two([&] {
    const char *mine = vidave_simulate("", nullptr);
    const char *json = vidave_stats_json();  // frees only this thread's string
    EXPECT_EQ(json[0], '{');
    EXPECT_NE(mine, nullptr);
    second_kept.set_value();
  });
  two.join();
  one.join();
}

// A thread's kept string is released when the thread ends. Threads that end
// right after each kind of result leave nothing for the leak checker, with
// no release call of their own. Only the sanitizer build checks this: a
// plain run passes whether the strings are released or not.
TEST_F(ExportsTest, KeptStringsAreReleasedWhenTheirThreadEnds) {
  FixtureTree fx;
  ASSERT_EQ(vidave_add_root("music", fx.music.c_str()), 0);
  const std::function<bool()> calls[] = {
      [] { return vidave_stats_json()[0] == '{'; },
      [] { return line_of("music", "a.txt", VF_NAME) == "a.txt"; },
      [] { return vidave_simulate(kAnonLogin.c_str(), nullptr) != nullptr; },
  };
  constexpr int kThreads = 3 * 4;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&calls, t] {
      for (size_t i = 1; i <= std::size(calls); i++)  // the last call is calls[t % 3]
        EXPECT_TRUE(calls[(t + i) % std::size(calls)]()) << t;
    });
  for (auto &t : ts) t.join();
}

// ===== Out of memory =======================================================

TEST_F(ExportsTest, OutOfMemoryFailsCleanlyEverywhere) {
  FixtureTree fx;
  ASSERT_EQ(vidave_add_root("music", fx.music.c_str()), 0);
  const char *kept = vidave_simulate("", nullptr);
  ASSERT_NE(kept, nullptr);
  std::string copy = kept;

  // The statistics fall back to a constant and keep nothing.
  tw_test_fail_alloc(0, 1);
  const char *json = vidave_stats_json();
  tw_test_fail_alloc(-1, 0);
  EXPECT_STREQ(json, "{}");
  EXPECT_EQ(kept, copy);

  // Every allocation of a listing line or a simulation may fail: each call
  // then returns null with a text (and frees what it took), or succeeds.
  bool line_oom = false, sim_oom = false;
  for (int skip = 0; skip < 40; skip++) {
    tw_test_fail_alloc(skip, 1);
    const char *line = vidave_list_line("music", "sub", VF_LIST);
    tw_test_fail_alloc(-1, 0);
    if (!line) {
      std::string err = vidave_last_error();
      EXPECT_TRUE(err == "out of memory" || err == "No such file or directory.") << err;
      line_oom = line_oom || err == "out of memory";
    }
    tw_test_fail_alloc(skip, 1);
    const char *t = vidave_simulate(
        (kAnonLogin + "PASV\nLIST /music\nPASV\nRETR /music/a.txt\nPASV\nNLST /music/*.txt")
            .c_str(),
        nullptr);
    tw_test_fail_alloc(-1, 0);
    if (!t) {
      EXPECT_STREQ(vidave_last_error(), "out of memory");
      sim_oom = true;
    }
  }
  EXPECT_TRUE(line_oom);
  EXPECT_TRUE(sim_oom);

  // One failed allocation anywhere: a listing that reports success shows
  // every byte its head counts; a capture is never silently lost.
  bool listed = false;
  for (int skip = 0; skip < 40; skip++) {
    tw_test_fail_alloc(skip, 0);
    const char *t = vidave_simulate((kAnonLogin + "PASV\nLIST /music/sub\n").c_str(), nullptr);
    tw_test_fail_alloc(-1, 0);
    if (!t) {
      EXPECT_STREQ(vidave_last_error(), "out of memory") << skip;
      continue;
    }
    std::string s = t;
    if (s.find("226 Directory send OK.") == std::string::npos) continue;
    listed = true;
    size_t head = s.find("[data ");
    ASSERT_NE(head, std::string::npos) << s;
    size_t text = s.find('\n', head) + 1;
    std::string listing = s.substr(text, s.find("226 Directory send OK.", text) - text);
    EXPECT_EQ(strtoul(s.c_str() + head + 6, nullptr, 10), listing.size() + count_of(listing, "\n"))
        << skip << s;
    EXPECT_EQ(listing.rfind("total ", 0), 0u) << skip << s;
  }
  EXPECT_TRUE(listed);

  // The session record, then the script copy, are the first allocations.
  for (int skip : {0, 1}) {
    tw_test_fail_alloc(skip, 0);
    const char *t = vidave_simulate("NOOP", nullptr);
    tw_test_fail_alloc(-1, 0);
    EXPECT_EQ(t, nullptr) << skip;
    EXPECT_STREQ(vidave_last_error(), "out of memory");
  }

  // A refused client whose one line cannot be stored fails the same way.
  tw_test_fail_alloc(0, 1);
  const char *refused = vidave_simulate("", "10.9.9.9");
  tw_test_fail_alloc(-1, 0);
  EXPECT_EQ(refused, nullptr);
  EXPECT_STREQ(vidave_last_error(), "out of memory");
}

// ===== vidave_vpath ========================================================

TEST_F(ExportsTest, VpathChecksItsArgumentAndNormalises) {
  char out[32] = "untouched";
  EXPECT_EQ(vidave_vpath("/", nullptr, out, sizeof out), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "vpath: NULL argument");
  EXPECT_STREQ(out, "untouched");

  EXPECT_EQ(vidave_vpath(nullptr, "a/./b/../c", out, sizeof out), 0);
  EXPECT_STREQ(out, "/a/c");
  EXPECT_EQ(vidave_vpath("/x/y", "../z", out, sizeof out), 0);
  EXPECT_STREQ(out, "/x/z");
  EXPECT_EQ(vidave_vpath("/", "abc", out, 4), ER_SPACE);
  EXPECT_STREQ(vidave_last_error(), "output needs 5 bytes");
  EXPECT_EQ(vidave_vpath("/", "a\x01", out, sizeof out), ER_PATH);
}

// ===== vidave_list_line ====================================================

TEST_F(ExportsTest, ListLineRefusesBadArguments) {
  FixtureTree fx;
  ASSERT_EQ(vidave_add_root("music", fx.music.c_str()), 0);
  const std::string long_name(256, 'n');
  const std::string long_rel(4097, 'r');
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 65; i++) s += "d/";
    return s;
  }();
  struct Case {
    const char *name;
    const char *rel;
    int fmt;
    std::string err;
  } cases[] = {
      {nullptr, "a.txt", 0, "list_line: bad argument"},
      {"", "a.txt", 0, "list_line: bad argument"},
      {"music/sub", "", 0, "list_line: bad argument"},
      {"music", "a.txt", -1, "list_line: bad argument"},
      {"music", "a.txt", 3, "list_line: bad argument"},
      {long_name.c_str(), "", 0, "list_line: path too long"},
      {"music", long_rel.c_str(), 0, "list_line: path too long"},
      {"music", "bad\x01name", 0, "control or reserved byte in path"},
      {"music", deep.c_str(), 0, "path deeper than 64 segments"},
      {"music", "..", 0, "list_line: relpath leaves the root"},
      {"music", "../music2/x.txt", 0, "list_line: relpath leaves the root"},
      {"music", "sub/../../..", 0, "list_line: relpath leaves the root"},
      {"nosuch", "", 0, "No such file or directory."},
      {"music", "nosuch", 0, "No such file or directory."},
      {"music", "fifo", 0, "No such file or directory."},
      {"music", "dangling", 0, "No such file or directory."},
      {"music", "cr\rname", 0, "control or reserved byte in path"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vidave_list_line(c.name, c.rel, c.fmt), nullptr) << (c.rel ? c.rel : "");
    EXPECT_EQ(vidave_last_error(), c.err) << (c.rel ? c.rel : "");
  }
}

TEST_F(ExportsTest, ListLineOfARootInAllThreeFormats) {
  FixtureTree fx;
  ASSERT_EQ(vidave_add_root("music", fx.music.c_str()), 0);
  ASSERT_EQ(vidave_add_root("song", fx.song.c_str()), 0);
  long long now = tw_unix_now();
  struct stat dir = stat_of(fx.music), file = stat_of(fx.song);
  for (const char *rel : {static_cast<const char *>(nullptr), ""}) {
    EXPECT_EQ(line_of("music", rel, VF_LIST), list_line_of(dir, "music", now, false));
    EXPECT_EQ(line_of("music", rel, VF_FACTS), facts_line_of(dir, "music"));
    EXPECT_EQ(line_of("music", rel, VF_NAME), "music");
    EXPECT_EQ(line_of("song", rel, VF_LIST), list_line_of(file, "song", now, false));
    EXPECT_EQ(line_of("song", rel, VF_FACTS), facts_line_of(file, "song"));
    EXPECT_EQ(line_of("song", rel, VF_NAME), "song");
  }
}

TEST_F(ExportsTest, ListLineAcceptsNamesUpTo255Bytes) {
  FixtureTree fx;
  const std::string name255(255, 'x');
  ASSERT_EQ(vidave_add_root(name255.c_str(), fx.music.c_str()), 0);
  EXPECT_EQ(line_of(name255.c_str(), "", VF_NAME), name255);
  EXPECT_EQ(line_of(name255.c_str(), "sub/b.txt", VF_NAME), "b.txt");
  // A 255-byte name passes the length check even when no such root exists.
  EXPECT_EQ(line_of(std::string(255, 'y').c_str(), "", VF_NAME),
            null_with("No such file or directory."));
}

TEST_F(ExportsTest, ListLineNormalisesInsideTheRoot) {
  FixtureTree fx;
  ASSERT_EQ(vidave_add_root("music", fx.music.c_str()), 0);
  EXPECT_EQ(line_of("music", "sub/../a.txt", VF_NAME), "a.txt");
  EXPECT_EQ(line_of("music", "./sub//b.txt/", VF_NAME), "b.txt");
  EXPECT_EQ(line_of("music", "../music/a.txt", VF_NAME), "a.txt");  // out and back in
  EXPECT_EQ(line_of("music", "sub/..", VF_NAME), "music");
  EXPECT_EQ(line_of("music", "sub-link/b.txt", VF_NAME), "b.txt");
  EXPECT_EQ(line_of("music", "h\xc3\xa9llo.txt", VF_NAME), "h\xc3\xa9llo.txt");
}

TEST_F(ExportsTest, ListLineRootMustMatchByteForByte) {
  TempDir d;
  make_dir(d / "mus");
  make_dir(d / "music");
  write_file(d / "music/x", "x");
  ASSERT_EQ(vidave_add_root("Mus", (d / "mus").c_str()), 0);
  ASSERT_EQ(vidave_add_root("Music", (d / "music").c_str()), 0);
  EXPECT_EQ(line_of("Mus", "../Music/x", VF_NAME), null_with("list_line: relpath leaves the root"));
  EXPECT_EQ(line_of("Music", "x", VF_NAME), "x");
  EXPECT_EQ(line_of("mus", "", VF_NAME), null_with("No such file or directory."));
}

TEST_F(ExportsTest, ListLineNeverFollowsALinkOutOfItsRoot) {
  FixtureTree fx;
  ASSERT_EQ(vidave_add_root("music", fx.music.c_str()), 0);
  ASSERT_EQ(vidave_add_root("music2", fx.music2.c_str()), 0);
  for (const char *rel : {"out-link", "out-link/hostname", "out-link/.", "sib-link",
                          "sib-link/x.txt", "sub-link/../sib-link/x.txt"}) {
    EXPECT_EQ(line_of("music", rel, VF_NAME), null_with("No such file or directory.")) << rel;
  }
  // A link inside the root is shown as a link with its virtual target.
  struct stat target = stat_of(fx.music + "/sub");
  long long now = tw_unix_now();
  EXPECT_EQ(line_of("music", "sub-link", VF_LIST),
            list_line_of(target, "sub-link", now, true) + " -> /music/sub");
  EXPECT_EQ(
      line_of("music", "file-link", VF_LIST),
      list_line_of(stat_of(fx.music + "/a.txt"), "file-link", now, true) + " -> /music/a.txt");
}

TEST_F(ExportsTest, ListLineNeverEndsInALineEnd) {
  FixtureTree fx;
  ASSERT_EQ(vidave_add_root("music", fx.music.c_str()), 0);
  ASSERT_EQ(vidave_add_root("song", fx.song.c_str()), 0);
  for (const char *name : {"music", "song"}) {
    for (const char *rel : {"", "a.txt", "empty", ".hidden", "sub", "sub-link", "file-link"}) {
      if (!strcmp(name, "song") && *rel) continue;
      for (int f = VF_LIST; f <= VF_NAME; f++) {
        const char *t = vidave_list_line(name, rel, f);
        ASSERT_NE(t, nullptr) << name << "/" << rel << " " << vidave_last_error();
        std::string s = t;
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.find_first_of("\r\n"), std::string::npos) << s;
      }
    }
  }
  struct stat a = lstat_of(fx.music + "/a.txt");
  EXPECT_EQ(line_of("music", "a.txt", VF_FACTS), facts_line_of(a, "a.txt"));
}

TEST_F(ExportsTest, ListLineUsesTheClockOption) {
  FixtureTree fx;
  ASSERT_EQ(vidave_add_root("music", fx.music.c_str()), 0);
  // A file changed years ago (2020-09-13), which the system clock shows in
  // the year form.
  const timespec years_ago[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (fx.music + "/a.txt").c_str(), years_ago, 0), 0);
  struct stat a = lstat_of(fx.music + "/a.txt");
  // One hour after the file's change: recent, with hour and minute.
  long long soon = a.st_mtime + 3600;
  ASSERT_EQ(vidave_set_option("clock", std::to_string(soon).c_str()), 0);
  const std::string recent = line_of("music", "a.txt", VF_LIST);
  EXPECT_EQ(recent, list_line_of(a, "a.txt", soon, false));
  EXPECT_NE(recent, list_line_of(a, "a.txt", tw_unix_now(), false));
  // Long before the change: the year form.
  ASSERT_EQ(vidave_set_option("clock", "1000000000"), 0);
  EXPECT_EQ(line_of("music", "a.txt", VF_LIST), list_line_of(a, "a.txt", 1000000000, false));
  ASSERT_EQ(vidave_set_option("clock", "0"), 0);
  EXPECT_NE(line_of("music", "a.txt", VF_LIST), recent);
  EXPECT_EQ(line_of("music", "a.txt", VF_LIST), list_line_of(a, "a.txt", tw_unix_now(), false));
}

// ===== vidave_stats_json ===================================================

TEST_F(ExportsTest, StatsJsonOfAnIdleServer) {
  ASSERT_EQ(vidave_port(), 0);
  static const char *const keys[] = {"accepted",       "refused_allow",     "refused_full",
                                     "login_ok",       "login_failed",      "write_refused",
                                     "bounce_refused", "data_peer_refused", "path_refused",
                                     "files_sent",     "listings_sent",     "bytes_sent",
                                     "aborts",         "idle_timeouts"};
  static_assert(std::size(keys) == ST__COUNT, "one key per counter");
  // Put something in the counters, so the values are not all zero.
  sim(kAnonLogin + "QUIT\n");
  sim("", "10.1.1.1");
  std::string expect = "{\"running\":false,\"port\":0,\"clients\":0";
  for (int id = 0; id < ST__COUNT; id++) expect += fmt(",\"%s\":%lld", keys[id], tw_stat_get(id));
  expect += "}";
  EXPECT_EQ(std::string(vidave_stats_json()), expect);
  EXPECT_GT(tw_stat_get(ST_LOGIN_OK), 0);
  EXPECT_GT(tw_stat_get(ST_REFUSED_ALLOW), 0);
}

// "running" and "port" come from one look at the server: while starts and
// stops run, no object shows a running server without its port or a port
// without a running server.
TEST_F(ExportsTest, StatsJsonShowsRunningAndPortTogether) {
  constexpr int kReaders = 4, kCycles = 20;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++)
    readers.emplace_back([&] {
      while (!done) {
        std::string j = vidave_stats_json();
        bool running = j.rfind("{\"running\":true,", 0) == 0;
        bool no_port = j.find(",\"port\":0,") != std::string::npos;
        if (running == no_port) torn++;
      }
    });
  for (int i = 0; i < kCycles; i++) {
    EXPECT_EQ(vidave_start(nullptr, 0, 0, 0), 0) << vidave_last_error();
    vidave_stop();
  }
  done = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// ===== Simulator ===========================================================

TEST_F(ExportsTest, SimulateChecksItsArguments) {
  EXPECT_EQ(sim("", "nope"), null_with("simulate: nope is not an IP address"));
  const std::string long_ip(100, '9');
  EXPECT_EQ(sim("", long_ip.c_str()),
            null_with("simulate: " + long_ip.substr(0, 64) + " is not an IP address"));
  EXPECT_EQ(vidave_simulate(nullptr, nullptr), nullptr);
  EXPECT_STREQ(vidave_last_error(), "simulate: NULL script");
}

TEST_F(ExportsTest, EmptyScriptGivesOnlyTheGreeting) {
  EXPECT_EQ(sim(""), kGreeting);
  EXPECT_EQ(sim("", ""), kGreeting);
  EXPECT_EQ(sim("", "::1"), kGreeting);
  ASSERT_EQ(vidave_set_option("banner", "hello there"), 0);
  EXPECT_EQ(sim(""), "220 hello there\n");
}

TEST_F(ExportsTest, ScriptLineEndsDoNotMatter) {
  const std::string with_lf = kAnonLogin + "PWD\nSYST\n";
  std::string expect = sim(with_lf);
  EXPECT_EQ(expect.rfind(kGreeting + kAnonLoginLog + "> PWD\n", 0), 0u) << expect;
  EXPECT_EQ(expect.find('\r'), std::string::npos);
  EXPECT_EQ(sim(kAnonLogin + "PWD\nSYST"), expect);
  EXPECT_EQ(sim("USER anonymous\r\nPASS guest\r\nPWD\r\nSYST\r\n"), expect);
  EXPECT_EQ(sim("USER anonymous\r\nPASS guest\r\nPWD\r\nSYST\r"), expect);
}

TEST_F(ExportsTest, PasswordsNeverReachTheTranscript) {
  struct Case {
    const char *line;
    const char *logged;
  } cases[] = {
      {"PASS s3cret", "> PASS ***\n"},      {"pass s3cret", "> PASS ***\n"},
      {"PaSs  s3cret ", "> PASS ***\n"},    {"PASS", "> PASS ***\n"},
      {"PASSX s3cret", "> PASSX s3cret\n"},
  };
  for (const Case &c : cases) {
    std::string t = sim(std::string("USER bob\n") + c.line + "\n");
    EXPECT_NE(t.find(std::string("> USER bob\n331 Please specify the password.\n") + c.logged),
              std::string::npos)
        << t;
    if (strncmp(c.line, "PASSX", 5) != 0) {
      EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
    }
  }
}

TEST_F(ExportsTest, RefusedClientGetsOneLineAndIsCounted) {
  long long before = tw_stat_get(ST_REFUSED_ALLOW);
  long long accepted = tw_stat_get(ST_ACCEPTED);
  EXPECT_EQ(sim(kAnonLogin + "NOOP\n", "10.1.2.3"), "421 Client address not allowed.\n");
  EXPECT_EQ(sim("", "2001:db8::7"), "421 Client address not allowed.\n");
  EXPECT_EQ(tw_stat_get(ST_REFUSED_ALLOW) - before, 2);
  EXPECT_EQ(tw_stat_get(ST_ACCEPTED), accepted);

  ASSERT_EQ(vidave_allow_cidr("10.0.0.0/8"), 0);
  EXPECT_EQ(sim("", "10.1.2.3"), kGreeting);
  EXPECT_EQ(sim("", "127.5.5.5"), kGreeting);  // loopback is always allowed
  EXPECT_EQ(tw_stat_get(ST_REFUSED_ALLOW) - before, 2);
}

TEST_F(ExportsTest, PassivePortsCountFrom50000InEveryCall) {
  const std::string script = kAnonLogin + "EPSV\nEPSV\nPASV\n";
  for (int round = 0; round < 2; round++) {
    std::string t = sim(script);
    EXPECT_NE(t.find("229 Entering Extended Passive Mode (|||50000|)\n"
                     "> EPSV\n229 Entering Extended Passive Mode (|||50001|)\n"
                     "> PASV\n227 Entering Passive Mode (127,0,0,1,195,82).\n"),
              std::string::npos)
        << t;
  }
  // A remote client is told a documentation address.
  ASSERT_EQ(vidave_allow_cidr("10.0.0.0/8"), 0);
  EXPECT_NE(sim(kAnonLogin + "PASV\n", "10.1.2.3").find("(192,0,2,1,195,80)"), std::string::npos);
}

TEST_F(ExportsTest, DataBlocksShowListingsAndOnlyHashesOfFiles) {
  FixtureTree fx;
  TempDir empty;
  ASSERT_EQ(vidave_add_root("music", fx.music.c_str()), 0);
  ASSERT_EQ(vidave_add_root("void", empty.path.c_str()), 0);
  std::string t = sim(kAnonLogin +
                      "PASV\nMLSD /void\nPASV\nRETR /music/empty\n"
                      "PASV\nRETR /music/a.txt\nPASV\nNLST /music/sub\n");
  EXPECT_NE(t.find("> MLSD /void\n150 Here comes the directory listing.\n[data 0 bytes]\n"
                   "226 Directory send OK.\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("[data 0 bytes fnv1a64=cbf29ce484222325]\n226 Transfer complete.\n"),
            std::string::npos)
      << t;
  unsigned long long hello = tw_fnv1a64("hello\n", 6, TW_FNV_BASIS);
  EXPECT_NE(
      t.find(fmt("(6 bytes).\n[data 6 bytes fnv1a64=%016llx]\n226 Transfer complete.\n", hello)),
      std::string::npos)
      << t;
  EXPECT_EQ(t.find("hello"), std::string::npos);
  // The head counts the listing's CRs; the text shows plain LFs.
  EXPECT_NE(t.find("[data 7 bytes]\nb.txt\n226 Directory send OK.\n"), std::string::npos) << t;
}

TEST_F(ExportsTest, ListingCaptureStopsAtTheLastWriteThatFits) {
  TempDir big;
  const int files = 5000;
  for (int i = 0; i < files; i++) write_file(big / (fmt("%05d", i) + std::string(200, 'f')), "");
  ASSERT_EQ(vidave_add_root("big", big.path.c_str()), 0);
  std::string t = sim(kAnonLogin + "PASV\nLIST /big\n");
  size_t head = t.find("[data ");
  ASSERT_NE(head, std::string::npos) << t.substr(0, 500);
  unsigned long captured = strtoul(t.c_str() + head + 6, nullptr, 10);
  // Listing lines are about 270 bytes, so the whole listing is well over the
  // limit; the capture holds whole writes only, up to the limit.
  EXPECT_LE(captured, static_cast<unsigned long>(SIM_LIMIT));
  EXPECT_GT(captured, static_cast<unsigned long>(SIM_LIMIT) / 2);
  size_t text = t.find('\n', head) + 1;
  size_t end = t.find("226 Directory send OK.\n", text);
  ASSERT_NE(end, std::string::npos);
  std::string listing = t.substr(text, end - text);
  size_t lines = count_of(listing, "\n");
  EXPECT_EQ(listing.size() + lines, captured);  // each LF stood for CR LF
  EXPECT_LT(lines, static_cast<size_t>(files));
  EXPECT_EQ(listing.rfind("total ", 0), 0u);
  EXPECT_EQ(listing.back(), '\n');
  EXPECT_EQ(t.find("[truncated]"), std::string::npos);
}

TEST_F(ExportsTest, TruncatedTranscriptEndsWithOneMarker) {
  std::string script;
  for (int i = 0; i < 60000; i++) script += "NOOP\n";
  script += "QUIT\n";
  std::string t = sim(script);
  const std::string marker = "[truncated]\n";
  ASSERT_GE(t.size(), marker.size());
  EXPECT_EQ(t.substr(t.size() - marker.size()), marker);
  EXPECT_EQ(count_of(t, marker), 1u);
  EXPECT_LE(t.size(), static_cast<size_t>(SIM_LIMIT) + marker.size());
  EXPECT_GT(t.size(), static_cast<size_t>(SIM_LIMIT) - 64);
  EXPECT_EQ(t.find("221 Goodbye."), std::string::npos);
  // Before the marker the dialogue is intact, piece by piece.
  std::string body = t.substr(kGreeting.size(), t.size() - kGreeting.size() - marker.size());
  const std::string pair = "> NOOP\n200 NOOP ok.\n";
  size_t whole = body.size() / pair.size();
  for (size_t i = 0; i < whole; i++) ASSERT_EQ(body.compare(i * pair.size(), pair.size(), pair), 0);
  EXPECT_EQ(pair.compare(0, body.size() % pair.size(), body, whole * pair.size()), 0);
}

TEST_F(ExportsTest, SessionEndsWithTheScript) {
  std::string t = sim(kAnonLogin + "NOOP\n");
  EXPECT_EQ(t, kGreeting + kAnonLoginLog + "> NOOP\n200 NOOP ok.\n");
  t = sim(kAnonLogin + "QUIT\nNOOP\n");
  EXPECT_EQ(t, kGreeting + kAnonLoginLog + "> QUIT\n221 Goodbye.\n");
}

TEST_F(ExportsTest, SimulationNeverTraces) {
  char path[] = "/tmp/vidave-stderr-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  setenv("VIDAVE_TRACE", "1", 1);
  std::string t = sim(kAnonLogin + "NOOP\nQUIT\n");
  unsetenv("VIDAVE_TRACE");
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  unlink(path);
  EXPECT_EQ(size, 0);
  EXPECT_NE(t.find("221 Goodbye."), std::string::npos);
}

}  // namespace
