// Configuration registry: the option record, the configuration lock and the
// statistics counters; the published roots; the users, the login check and
// the client allow list. Every table here is guarded by g_lock (the lock
// order is written at tw_lock_t); the counters and the options' version are
// atomics, so that no command and no transfer waits for the lock to count or
// to find its options unchanged.
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "vidave_internal.h"

namespace {

static_assert(std::is_trivially_copyable_v<tw_opts>, "options are copied under the lock");
static_assert(std::is_trivially_copyable_v<tw_root>, "roots are copied under the lock");
static_assert(std::is_trivially_copyable_v<tw_user>, "users are copied under the lock");

constexpr tw_opts k_default_opts = {
    -1,      // anonymous: auto
    0,       // active
    16,      // max_clients
    300000,  // idle_timeout_ms
    30000,   // login_timeout_ms
    30000,   // data_timeout_ms
    3,       // max_login_failures
    0,       // clock: the system clock
    "",      // pasv_address: no replacement
    "tarnwell-ftp-file-server ready (read-only)",
    TLS_MODE_OFF,  // tls
    0,             // tls_require_reuse
    0,             // activity_events: no activity shown
    0,             // http_port: no HTTP
    32,            // http_max_clients: a browser opens about six connections per host
    15000,         // http_idle_timeout_ms
    "",            // http_hosts: none
};

// std::mutex has a constexpr constructor, so the lock is ready before any
// code of the library runs.
tw_lock_t g_lock;
tw_opts g_opts TW_GUARDED_BY(g_lock) = k_default_opts;
// Moves on, under g_lock, with every change of g_opts; never 0, which a
// reader's copy starts from, so that its first refresh always copies.
std::atomic<unsigned> g_opts_version{1};
std::atomic<long long> g_stats[ST__COUNT];
std::atomic<long long> g_http_stats[HS__COUNT];

tw_root g_roots[TW_MAX_ROOTS] TW_GUARDED_BY(g_lock);
int g_nroots TW_GUARDED_BY(g_lock);
// The provider roots, each holding a reference; they share TW_MAX_ROOTS
// with g_roots.
prov_root *g_provs[TW_MAX_ROOTS] TW_GUARDED_BY(g_lock);
int g_nprovs TW_GUARDED_BY(g_lock);

tw_user g_users[TW_MAX_USERS] TW_GUARDED_BY(g_lock);  // records past g_nusers are all zero bytes
int g_nusers TW_GUARDED_BY(g_lock);
// The TLS identity texts (C allocator; null when unset), by TLS_TEXT_*.
char *g_tls_texts[2] TW_GUARDED_BY(g_lock);
tw_cidr g_cidrs[TW_MAX_CIDRS] TW_GUARDED_BY(g_lock);
int g_ncidrs TW_GUARDED_BY(g_lock);

using guard = tw_guard;

}  // namespace

#define TW_STAT_KEY(id, key) key,
constexpr const char *k_stat_keys[ST__COUNT] = {TW_STATS(TW_STAT_KEY)};
constexpr const char *k_http_stat_keys[HS__COUNT] = {TW_HTTP_STATS(TW_STAT_KEY)};
#undef TW_STAT_KEY

