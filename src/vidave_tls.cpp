// The TLS seam: the server identity, the TLS state of each protected
// connection and the TLS statistics. Every call of the TLS library (OpenSSL
// 3) is in this file, and no type of it leaves the file: the transport holds
// an opaque tls_conn and waits on its socket when asked to. A build without
// TLS compiles only the answers that there is none.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "vidave_internal.h"

namespace {

std::atomic<long long> g_handshakes{0};
std::atomic<long long> g_handshake_failures{0};

}  // namespace

void tls_count_handshake(bool ok) { (ok ? g_handshakes : g_handshake_failures).fetch_add(1); }

#ifdef VIDAVE_TLS

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

constexpr char k_pin_prefix[] = "sha256//";

enum {
  SID_CTX_LEN = 32,  // a control connection's session context
  SHA256_LEN = 32,
  SHA1_LEN = 20,
  // "xx:" for each byte of a digest, the last ":" a NUL
  FINGERPRINT_TEXT = 3 * SHA256_LEN,
  FINGERPRINT_SHA1_TEXT = 3 * SHA1_LEN,
  // the prefix, the base64 of a SHA-256 and a NUL
  PIN_TEXT = sizeof k_pin_prefix - 1 + 4 * ((SHA256_LEN + 2) / 3) + 1,
  CERT_DAYS = 3650,  // lifetime of a certificate made here
  SECONDS_PER_DAY = 86400,
  SERIAL_BITS = 64,
};

