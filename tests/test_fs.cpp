// The host filesystem layer: status, canonical paths, folder reading and
// read-only file access.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "vidave_internal.h"

namespace {

class FsTest : public CfgTest {
 protected:
  TempDir tmp;
};

// The number of descriptors open in this process.
int open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

fs_st sentinel() {
  fs_st st;
  memset(&st, 0x5A, sizeof st);
  return st;
}

bool untouched(const fs_st &st) {
  fs_st s = sentinel();
  return memcmp(&st, &s, sizeof st) == 0;
}

void expect_status(const fs_st &st, const struct stat &s, int kind) {
  EXPECT_EQ(st.kind, kind);
  EXPECT_EQ(st.size, static_cast<int64_t>(s.st_size));
  EXPECT_EQ(st.mtime, static_cast<int64_t>(s.st_mtim.tv_sec));
  EXPECT_EQ(st.dev, static_cast<uint64_t>(s.st_dev));
  EXPECT_EQ(st.ino, static_cast<uint64_t>(s.st_ino));
}

TEST_F(FsTest, StatusOfFilesFoldersAndLinks) {
  write_file(tmp / "f", "12345");
  make_dir(tmp / "d");
  make_link("f", tmp / "link");
  make_link("d", tmp / "dlink");
  fs_st st;
  ASSERT_EQ(fs_lstat((tmp / "f").c_str(), &st), 0);
  expect_status(st, lstat_of(tmp / "f"), FS_FILE);
  EXPECT_EQ(st.size, 5);
  ASSERT_EQ(fs_stat((tmp / "d").c_str(), &st), 0);
  expect_status(st, stat_of(tmp / "d"), FS_DIR);

  // The link itself, with its own identity...
  ASSERT_EQ(fs_lstat((tmp / "link").c_str(), &st), 0);
  expect_status(st, lstat_of(tmp / "link"), FS_LINK);
  EXPECT_NE(st.ino, stat_of(tmp / "f").st_ino);
  // ...and what it leads to.
  ASSERT_EQ(fs_stat((tmp / "link").c_str(), &st), 0);
  expect_status(st, stat_of(tmp / "f"), FS_FILE);
  ASSERT_EQ(fs_stat((tmp / "dlink").c_str(), &st), 0);
  EXPECT_EQ(st.kind, FS_DIR);
}

TEST_F(FsTest, DanglingLinkAndMissingPath) {
  make_link("nowhere", tmp / "dangling");
  fs_st st = sentinel();
  ASSERT_EQ(fs_lstat((tmp / "dangling").c_str(), &st), 0);
  EXPECT_EQ(st.kind, FS_LINK);
  st = sentinel();
  EXPECT_EQ(fs_stat((tmp / "dangling").c_str(), &st), -1);
  EXPECT_TRUE(untouched(st));
  EXPECT_EQ(fs_lstat((tmp / "missing").c_str(), &st), -1);
  EXPECT_TRUE(untouched(st));
}

TEST_F(FsTest, FifoSocketAndDeviceAreOther) {
  make_fifo(tmp / "fifo");
  make_socket(tmp / "sock");
  for (const std::string &p : {tmp / "fifo", tmp / "sock", std::string("/dev/null")}) {
    fs_st st;
    ASSERT_EQ(fs_lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.kind, FS_OTHER) << p;
    ASSERT_EQ(fs_stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.kind, FS_OTHER) << p;
  }
}

TEST_F(FsTest, FractionalMtimeDropped) {
  write_file(tmp / "f", "x");
  const struct timespec times[2] = {{1600000000, 0}, {1700000000, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "f").c_str(), times, 0), 0);
  fs_st st;
  ASSERT_EQ(fs_stat((tmp / "f").c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 1700000000);
  fs_file *f = fs_open_ro((tmp / "f").c_str(), &st);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(st.mtime, 1700000000);
  fs_close(f);
}

TEST_F(FsTest, RealpathResolvesLinksDotsAndDotDots) {
  make_dir(tmp / "a");
  make_dir(tmp / "a/b");
  make_link("a/b", tmp / "to-b");
  char out[TW_PATH_CAP];
  ASSERT_EQ(fs_realpath((tmp / "to-b/../b/./").c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), tmp / "a/b");
  ASSERT_EQ(fs_realpath("/", out, sizeof out), 0);
  EXPECT_STREQ(out, "/");

  memset(out, 'u', sizeof out);
  EXPECT_EQ(fs_realpath((tmp / "missing").c_str(), out, sizeof out), -1);
  EXPECT_EQ(fs_realpath((tmp / "a/missing/..").c_str(), out, sizeof out), -1);
  EXPECT_EQ(out[0], 'u');
}

// The canonical path and its terminator must fit in the capacity.
TEST_F(FsTest, RealpathCapacity) {
  const std::string canon = tmp / "a";
  make_dir(canon);
  const int len = static_cast<int>(canon.size());
  char out[TW_PATH_CAP];
  ASSERT_EQ(fs_realpath(canon.c_str(), out, len + 1), 0);
  EXPECT_EQ(std::string(out), canon);
  memset(out, 'u', sizeof out);
  EXPECT_EQ(fs_realpath(canon.c_str(), out, len), -1);
  EXPECT_EQ(fs_realpath(canon.c_str(), out, 0), -1);
  for (int i = 0; i < len + 1; i++) ASSERT_EQ(out[i], 'u') << i;
}

// A short path through a link whose canonical form exceeds 4096 bytes.
TEST_F(FsTest, RealpathRefusesCanonicalPathsOver4096Bytes) {
  const std::string seg(250, 's');
  enum { LEVELS = 18 };
  int fds[LEVELS + 1];
  fds[0] = open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fds[0], 0);
  for (int i = 1; i <= LEVELS; i++) {
    ASSERT_EQ(mkdirat(fds[i - 1], seg.c_str(), 0755), 0) << i;
    fds[i] = openat(fds[i - 1], seg.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fds[i], 0) << i;
  }
  std::string half;
  for (int i = 0; i < LEVELS / 2; i++) half += (i ? "/" : "") + seg;
  make_link(half, tmp / "deep");
  std::string path = tmp / "deep";
  for (int i = 0; i < LEVELS / 2; i++) path += "/" + seg;
  ASSERT_LT(path.size(), static_cast<size_t>(TW_PATH_MAX));
  ASSERT_GT(tmp.path.size() + LEVELS * (seg.size() + 1), static_cast<size_t>(TW_PATH_MAX));

