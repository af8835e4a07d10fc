/* The floor of a listing: milliseconds to read every name of a folder once,
 * opendir + readdir + strlen and nothing else, as any listing must. The
 * harness compiles it and runs it beside the servers' NLST.
 *
 *   folder_read FOLDER     prints the milliseconds of one read
 */
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: folder_read FOLDER\n");
    return 2;
  }
  double t0 = now_ms();
  DIR *d = opendir(argv[1]);
  if (!d) {
    perror(argv[1]);
    return 1;
  }
  size_t names = 0, bytes = 0;
  for (struct dirent *e; (e = readdir(d)) != NULL;) {
    names++;
    bytes += strlen(e->d_name);
  }
  closedir(d);
  printf("%.3f %zu %zu\n", now_ms() - t0, names, bytes);
  return 0;
}
