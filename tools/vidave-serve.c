/*
 * vidave-serve: publishes host folders and files over FTP with libvidave,
 * and answers the library's host queries (simulated sessions, listing lines,
 * virtual paths) from the command line.
 *
 * The tool uses the library only through its public header. Passwords are
 * read from the environment or from a file, never from the command line, and
 * are never printed; the copy in the environment block is wiped once read, so
 * /proc/<pid>/environ does not show it either.
 *
 * Exit codes: 0 success; 2 the command line is wrong or the library refused a
 * value in it; 1 a run-time failure (a file cannot be read, the server cannot
 * listen, a query has no answer), with the library's error text on stderr.
 */
#define _DEFAULT_SOURCE /* getifaddrs */
#define _XOPEN_SOURCE 700

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "serve_activity.h"
#include "vidave.h"

#ifdef VIDAVE_TLS
#include <openssl/evp.h>
#include <openssl/pem.h>
#endif

enum { EXIT_USAGE = 2, EXIT_RUNTIME = 1 };

#ifdef VIDAVE_TLS
enum { TLS_BUILD = 1 };
#else
enum { TLS_BUILD = 0 };
#endif

enum mode { MODE_SERVE, MODE_SIMULATE, MODE_LIST_LINE, MODE_VPATH };

/* Password lines longer than this are refused before the library sees them;
 * the library's own limit is far lower, so nothing valid is cut. */
enum { PASSWORD_CAP = 1024 };

/* The largest script --simulate reads. */
#define SCRIPT_LIMIT ((size_t)64 << 20)

/* One vidave_set_option call, in command-line order. KEY is owned when it was
 * split off an --option argument. */
typedef struct {
  char *key_owned;
  const char *key;
  const char *value;
} option_kv;

typedef struct {
  enum mode mode;
  int mode_set;
  const char **roots; /* "[NAME=]PATH" arguments */
  int nroots;
  option_kv *opts;
  int nopts;
  const char **allows;
  int nallows;
  const char *user;
  const char *password_file;
  const char *bind;
  int port;
  int http_port; /* --http: 0 serves no HTTP */
  int pasv_lo, pasv_hi;
  long stats_every_s;
  int quiet; /* --quiet: no event lines */
  const char *script_file;
  const char *client_ip;
  const char *list_root, *list_path;
  const char *list_format;
  const char *vpath_cwd, *vpath_arg;
  const char *tls_key, *tls_cert; /* --tls-key and --tls-cert files, or null */
} cli;

static const char *const k_help =
    "Usage: vidave-serve [OPTIONS] [PATH...]\n"
    "Serves host folders and files read-only over FTP.\n"
    "\n"
    "Published entries:\n"
    "  --root [NAME=]PATH     publish a folder or file as the top-level entry NAME\n"
    "                         (default: the last segment of PATH); repeatable.\n"
    "                         A bare PATH argument does the same. Write ./a=b to\n"
    "                         publish a relative path that holds '='.\n"
    "Users:\n"
    "  --user NAME            declare user NAME; the password is the value of the\n"
    "                         environment variable VIDAVE_PASSWORD, or the first\n"
    "                         line of --password-file (which wins when both exist)\n"
    "  --password-file FILE   read the password of --user from FILE (an empty\n"
    "                         password is refused, from either place)\n"
    "  --anonymous auto|on|off  anonymous logins (auto: only while no user exists)\n"
    "Network:\n"
    "  --bind ADDR            listen address (default 127.0.0.1; :: for all)\n"
    "  --port N               control port (default 2121; 0 picks a free one)\n"
    "  --http PORT            also serve the tree over HTTP and WebDAV (read-only) on\n"
    "                         PORT of the same address (0, the default: no HTTP)\n"
    "  --pasv-range LO-HI     passive data ports\n"
    "  --pasv-address IPV4    address announced in PASV replies to remote clients\n"
    "  --active               allow active-mode data connections (PORT, EPRT)\n"
    "  --allow CIDR           also allow clients from this network; repeatable\n"
    "                         (loopback clients are always allowed)\n"
    "  --option KEY=VALUE     set any library option; repeatable\n"
    "TLS (a build with VIDAVE_TLS):\n"
    "  --tls on|required      offer explicit FTPS (AUTH TLS); required refuses clear logins\n"
    "  --tls-key FILE         the server's private key (PEM); made (mode 0600) when missing\n"
    "  --tls-cert FILE        its certificate (PEM); the one the library makes for the key\n"
    "                         is stored there when missing, so the identity stays\n"
    "Serving:\n"
    "  --stats-every SECONDS  print the statistics JSON periodically\n"
    "  --quiet                no event lines (by default each connection refused,\n"
    "                         login, failed login, finished or cut transfer and\n"
    "                         session end is one line on stderr, read once a second)\n"
    "  SIGUSR1 prints the statistics at once; SIGINT or SIGTERM stops the server\n"
    "  and prints the final statistics (a second one ends the tool at once).\n"
    "Queries (use the same configuration, start no server):\n"
    "  --simulate FILE|-      run an FTP command script and print the transcript\n"
    "  --client-ip ADDR       the simulated client's address (default 127.0.0.1)\n"
    "  --list-line ROOT [PATH] [--format list|facts|name]\n"
    "                         print the listing line of an entry\n"
    "  --vpath CWD ARG        print the normalised virtual path of ARG seen from CWD\n"
    "\n"
    "  --help, --version\n"
    "Long options are taken only by their full names.\n"
    "Exit status: 0 success, 2 bad usage or refused value, 1 run-time failure.\n";

