// The configuration registry: options, counters, roots, users, the login
// check and the allow list.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "vidave_internal.h"

namespace {

// These tests change the registry through the public vidave_ calls and read the result back
// through the internal tw_ calls, so the stored state is checked as well as the return code. A
// refused call is judged by its code, by the text of vidave_last_error and, in most groups, by the
// state it left behind. The registry is shared state that tw_cfg_reset returns to its defaults,
// apart from the counters, which outlive a reset. Several tests therefore count on starting from
// the default state, and table-driven ones reset between rows. The option tests compare copies of
// the whole record taken before and after a call, which opts_now supplies.
tw_opts opts_now() {
  tw_opts o;
  tw_opts_get(&o);
  return o;
}

// The comparison covers the raw bytes of the record, so bytes behind the terminator of a text
// field count too. Two records whose texts read the same still differ if one keeps the tail of an
// older, longer text.
bool same_opts(const tw_opts &a, const tw_opts &b) { return memcmp(&a, &b, sizeof a) == 0; }

// ===== Options ===============================================================

class OptionsTest : public CfgTest {};

TEST_F(OptionsTest, FreshDefaults) {
  tw_opts o = opts_now();
  EXPECT_EQ(o.anonymous, -1);
  EXPECT_EQ(o.active, 0);
  EXPECT_EQ(o.max_clients, 16);
  EXPECT_EQ(o.idle_timeout_ms, 300000);
  EXPECT_EQ(o.login_timeout_ms, 30000);
  EXPECT_EQ(o.data_timeout_ms, 30000);
  EXPECT_EQ(o.max_login_failures, 3);
  EXPECT_EQ(o.clock, 0);
  EXPECT_STREQ(o.pasv_address, "");
  EXPECT_EQ(o.banner, kBanner);
  EXPECT_EQ(o.activity_events, 0);
  EXPECT_EQ(o.http_port, 0);
  EXPECT_EQ(o.http_max_clients, 32);
  EXPECT_EQ(o.http_idle_timeout_ms, 15000);
  EXPECT_STREQ(o.http_hosts, "");
}

// Every option that numeric_field reads: all fields of the record but the
// two texts.
constexpr const char *kNumericKeys[] = {
    "anonymous",
    "active",
    "max_clients",
    "idle_timeout_ms",
    "login_timeout_ms",
    "data_timeout_ms",
    "max_login_failures",
    "clock",
    "tls",
    "tls_require_reuse",
    "activity_events",
    "http_port",
    "http_max_clients",
    "http_idle_timeout_ms",
};
// The sum is 64 bytes outside the texts (32 + 8 + 24) plus the three text arrays. A field that
// changes the record's size stops the build here until the key list, numeric_field and this sum
// have been brought up to date.
static_assert(sizeof(tw_opts) == 8 * 4 + 8 + TW_IP_TEXT + 208 + 6 * 4 + TW_HTTP_HOSTS_CAP,
              "a new option field joins kNumericKeys or the text checks");

// The result is long long because clock takes values such as 253402300799, which do not fit in 32
// bits. An unlisted key records a failure but does not stop the test, so the 0 returned for it is
// no valid reading.
long long numeric_field(const tw_opts &o, const std::string &key) {
  if (key == "anonymous") return o.anonymous;
  if (key == "active") return o.active;
  if (key == "max_clients") return o.max_clients;
  if (key == "idle_timeout_ms") return o.idle_timeout_ms;
  if (key == "login_timeout_ms") return o.login_timeout_ms;
  if (key == "data_timeout_ms") return o.data_timeout_ms;
  if (key == "max_login_failures") return o.max_login_failures;
  if (key == "clock") return o.clock;
  if (key == "tls") return o.tls;
  if (key == "tls_require_reuse") return o.tls_require_reuse;
  if (key == "activity_events") return o.activity_events;
  if (key == "http_port") return o.http_port;
  if (key == "http_max_clients") return o.http_max_clients;
  if (key == "http_idle_timeout_ms") return o.http_idle_timeout_ms;
  ADD_FAILURE() << "no numeric option " << key;
  return 0;
}

// The stored number is kept apart from the text because the two can differ: "auto" is stored as
// -1, and "0016" as 16, since leading zeros do not make a number octal.
struct NumberCase {
  const char *key;
  const char *value;
  long long stored;
};

// A key needs two rows with different stored values here, or a default unlike its single row.
// Otherwise the check before the tested call finds the option already at the wanted value and ends
// the test.
TEST_F(OptionsTest, AcceptedNumbersAndWords) {
  const NumberCase cases[] = {
      {"anonymous", "auto", -1},
      {"anonymous", "on", 1},
      {"anonymous", "1", 1},
      {"anonymous", "off", 0},
      {"anonymous", "0", 0},
      {"active", "1", 1},
      {"active", "0", 0},
      {"active", "01", 1},
      {"max_clients", "1", 1},
      {"max_clients", "1024", 1024},
      {"max_clients", "0016", 16},
      {"max_clients", "000000000016", 16},  // twelve digits
      {"idle_timeout_ms", "100", 100},
      {"idle_timeout_ms", "86400000", 86400000},
      {"login_timeout_ms", "100", 100},
      {"login_timeout_ms", "86400000", 86400000},
      {"data_timeout_ms", "100", 100},
      {"data_timeout_ms", "3600000", 3600000},
      {"max_login_failures", "1", 1},
      {"max_login_failures", "100", 100},
      {"clock", "253402300799", 253402300799LL},
      {"clock", "0", 0},
      {"clock", "1700000000", 1700000000},
      {"activity_events", "0", 0},
      {"activity_events", "1024", 1024},
      {"activity_events", "16", 16},
      {"http_port", "0", 0},
      {"http_port", "1", 1},
      {"http_port", "65535", 65535},
      {"http_max_clients", "1", 1},
      {"http_max_clients", "1024", 1024},
      {"http_idle_timeout_ms", "100", 100},
      {"http_idle_timeout_ms", "86400000", 86400000},
  };
  for (const NumberCase &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Each case starts from another accepted value of its option, so that a
    // value equal to the default is seen to be stored too.
    for (const NumberCase &other : cases)
      if (strcmp(other.key, c.key) == 0 && other.stored != c.stored) {
        // The first row of the same option with another stored value is used. For max_clients
        // "0016" that is the row "1", so the option goes from the default 16 to 1 and back to 16,
        // and the second write is visible.
        ASSERT_EQ(vidave_set_option(c.key, other.value), 0) << vidave_last_error();
        break;
      }
    // This copy has to be taken after the preparing write above, or that write would be mixed up
    // with the effect of the call under test.
    tw_opts before = opts_now();
    ASSERT_NE(numeric_field(before, c.key), c.stored);
    ASSERT_EQ(vidave_set_option(c.key, c.value), 0) << vidave_last_error();
    tw_opts after = opts_now();
    EXPECT_EQ(numeric_field(after, c.key), c.stored);
    // Nothing but the named field changed.
    for (const char *key : kNumericKeys) {
      if (strcmp(key, c.key) != 0) {
        EXPECT_EQ(numeric_field(after, key), numeric_field(before, key)) << key;
      }
    }
    // numeric_field cannot read the text options, so they are compared separately.
    EXPECT_STREQ(before.pasv_address, after.pasv_address);
    EXPECT_STREQ(before.banner, after.banner);
    EXPECT_STREQ(before.http_hosts, after.http_hosts);
    // Without the reset, the value of this row would still be set while rows of other options run.
    tw_cfg_reset();
  }
}

// The value is a std::string so that a row can build long texts by count, such as 256 times 'h'.
// It reaches the setter through c_str, so a zero byte inside a value would cut it short.
struct RefusalCase {
  const char *key;
  std::string value;
  const char *message;
};

// Every refusal gives the row's message and leaves every option as it was.
TEST_F(OptionsTest, RefusedValuesChangeNothing) {
  // The texts are compared in full with vidave_last_error, so a changed limit in the registry has
  // to be changed here and in the boundary rows as well. For 1..1024 the rows are 0 and 1025, one
  // step outside each end.
  const char *anon = "anonymous: auto, on or off";
  const char *active = "active: 0 or 1";
  const char *maxc = "max_clients: 1..1024";
  const char *idle = "idle_timeout_ms: 100..86400000";
  const char *login = "login_timeout_ms: 100..86400000";
  const char *data = "data_timeout_ms: 100..3600000";
  const char *fails = "max_login_failures: 1..100";
  // This message names no upper limit. The rows fix it: 253402300799 is accepted in the test
  // above, and 253402300800 is refused here.
  const char *clock = "clock: unix seconds, 0 = system";
  const char *pasv = "pasv_address: an IPv4 literal other than 0.0.0.0, or empty";
  const char *banner = "banner: 1..200 printable ASCII bytes";
  const char *activity = "activity_events: 0..1024";
  const char *hport = "http_port: 0..65535";
  const char *hmax = "http_max_clients: 1..1024";
  const char *hidle = "http_idle_timeout_ms: 100..86400000";
  const char *hosts = "http_hosts: comma-separated host names, at most 255 bytes";
  // Some rows isolate one rule. The max_clients text of thirteen digits has the value 16, which is
  // in range, so its length alone is at fault; the same number in twelve digits is accepted in the
  // test above. Likewise the padded address is a good literal of 8 bytes followed by 56 blanks.
  const RefusalCase cases[] = {
      {"activity_events", "1025", activity},
      {"activity_events", "-1", activity},
      {"activity_events", "", activity},
      {"activity_events", "on", activity},
      {"http_port", "65536", hport},
      {"http_port", "-1", hport},
      {"http_port", "", hport},
      {"http_max_clients", "0", hmax},
      {"http_max_clients", "1025", hmax},
      {"http_idle_timeout_ms", "99", hidle},
      {"http_idle_timeout_ms", "86400001", hidle},
      {"http_hosts", ",phone.lan", hosts},
      {"http_hosts", "phone.lan,", hosts},
      {"http_hosts", "a,,b", hosts},
      {"http_hosts", "phone lan", hosts},
      {"http_hosts", "phone.lan:8080", hosts},
      {"http_hosts", "ph\xc3\xb6ne", hosts},
      {"http_hosts", std::string(256, 'h'), hosts},
      {"anonymous", "AUTO", anon},
      {"anonymous", "Auto", anon},
      {"anonymous", "ON", anon},
      {"anonymous", "Off", anon},
      {"anonymous", "yes", anon},
      {"anonymous", "", anon},
      {"anonymous", " on", anon},
      {"anonymous", "2", anon},
      {"anonymous", "-1", anon},
      {"active", "2", active},
      {"active", "-1", active},
      {"active", "", active},
      {"max_clients", "0", maxc},
      {"max_clients", "1025", maxc},
      {"max_clients", "", maxc},
      {"max_clients", "+16", maxc},
      {"max_clients", "-16", maxc},
      {"max_clients", " 16", maxc},
      {"max_clients", "16 ", maxc},
      {"max_clients", "1.5", maxc},
      {"max_clients", "16a", maxc},
      {"max_clients", "0x10", maxc},
      {"max_clients", "0000000000016", maxc},  // thirteen digits
      {"max_clients", "99999999999999999999999", maxc},
      {"idle_timeout_ms", "99", idle},
      {"idle_timeout_ms", "86400001", idle},
      {"login_timeout_ms", "99", login},
      {"login_timeout_ms", "86400001", login},
      {"data_timeout_ms", "99", data},
      {"data_timeout_ms", "3600001", data},
      {"max_login_failures", "0", fails},
      {"max_login_failures", "101", fails},
      {"clock", "253402300800", clock},
      {"clock", "-1", clock},
      {"clock", "1000000000000", clock},  // thirteen digits
      {"pasv_address", "0.0.0.0", pasv},
      {"pasv_address", "::ffff:0.0.0.0", pasv},
      {"pasv_address", "::1", pasv},
      {"pasv_address", "2001:db8::1", pasv},
      {"pasv_address", "example.com", pasv},
      {"pasv_address", "10.0.0.1/8", pasv},
      {"pasv_address", " 10.0.0.1", pasv},
      {"pasv_address", std::string(64, '1'), pasv},
      {"pasv_address", "10.0.0.1" + std::string(56, ' '), pasv},  // 64 bytes
      {"banner", "", banner},
      {"banner", std::string(201, 'b'), banner},
      {"banner", "tab\there", banner},
      {"banner", "caf\xc3\xa9", banner},
      {"banner", "del\x7f", banner},
      {"banner", "line\r\n", banner},
  };
  // Non-default values everywhere, so a partial write of any field shows.
  ASSERT_EQ(vidave_set_option("anonymous", "on"), 0);
  ASSERT_EQ(vidave_set_option("active", "1"), 0);
  ASSERT_EQ(vidave_set_option("max_clients", "7"), 0);
  ASSERT_EQ(vidave_set_option("idle_timeout_ms", "1234"), 0);
  ASSERT_EQ(vidave_set_option("login_timeout_ms", "2345"), 0);
  ASSERT_EQ(vidave_set_option("data_timeout_ms", "4321"), 0);
  ASSERT_EQ(vidave_set_option("max_login_failures", "9"), 0);
  ASSERT_EQ(vidave_set_option("clock", "1700000000"), 0);
  ASSERT_EQ(vidave_set_option("pasv_address", "198.51.100.7"), 0);
  ASSERT_EQ(vidave_set_option("banner", "hello there"), 0);
  ASSERT_EQ(vidave_set_option("http_port", "8080"), 0);
  ASSERT_EQ(vidave_set_option("http_max_clients", "5"), 0);
  ASSERT_EQ(vidave_set_option("http_idle_timeout_ms", "777"), 0);
  ASSERT_EQ(vidave_set_option("http_hosts", "phone.lan"), 0);
  // One copy serves all rows. If a refused call did change something, the rows after it fail too,
  // so the first failing row is the one to look at.
  const tw_opts before = opts_now();
  for (const RefusalCase &c : cases) {
    // The brackets make blanks and empty values visible in the trace, as in max_clients=[ 16].
    SCOPED_TRACE(std::string(c.key) + "=[" + c.value + "]");
    EXPECT_EQ(vidave_set_option(c.key, c.value.c_str()), ER_INVALID);
    EXPECT_STREQ(vidave_last_error(), c.message);
    EXPECT_TRUE(same_opts(before, opts_now()));
  }
}

// The address is stored as the text that was given, not in a normalized form, so a caller reads
// back what it set.
TEST_F(OptionsTest, PasvAddressForms) {
  ASSERT_EQ(vidave_set_option("pasv_address", "192.168.1.10"), 0);
  EXPECT_STREQ(opts_now().pasv_address, "192.168.1.10");
  // A mapped literal counts as IPv4 and is kept exactly as given.
  ASSERT_EQ(vidave_set_option("pasv_address", "::ffff:10.1.2.3"), 0);
  EXPECT_STREQ(opts_now().pasv_address, "::ffff:10.1.2.3");
  // Clearing gives back exactly the default record.
  ASSERT_EQ(vidave_set_option("pasv_address", ""), 0);
  // The copy is taken before the reset and compared with the defaults byte by byte. The mapped
  // address set before is 15 characters long, so a setter that wrote just a terminator would leave
  // its remaining bytes behind and fail here.
  const tw_opts cleared = opts_now();
  tw_cfg_reset();
  EXPECT_TRUE(same_opts(cleared, opts_now()));
}

// Letter case is kept, an address literal may stand among the names, and the empty text is valid
// and clears the list. It comes last in the array so that there is an earlier value to clear.
TEST_F(OptionsTest, HttpHostsForms) {
  const char *accepted[] = {"phone.lan", "Phone-1.local,nas,192.168.1.20", "a", ""};
  for (const char *v : accepted) {
    ASSERT_EQ(vidave_set_option("http_hosts", v), 0) << v << ": " << vidave_last_error();
    EXPECT_STREQ(opts_now().http_hosts, v);
  }
  // 255 bytes is the longest accepted list; the refusal table holds the 256-byte neighbour.
  const std::string longest(255, 'h');
  ASSERT_EQ(vidave_set_option("http_hosts", longest.c_str()), 0);
  EXPECT_EQ(std::string(opts_now().http_hosts), longest);
}

// The limits are tested from the inside: 200 bytes is the longest banner and a single blank a
// valid one. The refusal table has the other side, with 201 bytes and the empty text.
TEST_F(OptionsTest, BannerBytes) {
  const std::string longest(200, '~');
  ASSERT_EQ(vidave_set_option("banner", longest.c_str()), 0);
  EXPECT_EQ(std::string(opts_now().banner), longest);
  ASSERT_EQ(vidave_set_option("banner", " "), 0);
  EXPECT_STREQ(opts_now().banner, " ");
  std::string every;
  // The range gives 95 characters, blank through '~', and so fits the 200-byte limit in one
  // banner. It includes the quotes, the backslash and the percent sign, which must come back
  // unchanged.
  for (int c = 0x20; c <= 0x7E; c++) every += static_cast<char>(c);
  ASSERT_EQ(vidave_set_option("banner", every.c_str()), 0);
  EXPECT_EQ(std::string(opts_now().banner), every);
}

// Keys are matched with their case, so "Banner" is unknown although "banner" exists. An empty key
// counts as unknown, while a NULL key or value has a message of its own.
TEST_F(OptionsTest, KeysAndNullArguments) {
  const tw_opts before = opts_now();
  EXPECT_EQ(vidave_set_option("Banner", "x"), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "unknown option Banner");
  // The key changes letter after 64 bytes, exactly where the message must cut it. A cut one byte
  // later would show a 'z', and an earlier one would miss a 'k'.
  const std::string long_key = std::string(64, 'k') + std::string(36, 'z');
  EXPECT_EQ(vidave_set_option(long_key.c_str(), "1"), ER_INVALID);
  EXPECT_EQ(std::string(vidave_last_error()), "unknown option " + std::string(64, 'k'));
  EXPECT_EQ(vidave_set_option("", "1"), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "unknown option ");
  EXPECT_EQ(vidave_set_option("max_clients", nullptr), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "set_option: NULL key or value");
  EXPECT_EQ(vidave_set_option(nullptr, "1"), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "set_option: NULL key or value");
  EXPECT_TRUE(same_opts(before, opts_now()));
}

// Each thread writes only its own option and reads it straight back: a
// write-back of a stale copy by the other thread would show as a lost value.
TEST_F(OptionsTest, ConcurrentSettersLoseNothing) {
  // The counter is atomic because three threads may raise it. It counts refused calls as well as
  // values that read back wrong.
  std::atomic<int> lost{0};
  // The member pointer lets the same code read whichever field belongs to the key. Each key must
  // have one writer here: with two, a correct write by the other thread would be counted as lost.
  auto setter = [&lost](const char *key, int lo, int hi, int32_t tw_opts::*field) {
    for (int round = 0; round < 20; round++) {
      for (int v = lo; v <= hi; v++) {
        std::string text = std::to_string(v);
        if (vidave_set_option(key, text.c_str()) != 0 || opts_now().*field != v) lost++;
      }
    }
  };
  std::thread a(setter, "max_clients", 1, 1024, &tw_opts::max_clients);
  std::thread b(setter, "max_login_failures", 1, 100, &tw_opts::max_login_failures);
  // The third setter runs on the test's own thread, at the same time as the other two. The threads
  // make 20480, 2000 and 18020 writes, so they do not end together.
  setter("data_timeout_ms", 100, 1000, &tw_opts::data_timeout_ms);
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 0);
  tw_opts o = opts_now();
  // The last round of each setter ends at its upper bound, so these are the values that must
  // remain, whatever the order in which the threads finish.
  EXPECT_EQ(o.max_clients, 1024);
  EXPECT_EQ(o.max_login_failures, 100);
  EXPECT_EQ(o.data_timeout_ms, 1000);
}

