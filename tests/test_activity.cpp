// Activity in the statistics: the live network sessions with their
// transfers, the ring of recent events and the idle time, read back through
// vidave_stats_json with a strict JSON reader of the test's own; and the
// statistics exactly as they were while the option is 0.
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <map>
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

// ----- A strict JSON reader ----------------------------------------------------

// One JSON value; strings hold their bytes as decoded (\u escapes as UTF-8).
struct Json {
  enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
  bool b = false;
  long long n = 0;
  std::string s;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> fields;

  bool has(const std::string &key) const {
    for (const auto &f : fields)
      if (f.first == key) return true;
    return false;
  }
  const Json &operator[](const std::string &key) const {
    for (const auto &f : fields)
      if (f.first == key) return f.second;
    static const Json missing;
    ADD_FAILURE() << "no key " << key;
    return missing;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto &f : fields) k.push_back(f.first);
    return k;
  }
};

// Reads one JSON text as RFC 8259 defines it (integers only, which is all
// the statistics hold); any departure fails the reading.
struct JsonReader {
  const std::string &t;
  size_t i = 0;
  std::string error;

  explicit JsonReader(const std::string &text) : t(text) {}

  bool fail(const std::string &why) {
    if (error.empty()) error = why + " at byte " + std::to_string(i);
    return false;
  }
  void blanks() {
    while (i < t.size() && strchr(" \t\r\n", t[i]) && t[i]) i++;
  }
  bool literal(const char *word) {
    size_t n = strlen(word);
    if (t.compare(i, n, word) != 0) return fail("bad literal");
    i += n;
    return true;
  }
  static void put_utf8(std::string *out, unsigned cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 63));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | cp >> 12);
      *out += static_cast<char>(0x80 | (cp >> 6 & 63));
      *out += static_cast<char>(0x80 | (cp & 63));
    } else {
      *out += static_cast<char>(0xF0 | cp >> 18);
      *out += static_cast<char>(0x80 | (cp >> 12 & 63));
      *out += static_cast<char>(0x80 | (cp >> 6 & 63));
      *out += static_cast<char>(0x80 | (cp & 63));
    }
  }
  bool hex4(unsigned *cp) {
    if (i + 4 > t.size()) return fail("short \\u");
    *cp = 0;
    for (int k = 0; k < 4; k++) {
      char c = t[i++];
      int v = isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')               ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')               ? c - 'A' + 10
                                                     : -1;
      if (v < 0) return fail("bad \\u digit");
      *cp = *cp * 16 + static_cast<unsigned>(v);
    }
    return true;
  }
  bool escape(std::string *out) {
    if (i >= t.size()) return fail("short escape");
    char c = t[i++];
    const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
    if (const char *p = strchr(from, c); p && c) {
      *out += to[p - from];
      return true;
    }
    unsigned cp = 0;
    if (c != 'u' || !hex4(&cp)) return fail("bad escape");
    if (cp >= 0xD800 && cp < 0xDC00) {
      unsigned lo = 0;
      if (t.compare(i, 2, "\\u") != 0) return fail("lone surrogate");
      i += 2;
      if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("bad surrogate pair");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      return fail("lone surrogate");
    }
    put_utf8(out, cp);
    return true;
  }
  bool string(std::string *out) {
    if (t[i] != '"') return fail("string expected");
    for (i++; i < t.size();) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"') {
        i++;
        return true;
      }
      if (c < 0x20) return fail("raw control byte in a string");
      i++;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else {
        *out += static_cast<char>(c);
      }
    }
    return fail("unterminated string");
  }
  bool number(Json *v) {
    size_t start = i;
    if (t[i] == '-') i++;
    if (i >= t.size() || !isdigit(static_cast<unsigned char>(t[i]))) return fail("bad number");
    if (t[i] == '0' && i + 1 < t.size() && isdigit(static_cast<unsigned char>(t[i + 1])))
      return fail("leading zero");
    while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) i++;
    v->kind = Json::NUMBER;
    v->n = std::stoll(t.substr(start, i - start));
    return true;
  }
  template <class Item>
  bool sequence(char close, Item item) {
    i++;
    blanks();
    if (i < t.size() && t[i] == close) {
      i++;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      blanks();
      if (i >= t.size()) return fail("unterminated");
      if (t[i] == close) {
        i++;
        return true;
      }
      if (t[i++] != ',') return fail("comma expected");
      blanks();
    }
  }
  bool value(Json *v) {
    blanks();
    if (i >= t.size()) return fail("value expected");
    switch (t[i]) {
      case '{':
        v->kind = Json::OBJECT;
        return sequence('}', [&] {
          std::string key;
          if (!string(&key)) return false;
          blanks();
          if (i >= t.size() || t[i++] != ':') return fail("colon expected");
          for (const auto &f : v->fields)
            if (f.first == key) return fail("duplicate key " + key);
          v->fields.emplace_back(key, Json{});
          return value(&v->fields.back().second);
        });
      case '[':
        v->kind = Json::ARRAY;
        return sequence(']', [&] {
          v->items.emplace_back();
          return value(&v->items.back());
        });
      case '"':
        v->kind = Json::STRING;
        return string(&v->s);
      case 't':
        v->kind = Json::BOOL;
        v->b = true;
        return literal("true");
      case 'f':
        v->kind = Json::BOOL;
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(v);
    }
  }
};

Json parse_json(const std::string &text) {
  JsonReader r(text);
  Json v;
  bool ok = r.value(&v);
  r.blanks();
  if (ok && r.i != text.size()) ok = r.fail("trailing bytes");
  EXPECT_TRUE(ok) << r.error << " in " << text.substr(0, 400);
  return v;
}

Json stats() { return parse_json(vidave_stats_json()); }