/* ---- messages ----------------------------------------------------------- */

/* The command as it was invoked, so that the --help hint names one that
 * exists (the tool is seldom on PATH). */
static const char *g_command = "vidave-serve";

/* Prints "vidave-serve: ", KIND and the message to stderr. */
static void report(const char *kind, const char *fmt, va_list ap) {
  fprintf(stderr, "vidave-serve: %s", kind);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}

/* Reports an error, with a pointer to --help for a usage error, and returns
 * CODE. */
static int fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report("", fmt, ap);
  va_end(ap);
  if (code == EXIT_USAGE) fprintf(stderr, "Try '%s --help'.\n", g_command);
  return code;
}

/* Reports what the configuration cannot do as the user seems to intend. */
static void warn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report("warning: ", fmt, ap);
  va_end(ap);
}

/* Reports the library's last error on this thread and returns CODE. */
static int library_error(int code) { return fail(code, "%s", vidave_last_error()); }

/* Overwrites secret bytes in a way the compiler may not drop. */
static void wipe(void *p, size_t n) {
  volatile unsigned char *v = p;
  while (n--) *v++ = 0;
}

/* ---- command line ------------------------------------------------------- */

/* Reads a decimal number in 0..MAX (digits only); -1 if S is not one. */
static int parse_number(const char *s, long max, long *out) {
  long v = 0;
  if (!*s) return -1;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return -1;
    v = v * 10 + (*s - '0');
    if (v > max) return -1; /* checked at every digit, so V never overflows */
  }
  *out = v;
  return 0;
}

/* Reads "LO-HI" with 1 <= LO <= HI <= 65535. */
static int parse_range(const char *s, int *lo, int *hi) {
  char buf[sizeof "65535"];
  const char *dash = strchr(s, '-');
  long a, b;
  if (!dash || (size_t)(dash - s) >= sizeof buf) return -1;
  memcpy(buf, s, (size_t)(dash - s));
  buf[dash - s] = 0;
  if (parse_number(buf, 65535, &a) < 0 || parse_number(dash + 1, 65535, &b) < 0) return -1;
  if (a < 1 || a > b) return -1;
  *lo = (int)a;
  *hi = (int)b;
  return 0;
}

static int set_mode(cli *c, enum mode m) {
  if (c->mode_set && c->mode != m)
    return fail(EXIT_USAGE, "--simulate, --list-line and --vpath exclude each other");
  c->mode = m;
  c->mode_set = 1;
  return 0;
}

static void add_option(cli *c, char *owned, const char *key, const char *value) {
  option_kv *o = &c->opts[c->nopts++];
  o->key_owned = owned;
  o->key = key;
  o->value = value;
}

/* Splits an --option argument "KEY=VALUE" into an owned key and its value. */
static int add_key_value(cli *c, const char *kv) {
  const char *eq = strchr(kv, '=');
  char *key;
  if (!eq || eq == kv) return fail(EXIT_USAGE, "--option needs KEY=VALUE, not '%s'", kv);
  key = malloc((size_t)(eq - kv) + 1);
  if (!key) return fail(EXIT_RUNTIME, "out of memory");
  memcpy(key, kv, (size_t)(eq - kv));
  key[eq - kv] = 0;
  add_option(c, key, key, eq + 1);
  return 0;
}

/* Long options return these values, above every character a short option
 * could have. */
enum opt_id {
  O_VERSION = 256,
  O_ACTIVE,
  O_ROOT,
  O_USER,
  O_PASSWORD_FILE,
  O_ANONYMOUS,
  O_BIND,
  O_PORT,
  O_PASV_RANGE,
  O_PASV_ADDRESS,
  O_ALLOW,
  O_OPTION,
  O_STATS_EVERY,
  O_SIMULATE,
  O_CLIENT_IP,
  O_LIST_LINE,
  O_FORMAT,
  O_VPATH,
  O_TLS,
  O_TLS_KEY,
  O_TLS_CERT,
  O_QUIET,
  O_HTTP,
};

static const struct option k_options[] = {
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, O_VERSION},
    {"active", no_argument, NULL, O_ACTIVE},
    {"root", required_argument, NULL, O_ROOT},
    {"user", required_argument, NULL, O_USER},
    {"password-file", required_argument, NULL, O_PASSWORD_FILE},
    {"anonymous", required_argument, NULL, O_ANONYMOUS},
    {"bind", required_argument, NULL, O_BIND},
    {"port", required_argument, NULL, O_PORT},
    {"pasv-range", required_argument, NULL, O_PASV_RANGE},
    {"pasv-address", required_argument, NULL, O_PASV_ADDRESS},
    {"allow", required_argument, NULL, O_ALLOW},
    {"option", required_argument, NULL, O_OPTION},
    {"stats-every", required_argument, NULL, O_STATS_EVERY},
    {"simulate", required_argument, NULL, O_SIMULATE},
    {"client-ip", required_argument, NULL, O_CLIENT_IP},
    {"list-line", required_argument, NULL, O_LIST_LINE},
    {"format", required_argument, NULL, O_FORMAT},
    {"vpath", required_argument, NULL, O_VPATH},
    {"tls", required_argument, NULL, O_TLS},
    {"tls-key", required_argument, NULL, O_TLS_KEY},
    {"tls-cert", required_argument, NULL, O_TLS_CERT},
    {"quiet", no_argument, NULL, O_QUIET},
    {"http", required_argument, NULL, O_HTTP},
    {NULL, 0, NULL, 0},
};

