// The one internal header of the library: every shared record, enumeration
// and internal prototype, grouped by subsystem. Nothing declared here is
// visible outside libvidave.so except the vidave_ exports.
//
// The subsystems are layers, lowest first: foundation (vidave_util.cpp), host
// file system (vidave_fs.cpp), configuration (vidave_cfg.cpp), the TLS seam
// (vidave_tls.cpp), virtual file system (vidave_vfs.cpp), archives
// (vidave_zip.cpp), the FTP session engine (vidave_sess.cpp) and beside it the
// HTTP engine (vidave_http_parse.cpp, vidave_http.cpp), and the network server
// with the host queries (vidave_net.cpp, vidave_exports.cpp). Code calls
// only its own layer and those below it; the one exception is the clock,
// stop-flag and thread helpers of the network server, which every layer may
// call. The test `layers` (tests/check_layers.py) checks it on every build.
#ifndef VIDAVE_INTERNAL_H
#define VIDAVE_INTERNAL_H

#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "vidave.h"
#include "vidave_annotations.h"

#define TW_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ===== Foundation: errors, buffers, allocation ==============================

// The public error codes under their internal names.
enum {
  ER_INVALID = VIDAVE_ERR_INVALID,
  ER_NOT_FOUND = VIDAVE_ERR_NOT_FOUND,
  ER_EXISTS = VIDAVE_ERR_EXISTS,
  ER_RUNNING = VIDAVE_ERR_RUNNING,
  ER_SYSTEM = VIDAVE_ERR_SYSTEM,
  ER_FULL = VIDAVE_ERR_FULL,
  ER_PATH = VIDAVE_ERR_PATH,
  ER_SPACE = VIDAVE_ERR_SPACE,
};

enum { TW_ERR_CAP = 512 };  // per-thread error text: 511 bytes and a NUL

// Sets the calling thread's last error text (cut to 511 bytes).
void tw_set_error(const char *fmt, ...) TW_PRINTF(1, 2);
// Sets the last error text and returns CODE, so a failure is one statement.
int tw_fail(int code, const char *fmt, ...) TW_PRINTF(2, 3);
// The calling thread's last error text; valid for the life of the thread.
const char *tw_error(void);

// Growable byte buffer. All-zero is a valid empty buffer. Whenever p is not
// null, n < cap and p[n] == 0. Once an allocation fails, oom is 1 and every
// append does nothing until tw_buf_free. Used by one thread at a time.
struct tw_buf {
  char *p;
  size_t n;
  size_t cap;
  int oom;
};

void tw_buf_put(tw_buf *b, const void *s, size_t n);
void tw_buf_str(tw_buf *b, const char *s);
void tw_buf_printf(tw_buf *b, const char *fmt, ...) TW_PRINTF(2, 3);
void tw_buf_free(tw_buf *b);
// Shortens B to its first N bytes (nothing when it holds N or fewer) and
// terminates it there; the storage stays for later appends.
void tw_buf_cut(tw_buf *b, size_t n);

// Hands B's storage to the calling thread's kept result string (freeing the
// one kept before) and returns it; B is empty afterwards. Cannot fail.
const char *keep(tw_buf *b);

// The library's allocator: the C allocator, with a failure hook in test
// builds. Memory from these is released with free().
void *tw_malloc(size_t n);
void *tw_calloc(size_t count, size_t size);
void *tw_realloc(void *p, size_t n);
// How many allocations of these have failed on the calling thread so far:
// work that must be whole or not at all compares the count before and after.
unsigned tw_alloc_failures(void);

#ifdef VIDAVE_TESTING
// Test builds only: after SKIP more successful allocations on the calling
// thread, allocations fail; STICKY keeps failing every later one, otherwise
// only that one fails. A negative SKIP switches the hook off.
void tw_test_fail_alloc(int skip, int sticky);
#endif

// ===== Foundation: descriptors ==============================================

