// REST offsets: only 1 to 19 decimal digits are accepted, the value is not
// negative, and its decimal text reads back as the same value.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "vidave_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  long long off = -1;
  if (tw_parse_offset(text.c_str(), &off) != 0) {
    if (off != -1) __builtin_trap();
    return 0;
  }
  size_t len = strlen(text.c_str());
  if (off < 0 || len == 0 || len > 19) __builtin_trap();
  for (size_t i = 0; i < len; i++)
    if (text[i] < '0' || text[i] > '9') __builtin_trap();
  char again[32];
  snprintf(again, sizeof again, "%lld", off);
  long long back;
  if (tw_parse_offset(again, &back) != 0 || back != off) __builtin_trap();
  return 0;
}
