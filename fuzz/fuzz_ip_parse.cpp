// Address literals: whatever parses must hold a valid value, and its text
// form must parse back to the same value and format identically.
#include <stdint.h>
#include <string.h>

#include <string>

#include "vidave_internal.h"

static constexpr unsigned char k_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  tw_ip ip;
  if (tw_ip_parse(text.c_str(), &ip) != 0) {
    if (ip.fam != 0) __builtin_trap();
    return 0;
  }
  if (ip.fam == 4) {
    for (int i = 4; i < 16; i++)
      if (ip.a[i] != 0) __builtin_trap();
  } else if (ip.fam != 6 || memcmp(ip.a, k_mapped_prefix, 12) == 0) {
    __builtin_trap();
  }
  char once[TW_IP_TEXT], twice[TW_IP_TEXT];
  tw_ip_format(&ip, once, sizeof once);
  if (strlen(once) > 39) __builtin_trap();
  tw_ip back;
  if (tw_ip_parse(once, &back) != 0 || !tw_ip_equal(&ip, &back)) __builtin_trap();
  tw_ip_format(&back, twice, sizeof twice);
  if (strcmp(once, twice) != 0) __builtin_trap();
  return 0;
}
