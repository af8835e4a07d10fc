// The HTTP engine: a read-only HTTP/1.1 and WebDAV (class 1) front end over
// the same virtual tree as the FTP session engine. It reaches its client
// only through its http_stream table, files through the virtual file
// system, and counts only in the HTTP counters. With VIDAVE_TRACE=1 it
// traces request lines and status codes to standard error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "vidave_internal.h"

namespace {

// ----- Limits ------------------------------------------------------------------

// Most bytes of a request body the engine reads (PROPFIND) or passes over.
constexpr long long k_body_max = 65536;
// Bytes of a listing gathered before they go out as one chunk.
constexpr size_t k_chunk_flush = 65536;
// The most one send_file call is handed; the stream may take fewer.
constexpr int k_file_span = 16 << 20;
constexpr int k_copy_piece = 65536;
// A file body up to this size leaves in the same send as its head: one
// packet and one wake-up of the client instead of two.
constexpr int k_inline_body = 16 << 10;
constexpr char k_realm[] = "vidave";

// ----- Status texts -----------------------------------------------------------

struct status_text {
  int code;
  const char *reason;
};
constexpr status_text k_statuses[] = {
    {200, "OK"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {301, "Moved Permanently"},
    {304, "Not Modified"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {413, "Content Too Large"},
    {416, "Range Not Satisfiable"},
    {421, "Misdirected Request"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

const char *reason_of(int code) {
  for (const status_text &s : k_statuses)
    if (s.code == code) return s.reason;
  return "Unknown";
}

void count_status(int code) {
  static constexpr int k_by_class[] = {HS_RESPONSES_2XX, HS_RESPONSES_3XX, HS_RESPONSES_4XX,
                                       HS_RESPONSES_5XX};
  const int cls = code / 100 - 2;
  if (cls >= 0 && cls < static_cast<int>(std::size(k_by_class)))
    tw_http_stat_add(k_by_class[cls], 1);
}

// ----- One request --------------------------------------------------------------

// The request being answered, decoded.
struct request {
  http_req req;
  http_target target;
  char vpath[TW_PATH_CAP];
  bool head_only;  // HEAD: the head of the GET answer, no body
  bool close;      // the connection ends after this response
  bool broken;     // the stream failed: nothing more is written
  bool anonymous;  // served without credentials
};

inline int stall_ms(const http_sess *h) { return h->o.data_timeout_ms; }

// ----- What the connection tells its stream's note ---------------------------------

void tell(const http_sess *h, const sess_note &n) {
  if (h->io->note) h->io->note(h->io->ctx, &n);
}

void tell_what(const http_sess *h, int what) {
  sess_note n{};
  n.what = what;
  tell(h, n);
}

void tell_login(const http_sess *h, bool ok, const char *user) {
  sess_note n{};
  n.what = ok ? SN_LOGIN : SN_LOGIN_FAILED;
  n.user = user;
  tell(h, n);
}

// The body of the response to RQ begins: a file of SIZE bytes, or a listing.
void begin_transfer(http_sess *h, const request *rq, bool listing, long long size) {
  sess_note n{};
  n.what = SN_TRANSFER_BEGUN;
  n.listing = listing;
  n.path = rq->vpath;
  n.size = size;
  tell(h, n);
  h->in_transfer = true;
}

void tell_sent(const http_sess *h, long long bytes) {
  if (!h->in_transfer) return;
  sess_note n{};
  n.what = SN_TRANSFER_SENT;
  n.bytes = bytes;
  tell(h, n);
}

// The body under way, if any, ended: whole, or cut when the stream failed.
void end_transfer(http_sess *h, const request *rq) {
  if (!h->in_transfer) return;
  h->in_transfer = false;
  sess_note n{};
  n.what = SN_TRANSFER_ENDED;
  n.outcome = rq->broken ? TR_CUT : TR_DONE;
  tell(h, n);
}

bool send_bytes(http_sess *h, request *rq, const void *p, size_t n) {
  if (rq->broken) return false;
  if (n == 0) return true;
  if (h->io->write(h->io->ctx, p, static_cast<int>(n), stall_ms(h)) != 0) rq->broken = true;
  if (!rq->broken) tell_sent(h, static_cast<long long>(n));
  return !rq->broken;
}

void trace_status(const http_sess *h, int code) {
  if (h->trace) fprintf(stderr, "[vidave http %d] < %d\n", h->id, code);
}

// Starts a response head in B: the status line and the fields every
// response carries.
void begin_head(http_sess *h, request *rq, int code, tw_buf *b) {
  count_status(code);
  trace_status(h, code);
  char date[HTTP_DATE_TEXT];
  http_date_format(h->o.clock != 0 ? h->o.clock : tw_unix_now(), date);
  tw_buf_printf(b, "HTTP/1.1 %d %s\r\nDate: %s\r\nX-Content-Type-Options: nosniff\r\n", code,
                reason_of(code), date);
  if (rq->close) tw_buf_str(b, "Connection: close\r\n");
}

// Ends the head in B and sends it; false when it could not be sent.
bool send_head(http_sess *h, request *rq, tw_buf *b) {
  tw_buf_str(b, "\r\n");
  const bool ok = !b->oom && send_bytes(h, rq, b->p, b->n);
  if (b->oom) rq->broken = true;
  tw_buf_free(b);
  return ok;
}

// A complete response with a short text body (none for HEAD); EXTRA holds
// whole header lines, or is null.
void respond_text(http_sess *h, request *rq, int code, const char *extra, const char *body) {
  tw_buf b{};
  begin_head(h, rq, code, &b);
  if (extra) tw_buf_str(&b, extra);
  const size_t n = body ? strlen(body) : 0;
  if (body) tw_buf_str(&b, "Content-Type: text/plain; charset=utf-8\r\n");
  tw_buf_printf(&b, "Content-Length: %zu\r\n", n);
  if (!send_head(h, rq, &b) || rq->head_only) return;
  send_bytes(h, rq, body, n);
}

void respond_status(http_sess *h, request *rq, int code) {
  char body[64];
  snprintf(body, sizeof body, "%d %s\n", code, reason_of(code));
  respond_text(h, rq, code, nullptr, body);
}

// ----- Percent-encoding and escaping -------------------------------------------

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Appends S percent-encoded with upper-case hex; "/" stays when KEEP_SLASH.
// Runs of bytes that stay are appended at once.
void put_encoded(tw_buf *b, const char *s, bool keep_slash) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  const auto stays = [keep_slash](unsigned char c) {
    return unreserved(c) || (keep_slash && c == '/');
  };
  for (;;) {
    const char *run = s;
    while (*s && stays(static_cast<unsigned char>(*s))) s++;
    tw_buf_put(b, run, static_cast<size_t>(s - run));
    if (!*s) return;
    const unsigned char c = static_cast<unsigned char>(*s++);
    const char e[3] = {'%', k_hex[c >> 4], k_hex[c & 15]};
    tw_buf_put(b, e, 3);
  }
}

// U+FFFD, written for a byte that a text in the answer cannot carry.
constexpr char k_replacement[] = "\xEF\xBF\xBD";

// The length of the front of S (N bytes) that a text carries as it is:
// well-formed UTF-8 with no control character (but a tab when TAB_PLAIN)
// and none of the bytes in SPECIAL.
size_t plain_run(const char *s, size_t n, const char *special, bool tab_plain) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(tab_plain && c == '\t')) || strchr(special, c)) return i;
      i++;
      continue;
    }
    const size_t len = tw_utf8_sequence(s + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

// Appends S: the runs that plain_run lets through as they are, and every
// byte after one as ESCAPE writes it.
template <class Escape>
void put_text(tw_buf *b, const char *s, const char *special, bool tab_plain, Escape escape) {
  size_t n = strlen(s);
  for (;;) {
    const size_t run = plain_run(s, n, special, tab_plain);
    tw_buf_put(b, s, run);
    if (run == n) return;
    escape(static_cast<unsigned char>(s[run]));
    s += run + 1;
    n -= run + 1;
  }
}

// Appends S with the bytes that HTML and XML give meaning escaped, and
// every control character but a tab and every byte of no well-formed UTF-8
// sequence (a name in an older encoding) as U+FFFD: neither may stand in
// XML, and one of them would make a whole listing unreadable.
void put_escaped(tw_buf *b, const char *s) {
  struct escape {
    char c;
    const char *text;
  };
  static constexpr escape k_escapes[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}};
  put_text(b, s, "&<>\"'", true, [b](unsigned char c) {
    const char *text = k_replacement;
    for (const escape &e : k_escapes)
      if (c == static_cast<unsigned char>(e.c)) text = e.text;
    tw_buf_str(b, text);
  });
}

// Appends S as the inside of a JSON string; a byte of no well-formed UTF-8
// sequence as U+FFFD, as JSON text is UTF-8.
void put_json(tw_buf *b, const char *s) {
  put_text(b, s, "\"\\", false, [b](unsigned char c) {
    if (c < 0x20) {
      tw_buf_printf(b, "\\u%04x", c);
    } else if (c == '"' || c == '\\') {
      const char e[2] = {'\\', static_cast<char>(c)};
      tw_buf_put(b, e, 2);
    } else {
      tw_buf_str(b, k_replacement);
    }
  });
}

// Appends V in decimal.
void put_number(tw_buf *b, long long v) {
  char digits[24];
  char *end = digits + sizeof digits, *p = end;
  unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  tw_buf_put(b, p, static_cast<size_t>(end - p));
}

// The href of the virtual path VPATH; a folder's ends with "/".
void put_href(tw_buf *b, const char *vpath, bool folder) {
  put_encoded(b, vpath, true);
  if (folder && strcmp(vpath, "/") != 0) tw_buf_str(b, "/");
}

// ----- Content types ---------------------------------------------------------------

struct content_type {
  const char *ext;  // lower case, without the dot
  const char *type;
  bool active;  // the type can run script in a browser
};
constexpr content_type k_types[] = {
    {"html", "text/html; charset=utf-8", true},
    {"htm", "text/html; charset=utf-8", true},
    {"xhtml", "application/xhtml+xml", true},
    {"svg", "image/svg+xml", true},
    {"xml", "application/xml", true},
    {"txt", "text/plain; charset=utf-8", false},
    {"md", "text/plain; charset=utf-8", false},
    {"log", "text/plain; charset=utf-8", false},
    {"csv", "text/csv; charset=utf-8", false},
    {"css", "text/css", false},
    {"js", "text/plain; charset=utf-8", false},
    {"json", "application/json", false},
    {"pdf", "application/pdf", false},
    {"jpg", "image/jpeg", false},
    {"jpeg", "image/jpeg", false},
    {"png", "image/png", false},
    {"gif", "image/gif", false},
    {"webp", "image/webp", false},
    {"heic", "image/heic", false},
    {"avif", "image/avif", false},
    {"bmp", "image/bmp", false},
    {"ico", "image/x-icon", false},
    {"mp4", "video/mp4", false},
    {"m4v", "video/mp4", false},
    {"mov", "video/quicktime", false},
    {"webm", "video/webm", false},
    {"mkv", "video/x-matroska", false},
    {"avi", "video/x-msvideo", false},
    {"3gp", "video/3gpp", false},
    {"mp3", "audio/mpeg", false},
    {"m4a", "audio/mp4", false},
    {"aac", "audio/aac", false},
    {"ogg", "audio/ogg", false},
    {"opus", "audio/ogg", false},
    {"flac", "audio/flac", false},
    {"wav", "audio/wav", false},
    {"zip", "application/zip", false},
    {"gz", "application/gzip", false},
    {"tar", "application/x-tar", false},
    {"apk", "application/vnd.android.package-archive", false},
    {"epub", "application/epub+zip", false},
};
constexpr content_type k_octets = {"", "application/octet-stream", false};

const content_type &type_of(const char *name) {
  const char *dot = strrchr(name, '.');
  if (!dot || dot == name) return k_octets;
  const size_t n = strlen(dot + 1);
  for (const content_type &t : k_types)
    if (strlen(t.ext) == n && tw_ncasecmp(dot + 1, t.ext, n) == 0) return t;
  return k_octets;
}

const char *last_segment(const char *vpath) { return strrchr(vpath, '/') + 1; }

// ----- Validators -------------------------------------------------------------------

// A weak entity tag: the file's identity, size and time in whole seconds
// cannot tell two versions written within one second apart, so it makes
// no byte-for-byte promise, and If-Range takes the date only.
void format_etag(const fs_st &st, char *out, size_t cap) {
  snprintf(out, cap, "W/\"%llx-%llx-%llx-%llx\"", static_cast<unsigned long long>(st.dev),
           static_cast<unsigned long long>(st.ino), static_cast<unsigned long long>(st.size),
           static_cast<unsigned long long>(st.mtime));
}

// The opaque part of an entity tag, without W/ and quotes.
http_text opaque_tag(http_text t) {
  if (t.n >= 2 && t.p[0] == 'W' && t.p[1] == '/') {
    t.p += 2;
    t.n -= 2;
  }
  if (t.n >= 2 && t.p[0] == '"' && t.p[t.n - 1] == '"') return http_text{t.p + 1, t.n - 2};
  return t;
}

// If-None-Match: "*" or a list holding ETAG by the weak comparison.
bool none_match_hits(http_text list, const char *etag) {
  const http_text mine = opaque_tag(http_text{etag, strlen(etag)});
  size_t start = 0;
  for (size_t i = 0; i <= list.n; i++) {
    if (i < list.n && list.p[i] != ',') continue;
    http_text item{list.p + start, i - start};
    while (item.n && (item.p[0] == ' ' || item.p[0] == '\t')) {
      item.p++;
      item.n--;
    }
    while (item.n && (item.p[item.n - 1] == ' ' || item.p[item.n - 1] == '\t')) item.n--;
    if (item.n == 1 && item.p[0] == '*') return true;
    const http_text theirs = opaque_tag(item);
    if (theirs.n == mine.n && memcmp(theirs.p, mine.p, mine.n) == 0) return true;
    start = i + 1;
  }
  return false;
}

long long now_of(const http_sess *h) { return h->o.clock != 0 ? h->o.clock : tw_unix_now(); }

// What a file is told apart by. A provider may not know a document's time
// (it reports 0): such a document gets no Last-Modified, and no date of a
// client's makes it current. Its entity tag still holds the root's and the
// document id's hashes (dev and ino), its size and that time.
struct validators {
  char etag[96];
  bool dated;  // the file's time is known
};

validators validators_of(const vres &r, const fs_st &st) {
  validators v;
  format_etag(st, v.etag, sizeof v.etag);
  const bool provider = r.root.real[0] == '\0';
  v.dated = !(provider && st.mtime == 0);
  return v;
}

// Whether a GET of a file with these validators may answer 304.
bool not_modified(const request *rq, const fs_st &st, const validators &v) {
  if (rq->req.if_none_match.n) return none_match_hits(rq->req.if_none_match, v.etag);
  long long since;
  return v.dated && rq->req.if_modified_since.n &&
         http_date_parse(rq->req.if_modified_since, &since) == 0 && st.mtime <= since;
}

// If-Range: only a date equal to Last-Modified, that lies a second or more
// before now, lets the range stand; an entity tag never does, ours being
// weak.
bool range_still_valid(const http_sess *h, const request *rq, const fs_st &st,
                       const validators &v) {
  const http_text given = rq->req.if_range;
  if (given.n == 0) return true;
  long long t;
  if (!v.dated || http_date_parse(given, &t) != 0) return false;
  return t == st.mtime && st.mtime < now_of(h);
}

// ----- Credentials ------------------------------------------------------------------

enum auth_result { AUTH_OK, AUTH_REFUSED, AUTH_CLOSE };

// The user an anonymous access is shown as, as FTP's STAT names it.
constexpr char k_anonymous_user[] = "anonymous";

// Anonymous requests pass while the anonymous rule allows them; otherwise,
// and whenever credentials are sent, Basic credentials are checked against
// the user table. Where TLS is required none arrive in the clear: a plain
// request is redirected before it comes here. The same credentials are checked again on every
// request but counted once per connection.
auth_result check_auth(http_sess *h, request *rq) {
  const http_text v = rq->req.authorization;
  if (v.n == 0) {
    rq->anonymous = true;
    if (!tw_anonymous_allowed()) return AUTH_REFUSED;
    // The first anonymous answer of a connection is its anonymous login.
    if (!h->anonymous_noted) tell_login(h, true, k_anonymous_user);
    h->anonymous_noted = true;
    return AUTH_OK;
  }
  char user[TW_USER_MAX + 1], pass[TW_PASS_MAX + 1];
  int anon = 0;
  const bool decoded = http_basic_credentials(v, user, pass) == 0;
  const bool ok = decoded && tw_check_login(user, pass, &anon) == 1;
  memset(pass, 0, sizeof pass);
  if (ok) {
    const unsigned long long hash = tw_fnv1a64(v.p, v.n, TW_FNV_BASIS) | 1;
    if (hash != h->accepted_auth) {
      tw_http_stat_add(HS_LOGIN_OK, 1);
      tell_login(h, true, anon ? k_anonymous_user : user);
    }
    h->accepted_auth = hash;
    rq->anonymous = anon != 0;
    return AUTH_OK;
  }
  tw_http_stat_add(HS_LOGIN_FAILED, 1);
  tell_login(h, false, decoded ? user : "");
  h->accepted_auth = 0;
  return ++h->fails >= h->o.max_login_failures ? AUTH_CLOSE : AUTH_REFUSED;
}

void respond_unauthorized(http_sess *h, request *rq) {
  char extra[96];
  snprintf(extra, sizeof extra, "WWW-Authenticate: Basic realm=\"%s\", charset=\"UTF-8\"\r\n",
           k_realm);
  respond_text(h, rq, 401, extra, "401 Unauthorized\n");
}

// ----- Host check -----------------------------------------------------------------

// The host part of an authority ("name", "name:port", "[v6]:port") into
// OUT; false when it has no host part or does not fit.
bool host_part(http_text a, char *out, size_t cap) {
  const char *p = a.p;
  size_t n = a.n;
  const bool bracketed = n > 0 && p[0] == '[';
  if (bracketed) {
    const char *close = static_cast<const char *>(memchr(p, ']', n));
    if (!close) return false;
    n = static_cast<size_t>(close - p - 1);
    p++;
  } else {
    const char *colon = static_cast<const char *>(memchr(p, ':', n));
    if (colon) n = static_cast<size_t>(colon - p);
    if (n > 0 && p[n - 1] == '.') n--;  // a fully qualified name's root dot
  }
  if (n == 0 || n >= cap) return false;
  memcpy(out, p, n);
  out[n] = '\0';
  return true;
}

// NAME is one of the comma-separated names of LIST, without regard to case.
bool listed_host(const char *list, const char *name) {
  const size_t n = strlen(name);
  for (const char *p = list; *p;) {
    const char *comma = strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (len == n && tw_ncasecmp(p, name, n) == 0) return true;
    p += len + (comma ? 1 : 0);
  }
  return false;
}

// A page elsewhere can make a browser on the LAN send requests here under
// a name of its own (DNS rebinding); only requests that name this server
// are answered: an address of it, localhost, or a configured name.
bool host_allowed(const http_sess *h, http_text authority) {
  char name[TW_HTTP_HOSTS_CAP];
  if (!host_part(authority, name, sizeof name)) return false;
  if (tw_casecmp(name, "localhost") == 0 || listed_host(h->o.http_hosts, name)) return true;
  tw_ip ip, mine;
  if (tw_ip_parse(name, &ip) != 0) return false;
  if (tw_ip_parse(h->local_s, &mine) == 0 && tw_ip_equal(&ip, &mine)) return true;
  return h->o.pasv_address[0] && tw_ip_parse(h->o.pasv_address, &mine) == 0 &&
         tw_ip_equal(&ip, &mine);
}

// ----- TLS required ------------------------------------------------------------------

// The target as an https URL reaches it: the path and query of an
// absolute-form target, the origin-form target as it came, "/" for "*".
http_text origin_part(const request *rq) {
  static constexpr char k_root[] = "/";
  if (rq->target.asterisk) return {k_root, 1};
  const http_text t = rq->req.target;
  if (!rq->target.authority.n) return t;
  const char *end = rq->target.authority.p + rq->target.authority.n;
  return {end, static_cast<size_t>(t.p + t.n - end)};
}

// Where TLS is required, a plain request is sent to the same target over
// https on the same host and port, and the connection ends: nothing else is
// answered in the clear. AUTHORITY is the request's checked host, or empty
// when it named none.
void redirect_to_tls(http_sess *h, request *rq, http_text authority) {
  char host[TW_HTTP_HOSTS_CAP];
  if (authority.n == 0 || !host_part(authority, host, sizeof host))
    snprintf(host, sizeof host, "%s", h->local_s);
  const bool v6 = strchr(host, ':') != nullptr;
  const http_text path = origin_part(rq);
  const bool slash = path.n > 0 && path.p[0] == '/';
  rq->close = true;
  tw_buf b{};
  begin_head(h, rq, 308, &b);
  tw_buf_printf(&b, "Location: https://%s%s%s:%d%s%.*s\r\nContent-Length: 0\r\n", v6 ? "[" : "",
                host, v6 ? "]" : "", h->local_port, slash ? "" : "/", static_cast<int>(path.n),
                path.p);
  send_head(h, rq, &b);
}

// ----- Chunked bodies ---------------------------------------------------------------

// A body written as it is produced: gathered in B and sent as one chunk once
// k_chunk_flush bytes are there, or at the end. An HTTP/1.0 client knows no
// chunks: it gets the bytes as they are, and the end of the connection
// ends the body.
struct chunked {
  http_sess *h;
  request *rq;
  tw_buf b;
};

bool framed(const request *rq) { return rq->req.minor == 1; }

bool chunk_flush(chunked *c, bool at_end) {
  if (c->b.oom) c->rq->broken = true;
  if (c->rq->broken) return false;
  if (c->b.n > 0 && (at_end || c->b.n >= k_chunk_flush)) {
    char size[24];
    const int n = snprintf(size, sizeof size, "%zx\r\n", c->b.n);
    if (framed(c->rq)) tw_buf_str(&c->b, "\r\n");
    if (c->b.oom || (framed(c->rq) && !send_bytes(c->h, c->rq, size, static_cast<size_t>(n))) ||
        !send_bytes(c->h, c->rq, c->b.p, c->b.n))
      c->rq->broken = true;
    tw_buf_cut(&c->b, 0);
  }
  if (at_end && framed(c->rq)) send_bytes(c->h, c->rq, "0\r\n\r\n", 5);
  return !c->rq->broken;
}

// Sends the head of a chunked response (a listing) of type TYPE with the
// extra lines EXTRA; false when the body is not to be written (HEAD or a
// failure).
bool begin_chunked(http_sess *h, request *rq, int code, const char *type, const char *extra) {
  tw_buf b{};
  begin_head(h, rq, code, &b);
  tw_buf_printf(&b, "Content-Type: %s\r\n", type);
  if (extra) tw_buf_str(&b, extra);
  if (framed(rq)) tw_buf_str(&b, "Transfer-Encoding: chunked\r\n");
  if (!send_head(h, rq, &b) || rq->head_only) return false;
  begin_transfer(h, rq, true, 0);
  return true;
}

// ----- Files ----------------------------------------------------------------------

// Copies LEN bytes of F from OFF through a buffer; false on any failure.
bool copy_span(http_sess *h, request *rq, fs_file *f, long long off, long long len,
               long long *sent) {
  char *buf = static_cast<char *>(tw_malloc(k_copy_piece));
  if (!buf) return false;
  bool ok = true;
  while (ok && len > 0) {
    const int want = len < k_copy_piece ? static_cast<int>(len) : k_copy_piece;
    const int got = fs_pread(f, off, buf, want);
    ok = got > 0 && send_bytes(h, rq, buf, static_cast<size_t>(got));
    if (ok) {
      off += got;
      len -= got;
      *sent += got;
    }
  }
  free(buf);
  return ok;
}

// Sends LEN bytes of F from OFF; false when the body could not be sent
// whole (the file shrank, the stream failed): the connection then ends, so
// that the client sees a broken response, never a short one taken for whole.
bool send_span(http_sess *h, request *rq, fs_file *f, long long off, long long len) {
  long long sent = 0;
  bool ok = true;
  // A stream (a provider's pipe) cannot be sent from an offset: its bytes
  // are read in order, those before a range read and dropped.
  if (f->stream_at != FS_SEEKABLE) ok = copy_span(h, rq, f, off, len, &sent);
  while (ok && sent < len) {
    const long long left = len - sent;
    const int want = left < k_file_span ? static_cast<int>(left) : k_file_span;
    const int n = h->io->send_file(h->io->ctx, f, off + sent, want, stall_ms(h));
    if (n > 0) {
      sent += n;
      tell_sent(h, n);
    } else if (n == HS_COPY_INSTEAD) {
      ok = copy_span(h, rq, f, off + sent, left, &sent);
    } else {
      ok = false;
    }
  }
  tw_http_stat_add(HS_BYTES_SENT, sent);
  if (!ok) rq->broken = true;
  return ok;
}

// Sends the head in B with the LEN bytes of F from OFF after it, in one
// send, when the body is short and read whole from a seekable file: true
// when that was done (sent, or failed: the connection then ends). False
// leaves B as it was, for the head and body to go out apart.
bool send_head_with_body(http_sess *h, request *rq, tw_buf *b, fs_file *f, long long off,
                         long long len) {
  if (len > k_inline_body || f->stream_at != FS_SEEKABLE || b->oom) return false;
  char body[k_inline_body];
  const int n = static_cast<int>(len);
  if (n > 0 && fs_pread(f, off, body, n) != n) return false;
  tw_buf_str(b, "\r\n");
  tw_buf_put(b, body, static_cast<size_t>(n));
  begin_transfer(h, rq, false, n);
  if (b->oom || h->io->write(h->io->ctx, b->p, static_cast<int>(b->n), stall_ms(h)) != 0) {
    rq->broken = true;
  } else {
    tell_sent(h, n);
    tw_http_stat_add(HS_BYTES_SENT, n);
  }
  tw_buf_free(b);
  return true;
}

// Appends Content-Disposition: attachment with an ASCII fallback name and
// the exact name in RFC 5987 form.
void put_disposition(tw_buf *b, const char *name) {
  tw_buf_str(b, "Content-Disposition: attachment; filename=\"");
  for (const char *p = name; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%';
    tw_buf_put(b, plain ? p : "_", 1);
  }
  tw_buf_str(b, "\"; filename*=UTF-8''");
  put_encoded(b, name, false);
  tw_buf_str(b, "\r\n");
}

// The fields that describe a file: type, validators and how it opens.
void put_file_fields(const request *rq, const fs_st &st, const validators &v, tw_buf *b) {
  const char *name = last_segment(rq->vpath);
  const content_type &t = type_of(name);
  tw_buf_printf(b, "Content-Type: %s\r\n", t.type);
  if (v.dated) {
    char date[HTTP_DATE_TEXT];
    http_date_format(st.mtime, date);
    tw_buf_printf(b, "Last-Modified: %s\r\n", date);
  }
  tw_buf_printf(b, "ETag: %s\r\nAccept-Ranges: bytes\r\n", v.etag);
  // A file of the tree must not run script with this server's origin.
  if (t.active) tw_buf_str(b, "Content-Security-Policy: sandbox\r\n");
  char flag[2];
  if (http_query_param(rq->target.query, "download", flag, sizeof flag)) put_disposition(b, name);
}

void serve_file(http_sess *h, request *rq, const vres &r, fs_found *end) {
  fs_st st;
  fs_file_hold f(vfs_open_resolved(&r, end, &st));
  if (!f.f) return respond_status(h, rq, 404);
  const validators v = validators_of(r, st);
  tw_buf b{};
  if (not_modified(rq, st, v)) {
    begin_head(h, rq, 304, &b);
    tw_buf_printf(&b, "ETag: %s\r\n", v.etag);
    send_head(h, rq, &b);
    return;
  }
  long long first = 0, last = st.size - 1;
  int range = HR_NONE;
  if (rq->req.range.n && range_still_valid(h, rq, st, v))
    range = http_parse_range(rq->req.range, st.size, &first, &last);
  if (range == HR_UNSATISFIABLE) {
    begin_head(h, rq, 416, &b);
    tw_buf_printf(&b, "Content-Range: bytes */%lld\r\nContent-Length: 0\r\n",
                  static_cast<long long>(st.size));
    send_head(h, rq, &b);
    return;
  }
  begin_head(h, rq, range == HR_OK ? 206 : 200, &b);
  put_file_fields(rq, st, v, &b);
  if (range == HR_OK)
    tw_buf_printf(&b, "Content-Range: bytes %lld-%lld/%lld\r\n", first, last,
                  static_cast<long long>(st.size));
  const long long len = st.size == 0 ? 0 : last - first + 1;
  tw_buf_printf(&b, "Content-Length: %lld\r\n", len);
  if (!rq->head_only && send_head_with_body(h, rq, &b, f.f, first, len)) return;
  if (!send_head(h, rq, &b) || rq->head_only) return;
  begin_transfer(h, rq, false, static_cast<long long>(st.size));
  send_span(h, rq, f.f, first, len);
}

// ----- Folder listings ----------------------------------------------------------

enum sort_key { SORT_NAME, SORT_SIZE, SORT_TIME };

bool is_folder(const vent &e) { return e.tkind == FS_DIR; }

int by_name(const vent &a, const vent &b) { return strcmp(a.name, b.name); }

int cmp_ll(long long a, long long b) { return a < b ? -1 : a > b ? 1 : 0; }

// Folders first, then by the key; names break ties.
template <sort_key K>
int compare_entries(const void *pa, const void *pb) {
  const vent &a = *static_cast<const vent *>(pa);
  const vent &b = *static_cast<const vent *>(pb);
  if (is_folder(a) != is_folder(b)) return is_folder(a) ? -1 : 1;
  const int c = K == SORT_SIZE   ? cmp_ll(a.size, b.size)
                : K == SORT_TIME ? cmp_ll(a.mtime, b.mtime)
                                 : 0;
  return c != 0 ? c : by_name(a, b);
}

void reverse(vent *v, int n) {
  for (int i = 0, j = n - 1; i < j; i++, j--) {
    const vent t = v[i];
    v[i] = v[j];
    v[j] = t;
  }
}

// What the query asks of a listing.
struct listing_view {
  sort_key key = SORT_NAME;
  bool descending = false;
};

listing_view view_of(const request *rq) {
  listing_view v;
  char word[8];
  if (http_query_param(rq->target.query, "sort", word, sizeof word))
    v.key = strcmp(word, "size") == 0   ? SORT_SIZE
            : strcmp(word, "time") == 0 ? SORT_TIME
                                        : SORT_NAME;
  if (http_query_param(rq->target.query, "order", word, sizeof word))
    v.descending = strcmp(word, "desc") == 0;
  return v;
}

// Sorts folders first by the view's key; descending reverses each group.
void sort_listing(vent *v, int n, const listing_view &view) {
  static constexpr int (*k_cmp[])(const void *, const void *) = {
      compare_entries<SORT_NAME>, compare_entries<SORT_SIZE>, compare_entries<SORT_TIME>};
  if (n >= 2) qsort(v, static_cast<size_t>(n), sizeof *v, k_cmp[view.key]);
  if (!view.descending) return;
  int folders = 0;
  while (folders < n && is_folder(v[folders])) folders++;
  reverse(v, folders);
  reverse(v + folders, n - folders);
}

void put_time(tw_buf *b, long long t) {
  char m[TW_TIME_TEXT];
  tw_fmt_mdtm(t, m);
  // YYYYMMDDHHMM... as "YYYY-MM-DD HH:MM".
  const char text[] = {m[0], m[1], m[2], m[3], '-', m[4], m[5],  '-',
                       m[6], m[7], ' ',  m[8], m[9], ':', m[10], m[11]};
  tw_buf_put(b, text, sizeof text);
}

// The index page's style: no script, nothing loaded from elsewhere.
constexpr char k_index_style[] =
    "body{font-family:system-ui,sans-serif;margin:1em;}"
    "table{border-collapse:collapse;width:100%;}"
    "th,td{text-align:left;padding:.3em .6em;border-bottom:1px solid #ddd;}"
    "td.n{text-align:right;white-space:nowrap;}a{text-decoration:none;}";
constexpr char k_index_csp[] =
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n";

// Breadcrumbs: a link to each folder on the way to VPATH.
void put_breadcrumbs(tw_buf *b, const char *vpath) {
  tw_buf_str(b, "<nav><a href=\"/\">/</a>");
  char part[TW_PATH_CAP];
  for (const char *p = vpath + 1; *p;) {
    const char *slash = strchr(p, '/');
    const size_t end = slash ? static_cast<size_t>(slash - vpath) : strlen(vpath);
    memcpy(part, vpath, end);
    part[end] = '\0';
    tw_buf_str(b, " <a href=\"");
    put_href(b, part, true);
    tw_buf_str(b, "\">");
    put_escaped(b, last_segment(part));
    tw_buf_str(b, "</a> /");
    p = vpath + end + (slash ? 1 : 0);
  }
  tw_buf_str(b, "</nav>");
}

// A column head that sorts by KEY, the other way when it sorts so now.
void put_sort_link(tw_buf *b, const listing_view &view, sort_key key, const char *word,
                   const char *label) {
  const bool flip = view.key == key && !view.descending;
  tw_buf_printf(b, "<th><a href=\"?sort=%s&amp;order=%s\">%s</a></th>", word, flip ? "desc" : "asc",
                label);
}

void put_index_row(tw_buf *b, const vent &e) {
  tw_buf_str(b, "<tr><td><a href=\"");
  put_encoded(b, e.name, false);
  if (is_folder(e)) tw_buf_str(b, "/");
  tw_buf_str(b, "\">");
  put_escaped(b, e.name);
  if (is_folder(e)) tw_buf_str(b, "/");
  tw_buf_str(b, "</a></td><td class=\"n\">");
  if (is_folder(e))
    tw_buf_str(b, "-");
  else
    put_number(b, e.size);
  tw_buf_str(b, "</td><td class=\"n\">");
  put_time(b, e.mtime);
  tw_buf_str(b, "</td></tr>\n");
}

void send_index_html(http_sess *h, request *rq, const vent *v, int n, const listing_view &view) {
  if (!begin_chunked(h, rq, 200, "text/html; charset=utf-8", k_index_csp)) return;
  chunked c{h, rq, {}};
  tw_buf *b = &c.b;
  tw_buf_str(b,
             "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>");
  put_escaped(b, rq->vpath);
  if (strcmp(rq->vpath, "/") != 0) tw_buf_str(b, "/");
  tw_buf_printf(b, "</title><style>%s</style></head><body>\n", k_index_style);
  put_breadcrumbs(b, rq->vpath);
  tw_buf_str(b, "\n<table><thead><tr>");
  put_sort_link(b, view, SORT_NAME, "name", "Name");
  put_sort_link(b, view, SORT_SIZE, "size", "Size");
  put_sort_link(b, view, SORT_TIME, "time", "Modified (UTC)");
  tw_buf_str(b, "</tr></thead><tbody>\n");
  if (strcmp(rq->vpath, "/") != 0)
    tw_buf_str(b, "<tr><td><a href=\"../\">../</a></td><td></td><td></td></tr>\n");
  for (int i = 0; i < n && chunk_flush(&c, false); i++) put_index_row(b, v[i]);
  tw_buf_str(b,
             "</tbody></table>\n<p><a href=\"?zip\">Download this folder as ZIP</a> &middot; "
             "<a href=\"?json\">JSON</a></p></body></html>\n");
  chunk_flush(&c, true);
  tw_buf_free(b);
}

void send_index_json(http_sess *h, request *rq, const vent *v, int n) {
  if (!begin_chunked(h, rq, 200, "application/json", nullptr)) return;
  chunked c{h, rq, {}};
  tw_buf *b = &c.b;
  tw_buf_str(b, "{\"path\":\"");
  put_json(b, rq->vpath);
  tw_buf_str(b, "\",\"entries\":[");
  for (int i = 0; i < n && chunk_flush(&c, false); i++) {
    tw_buf_str(b, i ? ",\n{\"name\":\"" : "\n{\"name\":\"");
    put_json(b, v[i].name);
    tw_buf_str(b, is_folder(v[i]) ? "\",\"type\":\"dir\",\"size\":" : "\",\"type\":\"file\",\"size\":");
    put_number(b, v[i].size);
    tw_buf_str(b, ",\"time\":");
    put_number(b, v[i].mtime);
    tw_buf_str(b, ",\"href\":\"");
    put_href(b, rq->vpath, true);
    put_encoded(b, v[i].name, false);
    if (is_folder(v[i])) tw_buf_str(b, "/");
    tw_buf_str(b, "\"}");
  }
  tw_buf_str(b, "]}\n");
  chunk_flush(&c, true);
  tw_buf_free(b);
}

// A listing is JSON on ?json, or when Accept names JSON as acceptable and
// weighs it no lower than HTML (a browser, naming HTML alone, gets the page).
bool wants_json(const request *rq) {
  char flag[2];
  if (http_query_param(rq->target.query, "json", flag, sizeof flag)) return true;
  const int json = http_accept_weight(rq->req.accept, "application/json");
  return json > 0 && json >= http_accept_weight(rq->req.accept, "text/html");
}

// The listing of the folder that R resolved (or of the roots), with the
// same entries, visibility and cap as FTP's LIST.
void serve_folder(http_sess *h, request *rq, const vres &r, fs_found *end) {
  if (!rq->target.slash_end) {
    fs_found_let_go(end);
    tw_buf loc{};
    tw_buf_str(&loc, "Location: ");
    put_href(&loc, rq->vpath, true);
    if (rq->target.query.n) {
      tw_buf_str(&loc, "?");
      tw_buf_put(&loc, rq->target.query.p, rq->target.query.n);
    }
    tw_buf_str(&loc, "\r\n");
    if (loc.oom) {
      tw_buf_free(&loc);
      return respond_status(h, rq, 500);
    }
    respond_text(h, rq, 301, loc.p, "301 Moved Permanently\n");
    tw_buf_free(&loc);
    return;
  }
  vent *v = nullptr;
  int n = 0;
  const int rc = vfs_list_found(&r, end, false, &v, &n);
  fs_found_let_go(end);
  if (rc != 0) return respond_status(h, rq, 404);
  const listing_view view = view_of(rq);
  sort_listing(v, n, view);
  if (wants_json(rq))
    send_index_json(h, rq, v, n);
  else
    send_index_html(h, rq, v, n, view);
  vfs_free(v, n);
}

// ----- Folders as archives -------------------------------------------------------

// The name an archive is offered under: the folder's own, or this for the
// virtual root, which holds every root.
constexpr char k_roots_archive[] = "vidave";
constexpr char k_archive_ext[] = ".zip";
// How soon a client may ask again when memory was short for an archive.
constexpr char k_retry_later[] = "Retry-After: 5\r\n";

void respond_short_of_memory(http_sess *h, request *rq) {
  respond_text(h, rq, 503, k_retry_later, "503 Service Unavailable\n");
}

// Sends the head of the archive PLAN of the request's folder; false when
// the body is not to be written (HEAD or a failure).
bool send_zip_head(http_sess *h, request *rq, const zip_plan &plan) {
  const char *folder = last_segment(rq->vpath);
  char name[TW_SEG_MAX + sizeof k_archive_ext];
  snprintf(name, sizeof name, "%s%s", folder[0] ? folder : k_roots_archive, k_archive_ext);
  tw_buf b{};
  begin_head(h, rq, 200, &b);
  tw_buf_printf(&b, "Content-Type: application/zip\r\nContent-Length: %llu\r\n",
                static_cast<unsigned long long>(plan.length));
  put_disposition(&b, name);
  return send_head(h, rq, &b) && !rq->head_only;
}

// The body of an archive as the archive module's sink. The head goes out
// with the first bytes, so that a stream that fails before any (no memory
// for its buffer, a file changed before the first write) is still answered
// with a status of its own.
struct zip_body {
  http_sess *h;
  request *rq;
  const zip_plan *plan;
  bool started;  // the head was sent
};

int write_zip_body(void *c, const void *buf, size_t len) {
  zip_body *z = static_cast<zip_body *>(c);
  if (!z->started) {
    z->started = true;
    if (!send_zip_head(z->h, z->rq, *z->plan)) return -1;
    begin_transfer(z->h, z->rq, true, 0);
  }
  if (!send_bytes(z->h, z->rq, buf, len)) return -1;
  tw_http_stat_add(HS_BYTES_SENT, static_cast<long long>(len));
  return 0;
}

// Streams the archive PLAN; once its head is out, any failure ends the
// connection short of the announced length, so that a client sees a broken
// transfer and never an archive taken for whole.
void stream_zip(http_sess *h, request *rq, zip_plan *plan) {
  zip_body body{h, rq, plan, false};
  const zip_sink sink{&body, write_zip_body};
  const int rc = zip_stream(plan, &sink);
  if (rc == ZIP_DONE) return;
  rq->close = true;
  if (body.started) {
    rq->broken = true;
  } else if (rc == ZIP_NO_MEMORY) {
    respond_short_of_memory(h, rq);
  } else {
    respond_status(h, rq, 500);
  }
}

// The request's folder (or the virtual root) as one ZIP archive, planned
// whole first so that its exact length is announced.
void serve_zip(http_sess *h, request *rq) {
  zip_plan *plan = static_cast<zip_plan *>(tw_calloc(1, sizeof(zip_plan)));
  const int rc = plan ? zip_plan_make(rq->vpath, plan) : ER_SYSTEM;
  if (rc != 0) {
    free(plan);
    return rc == ER_SYSTEM ? respond_short_of_memory(h, rq) : respond_status(h, rq, 404);
  }
  if (rq->head_only)
    send_zip_head(h, rq, *plan);
  else
    stream_zip(h, rq, plan);
  zip_plan_free(plan);
  free(plan);
}

// ----- WebDAV -------------------------------------------------------------------

constexpr char k_allow[] = "Allow: OPTIONS, GET, HEAD, PROPFIND\r\n";

void serve_options(http_sess *h, request *rq) {
  char extra[160];
  snprintf(extra, sizeof extra, "%sDAV: 1\r\nMS-Author-Via: DAV\r\n", k_allow);
  respond_text(h, rq, 200, extra, nullptr);
}

// One resource of a PROPFIND answer.
struct dav_item {
  const char *vpath;  // its virtual path
  const char *name;   // its display name ("" for the virtual root)
  bool folder;
  long long size;
  long long mtime;
  unsigned long long dev, ino;
};

// The properties that ITEM has, as DP_* bits.
int served_props(const dav_item &it) {
  return it.folder ? DP_RESOURCETYPE | DP_GETLASTMODIFIED | DP_GETETAG | DP_DISPLAYNAME
                   : DP_ALL_SERVED;
}

void put_prop_value(tw_buf *b, const dav_item &it, int bit) {
  switch (bit) {
    case DP_RESOURCETYPE:
      tw_buf_str(
          b, it.folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>");
      break;
    case DP_GETCONTENTLENGTH:
      tw_buf_str(b, "<D:getcontentlength>");
      put_number(b, it.size);
      tw_buf_str(b, "</D:getcontentlength>");
      break;
    case DP_GETLASTMODIFIED: {
      char date[HTTP_DATE_TEXT];
      http_date_format(it.mtime, date);
      tw_buf_str(b, "<D:getlastmodified>");
      tw_buf_str(b, date);
      tw_buf_str(b, "</D:getlastmodified>");
      break;
    }
    case DP_GETETAG: {
      fs_st st{};
      st.dev = it.dev;
      st.ino = it.ino;
      st.size = it.size;
      st.mtime = it.mtime;
      char etag[96];
      format_etag(st, etag, sizeof etag);
      tw_buf_str(b, "<D:getetag>");
      put_escaped(b, etag);
      tw_buf_str(b, "</D:getetag>");
      break;
    }
    case DP_GETCONTENTTYPE:
      tw_buf_str(b, "<D:getcontenttype>");
      tw_buf_str(b, type_of(it.name).type);
      tw_buf_str(b, "</D:getcontenttype>");
      break;
    case DP_DISPLAYNAME:
      tw_buf_str(b, "<D:displayname>");
      put_escaped(b, it.name);
      tw_buf_str(b, "</D:displayname>");
      break;
  }
}

constexpr struct {
  int bit;
  const char *name;
} k_prop_names[] = {
    {DP_RESOURCETYPE, "resourcetype"},       {DP_GETCONTENTLENGTH, "getcontentlength"},
    {DP_GETLASTMODIFIED, "getlastmodified"}, {DP_GETETAG, "getetag"},
    {DP_GETCONTENTTYPE, "getcontenttype"},   {DP_DISPLAYNAME, "displayname"},
    {DP_CREATIONDATE, "creationdate"},
};

void put_propstat_end(tw_buf *b, int code) {
  tw_buf_printf(b, "</D:prop><D:status>HTTP/1.1 %d %s</D:status></D:propstat>", code,
                reason_of(code));
}

void put_dav_response(tw_buf *b, const dav_item &it, const dav_query &q) {
  tw_buf_str(b, "<D:response><D:href>");
  put_href(b, it.vpath, it.folder);
  tw_buf_str(b, "</D:href>");
  const int has = served_props(it);
  const int asked = q.kind == DQ_PROP ? q.props : has;
  const int missing = q.kind == DQ_PROP ? q.props & ~has : 0;
  const bool any_missing = missing || (q.kind == DQ_PROP && q.unknown);
  // A propstat for the found properties only when there are some, or when
  // nothing else would stand in the response.
  if ((asked & has) || !any_missing) {
    tw_buf_str(b, "<D:propstat><D:prop>");
    for (const auto &p : k_prop_names) {
      if (!(asked & has & p.bit)) continue;
      if (q.kind == DQ_PROPNAME)
        tw_buf_printf(b, "<D:%s/>", p.name);
      else
        put_prop_value(b, it, p.bit);
    }
    put_propstat_end(b, 200);
  }
  if (any_missing) {
    tw_buf_str(b, "<D:propstat><D:prop>");
    for (const auto &p : k_prop_names)
      if (missing & p.bit) tw_buf_printf(b, "<D:%s/>", p.name);
    for (int i = 0; i < q.unknown; i++) {
      tw_buf_str(b, "<X:");
      tw_buf_str(b, q.unknown_name[i]);
      tw_buf_str(b, " xmlns:X=\"");
      put_escaped(b, q.unknown_ns[i]);
      tw_buf_str(b, "\"/>");
    }
    put_propstat_end(b, 404);
  }
  tw_buf_str(b, "</D:response>\n");
}

dav_item item_of_entry(const char *dir_vpath, const vent &e, char *path_buf) {
  snprintf(path_buf, TW_JOIN_CAP, "%s%s%s", dir_vpath, strcmp(dir_vpath, "/") ? "/" : "", e.name);
  return dav_item{path_buf, e.name, is_folder(e), e.size, e.mtime, e.dev, e.ino};
}

constexpr char k_finite_depth[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n";

// Reads the request body that follows the head into *BODY (C allocator,
// NUL-terminated): its length, or -1 when memory is short or it does not
// arrive within the head's time. Its bytes leave the input buffer with
// the head.
long read_body(http_sess *h, request *rq, char **body) {
  const size_t len = static_cast<size_t>(rq->req.content_length > 0 ? rq->req.content_length : 0);
  *body = static_cast<char *>(tw_malloc(len + 1));
  if (!*body) return -1;
  const size_t have_in = static_cast<size_t>(h->in_len) - rq->req.head_len;
  size_t have = have_in < len ? have_in : len;
  memcpy(*body, h->in + rq->req.head_len, have);
  rq->req.head_len += have;
  const long long deadline = tw_now_ms() + HTTP_HEAD_TIME_MS;
  while (have < len) {
    const int n = h->io->read(h->io->ctx, *body + have, static_cast<int>(len - have), deadline);
    if (n <= 0) return -1;
    have += static_cast<size_t>(n);
  }
  (*body)[len] = '\0';
  rq->req.content_length = 0;
  return static_cast<long>(len);
}

void respond_finite_depth(http_sess *h, request *rq) {
  tw_buf b{};
  begin_head(h, rq, 403, &b);
  tw_buf_printf(&b, "Content-Type: application/xml; charset=utf-8\r\nContent-Length: %zu\r\n",
                sizeof k_finite_depth - 1);
  if (send_head(h, rq, &b) && !rq->head_only)
    send_bytes(h, rq, k_finite_depth, sizeof k_finite_depth - 1);
}

// The 207 answer for the resource R at the request's path, and with DEPTH1
// for its entries too, written as it is produced.
void send_multistatus(http_sess *h, request *rq, const vres &r, fs_found *end, bool depth1,
                      const dav_query &q) {
  vent *v = nullptr;
  int n = 0;
  if (depth1 && r.kind != VK_FILE && vfs_list_found(&r, end, false, &v, &n) != 0) {
    fs_found_let_go(end);
    return respond_status(h, rq, 404);
  }
  fs_found_let_go(end);
  if (!begin_chunked(h, rq, 207, "application/xml; charset=utf-8", nullptr)) {
    vfs_free(v, n);
    return;
  }
  chunked c{h, rq, {}};
  tw_buf_str(&c.b,
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n");
  const dav_item self{
      rq->vpath, last_segment(rq->vpath), r.kind != VK_FILE, r.st.size, r.st.mtime, r.st.dev,
      r.st.ino};
  put_dav_response(&c.b, self, q);
  char path[TW_JOIN_CAP];
  for (int i = 0; i < n && chunk_flush(&c, false); i++)
    put_dav_response(&c.b, item_of_entry(rq->vpath, v[i], path), q);
  tw_buf_str(&c.b, "</D:multistatus>\n");
  chunk_flush(&c, true);
  tw_buf_free(&c.b);
  vfs_free(v, n);
}

// ----- Dispatch --------------------------------------------------------------------

// Resolves the request's path. A refused path is counted in the HTTP
// counters only; both it and a missing one answer 404.
bool resolve(http_sess *h, request *rq, vres *r, fs_found *end) {
  const int rc = vfs_resolve_uncounted(rq->vpath, r, end);
  if (rc == 0) return true;
  if (rc == VFS_LEFT_ROOT) tw_http_stat_add(HS_PATH_REFUSED, 1);
  respond_status(h, rq, 404);
  return false;
}

void serve_propfind(http_sess *h, request *rq) {
  const http_text d = rq->req.depth;
  const bool depth0 = d.n == 1 && d.p[0] == '0', depth1 = d.n == 1 && d.p[0] == '1';
  if (!depth0 && !depth1) return respond_finite_depth(h, rq);
  if (rq->req.content_length > k_body_max) {
    rq->close = true;
    return respond_status(h, rq, 413);
  }
  // A client that waits for leave to send its body is given it.
  static constexpr char k_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  const size_t arrived = static_cast<size_t>(h->in_len) - rq->req.head_len;
  if (rq->req.expect_continue && rq->req.content_length > 0 &&
      arrived < static_cast<size_t>(rq->req.content_length))
    send_bytes(h, rq, k_continue, sizeof k_continue - 1);
  char *body = nullptr;
  const long len = rq->broken ? -1 : read_body(h, rq, &body);
  dav_query q;
  const int parsed = len < 0 ? -1 : dav_parse_propfind(body, static_cast<size_t>(len), &q);
  free(body);
  if (len < 0) {
    rq->broken = true;
    return;
  }
  if (parsed != 0) {
    rq->close = true;
    return respond_status(h, rq, 400);
  }
  vres r;
  fs_found end;
  if (resolve(h, rq, &r, &end)) send_multistatus(h, rq, r, &end, depth1, q);
}

void serve_get(http_sess *h, request *rq) {
  vres r;
  fs_found end;
  end.open_file = true;
  if (!resolve(h, rq, &r, &end)) return;
  if (r.kind == VK_FILE) return serve_file(h, rq, r, &end);
  char flag[2];
  if (http_query_param(rq->target.query, "zip", flag, sizeof flag)) {
    fs_found_let_go(&end);
    return serve_zip(h, rq);
  }
  serve_folder(h, rq, r, &end);
}

// The methods that would change storage: refused without touching it.
constexpr const char *k_write_methods[] = {"PUT",       "DELETE", "MKCOL",  "COPY", "MOVE",
                                           "PROPPATCH", "LOCK",   "UNLOCK", "POST", "PATCH"};

bool method_is(const request *rq, const char *m) {
  return rq->req.method.n == strlen(m) && memcmp(rq->req.method.p, m, rq->req.method.n) == 0;
}

void dispatch(http_sess *h, request *rq) {
  if (method_is(rq, "OPTIONS")) return serve_options(h, rq);
  for (const char *m : k_write_methods)
    if (method_is(rq, m)) return respond_text(h, rq, 405, k_allow, "405 Method Not Allowed\n");
  const bool get = method_is(rq, "GET"), head = method_is(rq, "HEAD");
  const bool propfind = method_is(rq, "PROPFIND");
  if (!get && !head && !propfind) return respond_status(h, rq, 501);
  if (rq->target.asterisk) return respond_status(h, rq, 400);
  rq->head_only = head;
  if (propfind) return serve_propfind(h, rq);
  serve_get(h, rq);
}

// Checks the request as a whole, then answers it: true when it was
// answered and the connection may carry the next one.
void answer(http_sess *h, request *rq) {
  const int t = http_decode_target(rq->req.target, &rq->target, rq->vpath);
  if (t == HT_BAD) {
    tw_http_stat_add(HS_BAD_REQUESTS, 1);
    rq->close = true;
    return respond_status(h, rq, 400);
  }
  const http_text authority = rq->target.authority.n ? rq->target.authority : rq->req.host;
  if ((rq->req.has_host || rq->target.authority.n) && !host_allowed(h, authority)) {
    tw_http_stat_add(HS_REFUSED_HOST, 1);
    rq->close = true;
    return respond_status(h, rq, 421);
  }
  if (h->o.tls == TLS_MODE_REQUIRED && !h->io->encrypted) return redirect_to_tls(h, rq, authority);
  if (t == HT_REFUSED) {
    tw_http_stat_add(HS_PATH_REFUSED, 1);
    return respond_status(h, rq, 404);
  }
  if (rq->req.transfer_encoding) {
    rq->close = true;
    return respond_status(h, rq, 501);
  }
  // A body that the answer does not read is passed over when it came with
  // the head; a longer one ends the connection after the answer.
  if (!method_is(rq, "PROPFIND") && rq->req.content_length > k_body_max) rq->close = true;
  if (!method_is(rq, "OPTIONS")) {
    const auth_result a = check_auth(h, rq);
    if (a != AUTH_OK) {
      if (a == AUTH_CLOSE) rq->close = true;
      return respond_unauthorized(h, rq);
    }
  }
  dispatch(h, rq);
}

// ----- Reading requests ---------------------------------------------------------------

enum head_result {
  HEAD_READY,      // a request head is in the input buffer
  HEAD_ENDED,      // the client closed, the connection failed or idled out, or the server stops
  HEAD_BAD,        // answer 400 and close
  HEAD_TOO_LARGE,  // answer 431 and close
  HEAD_TIMED_OUT,  // the head did not arrive in time: answer 408 and close
};

// Reads until the input buffer holds a whole request head. Nothing of the
// next request waits longer than IDLE_DEADLINE; once its first byte is
// there, the whole head must follow within HTTP_HEAD_TIME_MS, and by HEAD_BY
// when that is set.
head_result read_head(http_sess *h, http_req *req, long long idle_deadline, long long head_by) {
  long long head_deadline = h->in_len > 0 ? tw_now_ms() + HTTP_HEAD_TIME_MS : head_by;
  for (;;) {
    if (h->in_len > 0) {
      switch (http_parse(h->in, static_cast<size_t>(h->in_len), req)) {
        case HP_DONE:
          return HEAD_READY;
        case HP_BAD:
          return HEAD_BAD;
        case HP_TOO_LARGE:
          return HEAD_TOO_LARGE;
        case HP_PARTIAL:
          break;
      }
    }
    const long long deadline = head_deadline ? head_deadline : idle_deadline;
    const int n = h->io->read(h->io->ctx, h->in + h->in_len, HTTP_IN_CAP - h->in_len, deadline);
    if (n == HS_TIMED_OUT) {
      h->end_why = tw_server_stopping() ? SE_STOP : SE_IDLE;
      if (h->in_len == 0 || tw_server_stopping()) return HEAD_ENDED;
      return HEAD_TIMED_OUT;
    }
    if (n <= 0) {
      // A connection shut for a newcomer had waited longest without a request.
      h->end_why = n == 0 ? SE_CLIENT_CLOSED : n == HS_MADE_ROOM ? SE_IDLE : SE_BROKEN;
      return HEAD_ENDED;
    }
    if (!head_deadline) head_deadline = tw_now_ms() + HTTP_HEAD_TIME_MS;
    h->in_len += n;
  }
}

// Drops the answered request's head and body from the input buffer; false
// when the body is longer than what is there (it was not read): the
// connection then ends.
bool drop_request(http_sess *h, const http_req &req) {
  const long long body = req.content_length > 0 ? req.content_length : 0;
  const long long used = static_cast<long long>(req.head_len) + body;
  if (used > h->in_len) return false;
  memmove(h->in, h->in + used, static_cast<size_t>(h->in_len - used));
  h->in_len -= static_cast<int>(used);
  return true;
}

void trace_request(const http_sess *h, const http_req &req) {
  if (!h->trace) return;
  fprintf(stderr, "[vidave http %d] > %.*s %.*s HTTP/1.%d\n", h->id, static_cast<int>(req.method.n),
          req.method.p, static_cast<int>(req.target.n), req.target.p, req.minor);
  // Credentials are never traced.
  if (req.authorization.n) fprintf(stderr, "[vidave http %d] > Authorization: ***\n", h->id);
}

// Answers a head that cannot be read as a request, and ends the connection.
void refuse_head(http_sess *h, head_result r) {
  request rq{};
  rq.close = true;
  if (r == HEAD_TIMED_OUT) {
    tw_http_stat_add(HS_HEADER_TIMEOUTS, 1);
    return respond_status(h, &rq, 408);
  }
  tw_http_stat_add(HS_BAD_REQUESTS, 1);
  respond_status(h, &rq, r == HEAD_TOO_LARGE ? 431 : 400);
}

// Why the connection ends after the answer to RQ, which it carries no
// further.
int end_reason(const http_sess *h, const request *rq) {
  if (tw_server_stopping()) return SE_STOP;
  if (h->fails > 0 && h->fails >= h->o.max_login_failures) return SE_LOGIN_FAILURES;
  return rq->req.close && !rq->broken ? SE_CLIENT_CLOSED : SE_BROKEN;
}

}  // namespace

void http_init(http_sess *h, const http_stream *io, const char *local_ip, int local_port, int id) {
  memset(h, 0, sizeof *h);
  h->io = io;
  snprintf(h->local_s, sizeof h->local_s, "%s", local_ip);
  h->local_port = local_port;
  h->id = id;
  h->started_ms = tw_now_ms();
  // Its first request head is awaited from the moment it was accepted (its
  // TLS handshake included), before its thread first reads.
  h->awaiting_head_since_ms = h->started_ms;
  h->end_why = SE_CLIENT_CLOSED;
  tw_opts_refresh(&h->o, &h->opts_version);
  const char *trace = getenv("VIDAVE_TRACE");
  h->trace = trace && trace[0] == '1';
}

void http_run(http_sess *h) {
  // The first request must arrive whole within the head's time of the
  // connection; later ones may wait the idle limit for their first byte.
  long long idle_deadline = h->started_ms + HTTP_HEAD_TIME_MS;
  long long head_by = idle_deadline;
  for (;;) {
    request *rq = static_cast<request *>(tw_calloc(1, sizeof(request)));
    if (!rq) {
      h->end_why = SE_BROKEN;
      break;
    }
    // While it waits, the acceptor may end it to make room for a newcomer.
    if (!__atomic_load_n(&h->awaiting_head_since_ms, __ATOMIC_RELAXED))
      __atomic_store_n(&h->awaiting_head_since_ms, tw_now_ms(), __ATOMIC_RELAXED);
    const head_result hr = read_head(h, &rq->req, idle_deadline, head_by);
    __atomic_store_n(&h->awaiting_head_since_ms, 0, __ATOMIC_RELAXED);
    head_by = 0;
    // Once the server stops, no new response starts.
    if (hr == HEAD_ENDED || tw_server_stopping()) {
      if (hr != HEAD_ENDED) h->end_why = SE_STOP;
      free(rq);
      break;
    }
    if (hr != HEAD_READY) {
      free(rq);
      refuse_head(h, hr);
      h->end_why = SE_BROKEN;
      break;
    }
    tell_what(h, SN_REQUEST);
    tw_http_stat_add(HS_REQUESTS, 1);
    tw_opts_refresh(&h->o, &h->opts_version);
    trace_request(h, rq->req);
    rq->close = rq->req.close;
    answer(h, rq);
    end_transfer(h, rq);
    const bool go_on = !rq->close && !rq->broken && drop_request(h, rq->req);
    if (!go_on) h->end_why = end_reason(h, rq);
    free(rq);
    if (!go_on) break;
    idle_deadline = tw_now_ms() + h->o.http_idle_timeout_ms;
  }
  sess_note end{};
  end.what = SN_SESSION_ENDED;
  end.outcome = h->end_why;
  tell(h, end);
  h->io->close(h->io->ctx);
}
