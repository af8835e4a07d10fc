/*
 * Reads the activity keys of vidave_stats_json() with a small JSON reader of
 * its own, which takes any valid JSON and skips what it does not use, and
 * writes the events and transfers as text lines. Names are bytes: a JSON
 * string or, when they are not UTF-8, a "_hex" field; each is printed with
 * its control bytes, backslashes and bytes that are not UTF-8 as \xHH.
 */
#include "serve_activity.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vidave.h"

enum { NAME_CAP = 4097 * 4, WORD_CAP = 64 }; /* a longest path, however escaped */

/* A name as bytes. */
typedef struct {
  char bytes[NAME_CAP];
  size_t len;
  int set;  /* a string or hex field was read */
  int utf8; /* it came as a string, so it is valid UTF-8 */
} name_field;

/* The fields of one event, or of one session and its transfer. */
typedef struct {
  long long seq, time_ms, port, bytes, size, ms;
  char event[WORD_CAP], addr[WORD_CAP], why[WORD_CAP], kind[WORD_CAP];
  name_field user, path;
  int transfer; /* a session with a transfer object */
} record;

/* ---- reading JSON ------------------------------------------------------ */

typedef struct {
  const char *p;
  int ok;
} cursor;

static void blanks(cursor *c) {
  while (*c->p == ' ' || *c->p == '\t' || *c->p == '\r' || *c->p == '\n') c->p++;
}

static int fail(cursor *c) {
  c->ok = 0;
  return 0;
}

static int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

/* Appends the UTF-8 form of CP to OUT (CAP bytes, *LEN used). */
static void put_code_point(char *out, size_t cap, size_t *len, unsigned cp) {
  unsigned char b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = (unsigned char)cp;
    n = 1;
  } else if (cp < 0x800) {
    b[0] = (unsigned char)(0xC0 | cp >> 6);
    b[1] = (unsigned char)(0x80 | (cp & 63));
    n = 2;
  } else {
    b[0] = (unsigned char)(0xE0 | cp >> 12);
    b[1] = (unsigned char)(0x80 | (cp >> 6 & 63));
    b[2] = (unsigned char)(0x80 | (cp & 63));
    n = 3;
  }
  if (*len + n <= cap) memcpy(out + *len, b, n);
  *len += n;
}

/* Reads a JSON string into OUT (CAP bytes; longer ones are cut), decoding
 * its escapes; *LEN gets its length. Code points past the first plane are
 * never escaped by the library and pass as their bytes. */
static int read_string(cursor *c, char *out, size_t cap, size_t *len) {
  size_t n = 0;
  if (*c->p != '"') return fail(c);
  for (c->p++; *c->p && *c->p != '"'; c->p++) {
    char ch = *c->p;
    if (ch == '\\') {
      const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t", *hit;
      ch = *++c->p;
      if (ch == 'u') {
        unsigned cp = 0;
        for (int k = 1; k <= 4; k++) {
          int v = hex_digit(c->p[k]);
          if (v < 0) return fail(c);
          cp = cp * 16 + (unsigned)v;
        }
        c->p += 4;
        put_code_point(out, cap, &n, cp);
        continue;
      }
      if (!ch || !(hit = strchr(from, ch))) return fail(c);
      ch = to[hit - from];
    }
    if (n < cap) out[n] = ch;
    n++;
  }
  if (*c->p != '"') return fail(c);
  c->p++;
  *len = n < cap ? n : cap;
  return 1;
}

static long long read_int(cursor *c) {
  char *end;
  long long v = strtoll(c->p, &end, 10);
  if (end == c->p) fail(c);
  c->p = end;
  return v;
}

static int skip_value(cursor *c);

/* Calls EACH for every member of the object at C (EACH reads or skips the
 * value), or every item of the array at C when KEYED is 0. */
