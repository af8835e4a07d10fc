// Activity: the sessions that the network server publishes, the ring of
// recent events, and the statistics keys that show both. Everything here is
// guarded by the activity lock g_act_lock, a leaf (see tw_lock_t): it is
// held only to copy a few fields, to link or unlink a session, or to write
// the keys, and never with another lock.
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "vidave_internal.h"

namespace {

constexpr int k_no_idle = -1;  // idle_ms before the first session of a start, and while stopped

// One event of the ring; an empty slot has seq 0.
struct act_event {
  long long seq;
  long long time_ms;  // Unix milliseconds
  int event;          // AE_*
  int session;        // 0 for refusals
  char addr[TW_IP_TEXT];
  int port;
  bool has_user;
  char user[TW_USER_MAX + 1];
  int transfer;  // AT_*: transfer events only
  char *path;    // transfer events only; C allocator
  long long bytes;
  long long ms;
  int why;  // CUT_* or SE_*
};

tw_lock_t g_act_lock;
// Slot seq % ACT_EVENTS_MAX holds event seq; allocated with the first event.
act_event *g_ring TW_GUARDED_BY(g_act_lock) = nullptr;
long long g_seq TW_GUARDED_BY(g_act_lock) = 0;             // the last sequence number handed out
long long g_oldest TW_GUARDED_BY(g_act_lock) = 1;          // no event before this one is kept
act_session *g_first TW_GUARDED_BY(g_act_lock) = nullptr;  // oldest session first
act_session *g_last TW_GUARDED_BY(g_act_lock) = nullptr;
// tw_now_ms() when the last session ended; k_no_idle before the first one.
long long g_last_end_ms TW_GUARDED_BY(g_act_lock) = k_no_idle;

constexpr const char *k_event_names[] = {
    "refused_allow", "refused_full",     "login",        "login_failed",
    "transfer_done", "transfer_aborted", "transfer_cut", "session_end",
};
static_assert(sizeof k_event_names / sizeof *k_event_names == AE_SESSION_END + 1);

constexpr const char *k_cut_names[] = {"data_timeout", "stop", "client_gone"};
static_assert(sizeof k_cut_names / sizeof *k_cut_names == CUT_CLIENT_GONE + 1);

constexpr const char *k_end_names[] = {"quit",          "idle",   "login_limit", "login_failures",
                                       "client_closed", "broken", "stop"};
static_assert(sizeof k_end_names / sizeof *k_end_names == SE_STOP + 1);

long long unix_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The number of recent events to keep: the option, read before the lock.
int events_kept(void) {
  tw_opts o;
  tw_opts_get(&o);
  return o.activity_events;
}

void copy_text(char *field, size_t cap, const char *text) {
  const size_t n = strnlen(text, cap - 1);
  memcpy(field, text, n);
  field[n] = '\0';
}

void clear_slot(act_event *e) {
  free(e->path);
  memset(e, 0, sizeof *e);
}

// Keeps only the KEEP newest events, the slot of NEXT included.
void drop_older(long long next, int keep) TW_REQUIRES(g_act_lock) {
  for (; g_oldest <= next - keep; g_oldest++) clear_slot(&g_ring[g_oldest % ACT_EVENTS_MAX]);
}

// Stores E as the next event when the option keeps any; PATH (owned, may be
// null) goes with it. An event that cannot be stored still takes its
// sequence number, so that the gap tells a reader that one is missing.
void record(act_event *e, char *path) {
  const int keep = events_kept();
  if (keep <= 0) {
    free(path);
    return;
  }
  const bool complete = e->transfer == AT_NONE || path;
  tw_guard lk(g_act_lock);
  if (!g_ring) g_ring = static_cast<act_event *>(tw_calloc(ACT_EVENTS_MAX, sizeof(act_event)));
  const long long seq = ++g_seq;
  if (!g_ring) {
    free(path);
    return;
  }
  drop_older(seq, keep);
  act_event *slot = &g_ring[seq % ACT_EVENTS_MAX];
  clear_slot(slot);
  if (!complete) return;
  *slot = *e;
  slot->seq = seq;
  slot->path = path;
}

// An event about a network client: its time, kind and address.
act_event event_of(int kind, int session, const char *addr, int port) {
  act_event e{};
  e.time_ms = unix_ms();
  e.event = kind;
  e.session = session;
  copy_text(e.addr, sizeof e.addr, addr);
  e.port = port;
  return e;
}

// An event of the session A, with its user once logged in.
act_event session_event(const act_session *a, int kind) TW_REQUIRES(g_act_lock) {
  act_event e = event_of(kind, a->id, a->addr, a->port);
  e.has_user = a->logged_in;
  if (a->logged_in) copy_text(e.user, sizeof e.user, a->user);
  return e;
}

char *copy_of(const char *text) {
  const size_t n = strlen(text) + 1;
  char *p = static_cast<char *>(tw_malloc(n));
  if (p) memcpy(p, text, n);
  return p;
}

// ----- JSON text ------------------------------------------------------------

constexpr char k_hex[] = "0123456789abcdef";

// The bytes of valid UTF-8 TEXT as a JSON string's contents: quote and
// backslash escaped, bytes below 0x20 and 0x7F as \u00xx.
void put_escaped(tw_buf *b, const char *text, size_t n) {
  size_t run = 0;  // bytes before I not yet written
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') continue;
    tw_buf_put(b, text + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      const char pair[2] = {'\\', static_cast<char>(c)};
      tw_buf_put(b, pair, 2);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 15]};
      tw_buf_put(b, u, 6);
    }
  }
  tw_buf_put(b, text + run, n - run);
}

