/*
 * A minimal host for the end-to-end tests: it configures and runs the server
 * through the public header only, driven by one command per line on standard
 * input, and answers each command with exactly one line on standard output.
 *
 *   root NAME PATH       add a root (NAME "-" lets the library pick it)
 *   unroot NAME          remove a root
 *   user NAME PASS       declare a user (PASS is the rest of the line)
 *   deluser NAME         remove a user
 *   allow CIDR           allow a client network
 *   opt KEY VALUE        set an option (VALUE is the rest, may be empty)
 *   start IP PORT LO HI  start serving (IP "-" means the default address)
 *   stop                 stop serving; answers once every thread has ended
 *   port, clients        the bound port, the number of live sessions
 *   stats                the statistics JSON line itself
 *   version              the version text
 *   quit                 stop serving and exit
 *
 * Answers are "ok", "ok VALUE" or "err CODE TEXT" with the library's last
 * error text. End of input acts as quit.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vidave.h"

/* Splits off the next blank-separated word of *rest; the rest keeps
 * everything after the single blank that ends the word. */
static char *next_word(char **rest) {
  char *word = *rest;
  char *blank = strchr(word, ' ');
  if (blank) {
    *blank = '\0';
    *rest = blank + 1;
  } else {
    *rest = word + strlen(word);
  }
  return word;
}

/* "-" stands for a null argument. */
static const char *or_null(const char *word) { return strcmp(word, "-") == 0 ? NULL : word; }

static void answer_code(int rc) {
  if (rc == 0)
    printf("ok\n");
  else
    printf("err %d %s\n", rc, vidave_last_error());
}

static void answer_int(int value) { printf("ok %d\n", value); }

static void do_start(char *args) {
  const char *ip = or_null(next_word(&args));
  int port = atoi(next_word(&args));
  int lo = atoi(next_word(&args));
  int hi = atoi(next_word(&args));
  int rc = vidave_start(ip, port, lo, hi);
  if (rc == 0)
    answer_int(vidave_port());
  else
    answer_code(rc);
}

/* Runs one command line; returns 0 when the host should exit. */
static int run_command(char *line) {
  char *args = line;
  const char *cmd = next_word(&args);

  if (strcmp(cmd, "root") == 0) {
    const char *name = or_null(next_word(&args));
    answer_code(vidave_add_root(name, args));
  } else if (strcmp(cmd, "unroot") == 0) {
    answer_code(vidave_remove_root(args));
  } else if (strcmp(cmd, "user") == 0) {
    const char *name = next_word(&args);
    answer_code(vidave_add_user(name, args));
  } else if (strcmp(cmd, "deluser") == 0) {
    answer_code(vidave_remove_user(args));
  } else if (strcmp(cmd, "allow") == 0) {
    answer_code(vidave_allow_cidr(args));
  } else if (strcmp(cmd, "opt") == 0) {
    const char *key = next_word(&args);
    answer_code(vidave_set_option(key, args));
  } else if (strcmp(cmd, "start") == 0) {
    do_start(args);
  } else if (strcmp(cmd, "stop") == 0) {
    vidave_stop();
    printf("ok\n");
  } else if (strcmp(cmd, "port") == 0) {
    answer_int(vidave_port());
  } else if (strcmp(cmd, "clients") == 0) {
    answer_int(vidave_client_count());
  } else if (strcmp(cmd, "stats") == 0) {
    printf("%s\n", vidave_stats_json());
  } else if (strcmp(cmd, "version") == 0) {
    printf("ok %s\n", vidave_version());
  } else if (strcmp(cmd, "quit") == 0) {
    vidave_stop();
    printf("ok\n");
    return 0;
  } else {
    printf("err -1 unknown host command %s\n", cmd);
  }
  return 1;
}

int main(void) {
  static char line[16384];
  int go_on = 1;

  while (go_on && fgets(line, sizeof line, stdin)) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    go_on = run_command(line);
    fflush(stdout);
  }
  if (go_on) vidave_stop();
  return 0;
}