namespace {

// ===== Options ===============================================================

// Makes NEXT the options and tells every reader's copy that it is stale. The
// version steps over 0 when it wraps, as 0 stands for a copy never taken.
void publish_opts(const tw_opts &next) TW_REQUIRES(g_lock) {
  g_opts = next;
  const unsigned v = g_opts_version.load(std::memory_order_relaxed) + 1;
  g_opts_version.store(v != 0 ? v : 1, std::memory_order_release);
}

// Reads a decimal number of 1 to 12 digits (leading zeros allowed, no sign or
// blank) that lies within LO..HI. Twelve digits cannot overflow the result.
int parse_int(const char *s, long long lo, long long hi, long long *out) {
  enum { MAX_DIGITS = 12 };
  long long v = 0;
  int n = 0;
  for (; s[n] != '\0'; n++) {
    if (n == MAX_DIGITS || s[n] < '0' || s[n] > '9') return -1;
    v = v * 10 + (s[n] - '0');
  }
  if (n == 0 || v < lo || v > hi) return -1;
  *out = v;
  return 0;
}

// Stores a bounded decimal number into one integer field of the record.
template <auto Field, long long Lo, long long Hi>
int set_number(tw_opts *o, const char *v) {
  long long x;
  if (parse_int(v, Lo, Hi, &x) != 0) return -1;
  using field_t = std::remove_reference_t<decltype(o->*Field)>;
  o->*Field = static_cast<field_t>(x);
  return 0;
}

int set_anonymous(tw_opts *o, const char *v) {
  struct word {
    const char *text;
    int32_t value;
  };
  static constexpr word k_words[] = {{"auto", -1}, {"on", 1}, {"1", 1}, {"off", 0}, {"0", 0}};
  for (const word &w : k_words) {
    if (strcmp(v, w.text) == 0) {
      o->anonymous = w.value;
      return 0;
    }
  }
  return -1;
}

// Stores N bytes of V and a terminator into a text field of CAP bytes; the
// rest of the field is cleared, so equal options are equal records.
void store_text(char *field, size_t cap, const char *v, size_t n) {
  memset(field, 0, cap);
  memcpy(field, v, n);
}

int set_pasv_address(tw_opts *o, const char *v) {
  size_t n = strnlen(v, sizeof o->pasv_address);
  if (n >= sizeof o->pasv_address) return -1;
  if (n > 0) {
    tw_ip ip;
    static const unsigned char k_any[4] = {0, 0, 0, 0};
    if (tw_ip_parse(v, &ip) != 0 || ip.fam != 4 || memcmp(ip.a, k_any, 4) == 0) return -1;
  }
  store_text(o->pasv_address, sizeof o->pasv_address, v, n);
  return 0;
}

int set_banner(tw_opts *o, const char *v) {
  enum { BANNER_MAX = 200 };
  static_assert(BANNER_MAX < sizeof o->banner, "banner field holds the longest banner");
  size_t n = 0;
  for (; v[n] != '\0'; n++)
    if (n == BANNER_MAX || v[n] < 0x20 || v[n] > 0x7E) return -1;
  if (n == 0) return -1;
  store_text(o->banner, sizeof o->banner, v, n);
  return 0;
}

// A host name of http_hosts: letters, digits, '-' and '.', as DNS names are
// written, compared without regard to case.
bool host_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// One or more host names separated by single commas, or the empty text.
int set_http_hosts(tw_opts *o, const char *v) {
  size_t n = strnlen(v, sizeof o->http_hosts);
  if (n >= sizeof o->http_hosts) return -1;
  for (size_t i = 0; i < n; i++) {
    const bool comma = v[i] == ',';
    if (!comma && !host_name_byte(v[i])) return -1;
    if (comma && (i == 0 || i + 1 == n || v[i + 1] == ',')) return -1;
  }
  store_text(o->http_hosts, sizeof o->http_hosts, v, n);
  return 0;
}

int set_tls(tw_opts *o, const char *v) {
  struct word {
    const char *text;
    int32_t value;
  };
  static constexpr word k_words[] = {
      {"off", TLS_MODE_OFF}, {"on", TLS_MODE_ON}, {"required", TLS_MODE_REQUIRED}};
  for (const word &w : k_words) {
    if (strcmp(v, w.text) == 0 && (w.value == TLS_MODE_OFF || tw_tls_built)) {
      o->tls = w.value;
      return 0;
    }
  }
  return -1;
}

// One settable option: its key, the rule that checks a value and stores it
// into a record, and the message of a refusal.
struct option_rule {
  const char *key;
  int (*set)(tw_opts *o, const char *value);
  const char *refused;
};

constexpr option_rule k_options[] = {
    {"anonymous", set_anonymous, "anonymous: auto, on or off"},
    {"active", set_number<&tw_opts::active, 0, 1>, "active: 0 or 1"},
    {"max_clients", set_number<&tw_opts::max_clients, 1, 1024>, "max_clients: 1..1024"},
    {"idle_timeout_ms", set_number<&tw_opts::idle_timeout_ms, 100, 86400000>,
     "idle_timeout_ms: 100..86400000"},
    {"login_timeout_ms", set_number<&tw_opts::login_timeout_ms, 100, 86400000>,
     "login_timeout_ms: 100..86400000"},
    {"data_timeout_ms", set_number<&tw_opts::data_timeout_ms, 100, 3600000>,
     "data_timeout_ms: 100..3600000"},
    {"max_login_failures", set_number<&tw_opts::max_login_failures, 1, 100>,
     "max_login_failures: 1..100"},
    {"clock", set_number<&tw_opts::clock, 0, 253402300799LL>, "clock: unix seconds, 0 = system"},
    {"pasv_address", set_pasv_address,
     "pasv_address: an IPv4 literal other than 0.0.0.0, or empty"},
    {"banner", set_banner, "banner: 1..200 printable ASCII bytes"},
    {"tls", set_tls,
     tw_tls_built ? "tls: off, on or required" : "tls: off (this build has no TLS)"},
    {"tls_require_reuse", set_number<&tw_opts::tls_require_reuse, 0, 1>,
     "tls_require_reuse: 0 or 1"},
    {"activity_events", set_number<&tw_opts::activity_events, 0, ACT_EVENTS_MAX>,
     "activity_events: 0..1024"},
    {"http_port", set_number<&tw_opts::http_port, 0, TW_PORT_MAX>, "http_port: 0..65535"},
    {"http_max_clients", set_number<&tw_opts::http_max_clients, 1, 1024>,
     "http_max_clients: 1..1024"},
    {"http_idle_timeout_ms", set_number<&tw_opts::http_idle_timeout_ms, 100, 86400000>,
     "http_idle_timeout_ms: 100..86400000"},
    {"http_hosts", set_http_hosts, "http_hosts: comma-separated host names, at most 255 bytes"},
};

struct text_option {
  const char *key;
  int which;  // TLS_TEXT_*
};

constexpr text_option k_text_options[] = {{"tls_key", TLS_TEXT_KEY}, {"tls_cert", TLS_TEXT_CERT}};

// Stores the text option WHICH (an empty VALUE unsets it); the copy is made
// before the lock is taken.
int set_text_option(const text_option &t, const char *value) {
  size_t n = strnlen(value, TLS_TEXT_MAX + 1);
  if (n > TLS_TEXT_MAX) return tw_fail(ER_INVALID, "%s: at most %d bytes", t.key, TLS_TEXT_MAX);
  char *copy = nullptr;
  if (n > 0) {
    copy = static_cast<char *>(tw_malloc(n + 1));
    if (!copy) return tw_fail(ER_SYSTEM, "%s: out of memory", t.key);
    memcpy(copy, value, n + 1);
  }
  char *old;
  {
    guard lock(g_lock);
    old = g_tls_texts[t.which];
    g_tls_texts[t.which] = copy;
  }
  free(old);
  return 0;
}

}  // namespace

