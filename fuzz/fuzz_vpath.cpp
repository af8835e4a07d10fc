// Virtual paths: the input is a current folder and an argument separated by
// a NUL byte. A result is canonical and normalises to itself; a refusal is
// one of the two path codes with a message and leaves the output alone.
#include <stdint.h>
#include <string.h>

#include <string>

#include "vidave_internal.h"

static bool canonical(const char *p) {
  size_t len = strlen(p);
  if (len == 0 || len > TW_PATH_MAX || p[0] != '/') return false;
  if (len == 1) return true;
  if (p[len - 1] == '/') return false;
  int depth = 0;
  for (size_t i = 0; i < len;) {
    size_t end = i + 1;
    while (end < len && p[end] != '/') end++;
    size_t seg = end - i - 1;
    if (seg == 0 || seg > TW_SEG_MAX) return false;  // "//" or an oversized name
    if ((seg == 1 && p[i + 1] == '.') || (seg == 2 && p[i + 1] == '.' && p[i + 2] == '.'))
      return false;
    for (size_t k = i + 1; k < end; k++) {
      unsigned char c = static_cast<unsigned char>(p[k]);
      if (c < 0x20 || c == 0x7F) return false;
    }
    depth++;
    i = end;
  }
  return depth <= TW_DEPTH_MAX;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string all(reinterpret_cast<const char *>(data), size);
  size_t nul = all.find('\0');
  std::string cwd = all.substr(0, nul);
  std::string arg = nul == std::string::npos ? std::string() : all.substr(nul + 1);
  static char out[TW_PATH_CAP + 1];
  memset(out, '#', sizeof out);
  int rc = tw_vpath(cwd.c_str(), arg.c_str(), out, TW_PATH_CAP);
  if (rc != 0) {
    if ((rc != ER_PATH && rc != ER_SPACE) || tw_error()[0] == 0 || out[0] != '#') __builtin_trap();
    return 0;
  }
  if (!canonical(out)) __builtin_trap();
  int len = static_cast<int>(strlen(out));
  static char again[TW_PATH_CAP];
  if (tw_vpath("/unused", out, again, len + 1) != 0 || strcmp(out, again) != 0) __builtin_trap();
  if (tw_vpath(out, "", again, len + 1) != 0 || strcmp(out, again) != 0) __builtin_trap();
  if (tw_vpath("/", out, again, len) != ER_SPACE) __builtin_trap();
  return 0;
}
