// Virtual file system: resolution and containment, directory listings, single
// entries and the three line formats. Expected values come from the host's
// own lstat/stat of the fixture files.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "vidave_internal.h"

namespace {

// The one text a client gets for a path that does not exist, one that leads outside its root and
// one that cannot be looked up, so the message does not tell them apart. Tests tell refusals from
// the rest by the counter behind refused().
constexpr char kNoSuch[] = "No such file or directory.";
// Both the expected and the produced LIST lines use this fixed time, so their dates do not depend
// on when the tests run.
constexpr long long kNow = 1700000000;  // "now" of the LIST lines built here

// Tests read this before and after a call and compare the rise, so refusals counted earlier do not
// matter.
long long refused() { return tw_stat_get(ST_PATH_REFUSED); }

// A listing that releases itself.
struct Listing {
  // Starting n at -1 lets a test see that vfs_list sets the count even when it fails: the tests of
  // failing calls expect null and 0 here.
  vent *v = nullptr;
  int n = -1;
  int rc;
  // The folder is used only during this call, so passing the temporary that resolved() returns is
  // fine. Check rc before relying on the entries.
  explicit Listing(const vres &dir) { rc = vfs_list(&dir, &v, &n); }
  ~Listing() { vfs_free(v, n); }
  // A copy would hold the same array, and both destructors would release it.
  Listing(const Listing &) = delete;
  Listing &operator=(const Listing &) = delete;

  // Returns copies, so the names outlive the listing. A count of 0 or below gives an empty vector.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(v[i].name);
    return out;
  }
  // The pointer leads into the listing's own array: it is valid only while the Listing lives, and
  // is null when no entry has exactly this name.
  const vent *find(const std::string &name) const {
    for (int i = 0; i < n; i++)
      if (name == v[i].name) return &v[i];
    return nullptr;
  }
};

// One entry by path that releases its texts.
struct Entry {
  // Left uninitialised on purpose of the check: the destructor frees name and target whatever rc
  // is, so vfs_entry has to set both, to null when it fails.
  vent e;
  int rc;
  explicit Entry(const std::string &vpath) { rc = vfs_entry(vpath.c_str(), &e); }
  ~Entry() {
    free(e.name);
    free(e.target);
  }
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;
};

vres resolved(const std::string &vpath) {
  vres r;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one. After a failure the caller goes on with whatever r holds.
  EXPECT_EQ(0, vfs_resolve(vpath.c_str(), &r)) << vpath;
  return r;
}

std::string line(const vent &e, int fmt, int facts = MF_ALL, long long now = kNow) {
  tw_buf b{};
  vfs_fmt(&e, fmt, facts, now, &b);
  // Builds the string from pointer and length, so no terminator is needed, and a buffer nothing
  // was written to (null p, n of 0) gives an empty string.
  std::string s(b.p ? b.p : "", b.n);
  tw_buf_free(&b);
  return s;
}

std::string pad_left(const std::string &s, size_t w) {
  // Acts like a printf width: pad_left("6", 8) gives seven spaces and the 6, while a text already
  // 8 or longer comes back whole and pushes the rest of the line right.
  return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
}

std::string pad_right(const std::string &s, size_t w) {
  return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

std::string list_time(long long t) {
  char out[TW_TIME_TEXT];
  // The date text comes from the program's own formatter, so line tests built on it check which
  // time is shown and where, not how the date is spelled.
  tw_fmt_list_time(t, kNow, out);
  return out;
}

std::string utc14(time_t t) {
  struct tm tm;
  // Goes through gmtime_r, so the host's time zone has no effect; time 0 gives 19700101000000.
  gmtime_r(&t, &tm);
  char out[32];
  strftime(out, sizeof out, "%Y%m%d%H%M%S", &tm);
  return out;
}

std::string hex(unsigned long long v) {
  char out[32];
  snprintf(out, sizeof out, "%llx", v);
  return out;
}

// The LIST line of an object whose own status is SELF and whose target (the
// same object unless it is a link) has status TO.
std::string expected_long(const std::string &name, const struct stat &self, const struct stat &to,
                          const std::string &target = "") {
  // Mode and link count come from the object itself, size and time from what it leads to. A link
  // to a folder therefore shows "lrwxrwxrwx" and a count of 1, but the folder's size and time.
  std::string mode = S_ISLNK(self.st_mode)   ? "lrwxrwxrwx"
                     : S_ISDIR(self.st_mode) ? "dr-xr-xr-x"
                                             : "-r--r--r--";
  std::string links = S_ISDIR(self.st_mode) ? "2" : "1";
  std::string s = mode + " " + pad_left(links, 4) + " " + pad_right("ftp", 8) + " " +
                  pad_right("ftp", 8) + " " + pad_left(std::to_string(to.st_size), 8) + " " +
                  list_time(to.st_mtime) + " " + name;
  if (!target.empty()) s += " -> " + target;
  return s + "\r\n";
}

std::string expected_facts(const std::string &name, const struct stat &self,
                           const struct stat &to) {
  // The reverse of the LIST line's mode: size label and perm follow the target, and only the type
  // names the link. A link to a folder gives "type=OS.unix=slink:;" with "sizd=" and "perm=el;",
  // while unique stays the link's own device and inode.
  bool dir = S_ISDIR(to.st_mode);
  std::string type = S_ISLNK(self.st_mode) ? "type=OS.unix=slink:;"
                     : dir                 ? "type=dir;"
                                           : "type=file;";
  return type + (dir ? "sizd=" : "size=") + std::to_string(to.st_size) +
         ";modify=" + utc14(to.st_mtime) + ";" + (dir ? "perm=el;" : "perm=r;") +
         "unique=" + hex(self.st_dev) + "g" + hex(self.st_ino) + "; " + name + "\r\n";
}

std::string real_of(const std::string &path) {
  // With a null buffer realpath allocates the result, which is freed below. On failure p is null,
  // the string is empty, and freeing null does nothing.
  char *p = realpath(path.c_str(), nullptr);
  std::string s = p ? p : "";
  free(p);
  return s;
}

// Creates COUNT empty files named f0000000.. in DIR, quickly.
void make_files(const std::string &dir, int count) {
  char name[32];
  for (int i = 0; i < count; i++) {
    // The seven-digit zero padding makes byte order equal to number order, and the leading slash
    // lets the name be appended straight to the folder.
    snprintf(name, sizeof name, "/f%07d", i);
    int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

class VfsTest : public CfgTest {
 protected:
  FixtureTree t;
  // Every test of this class starts with the fixture's music folder published as "/music"; further
  // roots are added by the tests that need them.
  void SetUp() override {
    CfgTest::SetUp();
    ASSERT_EQ(0, vidave_add_root("music", t.music.c_str())) << vidave_last_error();
  }
  // Links that lead out of the root, or back into it, without any ".." in
  // the client's path.
  void add_link_tricks() {
    // make_link takes the target first and then the link's own path. A relative target counts from
    // the folder holding the link, so ".." here is the parent of the music folder, which is
    // outside the root.
    make_link("..", t.music + "/up");
    make_link(t.dir.path, t.music + "/up-abs");
    // chain1 leads to chain2, chain3, up and only then to "..", so a check of the first hop alone
    // would see nothing but names inside the root.
    make_link("chain2", t.music + "/chain1");
    make_link("chain3", t.music + "/chain2");
    make_link("up", t.music + "/chain3");
    // Goes into sub, back up twice and down into music2, a sibling whose name begins with the
    // root's own name.
    make_link("sub/../../music2", t.music + "/dotdot-sib");
    make_link(".", t.music + "/self");
    make_link(t.music, t.music + "/root-abs");
    // in-chain leads to chain-mid and on to sub/up, whose ".." counts from sub and so ends at the
    // music folder itself, still inside.
    make_link("chain-mid", t.music + "/in-chain");
    make_link("sub/up", t.music + "/chain-mid");
    // Leads to itself, so following it never ends at an object and the host gives up with an
    // error.
    make_link("loop", t.music + "/loop");
    // The same ".." as in "up", but one level deeper: it stops at the root's own folder, while
    // sub/esc below climbs one step further and is outside.
    make_link("..", t.music + "/sub/up");
    make_link("../..", t.music + "/sub/esc");
    make_link("../../music2/x.txt", t.music + "/sub/back");
  }
};

// ===== Resolution ===========================================================

TEST_F(VfsTest, VirtualRootIsEmpty) {
  vres r;
  // Fills the record with a pattern first, so a field that vfs_resolve left unwritten would show
  // up in the comparisons with zero below.
  memset(&r, 0x5a, sizeof r);
  ASSERT_EQ(0, vfs_resolve("/", &r));
  EXPECT_EQ(VK_VROOT, r.kind);
  EXPECT_STREQ("", r.host);
  vres zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, memcmp(&zero.root, &r.root, sizeof r.root));
  EXPECT_EQ(0, memcmp(&zero.st, &r.st, sizeof r.st));
}

TEST_F(VfsTest, FolderRootAndFilesBelowIt) {
  vres r = resolved("/music");
  EXPECT_EQ(VK_DIR, r.kind);
  EXPECT_EQ(t.music, r.host);
  EXPECT_STREQ("music", r.root.name);
  EXPECT_EQ(t.music, r.root.real);

  r = resolved("/music/a.txt");
  EXPECT_EQ(VK_FILE, r.kind);
  EXPECT_EQ(t.music + "/a.txt", r.host);
  struct stat st = stat_of(t.music + "/a.txt");
  EXPECT_EQ(FS_FILE, r.st.kind);
  EXPECT_EQ(6, r.st.size);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), r.st.ino);
  EXPECT_EQ(static_cast<int64_t>(st.st_mtime), r.st.mtime);

  r = resolved("/music/sub/b.txt");
  EXPECT_EQ(VK_FILE, r.kind);
  EXPECT_EQ(t.music + "/sub/b.txt", r.host);
  // The two bytes of the UTF-8 letter must reach the host unchanged. The escape ends at the l,
  // which is not a hexadecimal digit.
  r = resolved("/music/h\xc3\xa9llo.txt");
  EXPECT_EQ(t.music + "/h\xc3\xa9llo.txt", r.host);
}

