/* A host program built against an installed vidave. */
#include <stdio.h>
#include <string.h>
#include <vidave.h>

int main(void) {
  char out[64];
  if (strcmp(vidave_version(), "1.0.0") != 0) return 1;
  if (vidave_vpath("/a", "../b", out, sizeof out) != 0 || strcmp(out, "/b") != 0) return 1;
  puts(vidave_stats_json());
  return 0;
}