// ===== Counters ==============================================================

class CountersTest : public CfgTest {};

// The keys are looked up by counter id, so their order has to match the ST_ constants. A new
// counter needs its key at the same place in both lists.
TEST_F(CountersTest, KeysInIdOrder) {
  const char *expected[] = {"accepted",     "refused_allow", "refused_full",   "login_ok",
                            "login_failed", "write_refused", "bounce_refused", "data_peer_refused",
                            "path_refused", "files_sent",    "listings_sent",  "bytes_sent",
                            "aborts",       "idle_timeouts"};
  // This has to stop the test on failure: the loop below runs to ST__COUNT and would read past the
  // shorter array if the sizes differed.
  ASSERT_EQ(std::size(expected), static_cast<size_t>(ST__COUNT));
  for (int i = 0; i < ST__COUNT; i++) EXPECT_STREQ(k_stat_keys[i], expected[i]) << i;
}

// Other tests in the process may already have raised the counters and no reset clears them, so the
// test works with differences from the first reading.
TEST_F(CountersTest, AddAndReadAcrossThreads) {
  long long before[ST__COUNT];
  for (int i = 0; i < ST__COUNT; i++) before[i] = tw_stat_get(i);
  // Five thousand million is above the 32-bit limit of 4294967295, so a narrower counter would
  // show a wrong sum.
  tw_stat_add(ST_BYTES_SENT, 5000000000LL);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([] {
      // Four threads add 10000 each, which must give exactly 40000. An addition that is not atomic
      // could lose some of them and end lower.
      for (int i = 0; i < 10000; i++) tw_stat_add(ST_ABORTS, 1);
    });
  for (std::thread &t : threads) t.join();
  tw_cfg_reset();  // counters are not part of the configuration
  for (int i = 0; i < ST__COUNT; i++) {
    long long added = i == ST_BYTES_SENT ? 5000000000LL : i == ST_ABORTS ? 40000 : 0;
    EXPECT_EQ(tw_stat_get(i) - before[i], added) << k_stat_keys[i];
  }
}

