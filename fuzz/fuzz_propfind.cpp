// PROPFIND bodies: the reader ends on every input, and what it accepts
// names a known kind with properties among the known bits and no more
// unknown names than it keeps.
#include <stdint.h>
#include <string.h>

#include "vidave_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dav_query q;
  if (dav_parse_propfind(reinterpret_cast<const char *>(data), size, &q) != 0) return 0;
  if (q.kind != DQ_ALLPROP && q.kind != DQ_PROPNAME && q.kind != DQ_PROP) __builtin_trap();
  if ((q.props & ~(DP_ALL_SERVED | DP_CREATIONDATE)) != 0) __builtin_trap();
  if (q.unknown < 0 || q.unknown > DAV_UNKNOWN_MAX) __builtin_trap();
  for (int i = 0; i < q.unknown; i++)
    if (strnlen(q.unknown_name[i], DAV_NAME_CAP) == DAV_NAME_CAP || q.unknown_name[i][0] == '\0')
      __builtin_trap();
  return 0;
}