VIDAVE_API int vidave_set_option(const char *key, const char *value) {
  if (key == nullptr || value == nullptr)
    return tw_fail(ER_INVALID, "set_option: NULL key or value");
  for (const text_option &t : k_text_options)
    if (strcmp(key, t.key) == 0) return set_text_option(t, value);
  // The lock covers the copy, the check and the write-back, so two threads
  // setting different options at once cannot lose either change.
  guard lock(g_lock);
  tw_opts next = g_opts;
  for (const option_rule &r : k_options) {
    if (strcmp(key, r.key) != 0) continue;
    if (r.set(&next, value) != 0) return tw_fail(ER_INVALID, "%s", r.refused);
    publish_opts(next);
    return 0;
  }
  return tw_fail(ER_INVALID, "unknown option %.64s", key);
}

void tw_opts_get(tw_opts *o) {
  guard lock(g_lock);
  *o = g_opts;
}

void tw_opts_refresh(tw_opts *o, unsigned *version) {
  if (g_opts_version.load(std::memory_order_acquire) == *version) return;
  guard lock(g_lock);
  *o = g_opts;
  *version = g_opts_version.load(std::memory_order_relaxed);
}

void tw_tls_text_get(int which, tw_buf *out) {
  tw_buf_cut(out, 0);
  guard lock(g_lock);
  if (g_tls_texts[which]) tw_buf_str(out, g_tls_texts[which]);
}

void tw_stat_add(int which, long long n) { g_stats[which].fetch_add(n, std::memory_order_relaxed); }

long long tw_stat_get(int which) { return g_stats[which].load(std::memory_order_relaxed); }