/* "-" first: every word that is no option comes back in place as a PATH (1).
 * ":" next: a missing value comes back as ':' and getopt prints nothing. */
static const char k_short_options[] = "-:h";

/* The name of the option that getopt_long just refused, as written. */
static const char *refused_word(char **argv) { return argv[optind - 1]; }

/* Handles what getopt_long returned (ID, with VALUE). Returns 0, or the exit
 * code of an error; -1 means "exit 0 now" (after --help or --version). The
 * two options that take two words read the second from argv[optind]. */
static int take_option(cli *c, int id, const char *v, int argc, char **argv) {
  long num;
  switch (id) {
    case 1:
      c->roots[c->nroots++] = v;
      return 0;
    case 'h':
      fputs(k_help, stdout);
      return -1;
    case O_VERSION:
      printf("vidave-serve %s\n", vidave_version());
      return -1;
    case O_ACTIVE:
      add_option(c, NULL, "active", "1");
      return 0;
    case O_ROOT:
      c->roots[c->nroots++] = v;
      return 0;
    case O_USER:
      if (c->user) return fail(EXIT_USAGE, "--user may be given once");
      c->user = v;
      return 0;
    case O_PASSWORD_FILE:
      c->password_file = v;
      return 0;
    case O_TLS:
      add_option(c, NULL, "tls", v);
      return 0;
    case O_TLS_KEY:
      c->tls_key = v;
      return 0;
    case O_TLS_CERT:
      c->tls_cert = v;
      return 0;
    case O_QUIET:
      c->quiet = 1;
      return 0;
    case O_ANONYMOUS:
      add_option(c, NULL, "anonymous", v);
      return 0;
    case O_BIND:
      c->bind = v;
      return 0;
    case O_PORT:
      if (parse_number(v, 65535, &num) < 0)
        return fail(EXIT_USAGE, "--port needs a number 0..65535, not '%s'", v);
      c->port = (int)num;
      return 0;
    case O_HTTP:
      if (parse_number(v, 65535, &num) < 0)
        return fail(EXIT_USAGE, "--http needs a number 0..65535, not '%s'", v);
      c->http_port = (int)num;
      add_option(c, NULL, "http_port", v);
      return 0;
    case O_PASV_RANGE:
      if (parse_range(v, &c->pasv_lo, &c->pasv_hi) < 0)
        return fail(EXIT_USAGE, "--pasv-range needs LO-HI with 1 <= LO <= HI <= 65535, not '%s'",
                    v);
      return 0;
    case O_PASV_ADDRESS:
      add_option(c, NULL, "pasv_address", v);
      return 0;
    case O_ALLOW:
      c->allows[c->nallows++] = v;
      return 0;
    case O_OPTION:
      return add_key_value(c, v);
    case O_STATS_EVERY:
      if (parse_number(v, 86400, &num) < 0 || num == 0)
        return fail(EXIT_USAGE, "--stats-every needs a number of seconds 1..86400, not '%s'", v);
      c->stats_every_s = num;
      return 0;
    case O_SIMULATE:
      c->script_file = v;
      return set_mode(c, MODE_SIMULATE);
    case O_CLIENT_IP:
      c->client_ip = v;
      return 0;
    case O_LIST_LINE:
      c->list_root = v;
      if (optind < argc && argv[optind][0] != '-') c->list_path = argv[optind++];
      return set_mode(c, MODE_LIST_LINE);
    case O_FORMAT:
      c->list_format = v;
      return 0;
    case O_VPATH:
      c->vpath_cwd = v;
      if (optind >= argc) return fail(EXIT_USAGE, "--vpath needs CWD and ARG");
      c->vpath_arg = argv[optind++];
      return set_mode(c, MODE_VPATH);
    case ':':
      return fail(EXIT_USAGE, "%s needs a value", refused_word(argv));
    default: /* '?': an unknown option, or a value given to one that takes none */
      if (optopt != 0 && strncmp(refused_word(argv), "--", 2) == 0)
        return fail(EXIT_USAGE, "--%.*s takes no value", (int)strcspn(refused_word(argv) + 2, "="),
                    refused_word(argv) + 2);
      return fail(EXIT_USAGE, "unknown option '%s'", refused_word(argv));
  }
}

/* getopt_long also takes a unique prefix of a long option, so a mistyped
 * "--pass x" would read x as the password file. WORD is the argument that
 * matched the long option NAME: it must spell the whole name. */
static int check_full_name(const char *word, const char *name) {
  size_t written = strcspn(word + 2, "=");
  if (strncmp(word, "--", 2) == 0 && written == strlen(name)) return 0;
  return fail(EXIT_USAGE, "unknown option '%.*s' (did you mean --%s?)", (int)(written + 2), word,
              name);
}

/* The library takes these user names, in any letter case, as anonymous
 * logins: a user declared under one never logs in with its password. */
static int logs_in_anonymously(const char *user) {
  return strcasecmp(user, "anonymous") == 0 || strcasecmp(user, "ftp") == 0;
}

