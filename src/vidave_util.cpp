// Foundation utilities: per-thread error text, growable buffers, the
// allocator, address and network values, virtual path normalisation, the
// command argument parsers, text comparisons, time formats and hashing.
// Everything here except the buffer and the allocator is allocation-free and
// keeps no state beyond the calling thread's error text.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bitset>
#include <string_view>

#include "vidave_internal.h"

using std::string_view;

// ===== Errors ===============================================================

// The calling thread's last error text; zero-filled (empty) on first use.
static thread_local char g_err[TW_ERR_CAP];

static void set_error_v(const char *fmt, va_list ap) {
  if (vsnprintf(g_err, sizeof g_err, fmt, ap) < 0) g_err[0] = 0;
}

void tw_set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
}

int tw_fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
  return code;
}

const char *tw_error(void) { return g_err; }

// ===== Allocation ===========================================================

#ifdef VIDAVE_TESTING
// Countdown of the failure hook: -1 off; otherwise the number of allocations
// that still succeed on this thread before one fails.
static thread_local int g_fail_skip = -1;
static thread_local int g_fail_sticky;

void tw_test_fail_alloc(int skip, int sticky) {
  g_fail_skip = skip < 0 ? -1 : skip;
  g_fail_sticky = sticky;
}

// Decides whether the next allocation of this thread may go ahead.
static bool alloc_allowed() {
  if (g_fail_skip < 0) return true;
  if (g_fail_skip > 0) {
    g_fail_skip--;
    return true;
  }
  if (!g_fail_sticky) g_fail_skip = -1;
  return false;
}
#else
static bool alloc_allowed() { return true; }
#endif

static thread_local unsigned g_alloc_failures;

// P, the result of an allocation of N bytes, counted when it failed.
static void *counted(void *p, size_t n) {
  if (!p && n) g_alloc_failures++;
  return p;
}

void *tw_malloc(size_t n) { return counted(alloc_allowed() ? malloc(n) : nullptr, n); }

void *tw_calloc(size_t count, size_t size) {
  return counted(alloc_allowed() ? calloc(count, size) : nullptr, count * size);
}

void *tw_realloc(void *p, size_t n) {
  return counted(alloc_allowed() ? realloc(p, n) : nullptr, n);
}

unsigned tw_alloc_failures(void) { return g_alloc_failures; }

// ===== Growable buffer ======================================================

static constexpr size_t BUF_FIRST_CAP = 256;  // capacity of a buffer's first storage
static constexpr size_t BUF_STACK_FMT = 512;  // stack room of one formatted append

// Makes room for EXTRA more bytes and a terminator. Returns 0 when the room
// is there; -1 when the buffer is (or now becomes) out of memory, in which
// case the old storage and its contents are untouched. A size that cannot
// be represented counts as an allocation failure.
static int buf_reserve(tw_buf *b, size_t extra) {
  if (b->oom) return -1;
  if (extra > SIZE_MAX - 1 - b->n) {
    b->oom = 1;
    return -1;
  }
  size_t need = b->n + extra + 1;
  if (need <= b->cap) return 0;
  size_t cap = b->cap ? b->cap : BUF_FIRST_CAP;
  while (cap < need) {
    if (cap > SIZE_MAX / 2) {
      b->oom = 1;
      return -1;
    }
    cap *= 2;
  }
  char *p = static_cast<char *>(tw_realloc(b->p, cap));
  if (!p) {
    b->oom = 1;
    return -1;
  }
  b->p = p;
  b->cap = cap;
  return 0;
}

