// Telnet clean-up: the text never grows, the bytes past the new length are
// untouched, and text without the command byte 255 passes unchanged.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "vidave_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  std::vector<char> buf(data, data + size);
  int len = static_cast<int>(size);
  int n = tw_telnet_clean(buf.data(), len);
  if (n < 0 || n > len) __builtin_trap();
  if (size > 0 && memcmp(buf.data() + n, data + n, size - static_cast<size_t>(n)) != 0)
    __builtin_trap();
  if (!memchr(data, 0xFF, size) && (n != len || memcmp(buf.data(), data, size) != 0))
    __builtin_trap();
  return 0;
}