static int each_member(cursor *c, int keyed, int (*each)(cursor *, const char *, void *),
                       void *ctx) {
  const char close = keyed ? '}' : ']';
  char key[WORD_CAP];
  size_t len;
  c->p++;
  blanks(c);
  if (*c->p == close) {
    c->p++;
    return 1;
  }
  while (c->ok) {
    key[0] = 0;
    if (keyed) {
      if (!read_string(c, key, sizeof key - 1, &len)) return 0;
      key[len] = 0;
      blanks(c);
      if (*c->p++ != ':') return fail(c);
    }
    blanks(c);
    if (!each(c, key, ctx)) return fail(c);
    blanks(c);
    if (*c->p == close) {
      c->p++;
      return 1;
    }
    if (*c->p++ != ',') return fail(c);
    blanks(c);
  }
  return 0;
}

static int skip_member(cursor *c, const char *key, void *ctx) {
  (void)key;
  (void)ctx;
  return skip_value(c);
}

static int skip_value(cursor *c) {
  char scratch[WORD_CAP];
  size_t len;
  blanks(c);
  switch (*c->p) {
    case '{':
      return each_member(c, 1, skip_member, NULL);
    case '[':
      return each_member(c, 0, skip_member, NULL);
    case '"':
      return read_string(c, scratch, sizeof scratch, &len);
    case 't':
    case 'f':
    case 'n':
      while (*c->p >= 'a' && *c->p <= 'z') c->p++;
      return 1;
    default:
      read_int(c);
      return c->ok;
  }
}

/* ---- records ----------------------------------------------------------- */

static int read_word(cursor *c, char *out) {
  size_t len;
  if (!read_string(c, out, WORD_CAP - 1, &len)) return 0;
  out[len] = 0;
  return 1;
}

/* A name from its string field, or from its "_hex" field when HEX. */
static int read_name(cursor *c, name_field *f, int hex) {
  if (*c->p == 'n') return skip_value(c); /* null: no name */
  if (!read_string(c, f->bytes, sizeof f->bytes, &f->len)) return 0;
  f->set = 1;
  f->utf8 = !hex;
  if (hex) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < f->len; i += 2)
      f->bytes[n++] = (char)(hex_digit(f->bytes[i]) * 16 + hex_digit(f->bytes[i + 1]));
    f->len = n;
  }
  return 1;
}

static int record_member(cursor *c, const char *key, void *ctx) {
  record *r = ctx;
  long long *number = !strcmp(key, "seq")       ? &r->seq
                      : !strcmp(key, "time_ms") ? &r->time_ms
                      : !strcmp(key, "port")    ? &r->port
                      : !strcmp(key, "bytes")   ? &r->bytes
                      : !strcmp(key, "size")    ? &r->size
                      : !strcmp(key, "ms")      ? &r->ms
                                                : NULL;
  char *word = !strcmp(key, "event")  ? r->event
               : !strcmp(key, "addr") ? r->addr
               : !strcmp(key, "why")  ? r->why
               : !strcmp(key, "kind") ? r->kind
                                      : NULL;
  if (number) {
    *number = read_int(c);
    return c->ok;
  }
  if (word) return read_word(c, word);
  if (!strcmp(key, "user") || !strcmp(key, "user_hex"))
    return read_name(c, &r->user, key[4] == '_');
  if (!strcmp(key, "path") || !strcmp(key, "path_hex"))
    return read_name(c, &r->path, key[4] == '_');
  if (!strcmp(key, "transfer") && *c->p == '{') {
    r->transfer = 1;
    return each_member(c, 1, record_member, r);
  }
  return skip_value(c);
}

/* What to do with each record of one array of the statistics. */
typedef struct {
  const char *key; /* "recent" or "sessions" */
  void (*take)(const record *r, void *ctx);
  void *ctx;
  int seen; /* the array was there */
} array_visit;

static int array_item(cursor *c, const char *key, void *ctx) {
  array_visit *v = ctx;
  record *r = calloc(1, sizeof *r);
  int ok;
  (void)key;
  if (!r) return 0;
  ok = *c->p == '{' && each_member(c, 1, record_member, r);
  if (ok) v->take(r, v->ctx);
  free(r);
  return ok;
}

static int top_member(cursor *c, const char *key, void *ctx) {
  array_visit *v = ctx;
  if (strcmp(key, v->key) != 0 || *c->p != '[') return skip_value(c);
  v->seen = 1;
  return each_member(c, 0, array_item, v);
}