void tw_buf_put(tw_buf *b, const void *s, size_t n) {
  if (buf_reserve(b, n) != 0) return;
  if (n) memcpy(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = 0;
}

void tw_buf_str(tw_buf *b, const char *s) { tw_buf_put(b, s, strlen(s)); }

void tw_buf_printf(tw_buf *b, const char *fmt, ...) {
  char local[BUF_STACK_FMT];
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int len = vsnprintf(local, sizeof local, fmt, ap);
  va_end(ap);
  if (len >= 0 && static_cast<size_t>(len) < sizeof local) {
    tw_buf_put(b, local, static_cast<size_t>(len));
  } else if (len >= 0 && buf_reserve(b, static_cast<size_t>(len)) == 0) {
    // The text did not fit on the stack: format it again straight into the
    // buffer, which now has room for it and its terminator.
    vsnprintf(b->p + b->n, static_cast<size_t>(len) + 1, fmt, again);
    b->n += static_cast<size_t>(len);
  }
  va_end(again);
}

void tw_buf_cut(tw_buf *b, size_t n) {
  if (n >= b->n) return;
  b->n = n;
  b->p[n] = 0;
}

void tw_buf_free(tw_buf *b) {
  free(b->p);
  *b = tw_buf{};
}

// ===== Addresses and networks ===============================================

// The twelve bytes that begin an IPv4-mapped IPv6 address.
static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// The IPv6 loopback address ::1.
static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of one hexadecimal digit, or -1.
static int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a strict dotted quad from exactly the N bytes at S into OUT[0..3].
static int parse_v4(const char *s, size_t n, unsigned char *out) {
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    int v = 0, digits = 0;
    while (i < n && digits < 4 && is_digit(s[i])) {
      v = v * 10 + (s[i] - '0');
      digits++;
      i++;
    }
    if (digits == 0 || digits == 4 || v > 255) return -1;
    out[part] = static_cast<unsigned char>(v);
    if (part < 3) {
      if (i >= n || s[i] != '.') return -1;
      i++;
    }
  }
  return i == n ? 0 : -1;
}

// Reads an IPv6 literal (eight groups, one optional "::", an optional
// dotted IPv4 tail) from exactly the N bytes at S into the 16 bytes at OUT.
static int parse_v6(const char *s, size_t n, unsigned char *out) {
  string_view text(s, n);
  unsigned w[8] = {};
  int nw = 0, gap = -1;
  size_t i = 0;
  if (n > 0 && s[0] == ':') {
    if (n < 2 || s[1] != ':') return -1;
    gap = 0;
    i = 2;
  }
  while (i < n) {
    string_view rest = text.substr(i);
    if (rest.find(':') == string_view::npos && rest.find('.') != string_view::npos) {
      unsigned char v4[4];
      if (nw > 6 || parse_v4(rest.data(), rest.size(), v4) != 0) return -1;
      w[nw++] = static_cast<unsigned>(v4[0] << 8 | v4[1]);
      w[nw++] = static_cast<unsigned>(v4[2] << 8 | v4[3]);
      break;
    }
    unsigned v = 0;
    int digits = 0, h;
    while (i < n && digits < 5 && (h = hexv(s[i])) >= 0) {
      v = v * 16 + static_cast<unsigned>(h);
      digits++;
      i++;
    }
    if (digits == 0 || digits == 5 || nw == 8) return -1;
    w[nw++] = v;
    if (i == n) break;
    if (s[i] != ':') return -1;
    if (i + 1 < n && s[i + 1] == ':') {
      if (gap >= 0) return -1;
      gap = nw;
      i += 2;
    } else if (++i == n) {
      return -1;
    }
  }
  unsigned g8[8] = {};
  if (gap < 0) {
    if (nw != 8) return -1;
    memcpy(g8, w, sizeof g8);
  } else {
    if (nw > 7) return -1;
    int after = nw - gap;
    for (int k = 0; k < gap; k++) g8[k] = w[k];
    for (int k = 0; k < after; k++) g8[8 - after + k] = w[gap + k];
  }
  for (int k = 0; k < 8; k++) {
    out[2 * k] = static_cast<unsigned char>(g8[k] >> 8);
    out[2 * k + 1] = static_cast<unsigned char>(g8[k] & 0xFF);
  }
  return 0;
}

// The longest address literal: six IPv6 groups with their colons and a
// dotted IPv4 tail, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
static constexpr size_t k_ip_literal_max = 6 * sizeof "ffff" + sizeof "255.255.255.255" - 1;
static_assert(k_ip_literal_max == 45 && k_ip_literal_max < TW_IP_TEXT);

