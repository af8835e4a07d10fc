// The host filesystem layer: the only code of the library that calls the
// operating system's file functions. It only ever reads, keeps no shared
// state and sets no error text; callers word the messages.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

// Android's app sandbox ends a process that makes a system call outside its
// list, and openat2 is not known to be on it: there folders are always
// entered one by one.
#if defined(SYS_openat2) && !defined(__ANDROID__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define VIDAVE_OPENAT2 1
#endif

#include "vidave_internal.h"

#ifdef VIDAVE_TESTING
int tw_test_dirent_unknown = 0;
#endif

void fd_hold::reset(int f) {
  if (fd >= 0) close(fd);
  fd = f;
}

struct fs_dir {
  DIR *d;           // the host's directory stream
  int fd;           // its descriptor, for status calls relative to the folder
  bool searchable;  // names in it can be looked up (status calls can succeed)
};

namespace {

int kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return FS_LINK;
  if (S_ISREG(mode)) return FS_FILE;
  if (S_ISDIR(mode)) return FS_DIR;
  return FS_OTHER;
}

// The kind that a folder entry's type byte tells, or FS_UNKNOWN when the
// file system leaves the type to a status call.
int kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FS_FILE;
    case DT_DIR:
      return FS_DIR;
    case DT_LNK:
      return FS_LINK;
    case DT_UNKNOWN:
      return FS_UNKNOWN;
    default:
      return FS_OTHER;
  }
}

void fill_st(const struct stat &s, fs_st *st) {
  st->kind = kind_of(s.st_mode);
  st->size = static_cast<int64_t>(s.st_size);
  st->mtime = static_cast<int64_t>(s.st_mtime);  // whole seconds only
  st->dev = static_cast<uint64_t>(s.st_dev);
  st->ino = static_cast<uint64_t>(s.st_ino);
}

