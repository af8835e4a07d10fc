// Provider roots: the published record of each, with its reference count,
// the listings a provider reports, and the cache that keeps recent ones.
//
// A provider names its documents by opaque ids and finds none by name, so a
// path is found one folder at a time in its parent's listing; the cache,
// keyed by the path below the root, makes a command on something just
// listed cost no provider call. A listing is never changed once made, and
// is reference counted, so that a reader uses it outside every lock while
// the cache drops or replaces it. No lock is held across a provider call.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "vidave_internal.h"

namespace {

constexpr char k_no_such[] = "No such file or directory.";

// The cache of one root: the folders it keeps, the entries they hold in
// all (one listing may hold VENT_MAX), and how long a listing stays.
constexpr int k_cache_folders = 64;
constexpr long long k_cache_entries = 2LL * VENT_MAX;
constexpr long long k_cache_ms = 3000;
static_assert(k_cache_entries >= VENT_MAX, "the longest listing fits the cache");

// A row gathered by a sink: where its texts start in the sink's text bytes
// (which move while they grow), and its attributes.
struct sink_row {
  size_t name_at;
  size_t id_at;
  int32_t is_dir;
  int64_t size;
  int64_t mtime;
};

}  // namespace

struct prov_sink {
  tw_buf text{};  // each row's name and id, each with its terminator
  sink_row *rows = nullptr;
  int n = 0;
  int cap = 0;
  bool oom = false;
  bool any_name = false;  // the root's own row, whose name is not used
};

struct prov_listing {
  std::atomic<int> refs{1};
  long long made_ms = 0;
  unsigned long long used = 0;  // the root's use count at its last use; under its lock
  char *key = nullptr;          // the folder's path below the root
  prov_entry *entries = nullptr;
  int n = 0;
  char *text = nullptr;  // the entries' names and ids
};

struct prov_root {
  char name[TW_SEG_MAX + 1];
  prov_ops ops;
  std::atomic<int> refs{1};
  uint64_t name_hash = 0;
  prov_entry root{};  // named by the root's name; id owned
  tw_lock_t lock;
  bool removed TW_GUARDED_BY(lock) = false;  // the cache stays empty
  prov_listing *cached[k_cache_folders] TW_GUARDED_BY(lock) = {};
  int ncached TW_GUARDED_BY(lock) = 0;
  unsigned long long uses TW_GUARDED_BY(lock) = 0;  // of cached listings, ever
  long long cached_entries TW_GUARDED_BY(lock) = 0;
};

