// What the benchmarks read from a simulator transcript.
#ifndef VIDAVE_BENCH_TRANSCRIPT_H
#define VIDAVE_BENCH_TRANSCRIPT_H

#include <string.h>

// The replies of the transcript T that report a failure (4xx, 5xx).
inline int failed_replies(const char *t) {
  int failed = 0;
  for (const char *l = t; *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : l + strlen(l))
    if ((l[0] == '4' || l[0] == '5') && l[3] == ' ') failed++;
  return failed;
}

#endif  // VIDAVE_BENCH_TRANSCRIPT_H