void put_hex(tw_buf *b, const char *text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char pair[2] = {k_hex[c >> 4], k_hex[c & 15]};
    tw_buf_put(b, pair, 2);
  }
}

// ,"FIELD":TEXT for the bytes of TEXT: a JSON string when they are valid
// UTF-8, else ,"FIELD_hex" with the bytes as lower-case hex pairs, so that
// every name can be read back exactly.
void put_text(tw_buf *b, const char *field, const char *text) {
  const size_t n = strlen(text);
  const bool plain = tw_utf8_valid(text, n) != 0;
  tw_buf_printf(b, ",\"%s%s\":\"", field, plain ? "" : "_hex");
  if (plain)
    put_escaped(b, text, n);
  else
    put_hex(b, text, n);
  tw_buf_str(b, "\"");
}

void put_user(tw_buf *b, bool has_user, const char *user) {
  if (has_user)
    put_text(b, "user", user);
  else
    tw_buf_str(b, ",\"user\":null");
}

const char *kind_name(int transfer) { return transfer == AT_LISTING ? "listing" : "file"; }

void put_transfer(tw_buf *b, const act_session *a, long long now) TW_REQUIRES(g_act_lock) {
  if (a->transfer == AT_NONE || !a->path) {
    tw_buf_str(b, ",\"transfer\":null");
    return;
  }
  tw_buf_printf(b, ",\"transfer\":{\"kind\":\"%s\"", kind_name(a->transfer));
  put_text(b, "path", a->path);
  tw_buf_printf(b, ",\"bytes\":%lld", a->sent.load(std::memory_order_relaxed));
  if (a->transfer == AT_FILE) tw_buf_printf(b, ",\"size\":%lld", a->size);
  tw_buf_printf(b, ",\"ms\":%lld}", now - a->begun_ms);
}

void put_session(tw_buf *b, const act_session *a, long long now) TW_REQUIRES(g_act_lock) {
  static constexpr const char *k_protos[2][2] = {{"FTP", "FTPS"}, {"HTTP", "HTTPS"}};
  const bool tls = a->protected_ctrl.load(std::memory_order_relaxed) != 0;
  tw_buf_printf(b, "{\"id\":%d,\"addr\":\"%s\",\"port\":%d,\"proto\":\"%s\"", a->id, a->addr,
                a->port, k_protos[a->http][tls]);
  put_user(b, a->logged_in, a->user);
  tw_buf_printf(b, ",\"connected_ms\":%lld,\"idle_ms\":%lld", now - a->connected_ms,
                now - a->last_cmd_ms.load(std::memory_order_relaxed));
  put_transfer(b, a, now);
  tw_buf_str(b, "}");
}

void put_event(tw_buf *b, const act_event &e) {
  tw_buf_printf(b, "{\"seq\":%lld,\"time_ms\":%lld,\"event\":\"%s\",\"session\":%d", e.seq,
                e.time_ms, k_event_names[e.event], e.session);
  tw_buf_printf(b, ",\"addr\":\"%s\",\"port\":%d", e.addr, e.port);
  switch (e.event) {
    case AE_LOGIN:
    case AE_LOGIN_FAILED:
      put_text(b, "user", e.user);
      break;
    case AE_TRANSFER_DONE:
    case AE_TRANSFER_ABORTED:
    case AE_TRANSFER_CUT:
      put_user(b, e.has_user, e.user);
      tw_buf_printf(b, ",\"kind\":\"%s\"", kind_name(e.transfer));
      put_text(b, "path", e.path);
      tw_buf_printf(b, ",\"bytes\":%lld,\"ms\":%lld", e.bytes, e.ms);
      if (e.event == AE_TRANSFER_CUT) tw_buf_printf(b, ",\"why\":\"%s\"", k_cut_names[e.why]);
      break;
    case AE_SESSION_END:
      put_user(b, e.has_user, e.user);
      tw_buf_printf(b, ",\"why\":\"%s\"", k_end_names[e.why]);
      break;
    default:
      break;
  }
  tw_buf_str(b, "}");
}