// The names a certificate made here holds: those under which a client on
// this device reaches the server. Addresses on a network change with it, so
// clients there pin the key or the certificate instead.
constexpr char k_local_names[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

// The key exchanges offered: elliptic curves only, each cheap for the server.
// Finite-field groups would let a client that sends a constant share make
// the server compute a costly exponentiation for every hello.
constexpr char k_groups[] = "X25519:P-256:P-384";

// The server identity: made by each start with tls on, or else by the first
// protected connection that finds none (tls switched on while the server
// runs). Its context is the one every new control connection takes; each
// connection holds its own reference, and a data connection takes its
// control connection's. The texts are those of the statistics.
struct identity {
  SSL_CTX *ctx;
  char fingerprint[FINGERPRINT_TEXT];
  char fingerprint_sha1[FINGERPRINT_SHA1_TEXT];
  char pin[PIN_TEXT];
  char *cert_pem;  // C allocator
};

// Held while an identity is made or read, so that connections arriving
// together make one identity between them, not one each.
tw_lock_t g_tls_lock;
identity g_id TW_GUARDED_BY(g_tls_lock) = {};

// The library reads no configuration file and no OpenSSL environment
// settings, and registers no exit handler (it may be unloaded before the
// process ends). Safe to call any number of times from any thread.
bool init_openssl() {
  return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

// A key protected by a passphrase is refused instead of asking a terminal.
int no_passphrase(char *, int, int, void *) { return -1; }

struct pkey_free {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct bio_free {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct ctx_free {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

// A pointer of the TLS library that frees its object on every path.
template <class T, class Free>
struct owned {
  T *p = nullptr;
  owned() = default;
  explicit owned(T *q) : p(q) {}
  ~owned() {
    if (p) Free{}(p);
  }
  owned(const owned &) = delete;
  owned &operator=(const owned &) = delete;
  T *release() {
    T *q = p;
    p = nullptr;
    return q;
  }
};
using key_ptr = owned<EVP_PKEY, pkey_free>;
using cert_ptr = owned<X509, x509_free>;
using bio_ptr = owned<BIO, bio_free>;
using ctx_ptr = owned<SSL_CTX, ctx_free>;

constexpr char k_pem_begin[] = "-----BEGIN";

// Reads the whole file PATH through the host filesystem layer into OUT.
int read_file_text(const char *key, const char *path, tw_buf *out) {
  fs_st st;
  fs_file *f = fs_open_ro(path, &st);
  if (!f) return tw_fail(ER_NOT_FOUND, "start: %s: cannot open %.200s", key, path);
  int rc = 0;
  if (st.size > TLS_TEXT_MAX) {
    rc = tw_fail(ER_INVALID, "start: %s: %.200s is larger than %d bytes", key, path, TLS_TEXT_MAX);
  } else {
    char piece[4096];
    long long off = 0;
    int got;
    while (off < TLS_TEXT_MAX && (got = fs_pread(f, off, piece, sizeof piece)) > 0) {
      tw_buf_put(out, piece, static_cast<size_t>(got));
      off += got;
    }
    if (out->oom) rc = tw_fail(ER_SYSTEM, "start: %s: out of memory", key);
  }
  fs_close(f);
  return rc;
}

// The PEM text of the option WHICH: the text itself, or the contents of the
// file it names. OUT stays empty when the option is unset.
int option_pem(int which, const char *key, tw_buf *out) {
  tw_buf value{};
  tw_tls_text_get(which, &value);
  int rc = 0;
  if (value.oom) {
    rc = tw_fail(ER_SYSTEM, "start: %s: out of memory", key);
  } else if (value.n > 0 && strncmp(value.p, k_pem_begin, sizeof k_pem_begin - 1) != 0) {
    rc = read_file_text(key, value.p, out);
  } else if (value.n > 0) {
    tw_buf_put(out, value.p, value.n);
  }
  tw_buf_free(&value);
  return rc;
}

BIO *pem_bio(const tw_buf *pem) { return BIO_new_mem_buf(pem->p, static_cast<int>(pem->n)); }

int read_key(const tw_buf *pem, key_ptr *key) {
  bio_ptr bio(pem_bio(pem));
  key->p = bio.p ? PEM_read_bio_PrivateKey(bio.p, nullptr, no_passphrase, nullptr) : nullptr;
  if (!key->p)
    return tw_fail(ER_INVALID,
                   "start: tls_key is no PEM private key (PKCS#8 or SEC1, unencrypted)");
  return 0;
}

// The certificate and any chain certificates after it go into CTX.
int use_cert_chain(const tw_buf *pem, SSL_CTX *ctx) {
  bio_ptr bio(pem_bio(pem));
  cert_ptr leaf(bio.p ? PEM_read_bio_X509(bio.p, nullptr, no_passphrase, nullptr) : nullptr);
  if (!leaf.p || SSL_CTX_use_certificate(ctx, leaf.p) != 1)
    return tw_fail(ER_INVALID, "start: tls_cert is no PEM certificate");
  while (X509 *extra = PEM_read_bio_X509(bio.p, nullptr, no_passphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return tw_fail(ER_SYSTEM, "start: tls_cert: cannot add a chain certificate");
    }
  }
  ERR_clear_error();  // the end of the chain reads as a failed read
  return 0;
}

// Adds the subjectAltName of k_local_names to the certificate X.
bool add_local_names(X509 *x) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION *names = X509V3_EXT_nconf_nid(nullptr, &v3, NID_subject_alt_name, k_local_names);
  bool ok = names && X509_add_ext(x, names, -1) == 1;
  X509_EXTENSION_free(names);
  return ok;
}

// A self-signed certificate for KEY, named "vidave" and k_local_names, valid
// from a day ago for CERT_DAYS.
X509 *self_signed(EVP_PKEY *key) {
  cert_ptr x(X509_new());
  BIGNUM *serial = BN_new();
  bool ok = x.p && serial && X509_set_version(x.p, X509_VERSION_3) == 1 &&
            BN_rand(serial, SERIAL_BITS, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x.p)) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(x.p), -SECONDS_PER_DAY) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.p),
                            static_cast<long>(CERT_DAYS) * SECONDS_PER_DAY) != nullptr &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x.p), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("vidave"), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x.p, X509_get_subject_name(x.p)) == 1 &&
            X509_set_pubkey(x.p, key) == 1 && add_local_names(x.p);
  BN_free(serial);
  // Keys that sign without a separate digest (Ed25519, Ed448) take none.
  const EVP_MD *md =
      EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448") ? nullptr : EVP_sha256();
  if (!ok || X509_sign(x.p, key, md) <= 0) return nullptr;
  return x.release();
}

