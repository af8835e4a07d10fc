// The session engine: one FTP control session driven over a sess_io
// transport. It frames command lines, dispatches verbs, keeps the login and
// data set-up state, and runs downloads and listings. Only sess_init and
// sess_run are visible outside this file; the engine never touches a socket.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "vidave_ftpcodes.h"
#include "vidave_internal.h"

namespace {

// While the input buffer holds fewer bytes than this, a transfer watches the
// control connection: room for at least two more bytes is left to read into.
constexpr int k_watch_limit = SESS_IN_CAP - 1;
constexpr int k_verb_max = 7;
// Active targets on lower ports are refused: only the client's own
// unprivileged ports can be reached (bounce protection).
constexpr int k_first_unreserved_port = 1024;
// A transport that sends from the file itself is handed up to this many
// pieces per call; they are still counted one by one. The longer the run the
// kernel may take at once, the larger the segments it builds, which costs
// the server less CPU per byte across a link (bench/README.md has the
// figures).
constexpr int k_direct_span = 256 * SESS_FILE_PIECE;
// A listing is handed to the data connection once more than this is pending.
constexpr size_t k_list_flush = 65535;
constexpr int k_probe_max = 15;
constexpr int k_pwd_quoted = 2 * TW_PATH_MAX;  // a longest path with every byte a doubled quote

// ----- Fixed texts and tables ------------------------------------------------

struct write_verb {
  const char *verb;
  int code;
};

// Commands that would change storage; refused before and after login.
constexpr write_verb k_write_verbs[] = {
    {"STOR", FTP_NAME_NOT_ALLOWED}, {"STOU", FTP_NAME_NOT_ALLOWED}, {"APPE", FTP_NAME_NOT_ALLOWED},
    {"DELE", FTP_UNAVAILABLE},      {"RNFR", FTP_UNAVAILABLE},      {"RNTO", FTP_UNAVAILABLE},
    {"MKD", FTP_UNAVAILABLE},       {"XMKD", FTP_UNAVAILABLE},      {"RMD", FTP_UNAVAILABLE},
    {"XRMD", FTP_UNAVAILABLE},      {"SITE", FTP_UNAVAILABLE},      {"CHMOD", FTP_UNAVAILABLE},
    {"MFMT", FTP_UNAVAILABLE},      {"MFCT", FTP_UNAVAILABLE},      {"MFF", FTP_UNAVAILABLE},
    {"SMNT", FTP_UNAVAILABLE},
};
static_assert(std::size(k_write_verbs) == 16);

// The only verbs a session accepts before a successful login.
constexpr const char *k_prelogin_verbs[] = {
    "USER", "PASS", "ACCT", "QUIT", "SYST", "FEAT", "OPTS",
    "NOOP", "HELP", "AUTH", "PBSZ", "PROT", "CCC",
};
static_assert(std::size(k_prelogin_verbs) == 13);

// MLST fact names; entry i stands for the fact bit 1 << i.
constexpr const char *k_mlst_facts[] = {"type", "size", "modify", "perm", "unique"};
static_assert(std::size(k_mlst_facts) == 5 && (1 << std::size(k_mlst_facts)) - 1 == MF_ALL);
static_assert(MF_TYPE == 1 && MF_SIZE == 2 && MF_MODIFY == 4 && MF_PERM == 8 && MF_UNIQUE == 16);

// The FEAT reply, with AUTH_LINE and PROT_LINES where TLS is offered.
#define FEAT_REPLY(AUTH_LINE, PROT_LINES)                          \
  "211-Features:\r\n" AUTH_LINE                                    \
  " EPSV\r\n MDTM\r\n MLST type*;size*;modify*;perm*;unique*;\r\n" \
  " PASV\r\n" PROT_LINES " REST STREAM\r\n SIZE\r\n TVFS\r\n UTF8\r\n211 End\r\n"
constexpr char k_feat[] = FEAT_REPLY("", "");
constexpr char k_feat_tls[] = FEAT_REPLY(" AUTH TLS\r\n", " PBSZ\r\n PROT\r\n");
#undef FEAT_REPLY
static_assert(sizeof k_feat - 1 == 122);

constexpr char k_help[] =
    "214-The following commands are recognized:\r\n"
    " ABOR ACCT ALLO CDUP CWD  EPRT EPSV FEAT HELP LIST MDTM MLSD MLST MODE NLST NOOP\r\n"
    " OPTS PASS PASV PORT PWD  QUIT REST RETR SIZE STAT STRU SYST TYPE USER XCUP XCWD XPWD\r\n"
    "214 Help OK. This server is read-only.\r\n";
static_assert(sizeof k_help - 1 == 253);

constexpr char k_aborted_text[] = "Connection closed; transfer aborted.";

// ----- Transport calls -------------------------------------------------------

// The session's calls into its transport, one per entry of the sess_io table
// (contracts there).
inline int io_ctrl_write(const sess *s, const char *buf, int len) {
  return s->io->ctrl_write(s->io->ctx, buf, len);
}
inline int io_ctrl_read(const sess *s, char *buf, int cap, int timeout_ms) {
  return s->io->ctrl_read(s->io->ctx, buf, cap, timeout_ms);
}
inline int io_pasv(const sess *s, int epsv, char *ip_out, int cap, int *port_out) {
  return s->io->pasv(s->io->ctx, epsv, ip_out, cap, port_out);
}
inline int io_active(const sess *s, const tw_ip *ip, int port) {
  return s->io->active(s->io->ctx, ip, port);
}
inline int io_data_open(const sess *s, int listing) {
  return s->io->data_open(s->io->ctx, listing);
}
inline int io_data_write(const sess *s, const void *buf, int len, int watch_ctrl) {
  return s->io->data_write(s->io->ctx, buf, len, watch_ctrl);
}
inline int io_data_send_file(const sess *s, const fs_file *f, long long off, int len,
                             int watch_ctrl) {
  return s->io->data_send_file(s->io->ctx, f, off, len, watch_ctrl);
}
inline void io_data_close(const sess *s) { s->io->data_close(s->io->ctx); }
inline int io_start_tls(const sess *s, int step) { return s->io->start_tls(s->io->ctx, step); }
// The command log is optional; without one this does nothing.
inline void io_log_cmd(const sess *s, const char *line) {
  if (s->io->log_cmd) s->io->log_cmd(s->io->ctx, line);
}
// So is the note operation; the note_ calls tell it one sess_note each.
inline void io_note(const sess *s, const sess_note &n) {
  if (s->io->note) s->io->note(s->io->ctx, &n);
}
inline void note_what(const sess *s, int what) {
  sess_note n{};
  n.what = what;
  io_note(s, n);
}
inline void note_outcome(const sess *s, int what, int outcome) {
  sess_note n{};
  n.what = what;
  n.outcome = outcome;
  io_note(s, n);
}
// The data connection took N more bytes.
inline void note_sent(const sess *s, int n) {
  sess_note note{};
  note.what = SN_TRANSFER_SENT;
  note.bytes = n;
  io_note(s, note);
}
// A transfer of PATH (SIZE bytes for a file) has its data connection.
inline void note_begun(const sess *s, bool listing, const char *path, long long size) {
  sess_note note{};
  note.what = SN_TRANSFER_BEGUN;
  note.listing = listing;
  note.path = path;
  note.size = size;
  io_note(s, note);
}

// ----- Replies and the trace ---------------------------------------------------

// Telnet's "interpret as command" byte. The control connection speaks
// Telnet, so every reply carries a 0xFF of its text (a byte of a name) as
// two: sent alone, the client would read it as the start of a command.
constexpr char k_iac = '\xff';

// Doubles each 0xFF among the first N bytes of P in place, keeping only as
// many leading bytes as fit in LIMIT once doubled, so that a pair is never
// cut in two; returns the new length. P has room for LIMIT bytes.
size_t double_iac(char *p, size_t n, size_t limit) {
  size_t keep = 0, wire = 0;
  for (; keep < n; keep++) {
    const size_t w = p[keep] == k_iac ? 2 : 1;
    if (wire + w > limit) break;
    wire += w;
  }
  for (size_t from = keep, to = wire; from > 0;) {
    const char c = p[--from];
    p[--to] = c;
    if (c == k_iac) p[--to] = c;
  }
  return wire;
}

// Doubles each 0xFF of B; sets B->oom when B cannot grow for it.
void double_iac(tw_buf *b) {
  const size_t n = b->n;
  const size_t more = static_cast<size_t>(std::count(b->p, b->p + n, k_iac));
  for (size_t i = 0; i < more; i++) tw_buf_put(b, &k_iac, 1);
  if (more > 0 && !b->oom) double_iac(b->p, n, n + more);
}

// A session that has not logged in ends once the login limit has passed since
// its greeting, whatever it sent meanwhile: the loop tests it before every
// wait for input, and the transport ends a control write or a handshake
// there, so that clients that never log in cannot hold the client limit's
// slots for longer than that.
bool login_expired(const sess *s) {
  return !s->logged_in && tw_now_ms() - static_cast<long long>(s->greeted_ms) >
                              static_cast<long long>(s->o.login_timeout_ms);
}

// The control connection has failed. Once the login limit has passed, the
// limit ended it: that is counted as the loop counts the limit, without the
// 421, which the connection can no longer carry.
void ctrl_failed(sess *s) {
  if (login_expired(s)) tw_stat_add(ST_IDLE_TIMEOUTS, 1);
  s->quit = QT_BROKEN;
}

// Sends bytes unchanged in one control write, unless the channel is broken.
void send_raw(sess *s, const char *p, size_t n) {
  if (s->quit == QT_BROKEN) return;
  if (io_ctrl_write(s, p, static_cast<int>(n)) != 0) ctrl_failed(s);
}

// Sends one reply line: code, blank, text with each 0xFF doubled, cut to fit
// SESS_REPLY_TEXT bytes, CR LF.
void vreply(sess *s, int code, const char *fmt, va_list ap) {
  char line[SESS_REPLY_CAP];
  int len = snprintf(line, sizeof line, "%03d ", code);
  int text = vsnprintf(line + len, static_cast<size_t>(SESS_REPLY_TEXT - len + 1), fmt, ap);
  if (text > 0) len += text;
  if (len > SESS_REPLY_TEXT) len = SESS_REPLY_TEXT;
  if (s->trace) fprintf(stderr, "[vidave %d] < %.*s\n", s->id, len, line);
  len = static_cast<int>(double_iac(line, static_cast<size_t>(len), SESS_REPLY_TEXT));
  line[len] = '\r';
  line[len + 1] = '\n';
  send_raw(s, line, static_cast<size_t>(len) + 2);
}

void reply(sess *s, int code, const char *fmt, ...) TW_PRINTF(3, 4);

void reply(sess *s, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreply(s, code, fmt, ap);
  va_end(ap);
}

// Discards any prepared data set-up or open data connection.
void reset_data(sess *s) {
  if (s->data_mode != DM_NONE) io_data_close(s);
  s->data_mode = DM_NONE;
}

// ----- Input buffer and line framing -------------------------------------------

// Removes N bytes at FROM from the input buffer; the bytes after them move down.
void drop_input(sess *s, int from, int n) {
  memmove(s->in + from, s->in + from + n, static_cast<size_t>(s->in_len - from - n));
  s->in_len -= n;
}

// Results of take_line besides a line's length.
enum {
  LINE_NONE = -1,      // no complete line is buffered
  LINE_TOO_LONG = -2,  // the line did not fit, or its head was dropped
};

// Takes the first complete line out of the input buffer into OUT (telnet
// commands removed, terminated). Returns its length, LINE_NONE or
// LINE_TOO_LONG.
int take_line(sess *s, char *out, int cap) {
  const char *lf = static_cast<const char *>(memchr(s->in, '\n', static_cast<size_t>(s->in_len)));
  if (!lf) return LINE_NONE;
  int end = static_cast<int>(lf - s->in);
  int n = (end > 0 && s->in[end - 1] == '\r') ? end - 1 : end;
  int result = LINE_TOO_LONG;
  if (s->discarding) {
    s->discarding = 0;
  } else if (n <= cap - 1) {
    memcpy(out, s->in, static_cast<size_t>(n));
    result = n;
  }
  drop_input(s, 0, end + 1);
  if (result < 0) return result;
  result = tw_telnet_clean(out, result);
  out[result] = 0;
  return result;
}

// Reads more control input into the free end of the buffer. A full buffer
// without a line end is thrown away, and the rest of that line is dropped.
int fill_in(sess *s, int timeout_ms) {
  int room = SESS_IN_CAP - s->in_len;
  if (room == 0) {
    s->in_len = 0;
    s->discarding = 1;
    room = SESS_IN_CAP;
  }
  int got = io_ctrl_read(s, s->in + s->in_len, room, timeout_ms);
  if (got > 0) s->in_len += got;
  return got;
}

// ----- Paths -----------------------------------------------------------------

// Normalises a client path against the current folder and resolves it,
// keeping the end of the walk in *END when END is not null. On failure the
// last error text holds the client's 550 text.
int resolve_arg(sess *s, const char *arg, char *vpath, vres *r, fs_found *end = nullptr) {
  if (tw_vpath(s->cwd, arg, vpath, TW_PATH_CAP) != 0) {
    tw_stat_add(ST_PATH_REFUSED, 1);
    return -1;
  }
  return (end ? vfs_resolve_found(vpath, r, end) : vfs_resolve(vpath, r)) == 0 ? 0 : -1;
}

void reply_error(sess *s) { reply(s, FTP_UNAVAILABLE, "%s", tw_error()); }

// resolve_arg for RETR and the listings: on failure the prepared data set-up
// is discarded and the 550 reply sent, since the transfer cannot happen.
int resolve_transfer_arg(sess *s, const char *arg, char *vpath, vres *r, fs_found *end) {
  if (resolve_arg(s, arg, vpath, r, end) == 0) return 0;
  reset_data(s);
  reply_error(s);
  return -1;
}

long long now_unix(const sess *s) { return s->o.clock != 0 ? s->o.clock : tw_unix_now(); }

// The argument after any leading option words ("-la sub" gives "sub").
const char *skip_list_opts(const char *arg) {
  if (!arg) return "";
  while (*arg == '-') {
    const char *blank = strchr(arg, ' ');
    if (!blank) return "";
    while (*blank == ' ') blank++;
    arg = blank;
  }
  return arg;
}

// ----- Login and session state -------------------------------------------------

int write_verb_code(const char *verb) {
  for (const write_verb &w : k_write_verbs)
    if (strcmp(w.verb, verb) == 0) return w.code;
  return 0;
}

int allowed_before_login(const char *v) {
  for (const char *p : k_prelogin_verbs)
    if (strcmp(p, v) == 0) return 1;
  return 0;
}

// TLS is offered: the option is on and the transport can protect.
bool tls_offered(const sess *s) { return s->o.tls != TLS_MODE_OFF && s->io->start_tls; }

// With tls=required a login waits for the protected control connection;
// true after the refusal was sent.
bool refuse_clear_login(sess *s) {
  if (s->o.tls != TLS_MODE_REQUIRED || s->tls_ctrl) return false;
  reply(s, FTP_NOT_LOGGED_IN, "This server requires TLS: use AUTH TLS before USER and PASS.");
  return true;
}

void do_user(sess *s, const char *arg) {
  if (refuse_clear_login(s)) return;
  size_t n = strlen(arg);
  if (n == 0 || n > TW_USER_MAX) {
    reply(s, FTP_BAD_ARGUMENT, "USER needs a name.");
    return;
  }
  if (s->logged_in) {
    bool same = strcmp(arg, s->user) == 0 ||
                (s->anon && (tw_casecmp(arg, "anonymous") == 0 || tw_casecmp(arg, "ftp") == 0));
    if (same)
      reply(s, FTP_LOGIN_OK, "Already logged in.");
    else
      reply(s, FTP_NOT_LOGGED_IN, "Cannot change user.");
    return;
  }
  memcpy(s->user, arg, n + 1);
  s->user_given = 1;
  reply(s, FTP_NEED_PASSWORD, "Please specify the password.");
}

void do_pass(sess *s, const char *arg) {
  if (refuse_clear_login(s)) return;
  if (s->logged_in) {
    reply(s, FTP_LOGIN_OK, "Already logged in.");
    return;
  }
  if (!s->user_given) {
    reply(s, FTP_BAD_SEQUENCE, "Login with USER first.");
    return;
  }
  int anon = 0;
  if (strlen(arg) <= TW_PASS_MAX && tw_check_login(s->user, arg, &anon)) {
    s->logged_in = 1;
    s->anon = anon;
    tw_stat_add(ST_LOGIN_OK, 1);
    note_what(s, SN_LOGIN);
    reply(s, FTP_LOGIN_OK, "Login successful (read-only).");
    return;
  }
  s->user_given = 0;
  s->fails++;
  tw_stat_add(ST_LOGIN_FAILED, 1);
  note_what(s, SN_LOGIN_FAILED);
  if (s->fails >= s->o.max_login_failures) {
    reply(s, FTP_CLOSING, "Too many failed logins; closing.");
    s->quit = QT_CLOSING;
  } else {
    reply(s, FTP_NOT_LOGGED_IN, "Login incorrect.");
  }
}

void do_feat(sess *s) {
  if (s->trace) fprintf(stderr, "[vidave %d] < 211 (FEAT)\n", s->id);
  if (tls_offered(s))
    send_raw(s, k_feat_tls, sizeof k_feat_tls - 1);
  else
    send_raw(s, k_feat, sizeof k_feat - 1);
}

void do_help(sess *s) { send_raw(s, k_help, sizeof k_help - 1); }

// AUTH TLS (or TLS-C): the 234, then the handshake. Every byte the client
// sent before the reply is dropped unread, so that nothing injected in the
// clear runs as a command of the protected session.
void do_auth(sess *s, const char *arg) {
  if (s->tls_ctrl) {
    reply(s, FTP_BAD_SEQUENCE, "TLS is already on.");
    return;
  }
  if (tw_casecmp(arg, "TLS") != 0 && tw_casecmp(arg, "TLS-C") != 0) {
    reply(s, FTP_BAD_PARAMETER, "AUTH TLS only.");
    return;
  }
  reply(s, FTP_AUTH_OK, "AUTH TLS OK.");
  s->in_len = 0;
  s->discarding = 0;
  if (s->quit == QT_BROKEN) return;
  if (io_start_tls(s, TLS_STEP_CONTROL) != 0) {
    ctrl_failed(s);
    return;
  }
  s->tls_ctrl = 1;
}

void do_pbsz(sess *s, const char *arg) {
  long long size;
  if (!s->tls_ctrl) {
    reply(s, FTP_BAD_SEQUENCE, "PBSZ needs AUTH TLS first.");
  } else if (tw_parse_offset(arg, &size) != 0) {
    reply(s, FTP_BAD_ARGUMENT, "PBSZ needs a decimal size.");
  } else {
    s->tls_pbsz = 1;
    reply(s, FTP_OK, "PBSZ=0");
  }
}

void do_prot(sess *s, const char *arg) {
  if (!s->tls_pbsz) {
    reply(s, FTP_BAD_SEQUENCE, "PROT needs PBSZ first.");
  } else if (tw_casecmp(arg, "P") == 0 || tw_casecmp(arg, "C") == 0) {
    s->tls_private = tw_casecmp(arg, "P") == 0;
    reply(s, FTP_OK, "PROT now %s.", s->tls_private ? "Private" : "Clear");
  } else if (tw_casecmp(arg, "S") == 0 || tw_casecmp(arg, "E") == 0) {
    reply(s, FTP_PROT_UNSUPPORTED, "PROT %s not supported; use P or C.", arg);
  } else {
    reply(s, FTP_BAD_PARAMETER, "PROT: P or C.");
  }
}

// AUTH, PBSZ, PROT and CCC. Without TLS their answer is the fixed refusal;
// with the option on over a transport that cannot protect, a refusal that
// says so.
void do_tls_verb(sess *s, const char *verb, const char *arg) {
  if (s->o.tls == TLS_MODE_OFF) {
    reply(s, FTP_NOT_IMPLEMENTED, "%s not implemented (no TLS in this build).", verb);
  } else if (!s->io->start_tls) {
    reply(s, FTP_NOT_IMPLEMENTED, "%s not implemented (this connection has no TLS).", verb);
  } else if (strcmp(verb, "AUTH") == 0) {
    do_auth(s, arg);
  } else if (strcmp(verb, "PBSZ") == 0) {
    do_pbsz(s, arg);
  } else if (strcmp(verb, "PROT") == 0) {
    do_prot(s, arg);
  } else {
    reply(s, FTP_PROT_DENIED, "CCC refused: the control connection stays protected.");
  }
}

// True when ARG starts with the four-letter WORD (any case) followed by its
// end or a blank; *value is then the text after that blank.
bool opts_word(const char *arg, const char *word, const char **value) {
  if (tw_ncasecmp(arg, word, 4) != 0 || (arg[4] != 0 && arg[4] != ' ')) return false;
  *value = arg[4] ? arg + 5 : arg + 4;
  return true;
}

int mlst_fact_bit(std::string_view piece) {
  for (size_t i = 0; i < std::size(k_mlst_facts); i++) {
    std::string_view name = k_mlst_facts[i];
    if (piece.size() == name.size() && tw_ncasecmp(piece.data(), name.data(), name.size()) == 0)
      return 1 << i;
  }
  return 0;
}

void do_opts_mlst(sess *s, std::string_view list) {
  int mask = 0;
  while (!list.empty()) {
    size_t semi = list.find(';');
    mask |= mlst_fact_bit(list.substr(0, semi));
    list.remove_prefix(semi == std::string_view::npos ? list.size() : semi + 1);
  }
  s->mlst_mask = mask;
  char names[sizeof "type;size;modify;perm;unique;"] = "";  // every fact chosen
  size_t used = 0;
  for (size_t i = 0; i < std::size(k_mlst_facts); i++)
    if (mask & (1 << i))
      used +=
          static_cast<size_t>(snprintf(names + used, sizeof names - used, "%s;", k_mlst_facts[i]));
  reply(s, FTP_OK, "MLST OPTS %s", names);
}

void do_opts(sess *s, const char *arg) {
  const char *value;
  if (opts_word(arg, "UTF8", &value)) {
    if (!*value || tw_casecmp(value, "ON") == 0 || tw_casecmp(value, "OFF") == 0)
      reply(s, FTP_OK, "Always in UTF8 mode.");
    else
      reply(s, FTP_BAD_ARGUMENT, "OPTS UTF8: ON or OFF.");
  } else if (opts_word(arg, "MLST", &value)) {
    do_opts_mlst(s, value);
  } else {
    reply(s, FTP_BAD_ARGUMENT, "Option not understood.");
  }
}

void do_type(sess *s, const char *arg) {
  if (tw_casecmp(arg, "I") == 0 || tw_casecmp(arg, "L 8") == 0) {
    s->type_ascii = 0;
    reply(s, FTP_OK, "Switching to Binary mode.");
  } else if (tw_casecmp(arg, "A") == 0 || tw_casecmp(arg, "A N") == 0) {
    s->type_ascii = 1;
    reply(s, FTP_OK, "Switching to ASCII mode.");
  } else {
    reply(s, FTP_BAD_PARAMETER, "Type not supported.");
  }
}

void do_mode(sess *s, const char *arg) {
  if (tw_casecmp(arg, "S") == 0)
    reply(s, FTP_OK, "Mode set to S.");
  else
    reply(s, FTP_BAD_PARAMETER, "Only MODE S is supported.");
}

void do_stru(sess *s, const char *arg) {
  if (tw_casecmp(arg, "F") == 0)
    reply(s, FTP_OK, "Structure set to F.");
  else
    reply(s, FTP_BAD_PARAMETER, "Only STRU F is supported.");
}

void do_rest(sess *s, const char *arg) {
  long long off;
  if (tw_parse_offset(arg, &off) != 0) {
    reply(s, FTP_BAD_ARGUMENT, "REST needs a decimal offset.");
    return;
  }
  s->rest = off;
  reply(s, FTP_PENDING, "Restart position accepted (%lld).", off);
}

void do_quit(sess *s) {
  reply(s, FTP_GOODBYE, "Goodbye.");
  s->quit = QT_CLOSING;
}

void do_abor_idle(sess *s) {
  reset_data(s);
  reply(s, FTP_NO_TRANSFER, "No transfer to abort.");
}

// ----- Navigation and file facts ---------------------------------------------

void do_pwd(sess *s) {
  char quoted[k_pwd_quoted + 2];
  int o = 0;
  for (const char *p = s->cwd; *p && o < k_pwd_quoted; p++) {
    quoted[o++] = *p;
    if (*p == '"' && o < k_pwd_quoted) quoted[o++] = '"';
  }
  quoted[o] = 0;
  reply(s, FTP_PATHNAME, "\"%s\" is the current directory", quoted);
}

void change_dir(sess *s, const char *target) {
  char vpath[TW_PATH_CAP];
  vres r;
  if (resolve_arg(s, target, vpath, &r) != 0) {
    reply_error(s);
  } else if (r.kind == VK_FILE) {
    reply(s, FTP_UNAVAILABLE, "Not a directory.");
  } else {
    memcpy(s->cwd, vpath, strlen(vpath) + 1);
    reply(s, FTP_FILE_ACTION_OK, "Directory successfully changed.");
  }
}

void do_cwd(sess *s, const char *arg) {
  if (!*arg)
    reply(s, FTP_BAD_ARGUMENT, "CWD needs a path.");
  else
    change_dir(s, arg);
}

// SIZE and MDTM: facts of one entry on the control connection.
void do_file_fact(sess *s, const char *verb, const char *arg) {
  if (!*arg) {
    reply(s, FTP_BAD_ARGUMENT, "%s needs a file name.", verb);
    return;
  }
  char vpath[TW_PATH_CAP];
  vres r;
  if (resolve_arg(s, arg, vpath, &r) != 0) {
    reply_error(s);
    return;
  }
  bool size = strcmp(verb, "SIZE") == 0;
  if (r.kind == VK_VROOT || (size && r.kind != VK_FILE)) {
    reply(s, FTP_UNAVAILABLE, "Not a regular file.");
  } else if (size) {
    reply(s, FTP_FILE_STATUS, "%lld", static_cast<long long>(r.st.size));
  } else {
    char t[TW_TIME_TEXT];
    tw_fmt_mdtm(r.st.mtime, t);
    reply(s, FTP_FILE_STATUS, "%s", t);
  }
}

// ----- Data set-up ----------------------------------------------------------------

void do_pasv(sess *s, int epsv, const char *arg) {
  if (epsv && *arg) {
    if (tw_casecmp(arg, "ALL") == 0) {
      s->epsv_all = 1;
      reply(s, FTP_OK, "EPSV ALL ok.");
      return;
    }
    int proto = s->control_v6 ? 2 : 1;
    if (strcmp(arg, proto == 2 ? "2" : "1") != 0) {
      reply(s, FTP_BAD_PROTOCOL, "Network protocol not supported, use (%d)", proto);
      return;
    }
  }
  if (!epsv && s->epsv_all) {
    reply(s, FTP_BAD_SEQUENCE, "PASV refused after EPSV ALL.");
    return;
  }
  if (!epsv && s->control_v6) {
    reply(s, FTP_NO_DATA_CONN, "Use EPSV with IPv6.");
    return;
  }
  reset_data(s);
  char ip[TW_IP_TEXT] = "";
  int port = 0;
  if (io_pasv(s, epsv, ip, sizeof ip, &port) != 0) {
    reply(s, FTP_NO_DATA_CONN, "No free passive port.");
    return;
  }
  ip[sizeof ip - 1] = 0;
  s->data_mode = DM_PASSIVE;
  const char *announced = (s->o.pasv_address[0] && !s->peer_loopback) ? s->o.pasv_address : ip;
  if (epsv) {
    reply(s, FTP_EXT_PASSIVE, "Entering Extended Passive Mode (|||%d|)", port);
    return;
  }
  tw_ip a;
  if (tw_ip_parse(announced, &a) != 0 || a.fam != 4) {
    reset_data(s);
    reply(s, FTP_NO_DATA_CONN, "Use EPSV.");
    return;
  }
  reply(s, FTP_PASSIVE, "Entering Passive Mode (%u,%u,%u,%u,%d,%d).", a.a[0], a.a[1], a.a[2],
        a.a[3], port / 256, port % 256);
}

void do_active(sess *s, int eprt, const char *arg) {
  const char *name = eprt ? "EPRT" : "PORT";
  if (!s->o.active) {
    reply(s, FTP_NOT_IMPLEMENTED, "Active mode is disabled; use PASV or EPSV.");
    return;
  }
  if (s->epsv_all) {
    reply(s, FTP_BAD_SEQUENCE, "%s refused after EPSV ALL.", name);
    return;
  }
  tw_ip ip;
  int port = 0;
  if ((eprt ? tw_parse_eprt(arg, &ip, &port) : tw_parse_port(arg, &ip, &port)) != 0) {
    reply(s, FTP_BAD_ARGUMENT, "Syntax error in %s argument.", name);
    return;
  }
  if (!tw_ip_equal(&ip, &s->peer) || port < k_first_unreserved_port) {
    tw_stat_add(ST_BOUNCE_REFUSED, 1);
    reply(s, FTP_BAD_PARAMETER,
          "Refused: active address must be your own (FTP bounce protection).");
    return;
  }
  reset_data(s);
  if (io_active(s, &ip, port) != 0) {
    reply(s, FTP_NO_DATA_CONN, "Cannot use that address.");
    return;
  }
  s->data_mode = DM_ACTIVE;
  reply(s, FTP_OK, "%s command successful.", name);
}

// Establishes the prepared data connection; -1 after a reply saying why not.
int open_data(sess *s, int listing) {
  if (s->data_mode == DM_NONE) {
    reply(s, FTP_NO_DATA_CONN, "Use PASV or EPSV first.");
    return -1;
  }
  if (s->o.tls == TLS_MODE_REQUIRED && !s->tls_private) {
    reset_data(s);
    reply(s, FTP_DATA_PROT_NEEDED, "Data connections must be protected: use PBSZ 0 and PROT P.");
    return -1;
  }
  if (io_data_open(s, listing) != 0) {
    io_data_close(s);
    s->data_mode = DM_NONE;
    reply(s, FTP_NO_DATA_CONN, "Failed to establish data connection.");
    return -1;
  }
  return 0;
}

// True when the LEN bytes of one control line read ABOR once telnet command
// bytes and CRs are left out and letters are folded to upper case.
bool probe_is_abor(const char *p, int len) {
  char probe[k_probe_max + 1];
  int n = 0;
  for (int i = 0; i < len && n < k_probe_max; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0xF0 || c == '\r') continue;
    probe[n++] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return std::string_view(probe, static_cast<size_t>(n)) == "ABOR";
}

// Reads waiting control input without blocking and takes out the first ABOR
// line. 1 ABOR found, 0 none, -1 the control connection is gone. Every other
// line stays buffered for the session loop.
int poll_abort(sess *s) {
  if (s->in_len >= k_watch_limit) return 0;
  int got = fill_in(s, 0);
  if (got == 0 || (got < 0 && got != SESS_TIMED_OUT)) return -1;
  int start = 0;
  for (int i = 0; i < s->in_len; i++) {
    if (s->in[i] != '\n') continue;
    if (probe_is_abor(s->in + start, i - start)) {
      drop_input(s, start, i + 1 - start);
      return 1;
    }
    start = i + 1;
  }
  return 0;
}

// Whether the next data write watches the control connection: only while
// the input buffer has room for at least two more bytes.
int watch_ctrl(const sess *s) { return s->in_len < k_watch_limit; }

// What a transfer does after a data write that took no bytes.
enum stall_result {
  SW_WRITE_AGAIN,  // the control input held no ABOR: write again
  SW_ABORTED,      // ABOR seen (*aborted set)
  SW_FAILED,       // the transfer has failed
};

// Acts on a data write that took no bytes (result TOOK, made with WATCH).
stall_result after_stalled_write(sess *s, int took, int watch, int *aborted) {
  if (took != SESS_CTRL_WAITING || !watch) return SW_FAILED;
  int found = poll_abort(s);
  if (found == 1) {
    *aborted = 1;
    return SW_ABORTED;
  }
  if (found < 0) {
    s->quit = QT_BROKEN;
    return SW_FAILED;
  }
  return SW_WRITE_AGAIN;
}

// Sends LEN bytes on the data connection while watching for ABOR. 0 all sent,
// 1 ABOR seen (*aborted set), -1 failed.
int data_send(sess *s, const char *buf, int len, int *aborted) {
  while (len > 0) {
    int watch = watch_ctrl(s);
    int took = io_data_write(s, buf, len, watch);
    if (took > 0) {
      note_sent(s, took);
      buf += took;
      len -= took;
      continue;
    }
    stall_result r = after_stalled_write(s, took, watch, aborted);
    if (r != SW_WRITE_AGAIN) return r == SW_ABORTED ? 1 : -1;
  }
  return 0;
}

void finish_aborted(sess *s) {
  io_data_close(s);
  s->data_mode = DM_NONE;
  tw_stat_add(ST_ABORTS, 1);
  reply(s, FTP_TRANSFER_ABORTED, "%s", k_aborted_text);
  reply(s, FTP_TRANSFER_DONE, "ABOR successful.");
}

void finish_broken(sess *s) {
  io_data_close(s);
  s->data_mode = DM_NONE;
  reply(s, FTP_TRANSFER_ABORTED, "%s", k_aborted_text);
}

// After the 150, turns the data connection to TLS when PROT P is set. True
// when the transfer goes on; else the connection is closed and the 425 sent.
bool protect_data(sess *s) {
  if (!s->tls_private) return true;
  int r = io_start_tls(s, TLS_STEP_DATA);
  if (r == 0) return true;
  io_data_close(s);
  s->data_mode = DM_NONE;
  if (r == TLS_NOT_RESUMED)
    reply(s, FTP_NO_DATA_CONN,
          "The data connection must resume the control connection's TLS session.");
  else
    reply(s, FTP_NO_DATA_CONN, "TLS handshake on the data connection failed.");
  return false;
}

// A protected data connection is complete only once its close_notify went out.
bool end_data_tls(sess *s) { return !s->tls_private || io_start_tls(s, TLS_STEP_DATA_END) == 0; }

// Ends a transfer that opened its data connection, with the final reply.
// The note goes out while the data connection is still open, so that the
// transport can tell what cut it.
void end_transfer(sess *s, int aborted, bool complete, int counter, const char *done) {
  const int outcome = aborted ? TR_ABORTED : complete && end_data_tls(s) ? TR_DONE : TR_CUT;
  note_outcome(s, SN_TRANSFER_ENDED, outcome);
  if (outcome == TR_ABORTED) {
    finish_aborted(s);
  } else if (outcome == TR_CUT) {
    finish_broken(s);
  } else {
    io_data_close(s);
    s->data_mode = DM_NONE;
    tw_stat_add(counter, 1);
    reply(s, FTP_TRANSFER_DONE, "%s", done);
  }
}

// ----- Downloads ----------------------------------------------------------------

const char *last_segment(const char *vpath) { return strrchr(vpath, '/') + 1; }

// How a span sent from the file itself ended; *done tells how far it got.
enum span_result {
  SP_WHOLE,         // all k_direct_span bytes were taken
  SP_FILE_ENDED,    // the file ended after *done bytes
  SP_STOPPED,       // the transfer failed, or ABOR was seen (*aborted set)
  SP_COPY_INSTEAD,  // the transport cannot send this file; nothing went out
};

// The transport sends up to k_direct_span bytes of F at OFF from the file
// itself; *done receives how many it took.
span_result send_span_direct(sess *s, const fs_file *f, long long off, int *done, int *aborted) {
  *done = 0;
  while (*done < k_direct_span) {
    int watch = watch_ctrl(s);
    int took = io_data_send_file(s, f, off + *done, k_direct_span - *done, watch);
    if (took > 0) {
      note_sent(s, took);
      *done += took;
      continue;
    }
    if (took == 0) return SP_FILE_ENDED;
    if (took == SESS_COPY_INSTEAD && *done == 0) return SP_COPY_INSTEAD;
    if (after_stalled_write(s, took, watch, aborted) != SW_WRITE_AGAIN) return SP_STOPPED;
  }
  return SP_WHOLE;
}

// Reads the piece at OFF into BUF and sends it: its length, 0 when the file
// ends at OFF, -1 when reading or sending failed or ABOR was seen.
int send_piece_copied(sess *s, fs_file *f, long long off, char *buf, int *aborted) {
  int got = fs_pread(f, off, buf, SESS_FILE_PIECE);
  if (got <= 0) return got == 0 ? 0 : -1;
  return data_send(s, buf, got, aborted) == 0 ? got : -1;
}

// Sends F from OFF to its end: through the transport's data_send_file while
// *buf is null, else piece by piece through *buf (allocated here when the
// transport cannot send this file itself). True when the end of the file
// was reached. *sent grows by whole pieces of SESS_FILE_PIECE bytes counted
// from OFF, and by the last, shorter one where the file ends: a piece cut
// off by a failure or ABOR is not counted.
bool send_file(sess *s, fs_file *f, long long off, char **buf, long long *sent, int *aborted) {
  for (;;) {
    if (*buf) {
      int n = send_piece_copied(s, f, off, *buf, aborted);
      if (n <= 0) return n == 0;
      off += n;
      *sent += n;
      continue;
    }
    int done;
    span_result r = send_span_direct(s, f, off, &done, aborted);
    if (r == SP_COPY_INSTEAD) {
      *buf = static_cast<char *>(tw_malloc(SESS_FILE_PIECE));
      if (!*buf) return false;
      continue;
    }
    *sent += r == SP_STOPPED ? done - done % SESS_FILE_PIECE : done;
    if (r != SP_WHOLE) return r == SP_FILE_ENDED;
    off += done;
  }
}

// The file of one download and the buffer its pieces are copied through
// (none while the transport sends from the file itself). Both are released
// by close() or at the end of the scope.
struct download {
  fs_file_hold file;
  char *buf = nullptr;
  long long size = 0;

