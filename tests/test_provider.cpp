// Provider roots: a provider over a host folder that behaves like a
// document store (opaque ids, no lookup by name, every call counted), and
// providers that fail, report odd rows or hand out pipes; through the
// simulator and through real sessions over loopback.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "desk_provider.h"
#include "fixture.h"
#include "vidave_internal.h"

namespace {

constexpr char kLoggedIn[] = "230 Login successful (read-only).\n";
constexpr long long kOld = 1600000000;  // 2020-09-13 12:26:40 UTC

// One row of a scripted provider and the bytes its document holds.
struct Row {
  std::string id;
  std::string name;
  bool dir;
  long long size;
  long long mtime;
  std::string content;
};

// A provider that reports fixed rows: the children of each folder id.
struct ScriptedProvider {
  std::map<std::string, std::vector<Row>> folders;  // "top" is the root
  std::map<std::string, std::string> contents;      // by document id
  std::atomic<int> releases{0};

  static ScriptedProvider *of(void *c) { return static_cast<ScriptedProvider *>(c); }
  static int root(void *, prov_sink *out) {
    prov_row row{"top", "", 1, -1, kOld};
    return prov_sink_add(out, &row);
  }
  static int list(void *c, const char *id, prov_sink *out) {
    auto it = of(c)->folders.find(id);
    if (it == of(c)->folders.end()) return 0;
    for (const Row &r : it->second) {
      prov_row row{r.id.c_str(), r.name.c_str(), r.dir, r.size, r.mtime};
      if (prov_sink_add(out, &row) != 0) return -1;
    }
    return 0;
  }
  static int open_doc(void *c, const char *id) {
    auto it = of(c)->contents.find(id);
    int p[2];
    if (it == of(c)->contents.end() || pipe2(p, O_CLOEXEC) != 0) return -1;
    PipeWriters::write_all(p[1], it->second.data(), it->second.size());
    close(p[1]);
    return p[0];
  }
  static void release(void *c) { of(c)->releases++; }

