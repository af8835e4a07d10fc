// Virtual file system: resolution of virtual paths to host objects that stay
// inside their root, directory entries, and the three listing line formats.
//
// Containment rests on one rule: every host path is canonicalised with every
// symbolic link followed before it is compared with its root's canonical
// path. Nothing here holds a lock; the roots are read as copies.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vidave_internal.h"

namespace {

constexpr char k_no_such[] = "No such file or directory.";

// Longest virtual target of a link: "/", a root name, a canonical path.
constexpr size_t k_target_cap = 1 + TW_SEG_MAX + TW_PATH_MAX + 1;

constexpr int k_list_first_cap = 64;  // entries the listing array starts with

int no_such(void) {
  tw_set_error("%s", k_no_such);
  return -1;
}

// Writes BASE, then, when REST is not null, the host separator (unless BASE
// already ends with it) and REST with every "/" written as the separator.
// Fails when the result and its terminator do not fit TW_JOIN_CAP bytes.
int join(const char *base, const char *rest, char out[TW_JOIN_CAP]) {
  const char sep = fs_sep();
  size_t n = strlen(base);
  if (n >= TW_JOIN_CAP) return -1;
  memcpy(out, base, n);
  if (rest) {
    if (n == 0 || out[n - 1] != sep) {
      if (n + 1 >= TW_JOIN_CAP) return -1;
      out[n++] = sep;
    }
    size_t m = strlen(rest);
    if (n + m >= TW_JOIN_CAP) return -1;
    for (size_t i = 0; i < m; i++) out[n++] = rest[i] == '/' ? sep : rest[i];
  }
  out[n] = '\0';
  return 0;
}

// A text holding CR or LF would break a listing line into two on the wire
// (and on the control connection, forge a reply), so it is never shown.
bool unframeable(const char *s) { return strpbrk(s, "\r\n") != nullptr; }

// A copy with the library's allocator; null when memory runs out.
char *dupstr(const char *s) {
  size_t n = strlen(s) + 1;
  char *p = static_cast<char *>(tw_malloc(n));
  if (p) memcpy(p, s, n);
  return p;
}

int vent_cmp(const void *a, const void *b) {
  return strcmp(static_cast<const vent *>(a)->name, static_cast<const vent *>(b)->name);
}

void take_status(const fs_st &st, vent *e) {
  e->kind = st.kind;
  e->tkind = st.kind;
  e->size = st.size;
  e->mtime = st.mtime;
  e->dev = st.dev;
  e->ino = st.ino;
}

// Writes the virtual path of CANON, a canonical host path inside ROOT: "/",
// the root's name, and what follows the root's own path, with host
// separators written as "/". The root itself is "/" and its name.
void virtual_path(const tw_root *root, const char *canon, char out[k_target_cap]) {
  const char sep = fs_sep();
  size_t cut = strlen(root->real);
  // A root on the host's top folder keeps the leading separator below it.
  if (cut > 0 && root->real[cut - 1] == sep && canon[cut] != '\0') cut--;
  size_t n = static_cast<size_t>(snprintf(out, k_target_cap, "/%s", root->name));
  for (const char *p = canon + cut; *p && n + 1 < k_target_cap; p++)
    out[n++] = *p == sep ? '/' : *p;
  out[n] = '\0';
}

// Completes the entry of the link at PATH: it is shown only when it leads to
// a folder or regular file inside ROOT and its virtual target can be framed.
// Sets e->target (owned) on success.
int link_entry(const tw_root *root, const char *path, vent *e) {
  char canon[TW_PATH_CAP];
  if (fs_realpath(path, canon, TW_PATH_CAP) != 0) return -1;
  if (!inside(canon, root)) return -1;
  fs_st t;
  if (fs_stat(canon, &t) != 0 || (t.kind != FS_FILE && t.kind != FS_DIR)) return -1;
  char text[k_target_cap];
  virtual_path(root, canon, text);
  if (unframeable(text)) return -1;
  e->target = dupstr(text);
  if (!e->target) return -1;
  e->tkind = t.kind;
  e->size = t.size;
  e->mtime = t.mtime;
  return 0;
}

// One entry for NAME in the host folder DIRHOST (canonical, inside ROOT).
// 0 with *e filled and owning its texts, or -1 with *e all zero: the name is
// left out, which is never an error of the listing.
int make_entry(const tw_root *root, const char *dirhost, const char *name, vent *e) {
  memset(e, 0, sizeof *e);
  if (unframeable(name) || strlen(name) > TW_SEG_MAX) return -1;
  char path[TW_JOIN_CAP];
  if (join(dirhost, name, path) != 0) return -1;
  fs_st st;
  if (fs_lstat(path, &st) != 0 || st.kind == FS_OTHER) return -1;
  vent v{};
  take_status(st, &v);
  if (st.kind == FS_LINK && link_entry(root, path, &v) != 0) return -1;
  v.name = dupstr(name);
  if (!v.name) {
    free(v.target);
    return -1;
  }
  *e = v;
  return 0;
}

// The entry of ROOT in the virtual root: its host object's kind and status
// under the root's name. -1 with *e all zero when the object is gone, is
// neither a folder nor a regular file, or the name cannot be copied.
int root_entry(const tw_root *root, vent *e) {
  memset(e, 0, sizeof *e);
  fs_st st;
  if (fs_stat(root->real, &st) != 0 || (st.kind != FS_FILE && st.kind != FS_DIR)) return -1;
  take_status(st, e);
  e->name = dupstr(root->name);
  if (!e->name) {
    memset(e, 0, sizeof *e);
    return -1;
  }
  return 0;
}

// Makes room for one more entry by doubling the array (64 at first).
bool grow(vent **v, int *cap) {
  int want = *cap ? *cap * 2 : k_list_first_cap;
  void *p = tw_realloc(*v, static_cast<size_t>(want) * sizeof(vent));
  if (!p) return false;
  *v = static_cast<vent *>(p);
  *cap = want;
  return true;
}

// Reads a host folder. When the array cannot grow, the entries gathered so
// far are the listing.
int list_folder(const vres *dir, vent **out, int *n) {
  fs_dir *d = fs_opendir(dir->host);
  if (!d) return no_such();
  vent *v = nullptr;
  int count = 0;
  int cap = 0;
  while (count < VENT_MAX) {
    const char *name = fs_readdir(d);
    if (!name) break;
    vent e;
    if (make_entry(&dir->root, dir->host, name, &e) != 0) continue;
    if (count == cap && !grow(&v, &cap)) {
      free(e.name);
      free(e.target);
      break;
    }
    v[count++] = e;
  }
  fs_closedir(d);
  *out = v;
  *n = count;
  return 0;
}

// One entry per root whose host object still exists, in name order.
int list_roots(vent **out, int *n) {
  tw_root *roots = nullptr;
  int nroots = tw_root_list(&roots);
  vent *v = nullptr;
  if (nroots >= 0)
    v = static_cast<vent *>(tw_calloc(nroots > 0 ? static_cast<size_t>(nroots) : 1, sizeof(vent)));
  if (!v) {
    free(roots);
    tw_set_error("out of memory");
    return -1;
  }
  int count = 0;
  for (int i = 0; i < nroots; i++)
    if (root_entry(&roots[i], &v[count]) == 0) count++;
  free(roots);
  *out = v;
  *n = count;
  return 0;
}

// The entry for the last segment of VPATH (starting at LAST, a "/") in the
// folder its parent path resolves to.
int entry_in_folder(const char *vpath, const char *last, vent *e) {
  size_t plen = static_cast<size_t>(last - vpath);
  if (plen > TW_PATH_MAX) return -1;
  char parent[TW_PATH_CAP];
  memcpy(parent, vpath, plen);
  parent[plen] = '\0';
  vres r;
  if (vfs_resolve(parent, &r) != 0 || r.kind != VK_DIR) return -1;
  return make_entry(&r.root, r.host, last + 1, e);
}

long long non_negative(long long v) { return v < 0 ? 0 : v; }

void fmt_facts(const vent *e, int facts, tw_buf *b) {
  const bool dir = e->tkind == FS_DIR;
  if (facts & MF_TYPE)
    tw_buf_str(b, e->kind == FS_LINK ? "type=OS.unix=slink:;" : dir ? "type=dir;" : "type=file;");
  if (facts & MF_SIZE)
    tw_buf_printf(b, "%s=%lld;", dir ? "sizd" : "size", non_negative(e->size));
  if (facts & MF_MODIFY) {
    char t[TW_TIME_TEXT];
    tw_fmt_mdtm(e->mtime, t);
    tw_buf_printf(b, "modify=%s;", t);
  }
  if (facts & MF_PERM) tw_buf_str(b, dir ? "perm=el;" : "perm=r;");
  if (facts & MF_UNIQUE)
    tw_buf_printf(b, "unique=%llxg%llx;", static_cast<unsigned long long>(e->dev),
                  static_cast<unsigned long long>(e->ino));
  tw_buf_put(b, " ", 1);
  tw_buf_str(b, e->name);
}

void fmt_long(const vent *e, long long now, tw_buf *b) {
  const char *mode = e->kind == FS_LINK  ? "lrwxrwxrwx"
                     : e->kind == FS_DIR ? "dr-xr-xr-x"
                                         : "-r--r--r--";
  char t[TW_TIME_TEXT];
  tw_fmt_list_time(e->mtime, now, t);
  tw_buf_printf(b, "%s %4d %-8s %-8s %8lld %s ", mode, e->kind == FS_DIR ? 2 : 1, "ftp", "ftp",
                non_negative(e->size), t);
  tw_buf_str(b, e->name);
  if (e->kind == FS_LINK && e->target) {
    tw_buf_put(b, " -> ", 4);
    tw_buf_str(b, e->target);
  }
}

}  // namespace