  char out[TW_PATH_CAP];
  memset(out, 'u', sizeof out);
  EXPECT_EQ(fs_realpath(path.c_str(), out, sizeof out), -1);
  for (size_t i = 0; i < sizeof out; i++) ASSERT_EQ(out[i], 'u') << i;

  // The tree is deeper than a path can name, so it is removed level by level.
  for (int i = LEVELS; i >= 1; i--) {
    close(fds[i]);
    EXPECT_EQ(unlinkat(fds[i - 1], seg.c_str(), AT_REMOVEDIR), 0) << i;
  }
  close(fds[0]);
}

TEST_F(FsTest, Separator) { EXPECT_EQ(fs_sep(), '/'); }

TEST_F(FsTest, ReaddirSkipsOnlyDotAndDotDot) {
  make_dir(tmp / "d");
  const std::set<std::string> names = {".hidden", "...", "..x", "a", "sub", "link"};
  for (const std::string &n : names) {
    if (n == "sub")
      make_dir(tmp / ("d/" + n));
    else if (n == "link")
      make_link("nowhere", tmp / ("d/" + n));
    else
      write_file(tmp / ("d/" + n), "");
  }
  fs_dir *d = fs_opendir((tmp / "d").c_str());
  ASSERT_NE(d, nullptr);
  std::set<std::string> seen;
  while (const char *n = fs_readdir(d)) EXPECT_TRUE(seen.insert(n).second) << n;
  EXPECT_EQ(fs_readdir(d), nullptr);  // stays at the end
  fs_closedir(d);
  EXPECT_EQ(seen, names);

  make_dir(tmp / "empty");
  d = fs_opendir((tmp / "empty").c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(fs_readdir(d), nullptr);
  fs_closedir(d);
}

// A folder DIR holding one entry of each kind: file ("hello"), sub, link
// (to file), dangling and fifo.
static void make_one_of_each(const std::string &dir) {
  make_dir(dir);
  write_file(dir + "/file", "hello");
  make_dir(dir + "/sub");
  make_link("file", dir + "/link");
  make_link("nowhere", dir + "/dangling");
  make_fifo(dir + "/fifo");
}

// The names of DIR whose entries carry a type byte, as the system's own
// folder read reports them.
std::set<std::string> typed_entries(const std::string &dir) {
  std::set<std::string> typed;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = d ? readdir(d) : nullptr)
    if (e->d_type != DT_UNKNOWN) typed.insert(e->d_name);
  if (d) closedir(d);
  return typed;
}

