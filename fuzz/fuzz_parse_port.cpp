// PORT arguments: an accepted argument yields an IPv4 address and a port in
// range, and writing them back in the canonical form reads back the same.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "vidave_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  tw_ip ip;
  int port;
  if (tw_parse_port(text.c_str(), &ip, &port) != 0) return 0;
  if (ip.fam != 4 || port < 0 || port > 65535) __builtin_trap();
  for (int i = 4; i < 16; i++)
    if (ip.a[i] != 0) __builtin_trap();
  char again[32];
  snprintf(again, sizeof again, "%u,%u,%u,%u,%d,%d", ip.a[0], ip.a[1], ip.a[2], ip.a[3], port / 256,
           port % 256);
  tw_ip back;
  int back_port;
  if (tw_parse_port(again, &back, &back_port) != 0 || !tw_ip_equal(&ip, &back) || back_port != port)
    __builtin_trap();
  return 0;
}