int tw_ip_parse(const char *s, tw_ip *ip) {
  if (!ip) return -1;
  *ip = tw_ip{};
  if (!s) return -1;
  string_view text(s);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  text = text.substr(0, text.find('%'));  // a zone index is ignored
  if (text.empty() || text.size() > k_ip_literal_max) return -1;
  if (text.find(':') == string_view::npos) {
    if (parse_v4(text.data(), text.size(), ip->a) != 0) return -1;
    ip->fam = 4;
    return 0;
  }
  if (parse_v6(text.data(), text.size(), ip->a) != 0) return -1;
  ip->fam = 6;
  if (memcmp(ip->a, mapped, sizeof mapped) == 0) {
    memmove(ip->a, ip->a + 12, 4);
    memset(ip->a + 4, 0, 12);
    ip->fam = 4;
  }
  return 0;
}

void tw_ip_format(const tw_ip *ip, char *out, int cap) {
  if (!out || cap <= 0) return;
  if (ip->fam == 4) {
    snprintf(out, static_cast<size_t>(cap), "%u.%u.%u.%u", ip->a[0], ip->a[1], ip->a[2], ip->a[3]);
    return;
  }
  unsigned w[8];
  for (int k = 0; k < 8; k++) w[k] = static_cast<unsigned>(ip->a[2 * k] << 8 | ip->a[2 * k + 1]);
  // The longest run of at least two zero groups, the leftmost among equals.
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (w[k] != 0) {
      k++;
      continue;
    }
    int end = k;
    while (end < 8 && w[end] == 0) end++;
    if (end - k > best_len) {
      best = k;
      best_len = end - k;
    }
    k = end;
  }
  char text[TW_IP_TEXT];
  int len = 0;
  for (int k = 0; k < 8; k++) {
    if (k == best) {
      len += snprintf(text + len, sizeof text - static_cast<size_t>(len), "::");
      k += best_len - 1;
      continue;
    }
    const char *sep = (len == 0 || text[len - 1] == ':') ? "" : ":";
    len += snprintf(text + len, sizeof text - static_cast<size_t>(len), "%s%x", sep, w[k]);
  }
  snprintf(out, static_cast<size_t>(cap), "%s", text);
}

// Number of address bytes that a family uses.
static size_t ip_bytes(int fam) { return fam == 4 ? 4 : 16; }

int tw_ip_equal(const tw_ip *a, const tw_ip *b) {
  return a->fam == b->fam && memcmp(a->a, b->a, ip_bytes(a->fam)) == 0;
}

int tw_ip_is_loopback(const tw_ip *ip) {
  if (ip->fam == 4) return ip->a[0] == 127;
  return ip->fam == 6 && memcmp(ip->a, one, sizeof one) == 0;
}

int tw_cidr_parse(const char *s, tw_cidr *c) {
  if (!s || !c) return -1;
  *c = tw_cidr{};
  string_view text(s);
  size_t slash = text.find('/');
  string_view addr = text.substr(0, slash);
  char abuf[TW_IP_TEXT];
  if (addr.empty() || addr.size() >= sizeof abuf) return -1;
  memcpy(abuf, addr.data(), addr.size());
  abuf[addr.size()] = 0;
  if (tw_ip_parse(abuf, &c->net) != 0) return -1;
  int maxp = c->net.fam == 4 ? 32 : 128;
  int bits = maxp;
  if (slash != string_view::npos) {
    string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return -1;
    bits = 0;
    for (char ch : digits) {
      if (!is_digit(ch)) return -1;
      bits = bits * 10 + (ch - '0');
    }
    // An IPv4-mapped literal counts its prefix over all 128 bits.
    if (c->net.fam == 4 && addr.find(':') != string_view::npos) bits -= 96;
    if (bits < 0 || bits > maxp) return -1;
  }
  c->bits = bits;
  for (size_t i = 0; i < ip_bytes(c->net.fam); i++) {
    int keep = bits - 8 * static_cast<int>(i);
    if (keep <= 0)
      c->net.a[i] = 0;
    else if (keep < 8)
      c->net.a[i] &= static_cast<unsigned char>(0xFF << (8 - keep));
  }
  return 0;
}