  download() = default;
  download(const download &) = delete;
  download &operator=(const download &) = delete;
  ~download() { close(); }
  void close() {
    file.reset();
    free(buf);
    buf = nullptr;
  }
};

void refuse_download(sess *s, download *d, int code, const char *fmt, ...) TW_PRINTF(4, 5);

// Turns down a download before its data connection is opened: its file and
// buffer are released, the prepared data set-up discarded, the reply sent.
void refuse_download(sess *s, download *d, int code, const char *fmt, ...) {
  d->close();
  reset_data(s);
  va_list ap;
  va_start(ap, fmt);
  vreply(s, code, fmt, ap);
  va_end(ap);
}

// Opens the file that RETR's ARG names, to be sent from OFF, into *D, with
// its normalised path in VPATH. True when the transfer may start; otherwise
// the download was turned down with its reply.
bool open_download(sess *s, const char *arg, long long off, char *vpath, download *d) {
  if (!*arg) {
    refuse_download(s, d, FTP_BAD_ARGUMENT, "RETR needs a file name.");
    return false;
  }
  vres r;
  fs_found end;
  end.open_file = true;
  if (resolve_transfer_arg(s, arg, vpath, &r, &end) != 0) return false;
  if (r.kind != VK_FILE) {
    refuse_download(s, d, FTP_UNAVAILABLE, "Not a regular file.");
    return false;
  }
  fs_st st;
  d->file.reset(vfs_open_resolved(&r, &end, &st));
  if (!d->file.f) {
    refuse_download(s, d, FTP_UNAVAILABLE, "Failed to open file.");
    return false;
  }
  d->size = st.size;
  if (off > d->size) {
    refuse_download(s, d, FTP_BAD_RESTART,
                    "Restart offset %lld is past the end of the file (%lld bytes).", off, d->size);
    return false;
  }
  // A transport that sends from the file itself needs no piece buffer.
  if (!s->io->data_send_file && !(d->buf = static_cast<char *>(tw_malloc(SESS_FILE_PIECE)))) {
    refuse_download(s, d, FTP_LOCAL_ERROR, "Out of memory.");
    return false;
  }
  return true;
}

// The file is closed and the bytes sent are counted before the final reply.
void do_retr(sess *s, const char *arg) {
  long long off = s->rest;
  s->rest = 0;
  char vpath[TW_PATH_CAP];
  download d;
  if (!open_download(s, arg, off, vpath, &d) || open_data(s, 0) != 0) return;
  reply(s, FTP_DATA_OPENING, "Opening BINARY mode data connection for %s (%lld bytes).",
        last_segment(vpath), d.size);
  if (!protect_data(s)) return;
  note_begun(s, false, vpath, d.size);
  long long sent = 0;
  int aborted = 0;
  bool complete = send_file(s, d.file.f, off, &d.buf, &sent, &aborted);
  d.close();
  tw_stat_add(ST_BYTES_SENT, sent);
  end_transfer(s, aborted, complete, ST_FILES_SENT, "Transfer complete.");
}

// ----- Listings --------------------------------------------------------------

// The entries of a listing: a folder's (or the roots'), or one file's.
struct listing_src {
  vent *list = nullptr;
  int n = 0;
  vent one{};
  bool single = false;
  size_t prefix = 0;  // bytes of the argument that NLST writes before each name

