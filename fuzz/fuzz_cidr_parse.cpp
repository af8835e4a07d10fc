// Networks: a parsed network has no host bits, contains its own address,
// excludes an address that differs inside the prefix, and its text form
// parses back to the same network.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "vidave_internal.h"

static bool bit_set(const tw_ip &ip, int i) { return (ip.a[i / 8] >> (7 - i % 8)) & 1; }

static void flip_bit(tw_ip *ip, int i) {
  ip->a[i / 8] ^= static_cast<unsigned char>(0x80 >> (i % 8));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  tw_cidr c;
  if (tw_cidr_parse(text.c_str(), &c) != 0) return 0;
  int width = c.net.fam == 4 ? 32 : 128;
  if ((c.net.fam != 4 && c.net.fam != 6) || c.bits < 0 || c.bits > width) __builtin_trap();
  for (int i = c.bits; i < width; i++)
    if (bit_set(c.net, i)) __builtin_trap();
  if (!tw_cidr_match(&c, &c.net)) __builtin_trap();
  if (c.bits > 0) {
    tw_ip outside = c.net;
    flip_bit(&outside, c.bits - 1);
    if (tw_cidr_match(&c, &outside)) __builtin_trap();
  }
  if (c.bits < width) {
    tw_ip inside = c.net;
    flip_bit(&inside, width - 1);
    if (!tw_cidr_match(&c, &inside)) __builtin_trap();
  }
  char addr[TW_IP_TEXT], again[TW_IP_TEXT + 8];
  tw_ip_format(&c.net, addr, sizeof addr);
  snprintf(again, sizeof again, "%s/%d", addr, c.bits);
  tw_cidr back;
  if (tw_cidr_parse(again, &back) != 0 || back.bits != c.bits || !tw_ip_equal(&back.net, &c.net))
    __builtin_trap();
  return 0;
}