TEST_F(VfsTest, SingleFileRootHasNothingBelowIt) {
  ASSERT_EQ(0, vidave_add_root(nullptr, t.song.c_str()));
  vres r = resolved("/song.mp3");
  EXPECT_EQ(VK_FILE, r.kind);
  EXPECT_EQ(t.song, r.host);
  EXPECT_EQ(1000, r.st.size);
  // A path below a single file is missing, not refused: the message is the common one and the
  // counter stays put.
  long long before = refused();
  EXPECT_EQ(-1, vfs_resolve("/song.mp3/x", &r));
  EXPECT_STREQ(kNoSuch, tw_error());
  EXPECT_EQ(before, refused());
}

TEST_F(VfsTest, FailuresAreUniformAndUncounted) {
  // Mixes malformed paths, names that do not exist, a file used as a folder, and a FIFO and a
  // socket, which exist but are neither file nor folder. The 256-byte names are one byte past the
  // 255 a Linux file name may have, and "/Music" shows that root names are matched with their
  // case.
  const std::string cases[] = {
      "",
      "music",
      "/nosuch",
      "/nosuch/x",
      "/music/nosuch",
      "/music/sub/nosuch/x",
      "/music/dangling",
      "/music/a.txt/x",
      "/music/fifo",
      "/music/sock",
      "/" + std::string(256, 'a'),
      "/" + std::string(256, 'a') + "/x",
      "/Music",
  };
  long long before = refused();
  for (const std::string &p : cases) {
    vres r;
    // Sets a different message before each call, so the text left by the previous case cannot pass
    // for this one's.
    tw_set_error("unset");
    EXPECT_EQ(-1, vfs_resolve(p.c_str(), &r)) << p;
    EXPECT_STREQ(kNoSuch, tw_error()) << p;
  }
  vres r;
  EXPECT_EQ(-1, vfs_resolve(nullptr, &r));
  EXPECT_STREQ(kNoSuch, tw_error());
  EXPECT_EQ(before, refused());
}