// The bytes of a name field: FIELD as a string, or FIELD_hex decoded; the
// other one must be absent.
std::string text_of(const Json &o, const std::string &field) {
  const bool plain = o.has(field), hex = o.has(field + "_hex");
  EXPECT_NE(plain, hex) << field << " must be there in exactly one form";
  if (plain) return o[field].s;
  if (!hex) return "";
  const std::string &h = o[field + "_hex"].s;
  EXPECT_EQ(h.size() % 2, 0u);
  std::string out;
  for (size_t k = 0; k + 1 < h.size(); k += 2) {
    EXPECT_TRUE(islower(static_cast<unsigned char>(h[k])) ||
                isdigit(static_cast<unsigned char>(h[k])));
    out += static_cast<char>(std::stoi(h.substr(k, 2), nullptr, 16));
  }
  return out;
}

// ----- Helpers over the server ----------------------------------------------------

long long last_seq() {
  const Json s = stats();
  const auto &r = s["recent"].items;
  return r.empty() ? 0 : r.back()["seq"].n;
}

// The events after sequence number AFTER.
std::vector<Json> events_after(long long after) {
  std::vector<Json> out;
  const Json s = stats();
  for (const Json &e : s["recent"].items)
    if (e["seq"].n > after) out.push_back(e);
  return out;
}

// Waits for an event named NAME after AFTER; the event, or a null value.
Json wait_event(long long after, const std::string &name) {
  Json found;
  wait_until([&] {
    for (const Json &e : events_after(after))
      if (e["event"].s == name) {
        found = e;
        return true;
      }
    return false;
  });
  EXPECT_EQ(found.kind, Json::OBJECT) << "no event " << name << " after " << after;
  return found;
}

// Waits for the session_end after SEQ: its reason must be WHY, and its user
// "anonymous" when ANONYMOUS, else none.
void expect_session_end(long long seq, const char *why, bool anonymous) {
  Json e = wait_event(seq, "session_end");
  EXPECT_EQ(e["why"].s, why);
  if (anonymous)
    EXPECT_EQ(e["user"].s, "anonymous");
  else
    EXPECT_EQ(e["user"].kind, Json::NUL);
}

// The one live session's record, once it satisfies READY.
Json wait_session(const std::function<bool(const Json &)> &ready) {
  Json found;
  wait_until([&] {
    const Json s = stats();
    if (s["sessions"].items.size() != 1) return false;
    found = s["sessions"].items[0];
    return ready(found);
  });
  return found;
}

// The bytes of a LIST of ARG over a passive data connection, or what went wrong.
std::string listing(Client &c, const std::string &arg) {
  int d = tcp_connect(c.host.c_str(), c.pasv());
  if (d < 0) return "<no data connection>";
  std::string head = c.cmd("LIST " + arg);
  std::string data = read_to_eof(d);
  close(d);
  std::string tail = c.reply();
  if (head.rfind("150 ", 0) != 0 || tail != "226 Directory send OK.") return head + " | " + tail;
  return data;
}

constexpr long long kBigSize = static_cast<long long>(kBigFileBytes);

// Checks that the session S shows the download of the big file under way,
// then that what the client reads from FD moves its count on (one piece a
// look, so that the download cannot end between two looks); the session's
// record then.
Json expect_big_download_moves(const Json &s, int fd) {
  const Json &t = s["transfer"];
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"kind", "path", "bytes", "size", "ms"}));
  EXPECT_EQ(t["kind"].s, "file");
  EXPECT_EQ(t["path"].s, "/big");
  EXPECT_EQ(t["size"].n, kBigSize);
  EXPECT_LT(t["bytes"].n, kBigSize);
  EXPECT_GE(t["ms"].n, 0);
  const long long before = t["bytes"].n;
  Json moved = wait_session([&](const Json &j) {
    char buf[65536];
    (void)recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return j["transfer"].kind == Json::OBJECT && j["transfer"]["bytes"].n > before;
  });
  EXPECT_GT(moved["transfer"]["bytes"].n, before);
  return moved;
}

// Activity on, the fixture's folder as "music" and the big file as "big".
class ActivityTest : public CfgTest {
 protected:
  FixtureTree tree;

  void SetUp() override {
    CfgTest::SetUp();
    reset_case();
  }
  // Default options but activity on, and the roots: for each case of a table.
  void reset_case() {
    tw_cfg_reset();
    ASSERT_EQ(vidave_set_option("activity_events", "64"), 0);
    ASSERT_EQ(vidave_add_root("music", tree.music.c_str()), 0);
    ASSERT_EQ(vidave_add_root("big", big_file().c_str()), 0);
  }
  void TearDown() override {
    vidave_stop();
    CfgTest::TearDown();
  }
  // Starts the server on loopback once the sessions of earlier tests have
  // ended; its port.
  int start() {
    EXPECT_TRUE(wait_until([] { return vidave_client_count() == 0; }));
    EXPECT_EQ(vidave_start("127.0.0.1", 0, 0, 0), 0) << vidave_last_error();
    return vidave_port();
  }
};

// ----- With the option 0 ------------------------------------------------------------

// The statistics text as it is without activity: the fixed keys and the
// counters, nothing else.
std::string plain_stats_text() {
  const int port = vidave_port();
  std::string t = std::string("{\"running\":") + (port ? "true" : "false") +
                  ",\"port\":" + std::to_string(port) +
                  ",\"clients\":" + std::to_string(vidave_client_count());
  for (int id = 0; id < ST__COUNT; id++)
    t += ",\"" + std::string(k_stat_keys[id]) + "\":" + std::to_string(tw_stat_get(id));
  return t + "}";
}

TEST_F(ActivityTest, OffLeavesTheStatisticsAsTheyAre) {
  ASSERT_EQ(vidave_set_option("activity_events", "0"), 0);
  EXPECT_EQ(vidave_stats_json(), plain_stats_text());
  int port = start();
  Client c(port);
  ASSERT_TRUE(c.login());
  int d = c.start_retr("/big", 4096);
  ASSERT_GE(d, 0);
  // A session and its transfer under way, and events that would be kept.
  EXPECT_EQ(vidave_stats_json(), plain_stats_text());
  close(d);
  c.reply();
  EXPECT_EQ(c.cmd("QUIT"), "221 Goodbye.");
  ASSERT_TRUE(wait_until([] { return vidave_client_count() == 0; }));
  EXPECT_EQ(vidave_stats_json(), plain_stats_text());
  // Turned on, the keys follow the counters; turned off again, they are gone.
  ASSERT_EQ(vidave_set_option("activity_events", "8"), 0);
  std::string on = vidave_stats_json();
  std::string plain = plain_stats_text();
  EXPECT_EQ(on.rfind(plain.substr(0, plain.size() - 1) + ",\"idle_ms\":", 0), 0u) << on;
  ASSERT_EQ(vidave_set_option("activity_events", "0"), 0);
  EXPECT_EQ(vidave_stats_json(), plain_stats_text());
}