// The context's own defaults are modern; on top: TLS 1.2 and 1.3 only, no
// renegotiation, no compression, the key exchanges of k_groups, TLS 1.2 only
// with ECDHE and AEAD suites (no DHE, whose parameters would cost as much as
// the finite-field groups), a session cache for resumption on data
// connections.
SSL_CTX *new_server_ctx() {
  ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx.p) return nullptr;
  SSL_CTX_set_options(
      ctx.p, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx.p, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx.p, SSL_SESS_CACHE_SERVER);
  // AES-128-GCM first: as strong as a client needs, and the cheapest suite
  // for the client to decrypt, which bounds a download's rate.
  if (SSL_CTX_set_min_proto_version(ctx.p, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx.p, k_groups) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.p,
                               "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                               "TLS_AES_256_GCM_SHA384") != 1 ||
      SSL_CTX_set_cipher_list(ctx.p, "ECDHE+AESGCM+AES128:ECDHE+CHACHA20:ECDHE+AESGCM+AES256") != 1)
    return nullptr;
  return ctx.release();
}

// The digest MD of CERT into OUT (CAP bytes) as lower-case hexadecimal
// bytes separated by colons, as clients show them.
void format_fingerprint(X509 *cert, const EVP_MD *md, char *out, unsigned int cap) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  out[0] = 0;
  if (X509_digest(cert, md, digest, &len) != 1) return;
  for (unsigned int i = 0; i < len && 3 * i + 3 <= cap; i++)
    snprintf(out + 3 * i, 4, i + 1 < len ? "%02x:" : "%02x", digest[i]);
}

// The pin of CERT's key as curl takes it: "sha256//" and the base64 of the
// SHA-256 of the DER SubjectPublicKeyInfo (the whole structure, where
// X509_pubkey_digest would hash only the key's bits).
void format_pin(X509 *cert, char *out) {
  unsigned char digest[SHA256_LEN];
  unsigned int len = 0;
  out[0] = 0;
  if (ASN1_item_digest(ASN1_ITEM_rptr(X509_PUBKEY), EVP_sha256(), X509_get_X509_PUBKEY(cert),
                       digest, &len) != 1 ||
      len != SHA256_LEN)
    return;
  memcpy(out, k_pin_prefix, sizeof k_pin_prefix - 1);
  EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out + sizeof k_pin_prefix - 1), digest,
                  SHA256_LEN);
}

// The PEM text of CERT (C allocator), or null.
char *cert_pem_text(X509 *cert) {
  bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio.p || PEM_write_bio_X509(bio.p, cert) != 1) return nullptr;
  char *data = nullptr;
  long n = BIO_get_mem_data(bio.p, &data);
  char *copy = static_cast<char *>(tw_malloc(static_cast<size_t>(n) + 1));
  if (!copy) return nullptr;
  memcpy(copy, data, static_cast<size_t>(n));
  copy[n] = 0;
  return copy;
}