TEST_F(VfsTest, PathLongerThanTheHostAllowsFails) {
  // A virtual path within its own limits whose host path is longer than
  // 4096 bytes; built with *at calls since the host refuses such paths.
  TempDir d;
  ASSERT_EQ(0, vidave_add_root("d", d.path.c_str()));
  const std::string seg(254, 'x');
  int fd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string vpath = "/d";
  // fd always stands for the deepest folder made so far. Each step makes one child and moves into
  // it, so no single host call sees the long path. A failed openat ends the loop and is caught by
  // the assertion after it.
  for (int i = 0; i < 16 && fd >= 0; i++) {
    ASSERT_EQ(0, mkdirat(fd, seg.c_str(), 0755));
    int next = openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    vpath += "/" + seg;
  }
  ASSERT_GE(fd, 0);
  close(fd);
  // The virtual path is 2 + 16 * 255 = 4082 bytes: "/d" and sixteen segments of a slash and 254
  // letters. It must fit the limit, or the test would meet the length check of virtual paths
  // instead of the host's.
  ASSERT_LE(vpath.size(), static_cast<size_t>(TW_PATH_MAX));
  // In the host path, d.path takes the place of the two bytes of "/d", hence the -2. The check
  // fails if the temporary folder's path is too short to push the total over the limit.
  ASSERT_GT(d.path.size() + vpath.size() - 2, static_cast<size_t>(TW_PATH_MAX));
  vres r;
  long long before = refused();
  EXPECT_EQ(-1, vfs_resolve(vpath.c_str(), &r));
  EXPECT_STREQ(kNoSuch, tw_error());
  EXPECT_EQ(before, refused());
  // Removes the chain from its deepest folder up, again relative to fds.
  std::vector<int> fds{open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int i = 0; i < 15; i++)
    fds.push_back(openat(fds.back(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Deepest first, since a folder can only be removed when empty: fds[15] removes level 16, and
  // fds[0] at last removes level 1.
  for (int i = 15; i >= 0; i--) {
    EXPECT_EQ(0, unlinkat(fds[i], seg.c_str(), AT_REMOVEDIR));
    close(fds[i]);
  }
}

// One path and its expected outcome. A path that resolves and one that does not exist both leave
// the counter alone; only one that exists outside its root raises it, by 1.
struct ResolveCase {
  const char *vpath;
  const char *host;  // relative to the music folder, "." for itself; null: fails
  int counted;       // rise of the refusal counter
};

TEST_F(VfsTest, EveryLinkIsFollowedBeforeContainment) {
  add_link_tricks();
  // Publishing music2 as well shows that containment is judged against the root named first in the
  // path, not against all published folders.
  ASSERT_EQ(0, vidave_add_root("music2", t.music2.c_str()));
  // The last rows rise by 0 because nothing is there to refuse: the loop and the dangling link
  // have no end, and "/music/up/nosuch" is missing although its parent is already outside.
  // Containment is judged on where an existing path ends.
  const ResolveCase cases[] = {
      {"/music/sub-link", "sub", 0},
      {"/music/sub-link/b.txt", "sub/b.txt", 0},
      {"/music/file-link", "a.txt", 0},
      {"/music/self", ".", 0},
      {"/music/self/self/a.txt", "a.txt", 0},
      {"/music/root-abs/sub", "sub", 0},
      {"/music/sub/up", ".", 0},
      {"/music/sub/up/sub/up/a.txt", "a.txt", 0},
      {"/music/in-chain", ".", 0},
      // Out through the parent and straight back in is still inside.
      {"/music/up/music/a.txt", "a.txt", 0},
      {"/music/up", nullptr, 1},
      {"/music/up/music2", nullptr, 1},
      {"/music/up/music2/x.txt", nullptr, 1},
      {"/music/up-abs", nullptr, 1},
      {"/music/chain1", nullptr, 1},
      {"/music/chain1/song.mp3", nullptr, 1},
      {"/music/dotdot-sib", nullptr, 1},
      {"/music/sub/esc", nullptr, 1},
      {"/music/sub-link/esc", nullptr, 1},
      // The target lies in another published root: still outside this one.
      {"/music/sub/back", nullptr, 1},
      {"/music/sib-link", nullptr, 1},
      {"/music/sib-link/x.txt", nullptr, 1},
      {"/music/out-link", nullptr, 1},
      {"/music/out-link/passwd", nullptr, 1},
      {"/music/loop", nullptr, 0},
      {"/music/dangling", nullptr, 0},
      {"/music/sub-link/nosuch", nullptr, 0},
      {"/music/up/nosuch", nullptr, 0},
  };
  for (const ResolveCase &c : cases) {
    long long before = refused();
    vres r;
    int rc = vfs_resolve(c.vpath, &r);
    if (c.host) {
      ASSERT_EQ(0, rc) << c.vpath;
      // A "." stands for the music folder itself and must not be appended, because r.host is the
      // canonical path and never ends in "/.".
      std::string want = std::string(c.host) == "." ? t.music : t.music + "/" + c.host;
      EXPECT_EQ(want, r.host) << c.vpath;
      // The expected kind comes from the host's own stat of the target, so a link resolves to
      // VK_DIR or VK_FILE and not to a kind of its own.
      EXPECT_EQ(S_ISDIR(stat_of(want).st_mode) ? VK_DIR : VK_FILE, r.kind) << c.vpath;
    } else {
      EXPECT_EQ(-1, rc) << c.vpath;
      EXPECT_STREQ(kNoSuch, tw_error()) << c.vpath;
    }
    EXPECT_EQ(before + c.counted, refused()) << c.vpath;
  }
  // The sibling root reaches its own folder directly.
  EXPECT_EQ(t.music2 + "/x.txt", resolved("/music2/x.txt").host);
}

TEST_F(VfsTest, InsideComparesWholeSegments) {
  // These roots are filled by hand and never published, and their folders are not created: the
  // check works on the canonical text and is_file alone.
  tw_root folder{};
  snprintf(folder.real, sizeof folder.real, "/data/music");
  tw_root file{};
  snprintf(file.real, sizeof file.real, "/data/song.mp3");
  file.is_file = 1;
  // The top folder's path already ends in a slash, so the rule "the next byte must be a slash"
  // would wrongly reject "/etc/hosts", where the next byte is e. It needs its own handling.
  tw_root top{};
  snprintf(top.real, sizeof top.real, "/");
  struct {
    const tw_root *root;
    const char *canon;
    int want;
  } cases[] = {
      {&folder, "/data/music", 1},
      {&folder, "/data/music/a", 1},
      {&folder, "/data/music/a/b", 1},
      {&folder, "/data/music2", 0},
      {&folder, "/data/music2/a", 0},
      {&folder, "/data/musi", 0},
      {&folder, "/data", 0},
      {&folder, "/", 0},
      {&folder, "/etc", 0},
      {&file, "/data/song.mp3", 1},
      {&file, "/data/song.mp3/x", 0},
      {&file, "/data/song.mp3x", 0},
      {&top, "/", 1},
      {&top, "/etc/hosts", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, inside(c.canon, c.root)) << c.canon;
}

TEST_F(VfsTest, RootWhoseFolderIsDeletedLater) {
  TempDir d;
  std::string gone = d / "gone";
  make_dir(gone);
  write_file(gone + "/x", "x");
  ASSERT_EQ(0, vidave_add_root("gone", gone.c_str()));
  // The root stays configured after its folder is gone. Paths into it then fail as missing and
  // uncounted, and the listing of "/" leaves it out without failing.
  remove_tree(gone);
  long long before = refused();
  vres r;
  EXPECT_EQ(-1, vfs_resolve("/gone", &r));
  EXPECT_EQ(-1, vfs_resolve("/gone/x", &r));
  Entry e("/gone");
  EXPECT_EQ(-1, e.rc);
  EXPECT_STREQ(kNoSuch, tw_error());
  EXPECT_EQ(nullptr, e.e.name);
  Listing top(resolved("/"));
  ASSERT_EQ(0, top.rc);
  EXPECT_EQ(std::vector<std::string>{"music"}, top.names());
  EXPECT_EQ(before, refused());
}

TEST_F(VfsTest, RootWhoseFolderIsReplacedByALink) {
  TempDir d;
  std::string place = d / "place";
  make_dir(place);
  make_dir(d / "other");
  write_file(d / "other/x", "x");
  ASSERT_EQ(0, vidave_add_root("place", place.c_str()));
  // The root was recorded with this path as its real one. After the swap the same path
  // canonicalises to "other", which is outside the recorded place.
  ASSERT_EQ(0, rmdir(place.c_str()));
  make_link(d / "other", place);

  long long before = refused();
  vres r;
  EXPECT_EQ(-1, vfs_resolve("/place", &r));
  EXPECT_EQ(-1, vfs_resolve("/place/x", &r));
  // Two refusals: one for the root's own path and one for the file below it, both of which now end
  // in "other".
  EXPECT_EQ(before + 2, refused());
  // "/" still shows it, with the kind of what the link leads to.
  Listing top(resolved("/"));
  ASSERT_EQ(0, top.rc);
  const vent *p = top.find("place");
  ASSERT_NE(nullptr, p);
  // Roots are shown by what they lead to, so this one is a plain folder without a target, unlike a
  // link inside a folder, which is listed as FS_LINK.
  EXPECT_EQ(FS_DIR, p->kind);
  EXPECT_EQ(FS_DIR, p->tkind);
  EXPECT_EQ(nullptr, p->target);
  Entry e("/place/x");
  EXPECT_EQ(-1, e.rc);
}

// ===== The host's top folder as a root ======================================

TEST_F(VfsTest, RootOnTheHostTopFolder) {
  ASSERT_EQ(0, vidave_add_root("top", "/"));
  TempDir d;
  write_file(d / "f", "ff");
  make_link(d / "f", d / "f-link");
  make_link("/", d / "top-link");
  // The host may lack this file, so the checks that use it run only when it is there.
  const bool have_hosts = access("/etc/hosts", F_OK) == 0;
  if (have_hosts) make_link("/etc/hosts", d / "hosts-link");

  vres r = resolved("/top");
  EXPECT_EQ(VK_DIR, r.kind);
  EXPECT_EQ("/", std::string(r.host));
  // d.path begins with a slash, so it follows "/top" directly. As r.host is canonical, the
  // comparison below needs d.path itself to be free of links.
  r = resolved("/top" + d.path + "/f");
  EXPECT_EQ(VK_FILE, r.kind);
  EXPECT_EQ(d / "f", r.host);
  r = resolved("/top" + d.path + "/top-link");
  EXPECT_EQ("/", std::string(r.host));

  Listing l(resolved("/top" + d.path));
  ASSERT_EQ(0, l.rc);
  const vent *fl = l.find("f-link");
  ASSERT_NE(nullptr, fl);
  // A target is the root's name followed by the path below the root. With "/" as the root, the
  // slash between them must come out once, not twice or not at all.
  EXPECT_EQ("/top" + d.path + "/f", fl->target);
  const vent *tl = l.find("top-link");
  ASSERT_NE(nullptr, tl);
  // A link to the root itself shows the bare root name, without a slash at the end.
  EXPECT_EQ("/top", std::string(tl->target));
  if (have_hosts) {
    Entry e("/top" + d.path + "/hosts-link");
    ASSERT_EQ(0, e.rc);
    EXPECT_EQ(FS_LINK, e.e.kind);
    // The host's file may itself be a link, so the expected target is taken from its real path.
    EXPECT_EQ("/top" + real_of("/etc/hosts"), e.e.target);
  }
  Listing top(resolved("/"));
  EXPECT_NE(nullptr, top.find("top"));
}

// ===== Listings =============================================================

TEST_F(VfsTest, ListingShowsOnlyFramableObjectsInsideTheRoot) {
  Listing l(resolved("/music"));
  ASSERT_EQ(0, l.rc);
  // Sorted by bytes: the UTF-8 name's 0xc3 sorts after every ASCII byte.
  const std::vector<std::string> want = {
      ".hidden", "a.txt", "empty", "file-link", "h\xc3\xa9llo.txt", "q\"uote", "sub", "sub-link",
  };
  EXPECT_EQ(want, l.names());
  for (int i = 0; i < l.n; i++) {
    const vent &e = l.v[i];
    std::string path = t.music + "/" + e.name;
    struct stat self = lstat_of(path);
    struct stat to = stat_of(path);
    // Inode and device identify the listed object itself, which for a link is the link. Size and
    // time below are those of what it leads to.
    EXPECT_EQ(static_cast<uint64_t>(self.st_ino), e.ino) << e.name;
    EXPECT_EQ(static_cast<uint64_t>(self.st_dev), e.dev) << e.name;
    EXPECT_EQ(static_cast<int64_t>(to.st_size), e.size) << e.name;
    EXPECT_EQ(static_cast<int64_t>(to.st_mtime), e.mtime) << e.name;
    EXPECT_EQ(S_ISDIR(to.st_mode) ? FS_DIR : FS_FILE, e.tkind) << e.name;
    if (S_ISLNK(self.st_mode)) {
      EXPECT_EQ(FS_LINK, e.kind) << e.name;
      EXPECT_NE(nullptr, e.target) << e.name;
    } else {
      // Without a link there is one object only, so both kinds agree and no target text is kept.
      EXPECT_EQ(e.tkind, e.kind) << e.name;
      EXPECT_EQ(nullptr, e.target) << e.name;
    }
  }
  EXPECT_EQ("/music/sub", std::string(l.find("sub-link")->target));
  EXPECT_EQ("/music/a.txt", std::string(l.find("file-link")->target));
}

TEST_F(VfsTest, SortsByUnsignedBytes) {
  TempDir d;
  // Compared as signed chars, 0xc3 would be negative and sort before every letter; as an unsigned
  // byte it belongs last. Capitals come before small letters for the same reason of byte value.
  for (const char *n : {"b", "A", "a", ".hidden", "\xc3\xa9", "z", "B"}) write_file(d / n, "");
  ASSERT_EQ(0, vidave_add_root("s", d.path.c_str()));
  Listing l(resolved("/s"));
  ASSERT_EQ(0, l.rc);
  EXPECT_EQ((std::vector<std::string>{".hidden", "A", "B", "a", "b", "z", "\xc3\xa9"}), l.names());
}

TEST_F(VfsTest, EmptyFolderAndWrongKinds) {
  TempDir d;
  ASSERT_EQ(0, vidave_add_root("empty", d.path.c_str()));
  {
    Listing l(resolved("/empty"));
    EXPECT_EQ(0, l.rc);
    EXPECT_EQ(0, l.n);
    // An empty folder is a success with no array at all, so callers must go by rc and n and not
    // take a null v for a failure.
    EXPECT_EQ(nullptr, l.v);
  }
  {
    Listing l(resolved("/music/a.txt"));
    EXPECT_EQ(-1, l.rc);
    EXPECT_STREQ("Not a directory.", tw_error());
    // A failed call also leaves null and 0, which is what lets the destructor release any Listing
    // without looking at rc.
    EXPECT_EQ(nullptr, l.v);
    EXPECT_EQ(0, l.n);
  }
  // A folder that vanishes between resolution and listing.
  vres r = resolved("/empty");
  ASSERT_EQ(0, rmdir(d.path.c_str()));
  Listing l(r);
  EXPECT_EQ(-1, l.rc);
  EXPECT_STREQ(kNoSuch, tw_error());
  EXPECT_EQ(nullptr, l.v);
  EXPECT_EQ(0, l.n);
  // Puts the folder back, so that d ends with its path in place.
  ASSERT_EQ(0, mkdir(d.path.c_str(), 0755));
  vfs_free(nullptr, 0);
}

TEST_F(VfsTest, VirtualRootListsExistingRootsByName) {
  TempDir d;
  make_dir(d / "b");
  make_dir(d / "gone");
  ASSERT_EQ(0, vidave_add_root("b", (d / "b").c_str()));
  ASSERT_EQ(0, vidave_add_root("Z", t.song.c_str()));
  ASSERT_EQ(0, vidave_add_root("gone", (d / "gone").c_str()));
  remove_tree(d / "gone");
  Listing l(resolved("/"));
  ASSERT_EQ(0, l.rc);
  // The order is by byte, not by when the roots were added: Z is 0x5a and b is 0x62. The deleted
  // root is missing.
  EXPECT_EQ((std::vector<std::string>{"Z", "b", "music"}), l.names());
  const vent *z = l.find("Z");
  EXPECT_EQ(FS_FILE, z->kind);
  EXPECT_EQ(FS_FILE, z->tkind);
  EXPECT_EQ(1000, z->size);
  EXPECT_EQ(static_cast<uint64_t>(stat_of(t.song).st_ino), z->ino);
  EXPECT_EQ(FS_DIR, l.find("music")->kind);
  EXPECT_EQ(expected_long("Z", stat_of(t.song), stat_of(t.song)), line(*z, VF_LIST));

  // With no roots configured, "/" still resolves and lists as an empty folder, not as an error.
  tw_cfg_reset();
  Listing none(resolved("/"));
  EXPECT_EQ(0, none.rc);
  EXPECT_EQ(0, none.n);
}

TEST_F(VfsTest, ListingStopsAtTheEntryCap) {
  TempDir d;
  // Seven more than the cap, so that a listing without the cap would give a different count.
  const int total = VENT_MAX + 7;
  make_files(d.path, total);
  ASSERT_EQ(0, vidave_add_root("many", d.path.c_str()));
  // The first VENT_MAX names in the host's reading order.
  std::vector<std::string> first;
  DIR *dir = opendir(d.path.c_str());
  ASSERT_NE(nullptr, dir);
  while (dirent *de = readdir(dir)) {
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
    // Collects only up to the cap, then sorts. The cap cuts in reading order before sorting, so
    // the seven names left out are the last ones read and not the last by name. This relies on the
    // unchanged folder being read in the same order twice.
    if (first.size() < static_cast<size_t>(VENT_MAX)) first.push_back(de->d_name);
  }
  closedir(dir);
  std::sort(first.begin(), first.end());
  Listing l(resolved("/many"));
  ASSERT_EQ(0, l.rc);
  ASSERT_EQ(VENT_MAX, l.n);
  EXPECT_EQ(first, l.names());
}

// A listing of names only, as NLST reads it.
struct NameListing {
  vent *v = nullptr;
  int n = -1;
  int rc;
  // Starts from the same marker values as Listing, and vfs_free releases the result of either
  // call.
  explicit NameListing(const vres &dir) { rc = vfs_list_names(&dir, &v, &n); }
  ~NameListing() { vfs_free(v, n); }
  NameListing(const NameListing &) = delete;
  NameListing &operator=(const NameListing &) = delete;
};

// Listing names only leaves out exactly what the full listing leaves out
// (CR and LF names, FIFOs, sockets, dangling links and links that leave the
// root) and shows links in full; regular files and folders carry only their
// kind, unless the folder read does not tell it.
TEST_F(VfsTest, NameListingKeepsTheListingRules) {
  add_link_tricks();
  ASSERT_EQ(0, vidave_add_root(nullptr, t.song.c_str()));
  for (const char *vpath : {"/music", "/music/sub", "/"}) {
    Listing full(resolved(vpath));
    ASSERT_EQ(0, full.rc);
    // With 1, the folder read is made to report no entry types, so that the kind has to come from
    // a status call instead.
    for (int unknown : {0, 1}) {
      tw_test_dirent_unknown = unknown;
      NameListing names(resolved(vpath));
      // Switched back at once, before any assertion can leave the test, or later listings would
      // run with it too.
      tw_test_dirent_unknown = 0;
      ASSERT_EQ(0, names.rc);
      ASSERT_EQ(full.n, names.n) << vpath;
      for (int i = 0; i < full.n; i++) {
        const vent &f = full.v[i];
        const vent &e = names.v[i];
        ASSERT_STREQ(f.name, e.name) << vpath;
        EXPECT_EQ(f.kind, e.kind) << e.name;
        EXPECT_EQ(f.tkind, e.tkind) << e.name;
        // The virtual root, links and entries of unknown kind take the status.
        const bool status = vpath[1] == '\0' || f.kind == FS_LINK || unknown;
        EXPECT_EQ(status ? f.size : 0, e.size) << e.name;
        EXPECT_EQ(status ? f.mtime : 0, e.mtime) << e.name;
        EXPECT_EQ(status ? f.ino : 0, e.ino) << e.name;
        EXPECT_EQ(status ? f.dev : 0, e.dev) << e.name;
        // EXPECT_STREQ takes two null pointers as equal, so this also covers entries without a
        // target.
        EXPECT_STREQ(f.target, e.target) << e.name;
        EXPECT_EQ(line(f, VF_NAME), line(e, VF_NAME));
      }
    }
  }
}

// A folder that may be read but not searched lists no entry, names only or
// not: no status can be taken in it. The listings run in a child process
// without the privileges that would let root search it all the same.
TEST_F(VfsTest, FolderThatCannotBeSearchedListsNoEntry) {
  TempDir d;
  // The child may run as another user and has to pass through this folder to reach "f", so it is
  // opened for searching by everyone.
  ASSERT_EQ(0, chmod(d.path.c_str(), 0755));
  make_dir(d / "f");
  write_file(d / "f/file", "x");
  make_dir(d / "f/sub");
  ASSERT_EQ(0, vidave_add_root("f", (d / "f").c_str()));
  // Read permission without search permission: the names can be read, but no status can be taken
  // of anything inside.
  ASSERT_EQ(0, chmod((d / "f").c_str(), 0444));
  // Giving up root cannot be undone within a process, so a child does it and the parent keeps the
  // rights it needs to clean up. The child reports by exit code, since gtest failures recorded
  // there would not reach the parent.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group must go first: once setuid has given up root, setgid would no longer be allowed. A
    // user who is not root is already unprivileged and skips both.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    vres r;
    // Resolving "/f" only needs search permission on the folders above it, so this succeeds and
    // the listing is what gets tested.
    if (vfs_resolve("/f", &r) != 0) _exit(3);
    vent *v;
    int n;
    if (vfs_list(&r, &v, &n) != 0 || n != 0) _exit(4);
    vfs_free(v, n);
    if (vfs_list_names(&r, &v, &n) != 0 || n != 0) _exit(5);
    vfs_free(v, n);
    // _exit skips destructors and exit handlers, so the child does not remove the folders the
    // parent still uses.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // Permissions are restored before the child's result is judged, so that the folder can be
  // emptied even when an assertion below ends the test.
  ASSERT_EQ(0, chmod((d / "f").c_str(), 0755));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "2: no unprivileged user, 3: not resolved, "
                                       "4: full listing, 5: name listing not empty";
}

// Names chosen to meet every branch of the sort: a long shared prefix,
// names that are prefixes of others, names equal in their first bytes after
// the shared prefix and different further on, and bytes of 0x80 and above.
std::vector<std::string> tricky_names(unsigned seed, int count) {
  // After the shared "p", the names "pabcdefgh", "pabcdefghi" and "pabcdefgh0" agree in the next
  // eight bytes or end with them, so only a comparison beyond those eight can order them.
  // "pabcdefg" ends one byte earlier, and "pabcdefgi" differs in the eighth.
  std::vector<std::string> out = {"p",
                                  "pa",
                                  "pab",
                                  "pabcdefgh",
                                  "pabcdefghi",
                                  "pabcdefgh0",
                                  "pabcdefgi",
                                  "pabcdefg",
                                  "p\x7f",
                                  "p\x80",
                                  "p\xff",
                                  "p\xff\xff",
                                  "p\x01",
                                  "pabcdefghabcdefgh1",
                                  "pabcdefghabcdefgh"};
  std::set<std::string> seen(out.begin(), out.end());
  // Few different bytes make long common beginnings likely. None is a slash, CR or LF, so every
  // name can be a file and is listed.
  const char alphabet[] = "ab\x01\x7f\x80\xff.-0";
  while (static_cast<int>(out.size()) < count) {
    // A fixed arithmetic sequence, so the same seed gives the same names on every run. The
    // unsigned product wraps by definition, and the upper bits are used because the low ones
    // repeat after a short period.
    seed = seed * 1103515245u + 12345u;
    std::string name = "p";
    // Lengths from 1 to 24 bytes, so that names end before, inside and after
    // the eight bytes that follow the shared prefix.
    const unsigned len = 1 + (seed >> 16) % 24;
    for (unsigned i = 0; i < len; i++) {
      seed = seed * 1103515245u + 12345u;
      // The -1 leaves out the string's terminating zero, which cannot be part of a file name.
      name += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    // A repeated name is dropped and the loop draws again, so the result holds exactly count
    // different names, or the fixed ones above when count is smaller than their number.
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

TEST_F(VfsTest, SortFollowsTheByteOrderOfEveryName) {
  // Runs once with only "p" in common and once with "shared-prefix-p", so the part that tells
  // names apart starts at byte 1 and then at byte 15.
  for (const std::string &prefix : {std::string(), std::string("shared-prefix-")}) {
    TempDir d;
    std::vector<std::string> want;
    for (const std::string &n : tricky_names(7, 600)) {
      want.push_back(prefix + n);
      write_file(d / want.back(), "");
    }
    // std::string compares chars as unsigned bytes, which is the order the listing promises.
    std::sort(want.begin(), want.end());
    ASSERT_EQ(0, vidave_add_root("t", d.path.c_str()));
    Listing l(resolved("/t"));
    ASSERT_EQ(0, l.rc);
    EXPECT_EQ(want, l.names()) << prefix;
    NameListing names(resolved("/t"));
    ASSERT_EQ(0, names.rc);
    ASSERT_EQ(l.n, names.n);
    for (int i = 0; i < l.n; i++) EXPECT_STREQ(l.v[i].name, names.v[i].name);
    // The next round uses the name "t" again for another folder, and this round's folder goes away
    // with d.
    ASSERT_EQ(0, vidave_remove_root("t"));
  }
}

// A listing's lines, written with the lengths the listing keeps, are the
// lines vfs_fmt writes for the same entries, in every format and for every
// name length up to the longest segment (whose length fills its byte).
TEST_F(VfsTest, ListedLinesMatchTheirEntriesLines) {
  TempDir d;
  std::vector<std::string> want;
  for (size_t len : {size_t{1}, size_t{8}, size_t{9}, size_t{127}, size_t{128},
                     size_t{TW_SEG_MAX - 1}, size_t{TW_SEG_MAX}}) {
    for (char c : {'a', 'z'}) {
      want.push_back(std::string(len, c));
      // The sizes vary with the name length (8 gives 1 byte, 9 gives 2), so a line that took its
      // numbers from another entry would usually show.
      write_file(d / want.back(), std::string(len % 7, 'x'));
    }
  }
  make_dir(d / "folder");
  // A relative target: it counts from the folder that holds the link, and the listing shows it as
  // a path from the root's name.
  make_link("folder", d / "link");
  want.push_back("folder");
  want.push_back("link");
  std::sort(want.begin(), want.end());
  ASSERT_EQ(0, vidave_add_root("t", d.path.c_str()));
  Listing l(resolved("/t"));
  ASSERT_EQ(0, l.rc);
  EXPECT_EQ(want, l.names());
  for (int i = 0; i < l.n; i++) {
    for (int fmt : {VF_LIST, VF_FACTS, VF_NAME}) {
      tw_buf b{};
      // line() goes through vfs_fmt, which takes any entry. This call uses the lengths kept by the
      // listing, so it may only be given entries that came from one.
      vfs_fmt_listed(&l.v[i], fmt, MF_ALL, kNow, &b);
      EXPECT_EQ(line(l.v[i], fmt), std::string(b.p, b.n)) << l.v[i].name << " " << fmt;
      tw_buf_free(&b);
    }
  }
}

// Without memory for the sort keys, the listing is sorted all the same: the
// first failed allocation that still gives every name is that of the keys.
TEST_F(VfsTest, SortWithoutMemoryForItsKeysKeepsTheOrder) {
  TempDir d;
  std::vector<std::string> want = tricky_names(11, 150);
  for (const std::string &n : want) write_file(d / n, "");
  std::sort(want.begin(), want.end());
  ASSERT_EQ(0, vidave_add_root("t", d.path.c_str()));
  vres r = resolved("/t");
  bool whole = false;
  for (int skip = 0; skip < 400 && !whole; skip++) {
    // Lets skip allocations succeed and fails the next. The switch is turned off right after the
    // listing, so the strings the test builds are not hit.
    tw_test_fail_alloc(skip, 0);
    Listing l(r);
    tw_test_fail_alloc(-1, 0);
    // When the failure falls on an entry, that name or the rest is missing and the loop goes on.
    // The first complete result therefore comes from the round in which the failed allocation was
    // not needed for a name.
    whole = l.rc == 0 && l.n == static_cast<int>(want.size());
    if (whole) {
      EXPECT_EQ(want, l.names()) << skip;
    }
  }
  EXPECT_TRUE(whole);
}

// ===== Containment through listings and entries =============================

TEST_F(VfsTest, FolderReachedThroughALinkListsOnlyWhatStaysInside) {
  add_link_tricks();
  ASSERT_EQ(0, vidave_add_root("music2", t.music2.c_str()));
  long long before = refused();
  vres r = resolved("/music/sub-link");
  EXPECT_EQ(t.music + "/sub", r.host);
  Listing l(r);
  ASSERT_EQ(0, l.rc);
  // sub also holds esc and back, but both lead outside the music folder and are left out. "up"
  // stays, because it ends at the root's own folder.
  EXPECT_EQ((std::vector<std::string>{"b.txt", "up"}), l.names());
  EXPECT_EQ("/music", std::string(l.find("up")->target));

  Listing top(resolved("/music"));
  ASSERT_EQ(0, top.rc);
  for (const char *gone : {"up", "up-abs", "chain1", "chain2", "chain3", "dotdot-sib", "loop",
                           "out-link", "sib-link", "dangling"})
    EXPECT_EQ(nullptr, top.find(gone)) << gone;
  for (const char *kept : {"self", "root-abs", "in-chain", "chain-mid"}) {
    const vent *e = top.find(kept);
    ASSERT_NE(nullptr, e) << kept;
    EXPECT_EQ(FS_LINK, e->kind);
    EXPECT_EQ(FS_DIR, e->tkind);
    // The target shown is where the whole chain ends, written as a client path, and not the text
    // stored in the link. So "." and an absolute host path both appear as "/music".
    EXPECT_EQ("/music", std::string(e->target)) << kept;
  }
  // Leaving links out of a listing is not a refused path.
  EXPECT_EQ(before, refused());
}

// Links whose targets climb with ".." out of a root deep below the top
// folder and back are listed with the same targets, kinds and status
// whether the listing starts where the folder's walk ended (as LIST does)
// or from its canonical path, within the folders a walk keeps and past
// them; those that climb out and stay out are left out, uncounted.
TEST_F(VfsTest, ClimbingLinksAreListedByWhereTheyLead) {
  // Hides the fixture member of the same name: in this test t is a bare temporary folder and not
  // the music tree.
  TempDir t;
  constexpr int kDepth = 31;
  const std::string root = make_deep_root(t.path, kDepth);
  make_dir(root + "/files");
  write_file(root + "/files/f", "file");
  make_dir(root + "/list");
  make_dir(root + "/../elsewhere");
  write_file(root + "/../elsewhere/f", "outside");
  const std::string list = root + "/list";
  // The targets below climb exactly as many levels as a walk keeps, and two more, to test both
  // sides of that limit.
  const int k = FS_KEPT_MAX;
  const struct {
    const char *name;
    std::string target;
    const char *shown;  // the target listed, or null when the link is left out
  } links[] = {
      {"out-and-back", "../../root/files/f", "/deep/files/f"},
      {"out-and-away", "../../elsewhere/f", nullptr},
      {"kept", times(k, "../") + last_segments(list, k) + "/../files/f", "/deep/files/f"},
      {"past-kept", times(k + 2, "../") + last_segments(list, k + 2) + "/../files", "/deep/files"},
      {"via-top", times(kDepth + 3, "../") + root.substr(1) + "/files/f", "/deep/files/f"},
      {"to-top", times(kDepth + 3, "../"), nullptr},
      {"the-root", "../../root", "/deep"},
  };
  for (const auto &l : links) make_link(l.target, list + "/" + l.name);
  ASSERT_EQ(vidave_add_root("deep", root.c_str()), 0);
  const long long refused_before = refused();
  vres dir;
  fs_found end;
  // Besides the resolved folder this returns the place where the walk ended, which the next call
  // starts from.
  ASSERT_EQ(vfs_resolve_found("/deep/list", &dir, &end), 0);
  vent *found_v = nullptr;
  int found_n = 0;
  ASSERT_EQ(vfs_list_found(&dir, &end, false, &found_v, &found_n), 0);
  // Released only after the listing has used it. The second listing starts from the path in dir
  // alone.
  fs_found_let_go(&end);
  Listing by_path(dir);
  ASSERT_EQ(by_path.rc, 0);
  // The list folder holds nothing but these links. With equal counts, and each shown link found in
  // both, the two listings have the same entries.
  ASSERT_EQ(found_n, by_path.n);
  for (const auto &l : links) {
    SCOPED_TRACE(l.name);
    const vent *e = by_path.find(l.name);
    ASSERT_EQ(e != nullptr, l.shown != nullptr);
    if (!e) continue;
    EXPECT_EQ(e->kind, FS_LINK);
    EXPECT_STREQ(e->target, l.shown);
    const struct stat to = stat_of(list + "/" + l.name);
    EXPECT_EQ(e->tkind, S_ISDIR(to.st_mode) ? FS_DIR : FS_FILE);
    EXPECT_EQ(e->size, static_cast<int64_t>(to.st_size));
    // Ends at found_v + found_n when the name is missing, so this is checked before the entry is
    // read.
    const vent *same = std::find_if(found_v, found_v + found_n,
                                    [&](const vent &v) { return strcmp(v.name, l.name) == 0; });
    ASSERT_NE(same, found_v + found_n);
    EXPECT_STREQ(same->target, e->target);
    EXPECT_EQ(same->tkind, e->tkind);
    EXPECT_EQ(same->size, e->size);
    EXPECT_EQ(same->mtime, e->mtime);
    EXPECT_EQ(same->ino, e->ino);
  }
  vfs_free(found_v, found_n);
  EXPECT_EQ(refused(), refused_before);
  ASSERT_EQ(vidave_remove_root("deep"), 0);
}

// One path, the entry it must give and the rise of the refusal counter. A null target means that
// the entry must have none.
struct EntryCase {
  const char *vpath;
  int kind;  // FS_* of the entry; -1: no entry
  const char *target;
  int counted;
};

// vfs_entry describes the last segment itself and follows only the folders before it. That is why
// a link inside the root gives FS_LINK here, where vfs_resolve gives the kind of its target.
TEST_F(VfsTest, EntryByPathAppliesTheListingRules) {
  add_link_tricks();
  ASSERT_EQ(0, vidave_add_root("music2", t.music2.c_str()));
  ASSERT_EQ(0, vidave_add_root(nullptr, t.song.c_str()));
  const EntryCase cases[] = {
      {"/music", FS_DIR, nullptr, 0},
      {"/song.mp3", FS_FILE, nullptr, 0},
      {"/music/a.txt", FS_FILE, nullptr, 0},
      {"/music/sub", FS_DIR, nullptr, 0},
      {"/music/sub-link", FS_LINK, "/music/sub", 0},
      {"/music/sub-link/b.txt", FS_FILE, nullptr, 0},
      {"/music/sub-link/up", FS_LINK, "/music", 0},
      {"/music/self", FS_LINK, "/music", 0},
      {"/music/sub/up/file-link", FS_LINK, "/music/a.txt", 0},
      {"/music/.hidden", FS_FILE, nullptr, 0},
      {"/nosuch", -1, nullptr, 0},
      {"/music/nosuch", -1, nullptr, 0},
      {"/music/fifo", -1, nullptr, 0},
      {"/music/sock", -1, nullptr, 0},
      {"/music/dangling", -1, nullptr, 0},
      {"/music/loop", -1, nullptr, 0},
      {"/music/cr\rname", -1, nullptr, 0},
      {"/music/lf\nname", -1, nullptr, 0},
      {"/music/a.txt/x", -1, nullptr, 0},
      {"/song.mp3/x", -1, nullptr, 0},
      // A link that leaves the root is no entry, and is not counted ...
      {"/music/out-link", -1, nullptr, 0},
      {"/music/up", -1, nullptr, 0},
      {"/music/chain1", -1, nullptr, 0},
      {"/music/sub/back", -1, nullptr, 0},
      {"/music/sib-link", -1, nullptr, 0},
      // ... but a parent that leaves it is a refused path.
      {"/music/out-link/hosts", -1, nullptr, 1},
      {"/music/sib-link/x.txt", -1, nullptr, 1},
      {"/music/up/music2", -1, nullptr, 1},
      {"/music/chain1/music", -1, nullptr, 1},
      {"/music/sub/esc/x", -1, nullptr, 1},
  };
  for (const EntryCase &c : cases) {
    long long before = refused();
    Entry e(c.vpath);
    if (c.kind >= 0) {
      ASSERT_EQ(0, e.rc) << c.vpath;
      EXPECT_EQ(c.kind, e.e.kind) << c.vpath;
      // The name is the last segment as the client wrote it, even when the folders before it were
      // reached through links: "/music/sub/up/file-link" is still "file-link".
      EXPECT_STREQ(strrchr(c.vpath, '/') + 1, e.e.name) << c.vpath;
      if (c.target) {
        ASSERT_NE(nullptr, e.e.target) << c.vpath;
        EXPECT_STREQ(c.target, e.e.target) << c.vpath;
      } else {
        EXPECT_EQ(nullptr, e.e.target) << c.vpath;
      }
    } else {
      EXPECT_EQ(-1, e.rc) << c.vpath;
      EXPECT_STREQ(kNoSuch, tw_error()) << c.vpath;
      // Both texts must be null after a failure, since the destructor of Entry frees them
      // regardless of rc.
      EXPECT_EQ(nullptr, e.e.name) << c.vpath;
      EXPECT_EQ(nullptr, e.e.target) << c.vpath;
    }
    EXPECT_EQ(before + c.counted, refused()) << c.vpath;
  }
  // These have no parent folder and name to look up, so they fail with a message of their own and
  // not with the one for missing paths.
  for (const char *p : {"/", "", "music/a.txt"}) {
    Entry e(p);
    EXPECT_EQ(-1, e.rc) << p;
    EXPECT_STREQ("not an entry", tw_error()) << p;
  }
  // Uses a bare record, because Entry takes a std::string and that cannot be made from null.
  // Nothing is left to free after the failure.
  vent e;
  EXPECT_EQ(-1, vfs_entry(nullptr, &e));
  EXPECT_STREQ("not an entry", tw_error());
  EXPECT_EQ(nullptr, e.name);
}

TEST_F(VfsTest, LinkWhoseTargetCannotBeFramedIsHidden) {
  // The links themselves have plain names, but the LIST line prints their targets. This one would
  // end the line early and make its second half look like a reply line of the server.
  const std::string forged = "x\r\n213 End of status";
  write_file(t.music + "/" + forged, "f");
  make_dir(t.music + "/d\nx");
  write_file(t.music + "/d\nx/f", "f");
  make_link(forged, t.music + "/evil");
  make_link("d\nx", t.music + "/evil-dir");
  // Here only a folder in the middle of the target has the line break, so checking the last
  // segment alone would miss it.
  make_link("d\nx/f", t.music + "/evil-deep");
  make_link("sub", t.music + "/fine");

  Listing l(resolved("/music"));
  ASSERT_EQ(0, l.rc);
  for (const char *n : {"evil", "evil-dir", "evil-deep"}) {
    EXPECT_EQ(nullptr, l.find(n)) << n;
    Entry e(std::string("/music/") + n);
    EXPECT_EQ(-1, e.rc) << n;
    EXPECT_STREQ(kNoSuch, tw_error());
  }
  EXPECT_NE(nullptr, l.find("fine"));
  // Every line of every format holds exactly one CR LF, at its end.
  for (int fmt : {VF_LIST, VF_FACTS, VF_NAME}) {
    for (int i = 0; i < l.n; i++) {
      std::string s = line(l.v[i], fmt);
      // The first CR or LF must be the second byte from the end: in "a.txt\r\n" that is position 5
      // of 7 bytes. An earlier one would split the line.
      EXPECT_EQ(s.size() - 2, s.find_first_of("\r\n")) << s;
    }
  }
}

// ===== Line formats =========================================================

TEST_F(VfsTest, LongLinesByteForByte) {
  Listing l(resolved("/music"));
  ASSERT_EQ(0, l.rc);
  for (int i = 0; i < l.n; i++) {
    const vent &e = l.v[i];
    std::string path = t.music + "/" + e.name;
    struct stat self = lstat_of(path);
    std::string target = e.target ? e.target : "";
    EXPECT_EQ(expected_long(e.name, self, stat_of(path), target), line(e, VF_LIST)) << e.name;
  }
  // Spelled out once: a link to a folder keeps the link's mode and count.
  struct stat sub = stat_of(t.music + "/sub");
  EXPECT_EQ("lrwxrwxrwx    1 ftp      ftp      " + pad_left(std::to_string(sub.st_size), 8) + " " +
                list_time(sub.st_mtime) + " sub-link -> /music/sub\r\n",
            line(*l.find("sub-link"), VF_LIST));
  // Every format value other than the facts and the bare name is LIST.
  for (int fmt : {-1, 3, 99}) EXPECT_EQ(line(l.v[0], VF_LIST), line(l.v[0], fmt));
}

TEST_F(VfsTest, FactsLinesByteForByte) {
  Listing l(resolved("/music"));
  ASSERT_EQ(0, l.rc);
  for (int i = 0; i < l.n; i++) {
    const vent &e = l.v[i];
    std::string path = t.music + "/" + e.name;
    EXPECT_EQ(expected_facts(e.name, lstat_of(path), stat_of(path)), line(e, VF_FACTS)) << e.name;
    EXPECT_EQ(std::string(e.name) + "\r\n", line(e, VF_NAME));
    // With no facts chosen, the space that separates facts from name is still written.
    EXPECT_EQ(" " + std::string(e.name) + "\r\n", line(e, VF_FACTS, 0));
  }
  const vent &a = *l.find("a.txt");
  struct stat st = lstat_of(t.music + "/a.txt");
  EXPECT_EQ("type=file;size=6;modify=" + utc14(st.st_mtime) + ";perm=r;unique=" + hex(st.st_dev) +
                "g" + hex(st.st_ino) + "; a.txt\r\n",
            line(a, VF_FACTS));
  // The order is fixed whatever bits are chosen.
  EXPECT_EQ("type=file;perm=r; a.txt\r\n", line(a, VF_FACTS, MF_PERM | MF_TYPE));
  EXPECT_EQ("size=6;unique=" + hex(st.st_dev) + "g" + hex(st.st_ino) + "; a.txt\r\n",
            line(a, VF_FACTS, MF_UNIQUE | MF_SIZE));
  const vent &link = *l.find("sub-link");
  // The type is that of the link, while the size label and perm are those of the folder behind it.
  EXPECT_EQ("type=OS.unix=slink:;sizd=" + std::to_string(stat_of(t.music + "/sub").st_size) +
                ";perm=el; sub-link\r\n",
            line(link, VF_FACTS, MF_TYPE | MF_SIZE | MF_PERM));
}

TEST(VfsFormat, ValuesTheHostDoesNotGiveDirectly) {
  // An array and not a literal, because the name field is a pointer to writable chars. Nothing
  // frees it here.
  char name[] = "n";
  vent e{};
  e.name = name;
  e.kind = FS_FILE;
  e.tkind = FS_FILE;
  // A negative size is shown as 0 in both formats.
  e.size = -5;
  e.mtime = 0;
  // Device and inode are written in hexadecimal with a g between them, so abcdef and 0 give
  // "abcdefg0". As g is no hexadecimal digit, the two numbers cannot run together.
  e.dev = 0xabcdef;
  e.ino = 0;
  EXPECT_EQ("type=file;size=0;modify=19700101000000;perm=r;unique=abcdefg0; n\r\n",
            line(e, VF_FACTS));
  std::string l = line(e, VF_LIST, MF_ALL, 0);
  EXPECT_EQ(0u, l.find("-r--r--r--    1 ftp      ftp             0 ")) << l;
  e.size = 123456789012LL;
  l = line(e, VF_LIST, MF_ALL, 0);
  // Twelve digits do not fit the column of eight: the number is written whole and moves the rest
  // of the line to the right.
  EXPECT_NE(std::string::npos, l.find(" ftp      123456789012 ")) << l;
  // A link record without a target shows no arrow.
  e.kind = FS_LINK;
  l = line(e, VF_LIST);
  EXPECT_EQ(0u, l.find("lrwxrwxrwx    1 "));
  EXPECT_EQ(std::string::npos, l.find("->"));
  // Appends go after what the buffer already holds.
  tw_buf b{};
  tw_buf_str(&b, "x");
  vfs_fmt(&e, VF_NAME, 0, 0, &b);
  EXPECT_EQ("xn\r\n", std::string(b.p, b.n));
  tw_buf_free(&b);
}

// The line writers give the bytes of the printf forms of both lines, for
// every width of the numbers and every kind.
TEST(VfsFormat, WritersMatchThePrintfForms) {
  char name[] = "some name";
  char target[] = "/music/sub";
  // Includes both sides of the column width, 99999999 filling its eight places and 100000000
  // needing a ninth, and both ends of the 64-bit range.
  const long long sizes[] = {0,        1,         9,         10,        9999999, 12345678,
                             99999999, 100000000, 1LL << 40, INT64_MAX, -1,      INT64_MIN};
  const unsigned long long ids[] = {0, 1, 0xf, 0x10, 0xabcdef, 1ULL << 63, UINT64_MAX};
  // The last two are the final second of the year 9999 in UTC and the one after it, where the year
  // needs a fifth digit. -5 lies before 1970.
  const long long times[] = {0,           kNow, kNow - 60,      kNow - 200LL * 86400,
                             kNow + 7200, -5,   253402300799LL, 253402300800LL};
  const int kinds[][2] = {
      {FS_FILE, FS_FILE}, {FS_DIR, FS_DIR}, {FS_LINK, FS_FILE}, {FS_LINK, FS_DIR}};
  for (const auto &k : kinds) {
    for (long long size : sizes) {
      for (long long t : times) {
        for (unsigned long long id : ids) {
          vent e{};
          e.name = name;
          e.kind = k[0];
          e.tkind = k[1];
          e.size = size;
          e.mtime = t;
          e.dev = id;
          // The complement keeps the two numbers different in every case and pairs short ones with
          // long ones: a device of 0 goes with an inode of sixteen f digits.
          e.ino = ~id;
          e.target = k[0] == FS_LINK ? target : nullptr;
          const long long shown = size < 0 ? 0 : size;
          const bool dir = k[1] == FS_DIR;
          char tm[TW_TIME_TEXT], mdtm[TW_TIME_TEXT], want[512];
          // The texts for the two times come from the shared formatters, so this test checks how
          // the writers place them and not the dates.
          tw_fmt_list_time(t, kNow, tm);
          tw_fmt_mdtm(t, mdtm);
          // The link is tested before dir, since dir describes the target. Likewise only a real
          // folder gets the count 2, and a link to one gets 1.
          snprintf(want, sizeof want, "%s %4d %-8s %-8s %8lld %s %s%s%s\r\n",
                   k[0] == FS_LINK ? "lrwxrwxrwx"
                   : dir           ? "dr-xr-xr-x"
                                   : "-r--r--r--",
                   k[0] == FS_DIR ? 2 : 1, "ftp", "ftp", shown, tm, name, e.target ? " -> " : "",
                   e.target ? target : "");
          ASSERT_EQ(want, line(e, VF_LIST, MF_ALL, kNow)) << size << " " << t;
          snprintf(want, sizeof want, "%s%s=%lld;modify=%s;%sunique=%llxg%llx; %s\r\n",
                   k[0] == FS_LINK ? "type=OS.unix=slink:;"
                   : dir           ? "type=dir;"
                                   : "type=file;",
                   dir ? "sizd" : "size", shown, mdtm, dir ? "perm=el;" : "perm=r;", id, ~id, name);
          ASSERT_EQ(want, line(e, VF_FACTS)) << size << " " << id;
        }
      }
    }
  }
}

TEST(VfsFormat, BlocksRoundUpPerEntry) {
  vent v[5] = {};
  const long long sizes[] = {0, 1, 1024, 1025, -5};
  for (int i = 0; i < 5; i++) v[i].size = sizes[i];
  // Each size is rounded up to 1024 bytes before adding: 0 + 1 + 1 + 2, and the negative size
  // counts as 0. Rounding the sum of 2050 bytes instead would give 3.
  EXPECT_EQ(4, vfs_blocks(v, 5));
  EXPECT_EQ(0, vfs_blocks(v, 0));
  EXPECT_EQ(0, vfs_blocks(v, -1));
  EXPECT_EQ(0, vfs_blocks(nullptr, 0));
  v[0].size = 1LL << 40;
  v[1].size = (1LL << 40) + 1;
  // 2^40 bytes are 2^30 blocks and one byte more needs another, so the sum is 2^31 + 1, which is
  // past what a signed 32-bit int can hold.
  EXPECT_EQ((1LL << 31) + 1, vfs_blocks(v, 2));
}

// ===== Out of memory ========================================================

// Fails the Nth allocation of a listing for every N in turn: each outcome
// is a clean, sorted listing of what could be kept, and nothing leaks.
TEST_F(VfsTest, ListingSurvivesEveryFailedAllocation) {
  TempDir d;
  make_files(d.path, 100);
  // The link brings the full listing to 101 entries, and adds the allocation of a target text to
  // those that can fail.
  make_link("f0000000", d / "link");
  ASSERT_EQ(0, vidave_add_root("m", d.path.c_str()));
  vres r = resolved("/m");
  bool partial = false, whole = false;
  for (int skip = 0; skip < 200 && !whole; skip++) {
    tw_test_fail_alloc(skip, 0);
    Listing l(r);
    tw_test_fail_alloc(-1, 0);
    if (l.rc != 0) {  // only the folder handle itself may fail the listing
      EXPECT_STREQ(kNoSuch, tw_error());
      EXPECT_EQ(nullptr, l.v);
      continue;
    }
    std::vector<std::string> names = l.names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // A set drops duplicates, so equal sizes mean that no name was listed twice.
    EXPECT_EQ(names.size(), std::set<std::string>(names.begin(), names.end()).size());
    // A failed allocation keeps the entries gathered before it.
    if (l.n > 0 && l.n < 101) partial = true;
    // Ends the loop at the first round that loses nothing. Both flags must be set in the end, or
    // the failures never reached the entries or the bound of 200 was too low.
    if (l.n == 101) whole = true;
    EXPECT_TRUE(l.n >= 0 && l.n <= 101) << l.n;
    // The link may be missing from a partial listing, but when it is there its target must be
    // complete.
    if (const vent *link = l.find("link")) {
      EXPECT_STREQ("/m/f0000000", link->target);
    }
  }
  EXPECT_TRUE(partial);
  EXPECT_TRUE(whole);
}

TEST_F(VfsTest, VirtualRootOutOfMemory) {
  ASSERT_EQ(0, vidave_add_root(nullptr, t.song.c_str()));
  vres r = resolved("/");
  // The first two allocations are needed for the listing as a whole, so losing either fails it.
  // The message differs from that of a folder listing, where a failure reads as a missing path.
  for (int skip = 0; skip < 2; skip++) {
    tw_test_fail_alloc(skip, 0);
    Listing l(r);
    tw_test_fail_alloc(-1, 0);
    EXPECT_EQ(-1, l.rc) << skip;
    EXPECT_STREQ("out of memory", tw_error());
    EXPECT_EQ(nullptr, l.v);
    EXPECT_EQ(0, l.n);
  }
  // A root name that cannot be copied leaves that root out.
  tw_test_fail_alloc(2, 0);
  Listing l(r);
  tw_test_fail_alloc(-1, 0);
  ASSERT_EQ(0, l.rc);
  EXPECT_EQ(1, l.n);
}

TEST_F(VfsTest, EntryOutOfMemoryReleasesEverything) {
  for (const char *p : {"/music", "/music/a.txt", "/music/sub-link"}) {
    bool failed = false;
    // The paths need different numbers of allocations. Once skip reaches that number nothing fails
    // and the entry is complete; each path has to fail at least once for the test to mean
    // anything.
    for (int skip = 0; skip < 4; skip++) {
      vent e;
      tw_test_fail_alloc(skip, 0);
      // Calls vfs_entry directly instead of through Entry, so that the switch is off again before
      // anything else allocates and the fields can be checked before they are freed.
      int rc = vfs_entry(p, &e);
      tw_test_fail_alloc(-1, 0);
      if (rc == 0) {
        EXPECT_STREQ(strrchr(p, '/') + 1, e.name);
        free(e.name);
        free(e.target);
        continue;
      }
      failed = true;
      // Running out of memory is reported here like a missing path, and both texts are null, so
      // nothing is left for the caller to free.
      EXPECT_STREQ(kNoSuch, tw_error()) << p;
      EXPECT_EQ(nullptr, e.name);
      EXPECT_EQ(nullptr, e.target);
    }
    EXPECT_TRUE(failed) << p;
  }
}

}  // namespace