/* Fills C from argv. Returns 0, an exit code, or -1 for "exit 0 now". */
static int parse_args(cli *c, int argc, char **argv) {
  int id, rc, index = -1, word = optind;
  opterr = 0;
  /* "-" in the short options keeps argv in order, so the word getopt_long
   * reads is argv[optind] as it was before the call. */
  while ((id = getopt_long(argc, argv, k_short_options, k_options, &index)) != -1) {
    if (index >= 0 && (rc = check_full_name(argv[word], k_options[index].name)) != 0) return rc;
    if ((rc = take_option(c, id, optarg, argc, argv)) != 0) return rc;
    index = -1;
    word = optind;
  }
  while (optind < argc) /* the words after "--" are all paths */
    c->roots[c->nroots++] = argv[optind++];
  if (c->password_file && !c->user) return fail(EXIT_USAGE, "--password-file belongs to --user");
  if (c->user && logs_in_anonymously(c->user))
    return fail(EXIT_USAGE,
                "--user %s would log in anonymously, never with its password (anonymous and ftp, "
                "in any letter case, are anonymous logins): choose another name",
                c->user);
  if (c->list_format && c->mode != MODE_LIST_LINE)
    return fail(EXIT_USAGE, "--format belongs to --list-line");
  if (c->client_ip && c->mode != MODE_SIMULATE)
    return fail(EXIT_USAGE, "--client-ip belongs to --simulate");
  return 0;
}

/* ---- configuration ------------------------------------------------------ */

/* Reads the first line of FILE into OUT (without its line end). Plain reads
 * into OUT itself, so no stdio buffer keeps a copy of the password. */
static int read_password_file(const char *file, char *out, size_t cap) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  size_t n = 0;
  char *end = NULL;
  if (fd < 0) return fail(EXIT_RUNTIME, "cannot read password file %s: %s", file, strerror(errno));
  while (n < cap - 1 && !end) {
    ssize_t got = read(fd, out + n, cap - 1 - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      close(fd);
      wipe(out, cap);
      return fail(EXIT_RUNTIME, "cannot read password file %s: %s", file, strerror(err));
    }
    if (got == 0) break;
    end = memchr(out + n, '\n', (size_t)got);
    n += (size_t)got;
  }
  close(fd);
  if (!end && n == cap - 1) {
    wipe(out, cap);
    return fail(EXIT_RUNTIME, "password in %s is too long", file);
  }
  if (end) n = (size_t)(end - out);
  if (n > 0 && out[n - 1] == '\r') n--;
  wipe(out + n, cap - n); /* also drops any later lines */
  return 0;
}

/* Takes VIDAVE_PASSWORD out of the environment and wipes its bytes in place,
 * so neither this process's environment nor its children keep it. Copies it
 * into OUT (when OUT is not null) and returns 1 if it was set. */
static int take_env_password(char *out, size_t cap, int *too_long) {
  char *v = getenv("VIDAVE_PASSWORD");
  size_t n;
  *too_long = 0;
  if (!v) return 0;
  n = strlen(v);
  if (out) {
    if (n >= cap)
      *too_long = 1;
    else
      memcpy(out, v, n + 1);
  }
  wipe(v, n);
  unsetenv("VIDAVE_PASSWORD");
  return 1;
}

/* Declares the --user with its password; the password is wiped afterwards. */
static int add_user(const cli *c) {
  char pass[PASSWORD_CAP];
  int too_long, have_env, rc;

  have_env = take_env_password(c->password_file ? NULL : pass, sizeof pass, &too_long);
  if (!c->user) return 0;
  if (c->password_file) {
    rc = read_password_file(c->password_file, pass, sizeof pass);
    if (rc) return rc;
  } else if (!have_env) {
    return fail(EXIT_USAGE, "--user needs its password in VIDAVE_PASSWORD or --password-file");
  } else if (too_long) {
    return fail(EXIT_USAGE, "the password in VIDAVE_PASSWORD is too long");
  }
  /* The library accepts an empty password, but a user declared with one is
   * guarded by no secret at all. */
  if (!pass[0] && c->password_file)
    return fail(EXIT_USAGE, "the password of --user %s is empty (the first line of %s)", c->user,
                c->password_file);
  if (!pass[0])
    return fail(EXIT_USAGE, "the password of --user %s is empty (VIDAVE_PASSWORD is set but empty)",
                c->user);
  rc = vidave_add_user(c->user, pass);
  wipe(pass, sizeof pass);
  return rc < 0 ? library_error(EXIT_USAGE) : 0;
}

/* Splits a root argument: "NAME=PATH" when the text before the first '=' holds
 * no '/', otherwise the whole argument is a path. NAME_BUF receives the name. */
static const char *split_root(const char *arg, char *name_buf, size_t cap) {
  const char *eq = strchr(arg, '=');
  const char *slash = strchr(arg, '/');
  size_t n;
  name_buf[0] = 0;
  if (!eq || (slash && slash < eq)) return arg;
  n = (size_t)(eq - arg);
  if (n >= cap) n = cap - 1; /* the library refuses the cut name as too long anyway */
  memcpy(name_buf, arg, n);
  name_buf[n] = 0;
  return eq + 1;
}

/* Publishes every root. */
static int add_roots(const cli *c) {
  for (int i = 0; i < c->nroots; i++) {
    char name[PATH_MAX];
    const char *path = split_root(c->roots[i], name, sizeof name);
    if (vidave_add_root(name[0] ? name : NULL, path) < 0) return library_error(EXIT_USAGE);
  }
  return 0;
}

