/*
 * vidave: a small, read-only FTP server in a shared library.
 *
 * Conventions
 * - Functions returning int return 0 (or a count) on success and a negative
 *   error code VIDAVE_ERR_* (below) on failure. A failure also sets the
 *   calling thread's last error text, read with vidave_last_error() on the
 *   same thread. Success never clears it.
 * - Strings returned by vidave_list_line, vidave_stats_json and
 *   vidave_simulate belong to the library. Each stays valid until the same
 *   thread's next successful call of one of these three, or until that
 *   thread ends, which frees it; never free them.
 * - Every function may be called from any thread at any time, also while the
 *   server runs and from several threads at once. There is no init call.
 * - The library never writes to storage and keeps all state in memory.
 */
#ifndef VIDAVE_H
#define VIDAVE_H

#include <stddef.h>

#if defined(__GNUC__)
#define VIDAVE_API __attribute__((visibility("default")))
#else
#define VIDAVE_API
#endif

/* Error codes; never renumbered. */
#define VIDAVE_ERR_INVALID (-1)   /* an argument is null, malformed or out of range */
#define VIDAVE_ERR_NOT_FOUND (-2) /* the named host path, root or user does not exist */
#define VIDAVE_ERR_EXISTS (-3)    /* a root of that name is already published */
#define VIDAVE_ERR_RUNNING (-4)   /* the server is already running */
#define VIDAVE_ERR_SYSTEM (-5)    /* the system refused to listen or to start a thread */
#define VIDAVE_ERR_FULL (-6)      /* a fixed table is full */
#define VIDAVE_ERR_PATH (-7)      /* a path was refused by the normalisation rules */
#define VIDAVE_ERR_SPACE (-8)     /* the caller's output buffer is too small */

/* Listing formats of vidave_list_line. */
#define VIDAVE_FORMAT_LIST 0  /* a LIST line */
#define VIDAVE_FORMAT_FACTS 1 /* an MLSD facts line */
#define VIDAVE_FORMAT_NAME 2  /* the bare name */

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration */

/* Sets one option by key and value text. Keys: anonymous (auto|on|off|1|0),
 * active (0|1), max_clients, idle_timeout_ms, login_timeout_ms,
 * data_timeout_ms, max_login_failures, clock, pasv_address, banner. A build
 * with TLS adds tls (off|on|required), tls_require_reuse (0|1), and tls_key
 * and tls_cert (PEM text, or the path of a PEM file, read at start). The
 * HTTP front end takes http_port (0 off, the default; read at start),
 * http_max_clients, http_idle_timeout_ms and http_hosts (host names that
 * requests may name, comma-separated). activity_events (0, the default, to
 * 1024) is how many recent events the statistics keep and show with the
 * live sessions. A refused value changes nothing. */
VIDAVE_API int vidave_set_option(const char *key, const char *value);

/* Publishes a host folder or regular file as the top-level entry NAME of the
 * virtual tree. A null or empty NAME takes the last segment of the canonical
 * host path. */
VIDAVE_API int vidave_add_root(const char *name, const char *path);

/* Unpublishes the root called NAME. */
VIDAVE_API int vidave_remove_root(const char *name);

/* Declares USER with password PASS, or replaces the password of USER. */
VIDAVE_API int vidave_add_user(const char *user, const char *pass);

/* Removes USER; no copy of its password stays in memory. */
VIDAVE_API int vidave_remove_user(const char *user);

/* Allows clients from an address or network ("10.0.0.0/8", "fe80::/10").
 * Loopback clients are always allowed; with an empty list only they are. */
VIDAVE_API int vidave_allow_cidr(const char *cidr);

/* Server control */

/* Starts serving on BIND_IP (null or empty: 127.0.0.1) and PORT (0: any
 * free port). PASV_LO..PASV_HI is the passive data port range; with 0,0
 * each passive set-up takes a free port of the system's dynamic port range
 * (the range it takes automatic ports from; 32768..60999 where the system
 * does not tell). "::" serves IPv6 and IPv4 clients. A start
 * or stop in progress on another thread is waited for first; -4 means that
 * the server runs. */
VIDAVE_API int vidave_start(const char *bind_ip, int port, int pasv_lo, int pasv_hi);

/* Stops the server; returns when every thread of it has ended, also when
 * another thread's stop is already under way. */
VIDAVE_API void vidave_stop(void);

/* The bound control port while serving, else 0. */
VIDAVE_API int vidave_port(void);

/* The number of live sessions. */
VIDAVE_API int vidave_client_count(void);

/* Queries */

/* The constant version text of the library, "MAJOR.MINOR.PATCH". */
VIDAVE_API const char *vidave_version(void);

/* The calling thread's last error text; "" when it never failed. */
VIDAVE_API const char *vidave_last_error(void);

/* Normalises the virtual path ARG relative to the folder CWD into OUT, a
 * buffer of CAP bytes. */
VIDAVE_API int vidave_vpath(const char *cwd, const char *arg, char *out, int cap);

/* The listing line, without its line end, of the entry RELPATH (null or
 * empty: the root itself) of the root NAME, in FORMAT, one of the
 * VIDAVE_FORMAT_* values. Null on failure. */
VIDAVE_API const char *vidave_list_line(const char *name, const char *relpath, int format);

/* Server state and statistics as one line of JSON. Never null. While the
 * option http_port is set the HTTP keys follow the others, "http_port" (the
 * bound HTTP port, 0 while not running) first; while activity_events is
 * above 0 the activity keys ("idle_ms", "sessions", "recent") end it. */
VIDAVE_API const char *vidave_stats_json(void);

/* Runs the LF-separated command lines of SCRIPT through a session with no
 * sockets, as a client at CLIENT_IP (null or empty: 127.0.0.1), and returns
 * the transcript. Null on failure. */
VIDAVE_API const char *vidave_simulate(const char *script, const char *client_ip);

#ifdef __cplusplus
}
#endif

#endif /* VIDAVE_H */