// Fills CTX with the key and certificate of the options, or with a key and
// certificate made here where they are missing.
int load_identity(SSL_CTX *ctx) {
  tw_buf key_pem{}, cert_pem{};
  int rc = option_pem(TLS_TEXT_KEY, "tls_key", &key_pem);
  if (rc == 0) rc = option_pem(TLS_TEXT_CERT, "tls_cert", &cert_pem);
  key_ptr key;
  if (rc == 0 && key_pem.n == 0 && cert_pem.n > 0)
    rc = tw_fail(ER_INVALID, "start: tls_cert needs its tls_key");
  if (rc == 0 && key_pem.n > 0) rc = read_key(&key_pem, &key);
  if (rc == 0 && key_pem.n == 0 && !(key.p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")))
    rc = tw_fail(ER_SYSTEM, "start: cannot make a TLS key");
  if (rc == 0 && SSL_CTX_use_PrivateKey(ctx, key.p) != 1)
    rc = tw_fail(ER_INVALID, "start: tls_key cannot serve TLS");
  if (rc == 0 && cert_pem.n > 0) {
    rc = use_cert_chain(&cert_pem, ctx);
    if (rc == 0 && SSL_CTX_check_private_key(ctx) != 1)
      rc = tw_fail(ER_INVALID, "start: tls_key and tls_cert do not belong together");
  } else if (rc == 0) {
    cert_ptr made(self_signed(key.p));
    if (!made.p || SSL_CTX_use_certificate(ctx, made.p) != 1)
      rc = tw_fail(ER_SYSTEM, "start: cannot make a TLS certificate");
  }
  // The key text is secret: its copies are wiped before they are freed.
  if (key_pem.p) OPENSSL_cleanse(key_pem.p, key_pem.n);
  tw_buf_free(&key_pem);
  tw_buf_free(&cert_pem);
  ERR_clear_error();
  return rc;
}

// Makes the identity from the options and puts it in place of the one
// before, which connections made with it keep alive by their references.
int make_identity() TW_REQUIRES(g_tls_lock) {
  if (!init_openssl()) return tw_fail(ER_SYSTEM, "start: the TLS library cannot start");
  ctx_ptr ctx(new_server_ctx());
  if (!ctx.p) return tw_fail(ER_SYSTEM, "start: cannot set up TLS");
  if (int rc = load_identity(ctx.p)) return rc;
  X509 *cert = SSL_CTX_get0_certificate(ctx.p);
  char *pem = cert_pem_text(cert);
  if (!pem) return tw_fail(ER_SYSTEM, "start: out of memory");
  SSL_CTX_free(g_id.ctx);
  free(g_id.cert_pem);
  g_id.ctx = ctx.release();
  g_id.cert_pem = pem;
  format_fingerprint(cert, EVP_sha256(), g_id.fingerprint, sizeof g_id.fingerprint);
  format_fingerprint(cert, EVP_sha1(), g_id.fingerprint_sha1, sizeof g_id.fingerprint_sha1);
  format_pin(cert, g_id.pin);
  return 0;
}

}  // namespace

int tls_identity_make(void) {
  tw_guard lk(g_tls_lock);
  return make_identity();
}

// FAILED is set once a call failed fatally (SSL_ERROR_SSL or
// SSL_ERROR_SYSCALL): the library then forbids a close_notify.
struct tls_conn {
  SSL *ssl;
  unsigned char sid_ctx[SID_CTX_LEN];
  bool failed;
};

namespace {

// A new TLS state under the server identity, made here when none is (a
// server started while the option tls was off).
SSL *new_control_ssl() {
  tw_guard lk(g_tls_lock);
  if (!g_id.ctx && make_identity() != 0) return nullptr;
  return SSL_new(g_id.ctx);
}

}  // namespace

tls_conn *tls_conn_new(int fd, const tls_conn *control) {
  tls_conn *t = static_cast<tls_conn *>(tw_calloc(1, sizeof(tls_conn)));
  if (!t) return nullptr;
  t->ssl = control ? SSL_new(SSL_get_SSL_CTX(control->ssl)) : new_control_ssl();
  // A data connection resumes only sessions made under its control
  // connection's context and session context, which no other control
  // connection shares.
  bool ok = t->ssl && SSL_set_fd(t->ssl, fd) == 1;
  if (ok && control)
    memcpy(t->sid_ctx, control->sid_ctx, sizeof t->sid_ctx);
  else if (ok)
    ok = RAND_bytes(t->sid_ctx, sizeof t->sid_ctx) == 1;
  if (!ok || SSL_set_session_id_context(t->ssl, t->sid_ctx, sizeof t->sid_ctx) != 1) {
    tls_conn_free(t);
    ERR_clear_error();
    return nullptr;
  }
  return t;
}

namespace {

// Maps the library's result of a failed call: waits, a clean end of the
// peer's stream (ENDED), or TLS_FAILED. The thread's error queue is emptied;
// a fatal failure is remembered in T.
int failed_call(tls_conn *t, int ret, int ended) {
  int e = SSL_get_error(t->ssl, ret);
  ERR_clear_error();
  if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) t->failed = true;
  if (e == SSL_ERROR_WANT_READ) return TLS_WANT_READ;
  if (e == SSL_ERROR_WANT_WRITE) return TLS_WANT_WRITE;
  if (e == SSL_ERROR_ZERO_RETURN) return ended;
  return TLS_FAILED;
}

}  // namespace