// Flags of every open of a file to be read. Non-blocking, so that opening
// a FIFO or a device never waits; such objects are refused by the status
// check right after.
constexpr int k_read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_link_at(int dir, const char *name) {
  struct stat s;
  return fstatat(dir, name, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(s.st_mode);
}

// The folder that holds the last segment of a canonical absolute path, open
// for lookups only, and that segment.
struct holder {
  char path[TW_PATH_CAP];  // a copy of the path, cut into its segments
  fd_hold at{AT_FDCWD};    // names in the top folder are looked up with their "/"
  const char *leaf = "/";  // the last segment, as it is looked up in at

  // Opens the folder of CANON's last segment: each folder of the path is
  // opened relative to the one before it without following a link, so that
  // the folder reached is the one at exactly that path at that moment. 0;
  // FS_NOT_CANONICAL when a folder on the way is a link; -1 otherwise, also
  // for an empty, "." or ".." segment, which a canonical path does not have.
  int open(const char *canon) {
    const size_t n = strlen(canon);
    if (canon[0] != '/' || n >= sizeof path) return -1;
    memcpy(path, canon, n + 1);
    if (n == 1) return 0;
    // NAME is looked up in AT: "/first" in the top folder, then the segment.
    for (char *name = path, *seg = path + 1;;) {
      char *slash = strchr(seg, '/');
      if (slash) *slash = '\0';
      if (*seg == '\0' || strcmp(seg, ".") == 0 || strcmp(seg, "..") == 0) return -1;
      if (!slash) {
        leaf = name;
        return 0;
      }
      const int next = openat(at.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return is_link_at(at.fd, name) ? FS_NOT_CANONICAL : -1;
      at.reset(next);
      name = seg = slash + 1;
    }
  }
};

// The walk behind fs_walk and fs_walk_link_in. CANON is the canonical path of
// the folder AT ("" for the top folder, whose names are looked up with their
// "/"), and UP keeps the nearest folders above it; the segments still to
// walk are the text from TODO + POS to the terminator at the end of TODO, so
// that a link's target is put in front of them without moving them.
//
// The work is bounded by the text walked. Every segment that enters a
// folder opens it at most once; a ".." takes the nearest kept folder and
// opens nothing, unless none is kept: it then opens the folders of its
// parent's path afresh from the top folder, fewer than TW_PATH_MAX / 2, and
// keeps the nearest FS_KEPT_MAX of them (all, when there are no more), so
// that the next FS_KEPT_MAX climbs open nothing. A walk that enters E
// folders and climbs U times (a path that ends at a folder ".." led to
// climbs once more, to look that folder up) thus opens at most
// E + (U / (FS_KEPT_MAX + 1) + 1) * TW_PATH_MAX / 2 folders while
// descriptors last, the one for a walk that starts without the folders
// above it. E + U is at most the number of segments of the text: the path
// (TW_JOIN_CAP bytes at most) and the targets of at most FS_LINKS_MAX links
// (TW_PATH_MAX bytes each), two bytes a segment with its separator.
struct walker {
  // The longest text to walk: a joined host path, or a link's target in
  // front of what remains of one.
  static constexpr size_t k_todo_cap = TW_JOIN_CAP + TW_PATH_CAP;

  char canon[TW_PATH_CAP];
  size_t clen = 0;
  int at = AT_FDCWD;
  bool at_owned = false;  // AT is closed when the walk leaves it
  fs_kept up;
  // The folder a climb just left, until the walk moves on: entering its
  // name again goes back to it. Its name follows CANON's terminator.
  int left = -1;
  bool left_owned = false;
  size_t left_len = 0;
  fs_memo *memo = nullptr;  // a folder an earlier walk ended in, lent
  int opens = 0;            // folders opened, or tried: the walk's work
  bool entered_at_once = false;  // see enter_plain_front
  char todo[k_todo_cap];
  size_t pos = k_todo_cap - 1;
  int links = 0;
  char name[TW_SEG_MAX + 2];  // the segment being looked up, as it is looked up in AT
  size_t seg_at = 0;          // where the segment starts in NAME (after its "/")
  size_t seg_len = 0;

  walker() { canon[0] = '\0'; }
  ~walker() {
    leave_at();
    drop_left();
  }
  walker(const walker &) = delete;
  walker &operator=(const walker &) = delete;

  // Takes the absolute PATH as the text to walk, entering the plain
  // folders in front at once when AT_ONCE. False when it does not fit.
  bool start(const char *path, bool at_once) {
    todo[k_todo_cap - 1] = '\0';
    if (path[0] != '/' || !put_front(path, strlen(path))) return false;
    if (at_once) enter_plain_front();
    return true;
  }

  // The length of the folders at the front of the text still to walk that
  // can be entered in one call: whole segments, none empty, "." or ".."
  // and none too long, up to the separator before the last segment; 0 when
  // fewer than two such folders lead there.
  size_t plain_front_len() const {
    const char *p = todo + pos;
    size_t end = 0;
    int folders = 0;
    for (size_t i = 0; p[i] == '/';) {
      const size_t n = strcspn(p + i + 1, "/");
      const char *seg = p + i + 1;
      if (n == 0 || n > TW_SEG_MAX || (seg[0] == '.' && (n == 1 || (n == 2 && seg[1] == '.'))))
        break;
      if (seg[n] != '/' || seg[n + 1] == '\0') break;  // the last segment
      i += 1 + n;
      end = i;
      folders++;
    }
    return folders >= 2 ? end : 0;
  }

  // At the top folder, enters the plain folders at the front of the text
  // with one call that follows no link on the way: the same folder and
  // CANON as entering them one by one, without the folders above it kept
  // (a climb opens them afresh, see ascend). When the call fails (a link on
  // the way, a missing folder, a kernel or sandbox without it), nothing
  // changed and the walk enters them one by one.
  void enter_plain_front() {
#ifdef VIDAVE_OPENAT2
    static std::atomic<bool> unavailable{false};
    const size_t n = plain_front_len();
    if (n == 0 || n >= sizeof canon || unavailable.load(std::memory_order_relaxed)) return;
    memcpy(canon, todo + pos, n);
    canon[n] = '\0';
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    opens++;
    const long fd = syscall(SYS_openat2, AT_FDCWD, canon, &how, sizeof how);
    if (fd < 0) {
      if (errno == ENOSYS || errno == EPERM || errno == EINVAL)
        unavailable.store(true, std::memory_order_relaxed);
      canon[0] = '\0';
      return;
    }
    at = static_cast<int>(fd);
    at_owned = true;
    clen = n;
    pos += n;
    entered_at_once = true;
#endif
  }

  // Starts in the open folder DIR, whose canonical path is DIR_CANON, with
  // the folders above DIR that ABOVE (null: none) kept, all borrowed, and
  // the link NAME_IN there to follow. False when it does not fit or is no
  // link.
  bool start_at_link(int dir, const char *dir_canon, const fs_found *above, const char *name_in) {
    const size_t n = strlen(dir_canon);
    if (dir_canon[0] != '/' || n >= sizeof canon) return false;
    // The top folder's canonical path is "/", its CANON "".
    clen = n == 1 ? 0 : n;
    memcpy(canon, dir_canon, clen);
    canon[clen] = '\0';
    at = dir;
    if (above && clen > 0) {
      for (int i = 0; i < above->above.count; i++)
        up.push(above->above.fd[(above->above.first + i) % FS_KEPT_MAX], false);
      up.push(above->at.fd, false);
    }
    todo[k_todo_cap - 1] = '\0';
    const size_t len = strlen(name_in);
    if (len > TW_SEG_MAX) return false;
    take_segment(name_in, len);
    return follow(false);
  }

  // Puts the N bytes at S in front of the text still to walk.
  bool put_front(const char *s, size_t n) {
    if (n > pos) return false;
    pos -= n;
    memcpy(todo + pos, s, n);
    return true;
  }

  // Moves past the separators and "." segments in front; true when a
  // separator was among them.
  bool skip_empty() {
    bool sep = false;
    for (;;) {
      const char *p = todo + pos;
      if (p[0] == '/') {
        sep = true;
        pos++;
      } else if (p[0] == '.' && (p[1] == '/' || p[1] == '\0')) {
        pos++;
      } else {
        return sep;
      }
    }
  }

  // Takes the N bytes at SEG into NAME as they are looked up in AT.
  void take_segment(const char *seg, size_t n) {
    seg_len = n;
    seg_at = clen == 0 ? 1 : 0;
    name[0] = '/';
    memcpy(name + seg_at, seg, seg_len);
    name[seg_at + seg_len] = '\0';
  }

  // Takes the next segment into NAME and reports in *LAST whether nothing
  // but separators and "." follows it, and in *DIR whether a separator
  // does (the segment must then be a folder). 1; 0 at the end of the text;
  // -1 for a segment longer than any name.
  int next(bool *last, bool *dir) {
    skip_empty();
    const char *seg = todo + pos;
    const size_t n = strcspn(seg, "/");
    if (n == 0) return 0;
    if (n > TW_SEG_MAX) return -1;
    take_segment(seg, n);
    pos += n;
    *dir = skip_empty();
    *last = todo[pos] == '\0';
    return 1;
  }

  bool at_dot_dot() const { return strcmp(name + seg_at, "..") == 0; }

  // Appends the segment in NAME to CANON (where the name of the folder just
  // left was kept); false when the path grows too long.
  bool descend() {
    drop_left();
    if (clen + 1 + seg_len >= sizeof canon) return false;
    canon[clen++] = '/';
    memcpy(canon + clen, name + seg_at, seg_len);
    clen += seg_len;
    canon[clen] = '\0';
    return true;
  }

  // Takes CANON back to its first N bytes.
  void cut(size_t n) {
    clen = n;
    canon[n] = '\0';
  }

  // The length of CANON without its last segment.
  size_t parent_len() const {
    size_t n = clen;
    while (n > 0 && canon[n - 1] != '/') n--;
    return n > 0 ? n - 1 : 0;
  }

  // Closes AT when the walk owns it; AT is the top folder afterwards.
  void leave_at() {
    if (at_owned) close(at);
    at = AT_FDCWD;
    at_owned = false;
  }

  // Opens the folder SEG in AT for lookups only, no link followed; when
  // descriptors run out, the kept folders are let go and it is tried once
  // more. The descriptor, or -1 with errno set.
  int open_folder(const char *seg) {
    opens++;
    int fd = openat(at, seg, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && up.count > 0) {
      up.clear();
      opens++;
      fd = openat(at, seg, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
  }

  // Enters FD, a folder in AT (closed when the walk leaves it if OWNED),
  // keeping AT above it.
  void enter(int fd, bool owned) {
    up.push(at, at_owned);
    at = fd;
    at_owned = owned;
  }

  void drop_left() {
    if (left_owned) close(left);
    left = -1;
    left_owned = false;
  }

  // Keeps AT as the folder just left, CANON having been cut to its parent.
  void leave_for_parent() {
    drop_left();
    left = at;
    left_owned = at_owned;
    left_len = strlen(canon + clen + 1);
    at = AT_FDCWD;
    at_owned = false;
  }

  // Whether the folder MEMO holds is the one at CANON and NAME joined.
  bool memo_is_next() const {
    if (!memo || memo->at.fd < 0 || memo->len != clen + 1 + seg_len) return false;
    const char *m = memo->canon;
    return memcmp(m, canon, clen) == 0 && m[clen] == '/' &&
           memcmp(m + clen + 1, name + seg_at, seg_len) == 0;
  }

  // Hands the folder AT, that holds the object reached, to MEMO when the
  // walk owns it.
  void keep_end_in_memo() {
    if (!memo || !at_owned) return;
    const size_t n = parent_len();
    memcpy(memo->canon, canon, n);
    memo->canon[n] = '\0';
    memo->len = n;
    memo->at.reset(at);
    at_owned = false;
  }

  // Enters the folder NAME in AT: the folder a climb just left or the
  // folder MEMO lends when it is that one, else the folder opened. False with errno set when it
  // cannot be opened.
  bool enter_named() {
    if (left >= 0 && seg_len == left_len && memcmp(canon + clen + 1, name + seg_at, seg_len) == 0) {
      enter(left, left_owned);
      left = -1;
      left_owned = false;
      return true;
    }
    drop_left();
    if (memo_is_next()) {
      enter(memo->at.fd, false);
      return true;
    }
    const int fd = open_folder(name);
    if (fd < 0) return false;
    enter(fd, true);
    return true;
  }

  // Reaches the folder CANON names afresh from the top folder, each folder
  // of its path opened in the one before it without following a link, the
  // nearest of them kept.
  bool reopen() {
    up.clear();
    leave_at();
    char seg[TW_SEG_MAX + 2];
    for (size_t i = 0; i < clen;) {
      size_t end = i + 1;
      while (end < clen && canon[end] != '/') end++;
      // The first segment is looked up in the top folder with its "/".
      const size_t from = i == 0 ? 0 : i + 1;
      memcpy(seg, canon + from, end - from);
      seg[end - from] = '\0';
      const int fd = open_folder(seg);
      if (fd < 0) return false;
      enter(fd, true);
      i = end;
    }
    return true;
  }

  // Goes up to the folder that holds the folder AT; the top folder is its
  // own parent. That is the folder the walk came through, kept, never the
  // ".." of AT, which leads elsewhere once AT has been moved; when it is no
  // longer kept, it is reached afresh as CANON without its last segment
  // now names it.
  bool ascend() {
    if (clen == 0) return true;
    cut(parent_len());
    leave_for_parent();
    int fd;
    bool owned;
    if (!up.pop(&fd, &owned)) return reopen();
    at = fd;
    at_owned = owned;
    return true;
  }

  // Walks on through the target of the link NAME in AT, with a separator
  // after it when DIR. False when the target cannot be read, is empty, or
  // the links followed pass FS_LINKS_MAX.
  bool follow(bool dir) {
    char target[TW_PATH_CAP];
    const ssize_t n = readlinkat(at, name, target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target || ++links > FS_LINKS_MAX) return false;
    if (dir && !put_front("/", 1)) return false;
    if (!put_front(target, static_cast<size_t>(n))) return false;
    // An absolute target starts again at the top folder.
    if (target[0] == '/') {
      up.clear();
      leave_at();
      drop_left();
      cut(0);
    }
    return true;
  }

  // At the end of the text, the object is the folder AT itself: the top
  // folder, or a folder that ".." led to, which is then looked up by its
  // name in the folder above it. 0 with its status in *S, as walk_to_end.
  int end_at_folder(struct stat *s) {
    if (clen == 0) {
      memcpy(name, "/", 2);
      return fstatat(AT_FDCWD, "/", s, AT_SYMLINK_NOFOLLOW);
    }
    const size_t keep = clen;
    if (!ascend()) return -1;
    // Cutting CANON left the segment's bytes after its terminator.
    take_segment(canon + clen + 1, keep - clen - 1);
    if (fstatat(at, name, s, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(s->st_mode)) return -1;
    return descend() ? 0 : -1;
  }

  // The canonical path of the object reached.
  const char *path() const { return clen == 0 ? "/" : canon; }
};

// The handle of the open folder stream D (null: null).
fs_dir *folder_handle(DIR *d) {
  if (d == nullptr) return nullptr;
  fs_dir *h = static_cast<fs_dir *>(tw_malloc(sizeof *h));
  if (h == nullptr) {
    closedir(d);
    return nullptr;
  }
  h->d = d;
  h->fd = dirfd(d);
  // Looking up any name in a folder, "." included, needs the right to search
  // it; a folder that can be read but not searched lists names whose status
  // cannot be taken.
  struct stat s;
  h->searchable = fstatat(h->fd, ".", &s, 0) == 0;
  return h;
}

// The handle of FD, a regular file opened with k_read_flags whose status
// is S; null (FD closed) when memory runs out.
fs_file *file_of(fd_hold *fd, const struct stat &s, fs_st *st) {
  // Reads block normally. Of the status flags that F_SETFL changes, the
  // open set only O_NONBLOCK, so setting none of them clears exactly that
  // one, without a call to read them first; should it fail, the descriptor
  // is used as it is.
  fcntl(fd->fd, F_SETFL, 0);
  if (st != nullptr) fill_st(s, st);
  fs_file *f = static_cast<fs_file *>(tw_malloc(sizeof *f));
  if (f == nullptr) {
    fd->reset();
    return nullptr;
  }
  f->fd = fd->release();
  f->stream_at = FS_SEEKABLE;
  return f;
}

// The handle of RAW, a descriptor opened with k_read_flags (negative: the
// open failed), when it is a regular file; null otherwise.
fs_file *regular_file_handle(int raw, fs_st *st) {
  fd_hold fd(raw);
  struct stat s;
  if (fd.fd < 0 || fstat(fd.fd, &s) != 0 || !S_ISREG(s.st_mode)) return nullptr;
  return file_of(&fd, s, st);
}

// The folder NAME in the folder AT, opened for reading without following a
// link; null when it cannot be.
fs_dir *folder_in(int at, const char *name) {
  const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr && fd >= 0) close(fd);
  return folder_handle(d);
}

// The regular file NAME in the folder AT, opened without following a link.
fs_file *file_in(int at, const char *name, fs_st *st) {
  return regular_file_handle(openat(at, name, k_read_flags | O_NOFOLLOW), st);
}

// Writes the canonical path CANON of a walk's object into OUT (CAP bytes)
// and its status S into *ST: 0, or -1 when the path does not fit.
int found(const char *canon, char *out, int cap, const struct stat &s, fs_st *st) {
  const size_t n = strlen(canon);
  if (cap <= 0 || n >= static_cast<size_t>(cap)) return -1;
  memcpy(out, canon, n + 1);
  fill_st(s, st);
  return 0;
}

}  // namespace

int fs_lstat(const char *path, fs_st *st) {
  struct stat s;
  if (lstat(path, &s) != 0) return -1;
  fill_st(s, st);
  return 0;
}

int fs_stat(const char *path, fs_st *st) {
  struct stat s;
  if (stat(path, &s) != 0) return -1;
  fill_st(s, st);
  return 0;
}

int fs_realpath(const char *path, char *out, int cap) {
  char *real = realpath(path, nullptr);
  if (real == nullptr) return -1;
  size_t n = strlen(real);
  int rc = -1;
  if (cap > 0 && n < static_cast<size_t>(cap)) {
    memcpy(out, real, n + 1);
    rc = 0;
  }
  free(real);
  return rc;
}

char fs_sep(void) { return '/'; }

fs_dir *fs_opendir(const char *path) { return folder_handle(opendir(path)); }

const char *fs_readdir(fs_dir *d) {
  int kind;
  return fs_readdir_kind(d, &kind);
}

const char *fs_readdir_kind(fs_dir *d, int *kind) {
  for (;;) {
    struct dirent *e = readdir(d->d);
    if (e == nullptr) return nullptr;
    const char *n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    *kind = d->searchable ? kind_of_dirent(e->d_type) : FS_UNKNOWN;
#ifdef VIDAVE_TESTING
    if (tw_test_dirent_unknown) *kind = FS_UNKNOWN;
#endif
    return e->d_name;
  }
}

int fs_lstatat(fs_dir *d, const char *name, fs_st *st) {
  struct stat s;
  if (fstatat(d->fd, name, &s, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  fill_st(s, st);
  return 0;
}

void fs_closedir(fs_dir *d) {
  if (d == nullptr) return;
  closedir(d->d);
  free(d);
}

fs_file *fs_open_ro(const char *path, fs_st *st) {
  return regular_file_handle(open(path, k_read_flags), st);
}

int fs_lstat_canon(const char *canon, fs_st *st) {
  holder h;
  const int rc = h.open(canon);
  if (rc != 0) return rc;
  struct stat s;
  if (fstatat(h.at.fd, h.leaf, &s, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  fill_st(s, st);
  return 0;
}

fs_dir *fs_opendir_canon(const char *canon) {
  holder h;
  return h.open(canon) == 0 ? folder_in(h.at.fd, h.leaf) : nullptr;
}

fs_file *fs_open_ro_canon(const char *canon, fs_st *st) {
  holder h;
  return h.open(canon) == 0 ? file_in(h.at.fd, h.leaf, st) : nullptr;
}

void fs_kept::push(int f, bool own) {
  if (count == FS_KEPT_MAX) {
    if (owned[first]) close(fd[first]);
    first = (first + 1) % FS_KEPT_MAX;
    count--;
  }
  const int i = (first + count) % FS_KEPT_MAX;
  fd[i] = f;
  owned[i] = own;
  count++;
}

bool fs_kept::pop(int *f, bool *own) {
  if (count == 0) return false;
  count--;
  const int i = (first + count) % FS_KEPT_MAX;
  *f = fd[i];
  *own = owned[i];
  return true;
}

void fs_kept::clear() {
  int f;
  bool own;
  while (pop(&f, &own))
    if (own) close(f);
  first = 0;
}

void fs_kept::take(fs_kept *from) {
  clear();
  memcpy(fd, from->fd, sizeof fd);
  memcpy(owned, from->owned, sizeof owned);
  first = from->first;
  count = from->count;
  from->first = from->count = 0;
}

namespace {

// At the walk's last segment, NAME in AT: opens the object for reading, no
// link followed, once ADMITS has said yes to the canonical path it has
// unless it is a link. True with its status in *S (and a regular file kept
// in END); false when nothing is open: not admitted, a link, or the open
// failed, so that a status call decides.
bool open_leaf(walker &w, int (*admits)(const char *, const void *), const void *ctx, fs_found *end,
               struct stat *s) {
  const size_t keep = w.clen;
  const bool admitted = w.descend() && admits(w.canon, ctx) != 0;
  w.cut(keep);
  if (!admitted) return false;
  fd_hold fd(openat(w.at, w.name, k_read_flags | O_NOFOLLOW));
  if (fd.fd < 0 || fstat(fd.fd, s) != 0) return false;
  if (S_ISREG(s->st_mode)) end->file.reset(file_of(&fd, *s, &end->file_st));
  return true;
}

// Walks W's text to its object: 0 with CANON its canonical path, AT the
// folder that holds it, NAME its name as looked up there ("/" in the top
// folder for the top folder itself) and *S its status; -1 otherwise. With
// END (not null) set to open a file and ADMITS given, a regular file at the
// end is opened as fs_walk says.
int walk_to_end(walker &w, fs_found *end, int (*admits)(const char *, const void *),
                const void *ctx, struct stat *s) {
  bool last, dir;
  for (;;) {
    const int got = w.next(&last, &dir);
    if (got < 0) return -1;
    if (got == 0) return w.end_at_folder(s);
    if (w.at_dot_dot()) {
      if (!w.ascend()) return -1;
      continue;
    }
    if (!last) {
      // A folder on the way: entered when it is one, followed when it is a link.
      if (w.enter_named()) {
        if (!w.descend()) return -1;
      } else if ((errno != ENOTDIR && errno != ELOOP) || !w.follow(true)) {
        return -1;
      }
      continue;
    }
    const bool opened =
        end && end->open_file && admits && !dir && open_leaf(w, admits, ctx, end, s);
    if (!opened) {
      if (fstatat(w.at, w.name, s, AT_SYMLINK_NOFOLLOW) != 0) return -1;
      if (S_ISLNK(s->st_mode)) {
        if (!w.follow(dir)) return -1;
        continue;
      }
    }
    return (dir && !S_ISDIR(s->st_mode)) || !w.descend() ? -1 : 0;
  }
}

}  // namespace

namespace {

enum walk_outcome { WALK_REACHED, WALK_FAILED, WALK_AGAIN_BY_FOLDER };

// One walk of PATH for fs_walk, entering the plain folders in front in one
// call when AT_ONCE. WALK_AGAIN_BY_FOLDER when it did so and ended at a
// folder: a folder's walk keeps the folders above it, for the walks of the
// links listed in it, so it is walked again folder by folder (and as it
// ended at no file, with nothing to open at its end).
walk_outcome walk_once(const char *path, bool at_once, char *canon, int cap, fs_st *st,
                       fs_found *end, int (*admits)(const char *, const void *),
                       const void *ctx) {
  walker w;
  struct stat s;
  const bool reached = w.start(path, at_once) && walk_to_end(w, end, admits, ctx, &s) == 0;
  end->opens += w.opens;
  if (reached && w.entered_at_once && S_ISDIR(s.st_mode)) {
    end->file.reset();
    return WALK_AGAIN_BY_FOLDER;
  }
  if (!reached || found(w.path(), canon, cap, s, st) != 0) {
    end->file.reset();
    return WALK_FAILED;
  }
  memcpy(end->leaf, w.name, strlen(w.name) + 1);
  // AT is the walk's own, or the top folder.
  end->at.reset(w.at);
  w.at_owned = false;
  end->above.take(&w.up);
  return WALK_REACHED;
}

}  // namespace

int fs_walk(const char *path, char *canon, int cap, fs_st *st, fs_found *end,
            int (*admits)(const char *canon, const void *ctx), const void *ctx) {
  end->opens = 0;
  walk_outcome o = walk_once(path, true, canon, cap, st, end, admits, ctx);
  if (o == WALK_AGAIN_BY_FOLDER) o = walk_once(path, false, canon, cap, st, end, nullptr, ctx);
  return o == WALK_REACHED ? 0 : -1;
}

int fs_walk_link_in(const fs_dir *d, const char *dir_canon, const fs_found *above, fs_memo *memo,
                    const char *name, char *canon, int cap, fs_st *st) {
  walker w;
  w.memo = memo;
  struct stat s;
  if (!w.start_at_link(d->fd, dir_canon, above, name) ||
      walk_to_end(w, nullptr, nullptr, nullptr, &s) != 0 || found(w.path(), canon, cap, s, st) != 0)
    return -1;
  w.keep_end_in_memo();
  return 0;
}

void fs_found_let_go(fs_found *end) {
  end->at.reset();
  end->above.clear();
  end->file.reset();
}

fs_file *fs_found_open(fs_found *end, fs_st *st) {
  if (end->file.f == nullptr) return file_in(end->at.fd, end->leaf, st);
  if (st != nullptr) *st = end->file_st;
  fs_file *f = end->file.f;
  end->file.f = nullptr;
  return f;
}

fs_dir *fs_found_opendir(const fs_found *end) { return folder_in(end->at.fd, end->leaf); }

fs_file *fs_adopt(int fd) {
  fd_hold held(fd);
  struct stat s;
  if (held.fd < 0 || fstat(held.fd, &s) != 0) return nullptr;
  if (S_ISREG(s.st_mode)) return file_of(&held, s, nullptr);
  if (!S_ISFIFO(s.st_mode) && !S_ISSOCK(s.st_mode)) return nullptr;
  fs_file *f = file_of(&held, s, nullptr);
  if (f != nullptr) f->stream_at = 0;
  return f;
}

namespace {

// Waits in slices until the stream FD has bytes or its end: false once the
// server stops while it has none, so that a writer that stalls holds a
// download, never a stop.
bool await_stream_bytes(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, TW_SLICE_MS);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (tw_server_stopping()) return false;
  }
}

// read(2) of up to LEN bytes of the stream F into BUF, counted in F.
int stream_read(fs_file *f, void *buf, long long len) {
  if (!await_stream_bytes(f->fd)) return -1;
  ssize_t n;
  do {
    n = read(f->fd, buf, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  f->stream_at += n;
  return static_cast<int>(n);
}

// fs_pread of a stream: the bytes before OFF are read into BUF and dropped.
int stream_pread(fs_file *f, long long off, void *buf, int len) {
  if (off < f->stream_at) return -1;
  while (f->stream_at < off) {
    const int got = stream_read(f, buf, std::min<long long>(len, off - f->stream_at));
    if (got <= 0) return got;
  }
  return stream_read(f, buf, len);
}

}  // namespace

int fs_pread(fs_file *f, long long off, void *buf, int len) {
  if (f == nullptr || len < 0) return -1;
  if (f->stream_at != FS_SEEKABLE) return stream_pread(f, off, buf, len);
  ssize_t n;
  do {
    n = pread(f->fd, buf, static_cast<size_t>(len), static_cast<off_t>(off));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

void fs_close(fs_file *f) {
  if (f == nullptr) return;
  close(f->fd);
  free(f);
}

int fs_open_null(void) { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

int fs_dynamic_port_range(int *lo, int *hi) {
  fd_hold f(open("/proc/sys/net/ipv4/ip_local_port_range", O_RDONLY | O_CLOEXEC));
  char text[64];
  ssize_t n = f.fd < 0 ? -1 : read(f.fd, text, sizeof text - 1);
  if (n <= 0) return -1;
  text[n] = 0;
  char *rest;
  long a = strtol(text, &rest, 10), b = strtol(rest, nullptr, 10);
  if (a < 1 || a > b || b > TW_PORT_MAX) return -1;
  *lo = static_cast<int>(a);
  *hi = static_cast<int>(b);
  return 0;
}
