// The host-facing queries (version, last error, path normalisation, listing
// line, statistics), the per-thread kept result string, and the session
// simulator: a second transport of the session engine that reads a script
// and writes a text transcript instead of touching sockets.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "vidave_ftpcodes.h"
#include "vidave_internal.h"

// ===== Kept result string ===================================================

namespace {
// The string last handed to the host on each thread sits in a thread-specific
// slot whose destructor frees it when the thread ends, so hosts that call
// from short-lived threads lose nothing. The slot holds the pointer itself:
// a destructor may run after the thread's other thread-local storage is gone.
// thread_local objects with destructors are avoided on purpose: Android's C
// library lacks their support below API 23.
pthread_once_t g_out_once = PTHREAD_ONCE_INIT;
pthread_key_t g_out_key;
bool g_out_keyed = false;  // the slot exists; set once under g_out_once
// Holds the string instead where the system has no slot to spare; such a
// thread's last string is then lost when it ends.
thread_local char *g_out_spare = nullptr;

void make_out_key(void) { g_out_keyed = pthread_key_create(&g_out_key, free) == 0; }

// Unloading the library gives its slot back, so that loading it again and
// again cannot use up the system's slots; the strings of threads still alive
// then stay with the process.
__attribute__((destructor)) void drop_out_key(void) {
  if (g_out_keyed) pthread_key_delete(g_out_key);
}

// Keeps S for the calling thread and frees the string it replaces. Should
// the slot refuse S, its old string stays there and is freed later.
void replace_kept(char *s) {
  pthread_once(&g_out_once, make_out_key);
  free(g_out_spare);
  g_out_spare = nullptr;
  if (g_out_keyed) {
    void *old = pthread_getspecific(g_out_key);
    if (pthread_setspecific(g_out_key, s) == 0) {
      free(old);
      return;
    }
  }
  g_out_spare = s;
}
}  // namespace

const char *keep(tw_buf *b) {
  char *s = b->p;
  b->p = nullptr;
  b->n = 0;
  b->cap = 0;
  replace_kept(s);
  return s;
}

// Hands a finished text to the host: an untouched buffer becomes "", and a
// buffer that ran out of memory is released and reported instead.
static const char *keep_or_fail(tw_buf *b) {
  if (!b->p) tw_buf_put(b, "", 0);
  if (b->oom) {
    tw_buf_free(b);
    tw_set_error("out of memory");
    return nullptr;
  }
  return keep(b);
}

// ===== Small exports ========================================================

#ifndef VIDAVE_VERSION_TEXT
#error "the build passes the project version as VIDAVE_VERSION_TEXT"
#endif

const char *vidave_version(void) { return VIDAVE_VERSION_TEXT; }

const char *vidave_last_error(void) { return tw_error(); }

int vidave_vpath(const char *cwd, const char *arg, char *out, int cap) {
  if (!arg) return tw_fail(ER_INVALID, "vpath: NULL argument");
  return tw_vpath(cwd, arg, out, cap);
}

// ===== Listing line =========================================================

// Room for "/", a 255-byte name, "/" and a 4096-byte relative path.
enum { LL_PATH_CAP = 1 + TW_SEG_MAX + 1 + TW_PATH_MAX + 1 };

// True when the normalised path NORM names the root NAME or lies below it.
static bool stays_in_root(const char *norm, const char *name, size_t name_len) {
  const char *rest = norm + 1;
  if (strncmp(rest, name, name_len) != 0) return false;
  return rest[name_len] == '\0' || rest[name_len] == '/';
}

const char *vidave_list_line(const char *name, const char *relpath, int format) {
  if (!name || !*name || format < VF_LIST || format > VF_NAME || strchr(name, '/')) {
    tw_set_error("list_line: bad argument");
    return nullptr;
  }
  if (!relpath) relpath = "";
  size_t name_len = strlen(name);
  if (name_len > TW_SEG_MAX || strlen(relpath) > TW_PATH_MAX) {
    tw_set_error("list_line: path too long");
    return nullptr;
  }
  char joined[LL_PATH_CAP];
  snprintf(joined, sizeof joined, "/%s%s%s", name, *relpath ? "/" : "", relpath);
  char norm[TW_PATH_CAP];
  if (tw_vpath("/", joined, norm, sizeof norm) != 0) return nullptr;
  if (!stays_in_root(norm, name, name_len)) {
    tw_set_error("list_line: relpath leaves the root");
    return nullptr;
  }
  vent e{};
  if (vfs_entry(norm, &e) != 0) return nullptr;
  tw_opts o;
  tw_opts_get(&o);
  long long now = o.clock != 0 ? o.clock : tw_unix_now();
  tw_buf b{};
  vfs_fmt(&e, format, MF_ALL, now, &b);
  free(e.name);
  free(e.target);
  // Every line ends in CR LF; the host gets the bare line.
  if (!b.oom && b.n >= 2) tw_buf_cut(&b, b.n - 2);
  return keep_or_fail(&b);
}

