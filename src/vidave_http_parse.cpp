// The HTTP engine's parsers: request heads, targets, ranges, dates, Basic
// credentials and PROPFIND bodies. Pure functions over received bytes: they
// never allocate, and never read past the length they are given.
#include <string.h>

#include <iterator>

#include "vidave_internal.h"

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

http_text text_of(const char *p, size_t n) { return http_text{p, n}; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The token bytes of RFC 9110: field names and methods.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A byte of a field value: visible ASCII, blank, tab, and bytes of 0x80
// and above (obsolete text, passed on as it is).
bool is_value_byte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

http_text trim(http_text v) {
  while (v.n > 0 && is_blank(v.p[0])) {
    v.p++;
    v.n--;
  }
  while (v.n > 0 && is_blank(v.p[v.n - 1])) v.n--;
  return v;
}

// The length of the line at P (up to LIMIT bytes) without its CR LF, or -1
// when no CR LF ends it within LIMIT, or -2 for a bare CR or LF or a NUL.
long line_length(const char *p, size_t limit) {
  for (size_t i = 0; i < limit; i++) {
    if (p[i] == '\0' || p[i] == LF) return -2;
    if (p[i] != CR) continue;
    if (i + 1 == limit) return -1;
    return p[i + 1] == LF ? static_cast<long>(i) : -2;
  }
  return -1;
}

// Reads a non-negative decimal of at most 18 digits filling all of V.
bool parse_decimal(http_text v, long long *out) {
  enum { DIGITS_MAX = 18 };
  if (v.n == 0 || v.n > DIGITS_MAX) return false;
  long long x = 0;
  for (size_t i = 0; i < v.n; i++) {
    if (!is_digit(v.p[i])) return false;
    x = x * 10 + (v.p[i] - '0');
  }
  *out = x;
  return true;
}

// "METHOD SP TARGET SP HTTP/1.x", with single blanks.
bool parse_request_line(const char *p, size_t n, http_req *req) {
  const char *end = p + n;
  const char *sp1 = static_cast<const char *>(memchr(p, ' ', n));
  if (!sp1 || sp1 == p) return false;
  const char *sp2 =
      static_cast<const char *>(memchr(sp1 + 1, ' ', static_cast<size_t>(end - sp1 - 1)));
  if (!sp2 || sp2 == sp1 + 1) return false;
  for (const char *c = p; c < sp1; c++)
    if (!is_tchar(*c)) return false;
  for (const char *c = sp1 + 1; c < sp2; c++)
    if (static_cast<unsigned char>(*c) <= 0x20 || static_cast<unsigned char>(*c) >= 0x7F)
      return false;
  const http_text version = text_of(sp2 + 1, static_cast<size_t>(end - sp2 - 1));
  static constexpr char k_version[] = "HTTP/1.";
  enum { VERSION_LEN = sizeof k_version };  // "HTTP/1." and one digit
  if (version.n != VERSION_LEN || memcmp(version.p, k_version, VERSION_LEN - 1) != 0) return false;
  const char minor = version.p[VERSION_LEN - 1];
  if (minor != '0' && minor != '1') return false;
  req->method = text_of(p, static_cast<size_t>(sp1 - p));
  req->target = text_of(sp1 + 1, static_cast<size_t>(sp2 - sp1 - 1));
  req->minor = minor - '0';
  return true;
}

// True when the comma-separated list V holds the token WORD.
bool list_has(http_text v, const char *word) {
  size_t start = 0;
  for (size_t i = 0; i <= v.n; i++) {
    if (i < v.n && v.p[i] != ',') continue;
    if (http_text_is(trim(text_of(v.p + start, i - start)), word)) return true;
    start = i + 1;
  }
  return false;
}

// The request fields the engine reads, by name.
struct field_slot {
  const char *name;
  http_text http_req::*slot;
};
constexpr field_slot k_fields[] = {
    {"range", &http_req::range},
    {"if-range", &http_req::if_range},
    {"if-none-match", &http_req::if_none_match},
    {"if-modified-since", &http_req::if_modified_since},
    {"accept", &http_req::accept},
    {"authorization", &http_req::authorization},
    {"depth", &http_req::depth},
};

bool name_is(http_text name, const char *word) { return http_text_is(name, word); }

// Takes one field line; false when the request must be refused.
bool take_field(const char *p, size_t n, http_req *req) {
  if (n == 0 || is_blank(p[0])) return false;  // obsolete line folding
  const char *colon = static_cast<const char *>(memchr(p, ':', n));
  if (!colon || colon == p) return false;
  const http_text name = text_of(p, static_cast<size_t>(colon - p));
  for (size_t i = 0; i < name.n; i++)
    if (!is_tchar(name.p[i])) return false;  // also white space before the colon
  const http_text value = trim(text_of(colon + 1, static_cast<size_t>(p + n - colon - 1)));
  for (size_t i = 0; i < value.n; i++)
    if (!is_value_byte(value.p[i])) return false;
  if (name_is(name, "host")) {
    if (req->has_host) return false;
    req->has_host = true;
    req->host = value;
  } else if (name_is(name, "content-length")) {
    if (req->content_length >= 0 || !parse_decimal(value, &req->content_length)) return false;
  } else if (name_is(name, "transfer-encoding")) {
    req->transfer_encoding = true;
  } else if (name_is(name, "connection")) {
    if (list_has(value, "close")) req->close = true;
  } else if (name_is(name, "expect")) {
    req->expect_continue = http_text_is(value, "100-continue");
  } else {
    for (const field_slot &f : k_fields) {
      if (!name_is(name, f.name)) continue;
      if (f.slot == &http_req::depth) req->has_depth = true;
      req->*f.slot = value;
      break;
    }
  }
  return true;
}

}  // namespace

