/*
 * A host written in plain C: it includes only the public header, calls a few
 * exports through the linker, then loads the library given as its argument
 * with dlopen and looks up every export by name, as an application does.
 * Exits 0 when everything holds, 1 with a message otherwise.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "vidave.h"

/* The names a C host compares with carry the documented values. */
_Static_assert(VIDAVE_ERR_INVALID == -1 && VIDAVE_ERR_NOT_FOUND == -2 && VIDAVE_ERR_EXISTS == -3 &&
                   VIDAVE_ERR_RUNNING == -4 && VIDAVE_ERR_SYSTEM == -5 && VIDAVE_ERR_FULL == -6 &&
                   VIDAVE_ERR_PATH == -7 && VIDAVE_ERR_SPACE == -8,
               "error codes");
/* A renumbered constant stops the build at these assertions, before any check can run. */
_Static_assert(VIDAVE_FORMAT_LIST == 0 && VIDAVE_FORMAT_FACTS == 1 && VIDAVE_FORMAT_NAME == 2,
               "listing formats");

static int failures;

/* A failed check is only counted, so one run reports each broken expectation; main turns the count
   into the exit status. */
static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "c_api: %s\n", what);
    failures++;
  }
}

/* A NULL string counts as a mismatch, so a call that returned nothing yields a message rather than
   a crash. */
static int starts_with(const char *s, const char *prefix) {
  return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

static void call_exports(void) {
  char out[32];
  const char *t;

  check(strcmp(vidave_version(), "1.0.0") == 0, "vidave_version is not 1.0.0");

  /* This has to run before the deliberate failures below, which leave a message behind. */
  check(strcmp(vidave_last_error(), "") == 0, "last error not empty at start");
  check(vidave_set_option("no_such_key", "1") == -1, "unknown option accepted");
  /* The text comes from the failed call just above, so no other library call should be put between
     the two. */
  check(strcmp(vidave_last_error(), "unknown option no_such_key") == 0,
        "unexpected last error after set_option");

  /* The ".." drops "x" and the "." vanishes, which leaves "/a/b". */
  check(vidave_vpath("/x", "../a/./b", out, (int)sizeof out) == 0, "vidave_vpath failed");
  check(strcmp(out, "/a/b") == 0, "vidave_vpath gave a wrong path");
  check(vidave_vpath("/", NULL, out, (int)sizeof out) == -1, "vidave_vpath took NULL");
  check(strcmp(vidave_last_error(), "vpath: NULL argument") == 0, "wrong vpath error");

  t = vidave_simulate("", NULL);
  check(starts_with(t, "220 "), "simulate of an empty script gave no greeting");
  /* strchr finds the first newline; if that is also the last character, the output is exactly one
     line. */
  check(t && strchr(t, '\n') == t + strlen(t) - 1, "simulate gave more than one line");

  t = vidave_stats_json();
  check(starts_with(t, "{\"running\":false,\"port\":0,\"clients\":0,"), "unexpected stats JSON");
  check(t && t[strlen(t) - 1] == '}', "stats JSON not closed");
}

/* This list is kept by hand: an export missing from it is not looked up. The loop takes its length
   from the array. */
static const char *const names[] = {
    "vidave_set_option",  "vidave_add_root",     "vidave_remove_root", "vidave_add_user",
    "vidave_remove_user", "vidave_allow_cidr",   "vidave_start",       "vidave_stop",
    "vidave_port",        "vidave_client_count", "vidave_version",     "vidave_last_error",
    "vidave_vpath",       "vidave_list_line",    "vidave_stats_json",  "vidave_simulate",
};

static void look_up_exports(const char *path) {
  /* RTLD_NOW resolves the library's undefined functions during the load, so a missing dependency
     shows up here and not at a later call. */
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  size_t i;
  if (!lib) {
    fprintf(stderr, "c_api: dlopen %s: %s\n", path, dlerror());
    failures++;
    return;
  }
  /* The loop goes on after a miss, so one run names each absent export. */
  for (i = 0; i < sizeof names / sizeof names[0]; i++) {
    if (!dlsym(lib, names[i])) {
      fprintf(stderr, "c_api: missing export %s\n", names[i]);
      failures++;
    }
  }
  dlclose(lib);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s path/to/libvidave.so\n", argv[0]);
    return 1;
  }
  call_exports();
  look_up_exports(argv[1]);
  if (failures) return 1;
  printf("c_api: ok\n");
  return 0;
}