// ===== Statistics ===========================================================

// The HTTP keys: the bound port (0 while not running), the connections
// served now, and the HTTP counters.
static void http_stats_json(tw_buf *b) {
  tw_buf_printf(b, ",\"http_port\":%d,\"http_clients\":%d", tw_http_port(), tw_http_client_count());
  for (int id = 0; id < static_cast<int>(std::size(k_http_stat_keys)); id++)
    tw_buf_printf(b, ",\"%s\":%lld", k_http_stat_keys[id], tw_http_stat_get(id));
}

const char *vidave_stats_json(void) {
  tw_buf b{};
  // One read gives both fields, so a stop or start between two reads
  // cannot show a running server without its port.
  int port = vidave_port();
  tw_buf_printf(&b, "{\"running\":%s,\"port\":%d,\"clients\":%d", port != 0 ? "true" : "false",
                port, vidave_client_count());
  for (int id = 0; id < static_cast<int>(std::size(k_stat_keys)); id++)
    tw_buf_printf(&b, ",\"%s\":%lld", k_stat_keys[id], tw_stat_get(id));
  tw_opts o;
  tw_opts_get(&o);
  if (o.tls != TLS_MODE_OFF) tls_stats_json(&b);
  if (o.http_port != 0) http_stats_json(&b);
  if (o.activity_events > 0) act_stats_json(&b, o.activity_events, port != 0);
  tw_buf_str(&b, "}");
  if (b.oom) {
    tw_buf_free(&b);
    return "{}";  // constant, not kept: the thread's earlier result stays valid
  }
  return keep(&b);
}

// ===== Simulator transport ==================================================