// The same dialogue gets the same replies with activity on and off.
TEST_F(ActivityTest, RepliesAreTheSameWithActivityOnAndOff) {
  auto dialogue = [](int port) {
    std::string replies;
    Client c(port);
    replies += c.reply() + "\n";
    for (const char *line : {"USER nobody", "PASS x", "USER anonymous", "PASS x", "CWD /music",
                             "SIZE a.txt", "STAT", "QUIT"})
      replies += c.full_reply(line) + "\n";
    return replies;
  };
  int port = start();
  const std::string with = dialogue(port);
  ASSERT_EQ(vidave_set_option("activity_events", "0"), 0);
  const std::string without = dialogue(port);
  EXPECT_EQ(with, without);
  EXPECT_NE(with.find("230 "), std::string::npos) << with;
}

// ----- Sessions and their transfers ------------------------------------------------

TEST_F(ActivityTest, ASessionAndItsDownloadAreSeenWhileItRuns) {
  int port = start();
  EXPECT_EQ(stats()["idle_ms"].n, -1);  // no session yet since the start
  Client c(port);
  ASSERT_TRUE(c.login());
  const int client_port = port_of(c.fd);
  Json s = wait_session([](const Json &) { return true; });
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"id", "addr", "port", "proto", "user",
                                                "connected_ms", "idle_ms", "transfer"}));
  EXPECT_GT(s["id"].n, 0);
  EXPECT_EQ(s["addr"].s, "127.0.0.1");
  EXPECT_EQ(s["port"].n, client_port);
  EXPECT_EQ(s["proto"].s, "FTP");
  EXPECT_EQ(s["user"].s, "anonymous");
  EXPECT_GE(s["connected_ms"].n, s["idle_ms"].n);
  EXPECT_EQ(s["transfer"].kind, Json::NUL);
  EXPECT_EQ(stats()["idle_ms"].n, 0);
  // A slow reader: the download stays under way while the test looks.
  int d = c.start_retr("/big", 4096);
  ASSERT_GE(d, 0);
  s = wait_session([](const Json &j) {
    return j["transfer"].kind == Json::OBJECT && j["transfer"]["bytes"].n > 0;
  });
  s = expect_big_download_moves(s, d);
  close(d);
  c.reply();
  s = wait_session([](const Json &j) { return j["transfer"].kind == Json::NUL; });
  EXPECT_EQ(s["transfer"].kind, Json::NUL);
  // A listing shows its kind and path, and no size.
  long long seq = last_seq();
  EXPECT_EQ(c.cmd("CWD /music"), "250 Directory successfully changed.");
  const std::string listed = listing(c, "");
  Json e = wait_event(seq, "transfer_done");
  EXPECT_EQ(e["kind"].s, "listing");
  EXPECT_EQ(e["path"].s, "/music");
  EXPECT_FALSE(e.has("size"));
  EXPECT_EQ(e["bytes"].n, static_cast<long long>(listed.size()));
  EXPECT_EQ(c.cmd("QUIT"), "221 Goodbye.");
  ASSERT_TRUE(wait_until([] { return stats()["sessions"].items.empty(); }));
  EXPECT_GE(stats()["idle_ms"].n, 0);
  vidave_stop();
  EXPECT_EQ(stats()["idle_ms"].n, -1);  // stopped
}

// ----- Events ------------------------------------------------------------------------

TEST_F(ActivityTest, LoginsAndAFinishedDownload) {
  ASSERT_EQ(vidave_add_user("anna", "secret"), 0);
  int port = start();
  long long seq = last_seq();
  Client c(port);
  const int client_port = port_of(c.fd);
  EXPECT_EQ(c.reply().substr(0, 4), "220 ");
  EXPECT_EQ(c.cmd("USER anna"), "331 Please specify the password.");
  EXPECT_EQ(c.cmd("PASS wrong"), "530 Login incorrect.");
  EXPECT_EQ(c.cmd("USER anna"), "331 Please specify the password.");
  EXPECT_EQ(c.cmd("PASS secret"), "230 Login successful (read-only).");
  EXPECT_EQ(c.download("/music/a.txt"), "hello\n");
  EXPECT_EQ(c.cmd("QUIT"), "221 Goodbye.");
  Json end = wait_event(seq, "session_end");
  std::vector<Json> ev = events_after(seq);
  std::vector<std::string> names;
  for (const Json &e : ev) names.push_back(e["event"].s);
  EXPECT_EQ(names,
            (std::vector<std::string>{"login_failed", "login", "transfer_done", "session_end"}));
  for (size_t k = 0; k < ev.size(); k++) {
    EXPECT_EQ(ev[k]["seq"].n, seq + 1 + static_cast<long long>(k));
    EXPECT_EQ(ev[k]["session"].n, ev[0]["session"].n);
    EXPECT_EQ(ev[k]["addr"].s, "127.0.0.1");
    EXPECT_EQ(ev[k]["port"].n, client_port);
    EXPECT_GT(ev[k]["time_ms"].n, 1700000000000LL);
    EXPECT_EQ(ev[k]["user"].s, "anna");
  }
  EXPECT_EQ(ev[0].keys(), (std::vector<std::string>{"seq", "time_ms", "event", "session", "addr",
                                                    "port", "user"}));
  const Json &done = ev[2];
  EXPECT_EQ(done.keys(), (std::vector<std::string>{"seq", "time_ms", "event", "session", "addr",
                                                   "port", "user", "kind", "path", "bytes", "ms"}));
  EXPECT_EQ(done["kind"].s, "file");
  EXPECT_EQ(done["path"].s, "/music/a.txt");
  EXPECT_EQ(done["bytes"].n, 6);
  EXPECT_GE(done["ms"].n, 0);
  EXPECT_EQ(end["why"].s, "quit");
}