/* Reports the library's refusal of option O. A build without TLS refuses
 * every "tls" value but off: the report says how to get a build with it. */
static int option_refused(const option_kv *o) {
  if (!TLS_BUILD && !strcmp(o->key, "tls"))
    return fail(EXIT_USAGE,
                "--tls %s: this build has no TLS (configure with -DVIDAVE_TLS=ON, which needs "
                "OpenSSL 3, Debian's libssl-dev)",
                o->value);
  return library_error(EXIT_USAGE);
}

static int configure(const cli *c) {
  int rc;
  for (int i = 0; i < c->nopts; i++)
    if (vidave_set_option(c->opts[i].key, c->opts[i].value) < 0) return option_refused(&c->opts[i]);
  rc = add_user(c);
  if (rc) return rc;
  rc = add_roots(c);
  if (rc) return rc;
  for (int i = 0; i < c->nallows; i++)
    if (vidave_allow_cidr(c->allows[i]) < 0)
      return fail(EXIT_USAGE, "--allow '%s' refused: %s", c->allows[i], vidave_last_error());
  return 0;
}

/* The value the library was given last for option KEY, or DEFAULT_VALUE. */
static const char *option_given(const cli *c, const char *key, const char *default_value) {
  const char *v = default_value;
  for (int i = 0; i < c->nopts; i++)
    if (!strcmp(c->opts[i].key, key)) v = c->opts[i].value;
  return v;
}

/* ---- queries ------------------------------------------------------------ */

/* Reads all of F into a NUL-terminated heap text; null on failure. */
static char *read_all(FILE *f, size_t *len) {
  size_t cap = 4096, n = 0;
  char *p = malloc(cap);
  while (p) {
    size_t got = fread(p + n, 1, cap - n - 1, f);
    n += got;
    if (got == 0 || n > SCRIPT_LIMIT) break;
    if (cap - n - 1 == 0) {
      char *q = realloc(p, cap * 2);
      if (!q) {
        free(p);
        return NULL;
      }
      p = q;
      cap *= 2;
    }
  }
  if (!p) return NULL;
  if (ferror(f) || n > SCRIPT_LIMIT) {
    free(p);
    return NULL;
  }
  p[n] = 0;
  *len = n;
  return p;
}

static int run_simulate(const cli *c) {
  int from_stdin = !strcmp(c->script_file, "-");
  FILE *f = from_stdin ? stdin : fopen(c->script_file, "rb");
  size_t len = 0;
  char *script;
  const char *out;

  if (!f) return fail(EXIT_RUNTIME, "cannot read %s: %s", c->script_file, strerror(errno));
  script = read_all(f, &len);
  if (!from_stdin) fclose(f);
  if (!script)
    return fail(EXIT_RUNTIME, "cannot read %s (unreadable or over %zu bytes)", c->script_file,
                SCRIPT_LIMIT);
  if (strlen(script) != len) {
    free(script);
    return fail(EXIT_RUNTIME, "%s holds a NUL byte", c->script_file);
  }
  out = vidave_simulate(script, c->client_ip);
  free(script);
  if (!out) return library_error(EXIT_RUNTIME);
  fputs(out, stdout);
  return 0;
}

static int run_list_line(const cli *c) {
  static const struct {
    const char *word;
    int format;
  } k_formats[] = {
      {"list", VIDAVE_FORMAT_LIST},
      {"facts", VIDAVE_FORMAT_FACTS},
      {"name", VIDAVE_FORMAT_NAME},
  };
  const char *fmt = c->list_format ? c->list_format : "list";
  const char *line;
  size_t i;
  for (i = 0; i < sizeof k_formats / sizeof k_formats[0]; i++)
    if (!strcmp(fmt, k_formats[i].word)) break;
  if (i == sizeof k_formats / sizeof k_formats[0])
    return fail(EXIT_USAGE, "--format is list, facts or name, not '%s'", fmt);
  line = vidave_list_line(c->list_root, c->list_path, k_formats[i].format);
  if (!line && c->list_path)
    return fail(EXIT_RUNTIME, "no listing line for entry '%s' of root '%s': %s", c->list_path,
                c->list_root, vidave_last_error());
  if (!line)
    return fail(EXIT_RUNTIME, "no listing line for root '%s': %s", c->list_root,
                vidave_last_error());
  printf("%s\n", line);
  return 0;
}

static int run_vpath(const cli *c) {
  char out[4097];
  if (vidave_vpath(c->vpath_cwd, c->vpath_arg, out, (int)sizeof out) < 0)
    return library_error(EXIT_RUNTIME);
  printf("%s\n", out);
  return 0;
}

/* ---- TLS identity ---------------------------------------------------------- */

#ifdef VIDAVE_TLS
/* Makes a P-256 key in the new file PATH (mode 0600; an existing file is
 * never overwritten). */