namespace {

int no_such() { return tw_fail(-1, "%s", k_no_such); }

// Whether every listing shows a row called NAME (LEN bytes): a name that a
// path can reach and a line can frame, neither "." nor "..".
bool visible_name(const char *name, size_t len) {
  if (len == 0 || len > TW_SEG_MAX || strpbrk(name, "/\r\n") != nullptr) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool sink_grow(prov_sink *s) {
  if (s->n < s->cap) return true;
  const int cap = s->cap ? s->cap * 2 : 64;
  void *p = tw_realloc(s->rows, sizeof(sink_row) * static_cast<size_t>(cap));
  if (p == nullptr) return false;
  s->rows = static_cast<sink_row *>(p);
  s->cap = cap;
  return true;
}

void sink_free(prov_sink *s) {
  tw_buf_free(&s->text);
  free(s->rows);
}

// The entry of a gathered row, its texts in TEXT.
prov_entry entry_of(const sink_row &r, const char *text) {
  const char *id = text + r.id_at;
  return prov_entry{text + r.name_at, id,
                    r.is_dir,         r.is_dir && r.size < 0 ? 0 : r.size,
                    r.mtime,          tw_fnv1a64(id, strlen(id), TW_FNV_BASIS)};
}

// Listing order: by name, bytes as unsigned values; of equal names the one
// reported first, whose text lies first in the listing's text bytes.
bool listed_before(const prov_entry &a, const prov_entry &b) {
  const int c = strcmp(a.name, b.name);
  return c != 0 ? c < 0 : a.name < b.name;
}

void listing_free(prov_listing *l) {
  free(l->key);
  free(l->entries);
  free(l->text);
  l->~prov_listing();
  free(l);
}

// The listing of KEY made from the rows S gathered (S's texts are taken),
// or null when memory runs out.
prov_listing *listing_of(prov_sink *s, const char *key) {
  void *mem = tw_malloc(sizeof(prov_listing));
  if (mem == nullptr) return nullptr;
  prov_listing *l = new (mem) prov_listing;
  const size_t key_len = strlen(key);
  l->key = static_cast<char *>(tw_malloc(key_len + 1));
  l->entries = static_cast<prov_entry *>(tw_malloc(sizeof(prov_entry) * std::max(s->n, 1)));
  if (l->key == nullptr || l->entries == nullptr) {
    listing_free(l);
    return nullptr;
  }
  memcpy(l->key, key, key_len + 1);
  l->text = s->text.p;
  s->text = tw_buf{};
  for (int i = 0; i < s->n; i++) l->entries[i] = entry_of(s->rows[i], l->text);
  l->n = s->n;
  std::sort(l->entries, l->entries + l->n, listed_before);
  l->made_ms = tw_now_ms();
  return l;
}

// ----- The cache ------------------------------------------------------------------

long long cache_ms() {
#ifdef VIDAVE_TESTING
  const long long test_ms = tw_test_cache_ms.load(std::memory_order_relaxed);
  if (test_ms >= 0) return test_ms;
#endif
  return k_cache_ms;
}

bool fresh(const prov_listing *l, long long now) { return now - l->made_ms < cache_ms(); }

// Takes slot I out of P's cache; the caller lets go of the listing.
prov_listing *uncache(prov_root *p, int i) TW_REQUIRES(p->lock) {
  prov_listing *l = p->cached[i];
  p->cached_entries -= l->n;
  p->cached[i] = p->cached[--p->ncached];
  return l;
}

// The slot of the cached listing of KEY, or -1.
int cache_slot(const prov_root *p, const char *key) TW_REQUIRES(p->lock) {
  for (int i = 0; i < p->ncached; i++)
    if (strcmp(p->cached[i]->key, key) == 0) return i;
  return -1;
}

// The slot of the cached listing used least recently; P's cache holds one
// at least.
int oldest_slot(const prov_root *p) TW_REQUIRES(p->lock) {
  int old = 0;
  for (int i = 1; i < p->ncached; i++)
    if (p->cached[i]->used < p->cached[old]->used) old = i;
  return old;
}

// The fresh listing of KEY in P's cache, held; null when there is none.
prov_listing *cache_get(prov_root *p, const char *key) {
  prov_listing *stale = nullptr;
  prov_listing *hit = nullptr;
  {
    tw_guard g(p->lock);
    const int i = cache_slot(p, key);
    if (i >= 0 && fresh(p->cached[i], tw_now_ms())) {
      hit = p->cached[i];
      hit->used = ++p->uses;
      hit->refs.fetch_add(1, std::memory_order_relaxed);
    } else if (i >= 0) {
      stale = uncache(p, i);
    }
  }
  prov_listing_release(stale);
  return hit;
}

// Keeps L (another reference to it) in P's cache in place of any listing of
// the same folder, making room by dropping those used least recently. A
// listing of a removed root is not kept.
void cache_put(prov_root *p, prov_listing *l) {
  prov_listing *dropped[k_cache_folders + 1];
  int ndropped = 0;
  {
    tw_guard g(p->lock);
    if (p->removed) return;
    const int same = cache_slot(p, l->key);
    if (same >= 0) dropped[ndropped++] = uncache(p, same);
    while (p->ncached > 0 &&
           (p->ncached == k_cache_folders || p->cached_entries + l->n > k_cache_entries))
      dropped[ndropped++] = uncache(p, oldest_slot(p));
    l->refs.fetch_add(1, std::memory_order_relaxed);
    l->used = ++p->uses;
    p->cached[p->ncached++] = l;
    p->cached_entries += l->n;
  }
  for (int i = 0; i < ndropped; i++) prov_listing_release(dropped[i]);
}

// ----- Provider calls --------------------------------------------------------------

// One call of P's list operation for the folder ID at KEY: the listing,
// held, or null with the error text set.
prov_listing *fetch_children(prov_root *p, const char *key, const char *id) {
  prov_sink s;
  const int rc = p->ops.list(p->ops.ctx, id, &s);
  prov_listing *l = rc == 0 && !s.oom && !s.text.oom ? listing_of(&s, key) : nullptr;
  sink_free(&s);
  if (l == nullptr) no_such();
  return l;
}

// Copies the one row that P's root operation reports into P->root.
int take_root_entry(prov_root *p) {
  prov_sink s;
  s.any_name = true;
  int rc = p->ops.root(p->ops.ctx, &s) == 0 && !s.oom && !s.text.oom && s.n == 1 && s.rows[0].is_dir
               ? 0
               : -1;
  if (rc == 0) {
    const prov_entry e = entry_of(s.rows[0], s.text.p);
    const size_t id_len = strlen(e.id);
    char *id = static_cast<char *>(tw_malloc(id_len + 1));
    if (id != nullptr) {
      memcpy(id, e.id, id_len + 1);
      p->root = e;
      p->root.name = p->name;
      p->root.id = id;
    }
    rc = id != nullptr ? 0 : -1;
  }
  sink_free(&s);
  return rc;
}

// The entry called NAME (LEN bytes) in L: the first of equal names, or null.
const prov_entry *child_named(const prov_listing *l, const char *name, size_t len) {
  char seg[TW_SEG_MAX + 1];
  if (len > TW_SEG_MAX) return nullptr;
  memcpy(seg, name, len);
  seg[len] = '\0';
  const prov_entry *begin = l->entries;
  const prov_entry *end = begin + l->n;
  const prov_entry *e = std::lower_bound(
      begin, end, seg, [](const prov_entry &a, const char *b) { return strcmp(a.name, b) < 0; });
  return e != end && strcmp(e->name, seg) == 0 ? e : nullptr;
}

// Releases the record P once nothing refers to it any more.
void root_free(prov_root *p) {
  prov_drop_cache(p);
  if (p->ops.release != nullptr) p->ops.release(p->ops.ctx);
  free(const_cast<char *>(p->root.id));
  p->~prov_root();
  free(p);
}

}  // namespace

#ifdef VIDAVE_TESTING
std::atomic<long long> tw_test_cache_ms{-1};
#endif

int prov_sink_add(prov_sink *s, const prov_row *row) {
  if (s->oom) return -1;
  // A row that no listing would show is left out here, before it costs.
  const char *name = row->name ? row->name : "";
  const size_t len = strlen(name);
  if (row->id == nullptr || row->id[0] == '\0' || (!s->any_name && !visible_name(name, len)) ||
      (!row->is_dir && row->size < 0) || s->n == VENT_MAX)
    return 0;
  if (!sink_grow(s)) {
    s->oom = true;
    return -1;
  }
  sink_row &r = s->rows[s->n];
  r = sink_row{s->text.n, 0, row->is_dir != 0, row->size, row->mtime};
  tw_buf_put(&s->text, name, len + 1);
  r.id_at = s->text.n;
  tw_buf_put(&s->text, row->id, strlen(row->id) + 1);
  if (s->text.oom) {
    s->oom = true;
    return -1;
  }
  s->n++;
  return 0;
}

int tw_add_provider_root(const char *name, const prov_ops *ops) {
  if (name == nullptr || ops == nullptr || !ops->root || !ops->list || !ops->open)
    return tw_fail(ER_INVALID, "add_root: a provider needs a name and its operations");
  if (strnlen(name, TW_SEG_MAX + 1) > TW_SEG_MAX)
    return tw_fail(ER_INVALID, "add_root: invalid root name");
  void *mem = tw_malloc(sizeof(prov_root));
  if (mem == nullptr) return tw_fail(ER_SYSTEM, "add_root: out of memory");
  prov_root *p = new (mem) prov_root;
  memcpy(p->name, name, strlen(name) + 1);
  p->ops = *ops;
  p->name_hash = tw_fnv1a64(p->name, strlen(p->name), TW_FNV_BASIS);
  if (take_root_entry(p) != 0) {
    p->ops.release = nullptr;  // the caller keeps its context
    root_free(p);
    return tw_fail(ER_NOT_FOUND, "add_root: the provider reports no root folder");
  }
  const int rc = tw_publish_provider_root(p);
  if (rc != 0) {
    p->ops.release = nullptr;
    root_free(p);
  }
  return rc;
}

void prov_hold(prov_root *p) { p->refs.fetch_add(1, std::memory_order_relaxed); }

void prov_release(prov_root *p) {
  if (p != nullptr && p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) root_free(p);
}

void prov_drop_cache(prov_root *p) {
  prov_listing *dropped[k_cache_folders];
  int n = 0;
  {
    tw_guard g(p->lock);
    p->removed = true;
    while (p->ncached > 0) dropped[n++] = uncache(p, p->ncached - 1);
  }
  for (int i = 0; i < n; i++) prov_listing_release(dropped[i]);
}

const char *prov_name(const prov_root *p) { return p->name; }

const prov_entry *prov_root_entry(const prov_root *p) { return &p->root; }

uint64_t prov_root_hash(const prov_root *p) { return p->name_hash; }

prov_listing *prov_children(prov_root *p, const char *key, const prov_entry *dir) {
  if (!dir->is_dir) {
    no_such();
    return nullptr;
  }
  prov_listing *l = cache_get(p, key);
  if (l != nullptr) return l;
  l = fetch_children(p, key, dir->id);
  if (l != nullptr) cache_put(p, l);
  return l;
}

int prov_find(prov_root *p, const char *key, prov_listing **at, const prov_entry **e) {
  *at = nullptr;
  *e = &p->root;
  char folder[TW_PATH_CAP];
  size_t done = 0;  // bytes of KEY walked
  const size_t len = strlen(key);
  if (len > TW_PATH_MAX) return no_such();
  while (done < len) {
    // The folder reached so far is the path before the next segment.
    memcpy(folder, key, done == 0 ? 0 : done - 1);
    folder[done == 0 ? 0 : done - 1] = '\0';
    prov_listing *l = prov_children(p, folder, *e);
    prov_listing_release(*at);
    *at = l;
    if (l == nullptr) return -1;
    const char *seg = key + done;
    const char *slash = strchr(seg, '/');
    const size_t seg_len = slash ? static_cast<size_t>(slash - seg) : strlen(seg);
    *e = child_named(l, seg, seg_len);
    if (*e == nullptr) {
      prov_listing_release(*at);
      *at = nullptr;
      return no_such();
    }
    done += seg_len + (slash ? 1 : 0);
  }
  return 0;
}

void tw_prov_cancel_all(int on) {
  prov_root *provs[TW_MAX_ROOTS];
  const int n = tw_prov_root_list(provs);
  for (int i = 0; i < n; i++) {
    if (provs[i]->ops.cancel != nullptr) provs[i]->ops.cancel(provs[i]->ops.ctx, on);
    prov_release(provs[i]);
  }
}

int prov_listing_count(const prov_listing *l) { return l->n; }

const prov_entry *prov_listing_at(const prov_listing *l, int i) { return &l->entries[i]; }

void prov_listing_release(prov_listing *l) {
  if (l != nullptr && l->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) listing_free(l);
}

fs_file *prov_open(prov_root *p, const prov_entry *e) {
  if (e->is_dir) return nullptr;
  const int fd = p->ops.open(p->ops.ctx, e->id);
  return fd >= 0 ? fs_adopt(fd) : nullptr;
}