int inside(const char *canon, const tw_root *root) {
  const size_t n = strlen(root->real);
  // A root always has a path; an empty one contains nothing.
  if (n == 0 || strncmp(canon, root->real, n) != 0) return 0;
  if (canon[n] == '\0') return 1;
  if (root->is_file) return 0;
  const char sep = fs_sep();
  // A root on the host's top folder contains every canonical path.
  if (root->real[n - 1] == sep) return 1;
  // Anything else must continue below the root, not in a sibling whose name
  // merely begins with the root folder's name.
  return canon[n] == sep;
}

int vfs_resolve(const char *vpath, vres *r) {
  memset(r, 0, sizeof *r);
  if (!vpath || vpath[0] != '/') return no_such();
  if (vpath[1] == '\0') return 0;
  const char *first = vpath + 1;
  const char *slash = strchr(first, '/');
  const size_t len = slash ? static_cast<size_t>(slash - first) : strlen(first);
  if (len > TW_SEG_MAX) return no_such();
  char name[TW_SEG_MAX + 1];
  memcpy(name, first, len);
  name[len] = '\0';
  if (tw_root_find(name, &r->root) != 0) return no_such();
  if (slash && r->root.is_file) return no_such();
  char joined[TW_JOIN_CAP];
  if (join(r->root.real, slash ? slash + 1 : nullptr, joined) != 0) return no_such();
  if (fs_realpath(joined, r->host, TW_PATH_CAP) != 0) return no_such();
  if (!inside(r->host, &r->root)) {
    tw_stat_add(ST_PATH_REFUSED, 1);
    return no_such();
  }
  if (fs_stat(r->host, &r->st) != 0) return no_such();
  if (r->st.kind == FS_DIR) {
    r->kind = VK_DIR;
  } else if (r->st.kind == FS_FILE) {
    r->kind = VK_FILE;
  } else {
    return no_such();
  }
  return 0;
}