// ===== Roots =================================================================

class RootsTest : public CfgTest {
 protected:
  // Tests compare stored canonical paths directly with paths built from this folder, so its own
  // path must already be canonical. A symbolic link within it would make those comparisons fail.
  TempDir tmp;

  std::string folder(const std::string &name) {
    std::string p = tmp / name;
    make_dir(p);
    return p;
  }
};

// The record is filled with 0x55 before the lookup, so a byte that the lookup leaves unwritten
// does not pass for a zero. ListSortedByBytes relies on this when it compares whole records.
tw_root found(const char *name) {
  tw_root r;
  memset(&r, 0x55, sizeof r);
  EXPECT_EQ(tw_root_find(name, &r), 0) << name;
  return r;
}

// A NULL name and an empty one mean the same: the last part of the canonical path becomes the
// name. That is why the second call, with "", collides with the Music root made by the first.
TEST_F(RootsTest, NamedAfterCanonicalPath) {
  const std::string music = folder("Music");
  ASSERT_EQ(vidave_add_root(nullptr, music.c_str()), 0) << vidave_last_error();
  tw_root r = found("Music");
  EXPECT_STREQ(r.real, music.c_str());
  EXPECT_EQ(r.is_file, 0);
  EXPECT_EQ(vidave_add_root("", music.c_str()), ER_EXISTS);
  EXPECT_STREQ(vidave_last_error(), "add_root: Music exists");
  // Names differ by case; the same folder may be published twice.
  EXPECT_EQ(vidave_add_root("music", music.c_str()), 0);
  // "." and ".." are resolved before the name is taken.
  folder("Music/sub");
  // The path resolves to Music/sub, so the root is called "sub". Taking the name from the text as
  // given would have produced ".".
  ASSERT_EQ(vidave_add_root(nullptr, (music + "/sub/../sub/.").c_str()), 0);
  EXPECT_EQ(std::string(found("sub").real), music + "/sub");
  tw_root none;
  // Both "Music" and "music" exist at this point, so a lookup that ignored case would find one of
  // them.
  EXPECT_EQ(tw_root_find("MUSIC", &none), -1);
}