// Takes the listed session A off the list; the last one to go starts the
// server's idle time.
void unlink_session(act_session *a) TW_REQUIRES(g_act_lock) {
  (a->prev ? a->prev->next : g_first) = a->next;
  (a->next ? a->next->prev : g_last) = a->prev;
  a->listed = false;
  if (!g_first) g_last_end_ms = tw_now_ms();
}

long long idle_ms(bool running, long long now) TW_REQUIRES(g_act_lock) {
  if (!running) return k_no_idle;
  if (g_first) return 0;
  return g_last_end_ms == k_no_idle ? k_no_idle : now - g_last_end_ms;
}

}  // namespace

void act_register(act_session *a, int id, const tw_ip *peer, int port) {
  a->id = id;
  a->port = port;
  tw_ip_format(peer, a->addr, sizeof a->addr);
  a->connected_ms = tw_now_ms();
  a->last_cmd_ms.store(a->connected_ms, std::memory_order_relaxed);
  tw_guard lk(g_act_lock);
  a->next = nullptr;
  a->prev = g_last;
  if (g_last)
    g_last->next = a;
  else
    g_first = a;
  g_last = a;
  a->listed = true;
}

void act_unregister(act_session *a) {
  char *path;
  {
    tw_guard lk(g_act_lock);
    path = a->path;
    a->path = nullptr;
    a->transfer = AT_NONE;
    if (a->listed) unlink_session(a);
  }
  free(path);
}

void act_refused(int event, const tw_ip *peer, int port) {
  char addr[TW_IP_TEXT];
  tw_ip_format(peer, addr, sizeof addr);
  act_event e = event_of(event, 0, addr, port);
  record(&e, nullptr);
}

void act_login(act_session *a, bool ok, const char *user) {
  act_event e;
  {
    tw_guard lk(g_act_lock);
    if (ok) {
      copy_text(a->user, sizeof a->user, user);
      a->logged_in = true;
    }
    e = session_event(a, ok ? AE_LOGIN : AE_LOGIN_FAILED);
  }
  copy_text(e.user, sizeof e.user, user);
  record(&e, nullptr);
}

void act_transfer_begun(act_session *a, bool listing, const char *path, long long size) {
  char *copy = copy_of(path);
  a->sent.store(0, std::memory_order_relaxed);
  const long long now = tw_now_ms();
  char *old;
  {
    tw_guard lk(g_act_lock);
    old = a->path;
    a->path = copy;
    a->size = listing ? 0 : size;
    a->begun_ms = now;
    a->transfer = listing ? AT_LISTING : AT_FILE;
  }
  free(old);
}

void act_transfer_ended(act_session *a, int outcome, int why) {
  static constexpr int k_events[] = {AE_TRANSFER_DONE, AE_TRANSFER_ABORTED, AE_TRANSFER_CUT};
  act_event e;
  char *path;
  {
    tw_guard lk(g_act_lock);
    if (a->transfer == AT_NONE) return;
    e = session_event(a, k_events[outcome]);
    e.transfer = a->transfer;
    e.bytes = a->sent.load(std::memory_order_relaxed);
    e.ms = tw_now_ms() - a->begun_ms;
    e.why = why;
    a->transfer = AT_NONE;
    path = a->path;  // the event takes it over
    a->path = nullptr;
  }
  record(&e, path);
}

void act_session_ended(const act_session *a, int why) {
  act_event e;
  {
    tw_guard lk(g_act_lock);
    e = session_event(a, AE_SESSION_END);
  }
  e.why = why;
  record(&e, nullptr);
}

void act_server_started(void) {
  tw_guard lk(g_act_lock);
  g_last_end_ms = k_no_idle;
}

void act_stats_json(tw_buf *b, int events, bool running) {
  tw_guard lk(g_act_lock);
  const long long now = tw_now_ms();
  tw_buf_printf(b, ",\"idle_ms\":%lld,\"sessions\":[", idle_ms(running, now));
  for (const act_session *a = g_first; a; a = a->next) {
    if (a != g_first) tw_buf_str(b, ",");
    put_session(b, a, now);
  }
  tw_buf_str(b, "],\"recent\":[");
  // Events past the number kept now are let go here too, should the option
  // have been lowered since the last event.
  if (g_ring) drop_older(g_seq, events);
  bool first = true;
  const long long from = std::max(g_oldest, g_seq - events + 1);
  for (long long seq = from; g_ring && seq <= g_seq; seq++) {
    const act_event &e = g_ring[seq % ACT_EVENTS_MAX];
    if (e.seq != seq) continue;
    if (!first) tw_buf_str(b, ",");
    first = false;
    put_event(b, e);
  }
  tw_buf_str(b, "]");
}