// The kind each entry's type byte tells: exactly that kind wherever the
// file system gives the byte, FS_UNKNOWN only where it leaves it out (the
// test hook forces that for every entry).
TEST_F(FsTest, ReaddirKindTellsEachEntrysKind) {
  make_one_of_each(tmp / "d");
  make_socket(tmp / "d/sock");
  const std::set<std::string> typed = typed_entries(tmp / "d");
  const std::map<std::string, int> want = {{"file", FS_FILE},  {"sub", FS_DIR},
                                           {"link", FS_LINK},  {"dangling", FS_LINK},
                                           {"fifo", FS_OTHER}, {"sock", FS_OTHER}};
  for (int forced : {0, 1}) {
    tw_test_dirent_unknown = forced;
    fs_dir *d = fs_opendir((tmp / "d").c_str());
    ASSERT_NE(d, nullptr);
    std::map<std::string, int> seen;
    int kind;
    while (const char *n = fs_readdir_kind(d, &kind)) seen[n] = kind;
    fs_closedir(d);
    tw_test_dirent_unknown = 0;
    ASSERT_EQ(seen.size(), want.size());
    for (const auto &[name, k] : want) {
      ASSERT_EQ(seen.count(name), 1u) << name;
      if (forced || typed.count(name) == 0)
        EXPECT_EQ(seen[name], FS_UNKNOWN) << name;
      else
        EXPECT_EQ(seen[name], k) << name;
    }
  }
}