bool http_text_is(http_text v, const char *word) {
  size_t n = strlen(word);
  if (v.n != n) return false;
  for (size_t i = 0; i < n; i++)
    if (lower(v.p[i]) != lower(word[i])) return false;
  return true;
}

http_parse_result http_parse(const char *buf, size_t n, http_req *req) {
  *req = http_req{};
  req->content_length = -1;
  const size_t limit =
      n < static_cast<size_t>(HTTP_HEAD_MAX) ? n : static_cast<size_t>(HTTP_HEAD_MAX);
  size_t at = 0;
  // Empty lines before a request line are left over from an earlier body.
  while (at + 1 < limit && buf[at] == CR && buf[at + 1] == LF) at += 2;
  long len = line_length(buf + at, limit - at);
  if (len == -2) return HP_BAD;
  if (len < 0) return n >= static_cast<size_t>(HTTP_HEAD_MAX) ? HP_TOO_LARGE : HP_PARTIAL;
  if (!parse_request_line(buf + at, static_cast<size_t>(len), req)) return HP_BAD;
  at += static_cast<size_t>(len) + 2;
  for (int fields = 0;; fields++) {
    len = line_length(buf + at, limit - at);
    if (len == -2) return HP_BAD;
    if (len < 0) return n >= static_cast<size_t>(HTTP_HEAD_MAX) ? HP_TOO_LARGE : HP_PARTIAL;
    const char *line = buf + at;
    at += static_cast<size_t>(len) + 2;
    if (len == 0) break;
    if (fields == HTTP_FIELDS_MAX || !take_field(line, static_cast<size_t>(len), req))
      return HP_BAD;
  }
  if (req->content_length >= 0 && req->transfer_encoding) return HP_BAD;
  if (req->minor == 1 && !req->has_host) return HP_BAD;
  if (req->minor == 0) req->close = true;
  req->head_len = at;
  return HP_DONE;
}

// ===== Targets ===============================================================