// Owns one descriptor (-1: none) and closes it on every path that does not
// release it. Used by the host filesystem layer and the network server.
struct fd_hold {
  int fd;
  explicit fd_hold(int f = -1) : fd(f) {}
  ~fd_hold() { reset(); }
  fd_hold(const fd_hold &) = delete;
  fd_hold &operator=(const fd_hold &) = delete;
  // Closes the descriptor held, if any, and holds F instead.
  void reset(int f = -1);
  // Hands the descriptor to the caller, who closes it from now on.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// ===== Foundation: addresses and networks ===================================

// An address: fam 4 or 6 (0 when cleared); a[] in network order, IPv4 in
// the first four bytes. An IPv4-mapped IPv6 address is always held as fam 4.
struct tw_ip {
  int fam;
  unsigned char a[16];
};

// A network; every address bit after the first `bits` is 0.
struct tw_cidr {
  tw_ip net;
  int bits;
};

enum { TW_IP_TEXT = 64 };      // buffer size that always holds a formatted address
enum { TW_PORT_MAX = 65535 };  // highest TCP port

int tw_ip_parse(const char *s, tw_ip *ip);
void tw_ip_format(const tw_ip *ip, char *out, int cap);
int tw_ip_equal(const tw_ip *a, const tw_ip *b);
int tw_ip_is_loopback(const tw_ip *ip);
int tw_cidr_parse(const char *s, tw_cidr *c);
int tw_cidr_match(const tw_cidr *c, const tw_ip *ip);

// ===== Foundation: virtual paths ============================================

enum {
  TW_PATH_MAX = 4096,  // longest virtual or host path, without its NUL
  TW_PATH_CAP = 4097,  // buffer for such a path
  TW_SEG_MAX = 255,    // longest path segment
  TW_DEPTH_MAX = 64,   // most segments in a virtual path
};

int tw_vpath(const char *cwd, const char *arg, char *out, int cap);

// ===== Foundation: argument parsers and text helpers ========================

int tw_parse_port(const char *arg, tw_ip *ip, int *port);
int tw_parse_eprt(const char *arg, tw_ip *ip, int *port);
int tw_parse_offset(const char *arg, long long *off);
int tw_telnet_clean(char *s, int len);
int tw_ct_equal(const char *a, const char *b);
int tw_casecmp(const char *a, const char *b);
int tw_ncasecmp(const char *a, const char *b, size_t n);
// 1 when the N bytes at P are well-formed UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF), else 0.
int tw_utf8_valid(const void *p, size_t n);
// The length of the well-formed UTF-8 sequence at P (N > 0 bytes left), or
// 0 when none starts there.
size_t tw_utf8_sequence(const void *p, size_t n);
// 1 when the path segment SEG holds "*", "?" or "[", the bytes that make it
// a pattern for tw_glob_match; else 0.
int tw_glob_is_pattern(const char *seg);
// Shell patterns, NUL-terminated and compared as bytes: "*" takes any run of
// bytes, "?" one byte, and "[...]" one byte of a set of bytes and ranges
// ("[!...]" or "[^...]" one byte outside it); an unclosed "[" and every
// other byte, backslash included, stand for themselves. A leading dot of a
// name is matched only by a leading dot of the pattern, as shells expand
// file names. A pattern is at most one path segment long.
//
// A compiled pattern keeps one state per position between its one-byte
// elements and, for every byte value, the elements that admit it; a "*"
// lets its position take any byte. Matching a name moves all states at
// once, one step per name byte and word of states, so that the work per
// name is bounded by the lengths whatever the pattern holds, and the
// pattern is parsed once for a whole listing.
enum { TW_GLOB_WORDS = (TW_SEG_MAX + 1 + 63) / 64 };  // states of the longest pattern
struct tw_glob {
  uint64_t admits[256][TW_GLOB_WORDS];  // by byte: bit I+1 when element I admits it
  uint64_t stays[TW_GLOB_WORDS];        // bit I when a "*" stands at position I
  int elements;                         // the one-byte elements
  int words;                            // the words that hold positions 0..elements
  bool leading_dot;                     // the pattern begins with a dot
  unsigned long long steps;             // word steps of every tw_glob_test so far
};
// Compiles PATTERN into *G. -1 when it is longer than TW_SEG_MAX bytes.
int tw_glob_compile(tw_glob *g, const char *pattern);
// 1 when NAME matches the compiled pattern G, else 0; adds its work to
// G->steps: at most strlen(NAME) * G->words.
int tw_glob_test(tw_glob *g, const char *name);
// 1 when NAME matches PATTERN, else 0 (also for a pattern that
// tw_glob_compile refuses); for one name, a listing compiles once.
int tw_glob_match(const char *pattern, const char *name);

// ===== Foundation: time formats and hashing =================================

enum { TW_TIME_TEXT = 16 };  // output buffer of both time formats
#define TW_FNV_BASIS 0xcbf29ce484222325ULL

// Splits T, clamped to 1970-01-01 .. 9999-12-31 23:59:59, into UTC fields:
// the year, month 1..12, day 1..31, hour, minute and second.
void tw_utc_fields(long long t, int *y, int *mo, int *d, int *h, int *mi, int *s);
void tw_fmt_list_time(long long t, long long now, char *out);
void tw_fmt_mdtm(long long t, char *out);
unsigned long long tw_fnv1a64(const void *p, size_t n, unsigned long long h);

// ===== Configuration: options, lock, statistics =============================

// A mutex that clang's thread-safety analysis knows. Constant-initialised,
// like the std::mutex inside it, so it is ready before any code runs.
//
// The library has three: the configuration lock g_lock, the server lock
// g.lock and the activity lock g_act_lock; a build with TLS has a fourth, the
// TLS seam's g_tls_lock; and each provider root has the lock of its listing
// cache, a leaf taken with no other lock held. Lock order: g.lock may be held while g_lock is
// taken (the acceptor initialises a session, which copies the options, under
// g.lock); g_tls_lock may be held while g_lock is taken (the identity is made
// under it, from the tls_key and tls_cert options and the files they name);
// g.lock and g_tls_lock are never held together. g_lock and g_act_lock are
// leaves: code that holds one takes no other lock and does no I/O, and
// g_act_lock (which guards the ring of recent events, the list of published
// sessions and their text fields) is taken with no other lock held. None is
// held across a thread join or a running session, nor across a socket call
// that can wait. The socket calls under g.lock never wait: vidave_stop's
// close of the listening socket, after the acceptor has been joined, and an
// HTTP connection's final close beside the acceptor's shutdown of one to
// make room, so that the acceptor never shuts a descriptor already reused.
struct TW_CAPABILITY("mutex") tw_lock_t {
  std::mutex m;
  void lock() TW_ACQUIRE() { m.lock(); }
  void unlock() TW_RELEASE() { m.unlock(); }
  // For pthread_cond_wait, which releases it while it waits and retakes it.
  pthread_mutex_t *native_handle() { return m.native_handle(); }
};

// Holds a tw_lock_t from its construction to the end of its scope.
struct TW_SCOPED_CAPABILITY tw_guard {
  tw_lock_t &held;
  explicit tw_guard(tw_lock_t &l) TW_ACQUIRE(l) : held(l) { held.lock(); }
  ~tw_guard() TW_RELEASE() { held.unlock(); }
  tw_guard(const tw_guard &) = delete;
  tw_guard &operator=(const tw_guard &) = delete;
};

enum { TW_HTTP_HOSTS_CAP = 256 };  // http_hosts: 255 bytes and a NUL

// The option record; g_opts holds the one global copy, readers take whole
// copies with tw_opts_get, or keep one up to date with tw_opts_refresh.
struct tw_opts {
  int32_t anonymous;              // -1 auto, 0 off, 1 on
  int32_t active;                 // 1 allows PORT and EPRT
  int32_t max_clients;            // most sessions served at once
  int32_t idle_timeout_ms;        // idle limit of a session
  int32_t login_timeout_ms;       // limit, from the greeting, of a session not logged in
  int32_t data_timeout_ms;        // limit of one control write, data set-up, data write
  int32_t max_login_failures;     // failed PASS commands before the session closes
  int64_t clock;                  // "now" of listings in Unix seconds; 0 = system clock
  char pasv_address[TW_IP_TEXT];  // IPv4 text announced by PASV to remote clients; "" none
  char banner[208];               // greeting text after 220
  int32_t tls;                    // TLS_MODE_*
  int32_t tls_require_reuse;      // 1 refuses a protected data connection that does not resume
  int32_t activity_events;        // recent events the statistics keep; 0 shows no activity
  int32_t http_port;              // port of the HTTP listener, read at start; 0: no HTTP
  int32_t http_max_clients;       // most HTTP connections served at once
  int32_t http_idle_timeout_ms;   // limit of a kept-alive HTTP connection between requests
  // Host names that HTTP requests may name besides this server's addresses
  // and "localhost": comma-separated, NUL-terminated; "" none.
  char http_hosts[TW_HTTP_HOSTS_CAP];
};

// Highest activity_events: the most recent events the statistics keep.
enum { ACT_EVENTS_MAX = 1024 };

// Values of tw_opts.tls.
enum {
  TLS_MODE_OFF = 0,       // no TLS verb is offered
  TLS_MODE_ON = 1,        // AUTH TLS offered; clear sessions allowed
  TLS_MODE_REQUIRED = 2,  // login and transfers only once protected
};

// The TLS identity option texts (PEM text or a file path), kept outside
// tw_opts because a PEM text is far larger than the rest of the record.
enum { TLS_TEXT_KEY = 0, TLS_TEXT_CERT = 1, TLS_TEXT_MAX = 65536 };
// Copies the text option WHICH into OUT (empty when unset).
void tw_tls_text_get(int which, tw_buf *out);

// The statistics counters, in id order, with their JSON keys: the one list
// from which both the ids and the keys are made.
#define TW_STATS(X)                            \
  X(ST_ACCEPTED, "accepted")                   \
  X(ST_REFUSED_ALLOW, "refused_allow")         \
  X(ST_REFUSED_FULL, "refused_full")           \
  X(ST_LOGIN_OK, "login_ok")                   \
  X(ST_LOGIN_FAILED, "login_failed")           \
  X(ST_WRITE_REFUSED, "write_refused")         \
  X(ST_BOUNCE_REFUSED, "bounce_refused")       \
  X(ST_DATA_PEER_REFUSED, "data_peer_refused") \
  X(ST_PATH_REFUSED, "path_refused")           \
  X(ST_FILES_SENT, "files_sent")               \
  X(ST_LISTINGS_SENT, "listings_sent")         \
  X(ST_BYTES_SENT, "bytes_sent")               \
  X(ST_ABORTS, "aborts")                       \
  X(ST_IDLE_TIMEOUTS, "idle_timeouts")

#define TW_STAT_ID(id, key) id,
enum { TW_STATS(TW_STAT_ID) ST__COUNT };
#undef TW_STAT_ID

// JSON keys of the counters, in id order.
extern const char *const k_stat_keys[ST__COUNT];

// The HTTP front end's counters, in id order, with their JSON keys. They are
// kept apart from the counters above, which HTTP traffic never moves.
#define TW_HTTP_STATS(X)                        \
  X(HS_CONNECTIONS, "http_connections")         \
  X(HS_REQUESTS, "http_requests")               \
  X(HS_RESPONSES_2XX, "http_responses_2xx")     \
  X(HS_RESPONSES_3XX, "http_responses_3xx")     \
  X(HS_RESPONSES_4XX, "http_responses_4xx")     \
  X(HS_RESPONSES_5XX, "http_responses_5xx")     \
  X(HS_BYTES_SENT, "http_bytes_sent")           \
  X(HS_REFUSED_ALLOW, "http_refused_allow")     \
  X(HS_REFUSED_FULL, "http_refused_full")       \
  X(HS_REFUSED_HOST, "http_refused_host")       \
  X(HS_PATH_REFUSED, "http_path_refused")       \
  X(HS_BAD_REQUESTS, "http_bad_requests")       \
  X(HS_HEADER_TIMEOUTS, "http_header_timeouts") \
  X(HS_LOGIN_OK, "http_login_ok")               \
  X(HS_LOGIN_FAILED, "http_login_failed")

#define TW_STAT_ID(id, key) id,
enum { TW_HTTP_STATS(TW_STAT_ID) HS__COUNT };
#undef TW_STAT_ID

// JSON keys of the HTTP counters, in id order.
extern const char *const k_http_stat_keys[HS__COUNT];
void tw_http_stat_add(int which, long long n);
long long tw_http_stat_get(int which);

void tw_opts_get(tw_opts *o);
// Brings *O up to date: copies the options under the lock only when they
// changed since *VERSION (0 for a copy never taken), which it then updates.
// An unchanged record costs one atomic load and no lock.
void tw_opts_refresh(tw_opts *o, unsigned *version);
void tw_stat_add(int which, long long n);
long long tw_stat_get(int which);

#ifdef VIDAVE_TESTING
// Test builds only: options back to their defaults, no roots, users or
// networks. The counters keep counting.
void tw_cfg_reset(void);
#endif

// ===== Configuration: roots =================================================

enum { TW_MAX_ROOTS = 256 };

struct tw_root {
  char name[256];          // 1..255 bytes; compared exactly
  char real[TW_PATH_CAP];  // canonical absolute host path
  int32_t is_file;         // 1 single regular file, 0 folder
};

int tw_root_find(const char *name, tw_root *out);
int tw_root_list(tw_root **out);

// ===== Configuration: provider roots ========================================
// A provider root serves the documents of a provider, a store that names
// them by opaque ids and has no lookup by name (Android's Storage Access
// Framework is one): it lists one folder's children with their attributes
// in one call and opens one document as a descriptor. Provider roots share
// the root table's limit (TW_MAX_ROOTS in all) and its names: a name is
// unique across both kinds. A provider is called from any session thread at
// once, and never under a lock of the library.

// One document as a provider reports it. The library copies the texts
// before the call that reported it returns.
struct prov_row {
  const char *id;    // the provider's opaque id; never shown
  const char *name;  // the display name, as bytes
  int32_t is_dir;    // 1 folder, 0 document
  int64_t size;      // bytes; negative when unknown (such a document is left out)
  int64_t mtime;     // Unix seconds; 0 when unknown
};

struct prov_sink;  // gathers the rows of one provider call
// Adds a copy of ROW to S: 0, or -1 when memory ran out (the call then fails).
int prov_sink_add(prov_sink *s, const prov_row *row);

// A provider: a table of operations with the context they are given.
struct prov_ops {
  void *ctx;
  // Adds the root's own document (its name is not used) to OUT: 0, or -1.
  int (*root)(void *ctx, prov_sink *out);
  // Adds every child of the folder ID to OUT, in the provider's order: 0,
  // or -1 (the listing then fails as an unreadable folder does).
  int (*list)(void *ctx, const char *id, prov_sink *out);
  // Opens the document ID for reading: a descriptor that the library owns
  // from then on, or -1.
  int (*open)(void *ctx, const char *id);
  // Optional: with ON 1, the server is stopping, and the calls that run now
  // or start before it has stopped should return soon (failing is fine);
  // with ON 0, the server has stopped and later calls run as usual. A call
  // that does not return holds the stop until it does.
  void (*cancel)(void *ctx, int on);
  // Optional: called once, when the root has been removed and no call of
  // its operations runs or will run any more.
  void (*release)(void *ctx);
};

// Publishes the provider root NAME (a valid root name) served by OPS, which
// is copied; asks OPS->root once. 0, or an ER_* code with the error text
// set (OPS->release is then not called).
int tw_add_provider_root(const char *name, const prov_ops *ops);

struct prov_root;  // a published provider root, reference counted

// A document in a listing of a provider root, visible by the rules of every
// listing. name and id point into the listing that holds the entry.
struct prov_entry {
  const char *name;
  const char *id;
  int32_t is_dir;
  int64_t size;     // bytes; 0 for a folder whose size is unknown
  int64_t mtime;    // Unix seconds; 0 when unknown
  uint64_t unique;  // a hash of id
};

struct prov_listing;  // the children of one folder, held while in use
struct fs_file;       // see the host filesystem layer

// Another reference to P, taken under g_lock by the table, or by a holder.
void prov_hold(prov_root *p);
// Lets go of a reference to P; the last one frees it and calls its release.
void prov_release(prov_root *p);
// Empties P's cache at once and keeps it empty: P was removed.
void prov_drop_cache(prov_root *p);
const char *prov_name(const prov_root *p);
// The entry of P's root folder, named by the root's name.
const prov_entry *prov_root_entry(const prov_root *p);
// A hash of P's name, which tells the entries of different roots apart.
uint64_t prov_root_hash(const prov_root *p);

// Finds the entry at KEY below P's root ("" is the root itself, segments
// separated by "/", normalised): 0 with *E the entry and *AT the listing
// that holds it (held; null for the root itself), or -1 with the error text
// set. Each folder on the way costs one provider call unless it was listed
// recently (the cache); of equal names the first in listing order is taken.
int prov_find(prov_root *p, const char *key, prov_listing **at, const prov_entry **e);
// The children of the folder DIR at KEY, in listing order (by name, bytes
// as unsigned values; equal names in the provider's order): held, or null
// with the error text set.
prov_listing *prov_children(prov_root *p, const char *key, const prov_entry *dir);
int prov_listing_count(const prov_listing *l);
const prov_entry *prov_listing_at(const prov_listing *l, int i);
// Lets go of a listing (null: nothing).
void prov_listing_release(prov_listing *l);
// Opens the document E of P for reading through fs_adopt; null when the
// provider fails or the descriptor is no file or stream.
fs_file *prov_open(prov_root *p, const prov_entry *e);

#ifdef VIDAVE_TESTING
// Test builds only: how long a listing stays in a provider root's cache, in
// milliseconds; negative for the library's own bound.
extern std::atomic<long long> tw_test_cache_ms;
#endif

// Puts P in the provider table, which takes over the caller's reference on
// success: 0, or an ER_* code with the error text set.
int tw_publish_provider_root(prov_root *p);
// Tells every provider that the server is stopping (ON 1) or has stopped
// (ON 0), through its cancel operation.
void tw_prov_cancel_all(int on);
// The provider root NAME, held; null when there is none.
prov_root *tw_prov_root_find(const char *name);
// Every provider root, held, into OUT: their number.
int tw_prov_root_list(prov_root *out[TW_MAX_ROOTS]);

// ===== Configuration: users and allow list ==================================

enum { TW_MAX_USERS = 256, TW_MAX_CIDRS = 64, TW_USER_MAX = 128, TW_PASS_MAX = 256 };

struct tw_user {
  char user[TW_USER_MAX + 1];  // 1..128 bytes; compared exactly
  char pass[TW_PASS_MAX + 1];  // 0..256 bytes; compared in constant time
};

int tw_anonymous_allowed(void);
int tw_check_login(const char *user, const char *pass, int *anon);
int tw_client_allowed(const tw_ip *ip);

#ifdef VIDAVE_TESTING
// Test builds only: copies the whole user table, records in use and free
// ones alike, into OUT and returns the number in use.
int tw_test_users(tw_user out[TW_MAX_USERS]);
#endif

// ===== Virtual file system: host filesystem layer ===========================
// The only code that calls the operating system's file functions. Read only.

enum { FS_FILE = 0, FS_DIR = 1, FS_LINK = 2, FS_OTHER = 3 };
enum { FS_UNKNOWN = -1 };  // a folder entry whose kind the folder read does not tell

struct fs_st {
  int32_t kind;   // FS_*
  int64_t size;   // bytes, as the host reports them
  int64_t mtime;  // whole Unix seconds
  uint64_t dev;
  uint64_t ino;
};

struct fs_dir;  // an open folder
struct fs_file {
  int fd;  // read-only descriptor of a regular file, or of a stream (fs_adopt)
  // A stream, which cannot seek, counts the bytes read from it so far;
  // FS_SEEKABLE for a regular file.
  int64_t stream_at;
};
enum { FS_SEEKABLE = -1 };

int fs_lstat(const char *path, fs_st *st);
int fs_stat(const char *path, fs_st *st);
int fs_realpath(const char *path, char *out, int cap);
char fs_sep(void);
fs_dir *fs_opendir(const char *path);
const char *fs_readdir(fs_dir *d);
// Like fs_readdir, and sets *kind to the entry's kind as the folder read
// reports it (FS_FILE, FS_DIR, FS_LINK, FS_OTHER), or FS_UNKNOWN when the
// host file system leaves that to a status call, or when the folder may be
// read but not searched (so that no status call in it succeeds).
const char *fs_readdir_kind(fs_dir *d, int *kind);
// Status of NAME (one segment) in the open folder D, a link not followed;
// 0, or -1 with *st untouched. Looks up only NAME, not the folder's path.
int fs_lstatat(fs_dir *d, const char *name, fs_st *st);
#ifdef VIDAVE_TESTING
// Test builds only: while set, fs_readdir_kind reports every entry as
// FS_UNKNOWN, as a file system without entry types in its folders does.
extern int tw_test_dirent_unknown;
#endif
void fs_closedir(fs_dir *d);
fs_file *fs_open_ro(const char *path, fs_st *st);
// The open descriptor FD, which the caller hands over (it is closed on
// failure too), as a file: a regular file as fs_open_ro opens one, or a
// pipe or socket, a stream that fs_pread reads in order. Null when FD is
// neither or memory runs out.
fs_file *fs_adopt(int fd);
// Up to LEN bytes of F from OFF: their count, 0 at the end, -1 on failure.
// A stream reads and discards the bytes before OFF, and fails for an OFF
// before the bytes it has read already.
int fs_pread(fs_file *f, long long off, void *buf, int len);
void fs_close(fs_file *f);

// Owns one open file (null: none) and closes it on every path that does not
// release it, as fd_hold owns a descriptor.
struct fs_file_hold {
  fs_file *f;
  explicit fs_file_hold(fs_file *file = nullptr) : f(file) {}
  ~fs_file_hold() { fs_close(f); }
  fs_file_hold(const fs_file_hold &) = delete;
  fs_file_hold &operator=(const fs_file_hold &) = delete;
  // Closes the file held, if any, and holds FILE instead.
  void reset(fs_file *file = nullptr) {
    fs_close(f);
    f = file;
  }
};

// A read-only descriptor of the null device, closed on exec, or -1: the
// network server holds one in reserve for when no other descriptor is free.
int fs_open_null(void);
// The system's dynamic port range, from which it picks ports for automatic
// binding: 0 with *lo and *hi set, or -1 (both untouched) when it cannot be
// read or is no valid range.
int fs_dynamic_port_range(int *lo, int *hi);

// The *_canon calls take a canonical absolute path, as fs_realpath writes
// it, and reach its last segment from the host's top folder one folder at a
// time without following any symbolic link. What they report on or open is
// therefore the object at exactly that path at the moment of the call: a
// folder swapped for a link after the path was canonicalised makes them
// fail, never leads them elsewhere.
enum { FS_NOT_CANONICAL = -2 };  // a folder on the path is a link
// Like fs_lstat (a link at the end is reported as FS_LINK): 0,
// FS_NOT_CANONICAL, or -1 with *st untouched.
int fs_lstat_canon(const char *canon, fs_st *st);
// Like fs_opendir; null also when the folder itself is a link.
fs_dir *fs_opendir_canon(const char *canon);
// Like fs_open_ro; null also when the file itself is a link.
fs_file *fs_open_ro_canon(const char *canon, fs_st *st);

// A resolving walk (fs_walk) reaches its object one segment at a time, each
// looked up in the folder reached before it with no symbolic link followed
// by the system. A link met on the way is read and its target walked in
// turn, as the host's canonicalisation does, at most FS_LINKS_MAX links in
// all; "." and ".." are taken as that canonicalisation takes them, ".." by
// going back to the folder the walk came through (see fs_kept), never by
// looking ".." up. The canonical path it writes is thus the path of exactly
// the object it reached, and the folder it holds at its end opens that very
// object. Its work is bounded by the text it walks: see the walker in
// vidave_fs.cpp.
enum { FS_LINKS_MAX = 40 };

// The nearest folders above the one a walk is in, open for lookups only,
// nearest last: at most FS_KEPT_MAX, the farthest let go when one more
// comes, so that a climb with ".." takes the folder it climbs to without a
// look-up, and a path of thousands of folders holds a few descriptors. A
// folder borrowed from another holder (not owned) is used, never closed.
enum { FS_KEPT_MAX = 8 };
struct fs_kept {
  int fd[FS_KEPT_MAX];
  bool owned[FS_KEPT_MAX];
  int first = 0;  // where the farthest is
  int count = 0;
  fs_kept() = default;
  ~fs_kept() { clear(); }
  fs_kept(const fs_kept &) = delete;
  fs_kept &operator=(const fs_kept &) = delete;
  // Keeps F as the nearest folder, letting the farthest go when full.
  void push(int f, bool own);
  // Takes the nearest folder out: false when none is kept.
  bool pop(int *f, bool *own);
  // Lets every folder go, closing the owned ones.
  void clear();
  // Holds what FROM held, which then holds nothing.
  void take(fs_kept *from);
};

struct fs_found {
  fd_hold at;                 // the folder that holds the object, for lookups only
  char leaf[TW_SEG_MAX + 2];  // the object's name in it; in the top folder "/" and the name
  fs_kept above;              // the nearest folders above AT, for walks from the object
  // Set before the walk: a regular file at its end is opened by the walk
  // itself, which then needs no status call there (see fs_walk).
  bool open_file = false;
  fs_file_hold file;  // that file, until fs_found_open takes it
  fs_st file_st{};    // its status
  int opens = 0;      // the folders the walk opened (or tried to): its work
};
// Canonicalises the absolute host path PATH into CANON (CAP bytes, as
// fs_realpath) and takes the status of the object it names into *ST (never
// FS_LINK): 0 with *END holding the object's folder, or -1 with nothing
// held and CANON and *ST not meaningful. With END->open_file set and
// ADMITS given, the object is opened for reading (as fs_found_open does)
// in place of its status call, but only once ADMITS(its canonical path,
// CTX) has said yes, and kept in END->file when it is a regular file.
int fs_walk(const char *path, char *canon, int cap, fs_st *st, fs_found *end,
            int (*admits)(const char *canon, const void *ctx) = nullptr, const void *ctx = nullptr);
// The folder that held the object of an earlier walk from a folder, and its
// canonical path, for the next walks from the same folder: the links of one
// folder mostly lead into the same few folders.
struct fs_memo {
  fd_hold at;  // none: -1
  size_t len = 0;
  char canon[TW_PATH_CAP];
};
// Like fs_walk of DIR_CANON and NAME joined, CANON and *ST alone written,
// where NAME is a symbolic link in the open folder D, whose canonical path
// is DIR_CANON: the link is read in D (no link there any more: -1), and a
// climb above D takes the folders that ABOVE holds when it is the end of
// the walk that reached D (fs_found_opendir), else reaches them afresh.
// What ABOVE holds stays held. MEMO (null: none) lends its folder to the
// walk when the walk enters it by its canonical path, and takes the folder
// this walk ends in, which is thus reached as it was then.
int fs_walk_link_in(const fs_dir *d, const char *dir_canon, const fs_found *above, fs_memo *memo,
                    const char *name, char *canon, int cap, fs_st *st);
// The object that END holds, opened as fs_open_ro and fs_opendir do, but
// null also when its name is now a link. A file that the walk opened is
// handed over as it is.
fs_file *fs_found_open(fs_found *end, fs_st *st);
fs_dir *fs_found_opendir(const fs_found *end);
// Lets go of everything END holds.
void fs_found_let_go(fs_found *end);

// ===== Virtual file system: resolution ======================================

enum { VK_VROOT = 0, VK_DIR = 1, VK_FILE = 2 };

enum { TW_JOIN_CAP = 8194 };  // buffer for a root path joined with a virtual rest

// A resolved virtual path; holds copies only. In a provider root,
// root.real is "" (a path that contains nothing), root.name the root's name
// and host the normalised virtual path.
struct vres {
  int32_t kind;            // VK_*
  char host[TW_PATH_CAP];  // canonical host path; "" for the virtual root
  tw_root root;            // the root it lies in; zero for the virtual root
  fs_st st;                // status of host, links followed; zero for the root
};

int vfs_resolve(const char *vpath, vres *r);
// vfs_resolve that also keeps the end of its walk in *END for a folder or
// regular file, so that the object can be opened without walking its path
// again (fs_found_open, fs_found_opendir); nothing is held after a failure
// or for the virtual root.
int vfs_resolve_found(const char *vpath, vres *r, fs_found *end);
enum { VFS_LEFT_ROOT = -2 };  // vfs_resolve_uncounted: the path leads out of its root
// vfs_resolve_found for a front end that counts refusals in counters of its
// own: a path that leads out of its root gives VFS_LEFT_ROOT (with the text
// of a missing name) and is not counted in path_refused.
int vfs_resolve_uncounted(const char *vpath, vres *r, fs_found *end);
int inside(const char *canon, const tw_root *root);
// Opens the file R resolved where its resolution END ended (or takes the
// file the resolution opened), checking that it is still the object
// resolved; the folder of that end is let go. Null when it cannot be
// opened or is another object now.
fs_file *vfs_open_resolved(const vres *r, fs_found *end, fs_st *st);

// ===== Virtual file system: entries and listing formats =====================

enum { VF_LIST = VIDAVE_FORMAT_LIST, VF_FACTS = VIDAVE_FORMAT_FACTS, VF_NAME = VIDAVE_FORMAT_NAME };
enum { MF_TYPE = 1, MF_SIZE = 2, MF_MODIFY = 4, MF_PERM = 8, MF_UNIQUE = 16, MF_ALL = 31 };
enum { VENT_MAX = 100000 };  // most entries in one listing

// One directory entry. target is owned (C allocator); so is name in an
// entry from vfs_entry, while the names of a listing array belong to the
// array and go with vfs_free.
struct vent {
  char *name;
  int32_t kind;   // FS_FILE, FS_DIR or FS_LINK: the entry itself
  int32_t tkind;  // FS_FILE or FS_DIR: what it leads to
  int64_t size;   // of what it leads to
  int64_t mtime;  // of what it leads to
  uint64_t dev;   // of the entry itself
  uint64_t ino;   // of the entry itself
  char *target;   // links only: virtual absolute path of the target; else null
};

// A listing array: *out is released with vfs_free(*out, *n) only, never
// with free.
int vfs_list(const vres *dir, vent **out, int *n);
// vfs_list for a listing that shows names only (VF_NAME): the same entries
// in the same order, but an entry that the folder read reports as a regular
// file or folder is taken without a status call, so that only its name,
// kind and tkind are filled (size, mtime, dev and ino are 0).
int vfs_list_names(const vres *dir, vent **out, int *n);
// vfs_list (vfs_list_names when NAMES_ONLY) of a folder that
// vfs_resolve_found resolved, opened where that resolution ended.
int vfs_list_found(const vres *dir, const fs_found *end, bool names_only, vent **out, int *n);
// The listing (vfs_list, or vfs_list_names when NAMES_ONLY) of the folder
// that VPATH's parent resolves to, limited to the entries whose names match
// VPATH's last segment as a pattern (tw_glob_match). -1 with "No such file
// or directory." when the parent is no folder or no entry matches, as for a
// missing name.
int vfs_list_matching(const char *vpath, bool names_only, vent **out, int *n);
int vfs_entry(const char *vpath, vent *e);
long long vfs_blocks(const vent *v, int n);
void vfs_fmt(const vent *e, int fmt, int facts, long long now, tw_buf *b);
// vfs_fmt for an entry of a listing array (vfs_list and its kin), whose
// name's length the array keeps.
void vfs_fmt_listed(const vent *e, int fmt, int facts, long long now, tw_buf *b);
void vfs_free(vent *v, int n);

// ===== Session engine =======================================================

// Results of transport operations beyond byte counts, 0 and -1.
enum {
  SESS_TIMED_OUT = -2,     // ctrl_read: nothing arrived within the timeout
  SESS_CTRL_WAITING = -3,  // data writes: control input is waiting
  SESS_COPY_INSTEAD = -4,  // data_send_file: copy the file through data_write instead
};

// What a session tells its transport's note operation.
enum {
  SN_LOGIN = 0,           // PASS logged the session in
  SN_LOGIN_FAILED = 1,    // PASS failed; the session's user holds the name tried
  SN_TRANSFER_BEGUN = 2,  // a download or listing has its data connection
  SN_TRANSFER_SENT = 3,   // the data connection took `bytes` more bytes
  SN_TRANSFER_ENDED = 4,  // the transfer under way ended as `outcome` (TR_*)
  SN_SESSION_ENDED = 5,   // the session ends for the reason `outcome` (SE_*)
  SN_REQUEST = 6,         // the HTTP engine: a request head arrived
};

// Outcomes of SN_TRANSFER_ENDED.
enum {
  TR_DONE = 0,     // sent to its end, final reply 226
  TR_ABORTED = 1,  // ended by the client's ABOR
  TR_CUT = 2,      // the data connection failed, stalled or the server stops
};

// Reasons of SN_SESSION_ENDED.
enum {
  SE_QUIT = 0,            // the client sent QUIT
  SE_IDLE = 1,            // idle_timeout_ms passed without a command
  SE_LOGIN_LIMIT = 2,     // login_timeout_ms passed without a login
  SE_LOGIN_FAILURES = 3,  // max_login_failures PASS commands failed
  SE_CLIENT_CLOSED = 4,   // the client ended the control connection
  SE_BROKEN = 5,          // the control connection failed
  SE_STOP = 6,            // the server stops
};

struct sess_note {
  int what;          // SN_*
  int listing;       // SN_TRANSFER_BEGUN: 1 listing, 0 file
  const char *path;  // SN_TRANSFER_BEGUN: the virtual path
  long long size;    // SN_TRANSFER_BEGUN of a file: its size in bytes
  long long bytes;   // SN_TRANSFER_SENT: bytes just taken
  int outcome;       // SN_TRANSFER_ENDED: TR_*; SN_SESSION_ENDED: SE_*
  const char *user;  // SN_LOGIN*, from the HTTP engine only: the name; else null
};

// The transport of one session: the only way the session reaches its
// client. Every byte of the control and data connections passes through it,
// and the session never touches a socket. Apart from it the session reads
// files through the virtual file system, the options and the clock, reads
// VIDAVE_TRACE from the environment once in sess_init, and writes that trace
// to standard error.
struct sess_io {
  void *ctx;  // passed as c to every operation
  // Writes all LEN bytes to the control connection within the data
  // time-out, and before login no later than the login limit: 0, or
  // anything else on failure (the session then writes nothing more to it).
  int (*ctrl_write)(void *c, const char *buf, int len);
  // Reads control input into buf: > 0 bytes read; SESS_TIMED_OUT nothing
  // within timeout_ms (0: nothing waiting now); 0 peer closed; other values
  // errors.
  int (*ctrl_read)(void *c, char *buf, int cap, int timeout_ms);
  // Prepares a passive listener: 0 with its address text in ip_out and its
  // port in *port_out; nonzero when none could be set up.
  int (*pasv)(void *c, int epsv, char *ip_out, int cap, int *port_out);
  // Records an active target (already checked by the session): 0, or nonzero.
  int (*active)(void *c, const tw_ip *ip, int port);
  // Establishes the prepared data connection: 0 when it is up.
  int (*data_open)(void *c, int listing);
  // Like send(2) on the data connection: > 0 bytes taken (short is normal);
  // SESS_CTRL_WAITING only when watch_ctrl; others: failure.
  int (*data_write)(void *c, const void *buf, int len, int watch_ctrl);
  // Closes whatever data set-up or connection exists; harmless when none.
  void (*data_close)(void *c);
  // Optional: told each dispatched command line before it runs.
  void (*log_cmd)(void *c, const char *line);
  // Optional: one TLS step (TLS_STEP_*) on a connection of the session,
  // waited for within the data time-out, and before login no later than the
  // login limit: 0 done; TLS_NOT_RESUMED (data step only) the handshake
  // completed without resuming the control connection's session while the
  // options require it; other values: failure, after which the connection
  // carries nothing more. Null: the transport has no TLS.
  int (*start_tls)(void *c, int step);
  // Optional: like data_write, but the transport sends up to LEN bytes of
  // the open file F from offset OFF itself: > 0 bytes taken (short is
  // normal); 0 the file ends at OFF; SESS_CTRL_WAITING only when
  // watch_ctrl; SESS_COPY_INSTEAD this file cannot be sent that way, nothing
  // was taken; others: failure (of the data connection or of reading F).
  // Null: the session reads the file and hands the bytes to data_write.
  int (*data_send_file)(void *c, const fs_file *f, long long off, int len,
                        int watch_ctrl) = nullptr;
  // Optional: told what the session does that a host may show (sess_note).
  // Null: nothing is told.
  void (*note)(void *c, const sess_note *n) = nullptr;
};

enum {
  // Longest command line: a longest path and 16 bytes for the verb, blanks
  // and option words around it.
  SESS_LINE_MAX = TW_PATH_MAX + 16,
  SESS_LINE_CAP = SESS_LINE_MAX + 1,  // one framed command line and its NUL
  // Control input: a longest line and a path's worth of the next one.
  SESS_IN_CAP = SESS_LINE_MAX + TW_PATH_MAX,
  // One reply line: a longest path and 80 bytes for the code and the words
  // around it (a longer text is cut).
  SESS_REPLY_CAP = TW_PATH_MAX + 80,
  SESS_REPLY_TEXT = SESS_REPLY_CAP - 3,  // longest reply line, before CR LF and NUL
  // A download reads and sends its file in pieces of this size and counts
  // its bytes by them; a transport that sends from the file itself hands a
  // client on this machine no more than a piece per call.
  SESS_FILE_PIECE = 64 << 10,
};
static_assert(SESS_LINE_CAP == 4113 && SESS_IN_CAP == 8208 && SESS_REPLY_CAP == 4176,
              "the session's buffer sizes are part of its behaviour");

// Steps of sess_io.start_tls.
enum {
  TLS_STEP_CONTROL = 0,   // server handshake on the control connection
  TLS_STEP_DATA = 1,      // server handshake on the open data connection
  TLS_STEP_DATA_END = 2,  // close_notify on the data connection, ending its TLS
};
enum { TLS_NOT_RESUMED = 1 };  // start_tls result: see above

// Values of sess.quit.
enum {
  QT_RUNNING = 0,  // the session reads and runs commands
  QT_CLOSING = 1,  // the session ends after the current command
  QT_BROKEN = 2,   // the control channel failed: nothing more is written to it
};

// Values of sess.data_mode.
enum {
  DM_NONE = 0,     // no data connection prepared
  DM_PASSIVE = 1,  // a passive listener is prepared
  DM_ACTIVE = 2,   // an active target is recorded
};

// One FTP control session. Owned by its caller; sess_init fills every field.
struct sess {
  const sess_io *io;
  tw_ip peer;
  char peer_s[TW_IP_TEXT];
  char local_s[TW_IP_TEXT];
  int peer_loopback;
  int control_v6;
  int id;
  int user_given;
  int logged_in;
  int anon;
  int fails;
  int quit;  // QT_*
  int epsv_all;
  int data_mode;  // DM_*
  int type_ascii;
  int mlst_mask;
  int64_t rest;
  char user[TW_USER_MAX + 1];
  char cwd[TW_PATH_CAP];
  char in[SESS_IN_CAP];
  int in_len;
  int discarding;
  int64_t last_cmd_ms;
  int64_t greeted_ms;  // when the greeting went out: the login limit counts from here
  int tls_ctrl;        // 1 once the control connection is protected
  int tls_pbsz;        // 1 once PBSZ was taken on the protected connection
  int tls_private;     // 1 after PROT P: data connections are protected
  tw_opts o;
  unsigned opts_version;  // of o, for tw_opts_refresh
  int trace;
};

void sess_init(sess *s, const sess_io *io, const tw_ip *peer, const char *local_ip, int control_v6,
               int id);
void sess_run(sess *s);

// ===== Archives: a virtual folder as one streamed ZIP =========================
// vidave_zip.cpp is a layer of its own below the session engines: it reads
// the tree through the virtual file system and the host file-system layer
// only, and hands every
// byte it makes to a sink. The archive's exact length is known from its plan
// before the first byte, and the library writes no file for it.

// Where an archive's bytes go; the front end that serves it implements it.
struct zip_sink {
  void *ctx;  // passed as c to write
  // Takes all LEN bytes: 0, or anything else on failure (nothing more is
  // written to the sink then).
  int (*write)(void *c, const void *buf, size_t len);
};

// Results of zip_stream, named for what the caller does next.
enum {
  ZIP_DONE = 0,             // every byte of the plan's length was written
  ZIP_NO_MEMORY = -1,       // nothing was written: the caller may still answer otherwise
  ZIP_SINK_FAILED = -2,     // the sink failed part-way: close the connection
  ZIP_SOURCE_CHANGED = -3,  // a file changed, vanished or could not be read
                            // part-way: close the connection, never end it cleanly
};

struct zip_entry;  // one entry of a plan; see vidave_zip.cpp

// What one archive holds, collected by walking a virtual folder as the
// listings show it. Each entry costs its relative name in `names` (at most
// TW_PATH_MAX bytes) and one zip_entry record of a few integers (56 bytes);
// file data is never held. All-zero is an empty plan.
struct zip_plan {
  char folder[TW_PATH_CAP];  // the virtual folder archived, as tw_vpath writes it
  zip_entry *entries;        // n in use of cap; owned
  uint32_t n;
  uint32_t cap;
  tw_buf names;        // the entries' relative names back to back, no separators
  uint64_t count;      // entries in the archive (some of the n may be left out)
  uint64_t cd_offset;  // where the central directory starts
  uint64_t cd_size;    // its length
  uint64_t length;     // the archive's exact length in bytes
  bool truncated;      // the walk stopped at VENT_MAX entries, as a listing does
};

// Walks the virtual folder VPATH (normalised by tw_vpath; a folder or the
// virtual root) into *P: 0, or with the last error text set and nothing
// held ER_NOT_FOUND (no such folder) or ER_SYSTEM (out of memory). Release
// a plan made with 0 with zip_plan_free.
int zip_plan_make(const char *vpath, zip_plan *p);
void zip_plan_free(zip_plan *p);
// Writes the archive P describes to SINK: ZIP_* above. Reads each file in
// pieces through the host file-system layer as it goes; P keeps the CRCs.
int zip_stream(zip_plan *p, const zip_sink *sink);

// ===== HTTP engine: request parser ==========================================
// vidave_http_parse.cpp: pure functions over received bytes, no I/O.

enum {
  HTTP_HEAD_MAX = 8192,   // request line and header block, with their blank line
  HTTP_FIELDS_MAX = 100,  // header fields in one request
};

// A run of received bytes, inside the buffer that was parsed; not
// NUL-terminated. Empty: n == 0.
struct http_text {
  const char *p;
  size_t n;
};

// What http_parse found.
enum http_parse_result {
  HP_DONE = 0,       // a whole request head; req filled
  HP_PARTIAL = 1,    // no fault so far, but the head has not ended yet
  HP_BAD = 2,        // malformed or ambiguous: answer 400 and close
  HP_TOO_LARGE = 3,  // the head does not end within HTTP_HEAD_MAX bytes
};

// One parsed request head. Every http_text points into the parsed buffer.
struct http_req {
  http_text method;
  http_text target;
  int minor;                 // HTTP/1.MINOR: 0 or 1
  size_t head_len;           // bytes of the head, blank line included
  bool has_host;             // a Host field was given (exactly one)
  http_text host;            // its value
  long long content_length;  // -1 when none was given
  bool transfer_encoding;    // a Transfer-Encoding field was given
  bool close;                // the connection ends after this response
  http_text range;           // fields the engine reads; empty when absent
  http_text if_range;
  http_text if_none_match;
  http_text if_modified_since;
  http_text accept;
  http_text authorization;
  http_text depth;
  bool has_depth;
  bool expect_continue;  // Expect: 100-continue
};

// Parses the request head at the start of BUF (N bytes). Empty lines before
// the request line are skipped (and counted in head_len). Lines end with CR
// LF only; a bare CR or LF, a NUL or other control byte, obsolete line
// folding, white space before a field's colon, a duplicate or malformed
// Content-Length, Content-Length together with Transfer-Encoding, a second
// Host, a missing version (HTTP/0.9), a version other than HTTP/1.0 or
// HTTP/1.1, and HTTP/1.1 without Host are HP_BAD.
http_parse_result http_parse(const char *buf, size_t n, http_req *req);

// What a request target names, once decoded.
struct http_target {
  http_text authority;  // of an absolute-form target; empty otherwise
  http_text query;      // after "?", without it; empty when none
  bool asterisk;        // the target is "*"
  bool slash_end;       // the path ends with "/" (or is "/")
};

// Results of http_decode_target beyond 0.
enum {
  HT_BAD = -1,      // not a target of the origin, absolute or asterisk form
  HT_REFUSED = -2,  // a path that the virtual-path rules refuse, or "%2F", "%00"
};

// Splits TARGET, decodes its path's percent escapes once, and normalises it
// with tw_vpath into VPATH (TW_PATH_CAP bytes). A "%2F" would change the
// path's segments and a NUL would end it early: both are refused.
int http_decode_target(http_text target, http_target *t, char *vpath);

// The value of the query parameter KEY ("" for a bare key) into VALUE (CAP
// bytes, cut to fit): true when the query holds KEY.
bool http_query_param(http_text query, const char *key, char *value, size_t cap);

// The weight (0..1000, thousandths of its q parameter) that the Accept
// value A gives the media type TYPE ("type/subtype", matched without
// regard to case) when it names it; -1 when it does not name it or its
// weight is malformed. Wildcards are not matched.
int http_accept_weight(http_text a, const char *type);

// Results of http_parse_range.
enum {
  HR_NONE = 0,           // no single byte range: the whole file is sent
  HR_OK = 1,             // *first..*last, both inside the file
  HR_UNSATISFIABLE = 2,  // a valid single range that misses the file
};
// Reads a Range value against a file of SIZE bytes. Several ranges and
// malformed values are HR_NONE: the whole file answers them.
int http_parse_range(http_text value, long long size, long long *first, long long *last);

enum { HTTP_DATE_TEXT = 30 };  // "Sun, 06 Nov 1994 08:49:37 GMT" and a NUL
// Unix seconds T as an IMF-fixdate.
void http_date_format(long long t, char out[HTTP_DATE_TEXT]);
// An IMF-fixdate into Unix seconds: 0, or -1 for any other text.
int http_date_parse(http_text value, long long *t);

// The user name and password of a Basic Authorization value, decoded into
// USER and PASS (NUL-terminated, at most TW_USER_MAX and TW_PASS_MAX bytes);
// split at the first ':', so a name holding ':' cannot log in this way.
// -1 when the value is no Basic credential or does not fit.
int http_basic_credentials(http_text value, char *user, char *pass);

// True when V equals WORD without regard to ASCII case.
bool http_text_is(http_text v, const char *word);

// ===== HTTP engine: WebDAV request bodies ===================================

// The properties the server knows, as bits.
enum {
  DP_RESOURCETYPE = 1,
  DP_GETCONTENTLENGTH = 2,
  DP_GETLASTMODIFIED = 4,
  DP_GETETAG = 8,
  DP_GETCONTENTTYPE = 16,
  DP_DISPLAYNAME = 32,
  DP_CREATIONDATE = 64,  // known, but has no source here: always "not found"
  DP_ALL_SERVED = 63,
};

enum { DAV_UNKNOWN_MAX = 16, DAV_NAME_CAP = 128 };

// What a PROPFIND body asks for.
struct dav_query {
  int kind;     // DQ_*
  int props;    // DQ_PROP: the known properties asked for (DP_*)
  int unknown;  // DQ_PROP: properties asked for that the server does not know
  char unknown_ns[DAV_UNKNOWN_MAX][DAV_NAME_CAP];    // their namespaces
  char unknown_name[DAV_UNKNOWN_MAX][DAV_NAME_CAP];  // their local names
};
enum { DQ_ALLPROP = 0, DQ_PROPNAME = 1, DQ_PROP = 2 };

// Reads a PROPFIND body of N bytes (an empty body asks for allprop). 0, or
// -1 for malformed XML, a document type declaration or an entity other
// than the five predefined and numeric ones, or no DAV:propfind element.
// Unknown properties past DAV_UNKNOWN_MAX, or with longer names, are left
// out of the answer.
int dav_parse_propfind(const char *body, size_t n, dav_query *q);

// ===== HTTP engine: connections =============================================

// Results of http_stream operations beyond byte counts, 0 and -1.
enum {
  HS_TIMED_OUT = -2,     // read: nothing arrived by the deadline, or the server stops
  HS_COPY_INSTEAD = -4,  // send_file: this file cannot be sent that way; nothing was taken
  HS_MADE_ROOM = -5,     // read: the server shut the waiting connection for a newcomer
};

// The stream of one HTTP connection: the only way the HTTP engine reaches
// its client. Time limits are in milliseconds; a deadline is a tw_now_ms
// time.
struct http_stream {
  void *ctx;  // passed as c to every operation
  // Like recv(2), waiting until DEADLINE: > 0 bytes read; 0 the peer closed;
  // HS_TIMED_OUT nothing by DEADLINE, or the server stops; HS_MADE_ROOM the
  // connection was shut to make room for a newcomer; -1 an error.
  int (*read)(void *c, char *buf, int cap, long long deadline);
  // Writes all LEN bytes: 0, or -1 when the connection failed, or the peer
  // took nothing for STALL_MS, or took nothing for a while once the server
  // stops (a client that keeps reading is never cut).
  int (*write)(void *c, const void *buf, int len, int stall_ms);
  // Like write for up to LEN bytes of the open file F from OFF, sent from
  // the file itself: > 0 bytes taken (short is normal); 0 the file ends at
  // OFF; HS_COPY_INSTEAD nothing was taken and the engine copies instead;
  // -1 as for write, or reading F failed.
  int (*send_file)(void *c, const fs_file *f, long long off, int len, int stall_ms);
  // Ends the connection after what was written (with close_notify when it
  // is encrypted), and discards for a short bounded time what the client
  // still sends, so that the end of a response is not lost to a reset.
  void (*close)(void *c);
  bool encrypted;  // the bytes cross under TLS (https)
  // Optional: told what the connection does that a host may show, as a
  // session's note is (the user of SN_LOGIN* in its user field).
  void (*note)(void *c, const sess_note *n) = nullptr;
};

enum {
  HTTP_IN_CAP = 2 * HTTP_HEAD_MAX,  // a request head and pipelined bytes after it
  // The whole request head must arrive within this time of its first byte
  // (of the connection, for its first request, and a TLS handshake before
  // it): a slow sender is closed and its slot freed.
  HTTP_HEAD_TIME_MS = 10000,
};

// One HTTP connection served by the engine. Owned by its caller;
// http_init fills every field.
struct http_sess {
  const http_stream *io;
  char local_s[TW_IP_TEXT];  // the server's address this connection reached
  int local_port;            // and its port
  int id;
  int trace;
  int fails;                         // refused credentials on this connection
  unsigned long long accepted_auth;  // hash of the last Authorization accepted; 0 none
  long long started_ms;              // when the connection was accepted
  // When its wait for the next request head began (for the first, its
  // acceptance); 0 while it answers one. Written by http_init and its own
  // thread, read by the acceptor, atomically.
  long long awaiting_head_since_ms;
  bool anonymous_noted;  // anonymous access was told to the note as a login
  bool in_transfer;      // a response body told to the note is under way
  int end_why;           // SE_*: why the connection ends
  tw_opts o;
  unsigned opts_version;
  char in[HTTP_IN_CAP];
  int in_len;
};

void http_init(http_sess *h, const http_stream *io, const char *local_ip, int local_port, int id);
// Serves requests until the connection ends, then closes its stream.
void http_run(http_sess *h);

// ===== Network server: state, threads, clocks ===============================

typedef int sock_t;
typedef pthread_t tw_thread_t;

struct conn;
struct http_conn;

// The server record. `lock` guards the fields marked so and each conn's done
// flag. lsock and acceptor are written only while no acceptor thread runs
// (lsock under the lock, acceptor by the start that claimed the server), and
// the acceptor reads lsock without the lock. `stopping` changes only under
// the lock too, but is atomic so that a session reads it on every control
// read and data wait without taking the lock.
struct tw_server {
  tw_lock_t lock;
  int running TW_GUARDED_BY(lock) = 0;
  std::atomic<int> stopping{0};
  sock_t lsock = -1;
  int port TW_GUARDED_BY(lock) = 0;
  int pasv_lo TW_GUARDED_BY(lock) = 0;
  int pasv_hi TW_GUARDED_BY(lock) = 0;
  unsigned int pasv_next TW_GUARDED_BY(lock) = 0;  // never reset
  // The system's dynamic port range, read at start: the passive ports
  // walked when no range is configured.
  int dynamic_lo TW_GUARDED_BY(lock) = 0;
  int dynamic_hi TW_GUARDED_BY(lock) = 0;
  tw_thread_t acceptor{};
  conn *conns TW_GUARDED_BY(lock) = nullptr;  // newest first; not yet joined
  int nconns TW_GUARDED_BY(lock) = 0;         // registered and not yet finished
  // The last id handed out to an FTP session or an HTTP connection, one count
  // for both so that the activity keys name each once; never reset.
  int next_id TW_GUARDED_BY(lock) = 0;
  // The HTTP listener (-1: none) and its bound port (0: none), written like
  // lsock and port.
  sock_t hsock = -1;
  int http_port TW_GUARDED_BY(lock) = 0;
  http_conn *hconns TW_GUARDED_BY(lock) = nullptr;  // newest first; not yet joined
  int nhconns TW_GUARDED_BY(lock) = 0;              // registered and not yet finished
};

extern tw_server g;

// Stack size of every thread that tw_thread_start makes: the acceptor and
// the sessions. A session keeps its big buffers in its heap record and
// reaches about 72 KiB deep at most (thread record, thread-local storage
// and TLS handshakes included); the tests check that it stays within half
// of this. Sanitizer builds need more: the thread sanitizer alone keeps
// close to 800 KiB of per-thread state at the top of each stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TW_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TW_SANITIZED_BUILD 1
#endif
#endif
#ifdef TW_SANITIZED_BUILD
enum { TW_THREAD_STACK = 4 << 20 };
#else
enum { TW_THREAD_STACK = 256 << 10 };
#endif

// The longest single wait of a session or the acceptor before it looks
// again at its deadline, its limits or the stop flag.
enum { TW_SLICE_MS = 100 };

int tw_thread_start(tw_thread_t *t, void (*fn)(void *), void *arg);
void tw_thread_join(tw_thread_t t);
long long tw_now_ms(void);
long long tw_unix_now(void);
int tw_server_stopping(void);
// The bound HTTP port; 0 when no HTTP listener runs.
int tw_http_port(void);
// HTTP connections served now.
int tw_http_client_count(void);

#ifdef VIDAVE_TESTING
// Test builds only: while set, thread creation fails. Read atomically, so a
// test may set it (with an atomic store) while the server runs.
extern int tw_test_fail_threads;
// Test builds only: vidave_start pauses this many milliseconds after it has
// bound its socket and before it starts the acceptor (widens that window).
extern int tw_test_start_delay_ms;
// Test builds only: the acceptor pauses this many milliseconds after it has
// started a session thread (read atomically, like tw_test_fail_threads).
extern int tw_test_accept_pause_ms;
#endif

// ===== Network server: activity =============================================
// While the option activity_events is above 0, the statistics end with the
// live network sessions, each with its transfer under way, and a ring of
// the most recent events (vidave_activity.cpp). Simulated sessions have no
// note operation and so publish nothing.

// Events of the ring.
enum {
  AE_REFUSED_ALLOW = 0,  // the allow list turned a client away
  AE_REFUSED_FULL = 1,   // max_clients sessions were live
  AE_LOGIN = 2,
  AE_LOGIN_FAILED = 3,
  AE_TRANSFER_DONE = 4,
  AE_TRANSFER_ABORTED = 5,
  AE_TRANSFER_CUT = 6,
  AE_SESSION_END = 7,
};

// Why a transfer was cut.
enum {
  CUT_DATA_TIMEOUT = 0,  // the client took no byte for data_timeout_ms
  CUT_STOP = 1,          // the server stops
  CUT_CLIENT_GONE = 2,   // the data or control connection failed
};

// Kinds of act_session.transfer.
enum { AT_NONE = 0, AT_FILE = 1, AT_LISTING = 2 };

// What one network session publishes, kept in its conn. The session thread
// writes it; the statistics read it from any thread. Fields marked so are
// guarded by the activity lock, the atomics are read without it, and the
// rest is fixed once the session is registered.
struct act_session {
  act_session *next;  // in the list of live sessions (activity lock)
  act_session *prev;  // (activity lock)
  bool listed;        // in that list (activity lock)
  int id;
  int port;
  char addr[TW_IP_TEXT];
  long long connected_ms;                 // tw_now_ms() at registration
  std::atomic<long long> last_cmd_ms{0};  // when the last command or request came
  std::atomic<int> protected_ctrl{0};  // 1 once the control connection or HTTP stream is protected
  bool http;                           // an HTTP connection, not an FTP session
  std::atomic<long long> sent{0};      // bytes of the transfer under way
  bool logged_in;                      // (activity lock)
  char user[TW_USER_MAX + 1];          // as STAT names it, once logged in (activity lock)
  int transfer;                        // AT_* (activity lock)
  long long size;                      // of the file sent (activity lock)
  long long begun_ms;                  // when the transfer began (activity lock)
  char *path;                          // its virtual path, C allocator (activity lock)
};

// Lists A as a live session with the id, client address and port given.
void act_register(act_session *a, int id, const tw_ip *peer, int port);
// Takes A off the list (nothing when it is not listed) and frees what it
// holds; when it was the last one, the server's idle time counts from now.
void act_unregister(act_session *a);
// A client was turned away (AE_REFUSED_ALLOW or AE_REFUSED_FULL).
void act_refused(int event, const tw_ip *peer, int port);
// A login (OK) or a failed one, with the user name as STAT shows it or the
// name tried.
void act_login(act_session *a, bool ok, const char *user);
// A transfer of PATH began. A copy of PATH is kept, so that an idle
// session holds no path's worth of memory; without memory for it the
// transfer is not shown, and its end is a missing event.
void act_transfer_begun(act_session *a, bool listing, const char *path, long long size);
inline void act_transfer_sent(act_session *a, long long n) {
  a->sent.fetch_add(n, std::memory_order_relaxed);
}
// The transfer under way ended: TR_* OUTCOME, CUT_* WHY for TR_CUT.
void act_transfer_ended(act_session *a, int outcome, int why);
// The session ends for the reason WHY (SE_*).
void act_session_ended(const act_session *a, int why);
// A start begins a new idle count: none before its first session.
void act_server_started(void);
// Appends the activity keys (a leading comma each) to B, showing at most
// EVENTS recent events; RUNNING tells whether the server serves.
void act_stats_json(tw_buf *b, int events, bool running);

// ===== Network server: socket transport =====================================

struct tls_conn;  // see the TLS seam

struct sock_ctx {
  sock_t ctrl;                    // control connection; -1 once closed
  sock_t pasv_l;                  // listener of a pending passive set-up; -1 none
  sock_t data;                    // established data connection; -1 none
  struct sockaddr_storage local;  // local address of ctrl as accepted
  int active_set;                 // 1 while an active target is armed
  struct sockaddr_storage act;    // the armed active target
  sess *s;                        // the session served (options, peer, login state)
  tls_conn *ctrl_tls;             // TLS of ctrl once protected; else null
  tls_conn *data_tls;             // TLS of data while protected; else null
};

struct conn {
  sock_ctx ctx;  // the transport of s: io.ctx points here, ctx.s at s
  sess_io io;
  sess s;
  tw_thread_t th;
  int done TW_GUARDED_BY(g.lock);  // the session ended and its sockets are closed
  conn *next;
  act_session act;  // what the session publishes for the statistics
};

int x_ctrl_write(void *c, const char *buf, int len);
int x_ctrl_read(void *c, char *buf, int cap, int timeout_ms);
int x_pasv(void *c, int epsv, char *ip_out, int cap, int *port_out);
int x_active(void *c, const tw_ip *ip, int port);
int x_data_open(void *c, int listing);
int x_data_write(void *c, const void *buf, int len, int watch_ctrl);
int x_data_send_file(void *c, const fs_file *f, long long off, int len, int watch_ctrl);
void x_data_close(void *c);
int x_start_tls(void *c, int step);

void tune(int fd);
int new_socket(int fam);
int accept_socket(int listener, struct sockaddr_storage *from, socklen_t *len);
int sa_to_ip(const struct sockaddr_storage *ss, tw_ip *ip, int *port);
void ip_to_sa(const tw_ip *ip, int port, int fam, struct sockaddr_storage *ss);
void sa_set_port(struct sockaddr_storage *ss, int port);
socklen_t sa_len(const struct sockaddr_storage *ss);
int wait_fd(int fd, int ev, int timeout_ms);
void close_data(sock_ctx *x);

// ===== TLS seam ===============================================================
// vidave_tls.cpp holds every call of the TLS library; nothing of it but the
// opaque tls_conn reaches the rest of the library. In a build without TLS
// the calls below report that there is none.

#ifdef VIDAVE_TLS
constexpr bool tw_tls_built = true;
#else
constexpr bool tw_tls_built = false;
#endif

// Results of the tls_conn operations beyond byte counts and 0.
enum {
  TLS_FAILED = -1,      // the connection failed, or the peer broke the protocol
  TLS_WANT_READ = -2,   // call again once the socket is readable
  TLS_WANT_WRITE = -3,  // call again once the socket is writable
};

struct tls_conn;  // the TLS state of one connection

// Makes the server identity from the tls_key and tls_cert options (the
// statistics then show it): 0, or an ER_* code with the last error text set.
int tls_identity_make(void);
// A server-side TLS state over the socket FD: for a control connection
// (CONTROL null) under the server identity, with a session context of its
// own, or for a data connection under CONTROL's context, that may resume
// only sessions of CONTROL. A control connection that finds no identity
// makes it, once for all that arrive together. Null when no identity can be
// made or memory is short.
tls_conn *tls_conn_new(int fd, const tls_conn *control);
// Advances the handshake: 0 complete, TLS_WANT_*, TLS_FAILED.
int tls_handshake(tls_conn *t);
// 1 when the completed handshake resumed an earlier session.
int tls_resumed(const tls_conn *t);
// Like recv: > 0 bytes read; 0 the peer ended (close_notify or end of
// stream); TLS_WANT_*; TLS_FAILED.
int tls_read(tls_conn *t, void *buf, int cap);
// Like send: > 0 bytes taken; TLS_WANT_*; TLS_FAILED. A call after a
// TLS_WANT_* result repeats the same bytes.
int tls_write(tls_conn *t, const void *buf, int len);
// 1 when decrypted bytes wait inside T, which a poll of the socket misses.
int tls_pending(const tls_conn *t);
// Sends close_notify: 0 sent, TLS_WANT_*, TLS_FAILED. After a fatal failure
// of an earlier call it sends nothing and answers TLS_FAILED.
int tls_close_notify(tls_conn *t);
void tls_conn_free(tls_conn *t);
// Counts one handshake that completed (OK) or failed.
void tls_count_handshake(bool ok);
// Appends the TLS statistics keys (a leading comma each) to B.
void tls_stats_json(tw_buf *b);

// ===== Simulator ============================================================

enum { SIM_LIMIT = 1048576 };  // transcript and listing capture limits

struct sim_ctx {
  const char *script;
  size_t pos;
  size_t len;
  tw_buf out;   // the transcript
  tw_buf data;  // listing bytes of the current data connection
  int data_open;
  int listing;
  int next_port;  // starts at 50000
  int truncated;
  unsigned long long hash;
  long long count;
  char local[TW_IP_TEXT];
};

#endif  // VIDAVE_INTERNAL_H