void tw_http_stat_add(int which, long long n) {
  g_http_stats[which].fetch_add(n, std::memory_order_relaxed);
}

long long tw_http_stat_get(int which) {
  return g_http_stats[which].load(std::memory_order_relaxed);
}

#ifdef VIDAVE_TESTING
void tw_cfg_reset(void) {
  prov_root *provs[TW_MAX_ROOTS];
  int nprovs;
  {
    guard lock(g_lock);
    nprovs = g_nprovs;
    memcpy(provs, g_provs, sizeof provs[0] * static_cast<size_t>(nprovs));
    g_nprovs = 0;
  }
  for (int i = 0; i < nprovs; i++) {
    prov_drop_cache(provs[i]);
    prov_release(provs[i]);
  }
  guard lock(g_lock);
  publish_opts(k_default_opts);
  for (char *&t : g_tls_texts) {
    free(t);
    t = nullptr;
  }
  memset(g_roots, 0, sizeof g_roots);
  g_nroots = 0;
  memset(g_users, 0, sizeof g_users);
  g_nusers = 0;
  memset(g_cidrs, 0, sizeof g_cidrs);
  g_ncidrs = 0;
}
#endif

// ===== Roots =================================================================

namespace {

// A root name is 1..255 bytes, holds no '/', is neither "." nor "..", and is
// its own normalised path below "/" (which refuses control bytes).
bool valid_name(const char *name) {
  enum { NAME_PATH_CAP = 1 + sizeof(tw_root::name) };  // "/", the name and its NUL
  size_t n = strnlen(name, sizeof(tw_root::name));
  if (n == 0 || n >= sizeof(tw_root::name)) return false;
  if (strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return false;
  char path[NAME_PATH_CAP];
  return tw_vpath("/", name, path, sizeof path) == 0 && path[0] == '/' &&
         strcmp(path + 1, name) == 0;
}

// The index of the root called NAME, or -1.
int root_index(const char *name) TW_REQUIRES(g_lock) {
  for (int i = 0; i < g_nroots; i++)
    if (strcmp(g_roots[i].name, name) == 0) return i;
  return -1;
}

// The index of the provider root called NAME, or -1.
int prov_index(const char *name) TW_REQUIRES(g_lock) {
  for (int i = 0; i < g_nprovs; i++)
    if (strcmp(prov_name(g_provs[i]), name) == 0) return i;
  return -1;
}

// Whether a root of either kind is called NAME.
bool name_taken(const char *name) TW_REQUIRES(g_lock) {
  return root_index(name) >= 0 || prov_index(name) >= 0;
}

// Whether both tables together hold TW_MAX_ROOTS roots.
bool roots_full() TW_REQUIRES(g_lock) { return g_nroots + g_nprovs >= TW_MAX_ROOTS; }

// Takes the provider root called NAME out of its table: the table's
// reference, or null when there is none.
prov_root *take_provider(const char *name) {
  guard lock(g_lock);
  const int i = prov_index(name);
  if (i < 0) return nullptr;
  prov_root *p = g_provs[i];
  memmove(&g_provs[i], &g_provs[i + 1], sizeof g_provs[0] * static_cast<size_t>(g_nprovs - i - 1));
  g_nprovs--;
  return p;
}

// The name a root takes from its canonical path: the part after the last
// separator, or the whole path when nothing follows one ("/").
const char *name_from_real(const char *real) {
  const char *sep = strrchr(real, fs_sep());
  return sep != nullptr && sep[1] != '\0' ? sep + 1 : real;
}

int compare_roots(const void *a, const void *b) {
  return strcmp(static_cast<const tw_root *>(a)->name, static_cast<const tw_root *>(b)->name);
}

}  // namespace

VIDAVE_API int vidave_add_root(const char *name, const char *path) {
  if (path == nullptr || path[0] == '\0') return tw_fail(ER_INVALID, "add_root: empty path");
  if (strnlen(path, TW_PATH_CAP) > TW_PATH_MAX)
    return tw_fail(ER_INVALID, "add_root: path too long");

  // The host is asked before the lock is taken.
  tw_root r = {};
  fs_st st;
  if (fs_realpath(path, r.real, sizeof r.real) != 0 || fs_stat(r.real, &st) != 0)
    return tw_fail(ER_NOT_FOUND, "add_root: %.200s does not exist", path);
  if (st.kind != FS_FILE && st.kind != FS_DIR)
    return tw_fail(ER_INVALID, "add_root: %.200s is neither a folder nor a regular file", path);
  r.is_file = st.kind == FS_FILE;

  const char *candidate = name != nullptr && name[0] != '\0' ? name : name_from_real(r.real);
  if (!valid_name(candidate)) return tw_fail(ER_INVALID, "add_root: invalid root name");
  memcpy(r.name, candidate, strlen(candidate) + 1);

  guard lock(g_lock);
  if (name_taken(r.name)) return tw_fail(ER_EXISTS, "add_root: %s exists", r.name);
  if (roots_full()) return tw_fail(ER_FULL, "add_root: %d roots", TW_MAX_ROOTS);
  g_roots[g_nroots++] = r;
  return 0;
}

int tw_publish_provider_root(prov_root *p) {
  const char *name = prov_name(p);
  if (!valid_name(name)) return tw_fail(ER_INVALID, "add_root: invalid root name");
  guard lock(g_lock);
  if (name_taken(name)) return tw_fail(ER_EXISTS, "add_root: %s exists", name);
  if (roots_full()) return tw_fail(ER_FULL, "add_root: %d roots", TW_MAX_ROOTS);
  g_provs[g_nprovs++] = p;
  return 0;
}

VIDAVE_API int vidave_remove_root(const char *name) {
  if (name == nullptr) return tw_fail(ER_INVALID, "remove_root: NULL name");
  {
    guard lock(g_lock);
    int i = root_index(name);
    if (i >= 0) {
      memmove(&g_roots[i], &g_roots[i + 1], sizeof g_roots[0] * (g_nroots - i - 1));
      g_nroots--;
      return 0;
    }
  }
  // A provider root goes with its cache at once; a session that still lists
  // or reads from it keeps it until that call is done.
  prov_root *p = take_provider(name);
  if (p == nullptr) return tw_fail(ER_NOT_FOUND, "remove_root: no root %.64s", name);
  prov_drop_cache(p);
  prov_release(p);
  return 0;
}

prov_root *tw_prov_root_find(const char *name) {
  guard lock(g_lock);
  const int i = prov_index(name);
  if (i < 0) return nullptr;
  prov_hold(g_provs[i]);
  return g_provs[i];
}

int tw_prov_root_list(prov_root *out[TW_MAX_ROOTS]) {
  guard lock(g_lock);
  for (int i = 0; i < g_nprovs; i++) {
    prov_hold(g_provs[i]);
    out[i] = g_provs[i];
  }
  return g_nprovs;
}

int tw_root_find(const char *name, tw_root *out) {
  guard lock(g_lock);
  int i = root_index(name);
  if (i < 0) return -1;
  *out = g_roots[i];
  return 0;
}

int tw_root_list(tw_root **out) {
  *out = nullptr;
  // The array is allocated without the lock; if roots were added meanwhile,
  // it is allocated again for the new count.
  int room;
  {
    guard lock(g_lock);
    room = g_nroots;
  }
  for (;;) {
    tw_root *a = static_cast<tw_root *>(tw_malloc(sizeof(tw_root) * (room > 0 ? room : 1)));
    if (a == nullptr) return -1;
    int n;
    {
      guard lock(g_lock);
      n = g_nroots;
      if (n <= room) memcpy(a, g_roots, sizeof(tw_root) * n);
    }
    if (n <= room) {
      qsort(a, n, sizeof(tw_root), compare_roots);
      *out = a;
      return n;
    }
    free(a);
    room = n;
  }
}

// ===== Users and allow list ==================================================

namespace {

// Printable for users and passwords: no byte below 0x20 and no 0x7F; bytes
// of 0x80 and above are accepted.
bool printable(const char *s) {
  for (; *s != '\0'; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The index of the user called NAME, or -1.
int user_index(const char *name) TW_REQUIRES(g_lock) {
  for (int i = 0; i < g_nusers; i++)
    if (strcmp(g_users[i].user, name) == 0) return i;
  return -1;
}

// Compared against when the name is unknown, so that an unknown name costs
// one constant-time comparison just as a known one does.
constexpr char k_dummy_pass[] = "vidave-no-such-user-0123456789abcd";
static_assert(sizeof k_dummy_pass - 1 == 34, "the dummy password is 34 bytes");

bool anonymous_allowed_locked() TW_REQUIRES(g_lock) {
  return g_opts.anonymous == -1 ? g_nusers == 0 : g_opts.anonymous == 1;
}

}  // namespace

VIDAVE_API int vidave_add_user(const char *user, const char *pass) {
  if (user == nullptr || pass == nullptr) return tw_fail(ER_INVALID, "add_user: NULL argument");
  size_t un = strnlen(user, TW_USER_MAX + 1);
  if (un == 0 || un > TW_USER_MAX || !printable(user))
    return tw_fail(ER_INVALID, "add_user: user must be 1..%d printable bytes", TW_USER_MAX);
  size_t pn = strnlen(pass, TW_PASS_MAX + 1);
  if (pn > TW_PASS_MAX || !printable(pass))
    return tw_fail(ER_INVALID, "add_user: password must be 0..%d printable bytes", TW_PASS_MAX);

  guard lock(g_lock);
  int i = user_index(user);
  if (i < 0) {
    if (g_nusers == TW_MAX_USERS) return tw_fail(ER_FULL, "add_user: %d users", TW_MAX_USERS);
    i = g_nusers++;
    memcpy(g_users[i].user, user, un + 1);
  }
  // Clearing first leaves no tail of a longer old password behind.
  memset(g_users[i].pass, 0, sizeof g_users[i].pass);
  memcpy(g_users[i].pass, pass, pn + 1);
  return 0;
}

VIDAVE_API int vidave_remove_user(const char *user) {
  if (user == nullptr) return tw_fail(ER_INVALID, "remove_user: NULL user");
  guard lock(g_lock);
  int i = user_index(user);
  if (i < 0) return tw_fail(ER_NOT_FOUND, "remove_user: no such user");
  memset(g_users[i].pass, 0, sizeof g_users[i].pass);
  memmove(&g_users[i], &g_users[i + 1], sizeof g_users[0] * (g_nusers - i - 1));
  g_nusers--;
  memset(&g_users[g_nusers], 0, sizeof g_users[0]);
  return 0;
}

VIDAVE_API int vidave_allow_cidr(const char *cidr) {
  tw_cidr c;
  if (cidr == nullptr || tw_cidr_parse(cidr, &c) != 0)
    return tw_fail(ER_INVALID, "allow_cidr: not an address or a network");
  guard lock(g_lock);
  if (g_ncidrs == TW_MAX_CIDRS) return tw_fail(ER_FULL, "allow_cidr: %d networks", TW_MAX_CIDRS);
  g_cidrs[g_ncidrs++] = c;
  return 0;
}

int tw_anonymous_allowed(void) {
  guard lock(g_lock);
  return anonymous_allowed_locked() ? 1 : 0;
}

int tw_check_login(const char *user, const char *pass, int *anon) {
  *anon = 0;
  if (user == nullptr || pass == nullptr) return 0;
  // These two names are always anonymous logins; the user table is not
  // consulted for them, so a declared user of either name never logs in.
  if (tw_casecmp(user, "anonymous") == 0 || tw_casecmp(user, "ftp") == 0) {
    if (tw_anonymous_allowed() == 0) return 0;
    *anon = 1;
    return 1;
  }
  // The lock is held over the comparison, so a password replaced at the same
  // moment is compared either wholly old or wholly new.
  guard lock(g_lock);
  int i = user_index(user);
  if (i < 0) {
    (void)tw_ct_equal(pass, k_dummy_pass);
    return 0;
  }
  return tw_ct_equal(pass, g_users[i].pass) ? 1 : 0;
}

int tw_client_allowed(const tw_ip *ip) {
  if (tw_ip_is_loopback(ip)) return 1;
  guard lock(g_lock);
  for (int i = 0; i < g_ncidrs; i++)
    if (tw_cidr_match(&g_cidrs[i], ip)) return 1;
  return 0;
}

#ifdef VIDAVE_TESTING
int tw_test_users(tw_user out[TW_MAX_USERS]) {
  guard lock(g_lock);
  memcpy(out, g_users, sizeof g_users);
  return g_nusers;
}
#endif
