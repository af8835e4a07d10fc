// Client paths against a small published tree full of symbolic links: every
// input is normalised against "/" and resolved, and looked up as one entry.
// A resolution that succeeds must name an object inside its root folder,
// checked here by plain prefix comparison with the canonical root path, and
// opening it as a download or a listing does must reach that very object;
// an entry must name a framable object whose link target stays in its root.
// A path whose last segment is a name pattern is also listed by it: every
// match must match the pattern and be an entry in its own right.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tree.h"
#include "vidave_internal.h"

namespace {

struct PublishedRoot {
  const char *name;
  std::string real;  // canonical host path, taken by the test itself
  bool is_file;
};

std::string g_base;
PublishedRoot g_roots[] = {{"r", "", false}, {"r2", "", false}, {"f", "", true}};

[[noreturn]] void fail(const char *what, const char *path, const char *detail) {
  fprintf(stderr, "fuzz_resolve: %s: path \"%s\" gave \"%s\"\n", what, path, detail);
  abort();
}

std::string canonical(const std::string &p) {
  char *c = realpath(p.c_str(), nullptr);
  std::string s = c ? c : "";
  free(c);
  return s;
}

void put_file(const std::string &p, const char *text) {
  if (!tree::put_file(p, text)) fail("cannot create", p.c_str(), "");
}

void put_dir(const std::string &p) {
  if (!tree::put_dir(p)) fail("cannot create", p.c_str(), "");
}

void put_link(const std::string &target, const std::string &p) {
  if (!tree::put_link(target, p)) fail("cannot link", p.c_str(), "");
}

void remove_tree() { tree::remove_all(g_base); }

// Builds and publishes the tree once per process; removed at exit.
void build_tree() {
  g_base = tree::make_temp_dir("vidave-fuzz-resolve");
  if (g_base.empty()) fail("mkdtemp", "/tmp", "");
  atexit(remove_tree);
  const std::string r = g_base + "/r", r2 = g_base + "/r2";
  put_dir(r);
  put_dir(r2);
  put_dir(r + "/sub");
  put_file(r + "/a.txt", "a");
  put_file(r + "/sub/b.txt", "b");
  put_file(r2 + "/x", "x");
  put_file(g_base + "/f.txt", "f");
  put_file(r + "/x\r\n213 End", "x");
  put_link("sub", r + "/in");
  put_link(".", r + "/self");
  put_link("..", r + "/up");
  put_link("..", r + "/sub/up");
  put_link("../..", r + "/sub/esc");
  put_link("/etc", r + "/out");
  put_link("../r2", r + "/sib");
  put_link(g_base, r + "/abs");
  put_link("chain2", r + "/chain1");
  put_link("up", r + "/chain2");
  put_link("sub/up/in", r + "/deep");
  put_link("../f.txt", r + "/froot");
  put_link("nosuch", r + "/dangling");
  put_link("loop", r + "/loop");
  put_link("x\r\n213 End", r + "/evil");
  if (!tree::put_fifo(r + "/fifo")) fail("cannot create", "fifo", "");
  g_roots[0].real = canonical(r);
  g_roots[1].real = canonical(r2);
  g_roots[2].real = canonical(g_base + "/f.txt");
  for (const PublishedRoot &root : g_roots)
    if (vidave_add_root(root.name, root.real.c_str()) != 0) fail("add_root", root.name, tw_error());
}

const PublishedRoot *root_named(const char *name) {
  for (const PublishedRoot &root : g_roots)
    if (strcmp(root.name, name) == 0) return &root;
  return nullptr;
}

bool below(const std::string &host, const PublishedRoot &root) {
  if (host == root.real) return true;
  return !root.is_file && host.compare(0, root.real.size() + 1, root.real + "/") == 0;
}

// Opens the resolved object R as a download or a listing would: it must
// open, and be the object ST that the host path names.
void check_open(const char *vpath, const vres &r, const struct stat &st) {
  if (r.kind == VK_FILE) {
    fs_st opened;
    fs_file *f = fs_open_ro_canon(r.host, &opened);
    if (!f) fail("file does not open", vpath, r.host);
    fs_close(f);
    if (opened.dev != static_cast<uint64_t>(st.st_dev) ||
        opened.ino != static_cast<uint64_t>(st.st_ino))
      fail("opened another file", vpath, r.host);
    return;
  }
  fs_dir *d = fs_opendir_canon(r.host);
  if (!d) fail("folder does not open", vpath, r.host);
  fs_st self;
  const bool same = fs_lstatat(d, ".", &self) == 0 &&
                    self.dev == static_cast<uint64_t>(st.st_dev) &&
                    self.ino == static_cast<uint64_t>(st.st_ino);
  fs_closedir(d);
  if (!same) fail("opened another folder", vpath, r.host);
}

void check_resolution(const char *vpath) {
  vres r;
  if (vfs_resolve(vpath, &r) != 0) return;
  if (r.kind == VK_VROOT) {
    if (strcmp(vpath, "/") != 0 || r.host[0] != '\0') fail("virtual root", vpath, r.host);
    return;
  }
  const PublishedRoot *root = root_named(r.root.name);
  if (!root) fail("unknown root", vpath, r.root.name);
  if (!below(r.host, *root)) fail("escaped its root", vpath, r.host);
  if (canonical(r.host) != r.host) fail("not canonical", vpath, r.host);
  struct stat st;
  if (stat(r.host, &st) != 0) fail("vanished", vpath, r.host);
  if (r.kind != (S_ISDIR(st.st_mode) ? VK_DIR : S_ISREG(st.st_mode) ? VK_FILE : -1))
    fail("wrong kind", vpath, r.host);
  check_open(vpath, r, st);
}

void check_entry(const char *vpath) {
  vent e;
  if (vfs_entry(vpath, &e) != 0) {
    if (e.name || e.target) fail("failed entry owns texts", vpath, "");
    return;
  }
  if (strpbrk(e.name, "\r\n")) fail("unframable name", vpath, e.name);
  if (e.kind == FS_LINK) {
    if (!e.target || strpbrk(e.target, "\r\n")) fail("bad link target", vpath, e.target);
    // The target is a virtual path that resolves inside the same root.
    const char *slash = strchr(vpath + 1, '/');
    std::string root(vpath + 1, slash ? static_cast<size_t>(slash - vpath - 1) : strlen(vpath + 1));
    std::string prefix = "/" + root;
    std::string target = e.target;
    if (target != prefix && target.compare(0, prefix.size() + 1, prefix + "/") != 0)
      fail("link target in another root", vpath, e.target);
    vres r;
    if (vfs_resolve(e.target, &r) != 0) fail("link target does not resolve", vpath, e.target);
  } else if (e.target) {
    fail("target on a non-link", vpath, e.target);
  }
  free(e.name);
  free(e.target);
}

void check_matches(const char *vpath) {
  const char *last = strrchr(vpath, '/') + 1;
  if (!tw_glob_is_pattern(last)) return;
  const std::string folder(vpath, static_cast<size_t>(last - vpath));
  for (bool names_only : {false, true}) {
    vent *v = nullptr;
    int n = 0;
    if (vfs_list_matching(vpath, names_only, &v, &n) != 0) {
      if (v || n != 0) fail("failed match listing owns entries", vpath, "");
      continue;
    }
    if (n == 0) fail("empty match listing succeeded", vpath, "");
    for (int i = 0; i < n; i++) {
      if (!tw_glob_match(last, v[i].name))
        fail("listed a name that does not match", vpath, v[i].name);
      const std::string path = folder + v[i].name;
      vent e;
      if (vfs_entry(path.c_str(), &e) != 0) fail("match is no entry", vpath, path.c_str());
      if (e.kind != v[i].kind) fail("match of another kind", vpath, path.c_str());
      free(e.name);
      free(e.target);
      check_entry(path.c_str());
    }
    vfs_free(v, n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool built = (build_tree(), true);
  (void)built;
  if (size > 2 * TW_PATH_CAP) return 0;
  std::string arg(reinterpret_cast<const char *>(data), size);
  char vpath[TW_PATH_CAP];
  if (tw_vpath("/", arg.c_str(), vpath, sizeof vpath) != 0) return 0;
  check_resolution(vpath);
  check_entry(vpath);
  check_matches(vpath);
  return 0;
}