int tw_cidr_match(const tw_cidr *c, const tw_ip *ip) {
  if (c->net.fam != ip->fam) return 0;
  size_t whole = static_cast<size_t>(c->bits / 8);
  if (memcmp(c->net.a, ip->a, whole) != 0) return 0;
  int rest = c->bits % 8;
  if (rest == 0) return 1;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (ip->a[whole] & mask) == c->net.a[whole];
}

// ===== Virtual paths ========================================================

// Working state of one normalisation: the result so far and, for each
// segment in it, the result's length before that segment was appended.
struct vpath_work {
  char text[TW_PATH_CAP];
  size_t len;
  int depth;
  size_t start[TW_DEPTH_MAX];
};

// Control bytes and DEL may not appear in a path; everything else may.
static bool bad_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

static int check_bytes(string_view text) {
  for (char ch : text)
    if (bad_byte(static_cast<unsigned char>(ch)))
      return tw_fail(ER_PATH, "control or reserved byte in path");
  return 0;
}

// Applies every segment of TEXT to the result: "." stays, ".." goes up
// (never above the root), any other name is appended within the limits.
static int feed_segments(vpath_work *w, string_view text) {
  while (!text.empty()) {
    size_t skip = text.find_first_not_of('/');
    if (skip == string_view::npos) break;
    text.remove_prefix(skip);
    string_view seg = text.substr(0, text.find('/'));
    text.remove_prefix(seg.size());
    if (seg == ".") continue;
    if (seg == "..") {
      if (w->depth > 0) w->len = w->start[--w->depth];
      continue;
    }
    if (seg.size() > TW_SEG_MAX)
      return tw_fail(ER_PATH, "path segment longer than %d bytes", TW_SEG_MAX);
    if (w->depth == TW_DEPTH_MAX)
      return tw_fail(ER_PATH, "path deeper than %d segments", TW_DEPTH_MAX);
    if (w->len + 1 + seg.size() > TW_PATH_MAX) return tw_fail(ER_PATH, "path too long");
    w->start[w->depth++] = w->len;
    w->text[w->len++] = '/';
    memcpy(w->text + w->len, seg.data(), seg.size());
    w->len += seg.size();
  }
  return 0;
}

int tw_vpath(const char *cwd, const char *arg, char *out, int cap) {
  if (!cwd || !*cwd) cwd = "/";
  if (!arg) arg = "";
  string_view dir(cwd, strnlen(cwd, TW_PATH_MAX + 1));
  string_view rel(arg, strnlen(arg, TW_PATH_MAX + 1));
  if (dir.size() > TW_PATH_MAX || rel.size() > TW_PATH_MAX)
    return tw_fail(ER_PATH, "path too long");
  vpath_work w;
  w.len = 0;
  w.depth = 0;
  int rc;
  if (rel.empty() || rel.front() != '/') {
    if ((rc = check_bytes(dir)) != 0 || (rc = feed_segments(&w, dir)) != 0) return rc;
  }
  if (!rel.empty()) {
    if ((rc = check_bytes(rel)) != 0 || (rc = feed_segments(&w, rel)) != 0) return rc;
  }
  if (w.len == 0) w.text[w.len++] = '/';
  w.text[w.len] = 0;
  int need = static_cast<int>(w.len) + 1;
  if (!out || need > cap) return tw_fail(ER_SPACE, "output needs %d bytes", need);
  memcpy(out, w.text, w.len + 1);
  return 0;
}

// ===== Command argument parsers =============================================

