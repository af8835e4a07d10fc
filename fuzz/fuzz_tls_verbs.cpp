// Drives the session engine over a transport that pretends to speak TLS,
// through arbitrary command scripts around AUTH, PBSZ, PROT, CCC and the
// transfers, and traps when the protection state breaks a promise:
// - after a failed control handshake nothing more is written;
// - a data connection is protected only after AUTH, PBSZ and PROT P, and
//   only once it is open; it is ended (close_notify) only after that;
// - with tls=required no login succeeds and no data connection opens
//   unprotected;
// - no line that arrived before the 234 runs after the handshake.
//
// Input: the first byte picks the set-up (bits 0-1: tls off, on, required,
// required; bit 2: the control handshake fails; bit 3: data handshakes
// fail; bit 4: data handshakes do not resume, with tls_require_reuse=1).
// The rest is the script; each 0xFE byte ends one read of the transport.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tree.h"
#include "vidave_internal.h"

namespace {

constexpr unsigned char kReadEnd = 0xFE;

struct fake {
  const unsigned char *script;
  size_t len;
  size_t pos;
  int setup;
  bool ctrl_failed;         // the control handshake failed
  bool ctrl_tls;            // the control handshake succeeded
  size_t read_before_auth;  // script bytes handed out when the handshake ran
  bool data_open;
  bool data_tls;
  bool data_protected_ok;  // the data handshake has succeeded
  sess *s;
};

fake *of(void *c) { return static_cast<fake *>(c); }

int f_ctrl_write(void *c, const char *, int) {
  if (of(c)->ctrl_failed) __builtin_trap();
  return 0;
}

int f_ctrl_read(void *c, char *buf, int cap, int) {
  fake *x = of(c);
  size_t n = 0;
  while (x->pos < x->len && n < static_cast<size_t>(cap)) {
    unsigned char b = x->script[x->pos++];
    if (b == kReadEnd) break;
    buf[n++] = static_cast<char>(b);
  }
  if (n == 0 && x->pos >= x->len) return 0;
  return n == 0 ? SESS_TIMED_OUT : static_cast<int>(n);
}

int f_pasv(void *, int, char *ip, int cap, int *port) {
  snprintf(ip, static_cast<size_t>(cap), "127.0.0.1");
  *port = 50000;
  return 0;
}

int f_active(void *, const tw_ip *, int) { return 0; }

int f_data_open(void *c, int) {
  fake *x = of(c);
  if (x->s->o.tls == TLS_MODE_REQUIRED && !x->s->tls_private) __builtin_trap();
  x->data_open = true;
  return 0;
}

int f_data_write(void *c, const void *, int len, int) {
  fake *x = of(c);
  if (!x->data_open || (x->s->tls_private && !x->data_protected_ok)) __builtin_trap();
  return len;
}

void f_data_close(void *c) {
  fake *x = of(c);
  x->data_open = false;
  x->data_protected_ok = false;
}

// A line of the session runs after the handshake only when the script
// holds it after the bytes read before the handshake.
// Scripts holding a telnet command byte (IAC) are not checked: the session
// takes such commands out of a line, which then no longer stands in the
// script as it runs.
void f_log_cmd(void *c, const char *line) {
  fake *x = of(c);
  if (!x->ctrl_tls || memchr(x->script, 0xFF, x->len)) return;
  std::string after;  // the bytes as the session received them, without the read ends
  for (size_t i = x->read_before_auth; i < x->len; i++)
    if (x->script[i] != kReadEnd) after += static_cast<char>(x->script[i]);
  if (after.find(line) == std::string::npos) __builtin_trap();
}

int f_start_tls(void *c, int step) {
  fake *x = of(c);
  switch (step) {
    case TLS_STEP_CONTROL:
      if (x->ctrl_tls || x->ctrl_failed) __builtin_trap();
      x->read_before_auth = x->pos;
      if (x->setup & 4) {
        x->ctrl_failed = true;
        return -1;
      }
      x->ctrl_tls = true;
      return 0;
    case TLS_STEP_DATA:
      if (!x->ctrl_tls || !x->data_open || x->data_protected_ok || !x->s->tls_pbsz)
        __builtin_trap();
      if (x->setup & 8) return -1;
      x->data_protected_ok = true;
      return (x->setup & 16) ? TLS_NOT_RESUMED : 0;
    case TLS_STEP_DATA_END:
      if (!x->data_protected_ok) __builtin_trap();
      return 0;
    default:
      __builtin_trap();
  }
}

void publish_once() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string root = tree::make_temp_dir("vidave-fuzz-tls");
  if (root.empty() || !tree::put_file(root + "/a.txt", std::string(70000, 'a')) ||
      vidave_add_root("pub", root.c_str()) != 0)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  publish_once();
  static const char *const k_modes[] = {"off", "on", "required", "required"};
  int setup = data[0];
  if (vidave_set_option("tls", tw_tls_built ? k_modes[setup & 3] : "off") != 0 ||
      vidave_set_option("tls_require_reuse", (setup & 16) ? "1" : "0") != 0)
    __builtin_trap();
  fake x{};
  x.script = data + 1;
  x.len = size - 1;
  x.setup = setup;
  sess_io io{};
  io.ctx = &x;
  io.ctrl_write = f_ctrl_write;
  io.ctrl_read = f_ctrl_read;
  io.pasv = f_pasv;
  io.active = f_active;
  io.data_open = f_data_open;
  io.data_write = f_data_write;
  io.data_close = f_data_close;
  io.log_cmd = f_log_cmd;
  io.start_tls = f_start_tls;
  sess *s = static_cast<sess *>(calloc(1, sizeof(sess)));
  if (!s) return 0;
  x.s = s;
  tw_ip peer{};
  tw_ip_parse("127.0.0.1", &peer);
  sess_init(s, &io, &peer, "127.0.0.1", 0, 1);
  s->trace = 0;
  sess_run(s);
  if (s->o.tls == TLS_MODE_REQUIRED && s->logged_in && !s->tls_ctrl) __builtin_trap();
  free(s);
  return 0;
}