  const vent *entries() const { return single ? &one : list; }
  int count() const { return single ? 1 : n; }
  void release() {
    if (single) {
      free(one.name);
      free(one.target);
    } else {
      vfs_free(list, n);
    }
  }
};

// Reads the entries that a path resolved up to END lists in format FMT: a
// file as its one entry, anything else as its folder listing (names only
// for VF_NAME). The folder of END is let go. -1 with the last error text set.
int read_entries(const char *vpath, const vres *r, fs_found *end, int fmt, listing_src *src) {
  src->single = r->kind == VK_FILE;
  int rc = src->single ? vfs_entry(vpath, &src->one)
                       : vfs_list_found(r, end, fmt == VF_NAME, &src->list, &src->n);
  fs_found_let_go(end);
  if (rc != 0) {
    *src = listing_src{};
    return -1;
  }
  return 0;
}

// The last segment of a LIST or NLST argument when it is a pattern
// (tw_glob_is_pattern), else null.
const char *arg_pattern(const char *arg) {
  const char *slash = strrchr(arg, '/');
  const char *last = slash ? slash + 1 : arg;
  return tw_glob_is_pattern(last) ? last : nullptr;
}

// Reads the entries that the pattern PAT, the last segment of the argument
// ARG, matches in its folder, for an argument whose normalised path VPATH
// names nothing itself. NLST names each match by the argument's folder
// part and its name, a path that the client can fetch as it stands.
int read_matches(const char *vpath, const char *arg, const char *pat, int fmt, listing_src *src) {
  *src = listing_src{};
  if (vfs_list_matching(vpath, fmt == VF_NAME, &src->list, &src->n) != 0) return -1;
  if (fmt == VF_NAME) src->prefix = static_cast<size_t>(pat - arg);
  return 0;
}

// Whether a listing goes on after flush_listing.
enum flush_result {
  FL_GO_ON,  // every byte handed over so far was sent
  FL_STOP,   // memory ran out, the data connection failed, or ABOR was seen
};

// Hands the pending listing bytes to the data connection once 64 KiB or more
// have gathered, or at the end.
flush_result flush_listing(sess *s, tw_buf *b, bool at_end, int *aborted) {
  if (b->oom) return FL_STOP;
  if (b->n == 0 || (!at_end && b->n <= k_list_flush)) return FL_GO_ON;
  int rc = data_send(s, b->p, static_cast<int>(b->n), aborted);
  tw_buf_cut(b, 0);
  return rc == 0 ? FL_GO_ON : FL_STOP;
}

// Streams the listing lines; true when every byte was sent.
bool send_listing(sess *s, const listing_src &src, int fmt, const char *arg, int *aborted) {
  long long now = now_unix(s);
  tw_buf b{};
  const vent *e = src.entries();
  int n = src.count();
  flush_result rc = FL_GO_ON;
  if (fmt == VF_LIST) tw_buf_printf(&b, "total %lld\r\n", vfs_blocks(e, n));
  for (int i = 0; i < n && rc == FL_GO_ON; i++) {
    if (src.single && fmt == VF_NAME) {
      tw_buf_printf(&b, "%s\r\n", arg);
    } else {
      if (src.prefix) tw_buf_put(&b, arg, src.prefix);
      if (src.single) {
        vfs_fmt(&e[i], fmt, s->mlst_mask, now, &b);
      } else {
        vfs_fmt_listed(&e[i], fmt, s->mlst_mask, now, &b);
      }
    }
    rc = flush_listing(s, &b, false, aborted);
  }
  if (rc == FL_GO_ON) rc = flush_listing(s, &b, true, aborted);
  tw_buf_free(&b);
  return rc == FL_GO_ON;
}

// LIST, NLST and MLSD.
void do_listing(sess *s, const char *verb, const char *arg) {
  int fmt = strcmp(verb, "MLSD") == 0 ? VF_FACTS : strcmp(verb, "NLST") == 0 ? VF_NAME : VF_LIST;
  if (fmt != VF_FACTS) arg = skip_list_opts(arg);
  char vpath[TW_PATH_CAP];
  vpath[0] = '\0';  // tw_vpath writes it only when the argument normalises
  vres r;
  fs_found end;
  listing_src src;
  int rc;
  if (resolve_arg(s, arg, vpath, &r, &end) == 0) {
    if (r.kind == VK_FILE && fmt == VF_FACTS) {
      reset_data(s);
      reply(s, FTP_BAD_ARGUMENT, "MLSD needs a folder; use MLST for a file.");
      return;
    }
    rc = read_entries(vpath, &r, &end, fmt, &src);
  } else {
    // A name that exists always wins; only then is a last segment that
    // looks like a pattern taken as one. MLSD names a path by definition.
    const char *pat = fmt != VF_FACTS && vpath[0] ? arg_pattern(arg) : nullptr;
    rc = pat ? read_matches(vpath, arg, pat, fmt, &src) : -1;
  }
  if (rc != 0) {
    reset_data(s);
    reply_error(s);
    return;
  }
  if (open_data(s, 1) != 0) {
    src.release();
    return;
  }
  reply(s, FTP_DATA_OPENING, "Here comes the directory listing.");
  if (!protect_data(s)) {
    src.release();
    return;
  }
  note_begun(s, true, vpath, 0);
  int aborted = 0;
  bool complete = send_listing(s, src, fmt, arg, &aborted);
  src.release();
  end_transfer(s, aborted, complete, ST_LISTINGS_SENT, "Directory send OK.");
}

// ----- Listings on the control connection -------------------------------------

void do_mlst(sess *s, const char *arg) {
  char vpath[TW_PATH_CAP];
  vres r;
  if (resolve_arg(s, arg, vpath, &r) != 0) {
    reply_error(s);
    return;
  }
  vent e{};
  if (r.kind == VK_VROOT) {
    e.kind = e.tkind = FS_DIR;
    e.mtime = now_unix(s);
  } else if (vfs_entry(vpath, &e) != 0) {
    reply_error(s);
    return;
  }
  char *own_name = e.name;
  e.name = vpath;
  tw_buf b{};
  tw_buf_printf(&b, "250-Listing %s\r\n ", vpath);
  vfs_fmt(&e, VF_FACTS, s->mlst_mask, now_unix(s), &b);
  tw_buf_str(&b, "250 End\r\n");
  free(own_name);
  free(e.target);
  double_iac(&b);
  if (!b.oom) {
    if (s->trace) fprintf(stderr, "[vidave %d] < 250 (MLST %s)\n", s->id, vpath);
    send_raw(s, b.p, b.n);
  }
  tw_buf_free(&b);
}

constexpr char k_status_fmt[] =
    "211-FTP server status:\r\n Connected to %s\r\n Logged in as %s\r\n"
    " TYPE: %s\r\n Read-only server\r\n211 End of status\r\n";

void stat_status(sess *s) {
  // The format's own bytes, the peer's address, a longest user name with
  // every byte doubled, and "BINARY".
  char text[sizeof k_status_fmt + TW_IP_TEXT + 2 * TW_USER_MAX + sizeof "BINARY"];
  int n = snprintf(text, sizeof text, k_status_fmt, s->peer_s, s->anon ? "anonymous" : s->user,
                   s->type_ascii ? "ASCII" : "BINARY");
  send_raw(s, text, double_iac(text, static_cast<size_t>(n), sizeof text));
}

void do_stat(sess *s, const char *arg) {
  if (!*arg) {
    stat_status(s);
    return;
  }
  char vpath[TW_PATH_CAP];
  vres r;
  fs_found end;
  if (resolve_arg(s, skip_list_opts(arg), vpath, &r, &end) != 0) {
    reply_error(s);
    return;
  }
  listing_src src;
  if (read_entries(vpath, &r, &end, VF_LIST, &src) != 0) {
    reply_error(s);
    return;
  }
  long long now = now_unix(s);
  tw_buf b{};
  tw_buf_str(&b, "213-Status follows:\r\n");
  for (int i = 0; i < src.count(); i++) {
    tw_buf_str(&b, " ");
    vfs_fmt(&src.entries()[i], VF_LIST, s->mlst_mask, now, &b);
  }
  tw_buf_str(&b, "213 End of status\r\n");
  src.release();
  double_iac(&b);
  if (!b.oom) send_raw(s, b.p, b.n);
  tw_buf_free(&b);
}

// ----- Dispatch ------------------------------------------------------------------

using command_fn = void (*)(sess *s, const char *verb, const char *arg);

struct command {
  const char *verb;
  command_fn run;
};

// Every verb a logged-in session (or, for the pre-login list, any session)
// can run, in the order of testing.
constexpr command k_commands[] = {
    {"USER", [](sess *s, const char *, const char *a) { do_user(s, a); }},
    {"PASS", [](sess *s, const char *, const char *a) { do_pass(s, a); }},
    {"ACCT",
     [](sess *s, const char *, const char *) { reply(s, FTP_SUPERFLUOUS, "ACCT not needed."); }},
    {"QUIT", [](sess *s, const char *, const char *) { do_quit(s); }},
    {"SYST",
     [](sess *s, const char *, const char *) { reply(s, FTP_SYSTEM_TYPE, "UNIX Type: L8"); }},
    {"FEAT", [](sess *s, const char *, const char *) { do_feat(s); }},
    {"OPTS", [](sess *s, const char *, const char *a) { do_opts(s, a); }},
    {"NOOP", [](sess *s, const char *, const char *) { reply(s, FTP_OK, "NOOP ok."); }},
    {"HELP", [](sess *s, const char *, const char *) { do_help(s); }},
    {"AUTH", do_tls_verb},
    {"PBSZ", do_tls_verb},
    {"PROT", do_tls_verb},
    {"CCC", do_tls_verb},
    {"ALLO", [](sess *s, const char *,
                const char *) { reply(s, FTP_SUPERFLUOUS, "No storage allocation necessary."); }},
    {"TYPE", [](sess *s, const char *, const char *a) { do_type(s, a); }},
    {"MODE", [](sess *s, const char *, const char *a) { do_mode(s, a); }},
    {"STRU", [](sess *s, const char *, const char *a) { do_stru(s, a); }},
    {"PWD", [](sess *s, const char *, const char *) { do_pwd(s); }},
    {"XPWD", [](sess *s, const char *, const char *) { do_pwd(s); }},
    {"CWD", [](sess *s, const char *, const char *a) { do_cwd(s, a); }},
    {"XCWD", [](sess *s, const char *, const char *a) { do_cwd(s, a); }},
    {"CDUP", [](sess *s, const char *, const char *) { change_dir(s, ".."); }},
    {"XCUP", [](sess *s, const char *, const char *) { change_dir(s, ".."); }},
    {"LIST", do_listing},
    {"NLST", do_listing},
    {"MLSD", do_listing},
    {"MLST", [](sess *s, const char *, const char *a) { do_mlst(s, a); }},
    {"STAT", [](sess *s, const char *, const char *a) { do_stat(s, a); }},
    {"SIZE", do_file_fact},
    {"MDTM", do_file_fact},
    {"REST", [](sess *s, const char *, const char *a) { do_rest(s, a); }},
    {"RETR", [](sess *s, const char *, const char *a) { do_retr(s, a); }},
    {"PASV", [](sess *s, const char *, const char *a) { do_pasv(s, 0, a); }},
    {"EPSV", [](sess *s, const char *, const char *a) { do_pasv(s, 1, a); }},
    {"PORT", [](sess *s, const char *, const char *a) { do_active(s, 0, a); }},
    {"EPRT", [](sess *s, const char *, const char *a) { do_active(s, 1, a); }},
    {"ABOR", [](sess *s, const char *, const char *) { do_abor_idle(s); }},
};

void dispatch(sess *s, const char *verb, const char *arg) {
  if (!verb[0]) {
    reply(s, FTP_BAD_COMMAND, "Empty command.");
    return;
  }
  if (int code = write_verb_code(verb)) {
    tw_stat_add(ST_WRITE_REFUSED, 1);
    if (code == FTP_NAME_NOT_ALLOWED)
      reply(s, FTP_NAME_NOT_ALLOWED, "Read-only server: uploads are refused.");
    else
      reply(s, code, "Read-only server: %s is refused.", verb);
    return;
  }
  if (!s->logged_in && !allowed_before_login(verb)) {
    reply(s, FTP_NOT_LOGGED_IN, "Please login with USER and PASS.");
    return;
  }
  for (const command &c : k_commands) {
    if (strcmp(c.verb, verb) == 0) {
      c.run(s, verb, arg);
      return;
    }
  }
  reply(s, FTP_NOT_IMPLEMENTED, "Command not implemented.");
}

// Splits one framed line into verb and argument, tells the command log and
// the trace, and dispatches it.
void handle(sess *s, const char *line) {
  char verb[k_verb_max + 1];
  int i = 0;
  for (; i < k_verb_max && line[i] && line[i] != ' '; i++) {
    char c = line[i];
    verb[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  verb[i] = 0;
  if (line[i] != ' ' && line[i] != 0) {
    reply(s, FTP_BAD_COMMAND, "Unknown command.");
    return;
  }
  const char *arg = line[i] ? line + i + 1 : line + i;
  io_log_cmd(s, line);
  if (s->trace)
    fprintf(stderr, "[vidave %d] > %s\n", s->id, strcmp(verb, "PASS") == 0 ? "PASS ***" : line);
  dispatch(s, verb, arg);
}

// Runs one complete line; a line holding a NUL byte is refused unseen.
void run_line(sess *s, const char *line, int len) {
  if (memchr(line, 0, static_cast<size_t>(len))) {
    reply(s, FTP_BAD_ARGUMENT, "NUL byte in command.");
    return;
  }
  tw_opts_refresh(&s->o, &s->opts_version);
  handle(s, line);
  s->last_cmd_ms = tw_now_ms();
}

bool idle_expired(const sess *s) {
  return tw_now_ms() - static_cast<long long>(s->last_cmd_ms) >
         static_cast<long long>(s->o.idle_timeout_ms);
}

// Why a session that left its command loop with s->quit set ends.
int closing_reason(const sess *s) {
  if (s->quit == QT_BROKEN) return login_expired(s) ? SE_LOGIN_LIMIT : SE_BROKEN;
  return s->fails >= s->o.max_login_failures ? SE_LOGIN_FAILURES : SE_QUIT;
}

// The command loop, after the greeting: runs until the session ends, and
// returns why (SE_*).
int serve_commands(sess *s) {
  char line[SESS_LINE_CAP];
  while (s->quit == QT_RUNNING) {
    int n = take_line(s, line, sizeof line);
    if (n == LINE_TOO_LONG) {
      reply(s, FTP_BAD_COMMAND, "Command line too long.");
      continue;
    }
    if (n >= 0) {
      run_line(s, line, n);
      continue;
    }
    // No complete line is buffered. The idle and login limits are tested
    // before every wait for input, so a client that trickles bytes without
    // ever ending a line cannot hold the session past them. Lines refused
    // unseen (too long, or holding a NUL byte) do not restart the idle limit;
    // every other line does, refused or not.
    if (idle_expired(s) || login_expired(s)) {
      const int why = login_expired(s) ? SE_LOGIN_LIMIT : SE_IDLE;
      tw_stat_add(ST_IDLE_TIMEOUTS, 1);
      reply(s, FTP_CLOSING, "Timeout.");
      return why;
    }
    int got = fill_in(s, TW_SLICE_MS);
    if (got > 0) continue;
    if (got == 0) return SE_CLIENT_CLOSED;
    if (got != SESS_TIMED_OUT) return SE_BROKEN;
    if (tw_server_stopping()) {
      reply(s, FTP_CLOSING, "Server shutting down.");
      return SE_STOP;
    }
  }
  return closing_reason(s);
}

}  // namespace

void sess_init(sess *s, const sess_io *io, const tw_ip *peer, const char *local_ip, int control_v6,
               int id) {
  const char *trace = getenv("VIDAVE_TRACE");
  memset(s, 0, sizeof *s);
  s->io = io;
  s->peer = *peer;
  tw_ip_format(peer, s->peer_s, sizeof s->peer_s);
  snprintf(s->local_s, sizeof s->local_s, "%s", local_ip ? local_ip : "");
  s->peer_loopback = tw_ip_is_loopback(peer);
  s->control_v6 = control_v6;
  s->id = id;
  s->mlst_mask = MF_ALL;
  s->cwd[0] = '/';
  s->trace = trace && trace[0] == '1';
  tw_opts_refresh(&s->o, &s->opts_version);
}

void sess_run(sess *s) {
  s->last_cmd_ms = tw_now_ms();
  s->greeted_ms = s->last_cmd_ms;
  reply(s, FTP_READY, "%s", s->o.banner);
  const int why = serve_commands(s);
  reset_data(s);
  note_outcome(s, SN_SESSION_ENDED, why);
}