// Reads one field of 1 to 5 decimal digits worth at most MAXV from the front
// of *SV and removes it; returns the value, or -1 with *SV unchanged.
static int dec_field(string_view *sv, int maxv) {
  size_t i = 0;
  int v = 0;
  while (i < sv->size() && i < 6 && is_digit((*sv)[i])) {
    v = v * 10 + ((*sv)[i] - '0');
    i++;
  }
  if (i == 0 || i == 6 || v > maxv) return -1;
  sv->remove_prefix(i);
  return v;
}

// Removes C from the front of *SV when it is there.
static bool take(string_view *sv, char c) {
  if (sv->empty() || sv->front() != c) return false;
  sv->remove_prefix(1);
  return true;
}

int tw_parse_port(const char *arg, tw_ip *ip, int *port) {
  if (!arg || !ip || !port) return -1;
  string_view sv(arg);
  int f[6];
  for (int k = 0; k < 6; k++) {
    if ((f[k] = dec_field(&sv, 255)) < 0) return -1;
    if (k < 5 && !take(&sv, ',')) return -1;
  }
  if (!sv.empty()) return -1;
  *ip = tw_ip{};
  ip->fam = 4;
  for (int k = 0; k < 4; k++) ip->a[k] = static_cast<unsigned char>(f[k]);
  *port = f[4] * 256 + f[5];
  return 0;
}

// An EPRT delimiter: printable ASCII that cannot occur in an address.
static bool eprt_delim_ok(char d) {
  return d >= '!' && d <= '~' && !is_digit(d) && hexv(d) < 0 && d != '.' && d != ':';
}

int tw_parse_eprt(const char *arg, tw_ip *ip, int *port) {
  if (!arg || !ip || !port) return -1;
  string_view sv(arg);
  if (sv.size() < 3 || !eprt_delim_ok(sv[0])) return -1;
  char d = sv[0], proto = sv[1];
  if ((proto != '1' && proto != '2') || sv[2] != d) return -1;
  sv.remove_prefix(3);
  size_t end = sv.find(d);
  if (end == string_view::npos) return -1;
  string_view addr = sv.substr(0, end);
  char abuf[TW_IP_TEXT];
  if (addr.empty() || addr.size() >= sizeof abuf) return -1;
  if (addr.find_first_of("%[") != string_view::npos) return -1;
  memcpy(abuf, addr.data(), addr.size());
  abuf[addr.size()] = 0;
  if (tw_ip_parse(abuf, ip) != 0) return -1;
  bool colon = addr.find(':') != string_view::npos;
  if (colon != (proto == '2')) return -1;
  sv.remove_prefix(end + 1);
  int p = dec_field(&sv, TW_PORT_MAX);
  if (p <= 0 || !take(&sv, d) || !sv.empty()) return -1;
  *port = p;
  return 0;
}

int tw_parse_offset(const char *arg, long long *off) {
  if (!arg || !off) return -1;
  string_view sv(arg);
  if (sv.empty() || sv.size() > 19) return -1;
  long long v = 0;
  for (char ch : sv) {
    if (!is_digit(ch)) return -1;
    int dig = ch - '0';
    if (v > (LLONG_MAX - dig) / 10) return -1;
    v = v * 10 + dig;
  }
  *off = v;
  return 0;
}

// ===== Text helpers =========================================================

enum { TN_IAC = 255, TN_WILL = 251, TN_DONT = 254 };

int tw_telnet_clean(char *s, int len) {
  if (!s || len <= 0) return 0;
  unsigned char *u = reinterpret_cast<unsigned char *>(s);
  int i = 0, o = 0;
  while (i < len) {
    if (u[i] != TN_IAC) {
      u[o++] = u[i++];
    } else if (i + 1 == len) {
      i++;  // a lone IAC at the end is dropped
    } else if (u[i + 1] == TN_IAC) {
      u[o++] = TN_IAC;  // an escaped data byte
      i += 2;
    } else if (u[i + 1] >= TN_WILL && u[i + 1] <= TN_DONT) {
      i = len - i < 3 ? len : i + 3;  // option negotiation with its option code
    } else {
      i += 2;  // any other two-byte command
    }
  }
  return o;
}