TEST_F(RootsTest, SymlinkStoredCanonical) {
  const std::string target = folder("target");
  make_link(target, tmp / "via-link");
  ASSERT_EQ(vidave_add_root(nullptr, (tmp / "via-link").c_str()), 0);
  // Named after the canonical target, not after the link.
  EXPECT_STREQ(found("target").real, target.c_str());
  // An explicit name replaces the derived one and nothing else; the stored path is still the
  // target of the link.
  ASSERT_EQ(vidave_add_root("alias", (tmp / "via-link").c_str()), 0);
  EXPECT_STREQ(found("alias").real, target.c_str());
}

// A regular file can be a root of its own. Its name keeps the extension, and is_file tells it
// apart from a folder.
TEST_F(RootsTest, SingleFileRoot) {
  write_file(tmp / "song.mp3", "abc");
  ASSERT_EQ(vidave_add_root(nullptr, (tmp / "song.mp3").c_str()), 0);
  tw_root r = found("song.mp3");
  EXPECT_EQ(r.is_file, 1);
  EXPECT_EQ(std::string(r.real), tmp / "song.mp3");
}

// The top folder has no last path part to take a name from, so it can be published only under an
// explicit name.
TEST_F(RootsTest, HostTopFolder) {
  EXPECT_EQ(vidave_add_root(nullptr, "/"), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "add_root: invalid root name");
  ASSERT_EQ(vidave_add_root("top", "/"), 0);
  EXPECT_STREQ(found("top").real, "/");
}