TEST_F(ActivityTest, AnAnonymousLoginIsNamedAsStatShowsIt) {
  int port = start();
  long long seq = last_seq();
  Client c(port);
  c.reply();
  EXPECT_EQ(c.cmd("USER ftp"), "331 Please specify the password.");
  EXPECT_EQ(c.cmd("PASS me@example.com"), "230 Login successful (read-only).");
  EXPECT_EQ(wait_event(seq, "login")["user"].s, "anonymous");
  EXPECT_EQ(wait_session([](const Json &) { return true; })["user"].s, "anonymous");
}

// How each transfer outcome is told: an ABOR, a client that leaves, one
// that stops reading past the data time-out, and a stop of the server.
TEST_F(ActivityTest, TransfersAbortedAndCut) {
  struct Case {
    const char *name;
    const char *event;
    const char *why;  // of transfer_cut
    std::function<void(Client &, int data)> act;
  };
  const Case cases[] = {
      {"abor", "transfer_aborted", nullptr,
       [](Client &c, int d) {
         c.send_line("ABOR");
         EXPECT_EQ(c.line(), "426 Connection closed; transfer aborted.");
         EXPECT_EQ(c.line(), "226 ABOR successful.");
         close(d);
       }},
      {"client gone", "transfer_cut", "client_gone", [](Client &, int d) { close_hard(d); }},
      {"stalled", "transfer_cut", "data_timeout",
       [](Client &c, int d) {
         EXPECT_EQ(c.line(), "426 Connection closed; transfer aborted.");
         close(d);
       }},
      {"stop", "transfer_cut", "stop",
       [](Client &, int d) {
         vidave_stop();
         close(d);
       }},
  };
  ASSERT_EQ(vidave_set_option("data_timeout_ms", "500"), 0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int port = start();
    long long seq = last_seq();
    {
      Client c(port);
      ASSERT_TRUE(c.login());
      int d = c.start_retr("/big", 4096);
      ASSERT_GE(d, 0);
      wait_session([](const Json &j) {
        return j["transfer"].kind == Json::OBJECT && j["transfer"]["bytes"].n > 0;
      });
      k.act(c, d);
      Json e = wait_event(seq, k.event);
      EXPECT_EQ(e["path"].s, "/big");
      EXPECT_EQ(e["kind"].s, "file");
      EXPECT_GT(e["bytes"].n, 0);
      EXPECT_LT(e["bytes"].n, kBigSize);
      EXPECT_EQ(e["user"].s, "anonymous");
      if (k.why)
        EXPECT_EQ(e["why"].s, k.why);
      else
        EXPECT_FALSE(e.has("why"));
    }
    vidave_stop();
  }
}

