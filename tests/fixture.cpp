/*
 * Builds the files, folders, links, pipes and sockets that tests serve, and resets the
 * configuration around each test. The creating helpers pass their work to the tree functions and
 * record a non-fatal test failure when it fails, so the test runs on. Temporary folders own what
 * is made inside them: the destructor removes the whole tree.
 */
#include "fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tree.h"
#include "vidave_internal.h"

TempDir::TempDir() : path(tree::make_temp_dir("vidave-test")) {
  // With an empty path, dir / "x" would name "/x" at the top of the host, so the program ends here
  // instead.
  if (path.empty()) abort();
}

TempDir::~TempDir() { remove_tree(path); }

void write_file(const std::string &path, const std::string &content) {
  if (!tree::put_file(path, content)) ADD_FAILURE() << "cannot write " << path;
}

void write_pattern_file(const std::string &path, size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, because the low bits of such a generator repeat after a
    // few steps. The unsigned arithmetic wraps by design.
    s[i] = static_cast<char>(x >> 16);
  }
  write_file(path, s);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void make_dir(const std::string &path) {
  if (!tree::put_dir(path)) ADD_FAILURE() << "mkdir " << path;
}

std::string make_deep_root(const std::string &top, int depth) {
  std::string at = top;
  // The number of slashes in TOP is its depth: "/tmp/t" has 2, so DEPTH 5 adds "/d" twice and then
  // "/root", giving "/tmp/t/d/d/root". A TOP already DEPTH - 1 deep or deeper still gets "/root".
  for (int d = static_cast<int>(std::count(top.begin(), top.end(), '/')); d < depth - 1; d++)
    make_dir(at += "/d");
  make_dir(at += "/root");
  return at;
}

std::string times(int n, const std::string &text) {
  std::string s;
  for (int i = 0; i < n; i++) s += text;
  return s;
}

std::string last_segments(const std::string &path, int n) {
  size_t at = path.size();
  // Each step finds the slash before the last one found: for "/a/b/c" and N 2, at goes 6, 4, 2 and
  // the result is "b/c". PATH must have at least N segments.
  for (int i = 0; i < n; i++) at = path.rfind('/', at - 1);
  return path.substr(at + 1);
}

void make_link(const std::string &target, const std::string &path) {
  if (!tree::put_link(target, path)) ADD_FAILURE() << "symlink " << path;
}

void make_fifo(const std::string &path) {
  if (!tree::put_fifo(path)) ADD_FAILURE() << "mkfifo " << path;
}

void make_socket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
    ADD_FAILURE() << "socket " << path;
  // Closing the descriptor leaves the socket's name in the folder, which is what the tests need.
  if (fd >= 0) close(fd);
}

void remove_tree(const std::string &path) { tree::remove_all(path); }

struct stat lstat_of(const std::string &path) {
  struct stat st {};
  // On failure the caller gets an all-zero record.
  if (lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << path;
  return st;
}

struct stat stat_of(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) ADD_FAILURE() << "stat " << path;
  return st;
}

FixtureTree::FixtureTree() {
  music = dir / "music";
  music2 = dir / "music2";
  song = dir / "song.mp3";
  make_dir(music);
  make_dir(music2);
  write_file(music2 + "/x.txt", "x\n");
  write_pattern_file(song, 1000);
  write_file(music + "/a.txt", "hello\n");
  write_file(music + "/empty", "");
  write_file(music + "/.hidden", "h");
  make_dir(music + "/sub");
  write_file(music + "/sub/b.txt", "bee\n");
  // Relative targets resolve from the link's own folder, music.
  make_link("sub", music + "/sub-link");
  make_link("a.txt", music + "/file-link");
  make_link("/etc", music + "/out-link");
  make_link("../music2", music + "/sib-link");
  make_link("nosuch", music + "/dangling");
  make_fifo(music + "/fifo");
  make_socket(music + "/sock");
  write_file(music + "/cr\rname", "c");
  write_file(music + "/lf\nname", "l");
  write_file(music + "/q\"uote", "q");
  write_file(music + "/h\xc3\xa9llo.txt", "utf8");
}

const std::string &big_file() {
  static TempDir dir;
  static std::string path;
  // The static folder lives until the program exits, so later calls reuse the file.
  if (path.empty()) {
    path = dir / "big.bin";
    write_pattern_file(path, kBigFileBytes, 7);
  }
  return path;
}

void CfgTest::SetUp() { tw_cfg_reset(); }
void CfgTest::TearDown() { tw_cfg_reset(); }

StatDelta::StatDelta() {
  // A counter past the 32 slots of at would be written out of bounds below.
  static_assert(ST__COUNT <= 32, "StatDelta holds every counter");
  for (int i = 0; i < ST__COUNT; i++) at[i] = tw_stat_get(i);
}

long long StatDelta::delta(int which) const { return tw_stat_get(which) - at[which]; }