TEST_F(RootsTest, PathRefusals) {
  EXPECT_EQ(vidave_add_root("x", nullptr), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "add_root: empty path");
  EXPECT_EQ(vidave_add_root("x", ""), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "add_root: empty path");

  // 4097 bytes are refused by length before the host is asked; 4096 bytes
  // reach the host, which reports it missing (the path shown cut to 200).
  const std::string p4097 = "/" + std::string(4096, 'p');
  EXPECT_EQ(vidave_add_root("x", p4097.c_str()), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "add_root: path too long");
  // The slash counts towards the length, so this is 4096 bytes in all. The message shows its first
  // 200 bytes, the slash and 199 times 'p'.
  const std::string p4096 = "/" + std::string(4095, 'p');
  EXPECT_EQ(vidave_add_root("x", p4096.c_str()), ER_NOT_FOUND);
  EXPECT_EQ(std::string(vidave_last_error()),
            "add_root: " + p4096.substr(0, 200) + " does not exist");

  // The message is expected to hold the whole path here, so the temporary path must stay within
  // the 200 bytes that a message shows.
  const std::string missing = tmp / "missing";
  EXPECT_EQ(vidave_add_root("x", missing.c_str()), ER_NOT_FOUND);
  EXPECT_EQ(std::string(vidave_last_error()), "add_root: " + missing + " does not exist");
  // The link itself exists, but its target does not. The path is resolved before it is judged, so
  // this counts as missing.
  make_link("nowhere", tmp / "dangling");
  EXPECT_EQ(vidave_add_root("x", (tmp / "dangling").c_str()), ER_NOT_FOUND);

  make_fifo(tmp / "fifo");
  make_socket(tmp / "sock");
  for (const std::string &p : {tmp / "fifo", tmp / "sock", std::string("/dev/null")}) {
    EXPECT_EQ(vidave_add_root("x", p.c_str()), ER_INVALID) << p;
    EXPECT_EQ(std::string(vidave_last_error()),
              "add_root: " + p + " is neither a folder nor a regular file");
  }
  // None of the refused calls may have left a root behind. The list is allocated for the caller,
  // who frees it even when the count is 0.
  tw_root *list;
  int n = tw_root_list(&list);
  EXPECT_EQ(n, 0);
  free(list);
}

TEST_F(RootsTest, NameRule) {
  const std::string dir = folder("d");
  struct NameCase {
    std::string name;
    bool ok;
  };
  // Bytes from 0x80 up are allowed, so UTF-8 names pass, while control bytes, 0x7F and the slash
  // are refused. Only the exact names "." and ".." are reserved: "..." and ".hidden" are ordinary
  // names.
  const NameCase cases[] = {
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"tab\there", false},
      {"cr\rname", false},
      {"del\x7f", false},
      {std::string(256, 'n'), false},
      {std::string(255, 'n'), true},
      {"with blanks", true},
      {"h\xc3\xa9llo", true},
      {"back\\slash", true},
      {"...", true},
      {".hidden", true},
      {"x", true},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE("[" + c.name + "]");
    int rc = vidave_add_root(c.name.c_str(), dir.c_str());
    if (c.ok) {
      EXPECT_EQ(rc, 0) << vidave_last_error();
      EXPECT_EQ(vidave_remove_root(c.name.c_str()), 0);
    } else {
      EXPECT_EQ(rc, ER_INVALID);
      EXPECT_STREQ(vidave_last_error(), "add_root: invalid root name");
    }
  }
  // A folder whose own name breaks the rule cannot name its root.
  const std::string tabbed = folder("tab\tdir");
  EXPECT_EQ(vidave_add_root(nullptr, tabbed.c_str()), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "add_root: invalid root name");
  // The rule applies to the name and not to the path, so the same folder is accepted once it is
  // given a valid name.
  EXPECT_EQ(vidave_add_root("ok", tabbed.c_str()), 0);
}

// The roots are r0 to r255, all on one folder, since a folder may be published more than once.
TEST_F(RootsTest, TableFullAndRemove) {
  const std::string dir = folder("d");
  for (int i = 0; i < TW_MAX_ROOTS; i++)
    ASSERT_EQ(vidave_add_root(("r" + std::to_string(i)).c_str(), dir.c_str()), 0) << i;
  EXPECT_EQ(vidave_add_root("one-more", dir.c_str()), ER_FULL);
  EXPECT_STREQ(vidave_last_error(), "add_root: 256 roots");
  // A duplicate is reported as such even when the table is full.
  EXPECT_EQ(vidave_add_root("r7", dir.c_str()), ER_EXISTS);

  // Removing r7 frees exactly one place. The roots added after it, r8 and r255, must still be
  // found, so closing the gap may not lose or damage a neighbour.
  ASSERT_EQ(vidave_remove_root("r7"), 0);
  tw_root r;
  EXPECT_EQ(tw_root_find("r7", &r), -1);
  EXPECT_EQ(vidave_add_root("one-more", dir.c_str()), 0);
  found("r8");
  found("r255");
  tw_root *list;
  EXPECT_EQ(tw_root_list(&list), TW_MAX_ROOTS);
  free(list);
}

TEST_F(RootsTest, RemoveRefusals) {
  EXPECT_EQ(vidave_remove_root(nullptr), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "remove_root: NULL name");
  EXPECT_EQ(vidave_remove_root("nosuch"), ER_NOT_FOUND);
  EXPECT_STREQ(vidave_last_error(), "remove_root: no root nosuch");
  // The name is 100 bytes long and the message shows the first 64, the same cut as for an unknown
  // option key.
  const std::string long_name(100, 'q');
  EXPECT_EQ(vidave_remove_root(long_name.c_str()), ER_NOT_FOUND);
  EXPECT_EQ(std::string(vidave_last_error()), "remove_root: no root " + std::string(64, 'q'));
  ASSERT_EQ(vidave_add_root("Case", folder("d").c_str()), 0);
  EXPECT_EQ(vidave_remove_root("case"), ER_NOT_FOUND);
  EXPECT_EQ(vidave_remove_root("Case"), 0);
  EXPECT_EQ(vidave_remove_root("Case"), ER_NOT_FOUND);
}