// Why sessions end, each as the event session_end tells it.
TEST_F(ActivityTest, EverySessionEndHasItsReason) {
  struct Case {
    const char *why;
    std::function<void()> setup;
    std::function<void(Client &)> act;
    bool logged_in;
  };
  const Case cases[] = {
      {"quit", [] {}, [](Client &c) { EXPECT_EQ(c.cmd("QUIT"), "221 Goodbye."); }, true},
      {"idle", [] { vidave_set_option("idle_timeout_ms", "200"); },
       [](Client &c) { EXPECT_EQ(c.reply(), "421 Timeout."); }, true},
      {"login_limit", [] { vidave_set_option("login_timeout_ms", "200"); },
       [](Client &c) { EXPECT_EQ(c.reply(), "421 Timeout."); }, false},
      {"login_failures", [] { vidave_set_option("anonymous", "off"); },
       [](Client &c) {
         c.cmd("USER anonymous");
         c.cmd("PASS x");
         c.cmd("USER anonymous");
         c.cmd("PASS x");
         c.cmd("USER anonymous");
         EXPECT_EQ(c.cmd("PASS x"), "421 Too many failed logins; closing.");
       },
       false},
      {"client_closed", [] {},
       [](Client &c) {
         shutdown(c.fd, SHUT_WR);
         EXPECT_EQ(c.line(), "<closed>");
       },
       true},
      {"broken", [] {},
       [](Client &c) {
         close_hard(c.fd);
         c.fd = -1;
       },
       true},
      {"stop", [] {}, [](Client &) { vidave_stop(); }, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    reset_case();
    k.setup();
    int port = start();
    long long seq = last_seq();
    {
      Client c(port);
      if (k.logged_in)
        ASSERT_TRUE(c.login());
      else
        c.reply();
      k.act(c);
      expect_session_end(seq, k.why, k.logged_in);
    }
    vidave_stop();
  }
}

TEST_F(ActivityTest, TheClientLimitsRefusalIsAnEvent) {
  ASSERT_EQ(vidave_set_option("max_clients", "1"), 0);
  int port = start();
  Client first(port);
  ASSERT_TRUE(first.login());
  long long seq = last_seq();
  Client second(port);
  const int second_port = port_of(second.fd);
  EXPECT_EQ(read_to_eof(second.fd), "421 Too many connections.\r\n");
  Json e = wait_event(seq, "refused_full");
  EXPECT_EQ(e.keys(),
            (std::vector<std::string>{"seq", "time_ms", "event", "session", "addr", "port"}));
  EXPECT_EQ(e["session"].n, 0);
  EXPECT_EQ(e["addr"].s, "127.0.0.1");
  EXPECT_EQ(e["port"].n, second_port);
  EXPECT_EQ(stats()["sessions"].items.size(), 1u);
}

// A client from an address outside loopback that the allow list does not
// name, in a network namespace of the test's own.
TEST_F(ActivityTest, TheAllowListsRefusalIsAnEvent) {
  constexpr const char *kSkipped = "skip: ";
  Child child([&](int, int) -> std::string {
    if (unshare(CLONE_NEWNET) != 0) return std::string(kSkipped) + "no network namespace";
    if (system("ip link set lo up && ip addr add 10.201.0.1/16 dev lo") != 0)
      return std::string(kSkipped) + "cannot set up loopback";
    if (vidave_start("0.0.0.0", 0, 0, 0) != 0) return vidave_last_error();
    std::string result = "ok";
    const long long seq = last_seq();
    int fd = tcp_connect("10.201.0.1", vidave_port(), "10.201.0.1");
    const int from_port = fd >= 0 ? port_of(fd) : -1;
    const std::string got = fd >= 0 ? read_to_eof(fd) : "<no connection>";
    if (fd >= 0) close(fd);
    if (got != "421 Client address not allowed.\r\n") result = "read " + got;
    Json e = wait_event(seq, "refused_allow");
    if (e.kind != Json::OBJECT || e["addr"].s != "10.201.0.1" || e["port"].n != from_port ||
        e["session"].n != 0)
      result = std::string("event ") + vidave_stats_json();
    vidave_stop();
    return result;
  });
  ASSERT_GT(child.pid, 0);
  std::string result = child.line(4 * kWaitMs);
  if (result.rfind(kSkipped, 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "ok");
}

TEST_F(ActivityTest, TheSimulatorMakesNoEvent) {
  int port = start();
  (void)port;
  const long long seq = last_seq();
  const char *script =
      "USER nobody\nPASS x\nUSER anonymous\nPASS x\nPASV\nLIST /music\nPASV\n"
      "RETR /music/a.txt\nQUIT\n";
  ASSERT_NE(vidave_simulate(script, nullptr), nullptr);
  ASSERT_NE(vidave_simulate(script, "10.1.2.3"), nullptr);  // turned away by the allow list
  const Json s = stats();
  EXPECT_EQ(last_seq(), seq);
  EXPECT_TRUE(s["sessions"].items.empty());
  EXPECT_EQ(s["idle_ms"].n, -1);
}

// The simulator's transcript does not depend on the option.
TEST_F(ActivityTest, TranscriptsAreTheSameWithActivityOnAndOff) {
  const char *script = "USER anonymous\nPASS x\nPASV\nLIST /music\nPASV\nRETR /music/a.txt\nQUIT\n";
  const std::string on = vidave_simulate(script, nullptr);
  ASSERT_EQ(vidave_set_option("activity_events", "0"), 0);
  EXPECT_EQ(vidave_simulate(script, nullptr), on);
}

// ----- The ring ----------------------------------------------------------------------

TEST_F(ActivityTest, TheRingKeepsTheNewestEventsInSequence) {
  tw_ip peer{};
  ASSERT_EQ(tw_ip_parse("192.0.2.1", &peer), 0);
  struct Case {
    int kept;
    int made;
  };
  // Each case makes at least as many events as are kept, counting those
  // of the case before.
  for (const Case k : {Case{3, 5}, Case{1, 2}, Case{1024, 1100}, Case{1024, 10}}) {
    SCOPED_TRACE(std::to_string(k.kept) + " kept of " + std::to_string(k.made));
    ASSERT_EQ(vidave_set_option("activity_events", std::to_string(k.kept).c_str()), 0);
    const long long seq = last_seq();
    for (int n = 0; n < k.made; n++) act_refused(AE_REFUSED_FULL, &peer, n + 1);
    const Json s = stats();
    const auto &r = s["recent"].items;
    ASSERT_EQ(static_cast<int>(r.size()), k.kept);
    // Oldest first, one apart, ending with the last one made.
    EXPECT_EQ(r.back()["seq"].n, seq + k.made);
    EXPECT_EQ(r.back()["port"].n, k.made);
    for (size_t i = 1; i < r.size(); i++) EXPECT_EQ(r[i]["seq"].n, r[i - 1]["seq"].n + 1);
  }
  // Fewer kept now: the newest of them; more again: only those and the new one.
  ASSERT_EQ(vidave_set_option("activity_events", "2"), 0);
  EXPECT_EQ(stats()["recent"].items.size(), 2u);
  ASSERT_EQ(vidave_set_option("activity_events", "50"), 0);
  act_refused(AE_REFUSED_FULL, &peer, 7);
  EXPECT_EQ(stats()["recent"].items.size(), 3u);
}

// A host that polls sees each event once, and knows from a gap in the
// sequence numbers that it missed some.
TEST_F(ActivityTest, APollerSeesEachEventOnceAndNoticesGaps) {
  tw_ip peer{};
  ASSERT_EQ(tw_ip_parse("192.0.2.1", &peer), 0);
  ASSERT_EQ(vidave_set_option("activity_events", "4"), 0);
  long long seen = last_seq();
  std::vector<long long> shown;
  auto poll_new = [&] {
    int missed = 0;
    const Json s = stats();
    for (const Json &e : s["recent"].items) {
      if (e["seq"].n <= seen) continue;
      missed += static_cast<int>(e["seq"].n - seen - 1);
      seen = e["seq"].n;
      shown.push_back(seen);
    }
    return missed;
  };
  act_refused(AE_REFUSED_FULL, &peer, 1);
  act_refused(AE_REFUSED_FULL, &peer, 2);
  EXPECT_EQ(poll_new(), 0);
  EXPECT_EQ(poll_new(), 0);  // nothing new, nothing twice
  EXPECT_EQ(shown.size(), 2u);
  for (int n = 0; n < 7; n++) act_refused(AE_REFUSED_FULL, &peer, 3 + n);
  EXPECT_EQ(poll_new(), 3);  // 7 made, 4 kept
  EXPECT_EQ(shown.size(), 6u);
}

// ----- Names as bytes ------------------------------------------------------------------

// A user name or path of any bytes comes back exactly; valid UTF-8 as a
// string, anything else in hex, so that 0xFF and "ÿ" stay apart.
TEST_F(ActivityTest, NamesOfAnyBytesAreReversible) {
  struct Case {
    std::string name;
    bool plain;
  };
  std::string ascii, high;  // every byte, in two names of at most TW_USER_MAX bytes
  for (int c = 1; c < 128; c++) ascii += static_cast<char>(c);
  for (int c = 128; c < 256; c++) high += static_cast<char>(c);
  const Case cases[] = {
      {"anna", true},
      {"q\"uote", true},
      {"back\\slash", true},
      {"ctl\x01\x1f\x7f\n\r\t", true},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true},
      {"\xc3\xbf", true},           // U+00FF
      {"\xff", false},              // the byte 0xFF
      {"a\xc0\xaf", false},         // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut short
      {ascii, true},
      {high, false},
  };
  tw_ip peer{};
  ASSERT_EQ(tw_ip_parse("192.0.2.1", &peer), 0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const long long seq = last_seq();
    auto a = std::make_unique<act_session>();
    act_register(a.get(), 999, &peer, 1);
    act_login(a.get(), true, k.name.c_str());
    act_transfer_begun(a.get(), false, k.name.c_str(), 1);
    const Json s = stats();
    ASSERT_EQ(s["sessions"].items.size(), 1u);
    const Json &live = s["sessions"].items[0];
    EXPECT_EQ(text_of(live, "user"), k.name);
    EXPECT_EQ(text_of(live["transfer"], "path"), k.name);
    EXPECT_EQ(live.has("user"), k.plain);
    act_transfer_ended(a.get(), TR_DONE, 0);
    act_unregister(a.get());
    std::vector<Json> ev = events_after(seq);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(text_of(ev[0], "user"), k.name);
    EXPECT_EQ(text_of(ev[1], "user"), k.name);
    EXPECT_EQ(text_of(ev[1], "path"), k.name);
  }
}

// Without memory for its path a transfer is not shown, and its end is a
// gap in the sequence; the session and the ring go on.
TEST_F(ActivityTest, ATransferWithoutMemoryForItsPathIsAMissingEvent) {
  tw_ip peer{};
  ASSERT_EQ(tw_ip_parse("192.0.2.1", &peer), 0);
  act_refused(AE_REFUSED_FULL, &peer, 1);  // the ring exists
  const long long seq = last_seq();
  auto a = std::make_unique<act_session>();
  act_register(a.get(), 998, &peer, 2);
  tw_test_fail_alloc(0, 0);  // the next allocation fails: the path's copy
  act_transfer_begun(a.get(), false, "/music/a.txt", 6);
  tw_test_fail_alloc(-1, 0);
  EXPECT_EQ(stats()["sessions"].items[0]["transfer"].kind, Json::NUL);
  act_transfer_ended(a.get(), TR_DONE, 0);
  act_refused(AE_REFUSED_FULL, &peer, 3);
  std::vector<Json> ev = events_after(seq);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["seq"].n, seq + 2);  // seq + 1 is the transfer's, missing
  act_unregister(a.get());
}