int vfs_list(const vres *dir, vent **out, int *n) {
  *out = nullptr;
  *n = 0;
  vent *v = nullptr;
  int count = 0;
  int rc;
  if (dir->kind == VK_DIR) {
    rc = list_folder(dir, &v, &count);
  } else if (dir->kind == VK_VROOT) {
    rc = list_roots(&v, &count);
  } else {
    tw_set_error("Not a directory.");
    return -1;
  }
  if (rc != 0) return -1;
  if (count >= 2) qsort(v, static_cast<size_t>(count), sizeof *v, vent_cmp);
  *out = v;
  *n = count;
  return 0;
}

int vfs_entry(const char *vpath, vent *e) {
  memset(e, 0, sizeof *e);
  if (!vpath || vpath[0] != '/' || vpath[1] == '\0') {
    tw_set_error("not an entry");
    return -1;
  }
  const char *last = strrchr(vpath, '/');
  int rc;
  if (last == vpath) {
    tw_root root;
    rc = tw_root_find(vpath + 1, &root) == 0 ? root_entry(&root, e) : -1;
  } else {
    rc = entry_in_folder(vpath, last, e);
  }
  return rc == 0 ? 0 : no_such();
}

long long vfs_blocks(const vent *v, int n) {
  long long total = 0;
  for (int i = 0; i < n; i++) {
    const long long s = v[i].size;
    if (s > 0) total += s / 1024 + (s % 1024 != 0 ? 1 : 0);
  }
  return total;
}

void vfs_fmt(const vent *e, int fmt, int facts, long long now, tw_buf *b) {
  if (fmt == VF_FACTS) {
    fmt_facts(e, facts, b);
  } else if (fmt == VF_NAME) {
    tw_buf_str(b, e->name);
  } else {
    fmt_long(e, now, b);
  }
  tw_buf_put(b, "\r\n", 2);
}

void vfs_free(vent *v, int n) {
  if (!v) return;
  for (int i = 0; i < n; i++) {
    free(v[i].name);
    free(v[i].target);
  }
  free(v);
}
