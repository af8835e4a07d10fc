// Shared helpers of the tests: temporary folders, fixture trees built on the
// fly, and a clean configuration for every test.
#ifndef VIDAVE_TEST_FIXTURE_H
#define VIDAVE_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

// A fresh folder under /tmp, removed with everything in it at the end.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string operator/(const std::string &rel) const { return path + "/" + rel; }
};

void write_file(const std::string &path, const std::string &content);
// A file of N bytes of a fixed pseudo-random pattern (the same for a SEED).
void write_pattern_file(const std::string &path, size_t n, unsigned seed = 1);
std::string read_file(const std::string &path);
void make_dir(const std::string &path);
void make_link(const std::string &target, const std::string &path);
void make_fifo(const std::string &path);
void make_socket(const std::string &path);  // a bound UNIX socket, left in place
void remove_tree(const std::string &path);
struct stat lstat_of(const std::string &path);
struct stat stat_of(const std::string &path);
// The folders below TOP ("d" each, the last one "root") that make a folder
// DEPTH folders below the host's top folder; its path.
std::string make_deep_root(const std::string &top, int depth);
// N times TEXT.
std::string times(int n, const std::string &text);
// The last N segments of PATH, without a leading "/".
std::string last_segments(const std::string &path, int n);

// The standard fixture: a folder root "music" and a sibling "music2", with
//   a.txt ("hello\n"), empty (0 bytes), .hidden, sub/b.txt ("bee\n"),
//   sub-link -> sub, file-link -> a.txt, out-link -> /etc,
//   sib-link -> ../music2 (a sibling whose name begins with "music"),
//   dangling -> nosuch, fifo, sock, "cr\rname", "lf\nname", q"uote,
//   "h\xc3\xa9llo.txt" (UTF-8), and a single file song.mp3 (1000 bytes)
// beside them. Nothing is published; tests add the roots they need.
struct FixtureTree {
  TempDir dir;
  std::string music;   // canonical path of the music folder
  std::string music2;  // canonical path of the sibling folder
  std::string song;    // canonical path of the single file
  FixtureTree();
};

// A file of kBigFileBytes, made once per test program: large enough that a
// client that does not read stalls its transfer.
constexpr size_t kBigFileBytes = 16u << 20;
const std::string &big_file();

// The default banner, and the greeting that carries it as a transcript shows
// it (LF for CR LF).
inline const std::string kBanner = "tarnwell-ftp-file-server ready (read-only)";
inline const std::string kGreeting = "220 " + kBanner + "\n";

// Every test starts and ends with default options and no roots, users or
// allowed networks (the counters keep counting; compare differences).
class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// The statistics counters at construction; delta(id) is the growth since.
struct StatDelta {
  long long at[32];
  StatDelta();
  long long delta(int which) const;
};

#endif
