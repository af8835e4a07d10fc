// Archives: a virtual folder planned and streamed as one ZIP archive, checked
// with real readers (unzip, Python's zipfile, 7-Zip, libarchive) against the
// tree.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "vidave_internal.h"

namespace {

constexpr size_t kSparseBlock = 64 << 10;

// A sink into a file that keeps it sparse: a block of zeros is skipped, not
// written, and the file is cut to its full length at the end. It fails
// from its write that would pass FAIL_AT bytes on (never when negative)
// and counts any write after that.
struct FileSink {
  int fd = -1;
  uint64_t at = 0;
  long long fail_at = -1;
  bool failed = false;
  int writes_after_failure = 0;

  static int write(void *c, const void *buf, size_t len) {
    return static_cast<FileSink *>(c)->take(static_cast<const char *>(buf), len);
  }

  int take(const char *buf, size_t len) {
    if (failed) writes_after_failure++;
    if (failed || (fail_at >= 0 && at + len > static_cast<uint64_t>(fail_at))) {
      failed = true;
      return -1;
    }
    static const char zeros[kSparseBlock] = {};
    while (len > 0) {
      const size_t piece = std::min(len, kSparseBlock - at % kSparseBlock);
      if (memcmp(buf, zeros, piece) != 0 &&
          pwrite(fd, buf, piece, static_cast<off_t>(at)) != static_cast<ssize_t>(piece))
        return -1;
      buf += piece;
      len -= piece;
      at += piece;
    }
    return 0;
  }
};

// One archive of a virtual folder written to a file: its plan, the stream's
// result and the bytes the sink took.
struct Archive {
  std::string path;
  zip_plan plan{};
  int plan_rc = -1;
  int stream_rc = 1;
  uint64_t written = 0;
  FileSink sink;

  Archive(const std::string &file, const std::string &vpath) : path(file) {
    plan_rc = zip_plan_make(vpath.c_str(), &plan);
  }
  ~Archive() {
    if (plan_rc == 0) zip_plan_free(&plan);
  }
  Archive(const Archive &) = delete;
  Archive &operator=(const Archive &) = delete;