TEST_F(RootsTest, ListSortedByBytes) {
  tw_root *list = nullptr;
  ASSERT_EQ(tw_root_list(&list), 0);
  ASSERT_NE(list, nullptr);  // room for one record even when empty
  free(list);

  const std::string dir = folder("d");
  // The names are added out of order. By byte value 'B' (0x42) comes before 'Z' (0x5A), and both
  // before 'a' (0x61), so capitals sort ahead of small letters, unlike in a dictionary.
  for (const char *name : {"b", "Z", "a"}) ASSERT_EQ(vidave_add_root(name, dir.c_str()), 0);
  write_file(tmp / "f", "x");
  ASSERT_EQ(vidave_add_root("B-file", (tmp / "f").c_str()), 0);
  ASSERT_EQ(tw_root_list(&list), 4);
  EXPECT_STREQ(list[0].name, "B-file");
  EXPECT_EQ(list[0].is_file, 1);
  EXPECT_STREQ(list[1].name, "Z");
  EXPECT_STREQ(list[2].name, "a");
  EXPECT_STREQ(list[3].name, "b");
  for (int i = 1; i < 4; i++) {
    EXPECT_STREQ(list[i].real, dir.c_str());
    EXPECT_EQ(list[i].is_file, 0);
    tw_root r = found(list[i].name);
    // The whole records are compared, including the bytes after each text, so the list and the
    // lookup have to deliver identical copies.
    EXPECT_EQ(memcmp(&r, &list[i], sizeof r), 0);
  }
  free(list);
}

TEST_F(RootsTest, ListOutOfMemory) {
  ASSERT_EQ(vidave_add_root("a", folder("d").c_str()), 0);
  // The pointer starts with a value that is not null, so the last check proves that the failing
  // call cleared it. The result -1 also keeps this case apart from an empty table, which gives 0
  // and a list to free.
  tw_root *list = reinterpret_cast<tw_root *>(&list);
  tw_test_fail_alloc(0, 0);
  EXPECT_EQ(tw_root_list(&list), -1);
  tw_test_fail_alloc(-1, 0);
  EXPECT_EQ(list, nullptr);
}

// ===== Users and the login check =============================================

class UsersTest : public CfgTest {
 protected:
  // This is a snapshot and does not follow the registry. names and table_holds refresh it, so a
  // test that reads it directly sees the state at the latest of those calls or of snapshot itself.
  std::vector<tw_user> table;  // a copy of the whole table
  int count = 0;

  void snapshot() {
    table.assign(TW_MAX_USERS, tw_user{});
    count = tw_test_users(table.data());
  }
  std::vector<std::string> names() {
    snapshot();
    std::vector<std::string> v;
    for (int i = 0; i < count; i++) v.push_back(table[i].user);
    return v;
  }
  // Whether BYTES occur anywhere in the table, free records included.
  bool table_holds(const std::string &bytes) {
    snapshot();
    // The pointers are taken after the snapshot because refilling the vector may move its storage.
    const char *p = reinterpret_cast<const char *>(table.data());
    const char *end = p + table.size() * sizeof(tw_user);
    // The search runs over raw bytes and not record by record, so it also finds a password left
    // behind a terminator or in a record no longer in use.
    return std::search(p, end, bytes.begin(), bytes.end()) != end;
  }
};

struct Login {
  int ok;
  int anon;
};

Login login(const char *user, const char *pass) {
  // 7 is neither of the two valid results. If the login check left the flag unwritten, the
  // comparison with 0 or 1 would show it, for refused logins too.
  int anon = 7;
  int ok = tw_check_login(user, pass, &anon);
  return {ok, anon};
}

struct LoginCase {
  const char *anonymous;  // the option's value
  bool declared;          // alice/secret and "e" with the empty password
  const char *user;
  const char *pass;
  int ok;
  int anon;
};

// Anonymous access has three settings: on, off, and auto, which allows it while no user is
// declared. The rows also show that the two anonymous names ignore case, whereas declared users
// and their passwords must match exactly.
TEST_F(UsersTest, LoginRules) {
  const LoginCase cases[] = {
      {"auto", false, "anonymous", "me@example.com", 1, 1},
      {"auto", false, "ANONYMOUS", "", 1, 1},
      {"auto", false, "ftp", "x", 1, 1},
      {"auto", false, "Ftp", "", 1, 1},
      {"auto", false, "alice", "secret", 0, 0},
      {"auto", false, "anonymous2", "", 0, 0},
      {"auto", true, "anonymous", "x", 0, 0},
      {"auto", true, "ftp", "", 0, 0},
      {"auto", true, "alice", "secret", 1, 0},
      {"auto", true, "alice", "Secret", 0, 0},
      {"auto", true, "alice", "secre", 0, 0},
      {"auto", true, "alice", "secrets", 0, 0},
      {"auto", true, "alice", "", 0, 0},
      {"auto", true, "Alice", "secret", 0, 0},
      {"auto", true, "bob", "secret", 0, 0},
      {"auto", true, "e", "", 1, 0},
      {"auto", true, "e", "x", 0, 0},
      {"on", false, "anonymous", "", 1, 1},
      {"on", true, "aNoNyMoUs", "", 1, 1},
      {"on", true, "FTP", "whatever", 1, 1},
      {"on", true, "alice", "secret", 1, 0},
      {"1", true, "ftp", "", 1, 1},
      {"off", false, "anonymous", "", 0, 0},
      {"off", false, "ftp", "x", 0, 0},
      {"off", false, "alice", "secret", 0, 0},
      {"off", true, "anonymous", "", 0, 0},
      {"off", true, "alice", "secret", 1, 0},
      {"0", true, "ftp", "", 0, 0},
  };
  for (const LoginCase &c : cases) {
    SCOPED_TRACE(std::string(c.anonymous) + (c.declared ? " with users: " : " no users: ") +
                 c.user + "/" + c.pass);
    // Users declared by an earlier row would otherwise remain and switch anonymous access off in
    // the later auto rows.
    tw_cfg_reset();
    ASSERT_EQ(vidave_set_option("anonymous", c.anonymous), 0);
    if (c.declared) {
      ASSERT_EQ(vidave_add_user("alice", "secret"), 0);
      ASSERT_EQ(vidave_add_user("e", ""), 0);
    }
    Login l = login(c.user, c.pass);
    EXPECT_EQ(l.ok, c.ok);
    EXPECT_EQ(l.anon, c.anon);
    const std::string opt = c.anonymous;
    const bool on = opt == "on" || opt == "1";
    // The expected answer is worked out from the setting and the declared users alone, whichever
    // login the row tries. For auto with alice declared it is 0, even though alice's own login
    // succeeds.
    EXPECT_EQ(tw_anonymous_allowed(), opt == "auto" ? !c.declared : on);
  }
}

