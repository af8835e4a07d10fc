// Virtual file system: resolution of virtual paths to host objects that stay
// inside their root, directory entries, and the three listing line formats.
//
// Containment rests on two rules: every host path is canonicalised with
// every symbolic link followed before it is compared with its root's
// canonical path; and every object whose status is shown or that is opened
// afterwards is reached through that canonical path with no link followed
// by the system: a resolution walks its path once, following links by hand,
// and opens what it found from the folder where the walk ended (fs_walk);
// other uses walk the canonical path again (the fs *_canon calls). A folder
// swapped for a link meanwhile is either read as the link it now is or
// makes the use fail; it never leads out of the root. Nothing here holds a
// lock; the roots are read as copies.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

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

// A path that leads out of its root on the host: counted, and answered as
// a missing one.
int refused(void) {
  tw_stat_add(ST_PATH_REFUSED, 1);
  return no_such();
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

// A copy of the N bytes at S and a terminator, with the library's allocator;
// null when memory runs out.
char *dupstr(const char *s, size_t n) {
  char *p = static_cast<char *>(tw_malloc(n + 1));
  if (p) {
    memcpy(p, s, n);
    p[n] = '\0';
  }
  return p;
}

char *dupstr(const char *s) { return dupstr(s, strlen(s)); }

// The length of NAME, the name of an entry in a listing array: such names
// are kept with their length (at most TW_SEG_MAX) in the byte before them,
// so that neither the sort nor the lines count their bytes again.
size_t listed_len(const char *name) { return static_cast<unsigned char>(name[-1]); }
static_assert(TW_SEG_MAX <= 255, "a name's length fits the byte before it");

// The listing order: ascending by name, bytes compared as unsigned values.
bool vent_cmp(const vent &a, const vent &b) { return strcmp(a.name, b.name) < 0; }

// An entry's place in the array to sort and eight bytes of its name read as
// one big-endian number, so that most comparisons are one of integers.
struct sort_key {
  uint64_t key;
  uint32_t at;
};

// The eight bytes at P as a big-endian number.
uint64_t big_endian_at(const char *p) {
  uint64_t k;
  memcpy(&k, p, sizeof k);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  k = __builtin_bswap64(k);
#endif
  return k;
}

// Length of the prefix that the names of the N (>= 1) entries of a listing
// array share, compared eight bytes at a time where both names have them.
size_t shared_prefix(const vent *v, int n) {
  size_t len = listed_len(v[0].name);
  for (int i = 1; i < n && len > 0; i++) {
    const char *a = v[0].name;
    const char *b = v[i].name;
    const size_t most = std::min(len, listed_len(b));
    size_t j = 0;
    while (j + 8 <= most && big_endian_at(a + j) == big_endian_at(b + j)) j += 8;
    while (j < most && a[j] == b[j]) j++;
    len = j;
  }
  return len;
}

// The bytes OFF .. OFF + 7 of NAME (LEN >= OFF bytes long) as a big-endian
// number, 0 for every byte past its end. Names hold no NUL, so comparing two
// such numbers compares those bytes as strcmp does.
uint64_t name_key(const char *name, size_t len, size_t off) {
  if (len - off >= 8) return big_endian_at(name + off);
  uint64_t k = 0;
  for (size_t i = off; i < off + 8; i++)
    k = k << 8 | (i < len ? static_cast<unsigned char>(name[i]) : 0);
  return k;
}

// Sorts the N keys by their numbers, least significant byte first, through
// the scratch array TMP of the same size, and leaves them in KEYS. Only the
// bytes in which some keys differ are passes; each pass counts the next
// pass's byte of the keys it moves. Keys with equal numbers keep their order.
void radix_sort(sort_key *keys, sort_key *tmp, int n) {
  uint64_t differ = 0;
  for (int i = 1; i < n; i++) differ |= keys[i].key ^ keys[0].key;
  int shifts[8];
  int passes = 0;
  for (int shift = 0; shift < 64; shift += 8)
    if ((differ >> shift) & 0xff) shifts[passes++] = shift;
  if (passes == 0) return;
  uint32_t count[2][256] = {};
  for (int i = 0; i < n; i++) count[0][(keys[i].key >> shifts[0]) & 0xff]++;
  sort_key *src = keys;
  sort_key *dst = tmp;
  for (int p = 0; p < passes; p++) {
    uint32_t *here = count[p & 1];
    uint32_t *next = count[(p + 1) & 1];
    uint32_t start = 0;
    for (int c = 0; c < 256; c++) {
      const uint32_t in_bucket = here[c];
      here[c] = start;
      start += in_bucket;
    }
    const int shift = shifts[p];
    if (p + 1 < passes) {
      const int next_shift = shifts[p + 1];
      memset(next, 0, sizeof count[0]);
      for (int i = 0; i < n; i++) {
        next[(src[i].key >> next_shift) & 0xff]++;
        dst[here[(src[i].key >> shift) & 0xff]++] = src[i];
      }
    } else {
      for (int i = 0; i < n; i++) dst[here[(src[i].key >> shift) & 0xff]++] = src[i];
    }
    std::swap(src, dst);
  }
  if (src != keys) memcpy(keys, src, static_cast<size_t>(n) * sizeof *keys);
}

// Sorts the N (>= 2) entries into the listing order. The names' shared
// prefix decides nothing, so the keys are taken right after it; only names
// whose keys are equal are compared as text, from the first byte after the
// key. Without memory for the keys, the entries are sorted by their names
// directly, into the same order.
void sort_entries(vent *v, int n) {
  // The keys, then room both for the radix sort's scratch keys and for the
  // entries in their new order.
  const size_t count = static_cast<size_t>(n);
  const size_t scratch = std::max(count * sizeof(sort_key), count * sizeof(vent));
  static_assert(sizeof(sort_key) % alignof(vent) == 0, "the entries follow the keys");
  sort_key *keys = static_cast<sort_key *>(tw_malloc(count * sizeof(sort_key) + scratch));
  if (!keys) {
    std::sort(v, v + n, vent_cmp);
    return;
  }
  const size_t off = shared_prefix(v, n);
  for (int i = 0; i < n; i++)
    keys[i] = {name_key(v[i].name, listed_len(v[i].name), off), static_cast<uint32_t>(i)};
  radix_sort(keys, keys + n, n);
  // Equal keys whose last byte is 0 belong to names that end inside the key
  // and are equal; all others go on past the key.
  const auto by_rest = [v, off](const sort_key &a, const sort_key &b) {
    return (a.key & 0xff) != 0 && strcmp(v[a.at].name + off + 8, v[b.at].name + off + 8) < 0;
  };
  for (int i = 0; i < n;) {
    int end = i + 1;
    while (end < n && keys[end].key == keys[i].key) end++;
    if (end - i > 1) std::sort(keys + i, keys + end, by_rest);
    i = end;
  }
  // Gathered in order, each entry read independently of the others, then
  // copied back in one sweep.
  vent *sorted = reinterpret_cast<vent *>(keys + n);
  for (int i = 0; i < n; i++) sorted[i] = v[keys[i].at];
  memcpy(v, sorted, count * sizeof(vent));
  free(keys);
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

// A host folder whose entries are being made: the root it lies in, its
// canonical path, and the open folder while it is being read (null for a
// single entry, whose status is then taken through the canonical path).
struct host_folder {
  const tw_root *root;
  const char *host;
  fs_dir *d;
};

// Status of NAME in F without following a link.
int status_in(const host_folder &f, const char *name, fs_st *st) {
  if (f.d) return fs_lstatat(f.d, name, st);
  char path[TW_JOIN_CAP];
  return join(f.host, name, path) == 0 ? fs_lstat_canon(path, st) : -1;
}

// Completes the entry of the link NAME in F: it is shown only when it leads
// to a folder or regular file inside the root and its virtual target can be
// framed. Sets e->target (owned) on success.
int link_entry(const host_folder &f, const char *name, vent *e) {
  char path[TW_JOIN_CAP];
  char canon[TW_PATH_CAP];
  fs_st t;
  fs_found end;
  if (join(f.host, name, path) != 0 || fs_walk(path, canon, TW_PATH_CAP, &t, &end) != 0) return -1;
  if (!inside(canon, f.root) || (t.kind != FS_FILE && t.kind != FS_DIR)) return -1;
  char text[k_target_cap];
  virtual_path(f.root, canon, text);
  if (unframeable(text)) return -1;
  e->target = dupstr(text);
  if (!e->target) return -1;
  e->tkind = t.kind;
  e->size = t.size;
  e->mtime = t.mtime;
  return 0;
}

// Gives the entry E (which may own a target) its name COPY. When the copy
// failed (null), the entry is released and cleared: the name is left out.
int name_entry(vent *e, char *copy) {
  if (!copy) {
    free(e->target);
    memset(e, 0, sizeof *e);
    return -1;
  }
  e->name = copy;
  return 0;
}

// Everything of the entry for NAME in the host folder F but the name
// itself, whose length goes to *LEN. KNOWN is the entry's kind when the
// caller needs no more than its name and the folder read has already told
// that it is a regular file or folder; such an entry gets only its kind and
// tkind, without a status call. Any other KNOWN (FS_UNKNOWN included) takes
// the status. 0 with *e filled (owning its target), or -1 with *e all zero:
// the name is left out, which is never an error of the listing.
int make_entry(const host_folder &f, const char *name, int known, vent *e, size_t *len) {
  memset(e, 0, sizeof *e);
  // One pass finds the length and any CR or LF (which cannot be framed).
  *len = strcspn(name, "\r\n");
  if (name[*len] != '\0' || *len > TW_SEG_MAX) return -1;
  if (known == FS_FILE || known == FS_DIR) {
    e->kind = e->tkind = known;
    return 0;
  }
  fs_st st;
  if (status_in(f, name, &st) != 0 || st.kind == FS_OTHER) return -1;
  take_status(st, e);
  if (st.kind == FS_LINK && link_entry(f, name, e) != 0) {
    memset(e, 0, sizeof *e);
    return -1;
  }
  return 0;
}

// The entry of ROOT in the virtual root, without its name: its host
// object's kind and status. -1 with *e all zero when the object is gone or
// is neither a folder nor a regular file.
int root_entry(const tw_root *root, vent *e) {
  memset(e, 0, sizeof *e);
  fs_st st;
  if (fs_stat(root->real, &st) != 0 || (st.kind != FS_FILE && st.kind != FS_DIR)) return -1;
  take_status(st, e);
  return 0;
}

// ----- Provider roots ----------------------------------------------------------

// Whether R, which is no virtual root, lies in a provider root.
bool in_provider(const vres *r) { return r->kind != VK_VROOT && r->root.real[0] == '\0'; }

// The path of VPATH below its root, whose name is NAME_LEN bytes long: ""
// for the root itself.
const char *below_root(const char *vpath, size_t name_len) {
  const char *p = vpath + 1 + name_len;
  return *p == '/' ? p + 1 : p;
}

// A provider root and a listing of it, held until the end of the scope.
struct provider_use {
  prov_root *p;
  prov_listing *l = nullptr;
  explicit provider_use(prov_root *root) : p(root) {}
  ~provider_use() {
    prov_listing_release(l);
    prov_release(p);
  }
  provider_use(const provider_use &) = delete;
  provider_use &operator=(const provider_use &) = delete;
};

// The status of the document D of P: the fixed kinds of every root, and
// the root and document hashes in place of a device and inode.
fs_st doc_status(const prov_root *p, const prov_entry *d) {
  fs_st st{};
  st.kind = d->is_dir ? FS_DIR : FS_FILE;
  st.size = d->size;
  st.mtime = d->mtime;
  st.dev = prov_root_hash(p);
  st.ino = d->unique;
  return st;
}

// vfs_resolve_found for VPATH in the provider root NAME. The document of a
// file is opened here when END asks for it, as a walk opens a host file.
int resolve_in_provider(const char *vpath, const char *name, vres *r, fs_found *end) {
  const size_t len = strlen(vpath);
  provider_use u(tw_prov_root_find(name));
  if (!u.p || len > TW_PATH_MAX) return no_such();
  const prov_entry *d;
  if (prov_find(u.p, below_root(vpath, strlen(name)), &u.l, &d) != 0) return -1;
  memcpy(r->root.name, name, strlen(name) + 1);
  memcpy(r->host, vpath, len + 1);
  r->st = doc_status(u.p, d);
  r->kind = d->is_dir ? VK_DIR : VK_FILE;
  // No host folder holds the document: nothing but the file opened here
  // can be opened from END.
  end->leaf[0] = '\0';
  if (end->open_file && !d->is_dir) {
    end->file.reset(prov_open(u.p, d));
    end->file_st = r->st;
  }
  return 0;
}

// The entry of VPATH in the provider root NAME, named by its last segment.
int provider_entry(const char *vpath, const char *name, vent *e) {
  provider_use u(tw_prov_root_find(name));
  const prov_entry *d;
  if (!u.p || prov_find(u.p, below_root(vpath, strlen(name)), &u.l, &d) != 0) return -1;
  take_status(doc_status(u.p, d), e);
  return name_entry(e, dupstr(d->name));
}

// ----- Listing arrays -----------------------------------------------------------
//
// A listing keeps its entries' names in a few large blocks rather than in
// an allocation each: a big folder then costs a handful of allocations, and
// the names lie in memory in the order they were read, each after the byte
// that holds its length (listed_len) and before its terminator. The blocks hang off
// a header right before the first entry, so that vfs_free alone releases
// the array and everything it owns.

struct name_block {
  name_block *next;  // the block filled before this one
  size_t used;
  size_t cap;
  char *bytes() { return reinterpret_cast<char *>(this + 1); }
};

struct list_head {
  name_block *names;  // the newest block
};
static_assert(sizeof(list_head) % alignof(vent) == 0, "entries follow the header");

// Sizes of name blocks, header included: the first one, doubling up to the
// largest.
constexpr size_t k_first_block = 4 << 10;
constexpr size_t k_largest_block = 64 << 10;
static_assert(k_first_block - sizeof(name_block) > TW_SEG_MAX + 1, "every name fits a fresh block");

list_head *head_of(vent *v) { return reinterpret_cast<list_head *>(v) - 1; }

// An array of entries being built: room for CAP, COUNT of them in use.
// Its header exists from the first resize on, before any name is kept.
struct vent_array {
  list_head *head = nullptr;
  int count = 0;
  int cap = 0;

  vent *entries() { return reinterpret_cast<vent *>(head + 1); }
};

// Makes room for CAP entries in A. False when memory runs out (A is kept).
bool resize(vent_array *a, int cap) {
  void *p = tw_realloc(a->head, sizeof(list_head) + static_cast<size_t>(cap) * sizeof(vent));
  if (!p) return false;
  if (!a->head) static_cast<list_head *>(p)->names = nullptr;
  a->head = static_cast<list_head *>(p);
  a->cap = cap;
  return true;
}

// Makes room for one more entry by doubling the array (64 at first).
bool grow(vent_array *a) {
  return a->count < a->cap || resize(a, a->cap ? a->cap * 2 : k_list_first_cap);
}

// A copy of the N (at most TW_SEG_MAX) bytes at S, after their length and
// before a terminator, in A's name blocks; null when memory runs out.
char *keep_name(vent_array *a, const char *s, size_t n) {
  name_block *b = a->head->names;
  if (!b || b->cap - b->used < n + 2) {
    const size_t size = b ? std::min(2 * (sizeof *b + b->cap), k_largest_block) : k_first_block;
    name_block *fresh = static_cast<name_block *>(tw_malloc(size));
    if (!fresh) return nullptr;
    *fresh = name_block{b, 0, size - sizeof *fresh};
    a->head->names = b = fresh;
  }
  char *p = b->bytes() + b->used;
  *p++ = static_cast<char>(n);
  memcpy(p, s, n);
  p[n] = '\0';
  b->used += n + 2;
  return p;
}

void free_blocks(name_block *b) {
  while (b) {
    name_block *next = b->next;
    free(b);
    b = next;
  }
}

// Hands the finished array A to the caller: *out (null when nothing was
// ever allocated) and *n.
void take_array(vent_array *a, vent **out, int *n) {
  *out = a->head ? a->entries() : nullptr;
  *n = a->count;
}

// Whether a listing limited to PATTERN (none when null) shows NAME.
bool shown(tw_glob *pattern, const char *name) { return !pattern || tw_glob_test(pattern, name); }

// Reads a host folder, opened where END (null: none) holds it, else by its
// canonical path; NAMES_ONLY as for vfs_list_names, PATTERN (compiled, or
// null) as for vfs_list_matching. When the array cannot grow, the entries
// gathered so far are the listing.
int list_folder(const vres *dir, const fs_found *end, bool names_only, tw_glob *pattern, vent **out,
                int *n) {
  fs_dir *d = end ? fs_found_opendir(end) : fs_opendir_canon(dir->host);
  if (!d) return no_such();
  const host_folder f{&dir->root, dir->host, d};
  vent_array a;
  while (a.count < VENT_MAX) {
    int kind;
    const char *name = fs_readdir_kind(d, &kind);
    if (!name) break;
    if (!shown(pattern, name)) continue;
    if (!grow(&a)) break;
    vent *e = &a.entries()[a.count];
    size_t len;
    if (make_entry(f, name, names_only ? kind : FS_UNKNOWN, e, &len) == 0 &&
        name_entry(e, keep_name(&a, name, len)) == 0)
      a.count++;
  }
  fs_closedir(d);
  take_array(&a, out, n);
  return 0;
}

// Adds to A, which has room for it, the entry of the document D of P
// under the name NAME when PATTERN (none when null) admits it.
void add_document(vent_array *a, const prov_root *p, const prov_entry *d, const char *name,
                  tw_glob *pattern) {
  if (!shown(pattern, name)) return;
  vent *e = &a->entries()[a->count];
  memset(e, 0, sizeof *e);
  take_status(doc_status(p, d), e);
  if (name_entry(e, keep_name(a, name, strlen(name))) == 0) a->count++;
}

// One entry per path root whose host object still exists, and one per
// provider root, whose names PATTERN (none when null) admits.
int list_roots(tw_glob *pattern, vent **out, int *n) {
  tw_root *roots = nullptr;
  int nroots = tw_root_list(&roots);
  prov_root *provs[TW_MAX_ROOTS];
  const int nprovs = tw_prov_root_list(provs);
  vent_array a;
  const bool ok = nroots >= 0 && resize(&a, std::max(nroots + nprovs, 1));
  for (int i = 0; ok && i < nroots; i++) {
    vent *e = &a.entries()[a.count];
    if (shown(pattern, roots[i].name) && root_entry(&roots[i], e) == 0 &&
        name_entry(e, keep_name(&a, roots[i].name, strlen(roots[i].name))) == 0)
      a.count++;
  }
  for (int i = 0; i < nprovs; i++) {
    if (ok) add_document(&a, provs[i], prov_root_entry(provs[i]), prov_name(provs[i]), pattern);
    prov_release(provs[i]);
  }
  free(roots);
  if (!ok) {  // no array was made
    tw_set_error("out of memory");
    return -1;
  }
  take_array(&a, out, n);
  return 0;
}

// The listing of the provider folder DIR, limited to the names PATTERN
// (none when null) admits, already in listing order.
int list_provider(const vres *dir, tw_glob *pattern, vent **out, int *n) {
  provider_use u(tw_prov_root_find(dir->root.name));
  const char *key = below_root(dir->host, strlen(dir->root.name));
  const prov_entry *d;
  if (!u.p) return no_such();
  if (prov_find(u.p, key, &u.l, &d) != 0) return -1;
  prov_listing *children = prov_children(u.p, key, d);
  if (!children) return -1;
  vent_array a;
  const int count = prov_listing_count(children);
  for (int i = 0; i < count && grow(&a); i++) {
    const prov_entry *c = prov_listing_at(children, i);
    add_document(&a, u.p, c, c->name, pattern);
  }
  prov_listing_release(children);
  take_array(&a, out, n);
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
  if (in_provider(&r)) return provider_entry(vpath, r.root.name, e);
  size_t len;
  if (make_entry(host_folder{&r.root, r.host, nullptr}, last + 1, FS_UNKNOWN, e, &len) != 0)
    return -1;
  return name_entry(e, dupstr(last + 1, len));
}

// vfs_list, vfs_list_names and vfs_list_matching.
int list_any(const vres *dir, const fs_found *end, bool names_only, tw_glob *pattern, vent **out,
             int *n) {
  *out = nullptr;
  *n = 0;
  vent *v = nullptr;
  int count = 0;
  int rc;
  if (dir->kind == VK_DIR && in_provider(dir)) {
    // A provider's listing comes in listing order already, equal names
    // included, which a sort might swap.
    return list_provider(dir, pattern, out, n);
  } else if (dir->kind == VK_DIR) {
    rc = list_folder(dir, end, names_only, pattern, &v, &count);
  } else if (dir->kind == VK_VROOT) {
    rc = list_roots(pattern, &v, &count);
  } else {
    tw_set_error("Not a directory.");
    return -1;
  }
  if (rc != 0) return -1;
  if (count >= 2) sort_entries(v, count);
  *out = v;
  *n = count;
  return 0;
}

long long non_negative(long long v) { return v < 0 ? 0 : v; }

// The field writers of the line formats below: each writes at P and returns
// the position after what it wrote. Callers size their buffers for the
// longest output (20 decimal or 16 hexadecimal digits of a 64-bit value).
constexpr int k_digits_max = 20;

template <size_t N>
char *put_lit(char *p, const char (&text)[N]) {
  memcpy(p, text, N - 1);
  return p + N - 1;
}

// V in decimal, right-aligned with blanks in WIDTH columns (wider if needed).
char *put_dec(char *p, unsigned long long v, int width = 0) {
  char tmp[k_digits_max];
  int n = 0;
  do {
    tmp[k_digits_max - ++n] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (; width > n; width--) *p++ = ' ';
  memcpy(p, tmp + k_digits_max - n, static_cast<size_t>(n));
  return p + n;
}

// V in lower-case hexadecimal without leading zeros.
char *put_hex(char *p, unsigned long long v) {
  static constexpr char k_hex[] = "0123456789abcdef";
  int n = 1;
  for (unsigned long long rest = v >> 4; rest != 0; rest >>= 4) n++;
  for (int i = n - 1; i >= 0; i--, v >>= 4) p[i] = k_hex[v & 15];
  return p + n;
}

// The facts before the name, at their longest: the link type, "sizd=" and
// 20 digits, "modify=" and 14 digits, "perm=el;", "unique=" and two 16-digit
// numbers, each fact with its ";", and the blank before the name.
constexpr size_t k_facts_cap =
    20 + (5 + k_digits_max + 1) + (7 + 14 + 1) + 8 + (7 + 16 + 1 + 16 + 1) + 1;

// Appends the first USED bytes of LINE, which has room for k_name_room
// more, then the LEN bytes of NAME and, when END, the line end: in one
// piece when the name is no longer than a segment.
constexpr size_t k_name_room = TW_SEG_MAX + 2;
void put_with_name(tw_buf *b, char *line, size_t used, const char *name, size_t len, bool end) {
  if (len > TW_SEG_MAX) {
    if (used > 0) tw_buf_put(b, line, used);
    tw_buf_put(b, name, len);
    if (end) tw_buf_put(b, "\r\n", 2);
    return;
  }
  memcpy(line + used, name, len);
  used += len;
  if (end) {
    memcpy(line + used, "\r\n", 2);
    used += 2;
  }
  tw_buf_put(b, line, used);
}

void fmt_facts(const vent *e, size_t len, int facts, tw_buf *b) {
  const bool dir = e->tkind == FS_DIR;
  char line[k_facts_cap + k_name_room];
  char *p = line;
  if (facts & MF_TYPE)
    p = e->kind == FS_LINK ? put_lit(p, "type=OS.unix=slink:;")
        : dir              ? put_lit(p, "type=dir;")
                           : put_lit(p, "type=file;");
  if (facts & MF_SIZE) {
    p = dir ? put_lit(p, "sizd=") : put_lit(p, "size=");
    p = put_dec(p, static_cast<unsigned long long>(non_negative(e->size)));
    *p++ = ';';
  }
  if (facts & MF_MODIFY) {
    p = put_lit(p, "modify=");
    tw_fmt_mdtm(e->mtime, p);
    p += strlen(p);
    *p++ = ';';
  }
  if (facts & MF_PERM) p = dir ? put_lit(p, "perm=el;") : put_lit(p, "perm=r;");
  if (facts & MF_UNIQUE) {
    p = put_lit(p, "unique=");
    p = put_hex(p, e->dev);
    *p++ = 'g';
    p = put_hex(p, e->ino);
    *p++ = ';';
  }
  *p++ = ' ';
  put_with_name(b, line, static_cast<size_t>(p - line), e->name, len, true);
}

// The LIST line up to its size column: mode, link count right-aligned in
// four columns, owner and group left-aligned in eight.
constexpr char k_long_link[] = "lrwxrwxrwx    1 ftp      ftp      ";
constexpr char k_long_dir[] = "dr-xr-xr-x    2 ftp      ftp      ";
constexpr char k_long_file[] = "-r--r--r--    1 ftp      ftp      ";
static_assert(sizeof k_long_link == sizeof k_long_dir && sizeof k_long_dir == sizeof k_long_file,
              "the LIST columns line up whatever the kind");

// The head, the size (at least eight columns), the time and their blanks.
constexpr size_t k_long_cap = sizeof k_long_file + k_digits_max + TW_TIME_TEXT + 2;

void fmt_long(const vent *e, size_t len, long long now, tw_buf *b) {
  char line[k_long_cap + k_name_room];
  char *p = e->kind == FS_LINK  ? put_lit(line, k_long_link)
            : e->kind == FS_DIR ? put_lit(line, k_long_dir)
                                : put_lit(line, k_long_file);
  p = put_dec(p, static_cast<unsigned long long>(non_negative(e->size)), 8);
  *p++ = ' ';
  tw_fmt_list_time(e->mtime, now, p);
  p += strlen(p);
  *p++ = ' ';
  const bool arrow = e->kind == FS_LINK && e->target;
  put_with_name(b, line, static_cast<size_t>(p - line), e->name, len, !arrow);
  if (arrow) {
    tw_buf_put(b, " -> ", 4);
    tw_buf_str(b, e->target);
    tw_buf_put(b, "\r\n", 2);
  }
}

// The line of E, whose name is LEN bytes long, in format FMT.
void fmt_line(const vent *e, size_t len, int fmt, int facts, long long now, tw_buf *b) {
  if (fmt == VF_FACTS) {
    fmt_facts(e, len, facts, b);
  } else if (fmt == VF_NAME) {
    char line[k_name_room];
    put_with_name(b, line, 0, e->name, len, true);
  } else {
    fmt_long(e, len, now, b);
  }
}

// Whether the canonical path CANON lies inside the root at ROOT.
int admitted_in_root(const char *canon, const void *root) {
  return inside(canon, static_cast<const tw_root *>(root));
}

// Lets go of what END holds; RC.
int let_go(fs_found *end, int rc) {
  end->at.reset();
  end->file.reset();
  return rc;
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
  fs_found end;
  return vfs_resolve_found(vpath, r, &end);
}

int vfs_resolve_found(const char *vpath, vres *r, fs_found *end) {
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
  if (tw_root_find(name, &r->root) != 0) return resolve_in_provider(vpath, name, r, end);
  if (slash && r->root.is_file) return no_such();
  char joined[TW_JOIN_CAP];
  if (join(r->root.real, slash ? slash + 1 : nullptr, joined) != 0) return no_such();
  // One walk canonicalises the path and reaches the object through exactly
  // that canonical path, so the object checked is the object used. A file
  // it opens lies inside the root: it asks before it opens anything.
  if (fs_walk(joined, r->host, TW_PATH_CAP, &r->st, end, admitted_in_root, &r->root) != 0)
    return no_such();
  if (!inside(r->host, &r->root)) return let_go(end, refused());
  if (r->st.kind == FS_DIR) {
    r->kind = VK_DIR;
  } else if (r->st.kind == FS_FILE) {
    r->kind = VK_FILE;
  } else {
    return let_go(end, no_such());
  }
  return 0;
}

int vfs_list(const vres *dir, vent **out, int *n) {
  return list_any(dir, nullptr, false, nullptr, out, n);
}

int vfs_list_names(const vres *dir, vent **out, int *n) {
  return list_any(dir, nullptr, true, nullptr, out, n);
}

int vfs_list_found(const vres *dir, const fs_found *end, bool names_only, vent **out, int *n) {
  return list_any(dir, end, names_only, nullptr, out, n);
}

int vfs_list_matching(const char *vpath, bool names_only, vent **out, int *n) {
  *out = nullptr;
  *n = 0;
  const char *last = strrchr(vpath, '/');
  if (!last || last[1] == '\0') return no_such();
  // The folder part is shorter than VPATH, which fits TW_PATH_CAP.
  char parent[TW_PATH_CAP];
  const size_t plen = last == vpath ? 1 : static_cast<size_t>(last - vpath);
  memcpy(parent, vpath, plen);
  parent[plen] = '\0';
  vres dir;
  fs_found end;
  if (vfs_resolve_found(parent, &dir, &end) != 0 || dir.kind == VK_FILE) return no_such();
  // Compiled once for the whole folder.
  tw_glob pattern;
  if (tw_glob_compile(&pattern, last + 1) != 0) return no_such();
  if (list_any(&dir, &end, names_only, &pattern, out, n) != 0) return no_such();
  if (*n > 0) return 0;
  vfs_free(*out, 0);
  *out = nullptr;
  return no_such();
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
    if (tw_root_find(vpath + 1, &root) != 0)
      rc = provider_entry(vpath, vpath + 1, e);
    else
      rc = root_entry(&root, e) == 0 ? name_entry(e, dupstr(root.name)) : -1;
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
  fmt_line(e, strlen(e->name), fmt, facts, now, b);
}

void vfs_fmt_listed(const vent *e, int fmt, int facts, long long now, tw_buf *b) {
  fmt_line(e, listed_len(e->name), fmt, facts, now, b);
}

void vfs_free(vent *v, int n) {
  if (!v) return;
  for (int i = 0; i < n; i++) free(v[i].target);
  list_head *h = head_of(v);
  free_blocks(h->names);
  free(h);
}