/* Hands every record of the array V->key of the statistics to V->take. */
static void visit_stats(array_visit *v) {
  cursor c = {vidave_stats_json(), 1};
  blanks(&c);
  if (*c.p == '{') each_member(&c, 1, top_member, v);
}

/* ---- printing ---------------------------------------------------------- */

/* The length of the valid UTF-8 sequence at P (N bytes left), else 0. */
static size_t utf8_length(const unsigned char *p, size_t n) {
  size_t len = p[0] < 0x80                    ? 1
               : p[0] >= 0xC2 && p[0] <= 0xDF ? 2
               : p[0] >= 0xE0 && p[0] <= 0xEF ? 3
               : p[0] >= 0xF0 && p[0] <= 0xF4 ? 4
                                              : 0;
  if (len == 0 || len > n) return 0;
  for (size_t i = 1; i < len; i++)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return len;
}

/* Prints a name: bytes below 0x20, 0x7F and backslash as \xHH, and so is
 * every byte of a name that is not UTF-8 outside printable ASCII. */
static void print_name(FILE *out, const name_field *f) {
  const unsigned char *p = (const unsigned char *)f->bytes;
  if (!f->set) {
    fputc('-', out);
    return;
  }
  for (size_t i = 0; i < f->len;) {
    size_t n = f->utf8 ? utf8_length(p + i, f->len - i) : p[i] < 0x80;
    if (n == 0 || p[i] < 0x20 || p[i] == 0x7F || p[i] == '\\') {
      fprintf(out, "\\x%02x", p[i]);
      i++;
      continue;
    }
    fwrite(p + i, 1, n, out);
    i += n;
  }
}

static void print_address(FILE *out, const record *r) {
  const int v6 = strchr(r->addr, ':') != NULL;
  fprintf(out, "%s%s%s:%lld", v6 ? "[" : "", r->addr, v6 ? "]" : "", r->port);
}

static void print_time(FILE *out, long long unix_ms) {
  time_t t = (time_t)(unix_ms / 1000);
  struct tm local;
  char text[32];
  if (!localtime_r(&t, &local) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local))
    snprintf(text, sizeof text, "%lld", unix_ms / 1000);
  fputs(text, out);
}

/* The sequence number of the last event printed. */
static long long g_printed_seq;

static void print_event(const record *r, void *ctx) {
  FILE *out = ctx;
  if (r->seq <= g_printed_seq) return;
  if (r->seq > g_printed_seq + 1)
    fprintf(out, "vidave-serve: %lld event(s) missed\n", r->seq - g_printed_seq - 1);
  g_printed_seq = r->seq;
  print_time(out, r->time_ms);
  fputc(' ', out);
  print_address(out, r);
  fputc(' ', out);
  print_name(out, &r->user);
  fprintf(out, " %s", r->event);
  if (r->path.set) {
    fputc(' ', out);
    print_name(out, &r->path);
    fprintf(out, " %lld %lld.%03lld", r->bytes, r->ms / 1000, r->ms % 1000);
  }
  if (r->why[0]) fprintf(out, " %s", r->why);
  fputc('\n', out);
}

void serve_print_events(FILE *out) {
  array_visit v = {"recent", print_event, out, 0};
  visit_stats(&v);
  fflush(out);
}

typedef struct {
  FILE *out;
  int count;
} transfer_list;

static void print_transfer(const record *r, void *ctx) {
  transfer_list *t = ctx;
  if (!r->transfer) return;
  t->count++;
  fputs("  ", t->out);
  print_address(t->out, r);
  fputc(' ', t->out);
  print_name(t->out, &r->user);
  fputc(' ', t->out);
  print_name(t->out, &r->path);
  if (!strcmp(r->kind, "file"))
    fprintf(t->out, " %lld of %lld bytes\n", r->bytes, r->size);
  else
    fprintf(t->out, " (listing) %lld bytes\n", r->bytes);
}

int serve_print_transfers(FILE *out) {
  transfer_list t = {out, 0};
  array_visit v = {"sessions", print_transfer, &t, 0};
  visit_stats(&v);
  return v.seen ? t.count : -1;
}