// Hostile names over FTP, in a text that Python's own JSON reader takes too.
TEST_F(ActivityTest, HostileNamesOverFtpStayValidJson) {
  TempDir dir;
  // Paths refuse control bytes; the user name tried carries them.
  const std::string names[] = {"q\"uote\\back", "\xff", "\xc3\xbf", "caf\xc3\xa9"};
  for (const std::string &n : names) write_file(dir / n, n);
  ASSERT_EQ(vidave_add_root("h", dir.path.c_str()), 0);
  int port = start();
  const long long seq = last_seq();
  Client c(port);
  c.reply();
  const std::string tried = "who\"\\\x01\xff\xff";  // 0xFF doubled on the wire
  EXPECT_EQ(c.cmd("USER " + tried), "331 Please specify the password.");
  EXPECT_EQ(c.cmd("PASS x"), "530 Login incorrect.");
  ASSERT_TRUE(c.cmd("USER anonymous").rfind("331", 0) == 0);
  ASSERT_TRUE(c.cmd("PASS x").rfind("230", 0) == 0);
  std::vector<std::string> fetched;
  for (const std::string &n : names) {
    std::string wire;
    for (char ch : n) wire += ch == '\xff' ? std::string("\xff\xff") : std::string(1, ch);
    EXPECT_EQ(c.download("/h/" + wire), n);
  }
  EXPECT_EQ(c.cmd("QUIT"), "221 Goodbye.");
  wait_event(seq, "session_end");
  std::vector<Json> ev = events_after(seq);
  ASSERT_GE(ev.size(), 2u + std::size(names));
  EXPECT_EQ(ev[0]["event"].s, "login_failed");
  EXPECT_EQ(text_of(ev[0], "user"), "who\"\\\x01\xff");
  for (size_t k = 0; k < std::size(names); k++)
    EXPECT_EQ(text_of(ev[2 + k], "path"), "/h/" + names[k]);
  // Python's reader agrees.
  TempDir out;
  write_file(out / "stats.json", vidave_stats_json());
  const std::string cmd =
      "python3 -c 'import json,sys; json.load(open(sys.argv[1], \"rb\"))' " + out / "stats.json";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// ----- Threads --------------------------------------------------------------------------

// Sessions publish while other threads read the statistics and change the
// option; the thread sanitizer sees every access.
TEST_F(ActivityTest, PublishingAndReadingRaceNothing) {
  constexpr int kClients = 4, kRounds = 5;
  int port = start();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) parse_json(vidave_stats_json());
  });
  std::thread flipper([&] {
    for (int n = 0; !done.load(); n++) {
      vidave_set_option("activity_events", n % 2 ? "3" : "1024");
      usleep(1000);
    }
  });
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; k++)
    clients.emplace_back([port] {
      for (int r = 0; r < kRounds; r++) {
        Client c(port);
        if (!c.login()) continue;
        c.download("/music/a.txt");
        listing(c, "/music");
        c.cmd("QUIT");
      }
    });
  for (auto &t : clients) t.join();
  done = true;
  reader.join();
  flipper.join();
  EXPECT_TRUE(wait_until([] { return vidave_client_count() == 0; }));
}

// ----- HTTP connections ---------------------------------------------------------------