namespace {

constexpr char k_truncated[] = "[truncated]\n";
constexpr int k_first_pasv_port = 50000;
enum { SIM_HEAD_CAP = 96 };

sim_ctx *ctx_of(void *c) { return static_cast<sim_ctx *>(c); }

// Appends one piece to the transcript, dropping each CR that directly
// precedes an LF within the piece. The first piece that would pass the limit
// is replaced by the marker, and nothing is appended after it.
inline void sim_put(sim_ctx *x, const char *p, size_t n) {
  if (x->truncated) return;
  if (x->out.n + n > SIM_LIMIT) {
    tw_buf_str(&x->out, k_truncated);
    x->truncated = 1;
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i + 1 < n; i++) {
    if (p[i] == '\r' && p[i + 1] == '\n') {
      tw_buf_put(&x->out, p + start, i - start);
      start = i + 1;
    }
  }
  tw_buf_put(&x->out, p + start, n - start);
}

void sim_put_str(sim_ctx *x, const char *s) { sim_put(x, s, strlen(s)); }

int sim_ctrl_write(void *c, const char *buf, int len) {
  if (len > 0) sim_put(ctx_of(c), buf, static_cast<size_t>(len));
  return 0;
}

// Hands out the script bytes as they come; framing is the session's job.
int sim_ctrl_read(void *c, char *buf, int cap, int /*timeout_ms*/) {
  sim_ctx *x = ctx_of(c);
  size_t left = x->len - x->pos;
  size_t n = cap > 0 ? static_cast<size_t>(cap) : 0;
  if (n > left) n = left;
  if (n == 0) return 0;
  memcpy(buf, x->script + x->pos, n);
  x->pos += n;
  return static_cast<int>(n);
}

int sim_pasv(void *c, int /*epsv*/, char *ip_out, int cap, int *port) {
  sim_ctx *x = ctx_of(c);
  if (ip_out && cap > 0) snprintf(ip_out, static_cast<size_t>(cap), "%s", x->local);
  *port = x->next_port++;
  return 0;
}

int sim_active(void * /*c*/, const tw_ip * /*ip*/, int /*port*/) { return 0; }

int sim_data_open(void *c, int listing) {
  sim_ctx *x = ctx_of(c);
  tw_buf_cut(&x->data, 0);  // the storage stays for the next capture
  x->data_open = 1;
  x->listing = listing;
  x->hash = TW_FNV_BASIS;
  x->count = 0;
  return 0;
}

// Listings are captured up to the limit, one whole write at a time; file
// bytes only feed the count and the hash, so no content reaches the output.
int sim_data_write(void *c, const void *buf, int len, int /*watch_ctrl*/) {
  sim_ctx *x = ctx_of(c);
  if (len <= 0) return len;
  size_t n = static_cast<size_t>(len);
  if (x->listing) {
    if (x->data.n + n <= SIM_LIMIT) tw_buf_put(&x->data, buf, n);
  } else {
    x->hash = tw_fnv1a64(buf, n, x->hash);
    x->count += len;
  }
  return len;
}

void sim_data_close(void *c) {
  sim_ctx *x = ctx_of(c);
  if (!x->data_open) return;
  x->data_open = 0;
  char head[SIM_HEAD_CAP];
  if (x->listing) {
    snprintf(head, sizeof head, "[data %lu bytes]\n", static_cast<unsigned long>(x->data.n));
    sim_put_str(x, head);
    if (x->data.n > 0) sim_put(x, x->data.p, x->data.n);
  } else {
    snprintf(head, sizeof head, "[data %lld bytes fnv1a64=%016llx]\n", x->count, x->hash);
    sim_put_str(x, head);
  }
  tw_buf_cut(&x->data, 0);
}

// True for a PASS command line, whatever its letter case: its password must
// never reach the transcript.
bool is_pass_line(const char *line) {
  return tw_ncasecmp(line, "PASS", 4) == 0 && (line[4] == '\0' || line[4] == ' ');
}

void sim_log_cmd(void *c, const char *line) {
  sim_ctx *x = ctx_of(c);
  sim_put_str(x, "> ");
  sim_put_str(x, is_pass_line(line) ? "PASS ***" : line);
  sim_put_str(x, "\n");
}

constexpr sess_io k_sim_io_template = {
    nullptr,       sim_ctrl_write, sim_ctrl_read,  sim_pasv,    sim_active,
    sim_data_open, sim_data_write, sim_data_close, sim_log_cmd, nullptr,
};

// The simulated server address: loopback for loopback clients, otherwise a
// documentation address of the client's family.
void choose_local(const tw_ip *client, char *out, size_t cap) {
  bool v6 = client->fam == 6;
  const char *addr =
      tw_ip_is_loopback(client) ? (v6 ? "::1" : "127.0.0.1") : (v6 ? "2001:db8::1" : "192.0.2.1");
  snprintf(out, cap, "%s", addr);
}

// Runs the session over the context's script; the transcript collects in
// x->out. Fails only when the session record or the script copy cannot be
// allocated.
int run_session(sim_ctx *x, const tw_ip *client) {
  sess_io io = k_sim_io_template;
  io.ctx = x;
  sess *s = static_cast<sess *>(tw_calloc(1, sizeof(sess)));
  if (!s) return -1;
  sess_init(s, &io, client, x->local, client->fam == 6, 0);
  s->trace = 0;  // a simulation never writes to the standard error stream
  char *copy = nullptr;
  if (x->len > 0 && x->script[x->len - 1] != '\n') {
    copy = static_cast<char *>(tw_malloc(x->len + 2));
    if (!copy) {
      free(s);
      return -1;
    }
    memcpy(copy, x->script, x->len);
    copy[x->len] = '\n';
    copy[x->len + 1] = '\0';
    x->script = copy;
    x->len++;
  }
  sess_run(s);
  free(copy);
  free(s);
  return 0;
}

}  // namespace

const char *vidave_simulate(const char *script, const char *client_ip) {
  if (!script) {
    tw_set_error("simulate: NULL script");
    return nullptr;
  }
  if (!client_ip || !*client_ip) client_ip = "127.0.0.1";
  tw_ip client{};
  if (tw_ip_parse(client_ip, &client) != 0) {
    tw_set_error("simulate: %.64s is not an IP address", client_ip);
    return nullptr;
  }
  sim_ctx x{};
  x.script = script;
  x.len = strlen(script);
  x.next_port = k_first_pasv_port;
  choose_local(&client, x.local, sizeof x.local);
  if (!tw_client_allowed(&client)) {
    tw_stat_add(ST_REFUSED_ALLOW, 1);
    // Written like every reply, so the transcript shows it with LF alone.
    sim_put(&x, k_refused_allow_line.s, k_refused_allow_line.size());
    return keep_or_fail(&x.out);
  }
  int rc = run_session(&x, &client);
  // A capture that ran out of memory would leave a listing silently short,
  // so it fails the call just like the transcript itself running out.
  if (x.data.oom) x.out.oom = 1;
  tw_buf_free(&x.data);
  if (rc != 0) {
    tw_buf_free(&x.out);
    tw_set_error("out of memory");
    return nullptr;
  }
  return keep_or_fail(&x.out);
}