namespace {

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char l = lower(c);
  return (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
}

// Percent-decodes PATH once into OUT (CAP bytes, NUL-terminated): the
// length, HT_BAD for a malformed escape, HT_REFUSED for "%2F", "%00" or a
// result too long.
int percent_decode(http_text path, char *out, size_t cap) {
  size_t o = 0;
  for (size_t i = 0; i < path.n; i++) {
    char c = path.p[i];
    if (c == '%') {
      if (i + 2 >= path.n) return HT_BAD;
      const int hi = hex_value(path.p[i + 1]), lo = hex_value(path.p[i + 2]);
      if (hi < 0 || lo < 0) return HT_BAD;
      c = static_cast<char>(hi * 16 + lo);
      if (c == '/' || c == '\0') return HT_REFUSED;
      i += 2;
    }
    if (o + 1 >= cap) return HT_REFUSED;
    out[o++] = c;
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

}  // namespace

int http_decode_target(http_text target, http_target *t, char *vpath) {
  *t = http_target{};
  if (target.n == 1 && target.p[0] == '*') {
    t->asterisk = true;
    memcpy(vpath, "/", 2);
    return 0;
  }
  http_text rest = target;
  static constexpr char k_scheme[] = "http://";
  enum { SCHEME_LEN = sizeof k_scheme - 1 };
  if (rest.n >= SCHEME_LEN && http_text_is(text_of(rest.p, SCHEME_LEN), k_scheme)) {
    rest = text_of(rest.p + SCHEME_LEN, rest.n - SCHEME_LEN);
    size_t a = 0;
    while (a < rest.n && rest.p[a] != '/' && rest.p[a] != '?') a++;
    t->authority = text_of(rest.p, a);
    if (a == 0) return HT_BAD;
    // No path: "/", keeping a query that follows the authority at once.
    if (a < rest.n && rest.p[a] == '?') t->query = text_of(rest.p + a + 1, rest.n - a - 1);
    rest = a < rest.n && rest.p[a] == '/' ? text_of(rest.p + a, rest.n - a) : text_of("/", 1);
  }
  if (rest.n == 0 || rest.p[0] != '/') return HT_BAD;
  const char *q = static_cast<const char *>(memchr(rest.p, '?', rest.n));
  http_text path = rest;
  if (q) {
    path.n = static_cast<size_t>(q - rest.p);
    t->query = text_of(q + 1, rest.n - path.n - 1);
  }
  const char *hash = static_cast<const char *>(memchr(path.p, '#', path.n));
  if (hash) return HT_BAD;
  char decoded[TW_PATH_CAP];
  const int len = percent_decode(path, decoded, sizeof decoded);
  if (len < 0) return len;
  t->slash_end = decoded[len - 1] == '/';
  return tw_vpath("/", decoded, vpath, TW_PATH_CAP) == 0 ? 0 : HT_REFUSED;
}

bool http_query_param(http_text query, const char *key, char *value, size_t cap) {
  const size_t klen = strlen(key);
  size_t start = 0;
  for (size_t i = 0; i <= query.n; i++) {
    if (i < query.n && query.p[i] != '&') continue;
    const http_text pair = text_of(query.p + start, i - start);
    start = i + 1;
    if (pair.n < klen || memcmp(pair.p, key, klen) != 0) continue;
    if (pair.n > klen && pair.p[klen] != '=') continue;
    const size_t vstart = pair.n > klen ? klen + 1 : klen;
    size_t vn = pair.n - vstart;
    if (vn >= cap) vn = cap - 1;
    memcpy(value, pair.p + vstart, vn);
    value[vn] = '\0';
    return true;
  }
  return false;
}

// ===== Content negotiation =====================================================

namespace {

// The piece of *REST up to the next SEP (or its end), trimmed; *REST moves
// past that separator.
http_text next_piece(http_text *rest, char sep) {
  size_t i = 0;
  while (i < rest->n && rest->p[i] != sep) i++;
  const http_text piece = trim({rest->p, i});
  const size_t used = i < rest->n ? i + 1 : i;
  rest->p += used;
  rest->n -= used;
  return piece;
}

// A qvalue ("0" or "1", then up to three decimals, at most 1.000) in
// thousandths, or -1.
int qvalue_of(http_text v) {
  if (v.n == 0 || (v.p[0] != '0' && v.p[0] != '1')) return -1;
  int q = (v.p[0] - '0') * 1000;
  if (v.n == 1) return q;
  if (v.p[1] != '.' || v.n > 5) return -1;
  int scale = 100;
  for (size_t i = 2; i < v.n; i++, scale /= 10) {
    if (v.p[i] < '0' || v.p[i] > '9') return -1;
    q += (v.p[i] - '0') * scale;
  }
  return q <= 1000 ? q : -1;
}

// The weight of one element of an Accept list (its parameters in *PARAMS).
int weight_of(http_text params) {
  while (params.n > 0) {
    http_text param = next_piece(&params, ';');
    http_text name = next_piece(&param, '=');
    if (http_text_is(name, "q")) return qvalue_of(param);
  }
  return 1000;
}

}  // namespace

int http_accept_weight(http_text a, const char *type) {
  while (a.n > 0) {
    http_text element = next_piece(&a, ',');
    if (http_text_is(next_piece(&element, ';'), type)) return weight_of(element);
  }
  return -1;
}

// ===== Ranges ================================================================

int http_parse_range(http_text value, long long size, long long *first, long long *last) {
  static constexpr char k_unit[] = "bytes=";
  enum { UNIT_LEN = sizeof k_unit - 1 };
  if (value.n <= UNIT_LEN || !http_text_is(text_of(value.p, UNIT_LEN), k_unit)) return HR_NONE;
  const http_text ranges = trim(text_of(value.p + UNIT_LEN, value.n - UNIT_LEN));
  if (memchr(ranges.p, ',', ranges.n)) return HR_NONE;
  const char *dash = static_cast<const char *>(memchr(ranges.p, '-', ranges.n));
  if (!dash) return HR_NONE;
  const http_text a = text_of(ranges.p, static_cast<size_t>(dash - ranges.p));
  const http_text b = text_of(dash + 1, ranges.n - a.n - 1);
  long long x = 0, y = 0;
  if (a.n == 0) {  // the last Y bytes
    if (!parse_decimal(b, &y)) return HR_NONE;
    if (y == 0 || size == 0) return HR_UNSATISFIABLE;
    *first = y >= size ? 0 : size - y;
    *last = size - 1;
    return HR_OK;
  }
  if (!parse_decimal(a, &x)) return HR_NONE;
  if (b.n > 0 && (!parse_decimal(b, &y) || y < x)) return HR_NONE;
  if (x >= size) return HR_UNSATISFIABLE;
  *first = x;
  *last = b.n == 0 || y >= size ? size - 1 : y;
  return HR_OK;
}

// ===== Dates =================================================================

namespace {

constexpr const char *k_days[7] = {"Thu", "Fri", "Sat", "Sun",
                                   "Mon", "Tue", "Wed"};  // from 1970-01-01
constexpr const char *k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr long long k_day_s = 86400;

// Days from 1970-01-01 to the proleptic Gregorian date Y-M-D.
long long days_from_civil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int digits_at(const char *p, int n) {
  int v = 0;
  for (int i = 0; i < n; i++) {
    if (!is_digit(p[i])) return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

}  // namespace

void http_date_format(long long t, char out[HTTP_DATE_TEXT]) {
  if (t < 0) t = 0;
  char mdtm[TW_TIME_TEXT];
  tw_fmt_mdtm(t, mdtm);  // YYYYMMDDhhmmss, clamped to the year 9999
  const int month = digits_at(mdtm + 4, 2);
  const long long days = days_from_civil(digits_at(mdtm, 4), month, digits_at(mdtm + 6, 2));
  memcpy(out, k_days[days % 7], 3);
  char *p = out + 3;
  *p++ = ',';
  *p++ = ' ';
  memcpy(p, mdtm + 6, 2);
  p += 2;
  *p++ = ' ';
  memcpy(p, k_months[month - 1], 3);
  p += 3;
  *p++ = ' ';
  memcpy(p, mdtm, 4);
  p += 4;
  const char *clock = mdtm + 8;
  for (int i = 0; i < 3; i++) {
    *p++ = i == 0 ? ' ' : ':';
    memcpy(p, clock + 2 * i, 2);
    p += 2;
  }
  memcpy(p, " GMT", 5);
}

int http_date_parse(http_text v, long long *t) {
  enum { IMF_LEN = HTTP_DATE_TEXT - 1 };
  v = trim(v);
  if (v.n != IMF_LEN) return -1;
  const char *p = v.p;
  if (p[3] != ',' || p[4] != ' ' || p[7] != ' ' || p[11] != ' ' || p[16] != ' ' || p[19] != ':' ||
      p[22] != ':' || memcmp(p + 25, " GMT", 4) != 0)
    return -1;
  int month = -1;
  for (int m = 0; m < 12; m++)
    if (memcmp(p + 8, k_months[m], 3) == 0) month = m + 1;
  const int day = digits_at(p + 5, 2), year = digits_at(p + 12, 4);
  const int h = digits_at(p + 17, 2), mi = digits_at(p + 20, 2), s = digits_at(p + 23, 2);
  if (month < 0 || day < 1 || day > 31 || year < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 60)
    return -1;
  *t = days_from_civil(year, month, day) * k_day_s + h * 3600 + mi * 60 + s;
  return 0;
}

// ===== Basic credentials =====================================================

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (is_digit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes padded base64 V into OUT (CAP bytes, NUL-terminated): the length,
// or -1.
long base64_decode(http_text v, char *out, size_t cap) {
  if (v.n == 0 || v.n % 4 != 0) return -1;
  size_t o = 0;
  for (size_t i = 0; i < v.n; i += 4) {
    int q[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      const char c = v.p[i + k];
      const bool last_quad = i + 4 == v.n;
      if (c == '=' && last_quad && k >= 2 && (k == 3 || v.p[i + 3] == '=')) {
        q[k] = 0;
        pad++;
        continue;
      }
      if (pad > 0 || (q[k] = base64_value(c)) < 0) return -1;
    }
    const unsigned bits =
        (unsigned)q[0] << 18 | (unsigned)q[1] << 12 | (unsigned)q[2] << 6 | (unsigned)q[3];
    const int bytes = 3 - pad;
    if (o + static_cast<size_t>(bytes) >= cap) return -1;
    for (int k = 0; k < bytes; k++) out[o++] = static_cast<char>(bits >> (16 - 8 * k) & 0xFF);
  }
  out[o] = '\0';
  return static_cast<long>(o);
}

}  // namespace

int http_basic_credentials(http_text value, char *user, char *pass) {
  static constexpr char k_basic[] = "basic ";
  enum { BASIC_LEN = sizeof k_basic - 1 };
  value = trim(value);
  if (value.n <= BASIC_LEN || !http_text_is(text_of(value.p, BASIC_LEN), k_basic)) return -1;
  char plain[TW_USER_MAX + 1 + TW_PASS_MAX + 1];
  const long n =
      base64_decode(trim(text_of(value.p + BASIC_LEN, value.n - BASIC_LEN)), plain, sizeof plain);
  if (n < 0 || memchr(plain, '\0', static_cast<size_t>(n))) return -1;
  const char *colon = static_cast<const char *>(memchr(plain, ':', static_cast<size_t>(n)));
  if (!colon) return -1;
  const size_t un = static_cast<size_t>(colon - plain);
  const size_t pn = static_cast<size_t>(n) - un - 1;
  if (un == 0 || un > TW_USER_MAX || pn > TW_PASS_MAX) return -1;
  memcpy(user, plain, un);
  user[un] = '\0';
  memcpy(pass, colon + 1, pn);
  pass[pn] = '\0';
  return 0;
}

// ===== PROPFIND bodies =======================================================

namespace {

constexpr char k_dav_ns[] = "DAV:";
enum { XML_DEPTH_MAX = 16, XML_NS_MAX = 32, XML_PREFIX_CAP = 32 };

// A namespace declaration in scope: its prefix ("" for the default) and URI.
struct xml_ns {
  char prefix[XML_PREFIX_CAP];
  char uri[DAV_NAME_CAP];
  int depth;  // of the element that declared it
};

// The reader's state over one document.
struct xml_reader {
  const char *p;
  const char *end;
  xml_ns ns[XML_NS_MAX];
  int nns;
  int depth;
  http_text open[XML_DEPTH_MAX];  // the qualified name of each open element
  // The path of DAV: elements that matters: propfind, then prop or
  // allprop or propname, then the property names.
  int in_propfind;  // depth of propfind, 0 outside
  int in_prop;      // depth of prop, 0 outside
  bool saw_propfind;
  bool root_seen;  // the document element has opened
  dav_query *q;
};

bool starts(const xml_reader &r, const char *lit) {
  const size_t n = strlen(lit);
  return static_cast<size_t>(r.end - r.p) >= n && memcmp(r.p, lit, n) == 0;
}

// Skips to just past LIT; false when it does not occur.
bool skip_past(xml_reader *r, const char *lit) {
  const size_t n = strlen(lit);
  for (; static_cast<size_t>(r->end - r->p) >= n; r->p++)
    if (memcmp(r->p, lit, n) == 0) {
      r->p += n;
      return true;
    }
  return false;
}

// XML names are compared exactly.
bool same(http_text v, const char *word) {
  return v.n == strlen(word) && memcmp(v.p, word, v.n) == 0;
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The bytes of XML names: letters, digits, "-", ".", "_", ":" and every
// byte of a multi-byte character.
bool name_byte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == ':' ||
         c == '.' || c == '-' || c == '_';
}

http_text read_name(xml_reader *r) {
  const char *s = r->p;
  while (r->p < r->end && name_byte(*r->p)) r->p++;
  return text_of(s, static_cast<size_t>(r->p - s));
}

void skip_space(xml_reader *r) {
  while (r->p < r->end && xml_space(*r->p)) r->p++;
}

// Character data and attribute values: an entity other than the five
// predefined ones or a numeric reference is refused, so no document can
// make the reader expand anything.
bool checked_chars(http_text v) {
  static constexpr const char *k_entities[] = {"lt;", "gt;", "amp;", "quot;", "apos;"};
  for (size_t i = 0; i < v.n; i++) {
    if (v.p[i] == '<') return false;
    if (v.p[i] != '&') continue;
    const http_text rest = text_of(v.p + i + 1, v.n - i - 1);
    bool known = rest.n > 0 && rest.p[0] == '#';
    for (const char *e : k_entities)
      known = known || (rest.n >= strlen(e) && memcmp(rest.p, e, strlen(e)) == 0);
    if (!known || !memchr(rest.p, ';', rest.n)) return false;
  }
  return true;
}

bool copy_text(http_text v, char *out, size_t cap) {
  if (v.n >= cap) return false;
  memcpy(out, v.p, v.n);
  out[v.n] = '\0';
  return true;
}

// The URI bound to PREFIX in scope, or null.
const char *ns_uri(const xml_reader &r, http_text prefix) {
  for (int i = r.nns - 1; i >= 0; i--)
    if (strlen(r.ns[i].prefix) == prefix.n && memcmp(r.ns[i].prefix, prefix.p, prefix.n) == 0)
      return r.ns[i].uri;
  return prefix.n == 0 ? "" : nullptr;
}

struct dav_prop_name {
  const char *name;
  int bit;
};
constexpr dav_prop_name k_dav_props[] = {
    {"resourcetype", DP_RESOURCETYPE},       {"getcontentlength", DP_GETCONTENTLENGTH},
    {"getlastmodified", DP_GETLASTMODIFIED}, {"getetag", DP_GETETAG},
    {"getcontenttype", DP_GETCONTENTTYPE},   {"displayname", DP_DISPLAYNAME},
    {"creationdate", DP_CREATIONDATE},
};

void ask_property(dav_query *q, const char *uri, http_text local) {
  if (strcmp(uri, k_dav_ns) == 0)
    for (const dav_prop_name &d : k_dav_props)
      if (same(local, d.name)) {
        q->props |= d.bit;
        return;
      }
  if (q->unknown == DAV_UNKNOWN_MAX) return;
  if (!copy_text(text_of(uri, strlen(uri)), q->unknown_ns[q->unknown], DAV_NAME_CAP) ||
      !copy_text(local, q->unknown_name[q->unknown], DAV_NAME_CAP))
    return;
  q->unknown++;
}

// Takes an element that opened with NAME at the reader's depth.
void open_element(xml_reader *r, const char *uri, http_text local) {
  const bool dav = strcmp(uri, k_dav_ns) == 0;
  if (r->depth == 1) {
    r->root_seen = true;
    if (dav && same(local, "propfind")) {
      r->in_propfind = 1;
      r->saw_propfind = true;
    }
    return;
  }
  if (r->in_propfind == 1 && r->depth == 2 && dav) {
    if (same(local, "allprop")) r->q->kind = DQ_ALLPROP;
    if (same(local, "propname")) r->q->kind = DQ_PROPNAME;
    if (same(local, "prop")) {
      r->q->kind = DQ_PROP;
      r->in_prop = 2;
    }
    return;
  }
  if (r->in_prop == 2 && r->depth == 3) ask_property(r->q, uri, local);
}

// Reads the attributes of a start tag up to ">" or "/>", declaring its
// namespaces; sets *EMPTY for "/>".
bool read_attributes(xml_reader *r, bool *empty) {
  for (;;) {
    skip_space(r);
    if (r->p >= r->end) return false;
    if (*r->p == '>') {
      r->p++;
      *empty = false;
      return true;
    }
    if (starts(*r, "/>")) {
      r->p += 2;
      *empty = true;
      return true;
    }
    const http_text name = read_name(r);
    skip_space(r);
    if (name.n == 0 || r->p >= r->end || *r->p != '=') return false;
    r->p++;
    skip_space(r);
    if (r->p >= r->end || (*r->p != '"' && *r->p != '\'')) return false;
    const char quote = *r->p++;
    const char *close =
        static_cast<const char *>(memchr(r->p, quote, static_cast<size_t>(r->end - r->p)));
    if (!close) return false;
    const http_text value = text_of(r->p, static_cast<size_t>(close - r->p));
    r->p = close + 1;
    if (!checked_chars(value)) return false;
    const bool is_default = same(name, "xmlns");
    const bool is_prefixed = name.n > 6 && memcmp(name.p, "xmlns:", 6) == 0;
    if (!is_default && !is_prefixed) continue;
    if (r->nns == XML_NS_MAX) return false;
    xml_ns &d = r->ns[r->nns];
    const http_text prefix = is_default ? text_of("", 0) : text_of(name.p + 6, name.n - 6);
    if (!copy_text(prefix, d.prefix, sizeof d.prefix) || !copy_text(value, d.uri, sizeof d.uri))
      return false;
    d.depth = r->depth + 1;
    r->nns++;
  }
}

// Whether NAME is a name of XML with namespaces: not empty, well-formed
// UTF-8, no colon, and not starting with a digit, "-" or ".". Names that
// are echoed in an answer must be, or the answer would not be XML.
bool valid_ncname(http_text name) {
  if (name.n == 0 || !tw_utf8_valid(name.p, name.n)) return false;
  if (memchr(name.p, ':', name.n)) return false;
  const char first = name.p[0];
  return !is_digit(first) && first != '-' && first != '.';
}

// Splits a qualified name at its colon.
void split_qname(http_text qname, http_text *prefix, http_text *local) {
  const char *colon = static_cast<const char *>(memchr(qname.p, ':', qname.n));
  *prefix = colon ? text_of(qname.p, static_cast<size_t>(colon - qname.p)) : text_of("", 0);
  *local = colon ? text_of(colon + 1, qname.n - prefix->n - 1) : qname;
}

// Closes the element at the reader's depth.
void close_element(xml_reader *r) {
  while (r->nns > 0 && r->ns[r->nns - 1].depth == r->depth) r->nns--;
  if (r->in_prop == r->depth) r->in_prop = 0;
  if (r->in_propfind == r->depth) r->in_propfind = 0;
  r->depth--;
}

bool read_start_tag(xml_reader *r) {
  r->p++;  // '<'
  const http_text qname = read_name(r);
  if (qname.n == 0 || r->depth == XML_DEPTH_MAX) return false;
  // Declarations of this tag apply to its own name.
  bool empty;
  if (!read_attributes(r, &empty)) return false;
  r->depth++;
  r->open[r->depth - 1] = qname;
  http_text prefix, local;
  split_qname(qname, &prefix, &local);
  if (!valid_ncname(local) || (prefix.n && !valid_ncname(prefix))) return false;
  const char *uri = ns_uri(*r, prefix);
  if (!uri) return false;
  open_element(r, uri, local);
  if (empty) close_element(r);
  return true;
}

bool read_end_tag(xml_reader *r) {
  r->p += 2;  // "</"
  const http_text name = read_name(r);
  skip_space(r);
  if (r->p >= r->end || *r->p != '>' || r->depth == 0) return false;
  const http_text &opened = r->open[r->depth - 1];
  if (name.n != opened.n || memcmp(name.p, opened.p, name.n) != 0) return false;
  r->p++;
  close_element(r);
  return true;
}

// One piece of markup at '<'.
bool read_markup(xml_reader *r) {
  if (starts(*r, "<?")) return skip_past(r, "?>");
  if (starts(*r, "<!--")) return skip_past(r, "-->");
  if (starts(*r, "<!")) return false;  // DOCTYPE, ENTITY and CDATA are refused
  if (starts(*r, "</")) return read_end_tag(r);
  return read_start_tag(r);
}

}  // namespace

int dav_parse_propfind(const char *body, size_t n, dav_query *q) {
  *q = dav_query{};
  q->kind = DQ_ALLPROP;
  xml_reader r{};
  r.p = body;
  r.end = body + n;
  r.q = q;
  skip_space(&r);
  if (r.p == r.end) return 0;
  while (r.p < r.end) {
    const char *lt = static_cast<const char *>(memchr(r.p, '<', static_cast<size_t>(r.end - r.p)));
    const char *stop = lt ? lt : r.end;
    const http_text chars = text_of(r.p, static_cast<size_t>(stop - r.p));
    if (!checked_chars(chars)) return -1;
    if (r.depth == 0)
      for (size_t i = 0; i < chars.n; i++)
        if (!xml_space(chars.p[i])) return -1;
    r.p = stop;
    if (!lt) break;
    // One document element only.
    if (r.depth == 0 && r.root_seen && !starts(r, "<?") && !starts(r, "<!--")) return -1;
    if (!read_markup(&r)) return -1;
  }
  if (r.depth != 0 || !r.saw_propfind) return -1;
  return 0;
}