constexpr char kAnnaOk[] = "Authorization: Basic YW5uYTpzZWNyZXQ=\r\n";     // anna:secret
constexpr char kAnnaWrong[] = "Authorization: Basic YW5uYTp3cm9uZw==\r\n";  // anna:wrong
// A receive buffer small enough that a download the test does not read stalls.
constexpr int kSmallReceiveBuffer = 4096;

std::string get_request(const std::string &path, const std::string &extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

bool send_text(int fd, const std::string &text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A connection that asks for the big file and reads none of it, once its
// download shows as under way.
int stalled_download(int hport) {
  const int fd = tcp_connect("127.0.0.1", hport, nullptr, kSmallReceiveBuffer);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(send_text(fd, get_request("/big")));
  wait_session([](const Json &j) {
    return j["transfer"].kind == Json::OBJECT && j["transfer"]["bytes"].n > 0;
  });
  return fd;
}

// Activity on with the HTTP front end on a free port of its own.
class HttpActivityTest : public ActivityTest {
 protected:
  // Starts the server with HTTP; the HTTP port.
  int start_http() {
    const int hport = free_port_range(1);
    EXPECT_GT(hport, 0);
    EXPECT_EQ(vidave_set_option("http_port", std::to_string(hport).c_str()), 0);
    start();
    return tw_http_port();
  }
};

TEST_F(HttpActivityTest, AnHttpDownloadReadSlowlyIsASessionWithItsTransfer) {
  const int hport = start_http();
  int fd = tcp_connect("127.0.0.1", hport, nullptr, kSmallReceiveBuffer);
  ASSERT_GE(fd, 0);
  const int client_port = port_of(fd);
  Json s = wait_session([](const Json &) { return true; });
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"id", "addr", "port", "proto", "user",
                                                "connected_ms", "idle_ms", "transfer"}));
  EXPECT_EQ(s["addr"].s, "127.0.0.1");
  EXPECT_EQ(s["port"].n, client_port);
  EXPECT_EQ(s["proto"].s, "HTTP");
  EXPECT_EQ(s["user"].kind, Json::NUL);  // no request yet
  EXPECT_EQ(s["transfer"].kind, Json::NUL);
  ASSERT_TRUE(send_text(fd, get_request("/big")));
  s = wait_session([](const Json &j) {
    return j["transfer"].kind == Json::OBJECT && j["transfer"]["bytes"].n > 0;
  });
  EXPECT_EQ(s["user"].s, "anonymous");
  EXPECT_GE(s["connected_ms"].n, s["idle_ms"].n);
  s = expect_big_download_moves(s, fd);
  // Past the connection limit a newcomer is turned away, and that is an event.
  ASSERT_EQ(vidave_set_option("http_max_clients", "1"), 0);
  long long seq = last_seq();
  const int second = tcp_connect("127.0.0.1", hport);
  ASSERT_GE(second, 0);
  const int second_port = port_of(second);
  EXPECT_EQ(read_to_eof(second).substr(0, 12), "HTTP/1.1 503");
  close(second);
  Json e = wait_event(seq, "refused_full");
  EXPECT_EQ(e["session"].n, 0);
  EXPECT_EQ(e["port"].n, second_port);
  // A client that leaves cuts its download.
  seq = last_seq();
  close_hard(fd);
  e = wait_event(seq, "transfer_cut");
  EXPECT_EQ(e["session"].n, s["id"].n);
  EXPECT_EQ(e["user"].s, "anonymous");
  EXPECT_EQ(e["kind"].s, "file");
  EXPECT_EQ(e["path"].s, "/big");
  EXPECT_EQ(e["why"].s, "client_gone");
  EXPECT_LT(e["bytes"].n, kBigSize);
  EXPECT_EQ(wait_event(seq, "session_end")["why"].s, "broken");
  ASSERT_TRUE(wait_until([] { return stats()["sessions"].items.empty(); }));
}

// FTP sessions and HTTP connections are listed together, each with an id of
// its own, in the order they came.
TEST_F(HttpActivityTest, FtpSessionsAndHttpConnectionsShareOneList) {
  const int hport = start_http();
  Client ftp(vidave_port());
  ASSERT_TRUE(ftp.login());
  const int first = tcp_connect("127.0.0.1", hport);
  ASSERT_TRUE(wait_until([] { return stats()["sessions"].items.size() == 2; }));
  Client later(vidave_port());
  ASSERT_TRUE(later.login());
  const int second = tcp_connect("127.0.0.1", hport);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  std::vector<std::string> protos;
  ASSERT_TRUE(wait_until([&] {
    const Json s = stats();
    protos.clear();
    long long last_id = 0;
    for (const Json &j : s["sessions"].items) {
      if (j["id"].n <= last_id) return false;
      last_id = j["id"].n;
      protos.push_back(j["proto"].s);
    }
    return protos.size() == 4;
  })) << vidave_stats_json();
  EXPECT_EQ(protos, (std::vector<std::string>{"FTP", "HTTP", "FTP", "HTTP"}));
  close(first);
  close(second);
}

