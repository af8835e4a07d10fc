/*
 * Wraps POSIX and stdio calls that create or delete one kind of entry each, folding their results
 * into a bool or a string and keeping no state between calls.
 */
#include "tree.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tree {

std::string make_temp_dir(const char *prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer.
  if (!mkdtemp(&tmpl[0])) return "";
  char real[PATH_MAX];
  return realpath(tmpl.c_str(), real) ? real : tmpl;
}

bool put_file(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool written = fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose comes first so the file is closed even after a short write; its flush can fail too.
  return fclose(f) == 0 && written;
}

bool put_dir(const std::string &path) { return mkdir(path.c_str(), 0755) == 0; }

bool put_link(const std::string &target, const std::string &path) {
  return symlink(target.c_str(), path.c_str()) == 0;
}

bool put_fifo(const std::string &path) { return mkfifo(path.c_str(), 0644) == 0; }

namespace {
int remove_one(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }
}  // namespace

void remove_all(const std::string &path) {
  // FTW_DEPTH visits contents before their folder, because remove fails on a folder that is not
  // empty.
  nftw(path.c_str(), remove_one, 64, FTW_DEPTH | FTW_PHYS);
}

}  // namespace tree
