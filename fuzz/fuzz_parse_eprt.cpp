// EPRT arguments: an accepted argument yields a valid address and a port
// from 1 to 65535, and the canonical argument built from them reads back
// the same.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "vidave_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  tw_ip ip;
  int port = -1;
  if (tw_parse_eprt(text.c_str(), &ip, &port) != 0) {
    if (port != -1) __builtin_trap();
    return 0;
  }
  if ((ip.fam != 4 && ip.fam != 6) || port < 1 || port > 65535) __builtin_trap();
  char addr[TW_IP_TEXT], again[TW_IP_TEXT + 16];
  tw_ip_format(&ip, addr, sizeof addr);
  snprintf(again, sizeof again, "|%c|%s|%d|", ip.fam == 4 ? '1' : '2', addr, port);
  tw_ip back;
  int back_port;
  if (tw_parse_eprt(again, &back, &back_port) != 0 || !tw_ip_equal(&ip, &back) || back_port != port)
    __builtin_trap();
  return 0;
}