static int make_key_file(const char *path) {
  EVP_PKEY *key = EVP_PKEY_Q_keygen(NULL, NULL, "EC", "P-256");
  int fd = key ? open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
  FILE *f = fd >= 0 ? fdopen(fd, "w") : NULL;
  int ok = f && PEM_write_PrivateKey(f, key, NULL, NULL, 0, NULL, NULL) == 1;
  if (f) {
    if (fclose(f) != 0) ok = 0;
  } else if (fd >= 0) {
    close(fd);
  }
  EVP_PKEY_free(key);
  if (!ok) {
    if (fd >= 0) unlink(path);
    return fail(EXIT_RUNTIME, "cannot create the key file %s", path);
  }
  return 0;
}
#else
static int make_key_file(const char *path) {
  return fail(EXIT_USAGE, "this build has no TLS: cannot make the key file %s", path);
}
#endif

/* Gives the library the identity files; a missing key file is made first.
 * *STORE_CERT tells whether the certificate the library makes at start is
 * to be stored in --tls-cert. */
static int give_tls_identity(const cli *c, int *store_cert) {
  int have_key, have_cert, rc;
  *store_cert = 0;
  if (!c->tls_key && !c->tls_cert) return 0;
  if (!c->tls_key) return fail(EXIT_USAGE, "--tls-cert needs --tls-key");
  have_key = access(c->tls_key, F_OK) == 0;
  have_cert = c->tls_cert && access(c->tls_cert, F_OK) == 0;
  if (!have_key && have_cert)
    return fail(EXIT_USAGE, "%s exists, but its key %s does not", c->tls_cert, c->tls_key);
  if (!have_key && (rc = make_key_file(c->tls_key)) != 0) return rc;
  if (vidave_set_option("tls_key", c->tls_key) < 0) return library_error(EXIT_USAGE);
  if (have_cert && vidave_set_option("tls_cert", c->tls_cert) < 0) return library_error(EXIT_USAGE);
  /* The library makes a certificate at start only while TLS is on. */
  *store_cert = c->tls_cert && !have_cert && strcmp(option_given(c, "tls", "off"), "off") != 0;
  return 0;
}

/* The text of the string KEY in the statistics JSON, unescaped (the library
 * escapes only line ends, quotes and backslashes in its TLS texts), as a
 * heap text; null when the key is absent or memory is short. */
static char *stats_text(const char *key) {
  const char *json = vidave_stats_json();
  char pattern[64];
  const char *p;
  char *out, *o;
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  p = strstr(json, pattern);
  if (!p) return NULL;
  p += strlen(pattern);
  out = o = malloc(strlen(p) + 1);
  if (!out) return NULL;
  for (; *p && *p != '"'; p++) {
    if (*p == '\\' && p[1]) {
      p++;
      *o++ = *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p;
    } else {
      *o++ = *p;
    }
  }
  *o = 0;
  return out;
}

/* Writes the certificate the library made into the new file PATH. */
static int store_certificate(const char *path) {
  char *pem = stats_text("tls_cert");
  int fd = pem && *pem ? open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) : -1;
  size_t n = pem ? strlen(pem) : 0;
  int ok = fd >= 0 && write(fd, pem, n) == (ssize_t)n;
  if (fd >= 0 && close(fd) != 0) ok = 0;
  free(pem);
  if (!ok) {
    if (fd >= 0) unlink(path);
    return fail(EXIT_RUNTIME, "cannot store the certificate in %s", path);
  }
  return 0;
}

/* ---- serving ------------------------------------------------------------ */