  prov_ops ops() { return prov_ops{this, root, list, open_doc, nullptr, release}; }
  void add(const std::string &folder, const Row &r) {
    folders[folder].push_back(r);
    contents[r.id] = r.content;
  }
};

std::string simulate(const std::string &script) {
  const char *t = vidave_simulate(("USER anonymous\nPASS guest\n" + script).c_str(), nullptr);
  EXPECT_NE(t, nullptr) << vidave_last_error();
  std::string all = t ? t : "";
  size_t at = all.find(kLoggedIn);
  EXPECT_NE(at, std::string::npos) << all;
  return at == std::string::npos ? all : all.substr(at + strlen(kLoggedIn));
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string fnv_hex(const std::string &bytes) {
  char out[17];
  snprintf(out, sizeof out, "%016llx",
           static_cast<unsigned long long>(tw_fnv1a64(bytes.data(), bytes.size(), TW_FNV_BASIS)));
  return out;
}

std::string hex(unsigned long long v) {
  char out[17];
  snprintf(out, sizeof out, "%llx", v);
  return out;
}

// The unique fact of the document ID in the provider root NAME.
std::string unique_fact(const std::string &name, const std::string &id) {
  return "unique=" + hex(tw_fnv1a64(name.data(), name.size(), TW_FNV_BASIS)) + "g" +
         hex(tw_fnv1a64(id.data(), id.size(), TW_FNV_BASIS)) + ";";
}

class ProviderTest : public CfgTest {
 protected:
  TempDir dir;
  std::string top;
  std::vector<std::shared_ptr<void>> providers;

  void SetUp() override {
    CfgTest::SetUp();
    signal(SIGPIPE, SIG_IGN);  // a pipe writer whose reader has gone
    top = dir / "top";
    make_dir(top);
    write_file(top + "/a.txt", "hello\n");
    write_file(top + "/empty", "");
    write_file(top + "/.hidden", "h");
    write_file(top + "/h\xc3\xa9llo.txt", "utf-8\n");
    make_dir(top + "/sub");
    write_file(top + "/sub/b.txt", "bee\n");
    make_dir(top + "/sub/deeper");
    write_pattern_file(top + "/sub/big.bin", 300000);
    ASSERT_EQ(vidave_set_option("clock", "1700000000"), 0);
  }
  // A provider that outlives the roots it serves: the configuration is
  // reset, and every root released, before the fixture goes.
  template <class P, class... Args>
  P &provider(Args &&...args) {
    auto p = std::make_shared<P>(std::forward<Args>(args)...);
    providers.push_back(p);
    return *p;
  }
  // Publishes OPS as the root "prov" and serves on loopback: the port.
  int serve(const prov_ops &ops) {
    EXPECT_EQ(tw_add_provider_root("prov", &ops), 0) << vidave_last_error();
    EXPECT_EQ(vidave_start("127.0.0.1", 0, 0, 0), 0) << vidave_last_error();
    return vidave_port();
  }
  void TearDown() override {
    tw_test_cache_ms = -1;
    vidave_stop();
    CfgTest::TearDown();
  }
};

// ----- The seam and the table -----------------------------------------------------

TEST_F(ProviderTest, NamesAreUniqueAcrossBothKindsAndShareOneLimit) {
  DeskProvider &desk = provider<DeskProvider>(top);
  const prov_ops ops = desk.ops();
  ASSERT_EQ(tw_add_provider_root("prov", &ops), 0) << vidave_last_error();
  EXPECT_EQ(vidave_add_root("prov", top.c_str()), ER_EXISTS);
  EXPECT_STREQ(vidave_last_error(), "add_root: prov exists");
  ASSERT_EQ(vidave_add_root("path", top.c_str()), 0);
  EXPECT_EQ(tw_add_provider_root("path", &ops), ER_EXISTS);
  EXPECT_EQ(tw_add_provider_root("prov", &ops), ER_EXISTS);
  for (const char *bad : {"", "a/b", ".", "..", "cr\rname"})
    EXPECT_EQ(tw_add_provider_root(bad, &ops), ER_INVALID) << bad;
  EXPECT_EQ(tw_add_provider_root(std::string(256, 'n').c_str(), &ops), ER_INVALID);
  // Refused registrations leave the context to the caller.
  EXPECT_EQ(desk.releases, 0);

  for (int i = 2; i < TW_MAX_ROOTS; i++)
    ASSERT_EQ(vidave_add_root(("r" + std::to_string(i)).c_str(), top.c_str()), 0) << i;
  EXPECT_EQ(vidave_add_root("one-more", top.c_str()), ER_FULL);
  EXPECT_EQ(tw_add_provider_root("one-more", &ops), ER_FULL);
  EXPECT_STREQ(vidave_last_error(), "add_root: 256 roots");

  // remove_root takes either kind, with the same texts.
  EXPECT_EQ(vidave_remove_root("prov"), 0);
  EXPECT_EQ(desk.releases, 1);
  EXPECT_EQ(vidave_remove_root("prov"), ER_NOT_FOUND);
  EXPECT_STREQ(vidave_last_error(), "remove_root: no root prov");
  EXPECT_EQ(tw_add_provider_root("prov", &ops), 0);
}

TEST_F(ProviderTest, ARootThatReportsNoFolderIsRefused) {
  ScriptedProvider &none = provider<ScriptedProvider>();
  prov_ops ops = none.ops();
  ops.root = [](void *, prov_sink *) { return -1; };
  EXPECT_EQ(tw_add_provider_root("none", &ops), ER_NOT_FOUND);
  ops.root = [](void *, prov_sink *out) {
    prov_row row{"doc", "", 0, 1, 0};
    return prov_sink_add(out, &row);
  };
  EXPECT_EQ(tw_add_provider_root("none", &ops), ER_NOT_FOUND);
  EXPECT_EQ(none.releases, 0);
  EXPECT_EQ(simulate("STAT /none\n"), "> STAT /none\n550 No such file or directory.\n");
}

// ----- Listings as for a path root --------------------------------------------------

// Every command of SCRIPT, run once in the path root and once in the
// provider root over the same folder, gives the same transcript; the
// provider's facts leave out only unique, which the script does not ask for.
TEST_F(ProviderTest, ListingsEqualThoseOfTheSameFolderAsAPathRoot) {
  DeskProvider &desk = provider<DeskProvider>(top);
  const prov_ops ops = desk.ops();
  ASSERT_EQ(vidave_add_root("pathroot", top.c_str()), 0);
  ASSERT_EQ(tw_add_provider_root("provroot", &ops), 0);
  const std::string script =
      "OPTS MLST type;size;modify;perm;\nCWD /ROOT\nPASV\nLIST\nPASV\nNLST\nPASV\nMLSD\n"
      "PASV\nLIST -la sub\nPASV\nMLSD sub\nPASV\nNLST sub\nPASV\nNLST *.txt\nPASV\nLIST s*\n"
      "MLST a.txt\nMLST /ROOT\nMLST sub/deeper\nSTAT sub\nSTAT a.txt\nSIZE sub/big.bin\n"
      "MDTM a.txt\nSIZE sub\nCWD sub/deeper\nCWD ..\nPWD\nCWD /ROOT\nCWD a.txt\nCWD nosuch\nSIZE "
      "nosuch\n"
      "MLST sub/nosuch\nMLSD a.txt\nPASV\nRETR a.txt\nREST 100\nPASV\nRETR sub/big.bin\n"
      "PASV\nRETR sub\nCWD /ROOT/../ROOT/sub\nPASV\nLIST ..\n";
  const std::string as_path = simulate(replace_all(script, "ROOT", "pathroot"));
  const std::string as_provider = simulate(replace_all(script, "ROOT", "provroot"));
  EXPECT_EQ(replace_all(as_path, "pathroot", "provroot"), as_provider);
  EXPECT_NE(as_provider.find("226 Transfer complete."), std::string::npos) << as_provider;
  EXPECT_EQ(as_provider.find("550 Failed"), std::string::npos) << as_provider;

  // The host query shows the same lines, but for the unique fact.
  for (int fmt : {VIDAVE_FORMAT_LIST, VIDAVE_FORMAT_NAME})
    for (const char *rel : {"", "a.txt", "sub", "sub/big.bin"}) {
      const char *line = vidave_list_line("pathroot", rel, fmt);
      ASSERT_NE(line, nullptr) << rel;
      const std::string as_path_line = line;
      line = vidave_list_line("provroot", rel, fmt);
      ASSERT_NE(line, nullptr) << rel;
      EXPECT_EQ(replace_all(as_path_line, "pathroot", "provroot"), line) << rel;
    }

  // "/" lists both kinds in name order, alike.
  const std::string roots = simulate("PASV\nLIST /\n");
  const size_t path_at = roots.find(" pathroot\n");
  const size_t prov_at = roots.find(" provroot\n");
  ASSERT_NE(path_at, std::string::npos) << roots;
  ASSERT_NE(prov_at, std::string::npos) << roots;
  EXPECT_LT(path_at, prov_at);
  const size_t path_line = roots.rfind('\n', path_at) + 1;
  const size_t prov_line = roots.rfind('\n', prov_at) + 1;
  EXPECT_EQ(roots.substr(path_line, path_at - path_line),
            roots.substr(prov_line, prov_at - prov_line));
}

TEST_F(ProviderTest, UniqueIsAHashOfTheDocumentId) {
  DeskProvider &desk = provider<DeskProvider>(top);
  const prov_ops ops = desk.ops();
  ASSERT_EQ(tw_add_provider_root("prov", &ops), 0);
  const std::string t = simulate("OPTS MLST unique;\nPASV\nMLSD /prov/sub\n");
  const std::string doc = desk.id_of(top + "/sub/b.txt");
  EXPECT_NE(t.find(unique_fact("prov", doc) + " b.txt\n"), std::string::npos) << t;
  const std::string deeper = desk.id_of(top + "/sub/deeper");
  EXPECT_NE(t.find(unique_fact("prov", deeper) + " deeper\n"), std::string::npos) << t;
}

// ----- Provider calls and the cache ---------------------------------------------------

TEST_F(ProviderTest, AListingCostsOneCallAndWhatWasJustListedNone) {
  tw_test_cache_ms = 3600 * 1000;  // nothing ages during the test
  DeskProvider &desk = provider<DeskProvider>(top);
  const prov_ops ops = desk.ops();
  ASSERT_EQ(tw_add_provider_root("prov", &ops), 0);
  EXPECT_EQ(desk.roots, 1);
  EXPECT_EQ(desk.lists, 0);

  struct Step {
    const char *script;
    int lists;  // list calls it makes
    int opens;
  };
  const Step steps[] = {
      {"PASV\nLIST /prov/sub\n", 2, 0},  // the root's listing finds sub, sub's is listed
      {"CWD /prov/sub\nSIZE b.txt\nMDTM b.txt\nMLST b.txt\nSTAT big.bin\n", 0, 0},
      {"PASV\nRETR /prov/sub/b.txt\n", 0, 1},
      {"PASV\nLIST /prov/sub\nPASV\nNLST /prov\nPASV\nMLSD /prov\n", 0, 0},
      {"CWD /prov/sub/deeper\n", 0, 0},  // sub's listing tells that deeper is a folder
      {"PASV\nNLST /prov/sub/deeper\n", 1, 0},
      {"PASV\nLIST /\nPASV\nNLST /prov/sub/deeper\n", 0, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.script);
    const int lists = desk.lists;
    const int opens = desk.opens;
    simulate(s.script);
    EXPECT_EQ(desk.lists - lists, s.lists);
    EXPECT_EQ(desk.opens - opens, s.opens);
  }
  EXPECT_EQ(desk.roots, 1);

  // Once listings age, each command asks again.
  tw_test_cache_ms = 0;
  const int lists = desk.lists;
  simulate("SIZE /prov/sub/b.txt\n");
  EXPECT_EQ(desk.lists - lists, 2);
}

TEST_F(ProviderTest, TheCacheKeepsABoundedNumberOfFolders) {
  tw_test_cache_ms = 3600 * 1000;
  constexpr int kFolders = 80;  // more than one root's cache keeps
  for (int i = 0; i < kFolders; i++) make_dir(top + "/f" + std::to_string(i));
  DeskProvider &desk = provider<DeskProvider>(top);
  const prov_ops ops = desk.ops();
  ASSERT_EQ(tw_add_provider_root("prov", &ops), 0);
  std::string script;
  for (int i = 0; i < kFolders; i++) script += "PASV\nNLST /prov/f" + std::to_string(i) + "\n";
  simulate(script);
  // The folders used least recently went to make room; the root's listing,
  // used by every command, stays.
  int lists = desk.lists;
  simulate("PASV\nNLST /prov/f" + std::to_string(kFolders - 1) + "\n");
  EXPECT_EQ(desk.lists - lists, 0);
  simulate("PASV\nNLST /prov/f0\n");
  EXPECT_EQ(desk.lists - lists, 1);
}

TEST_F(ProviderTest, RemovingARootDropsItsCacheAtOnce) {
  tw_test_cache_ms = 3600 * 1000;
  DeskProvider &desk = provider<DeskProvider>(top);
  const prov_ops ops = desk.ops();
  ASSERT_EQ(tw_add_provider_root("prov", &ops), 0);
  simulate("PASV\nLIST /prov/sub\n");
  ASSERT_EQ(vidave_remove_root("prov"), 0);
  EXPECT_EQ(desk.releases, 1);  // its record and every listing are gone
  EXPECT_EQ(simulate("CWD /prov/sub\n"), "> CWD /prov/sub\n550 No such file or directory.\n");
  // A root added again starts with an empty cache.
  ASSERT_EQ(tw_add_provider_root("prov", &ops), 0);
  const int lists = desk.lists;
  simulate("CWD /prov/sub\n");
  EXPECT_EQ(desk.lists - lists, 1);
}

// ----- Providers that fail or report odd rows ---------------------------------------------

TEST_F(ProviderTest, FailingCallsGiveTheTextsOfFailingHostCalls) {
  DeskProvider &desk = provider<DeskProvider>(top);
  const prov_ops ops = desk.ops();
  ASSERT_EQ(tw_add_provider_root("prov", &ops), 0);
  desk.fail_list = true;
  EXPECT_EQ(simulate("PASV\nLIST /prov\nCWD /prov/sub\nSIZE /prov/a.txt\n"),
            "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n"
            "> LIST /prov\n550 No such file or directory.\n"
            "> CWD /prov/sub\n550 No such file or directory.\n"
            "> SIZE /prov/a.txt\n550 No such file or directory.\n");
  desk.fail_list = false;
  desk.fail_open = true;
  EXPECT_EQ(simulate("PASV\nRETR /prov/a.txt\nCWD /prov\n"),
            "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n"
            "> RETR /prov/a.txt\n550 Failed to open file.\n"
            "> CWD /prov\n250 Directory successfully changed.\n");
}

TEST_F(ProviderTest, OddRowsAreShownByTheRulesOfEveryListing) {
  ScriptedProvider &odd = provider<ScriptedProvider>();
  const std::string longest(TW_SEG_MAX, 'm');
  odd.add("top", {"id-a", "a.txt", false, 3, kOld, "aaa"});
  odd.add("top", {"id-slash", "x/y", false, 1, kOld, "s"});
  odd.add("top", {"id-lf", "x\ny", false, 1, kOld, "l"});
  odd.add("top", {"id-cr", "x\ry", false, 1, kOld, "c"});
  odd.add("top", {"id-long", longest + "m", false, 1, kOld, "l"});
  odd.add("top", {"id-longest", longest, false, 1, kOld, "L"});
  odd.add("top", {"id-virtual", "virtual.txt", false, -1, kOld, ""});
  odd.add("top", {"id-dir", "folder", true, -1, 0, ""});
  odd.add("top", {"id-notime", "notime.txt", false, 5, 0, "hello"});
  odd.add("top", {"id-dup2", "dup", false, 4, kOld, "one\n"});
  odd.add("top", {"id-dup1", "dup", false, 5, kOld, "two!\n"});
  odd.add("top", {"", "noid", false, 1, kOld, ""});
  odd.add("top", {"id-dot", ".", true, 0, kOld, ""});
  odd.add("top", {"id-dotdot", "..", true, 0, kOld, ""});
  odd.add("top", {"id-empty", "", false, 0, kOld, ""});
  odd.add("id-dir", {"id-inner", "inner.txt", false, 2, kOld, "in"});
  const prov_ops ops = odd.ops();
  ASSERT_EQ(tw_add_provider_root("odd", &ops), 0);

  const std::string pasv = "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n";
  const std::string here = "150 Here comes the directory listing.\n";
  const std::string names = "a.txt\ndup\ndup\nfolder\n" + longest + "\nnotime.txt\n";
  EXPECT_EQ(simulate("PASV\nNLST /odd\n"), pasv + "> NLST /odd\n" + here + "[data " +
                                               std::to_string(names.size() + 6) + " bytes]\n" +
                                               names + "226 Directory send OK.\n");
  const std::string list = simulate("PASV\nLIST /odd\n");
  for (const char *line : {
           "-r--r--r--    1 ftp      ftp             3 Sep 13  2020 a.txt\n",
           "-r--r--r--    1 ftp      ftp             4 Sep 13  2020 dup\n"
           "-r--r--r--    1 ftp      ftp             5 Sep 13  2020 dup\n",
           "dr-xr-xr-x    2 ftp      ftp             0 Jan 01  1970 folder\n",
           "-r--r--r--    1 ftp      ftp             5 Jan 01  1970 notime.txt\n",
       })
    EXPECT_NE(list.find(line), std::string::npos) << line << list;
  EXPECT_NE(list.find("total 5\n"), std::string::npos) << list;

  const std::string mlsd = simulate("PASV\nMLSD /odd\n");
  EXPECT_NE(mlsd.find("type=dir;sizd=0;modify=19700101000000;perm=el;" +
                      unique_fact("odd", "id-dir") + " folder\n"),
            std::string::npos)
      << mlsd;
  EXPECT_NE(mlsd.find(unique_fact("odd", "id-dup2") + " dup\n"), std::string::npos) << mlsd;
  EXPECT_NE(mlsd.find(unique_fact("odd", "id-dup1") + " dup\n"), std::string::npos) << mlsd;

  // Of equal names, the first in listing order is the one reached.
  EXPECT_EQ(simulate("MDTM /odd/notime.txt\nSIZE /odd/dup\nSIZE /odd/folder\nCWD /odd/a.txt\n"
                     "CWD /odd/x\nCWD /odd/virtual.txt\nSIZE /odd/folder/inner.txt\n"),
            "> MDTM /odd/notime.txt\n213 19700101000000\n> SIZE /odd/dup\n213 4\n"
            "> SIZE /odd/folder\n550 Not a regular file.\n> CWD /odd/a.txt\n550 Not a directory.\n"
            "> CWD /odd/x\n550 No such file or directory.\n"
            "> CWD /odd/virtual.txt\n550 No such file or directory.\n"
            "> SIZE /odd/folder/inner.txt\n213 2\n");
  EXPECT_EQ(simulate("PASV\nRETR /odd/dup\n"),
            pasv + "> RETR /odd/dup\n150 Opening BINARY mode data connection for dup (4 bytes).\n" +
                "[data 4 bytes fnv1a64=" + fnv_hex("one\n") + "]\n226 Transfer complete.\n");
}

// Every allocation of the library from some point on fails: registration,
// resolution, listing and entry then fail whole or give what they could,
// and release everything (the sanitizer build finds what leaks).
TEST_F(ProviderTest, RunningOutOfMemoryFailsCleanly) {
  DeskProvider &desk = provider<DeskProvider>(top);
  const prov_ops ops = desk.ops();
  bool failed_some = false;
  bool whole = false;
  int registered = 0;
  for (int skip = 0; skip < 64 && !whole; skip++) {
    SCOPED_TRACE(skip);
    tw_test_fail_alloc(skip, 1);
    const int added = tw_add_provider_root("prov", &ops);
    vres r;
    const int resolved = added == 0 ? vfs_resolve("/prov/sub", &r) : -1;
    vent *v = nullptr;
    int n = 0;
    const int listed = resolved == 0 ? vfs_list(&r, &v, &n) : -1;
    vent e{};
    const int entry = added == 0 ? vfs_entry("/prov/sub/b.txt", &e) : -1;
    tw_test_fail_alloc(-1, 0);
    if (added != 0 || resolved != 0 || listed != 0 || entry != 0) failed_some = true;
    EXPECT_LE(n, 3);
    for (int i = 1; i < n; i++) EXPECT_LT(strcmp(v[i - 1].name, v[i].name), 0);
    if (entry == 0) {
      EXPECT_STREQ(e.name, "b.txt");
    }
    whole = listed == 0 && n == 3 && entry == 0;
    vfs_free(v, n);
    free(e.name);
    if (added == 0) {
      registered++;
      EXPECT_EQ(vidave_remove_root("prov"), 0);
    }
  }
  EXPECT_TRUE(failed_some);
  EXPECT_TRUE(whole);
  // Each root that was published is released once; a refused one never.
  EXPECT_EQ(desk.releases, registered);
}

// ----- Pipes ------------------------------------------------------------------------------

TEST_F(ProviderTest, PipeDocumentsAreReadInOrderThroughTheSimulator) {
  DeskProvider &desk = provider<DeskProvider>(top);
  desk.pipes = true;
  const prov_ops ops = desk.ops();
  ASSERT_EQ(tw_add_provider_root("prov", &ops), 0);
  const std::string big = read_file(top + "/sub/big.bin");
  const std::string pasv = "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n";
  const std::string opening =
      "150 Opening BINARY mode data connection for big.bin (300000 bytes).\n";
  auto block = [](const std::string &bytes) {
    return "[data " + std::to_string(bytes.size()) + " bytes fnv1a64=" + fnv_hex(bytes) + "]\n";
  };
  const std::string done = "226 Transfer complete.\n";
  struct Case {
    long long rest;
    const char *what;
  };
  for (const Case &c : {Case{0, "whole"}, Case{1, "one byte in"}, Case{200000, "past a piece"},
                        Case{300000, "at the end"}}) {
    SCOPED_TRACE(c.what);
    const std::string rest = std::to_string(c.rest);
    EXPECT_EQ(simulate("REST " + rest + "\nPASV\nRETR /prov/sub/big.bin\n"),
              "> REST " + rest + "\n350 Restart position accepted (" + rest + ").\n" + pasv +
                  "> RETR /prov/sub/big.bin\n" + opening +
                  block(big.substr(static_cast<size_t>(c.rest))) + done);
  }
  EXPECT_EQ(simulate("REST 300001\nPASV\nRETR /prov/sub/big.bin\n"),
            "> REST 300001\n350 Restart position accepted (300001).\n" + pasv +
                "> RETR /prov/sub/big.bin\n"
                "554 Restart offset 300001 is past the end of the file (300000 bytes).\n");
}

TEST_F(ProviderTest, PipeDocumentsDownloadOverARealSession) {
  DeskProvider &desk = provider<DeskProvider>(top);
  desk.pipes = true;
  const std::string big = read_file(top + "/sub/big.bin");
  Client c(serve(desk.ops()));
  ASSERT_TRUE(c.login());
  // A failed download gives its replies in place of the bytes.
  const std::string whole = c.download("/prov/sub/big.bin");
  EXPECT_TRUE(whole == big) << whole.substr(0, 200);
  EXPECT_EQ(c.cmd("REST 123456"), "350 Restart position accepted (123456).");
  const std::string rest = c.download("/prov/sub/big.bin");
  EXPECT_TRUE(rest == big.substr(123456)) << rest.substr(0, 200);
}

// ----- Removal while in use -----------------------------------------------------------

TEST_F(ProviderTest, RemovalDuringAListingLetsItFinish) {
  DeskProvider &desk = provider<DeskProvider>(top);
  desk.gated_folder = top + "/sub";  // before any session thread exists
  Client c(serve(desk.ops()));
  ASSERT_TRUE(c.login());
  const int fds = open_fds();
  desk.listing.arm();
  const int d = tcp_connect(c.host.c_str(), c.pasv());
  ASSERT_GE(d, 0);
  c.send_line("NLST /prov/sub");
  ASSERT_TRUE(desk.listing.wait_reached());
  ASSERT_EQ(vidave_remove_root("prov"), 0);
  EXPECT_EQ(desk.releases, 0);  // the session's call still runs
  desk.listing.let_go();
  EXPECT_EQ(c.reply(), "150 Here comes the directory listing.");
  EXPECT_EQ(read_to_eof(d), "b.txt\r\nbig.bin\r\ndeeper\r\n");
  close(d);
  EXPECT_EQ(c.reply(), "226 Directory send OK.");
  EXPECT_TRUE(wait_until([&] { return desk.releases == 1; }));
  EXPECT_EQ(c.cmd("CWD /prov"), "550 No such file or directory.");
  EXPECT_EQ(open_fds(), fds);
}

TEST_F(ProviderTest, RemovalDuringADownloadLetsItFinish) {
  DeskProvider &desk = provider<DeskProvider>(top);
  desk.pipes = true;
  desk.writers.half.arm();
  Client c(serve(desk.ops()));
  ASSERT_TRUE(c.login());
  const int fds = open_fds();
  const int d = c.start_retr("/prov/sub/big.bin");
  ASSERT_GE(d, 0);
  ASSERT_TRUE(desk.writers.half.wait_reached());
  ASSERT_EQ(vidave_remove_root("prov"), 0);
  // The download holds its descriptor, not the root.
  EXPECT_TRUE(wait_until([&] { return desk.releases == 1; }));
  desk.writers.half.let_go();
  EXPECT_TRUE(read_to_eof(d) == read_file(top + "/sub/big.bin"));
  close(d);
  EXPECT_EQ(c.reply(), "226 Transfer complete.");
  // The pipe's read end is closed; its writer closes the other.
  desk.writers.join();
  EXPECT_EQ(open_fds(), fds);
}

// ----- Stops ------------------------------------------------------------------------

// A stop asks every provider call to end before it waits for the sessions;
// a provider that ignores it holds the stop until its call returns.
TEST_F(ProviderTest, AStopCancelsProviderCallsFirst) {
  struct Case {
    bool honours;
    // What the listing whose call the stop met may answer: once its call
    // returns, the stopping server may or may not take the data connection
    // that is already waiting.
    std::set<std::string> replies;
  };
  for (const Case &k : {Case{true, {"550 No such file or directory."}},
                        Case{false,
                             {"150 Here comes the directory listing.",
                              "425 Failed to establish data connection."}}}) {
    SCOPED_TRACE(k.honours ? "honours cancellation" : "ignores it");
    DeskProvider &desk = provider<DeskProvider>(top);
    desk.gated_folder = top + "/sub";
    desk.honours_cancel = k.honours;
    Client c(serve(desk.ops()));
    ASSERT_TRUE(c.login());
    desk.listing.arm();
    const int d = tcp_connect(c.host.c_str(), c.pasv());
    ASSERT_GE(d, 0);
    c.send_line("NLST /prov/sub");
    ASSERT_TRUE(desk.listing.wait_reached());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      vidave_stop();
      stopped = true;
    });
    EXPECT_TRUE(wait_until([&] { return desk.cancels == 1; }));
    if (!k.honours) {
      EXPECT_FALSE(wait_until([&] { return stopped.load(); }, 200));
      desk.listing.let_go();
    }
    stopper.join();
    EXPECT_EQ(desk.resumes, 1);
    const std::string reply = c.reply();
    EXPECT_EQ(k.replies.count(reply), 1u) << reply;
    close(d);
    EXPECT_EQ(vidave_remove_root("prov"), 0);
  }
}

