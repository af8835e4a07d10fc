// HTTP request heads: a parsed head lies inside the input and within the
// head limit, every field points into it, and its target either decodes to
// a canonical virtual path that normalises to itself or is refused. The
// input's bytes also serve as a Range and a date value.
#include <stdint.h>
#include <string.h>

#include "vidave_internal.h"

static bool within(const http_text &t, const char *buf, size_t n) {
  return t.n == 0 || (t.p >= buf && t.p + t.n <= buf + n);
}

static void check_target(const http_req &r) {
  http_target t;
  static char vpath[TW_PATH_CAP];
  const int rc = http_decode_target(r.target, &t, vpath);
  if (rc != 0) {
    if (rc != HT_BAD && rc != HT_REFUSED) __builtin_trap();
    return;
  }
  static char again[TW_PATH_CAP];
  if (vpath[0] != '/' || tw_vpath("/", vpath, again, TW_PATH_CAP) != 0 || strcmp(vpath, again))
    __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *buf = reinterpret_cast<const char *>(data);
  http_req r;
  const http_parse_result pr = http_parse(buf, size, &r);
  if (pr == HP_DONE) {
    if (r.head_len > size || r.head_len > HTTP_HEAD_MAX || r.minor < 0 || r.minor > 1)
      __builtin_trap();
    const http_text fields[] = {r.method, r.target, r.host, r.range, r.if_range,
                                r.if_none_match, r.if_modified_since, r.accept,
                                r.authorization, r.depth};
    for (const http_text &f : fields)
      if (!within(f, buf, r.head_len)) __builtin_trap();
    if (r.content_length >= 0 && r.transfer_encoding) __builtin_trap();
    check_target(r);
  } else if (pr == HP_TOO_LARGE && size < HTTP_HEAD_MAX) {
    __builtin_trap();
  }
  const http_text all{buf, size};
  long long first, last;
  const long long file_size = 1000;
  if (http_parse_range(all, file_size, &first, &last) == HR_OK &&
      (first < 0 || first > last || last >= file_size))
    __builtin_trap();
  long long t;
  if (http_date_parse(all, &t) == 0) {
    char out[HTTP_DATE_TEXT];
    http_date_format(t, out);
  }
  char user[TW_USER_MAX + 1], pass[TW_PASS_MAX + 1];
  if (http_basic_credentials(all, user, pass) == 0 && (user[0] == '\0' || strchr(user, ':')))
    __builtin_trap();
  return 0;
}