int tw_ct_equal(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  uint32_t acc = static_cast<uint32_t>(la ^ lb);
  const unsigned char *ua = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *ub = reinterpret_cast<const unsigned char *>(b);
  for (size_t i = 0; i < lb; i++) acc |= static_cast<uint32_t>((i < la ? ua[i] : 0) ^ ub[i]);
  return acc == 0;
}

// Folds the ASCII capitals to lower case; every other byte stays.
static int lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

int tw_ncasecmp(const char *a, const char *b, size_t n) {
  const unsigned char *ua = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *ub = reinterpret_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; i++) {
    int diff = lower(ua[i]) - lower(ub[i]);
    if (diff != 0 || ua[i] == 0) return diff;
  }
  return 0;
}

int tw_casecmp(const char *a, const char *b) { return tw_ncasecmp(a, b, SIZE_MAX); }

size_t tw_utf8_sequence(const void *at, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(at);
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong form
    if (c == 0xED) hi = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong form
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; i++)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

int tw_utf8_valid(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n;) {
    const size_t len = tw_utf8_sequence(b + i, n - i);
    if (len == 0) return 0;
    i += len;
  }
  return 1;
}

// ===== Name patterns ========================================================

int tw_glob_is_pattern(const char *seg) { return strpbrk(seg, "*?[") != nullptr; }

using byte_set = std::bitset<256>;

// The bracket expression whose members start at P (right after its "["):
// the bytes it admits in *SET, and the position past its "]"; null when no
// "]" closes it (its "[" is then an ordinary byte). A "]" as the first
// member, and a "-" first or last, stand for themselves.
static const unsigned char *bracket_set(const unsigned char *p, byte_set *set) {
  const bool negated = *p == '!' || *p == '^';
  if (negated) p++;
  byte_set members;
  do {
    if (*p == '\0') return nullptr;
    const unsigned char lo = *p++;
    if (p[0] == '-' && p[1] != ']' && p[1] != '\0') {
      for (unsigned c = lo; c <= p[1]; c++) members[c] = true;
      p += 2;
    } else {
      members[lo] = true;
    }
  } while (*p != ']');
  *set = negated ? ~members : members;
  return p + 1;
}

// The one-byte element at P ("?", a bracket expression or an ordinary
// byte): the bytes it admits in *SET, and the position after it.
static const unsigned char *element_set(const unsigned char *p, byte_set *set) {
  if (*p == '?') {
    set->set();
    return p + 1;
  }
  if (*p == '[') {
    const unsigned char *end = bracket_set(p + 1, set);
    if (end) return end;
  }
  set->reset();
  (*set)[*p] = true;
  return p + 1;
}

static void set_bit(uint64_t *words, int i) { words[i / 64] |= uint64_t{1} << (i % 64); }

int tw_glob_compile(tw_glob *g, const char *pattern) {
  if (strlen(pattern) > TW_SEG_MAX) return -1;
  memset(g, 0, sizeof *g);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(pattern);
  g->leading_dot = *p == '.';
  int pos = 0;  // the elements so far
  while (*p != '\0') {
    if (*p == '*') {
      set_bit(g->stays, pos);
      p++;
      continue;
    }
    byte_set admitted;
    p = element_set(p, &admitted);
    pos++;
    for (unsigned c = 0; c < admitted.size(); c++)
      if (admitted[c]) set_bit(g->admits[c], pos);
  }
  g->elements = pos;
  g->words = pos / 64 + 1;
  return 0;
}