TEST_F(HttpActivityTest, EventsOfABasicLoginAndAFinishedDownload) {
  ASSERT_EQ(vidave_add_user("anna", "secret"), 0);
  const int hport = start_http();
  const long long seq = last_seq();
  const std::string refused = http_exchange(
      hport, get_request("/music/a.txt", std::string(kAnnaWrong) + "Connection: close\r\n"));
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 401") << refused;
  const std::string file = http_exchange(
      hport, get_request("/music/a.txt", std::string(kAnnaOk) + "Connection: close\r\n"));
  EXPECT_EQ(file.substr(0, 12), "HTTP/1.1 200") << file;
  const std::string index =
      http_exchange(hport, get_request("/music/", std::string(kAnnaOk) + "Connection: close\r\n"));
  EXPECT_EQ(index.substr(0, 12), "HTTP/1.1 200") << index;
  ASSERT_TRUE(wait_until([seq] {
    int ends = 0;
    for (const Json &e : events_after(seq)) ends += e["event"].s == "session_end";
    return ends == 3;
  }));
  std::vector<std::string> names;
  std::vector<Json> ev = events_after(seq);
  for (const Json &e : ev) names.push_back(e["event"].s);
  EXPECT_EQ(names,
            (std::vector<std::string>{"login_failed", "session_end", "login", "transfer_done",
                                      "session_end", "login", "transfer_done", "session_end"}));
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[0]["user"].s, "anna");
  EXPECT_EQ(ev[1]["user"].kind, Json::NUL);
  EXPECT_EQ(ev[1]["why"].s, "client_closed");
  EXPECT_EQ(ev[2]["user"].s, "anna");
  EXPECT_EQ(ev[3]["user"].s, "anna");
  EXPECT_EQ(ev[3]["kind"].s, "file");
  EXPECT_EQ(ev[3]["path"].s, "/music/a.txt");
  EXPECT_EQ(ev[3]["bytes"].n, 6);
  EXPECT_EQ(ev[4]["user"].s, "anna");
  EXPECT_EQ(ev[4]["why"].s, "client_closed");
  EXPECT_EQ(ev[6]["kind"].s, "listing");
  EXPECT_EQ(ev[6]["path"].s, "/music");
  EXPECT_FALSE(ev[6].has("size"));
  EXPECT_GT(ev[6]["bytes"].n, 0);
  for (int i : {0, 1, 2, 3, 4}) EXPECT_NE(ev[i]["session"].n, ev[5]["session"].n);
  EXPECT_EQ(ev[2]["session"].n, ev[3]["session"].n);
}

// Why HTTP connections end, each as the event session_end tells it.
TEST_F(HttpActivityTest, EveryConnectionEndHasItsReason) {
  struct Case {
    const char *why;
    std::function<void()> setup;
    std::function<void(int hport)> act;
    bool anonymous;
  };
  const Case cases[] = {
      {"client_closed", [] {},
       [](int hport) {
         const int fd = tcp_connect("127.0.0.1", hport);
         ASSERT_TRUE(send_text(fd, get_request("/music/a.txt")));
         shutdown(fd, SHUT_WR);
         EXPECT_EQ(read_to_eof(fd).substr(0, 12), "HTTP/1.1 200");
         close(fd);
       },
       true},
      {"idle", [] { vidave_set_option("http_idle_timeout_ms", "100"); },
       [](int hport) {
         EXPECT_EQ(http_exchange(hport, get_request("/music/a.txt")).substr(0, 12), "HTTP/1.1 200");
       },
       true},
      // Shut to make room for a newcomer past the limit: it waited longest
      // for a request, as an idle one does.
      {"idle", [] { vidave_set_option("http_max_clients", "1"); },
       [](int hport) {
         const long long seq = last_seq();
         const int waiting = tcp_connect("127.0.0.1", hport);
         ASSERT_TRUE(wait_until([] { return tw_http_client_count() == 1; }));
         const int newcomer = tcp_connect("127.0.0.1", hport);
         ASSERT_TRUE(send_text(newcomer, get_request("/music/a.txt")));
         wait_event(seq, "session_end");
         close(newcomer);
         close(waiting);
       },
       false},
      {"broken", [] {}, [](int hport) { close_hard(stalled_download(hport)); }, true},
      {"stop", [] {},
       [](int hport) {
         const long long seq = last_seq();
         const int fd = tcp_connect("127.0.0.1", hport);
         ASSERT_TRUE(send_text(fd, get_request("/music/a.txt")));
         wait_event(seq, "transfer_done");
         vidave_stop();
         close(fd);
       },
       true},
      {"login_failures", [] { vidave_set_option("anonymous", "off"); },
       [](int hport) {
         const std::string wrong = get_request("/music/a.txt", kAnnaWrong);
         const std::string got = http_exchange(hport, wrong + wrong + wrong + wrong);
         EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 401");
       },
       false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    reset_case();
    k.setup();
    const int hport = start_http();
    const long long seq = last_seq();
    k.act(hport);
    expect_session_end(seq, k.why, k.anonymous);
    vidave_stop();
  }
}

// With the option 0 an HTTP connection publishes nothing, and its answers
// are the same bytes as with activity on.
TEST_F(HttpActivityTest, OffLeavesHttpAnswersAndStatisticsAsTheyAre) {
  ASSERT_EQ(vidave_set_option("clock", "1700000000"), 0);
  const int hport = start_http();
  const std::string request = get_request("/music/a.txt", "Connection: close\r\n");
  const std::string with = http_exchange(hport, request);
  ASSERT_EQ(vidave_set_option("activity_events", "0"), 0);
  const std::string without = http_exchange(hport, request);
  EXPECT_EQ(with, without);
  EXPECT_EQ(with.substr(0, 12), "HTTP/1.1 200") << with;
  const int fd = tcp_connect("127.0.0.1", hport, nullptr, kSmallReceiveBuffer);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, get_request("/big")));
  ASSERT_TRUE(wait_until([] { return tw_http_client_count() == 1; }));
  const std::string during = vidave_stats_json();
  close_hard(fd);
  EXPECT_EQ(during.find("\"sessions\""), std::string::npos) << during;
  EXPECT_EQ(during.find("\"idle_ms\""), std::string::npos) << during;
  EXPECT_EQ(during.find("\"recent\""), std::string::npos) << during;
}

#ifdef VIDAVE_TLS
// A connection that opens with a TLS handshake is shown as HTTPS.
TEST_F(HttpActivityTest, AnHttpsConnectionIsShownAsHttps) {
  ASSERT_EQ(vidave_set_option("tls", "on"), 0);
  const int hport = start_http();
  const int fd = tcp_connect("127.0.0.1", hport, nullptr, kSmallReceiveBuffer);
  ASSERT_GE(fd, 0);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string request = get_request("/big");
  ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  Json s = wait_session([](const Json &j) { return j["transfer"].kind == Json::OBJECT; });
  EXPECT_EQ(s["proto"].s, "HTTPS");
  EXPECT_EQ(s["transfer"]["path"].s, "/big");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close_hard(fd);
}
#endif

}  // namespace