// ----- Over HTTP ------------------------------------------------------------------------

// HTTP/1.0 requests (no chunks: the end of the connection ends the body)
// on connections of their own, through the tests' http_exchange.
std::string http_get(int port, const std::string &target, const std::string &fields = "") {
  return http_exchange(port, "GET " + target + " HTTP/1.0\r\n" + fields + "\r\n");
}

// A response split into its head (status line and fields) and its body.
struct Response {
  std::string head;
  std::string body;
  explicit Response(const std::string &all) {
    const size_t end = all.find("\r\n\r\n");
    head = all.substr(0, end);
    body = end == std::string::npos ? "" : all.substr(end + 4);
  }
  int status() const { return head.size() > 12 ? atoi(head.c_str() + 9) : 0; }
  // The value of the field NAME (as the engine spells it), or "<none>".
  std::string field(const std::string &name) const {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    const size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// TEXT with every entity tag (ETag fields, getetag elements) in place of
// which MARK stands.
std::string without_etags(std::string text, const std::string &mark) {
  for (const char *open : {"ETag: ", "<D:getetag>"}) {
    const char *close = open[0] == 'E' ? "\r\n" : "</D:getetag>";
    for (size_t at = text.find(open); at != std::string::npos;
         at = text.find(open, at + strlen(open) + mark.size())) {
      const size_t from = at + strlen(open);
      text.replace(from, text.find(close, from) - from, mark);
    }
  }
  return text;
}

class ProviderHttpTest : public ProviderTest {
 protected:
  // Publishes OPS as the root "provroot" and TOP as the path root "pathroot"
  // (names of one length), and serves HTTP on loopback: its port.
  int serve_http(const prov_ops &ops) {
    EXPECT_EQ(vidave_add_root("pathroot", top.c_str()), 0);
    EXPECT_EQ(tw_add_provider_root("provroot", &ops), 0) << vidave_last_error();
    EXPECT_EQ(vidave_set_option("http_port", std::to_string(free_port_range(1)).c_str()), 0);
    EXPECT_EQ(vidave_start("127.0.0.1", 0, 0, 0), 0) << vidave_last_error();
    return tw_http_port();
  }
  // The answers to REQUEST (ROOT standing for the root's name) from both
  // roots, which must be equal but for the root's name and the entity tags:
  // the provider root's answer.
  Response expect_alike(int port, const std::string &request) {
    SCOPED_TRACE(request);
    const std::string as_path = http_exchange(port, replace_all(request, "ROOT", "pathroot"));
    const std::string as_provider = http_exchange(port, replace_all(request, "ROOT", "provroot"));
    EXPECT_TRUE(without_etags(replace_all(as_path, "pathroot", "provroot"), "-") ==
                without_etags(as_provider, "-"))
        << as_path.substr(0, 2000) << "\n----\n"
        << as_provider.substr(0, 2000);
    return Response(as_provider);
  }
};

// Whole documents and single ranges, from a descriptor of a file and from a
// pipe (no sendfile: the bytes before a range are read and dropped).
TEST_F(ProviderHttpTest, DocumentsWithRangesAsFromAPathRoot) {
  const std::string big = read_file(top + "/sub/big.bin");
  struct Case {
    const char *range;  // the Range field's value; null for none
    int status;
    std::string body;
  };
  const Case cases[] = {
      {nullptr, 200, big},
      {"bytes=123456-200000", 206, big.substr(123456, 200000 - 123456 + 1)},
      {"bytes=-1000", 206, big.substr(big.size() - 1000)},
      {"bytes=299999-", 206, big.substr(299999)},
      {"bytes=300000-", 416, ""},
  };
  for (bool pipes : {false, true}) {
    SCOPED_TRACE(pipes ? "pipes" : "files");
    DeskProvider &desk = provider<DeskProvider>(top);
    desk.pipes = pipes;
    const int port = serve_http(desk.ops());
    for (const Case &k : cases) {
      const std::string fields = k.range ? std::string("Range: ") + k.range + "\r\n" : "";
      SCOPED_TRACE(fields);
      const Response r(http_get(port, "/provroot/sub/big.bin", fields));
      EXPECT_EQ(r.status(), k.status) << r.head;
      EXPECT_TRUE(r.body == k.body) << r.body.size() << " bytes: " << r.body.substr(0, 200);
      EXPECT_EQ(expect_alike(port, "GET /ROOT/sub/big.bin HTTP/1.0\r\n" + fields + "\r\n").status(),
                k.status);
      EXPECT_EQ(
          expect_alike(port, "HEAD /ROOT/sub/big.bin HTTP/1.0\r\n" + fields + "\r\n").status(),
          k.status);
    }
    vidave_stop();
    EXPECT_EQ(vidave_remove_root("provroot"), 0);
    EXPECT_EQ(vidave_remove_root("pathroot"), 0);
  }
}

// The index page, the JSON listing, PROPFIND and the archive of a provider
// folder are those of the same folder as a path root but for the entity
// tags, which a provider builds from the root's and documents' hashes.
TEST_F(ProviderHttpTest, ListingsAndArchivesAsForAPathRoot) {
  DeskProvider &desk = provider<DeskProvider>(top);
  desk.pipes = true;
  const int port = serve_http(desk.ops());
  for (const char *target : {"/ROOT/", "/ROOT/sub/?sort=size&order=desc", "/ROOT/?json",
                             "/ROOT/sub/?json&sort=time", "/ROOT/?zip", "/ROOT/sub/?zip"})
    EXPECT_EQ(expect_alike(port, std::string("GET ") + target + " HTTP/1.0\r\n\r\n").status(), 200)
        << target;
  for (const char *depth : {"0", "1"})
    for (const char *target : {"/ROOT/", "/ROOT/sub", "/ROOT/a.txt"})
      expect_alike(port,
                   std::string("PROPFIND ") + target + " HTTP/1.0\r\nDepth: " + depth + "\r\n\r\n");
  const Response zip(http_get(port, "/provroot/?zip"));
  EXPECT_EQ(zip.field("Content-Length"), std::to_string(zip.body.size()));
  EXPECT_EQ(zip.field("Content-Disposition"),
            "attachment; filename=\"provroot.zip\"; filename*=UTF-8''provroot.zip");

  // Every document's tag is its own.
  const Response dav(http_exchange(port, "PROPFIND /provroot/sub HTTP/1.0\r\nDepth: 1\r\n\r\n"));
  std::set<std::string> tags;
  int count = 0;
  for (size_t at = dav.body.find("<D:getetag>"); at != std::string::npos;
       at = dav.body.find("<D:getetag>", at + 1), count++)
    tags.insert(dav.body.substr(at, dav.body.find("</D:getetag>", at) - at));
  EXPECT_EQ(count, 4) << dav.body;
  EXPECT_EQ(tags.size(), 4u) << dav.body;
}

// A document whose time the provider does not know has no Last-Modified,
// and no date makes it current; its entity tag still validates it.
TEST_F(ProviderHttpTest, UnknownTimesGiveNoDateValidators) {
  ScriptedProvider &script = provider<ScriptedProvider>();
  script.add("top", Row{"d1", "undated.txt", false, 5, 0, "abcde"});
  script.add("top", Row{"d2", "dated.txt", false, 5, kOld, "vwxyz"});
  script.add("top", Row{"d3", "twin.txt", false, 5, 0, "fghij"});
  const int port = serve_http(script.ops());
  const std::string old_date = "Sun, 13 Sep 2020 12:26:40 GMT";
  const Response undated(http_get(port, "/provroot/undated.txt"));
  EXPECT_EQ(undated.status(), 200) << undated.head;
  EXPECT_EQ(undated.field("Last-Modified"), "<none>") << undated.head;
  EXPECT_EQ(Response(http_get(port, "/provroot/dated.txt")).field("Last-Modified"), old_date);
  const std::string tag = undated.field("ETag");
  EXPECT_EQ(tag.compare(0, 3, "W/\""), 0) << tag;
  EXPECT_NE(tag, Response(http_get(port, "/provroot/twin.txt")).field("ETag"));

  struct Case {
    const char *what;
    std::string fields;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"a date never makes it current", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200,
       "abcde"},
      {"nor lets a range stand", "Range: bytes=1-2\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n",
       200, "abcde"},
      {"its tag does make it current", "If-None-Match: " + tag + "\r\n", 304, ""},
      {"a range without a condition", "Range: bytes=1-2\r\n", 206, "bc"},
  };
  for (const Case &k : cases) {
    const Response r(http_get(port, "/provroot/undated.txt", k.fields));
    EXPECT_EQ(r.status(), k.status) << k.what << "\n" << r.head;
    EXPECT_EQ(r.body, k.body) << k.what;
  }
  // A known time validates as for a path root.
  const Response current(
      http_get(port, "/provroot/dated.txt", "If-Modified-Since: " + old_date + "\r\n"));
  EXPECT_EQ(current.status(), 304) << current.head;
}

// A document whose pipe stalls holds no stop: the download waiting for its
// bytes is cut, and the stop returns while the writer still waits.
TEST_F(ProviderTest, AStopCutsADownloadWhosePipeStalls) {
  DeskProvider &desk = provider<DeskProvider>(top);
  desk.pipes = true;
  desk.writers.half.arm();
  Client c(serve(desk.ops()));
  ASSERT_TRUE(c.login());
  const int d = c.start_retr("/prov/sub/big.bin");
  ASSERT_GE(d, 0);
  ASSERT_TRUE(desk.writers.half.wait_reached());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    vidave_stop();
    stopped = true;
  });
  // The client keeps reading, so only the stalled pipe could hold the stop.
  const std::string got = read_to_eof(d);
  EXPECT_TRUE(wait_until([&] { return stopped.load(); }));
  desk.writers.half.let_go();  // a stop that still waits ends now
  stopper.join();
  close(d);
  EXPECT_LT(got.size(), read_file(top + "/sub/big.bin").size());
  EXPECT_EQ(c.reply(), "426 Connection closed; transfer aborted.");
}

}  // namespace