// Status relative to the open folder: the same as fs_lstat of the joined
// path, and still found after the folder's path has changed.
TEST_F(FsTest, LstatatLooksUpTheNameInTheOpenFolder) {
  make_one_of_each(tmp / "d");
  fs_dir *d = fs_opendir((tmp / "d").c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(rename((tmp / "d").c_str(), (tmp / "moved").c_str()), 0);
  const struct {
    const char *name;
    int kind;
  } cases[] = {{"file", FS_FILE},
               {"sub", FS_DIR},
               {"link", FS_LINK},
               {"dangling", FS_LINK},
               {"fifo", FS_OTHER}};
  for (const auto &c : cases) {
    fs_st st = sentinel();
    ASSERT_EQ(fs_lstatat(d, c.name, &st), 0) << c.name;
    expect_status(st, lstat_of(tmp / (std::string("moved/") + c.name)), c.kind);
  }
  fs_st st = sentinel();
  EXPECT_EQ(fs_lstatat(d, "missing", &st), -1);
  EXPECT_TRUE(untouched(st));
  fs_closedir(d);
}

TEST_F(FsTest, OpendirRefusals) {
  write_file(tmp / "f", "x");
  const int before = open_fds();
  EXPECT_EQ(fs_opendir((tmp / "f").c_str()), nullptr);
  EXPECT_EQ(fs_opendir((tmp / "missing").c_str()), nullptr);
  make_dir(tmp / "d");
  tw_test_fail_alloc(0, 0);
  fs_dir *d = fs_opendir((tmp / "d").c_str());
  tw_test_fail_alloc(-1, 0);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(open_fds(), before);
}

TEST_F(FsTest, OpenRegularFile) {
  write_file(tmp / "f", "hello world");
  make_link("f", tmp / "link");
  const int before = open_fds();
  fs_st st = sentinel();
  fs_file *f = fs_open_ro((tmp / "link").c_str(), &st);
  ASSERT_NE(f, nullptr);
  expect_status(st, stat_of(tmp / "f"), FS_FILE);
  EXPECT_EQ(open_fds(), before + 1);
  // Reads block normally, and the descriptor is not inherited.
  EXPECT_EQ(fcntl(f->fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
  EXPECT_NE(fcntl(f->fd, F_GETFD) & FD_CLOEXEC, 0);
  fs_close(f);
  EXPECT_EQ(open_fds(), before);

  f = fs_open_ro((tmp / "f").c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  fs_close(f);
}

// Refused objects return at once (a FIFO without a writer would otherwise
// block the open) and leave no descriptor behind.
TEST_F(FsTest, OpenRefusesAllButRegularFiles) {
  make_dir(tmp / "d");
  make_fifo(tmp / "fifo");
  make_socket(tmp / "sock");
  make_link("nowhere", tmp / "dangling");
  write_file(tmp / "f", "x");
  const int before = open_fds();
  for (const std::string &p : {tmp / "d", tmp / "fifo", tmp / "sock", tmp / "dangling",
                               tmp / "missing", tmp / "f/below", std::string("/dev/null")}) {
    fs_st st = sentinel();
    EXPECT_EQ(fs_open_ro(p.c_str(), &st), nullptr) << p;
    EXPECT_TRUE(untouched(st)) << p;
    EXPECT_EQ(open_fds(), before) << p;
  }
  tw_test_fail_alloc(0, 0);
  fs_file *f = fs_open_ro((tmp / "f").c_str(), nullptr);
  tw_test_fail_alloc(-1, 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(open_fds(), before);
}

TEST_F(FsTest, PreadByOffset) {
  write_file(tmp / "f", "0123456789");
  fs_file *f = fs_open_ro((tmp / "f").c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  EXPECT_EQ(fs_pread(f, 6, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  // No file position moves: offset 0 reads from the start again.
  EXPECT_EQ(fs_pread(f, 0, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "012");
  EXPECT_EQ(fs_pread(f, 10, buf, sizeof buf), 0);
  EXPECT_EQ(fs_pread(f, 11, buf, sizeof buf), 0);
  EXPECT_EQ(fs_pread(f, 1LL << 40, buf, sizeof buf), 0);
  EXPECT_EQ(fs_pread(f, 2, buf, 0), 0);
  EXPECT_EQ(fs_pread(f, -1, buf, sizeof buf), -1);
  fs_close(f);
}

// The *_canon calls reach exactly the object at a canonical path: a link
// anywhere on it is never followed, and forms that a canonical path does
// not have are refused. No descriptor is left behind.
TEST_F(FsTest, CanonicalPathsAreWalkedWithoutFollowingLinks) {
  write_file(tmp / "f", "hello");
  make_dir(tmp / "d");
  write_file(tmp / "d/g", "g");
  make_link("d", tmp / "dlink");
  make_link("f", tmp / "flink");
  const int before = open_fds();
  enum { kFile, kFolder, kLinkAtEnd, kLinkOnTheWay, kRefused };
  const struct {
    std::string path;
    int outcome;
  } cases[] = {
      {tmp / "f", kFile},
      {tmp / "d/g", kFile},
      {tmp / "d", kFolder},
      {tmp.path, kFolder},
      {"/", kFolder},
      {tmp.path.substr(0, tmp.path.find('/', 1)), kFolder},
      {tmp / "flink", kLinkAtEnd},
      {tmp / "dlink", kLinkAtEnd},
      {tmp / "dlink/g", kLinkOnTheWay},
      {tmp / "missing", kRefused},
      {tmp / "missing/g", kRefused},
      {tmp / "f/below", kRefused},
      {tmp / "d/", kRefused},
      {tmp / "d//g", kRefused},
      {tmp / "d/./g", kRefused},
      {tmp / "d/../f", kRefused},
      {"d/g", kRefused},
      {"", kRefused},
      {"/" + std::string(TW_PATH_MAX, 'a'), kRefused},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    fs_st st = sentinel();
    const int rc = fs_lstat_canon(c.path.c_str(), &st);
    fs_dir *d = fs_opendir_canon(c.path.c_str());
    fs_st ost = sentinel();
    fs_file *f = fs_open_ro_canon(c.path.c_str(), &ost);
    switch (c.outcome) {
      case kFile:
      case kFolder:
        ASSERT_EQ(rc, 0);
        expect_status(st, lstat_of(c.path), c.outcome == kFile ? FS_FILE : FS_DIR);
        EXPECT_EQ(d != nullptr, c.outcome == kFolder);
        EXPECT_EQ(f != nullptr, c.outcome == kFile);
        if (f) expect_status(ost, lstat_of(c.path), FS_FILE);
        break;
      case kLinkAtEnd:
        ASSERT_EQ(rc, 0);
        expect_status(st, lstat_of(c.path), FS_LINK);
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(f, nullptr);
        break;
      default:
        EXPECT_EQ(rc, c.outcome == kLinkOnTheWay ? FS_NOT_CANONICAL : -1);
        EXPECT_TRUE(untouched(st));
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(f, nullptr);
    }
    if (f == nullptr) {
      EXPECT_TRUE(untouched(ost));
    }
    fs_closedir(d);
    fs_close(f);
    EXPECT_EQ(open_fds(), before);
  }
}

// A resolving walk gives what the host's canonicalisation gives: the same
// canonical path (links followed by hand, "." and ".." taken as it takes
// them, a trailing separator asking for a folder), or a failure where it
// fails; and its end opens exactly the object found. No descriptor is left
// behind, whatever the outcome.
TEST_F(FsTest, ResolvingWalkMatchesTheHostCanonicalisation) {
  make_dir(tmp / "d");
  make_dir(tmp / "d/deep");
  write_file(tmp / "d/deep/x", "deep");
  write_file(tmp / "d/x", "d");
  write_file(tmp / "x", "top");
  make_link("d/deep", tmp / "hop");
  make_link("hop/../x", tmp / "back");  // ".." after a link: d/x, not x
  make_link("d", tmp / "dlink");
  make_link("x/", tmp / "file-slash");
  make_link("d/", tmp / "dir-slash");
  make_link("./d//./deep/", tmp / "dots");
  make_link("hop/..", tmp / "up-end");
  make_link(tmp / "d/deep/x", tmp / "abs");
  make_link("/", tmp / "top");
  make_link("self-loop", tmp / "self-loop");
  make_link("ping", tmp / "pong");
  make_link("pong", tmp / "ping");
  make_link("nowhere", tmp / "dangling");
  // A chain of exactly FS_LINKS_MAX links reaches x; one link more fails.
  make_link("x", tmp / "c0");
  for (int i = 1; i <= FS_LINKS_MAX; i++)
    make_link("c" + std::to_string(i - 1), tmp / ("c" + std::to_string(i)));
  const std::string limit = "c" + std::to_string(FS_LINKS_MAX - 1);
  const std::string over = "c" + std::to_string(FS_LINKS_MAX);
  const std::string paths[] = {
      tmp.path,
      "/",
      tmp / "x",
      tmp / "d/deep/x",
      tmp / "back",
      tmp / "hop",
      tmp / "hop/x",
      tmp / "hop/../x",
      tmp / "dlink/deep/x",  // a link among the folders on the way
      tmp / "dlink/deep",
      tmp / "dir-slash",
      tmp / "dir-slash/x",
      tmp / "dots",
      tmp / "up-end",
      tmp / "abs",
      tmp / "top",
      tmp / "top/" + tmp.path.substr(1) + "/x",
      tmp / "d/./x",
      tmp / "d//x",
      tmp / "d/",
      tmp / "d/..",
      tmp / "d/deep/../../x",
      tmp / "d/deep/../deep/x",  // back into the folder a climb just left
      tmp / "hop/../deep/x",
      tmp / "hop/../deep/../x",
      tmp / "../../..",
      tmp / limit,
      tmp / over,
      tmp / "file-slash",
      tmp / "x/",
      tmp / "x/.",
      tmp / "x/..",
      tmp / "self-loop",
      tmp / "ping",
      tmp / "dangling",
      tmp / "missing",
      tmp / "x/below",
      "/" + std::string(TW_PATH_MAX, 'a'),
      tmp / std::string(TW_SEG_MAX + 1, 'a'),
  };
  const int before = open_fds();
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    char *want = realpath(path.c_str(), nullptr);
    char canon[TW_PATH_CAP];
    fs_st st;
    fs_found end;
    const int rc = fs_walk(path.c_str(), canon, sizeof canon, &st, &end);
    if (want == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_LT(end.at.fd, 0);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(canon, want);
    const struct stat s = stat_of(want);
    expect_status(st, s, S_ISDIR(s.st_mode) ? FS_DIR : FS_FILE);
    fs_st ost;
    fs_file *f = fs_found_open(&end, &ost);
    fs_dir *d = fs_found_opendir(&end);
    EXPECT_EQ(f != nullptr, S_ISREG(s.st_mode));
    EXPECT_EQ(d != nullptr, S_ISDIR(s.st_mode));
    if (f) expect_status(ost, s, FS_FILE);
    fs_close(f);
    fs_closedir(d);
    free(want);
  }
  EXPECT_EQ(open_fds(), before);
}

// Asked to open the file at its end, a walk first asks about the canonical
// path the object has unless it is a link, and opens only what it is told
// it may; a link is never opened but followed, and the question is asked
// again at its target. A folder or a FIFO is no file to keep.
TEST_F(FsTest, ResolvingWalkOpensOnlyWhatItIsAllowedTo) {
  make_dir(tmp / "in");
  write_file(tmp / "in/f", "inside");
  write_file(tmp / "out", "outside");
  make_fifo(tmp / "in/fifo");
  make_link("f", tmp / "in/to-f");
  make_link("../out", tmp / "in/to-out");
  struct Asked {
    std::string allowed;  // the folder whose objects may be opened
    std::vector<std::string> paths;
  };
  const auto admits = [](const char *canon, const void *ctx) {
    Asked *a = static_cast<Asked *>(const_cast<void *>(ctx));
    a->paths.push_back(canon);
    return std::string(canon).rfind(a->allowed + "/", 0) == 0 ? 1 : 0;
  };
  const struct {
    std::string path;
    std::string canon;
    int kind;
    bool opened;
    std::vector<std::string> asked;
  } cases[] = {
      {tmp / "in/f", tmp / "in/f", FS_FILE, true, {tmp / "in/f"}},
      {tmp / "in/to-f", tmp / "in/f", FS_FILE, true, {tmp / "in/to-f", tmp / "in/f"}},
      {tmp / "in/to-out", tmp / "out", FS_FILE, false, {tmp / "in/to-out", tmp / "out"}},
      {tmp / "in/fifo", tmp / "in/fifo", FS_OTHER, false, {tmp / "in/fifo"}},
      {tmp / "in", tmp / "in", FS_DIR, false, {tmp / "in"}},
  };
  const int before = open_fds();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Asked asked{tmp / "in", {}};
    char canon[TW_PATH_CAP];
    fs_st st;
    fs_found end;
    end.open_file = true;
    ASSERT_EQ(fs_walk(c.path.c_str(), canon, sizeof canon, &st, &end, admits, &asked), 0);
    EXPECT_EQ(canon, c.canon);
    EXPECT_EQ(st.kind, c.kind);
    EXPECT_EQ(asked.paths, c.asked);
    EXPECT_EQ(end.file.f != nullptr, c.opened);
    if (c.opened) {
      fs_st ost;
      fs_file *f = fs_found_open(&end, &ost);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(end.file.f, nullptr);
      expect_status(ost, stat_of(c.canon), FS_FILE);
      char buf[8];
      EXPECT_EQ(fs_pread(f, 0, buf, sizeof buf), 6);
      EXPECT_EQ(fcntl(f->fd, F_GETFL) & O_NONBLOCK, 0);
      fs_close(f);
    }
  }
  EXPECT_EQ(open_fds(), before);
}

// A walk's end holds the folder it reached, not its path: the object is
// opened from there even after the folders above were renamed, and not at
// all once its own name is a link.
TEST_F(FsTest, ResolvingWalkEndHoldsItsFolder) {
  make_dir(tmp / "d");
  write_file(tmp / "d/f", "f");
  write_file(tmp / "other", "other");
  char canon[TW_PATH_CAP];
  fs_st st;
  fs_found end;
  ASSERT_EQ(fs_walk((tmp / "d/f").c_str(), canon, sizeof canon, &st, &end), 0);
  ASSERT_EQ(rename((tmp / "d").c_str(), (tmp / "moved").c_str()), 0);
  fs_st ost;
  fs_file *f = fs_found_open(&end, &ost);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ost.ino, st.ino);
  fs_close(f);
  ASSERT_EQ(unlink((tmp / "moved/f").c_str()), 0);
  make_link(tmp / "other", tmp / "moved/f");
  EXPECT_EQ(fs_found_open(&end, &ost), nullptr);
}

// ----- Climbs -------------------------------------------------------------------

constexpr int kRootDepth = 31;  // folders from the top folder down to the root

// A link in a root deep below the top folder whose target climbs with ".."
// out of the root and back costs the walk one open for every folder it
// enters: a climb goes back to the folder the walk came through. Only a
// climb past the FS_KEPT_MAX folders kept reaches its folder afresh from
// the top folder; the walk's work stays within the bound the walker states.
TEST_F(FsTest, ClimbingLinksCostAnOpenPerFolderEntered) {
  const std::string root = make_deep_root(tmp.path, kRootDepth);
  write_file(root + "/f", "f");
  const int d = kRootDepth;
  const int k = FS_KEPT_MAX;
  // The bound for a walk that enters ENTERED folders and climbs CLIMBS times.
  const auto bound = [](int entered, int climbs) {
    return entered + (climbs / (FS_KEPT_MAX + 1) + 1) * kRootDepth;
  };
  const struct {
    const char *name;
    std::string target;
    int most;  // folders the walk may open
  } cases[] = {
      // Out of the root and back, again and again: one open per "root".
      {"out-and-back", times(200, "../root/") + "f", d + 200},
      // Up as many folders as are kept and down again.
      {"kept", times(k, "../") + last_segments(root, k) + "/f", d + k},
      // One more: that climb reaches its folder afresh.
      {"past-kept", times(k + 1, "../") + last_segments(root, k + 1) + "/f", 2 * d},
      // Up past the top folder and down the root's whole path.
      {"via-top", times(d + 9, "../") + root.substr(1) + "/f", bound(2 * d, d + 9)},
      // An absolute target, then out of the root and back.
      {"absolute", root + "/" + times(50, "../root/") + "f", 2 * d + 50},
  };
  const int before = open_fds();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = root + "/" + c.name;
    make_link(c.target, link);
    char canon[TW_PATH_CAP];
    fs_st st;
    fs_found end;
    ASSERT_EQ(fs_walk(link.c_str(), canon, sizeof canon, &st, &end), 0);
    EXPECT_EQ(canon, root + "/f");
    EXPECT_LE(end.opens, c.most);
  }
  EXPECT_EQ(open_fds(), before);
}

// A walk keeps folders only while descriptors last: short of them, it lets
// the kept ones go and goes on, climbing as a walk that keeps none.
TEST_F(FsTest, AWalkShortOfDescriptorsLetsItsKeptFoldersGo) {
  const std::string root = make_deep_root(tmp.path, kRootDepth);
  write_file(root + "/f", "f");
  make_link(times(FS_KEPT_MAX + 2, "../") + last_segments(root, FS_KEPT_MAX + 2) + "/f",
            root + "/climb");
  constexpr int kSpare = 3;  // descriptors the walk may open at once
  const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + kSpare);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  char canon[TW_PATH_CAP];
  fs_st st;
  int rc;
  {
    fs_found end;
    rc = fs_walk((root + "/climb").c_str(), canon, sizeof canon, &st, &end);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(canon, root + "/f");
}

// A climb goes back to the folder the walk came through, never to the ".."
// of the folder it is in: once that folder has been moved out of the root
// (here while the walk reads a link in it), climbing by ".." would lead to
// wherever it now lies. Whether the climb stays within the folders kept or
// goes past them, the walk reaches the file inside the root or nothing.
TEST_F(FsTest, ClimbsFromAMovedFolderStayInside) {
  const int k = FS_KEPT_MAX;
  for (int climbs : {1, k, k + 1, k + 2}) {
    SCOPED_TRACE(climbs);
    TempDir t;
    // root/c1/.../cN, a file x in each, and the link in cN.
    const int n = k + 2;
    std::string at = t / "root";
    make_dir(at);
    std::vector<std::string> levels{at};
    for (int i = 1; i <= n; i++) levels.push_back(at += "/c" + std::to_string(i));
    for (const std::string &l : levels) {
      if (l != levels[0]) make_dir(l);
      write_file(l + "/x", "inside");
    }
    const std::string link = at + "/up";
    make_link(times(climbs, "../") + "x", link);
    // Where cN goes: as many folders below "out" as the climb, so that
    // climbing by ".." from there reaches out/x.
    std::string away = t / "out";
    make_dir(away);
    write_file(away + "/x", "OUTSIDE");
    for (int i = 1; i < climbs; i++) make_dir(away += "/o");
    away += "/moved";
    struct Move {
      std::string link, from, to;
      bool moved;
    } move{link, at, away, false};
    const auto admits = [](const char *canon, const void *ctx) {
      Move *m = static_cast<Move *>(const_cast<void *>(ctx));
      if (!m->moved && m->link == canon) m->moved = rename(m->from.c_str(), m->to.c_str()) == 0;
      return 1;
    };
    char canon[TW_PATH_CAP];
    fs_st st;
    fs_found end;
    end.open_file = true;
    const int rc = fs_walk(link.c_str(), canon, sizeof canon, &st, &end, admits, &move);
    ASSERT_TRUE(move.moved);
    const std::string inside = levels[n - climbs] + "/x";
    if (rc == 0) {
      EXPECT_EQ(canon, inside);
      EXPECT_EQ(st.ino, static_cast<uint64_t>(stat_of(inside).st_ino));
      fs_st ost;
      fs_file *f = fs_found_open(&end, &ost);
      ASSERT_NE(f, nullptr);
      char buf[16] = {};
      EXPECT_EQ(fs_pread(f, 0, buf, sizeof buf - 1), 6);
      EXPECT_STREQ(buf, "inside");
      fs_close(f);
    }
    // Within the folders kept, the walk needs no look-up above the moved
    // folder and always succeeds.
    if (climbs <= k) {
      EXPECT_EQ(rc, 0);
    }
  }
}

// A walk of a link in an open folder gives what the walk of the joined path
// from the top folder gives, with or without the folders above that the
// folder's own walk kept, and with or without the folder where the walk
// before it ended; it leaves those held and no descriptor behind.
TEST_F(FsTest, WalkInAFolderMatchesTheWalkOfItsPath) {
  const std::string root = make_deep_root(tmp.path, kRootDepth);
  make_dir(root + "/list");
  make_dir(root + "/files");
  write_file(root + "/files/f", "f");
  write_file(tmp / "outside", "outside");
  const int k = FS_KEPT_MAX;
  const std::string list = root + "/list";
  const std::pair<const char *, std::string> links[] = {
      {"out-and-back", "../../root/files/f"},
      {"kept", times(k, "../") + last_segments(list, k) + "/../files/f"},
      {"past-kept", times(k + 2, "../") + last_segments(list, k + 2) + "/../files/f"},
      {"via-top", times(kRootDepth + 3, "../") + root.substr(1) + "/files"},
      {"outside", times(kRootDepth - 1, "../") + "outside"},
      {"absolute", root + "/files/f"},
      {"to-top", times(kRootDepth + 1, "../")},
      {"folder-end", "../files/.."},
      {"self", "self"},
      {"dangling", "../nowhere"},
      {"file-slash", "../files/f/"},
  };
  for (const auto &l : links) make_link(l.second, list + "/" + l.first);
  char canon[TW_PATH_CAP];
  fs_st st;
  fs_found reached;
  ASSERT_EQ(fs_walk(list.c_str(), canon, sizeof canon, &st, &reached), 0);
  fs_dir *d = fs_found_opendir(&reached);
  ASSERT_NE(d, nullptr);
  const int before = open_fds();
  const fs_found *const aboves[] = {&reached, nullptr};
  for (const fs_found *above : aboves) {
    for (bool lend : {true, false}) {
      fs_memo memo;
      for (const auto &l : links) {
        SCOPED_TRACE(std::string(l.first) + (above ? " with the folders above" : " alone") +
                     (lend ? ", a memo lent" : ""));
        const std::string path = list + "/" + l.first;
        char want[TW_PATH_CAP], got[TW_PATH_CAP];
        fs_st want_st = sentinel(), got_st = sentinel();
        fs_found end;
        const int want_rc = fs_walk(path.c_str(), want, sizeof want, &want_st, &end);
        fs_found_let_go(&end);
        ASSERT_EQ(fs_walk_link_in(d, list.c_str(), above, lend ? &memo : nullptr, l.first, got,
                                  sizeof got, &got_st),
                  want_rc);
        char *real = realpath(path.c_str(), nullptr);
        EXPECT_EQ(want_rc == 0, real != nullptr);
        if (want_rc == 0 && real) {
          EXPECT_STREQ(got, real);
          EXPECT_STREQ(got, want);
        }
        free(real);
        if (want_rc != 0) continue;
        EXPECT_EQ(memcmp(&got_st, &want_st, sizeof got_st), 0);
      }
    }
    EXPECT_EQ(open_fds(), before);
  }
  // What the folder's walk holds still serves.
  EXPECT_EQ(reached.above.count, k);
  fs_closedir(d);
  fs_dir *again = fs_found_opendir(&reached);
  EXPECT_NE(again, nullptr);
  fs_closedir(again);
}

// A folder read through its canonical path lists its names like one
// opened by its path; a file opened so reads like one opened by its path.
TEST_F(FsTest, CanonicalOpensServeLikeTheirPathTwins) {
  make_dir(tmp / "d");
  write_file(tmp / "d/a", "0123456789");
  make_dir(tmp / "d/b");
  std::set<std::string> names;
  fs_dir *d = fs_opendir_canon((tmp / "d").c_str());
  ASSERT_NE(d, nullptr);
  int kind;
  while (const char *n = fs_readdir_kind(d, &kind)) {
    names.insert(n);
    fs_st st;
    ASSERT_EQ(fs_lstatat(d, n, &st), 0) << n;
  }
  fs_closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
  fs_file *f = fs_open_ro_canon((tmp / "d/a").c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fcntl(f->fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
  EXPECT_NE(fcntl(f->fd, F_GETFD) & FD_CLOEXEC, 0);
  char buf[4] = {};
  EXPECT_EQ(fs_pread(f, 6, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  fs_close(f);
}

// Closing a null handle closes no descriptor, and reading one fails.
TEST_F(FsTest, NullHandlesAccepted) {
  int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  fs_closedir(nullptr);
  fs_close(nullptr);
  EXPECT_NE(fcntl(other, F_GETFD), -1) << "a descriptor of someone else was closed";
  char buf[4];
  EXPECT_EQ(fs_pread(nullptr, 0, buf, sizeof buf), -1);
  close(other);
}

// What the network server takes from the host besides files: the null
// device it keeps in reserve, and the system's dynamic port range.
TEST_F(FsTest, NullDeviceAndDynamicPortRange) {
  const int fd = fs_open_null();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0);
  close(fd);
  int lo = -7, hi = -7;
  FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  int want_lo = 0, want_hi = 0;
  const bool readable = f && fscanf(f, "%d %d", &want_lo, &want_hi) == 2;
  if (f) fclose(f);
  if (!readable) GTEST_SKIP() << "the system shows no dynamic port range";
  ASSERT_EQ(fs_dynamic_port_range(&lo, &hi), 0);
  EXPECT_EQ(lo, want_lo);
  EXPECT_EQ(hi, want_hi);
}

}  // namespace