  // Streams the plan into the file.
  int stream() {
    sink.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(sink.fd, 0) << path;
    const zip_sink s{&sink, FileSink::write};
    stream_rc = zip_stream(&plan, &s);
    written = sink.at;
    EXPECT_EQ(0, ftruncate(sink.fd, static_cast<off_t>(sink.at)));
    close(sink.fd);
    return stream_rc;
  }
};

// Runs the shell command CMD: its exit status, with its output kept in *OUT.
int run(const std::string &cmd, std::string *out) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  if (out->size() > 4000) out->resize(4000);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// What an archive must hold: each entry's name and the host object it comes from.
struct Manifest {
  std::string lines;
  size_t entries = 0;
  void dir(const std::string &name, const std::string &host) { add('D', name, host); }
  void file(const std::string &name, const std::string &host) { add('F', name, host); }
  void add(char kind, const std::string &name, const std::string &host) {
    lines += std::string(1, kind) + " " + hex(name) + " " + hex(host) + "\n";
    entries++;
  }
};

// Empty files NAME0 .. NAME<N-1> in the folder DIR.
void empty_files(const std::string &dir, const std::string &name, int n, Manifest *m,
                 const std::string &rel) {
  for (int i = 0; i < n; i++) {
    const std::string leaf = name + std::to_string(i);
    const int fd = open((dir + "/" + leaf).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    if (m) m->file(rel + leaf, dir + "/" + leaf);
  }
}

// A sparse file of SIZE bytes with a few bytes written at its start, its
// middle and its end.
void sparse_file(const std::string &path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
  for (uint64_t at : {uint64_t{0}, size / 2 + 3, size - 7})
    ASSERT_EQ(7, pwrite(fd, "marker!", 7, static_cast<off_t>(at)));
  close(fd);
}

void publish(const std::string &name, const std::string &path) {
  ASSERT_EQ(0, vidave_add_root(name.c_str(), path.c_str())) << vidave_last_error();
}

// The small tree: sub-folders, an empty folder, names in UTF-8 and not, and
// everything a listing leaves out or an archive must not hold.
void small_tree(const std::string &d, Manifest *m) {
  write_file(d + "/a.txt", "hello\n");
  m->file("a.txt", d + "/a.txt");
  write_file(d + "/empty", "");
  m->file("empty", d + "/empty");
  write_pattern_file(d + "/pattern.bin", 300000);
  m->file("pattern.bin", d + "/pattern.bin");
  make_dir(d + "/sub");
  m->dir("sub", d + "/sub");
  write_file(d + "/sub/b.txt", "bee\n");
  m->file("sub/b.txt", d + "/sub/b.txt");
  make_dir(d + "/sub/deeper");
  m->dir("sub/deeper", d + "/sub/deeper");
  write_file(d + "/sub/deeper/c.txt", "sea\n");
  m->file("sub/deeper/c.txt", d + "/sub/deeper/c.txt");
  make_dir(d + "/hollow");
  m->dir("hollow", d + "/hollow");
  write_file(d + "/h\xc3\xa9llo.txt", "utf8");
  m->file("h\xc3\xa9llo.txt", d + "/h\xc3\xa9llo.txt");
  write_file(d + "/caf\xe9.txt", "latin1");
  m->file("caf\xe9.txt", d + "/caf\xe9.txt");
  write_file(d + "/over\xc0\xaflong", "overlong");
  m->file("over\xc0\xaflong", d + "/over\xc0\xaflong");
  // Links: to a file and to a sibling folder (both archived as what they
  // lead to), to the folder archived and to a parent (entered already:
  // left out), out of the root and dangling (not listed).
  make_link("a.txt", d + "/file-link");
  m->file("file-link", d + "/a.txt");
  make_link("sub", d + "/sub-link");
  m->dir("sub-link", d + "/sub");
  m->file("sub-link/b.txt", d + "/sub/b.txt");
  m->dir("sub-link/deeper", d + "/sub/deeper");
  m->file("sub-link/deeper/c.txt", d + "/sub/deeper/c.txt");
  make_link("..", d + "/sub/up");
  make_link("../..", d + "/sub/deeper/top");
  make_link("/etc", d + "/out-link");
  make_link("nosuch", d + "/dangling");
  make_fifo(d + "/fifo");
  // Names Windows extractors would take as paths.
  write_file(d + "/back\\slash", "b");
  write_file(d + "/c:drive", "c");
  make_dir(d + "/colon:dir");
  write_file(d + "/colon:dir/inside", "i");
}

class ZipTest : public CfgTest {
 protected:
  TempDir tmp;
  std::string out = tmp / "out.zip";

  // The small tree as the root "r".
  void publish_small_tree() {
    const std::string d = tmp / "tree";
    make_dir(d);
    Manifest m;
    small_tree(d, &m);
    publish("r", d);
  }

  // Every reader accepts the archive, and Python's finds exactly MANIFEST.
  // libarchive reads it as a stream, from the local headers and data
  // descriptors alone, as streaming extractors (macOS's among them) do.
  void check_with_tools(const Manifest &m) {
    const std::string list = tmp / "manifest";
    write_file(list, m.lines);
    std::string said;
    EXPECT_EQ(0, run("unzip -tqq '" + out + "'", &said)) << said;
    said.clear();
    EXPECT_EQ(
        0, run("python3 '" VIDAVE_TESTS_DIR "/zip_check.py' '" + out + "' '" + list + "'", &said))
        << said;
    said.clear();
    EXPECT_EQ(0, run("7z t -bd '" + out + "'", &said)) << said;
    said.clear();
    EXPECT_EQ(0, run("bsdtar -xOf - < '" + out + "' > /dev/null", &said)) << said;
  }
};

struct TreeCase {
  const char *name;
  // Builds the tree in the folder given, which is the root "r".
  std::function<void(const std::string &, Manifest *)> build;
  const char *vpath;  // the folder archived
  bool tools;         // unzip refuses an archive without entries
};

class ZipTrees : public ZipTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(ZipTrees, ReadersFindTheTreeAndThePlannedLengthIsExact) {
  const std::string d = tmp / "tree";
  make_dir(d);
  publish("r", d);
  Manifest m;
  GetParam().build(d, &m);
  Archive a(out, GetParam().vpath);
  ASSERT_EQ(0, a.plan_rc) << tw_error();
  EXPECT_FALSE(a.plan.truncated);
  EXPECT_EQ(m.entries, a.plan.count);
  ASSERT_EQ(ZIP_DONE, a.stream()) << tw_error();
  EXPECT_EQ(a.plan.length, a.written);
  if (GetParam().tools) check_with_tools(m);
}

const TreeCase kTrees[] = {
    {"small_tree", small_tree, "/r", true},
    {"sub_folder",
     [](const std::string &d, Manifest *m) {
       make_dir(d + "/in");
       make_dir(d + "/in/x");
       write_file(d + "/in/x/y", "why");
       m->dir("x", d + "/in/x");
       m->file("x/y", d + "/in/x/y");
     },
     "/r/in", true},
    {"empty_folder", [](const std::string &, Manifest *) {}, "/r", false},
    // Every root is a folder of the archive, a single-file root a file.
    {"virtual_root",
     [](const std::string &d, Manifest *m) {
       make_dir(d + "/f");
       write_file(d + "/f/in", "in");
       write_file(d + "/single", "single");
       publish("folder", d + "/f");
       publish("single", d + "/single");
       for (const char *name : {"folder", "r/f"}) {
         m->dir(name, d + "/f");
         m->file(std::string(name) + "/in", d + "/f/in");
       }
       m->dir("r", d);
       m->file("r/single", d + "/single");
       m->file("single", d + "/single");
     },
     "/", true},
    // A client can name no path deeper than TW_DEPTH_MAX segments: the
    // archive holds none either. "/r/d/d/..." reaches it at 63 folders.
    {"deeper_than_a_virtual_path",
     [](const std::string &d, Manifest *m) {
       constexpr int kDeeper = TW_DEPTH_MAX + 6;
       std::string host = d, name;
       for (int i = 1; i <= kDeeper; i++) {
         host += "/d";
         name += i == 1 ? "d" : "/d";
         make_dir(host);
         if (i < TW_DEPTH_MAX) m->dir(name, host);
       }
     },
     "/r", true},
    {"more_than_65535_entries",
     [](const std::string &d, Manifest *m) {
       constexpr int kFolders = 7;
       constexpr int kFilesEach = 10000;
       for (int i = 0; i < kFolders; i++) {
         const std::string sub = "s" + std::to_string(i);
         make_dir(d + "/" + sub);
         m->dir(sub, d + "/" + sub);
         empty_files(d + "/" + sub, "f", kFilesEach, m, sub + "/");
       }
     },
     "/r", true},
};

INSTANTIATE_TEST_SUITE_P(Trees, ZipTrees, ::testing::ValuesIn(kTrees),
                         [](const auto &info) { return std::string(info.param.name); });

// Sizes, offsets and the central directory's place beyond 32 bits: a file
// above 4 GiB, then files placed after it, all sparse, so that neither the
// tree nor the archive fills the disk.
TEST_F(ZipTest, ArchiveAboveFourGiB) {
  const std::string d = tmp / "big";
  make_dir(d);
  constexpr uint64_t kBig = (uint64_t{1} << 32) + 12345;
  Manifest m;
  sparse_file(d + "/a-big", kBig);
  m.file("a-big", d + "/a-big");
  sparse_file(d + "/b-after", 1 << 20);
  m.file("b-after", d + "/b-after");
  make_dir(d + "/c-dir");
  m.dir("c-dir", d + "/c-dir");
  write_file(d + "/c-dir/small", "small");
  m.file("c-dir/small", d + "/c-dir/small");
  publish("r", d);
  Archive a(out, "/r");
  ASSERT_EQ(0, a.plan_rc) << tw_error();
  EXPECT_GT(a.plan.cd_offset, uint64_t{0xffffffff});
  ASSERT_EQ(ZIP_DONE, a.stream()) << tw_error();
  EXPECT_EQ(a.plan.length, a.written);
  check_with_tools(m);
}

// The walk stops at the listing's entry cap and says so; what it holds is
// still a whole archive of the planned length.
TEST_F(ZipTest, EntryCapTruncatesThePlan) {
  const std::string d = tmp / "many";
  make_dir(d);
  for (const char *sub : {"a", "b"}) {
    make_dir(d + "/" + sub);
    empty_files(d + "/" + sub, "f", VENT_MAX / 2 + 1, nullptr, "");
  }
  publish("r", d);
  Archive a(out, "/r");
  ASSERT_EQ(0, a.plan_rc) << tw_error();
  EXPECT_TRUE(a.plan.truncated);
  EXPECT_EQ(uint64_t{VENT_MAX}, a.plan.count);
  ASSERT_EQ(ZIP_DONE, a.stream()) << tw_error();
  EXPECT_EQ(a.plan.length, a.written);
  std::string said;
  EXPECT_EQ(0, run("unzip -tqq '" + out + "'", &said)) << said;
}

// A file that differs from its plan when its turn comes ends the stream
// with a failure, before the archive is complete.
struct ChangeCase {
  const char *name;
  std::function<void(const std::string &file)> change;
};

class ZipChanges : public ZipTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ZipChanges, FileChangedAfterThePlanBreaksTheStream) {
  const std::string d = tmp / "tree";
  make_dir(d);
  write_file(d + "/a-first", "first");
  write_pattern_file(d + "/b-changing", 100000);
  write_file(d + "/c-last", "last");
  publish("r", d);
  Archive a(out, "/r");
  ASSERT_EQ(0, a.plan_rc) << tw_error();
  GetParam().change(d + "/b-changing");
  EXPECT_EQ(ZIP_SOURCE_CHANGED, a.stream());
  EXPECT_NE(nullptr, strstr(tw_error(), "b-changing")) << tw_error();
  EXPECT_LT(a.written, a.plan.length);
}

const ChangeCase kChanges[] = {
    {"grown", [](const std::string &f) { write_pattern_file(f, 100001); }},
    {"shrunk", [](const std::string &f) { write_pattern_file(f, 99999); }},
    {"vanished", [](const std::string &f) { ASSERT_EQ(0, unlink(f.c_str())); }},
    {"now_a_folder",
     [](const std::string &f) {
       ASSERT_EQ(0, unlink(f.c_str()));
       make_dir(f);
     }},
    {"now_a_link_out_of_the_root",
     [](const std::string &f) {
       ASSERT_EQ(0, unlink(f.c_str()));
       make_link("/etc/hostname", f);
     }},
};

INSTANTIATE_TEST_SUITE_P(Changes, ZipChanges, ::testing::ValuesIn(kChanges),
                         [](const auto &info) { return std::string(info.param.name); });

// A sink that fails is never written to again, wherever it fails.
TEST_F(ZipTest, FailingSinkIsLeftAlone) {
  publish_small_tree();
  Archive whole(tmp / "whole.zip", "/r");
  ASSERT_EQ(ZIP_DONE, whole.stream());
  for (long long fail_at : {0LL, 100LL, static_cast<long long>(whole.plan.cd_offset),
                            static_cast<long long>(whole.plan.length - 1)}) {
    Archive a(out, "/r");
    a.sink.fail_at = fail_at;
    EXPECT_EQ(ZIP_SINK_FAILED, a.stream()) << fail_at;
    EXPECT_TRUE(a.sink.failed);
    EXPECT_EQ(0, a.sink.writes_after_failure) << fail_at;
  }
}

// Each allocation of a plan failing in turn: a clean failure, never a plan
// of fewer entries (a listing short of memory leaves entries out, an
// archive must not); past the last allocation, the plan made with all the
// memory it wanted, streamed exactly as long as planned. A stream without
// its buffer writes nothing.
TEST_F(ZipTest, AllocationFailures) {
  publish_small_tree();
  Archive whole(tmp / "whole.zip", "/r");
  ASSERT_EQ(0, whole.plan_rc);
  constexpr int kAllocations = 300;  // more than a plan of this tree makes
  uint64_t last_length = 0;
  for (int skip = 0; skip < kAllocations; skip++) {
    tw_test_fail_alloc(skip, 0);
    Archive a(out, "/r");
    tw_test_fail_alloc(-1, 0);
    if (a.plan_rc != 0) {
      EXPECT_EQ(ER_SYSTEM, a.plan_rc) << skip;
      continue;
    }
    EXPECT_EQ(whole.plan.length, a.plan.length) << skip;
    EXPECT_EQ(ZIP_DONE, a.stream()) << skip;
    EXPECT_EQ(a.plan.length, a.written) << skip;
    last_length = a.plan.length;
  }
  EXPECT_EQ(whole.plan.length, last_length);
  Archive b(out, "/r");
  tw_test_fail_alloc(0, 0);
  EXPECT_EQ(ZIP_NO_MEMORY, b.stream());
  tw_test_fail_alloc(-1, 0);
  EXPECT_EQ(uint64_t{0}, b.written);
}

TEST_F(ZipTest, OnlyFoldersArePlanned) {
  const std::string d = tmp / "tree";
  make_dir(d);
  write_file(d + "/f", "f");
  publish("r", d);
  zip_plan p;
  for (const char *vpath : {"/r/f", "/nosuch", "/r/nosuch", "", "r"}) {
    EXPECT_EQ(ER_NOT_FOUND, zip_plan_make(vpath, &p)) << vpath;
    EXPECT_STREQ("zip: not a folder", tw_error());
  }
}

}  // namespace