// The table accepts users with the two anonymous names, but the login check decides by the
// anonymous setting before it looks at the table. Their stored passwords therefore neither admit
// nor refuse anyone.
TEST_F(UsersTest, AnonymousNamesNeverUseTheTable) {
  ASSERT_EQ(vidave_add_user("ftp", "pw"), 0);
  ASSERT_EQ(vidave_add_user("Anonymous", "pw2"), 0);
  Login l = login("ftp", "pw");
  EXPECT_EQ(l.ok, 0);  // auto with users declared: anonymous is off
  EXPECT_EQ(login("Anonymous", "pw2").ok, 0);
  ASSERT_EQ(vidave_set_option("anonymous", "on"), 0);
  // A wrong password is used on purpose: success with the anonymous flag set shows that the stored
  // "pw" was not consulted.
  l = login("ftp", "wrong");
  EXPECT_EQ(l.ok, 1);
  EXPECT_EQ(l.anon, 1);
}

// Two users are needed to show that auto depends on the count reaching zero: after the first
// removal anonymous access stays off, after the second it returns.
TEST_F(UsersTest, AutoFollowsTheUserCount) {
  EXPECT_EQ(login("anonymous", "").ok, 1);
  ASSERT_EQ(vidave_add_user("u1", "p"), 0);
  ASSERT_EQ(vidave_add_user("u2", "p"), 0);
  EXPECT_EQ(login("anonymous", "").ok, 0);
  ASSERT_EQ(vidave_remove_user("u1"), 0);
  EXPECT_EQ(login("anonymous", "").ok, 0);
  ASSERT_EQ(vidave_remove_user("u2"), 0);
  Login l = login("anonymous", "");
  EXPECT_EQ(l.ok, 1);
  EXPECT_EQ(l.anon, 1);
}

TEST_F(UsersTest, NameAndPasswordLimits) {
  const std::string name128(128, 'u'), name129(129, 'u');
  const std::string pass256(256, 'p'), pass257(257, 'p');
  const std::string user_msg = "add_user: user must be 1..128 printable bytes";
  const std::string pass_msg = "add_user: password must be 0..256 printable bytes";
  struct AddCase {
    std::string user, pass;
    int rc;
    std::string message;
  };
  // Unlike the banner, names and passwords may contain bytes from 0x80 up. The password may be
  // empty but the name may not, and the longest accepted lengths are 128 and 256 bytes.
  const AddCase cases[] = {
      {name128, pass256, 0, ""},
      {"h\xc3\xa9\xff", "caf\xc3\xa9 \x80", 0, ""},
      {"blank name", "", 0, ""},
      {name129, "p", ER_INVALID, user_msg},
      {"", "p", ER_INVALID, user_msg},
      {"tab\tname", "p", ER_INVALID, user_msg},
      {"del\x7f", "p", ER_INVALID, user_msg},
      {"ok", pass257, ER_INVALID, pass_msg},
      {"ok", "tab\tpass", ER_INVALID, pass_msg},
      {"ok", "line\n", ER_INVALID, pass_msg},
      {"ok", "del\x7f", ER_INVALID, pass_msg},
      {"tab\tname", pass257, ER_INVALID, user_msg},  // the name is checked first
  };
  for (const AddCase &c : cases) {
    SCOPED_TRACE("[" + c.user + "]/[" + c.pass + "]");
    EXPECT_EQ(vidave_add_user(c.user.c_str(), c.pass.c_str()), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(std::string(vidave_last_error()), c.message);
    }
  }
  EXPECT_EQ(vidave_add_user(nullptr, "p"), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "add_user: NULL argument");
  EXPECT_EQ(vidave_add_user("u", nullptr), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "add_user: NULL argument");
  // Exactly the three accepted rows are in the table, in the order they were added, so no refused
  // call stored part of a user.
  EXPECT_EQ(names(), (std::vector<std::string>{name128, "h\xc3\xa9\xff", "blank name"}));
  EXPECT_EQ(login(name128.c_str(), pass256.c_str()).ok, 1);
  EXPECT_EQ(login("h\xc3\xa9\xff", "caf\xc3\xa9 \x80").ok, 1);
  EXPECT_EQ(login("blank name", "").ok, 1);
}