static void print_stats(void) {
  printf("%s\n", vidave_stats_json());
  fflush(stdout);
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

enum bind_kind { BIND_LOOPBACK, BIND_WILDCARD, BIND_ADDRESS };

/* What the listen address ADDR reaches: only this machine, every address
 * of it, or one address (also for a text the library refuses). */
static enum bind_kind bind_kind_of(const char *addr) {
  struct in_addr a4;
  struct in6_addr a6;
  if (inet_pton(AF_INET, addr, &a4) == 1) {
    uint32_t host_order = ntohl(a4.s_addr);
    if (host_order == INADDR_ANY) return BIND_WILDCARD;
    return (host_order >> 24) == IN_LOOPBACKNET ? BIND_LOOPBACK : BIND_ADDRESS;
  }
  if (inet_pton(AF_INET6, addr, &a6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return BIND_WILDCARD;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return BIND_LOOPBACK;
    if (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == IN_LOOPBACKNET) return BIND_LOOPBACK;
  }
  return BIND_ADDRESS;
}

/* Warns about settings that cannot do what they were given for: the allow
 * list and the passive address matter only to clients elsewhere, and a
 * server that listens beyond loopback with an empty allow list turns every
 * such client away. */
static void warn_about_reach(const cli *c) {
  if (bind_kind_of(c->bind) == BIND_LOOPBACK) {
    if (c->nallows)
      warn(
          "--allow does nothing with --bind %s: only this machine can connect "
          "(--bind 0.0.0.0 listens on every address)",
          c->bind);
    if (option_given(c, "pasv_address", "")[0])
      warn(
          "--pasv-address does nothing with --bind %s: only this machine can connect "
          "(--bind 0.0.0.0 listens on every address)",
          c->bind);
  } else if (!c->nallows) {
    warn(
        "--bind %s listens beyond this machine, but with no --allow every other machine "
        "is turned away (add --allow CIDR, e.g. --allow 192.168.1.0/24)",
        c->bind);
  }
}

/* Warns about settings that leave something given unused: identity files
 * while TLS is off, and a server that lets nobody log in. */
static void warn_about_unused(const cli *c) {
  const char *anonymous = option_given(c, "anonymous", "auto");
  /* --tls-cert alone never gets here: it needs --tls-key. */
  if (c->tls_key && !strcmp(option_given(c, "tls", "off"), "off"))
    warn(
        "%s unused while --tls is off: clients get clear FTP only (add --tls on or --tls required)",
        c->tls_cert ? "--tls-key and --tls-cert are" : "--tls-key is");
  if (!c->user && (!strcmp(anonymous, "off") || !strcmp(anonymous, "0")))
    warn("--anonymous %s with no --user: nobody can log in (add --user NAME, or --anonymous on)",
         anonymous);
}

/* Writes the first FAMILY address of ALL that belongs to an interface that
 * is up and not loopback into OUT; 0 when there is none. IPv6 link-local
 * addresses are left out: they need a zone that no URL carries portably. */
static int first_address(const struct ifaddrs *all, int family, char *out, size_t cap) {
  for (const struct ifaddrs *ifa = all; ifa; ifa = ifa->ifa_next) {
    const void *bits;
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != family || !(ifa->ifa_flags & IFF_UP) ||
        (ifa->ifa_flags & IFF_LOOPBACK))
      continue;
    if (family == AF_INET) {
      bits = &((const struct sockaddr_in *)(const void *)ifa->ifa_addr)->sin_addr;
    } else {
      const struct sockaddr_in6 *a6 = (const struct sockaddr_in6 *)(const void *)ifa->ifa_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;
      bits = &a6->sin6_addr;
    }
    if (inet_ntop(family, bits, out, (socklen_t)cap)) return 1;
  }
  return 0;
}

/* An address of this host that a client elsewhere can open when the server
 * listens on every address BIND: an IPv4 one first (a listener on "::"
 * takes IPv4 clients too), a global IPv6 one for an IPv6 BIND, else the
 * loopback address. */
static void reachable_address(const char *bind, char *out, size_t cap) {
  struct ifaddrs *all;
  int found = 0;
  if (getifaddrs(&all) == 0) {
    found = first_address(all, AF_INET, out, cap) ||
            (strchr(bind, ':') && first_address(all, AF_INET6, out, cap));
    freeifaddrs(all);
  }
  if (!found) snprintf(out, cap, "127.0.0.1");
}

/* The name clients see for root argument ARG: the NAME given, or the last
 * segment of the canonical host path, which is how the library names it. */
static const char *root_name_seen(const char *arg, char *name, char *real) {
  const char *path = split_root(arg, name, PATH_MAX);
  const char *slash;
  if (name[0]) return name;
  if (!realpath(path, real)) return path;
  slash = strrchr(real, '/');
  return slash && slash[1] ? slash + 1 : real;
}

/* The one line that tells a person where to connect and what the library
 * was given: the address (one a client can open, also for a wildcard
 * bind), the roots under the names clients see, the user (or anonymous
 * when none is declared), the anonymous setting and, with tls on, what a
 * client can pin: the certificate's SHA-256 and SHA-1 fingerprints and the
 * key's SHA-256 pin. */
static void print_start_line(const cli *c) {
  char host[INET6_ADDRSTRLEN];
  int wildcard = bind_kind_of(c->bind) == BIND_WILDCARD;
  int v6;
  if (wildcard)
    reachable_address(c->bind, host, sizeof host);
  else
    snprintf(host, sizeof host, "%s", c->bind);
  v6 = strchr(host, ':') != NULL;
  printf("serving ftp://%s%s%s:%d/", v6 ? "[" : "", host, v6 ? "]" : "", vidave_port());
  if (c->http_port)
    printf(" and http://%s%s%s:%d/", v6 ? "[" : "", host, v6 ? "]" : "", c->http_port);
  fputs(" (roots: ", stdout);
  if (c->nroots == 0) fputs("none", stdout);
  for (int i = 0; i < c->nroots; i++) {
    char name[PATH_MAX], real[PATH_MAX];
    printf("%s%s", i ? ", " : "", root_name_seen(c->roots[i], name, real));
  }
  printf("; login: %s; anonymous: %s", c->user ? c->user : "anonymous",
         option_given(c, "anonymous", "auto"));
  if (wildcard) printf("; listening on every address (%s)", c->bind);
  if (strcmp(option_given(c, "tls", "off"), "off") != 0) {
    char *fingerprint = stats_text("tls_fingerprint");
    char *sha1 = stats_text("tls_fingerprint_sha1");
    char *pin = stats_text("tls_pin_sha256");
    printf("; tls: %s, fingerprint %s; sha1 fingerprint %s; key pin %s",
           option_given(c, "tls", "off"), fingerprint ? fingerprint : "unknown",
           sha1 ? sha1 : "unknown", pin ? pin : "unknown");
    free(fingerprint);
    free(sha1);
    free(pin);
  }
  puts("; Ctrl-C stops)");
  fflush(stdout);
}

/* Waits for one of the signals in SET until DEADLINE_MS (0: no deadline).
 * The signal number, or 0 when the deadline passed first. */
static int wait_signal(const sigset_t *set, long long deadline_ms) {
  for (;;) {
    int sig;
    if (!deadline_ms) {
      sig = sigwaitinfo(set, NULL);
    } else {
      long long left = deadline_ms - now_ms();
      struct timespec ts;
      if (left <= 0) return 0;
      ts.tv_sec = (time_t)(left / 1000);
      ts.tv_nsec = (long)(left % 1000) * 1000000L;
      sig = sigtimedwait(set, NULL, &ts);
      if (sig < 0 && errno == EAGAIN) return 0;
    }
    if (sig > 0) return sig;
  }
}

/* The earlier of two deadlines, where 0 is none. */
static long long earlier(long long a, long long b) {
  if (!a) return b;
  return b && b < a ? b : a;
}

/* Serves until a stop signal, printing the statistics on SIGUSR1 and every
 * --stats-every seconds, and the new events once a second; returns that
 * signal. */
static int serve_until_stop(const cli *c, const sigset_t *wanted) {
  long long next_stats = c->stats_every_s ? now_ms() + c->stats_every_s * 1000 : 0;
  long long next_poll = c->quiet ? 0 : now_ms() + SERVE_ACTIVITY_POLL_MS;
  for (;;) {
    int sig = wait_signal(wanted, earlier(next_stats, next_poll));
    if (sig == SIGINT || sig == SIGTERM) return sig;
    if (sig == SIGUSR1) {
      print_stats();
      continue;
    }
    if (next_poll && now_ms() >= next_poll) {
      next_poll += SERVE_ACTIVITY_POLL_MS;
      serve_print_events(stderr);
    }
    if (next_stats && now_ms() >= next_stats) {
      next_stats += c->stats_every_s * 1000;
      print_stats();
    }
  }
}

/* Says what the stop waits for, with the transfers under way where the
 * statistics show them: the server's stop rule ends every session that
 * waits for a command at once, and a transfer once its client takes no
 * byte for a tenth of a second. */
static void say_stopping(int sig) {
  fprintf(stderr,
          "vidave-serve: stopping: waiting for %d session(s) to end; a transfer runs to its end "
          "while its client keeps reading and is cut once it reads nothing for 100 ms; "
          "a second %s ends at once\n",
          vidave_client_count(), sig == SIGINT ? "Ctrl-C" : "SIGTERM");
  int under_way = serve_print_transfers(stderr);
  if (under_way > 0) fprintf(stderr, "vidave-serve: %d transfer(s) under way (above)\n", under_way);
  fflush(stderr);
}

static int serve(const cli *c) {
  sigset_t wanted, stops;
  int rc, sig, store_cert;

  /* The signals stay blocked on every thread (the library's threads inherit
   * the mask) and are taken one by one with sigtimedwait. */
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  wanted = stops;
  sigaddset(&wanted, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wanted, NULL);
  /* The events and the transfers under way come from the activity keys. */
  if (!option_given(c, "activity_events", NULL) &&
      vidave_set_option("activity_events", SERVE_ACTIVITY_EVENTS) < 0)
    return library_error(EXIT_RUNTIME);
  rc = give_tls_identity(c, &store_cert);
  if (rc) return rc;
  rc = vidave_start(c->bind, c->port, c->pasv_lo, c->pasv_hi);
  if (rc < 0) /* an invalid argument: the address, a port or the identity was refused */
    return library_error(rc == VIDAVE_ERR_INVALID ? EXIT_USAGE : EXIT_RUNTIME);
  if (store_cert && (rc = store_certificate(c->tls_cert)) != 0) {
    vidave_stop();
    return rc;
  }
  warn_about_reach(c);
  warn_about_unused(c);
  print_start_line(c);

  sig = serve_until_stop(c, &wanted);
  if (!c->quiet) serve_print_events(stderr);
  say_stopping(sig);
  /* A second stop signal while sessions wind down ends the tool at once:
   * only this thread takes it, with its default action. */
  pthread_sigmask(SIG_UNBLOCK, &stops, NULL);
  vidave_stop();
  if (!c->quiet) serve_print_events(stderr);
  print_stats();
  return 0;
}

int main(int argc, char **argv) {
  cli c;
  int rc;

  memset(&c, 0, sizeof c);
  c.bind = "127.0.0.1";
  c.port = 2121;
  c.mode = MODE_SERVE;
  /* No option adds more than one entry to any list, so argc bounds them. */
  c.roots = calloc((size_t)argc, sizeof *c.roots);
  c.opts = calloc((size_t)argc, sizeof *c.opts);
  c.allows = calloc((size_t)argc, sizeof *c.allows);
  if (!c.roots || !c.opts || !c.allows) return fail(EXIT_RUNTIME, "out of memory");
  signal(SIGPIPE, SIG_IGN); /* a closed stdout must not kill a running server */
  if (argc > 0) g_command = argv[0];

  rc = parse_args(&c, argc, argv);
  if (rc == 0) rc = configure(&c);
  if (rc == 0) {
    switch (c.mode) {
      case MODE_SIMULATE:
        rc = run_simulate(&c);
        break;
      case MODE_LIST_LINE:
        rc = run_list_line(&c);
        break;
      case MODE_VPATH:
        rc = run_vpath(&c);
        break;
      case MODE_SERVE:
        rc = serve(&c);
        break;
    }
  }
  if (rc < 0)
    rc = 0; /* --help or --version */
  else if (rc == 0 && c.mode != MODE_SERVE && fflush(stdout) != 0)
    rc = fail(EXIT_RUNTIME, "cannot write the output");

  for (int i = 0; i < c.nopts; i++) free(c.opts[i].key_owned);
  free(c.roots);
  free(c.opts);
  free(c.allows);
  return rc;
}