int tls_handshake(tls_conn *t) {
  int r = SSL_accept(t->ssl);
  return r == 1 ? 0 : failed_call(t, r, TLS_FAILED);
}

int tls_resumed(const tls_conn *t) { return SSL_session_reused(t->ssl) == 1 ? 1 : 0; }

int tls_read(tls_conn *t, void *buf, int cap) {
  size_t got = 0;
  int r = SSL_read_ex(t->ssl, buf, static_cast<size_t>(cap), &got);
  return r == 1 ? static_cast<int>(got) : failed_call(t, r, 0);
}

int tls_write(tls_conn *t, const void *buf, int len) {
  size_t put = 0;
  int r = SSL_write_ex(t->ssl, buf, static_cast<size_t>(len), &put);
  return r == 1 ? static_cast<int>(put) : failed_call(t, r, TLS_FAILED);
}

int tls_pending(const tls_conn *t) { return SSL_pending(t->ssl) > 0 ? 1 : 0; }

int tls_close_notify(tls_conn *t) {
  if (t->failed) return TLS_FAILED;
  int r = SSL_shutdown(t->ssl);
  return r >= 0 ? 0 : failed_call(t, r, TLS_FAILED);
}

void tls_conn_free(tls_conn *t) {
  if (!t) return;
  SSL_free(t->ssl);
  free(t);
}

namespace {

// Appends TEXT as a JSON string. The texts here (PEM, hexadecimal, base64)
// hold printable ASCII and line ends only; line ends, quotes and backslashes
// are escaped.
void json_text(tw_buf *b, const char *text) {
  tw_buf_str(b, "\"");
  for (const char *p = text; *p; p++) {
    if (*p == '\n')
      tw_buf_str(b, "\\n");
    else if (*p == '\r')
      tw_buf_str(b, "\\r");
    else if (*p == '"' || *p == '\\')
      tw_buf_printf(b, "\\%c", *p);
    else
      tw_buf_put(b, p, 1);
  }
  tw_buf_str(b, "\"");
}

}  // namespace

void tls_stats_json(tw_buf *b) {
  tw_guard lk(g_tls_lock);
  tw_buf_printf(b, ",\"tls_fingerprint\":\"%s\",\"tls_cert\":", g_id.fingerprint);
  json_text(b, g_id.cert_pem ? g_id.cert_pem : "");
  tw_buf_printf(b, ",\"tls_handshakes\":%lld,\"tls_handshake_failures\":%lld", g_handshakes.load(),
                g_handshake_failures.load());
  tw_buf_printf(b, ",\"tls_pin_sha256\":\"%s\",\"tls_fingerprint_sha1\":\"%s\"", g_id.pin,
                g_id.fingerprint_sha1);
}

#else  // no TLS in this build: no identity, no connection state

int tls_identity_make(void) { return tw_fail(ER_INVALID, "start: this build has no TLS"); }
tls_conn *tls_conn_new(int, const tls_conn *) { return nullptr; }
int tls_handshake(tls_conn *) { return TLS_FAILED; }
int tls_resumed(const tls_conn *) { return 0; }
int tls_read(tls_conn *, void *, int) { return TLS_FAILED; }
int tls_write(tls_conn *, const void *, int) { return TLS_FAILED; }
int tls_pending(const tls_conn *) { return 0; }
int tls_close_notify(tls_conn *) { return TLS_FAILED; }
void tls_conn_free(tls_conn *) {}
void tls_stats_json(tw_buf *) {}

#endif