TEST_F(UsersTest, ReplaceKeepsPlace) {
  for (const char *u : {"a", "b", "c"}) ASSERT_EQ(vidave_add_user(u, "first-password"), 0);
  // Adding a name that exists replaces the password in place instead of appending a second record.
  ASSERT_EQ(vidave_add_user("b", "2nd"), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(login("b", "2nd").ok, 1);
  EXPECT_EQ(login("b", "first-password").ok, 0);
  // The shorter password leaves no tail of the longer one behind.
  EXPECT_STREQ(table[1].pass, "2nd");
  // The table copy comes from the names call above. "2nd" fills the first three bytes; a plain
  // string copy would add a terminator at index 3 and leave "t-password" from index 4 on.
  for (size_t i = 3; i < sizeof table[1].pass; i++) EXPECT_EQ(table[1].pass[i], 0) << i;
}

TEST_F(UsersTest, FullTableStillReplaces) {
  for (int i = 0; i < TW_MAX_USERS; i++)
    ASSERT_EQ(vidave_add_user(("u" + std::to_string(i)).c_str(), "p"), 0) << i;
  EXPECT_EQ(vidave_add_user("newcomer", "p"), ER_FULL);
  EXPECT_STREQ(vidave_last_error(), "add_user: 256 users");
  // A replacement needs no free place, so the existing name has to be looked for before the table
  // is reported full.
  EXPECT_EQ(vidave_add_user("u200", "changed"), 0);
  EXPECT_EQ(login("u200", "changed").ok, 1);
  EXPECT_EQ(login("newcomer", "p").ok, 0);
  snapshot();
  EXPECT_EQ(count, TW_MAX_USERS);
  EXPECT_STREQ(table[200].user, "u200");
}

TEST_F(UsersTest, RemovalKeepsOrderAndLeavesNoPassword) {
  EXPECT_EQ(vidave_remove_user(nullptr), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "remove_user: NULL user");
  EXPECT_EQ(vidave_remove_user("ghost"), ER_NOT_FOUND);
  EXPECT_STREQ(vidave_last_error(), "remove_user: no such user");

  // The four passwords all differ, so a hit in the raw bytes can be traced to one user.
  ASSERT_EQ(vidave_add_user("a", "pw-of-a-71a3"), 0);
  ASSERT_EQ(vidave_add_user("b", "pw-of-b-9c2e"), 0);
  ASSERT_EQ(vidave_add_user("c", "pw-of-c-44d0"), 0);
  ASSERT_EQ(vidave_add_user("d", "pw-of-d-e815"), 0);
  EXPECT_EQ(vidave_remove_user("B"), ER_NOT_FOUND);
  // Closing the gap moves c and d up one place. If the vacated last record were not cleared, it
  // would keep a second copy of d, which the search after d's removal would find.
  ASSERT_EQ(vidave_remove_user("b"), 0);  // from the middle
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_FALSE(table_holds("pw-of-b-9c2e"));
  ASSERT_EQ(vidave_remove_user("d"), 0);  // the last record
  EXPECT_FALSE(table_holds("pw-of-d-e815"));
  ASSERT_EQ(vidave_remove_user("a"), 0);  // the first record
  EXPECT_FALSE(table_holds("pw-of-a-71a3"));
  EXPECT_EQ(names(), (std::vector<std::string>{"c"}));
  // This confirms that table_holds can find a password that is present; without it, the negative
  // checks above could pass for the wrong reason.
  EXPECT_TRUE(table_holds("pw-of-c-44d0"));
  // Every free record is all zero bytes.
  const tw_user zero{};
  // The count comes from the snapshot made by the last search and is 1 here, so the loop covers
  // all the records behind c.
  for (int i = count; i < TW_MAX_USERS; i++)
    ASSERT_EQ(memcmp(&table[i], &zero, sizeof zero), 0) << i;
  EXPECT_EQ(login("b", "pw-of-b-9c2e").ok, 0);
  EXPECT_EQ(login("c", "pw-of-c-44d0").ok, 1);
}

// Logins racing password replacements. Only the thread sanitizer build
// checks the race: it sees any access to the table outside the lock, while a
// plain run checks no more than the last login.
TEST_F(UsersTest, LoginRacesReplacement) {
  ASSERT_EQ(vidave_add_user("r", "old-password"), 0);
  std::atomic<bool> stop{false};
  std::thread reader([&stop] {
    while (!stop) {
      (void)login("r", "old-password");
      (void)login("ghost", "x");
      (void)tw_anonymous_allowed();
    }
  });
  // Even rounds set the new password and odd rounds the old one. The last round is 1999, so the
  // table ends with "old-password", which the final login expects.
  for (int i = 0; i < 2000; i++) {
    ASSERT_EQ(vidave_add_user("r", i % 2 ? "old-password" : "new-password"), 0);
    // Adding and removing a second user changes the count as well, which the reader's check for
    // anonymous access depends on.
    ASSERT_EQ(vidave_add_user("tmp", "t"), 0);
    ASSERT_EQ(vidave_remove_user("tmp"), 0);
  }
  // The flag has to be set before the join, because the reader loops until it sees it.
  stop = true;
  reader.join();
  EXPECT_EQ(login("r", "old-password").ok, 1);
}

// ===== Allow list ============================================================

class AllowTest : public CfgTest {};

// A test address that does not parse is reported with its text, so a typing error in a list is not
// mistaken for a wrong decision of the allow list.
int allowed(const char *text) {
  tw_ip ip;
  EXPECT_EQ(tw_ip_parse(text, &ip), 0) << text;
  return tw_client_allowed(&ip);
}

TEST_F(AllowTest, EmptyListAllowsOnlyLoopback) {
  for (const char *a : {"127.0.0.1", "127.1.2.3", "127.255.255.255", "::1", "::ffff:127.0.0.1"})
    EXPECT_EQ(allowed(a), 1) << a;
  for (const char *a : {"10.0.0.1", "192.168.1.1", "0.0.0.0", "::2", "::", "fe80::1"})
    EXPECT_EQ(allowed(a), 0) << a;
}

TEST_F(AllowTest, NetworksAndLoopback) {
  ASSERT_EQ(vidave_allow_cidr("10.0.0.0/8"), 0);
  ASSERT_EQ(vidave_allow_cidr("2001:db8::/32"), 0);
  ASSERT_EQ(vidave_allow_cidr("192.0.2.7"), 0);
  for (const char *a :
       {"10.1.2.3", "::ffff:10.9.9.9", "2001:db8:1::5", "192.0.2.7", "127.0.0.1", "::1"})
    EXPECT_EQ(allowed(a), 1) << a;
  for (const char *a : {"11.0.0.1", "192.0.2.8", "2001:db9::1", "::ffff:11.0.0.1"})
    EXPECT_EQ(allowed(a), 0) << a;
}

TEST_F(AllowTest, RefusalsAndCapacity) {
  // The rows cover text that is no address, a slash without a length, and lengths one above the
  // maximum of each family, 32 and 128.
  for (const char *bad : {"nonsense", "", "10.0.0.0/33", "10.0.0.0/", "::/129"}) {
    EXPECT_EQ(vidave_allow_cidr(bad), ER_INVALID) << bad;
    EXPECT_STREQ(vidave_last_error(), "allow_cidr: not an address or a network");
  }
  EXPECT_EQ(vidave_allow_cidr(nullptr), ER_INVALID);
  EXPECT_STREQ(vidave_last_error(), "allow_cidr: not an address or a network");
  // A duplicate takes a second place.
  ASSERT_EQ(vidave_allow_cidr("10.0.0.0/8"), 0);
  ASSERT_EQ(vidave_allow_cidr("10.0.0.0/8"), 0);
  // The two equal networks hold the first two places, so the loop starts at 2 and adds 62 more to
  // reach 64. If duplicates were merged, the next call would still find room.
  for (int i = 2; i < TW_MAX_CIDRS; i++)
    ASSERT_EQ(vidave_allow_cidr(("172.16." + std::to_string(i) + ".0/24").c_str()), 0) << i;
  EXPECT_EQ(vidave_allow_cidr("192.168.0.0/16"), ER_FULL);
  EXPECT_STREQ(vidave_last_error(), "allow_cidr: 64 networks");
  // The network refused for lack of room must have no effect, so an address within it stays
  // refused.
  EXPECT_EQ(allowed("192.168.1.1"), 0);
  EXPECT_EQ(allowed("172.16.63.9"), 1);  // the last network in the list
}

}  // namespace