// Position I of the state words holds when the elements before it match
// the name bytes read so far. A byte moves every state one position on
// where the next element admits it, and keeps it where a "*" stands. Only
// the words up to the highest one that holds a state move, and the next
// word when a state is about to cross into it.
int tw_glob_test(tw_glob *g, const char *name) {
  const unsigned char *n = reinterpret_cast<const unsigned char *>(name);
  // A name that begins with a dot is matched only by a pattern that does.
  if (*n == '.' && !g->leading_dot) return 0;
  uint64_t state[TW_GLOB_WORDS] = {1};
  int reach = 1;  // the words that the next byte moves
  unsigned long long steps = 0;
  for (; *n != '\0'; n++) {
    const uint64_t *admits = g->admits[*n];
    uint64_t carry = 0;
    int highest = -1;  // the highest word that holds a state
    for (int w = 0; w < reach; w++) {
      const uint64_t moved = (state[w] << 1 | carry) & admits[w];
      carry = state[w] >> 63;
      state[w] = moved | (state[w] & g->stays[w]);
      if (state[w] != 0) highest = w;
    }
    steps += static_cast<unsigned long long>(reach);
    if (highest < 0) break;
    reach = std::min(g->words, highest + 1 + static_cast<int>(state[highest] >> 63));
  }
  g->steps += steps;
  return static_cast<int>(state[g->elements / 64] >> (g->elements % 64) & 1);
}

int tw_glob_match(const char *pattern, const char *name) {
  tw_glob g;
  return tw_glob_compile(&g, pattern) == 0 && tw_glob_test(&g, name);
}

// ===== Time formats and hashing =============================================

static constexpr const char *mon[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

static constexpr long long TIME_MAX_SHOWN = 253402300799LL;  // 9999-12-31 23:59:59
static constexpr long long RECENT_PAST = 15552000;           // 180 days
static constexpr long long RECENT_FUTURE = 3600;             // one hour

// A day count since 1970-01-01 (not negative) as a proleptic Gregorian date.
static void civil(long long days, int *y, int *m, int *d) {
  long long z = days + 719468;
  long long era = z / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(doy < 306 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

void tw_utc_fields(long long t, int *y, int *mo, int *d, int *h, int *mi, int *s) {
  if (t < 0) t = 0;
  if (t > TIME_MAX_SHOWN) t = TIME_MAX_SHOWN;
  long long rem = t % 86400;
  civil(t / 86400, y, mo, d);
  *h = static_cast<int>(rem / 3600);
  *mi = static_cast<int>(rem % 3600 / 60);
  *s = static_cast<int>(rem % 60);
}

// True when T is less than 180 days before NOW and at most one hour after
// it. The differences are taken in unsigned arithmetic, so no pair of
// values can overflow.
static bool is_recent(long long t, long long now) {
  unsigned long long ut = static_cast<unsigned long long>(t);
  unsigned long long un = static_cast<unsigned long long>(now);
  if (t > now) return ut - un <= RECENT_FUTURE;
  return un - ut < RECENT_PAST;
}

// Writes V (0 <= V < 10^WIDTH) as exactly WIDTH decimal digits and returns
// the position after them.
static char *put_digits(char *p, int v, int width) {
  for (int i = width - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

void tw_fmt_list_time(long long t, long long now, char *out) {
  int y, mo, d, h, mi, s;
  tw_utc_fields(t, &y, &mo, &d, &h, &mi, &s);
  memcpy(out, mon[mo - 1], 3);
  char *p = out + 3;
  *p++ = ' ';
  p = put_digits(p, d, 2);
  *p++ = ' ';
  if (is_recent(t, now)) {
    p = put_digits(p, h, 2);
    *p++ = ':';
    p = put_digits(p, mi, 2);
  } else {
    *p++ = ' ';
    p = put_digits(p, y, 4);
  }
  *p = '\0';
}

void tw_fmt_mdtm(long long t, char *out) {
  int y, mo, d, h, mi, s;
  tw_utc_fields(t, &y, &mo, &d, &h, &mi, &s);
  char *p = put_digits(out, y, 4);
  p = put_digits(p, mo, 2);
  p = put_digits(p, d, 2);
  p = put_digits(p, h, 2);
  p = put_digits(p, mi, 2);
  p = put_digits(p, s, 2);
  *p = '\0';
}

unsigned long long tw_fnv1a64(const void *p, size_t n, unsigned long long h) {
  const unsigned char *u = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++) {
    h ^= u[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}
