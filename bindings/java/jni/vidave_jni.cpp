// The JNI glue of org.vidave.Vidave over the public C header, linked with
// the library into one native library. Texts cross as
// byte arrays in both directions: the Java side encodes and decodes UTF-8,
// so the bytes of a file name reach the library and come back unchanged
// (JNI's own string functions speak modified UTF-8, which would rewrite NUL
// and every character outside the Basic Multilingual Plane). Each refused
// call throws org.vidave.VidaveException with the code and the last error
// text, read on this thread before the native method returns.
#include <jni.h>
#include <string.h>

#include <iterator>

#include "vidave.h"
#include "vidave_tree.h"

namespace {

// The longest normalised virtual path and its NUL.
constexpr int k_vpath_cap = 4096 + 1;

// The code a VidaveException carries for calls that fail with a null result.
constexpr int k_no_code = 0;

// org.vidave.VidaveException and its (int, byte[]) constructor, held from
// JNI_OnLoad for the life of the process.
jclass g_exception_class;
jmethodID g_exception_ctor;

// A new Java byte array holding the bytes of S without its NUL, or null
// with an OutOfMemoryError pending.
jbyteArray to_bytes(JNIEnv *env, const char *s) {
  jsize n = static_cast<jsize>(strlen(s));
  jbyteArray a = env->NewByteArray(n);
  if (a) env->SetByteArrayRegion(a, 0, n, reinterpret_cast<const jbyte *>(s));
  return a;
}

// Throws VidaveException(code, the library's last error text of this thread).
void throw_refusal(JNIEnv *env, int code) {
  jbyteArray text = to_bytes(env, vidave_last_error());
  if (!text) return;
  jobject e = env->NewObject(g_exception_class, g_exception_ctor, code, text);
  if (e) env->Throw(static_cast<jthrowable>(e));
}

// Throws for a negative library result.
void check(JNIEnv *env, int rc) {
  if (rc < 0) throw_refusal(env, rc);
}

// A library text as a Java byte array; a null text throws instead.
jbyteArray text_or_throw(JNIEnv *env, const char *text) {
  if (!text) {
    throw_refusal(env, k_no_code);
    return nullptr;
  }
  return to_bytes(env, text);
}

// The bytes of a Java byte array that the Java side ended with a NUL, for
// the length of one native call; a null array gives a null pointer. When a
// Java exception is pending nothing is taken, so several of these can be
// declared in a row and checked once with ExceptionCheck.
class c_text {
 public:
  c_text(JNIEnv *env, jbyteArray a)
      : env_(env),
        a_(a),
        p_(a && !env->ExceptionCheck() ? env->GetByteArrayElements(a, nullptr) : nullptr) {}
  ~c_text() {
    if (p_) env_->ReleaseByteArrayElements(a_, p_, JNI_ABORT);
  }
  c_text(const c_text &) = delete;
  c_text &operator=(const c_text &) = delete;

  const char *get() const { return reinterpret_cast<const char *>(p_); }

 private:
  JNIEnv *env_;
  jbyteArray a_;
  jbyte *p_;
};

// Runs a configuration call on the texts of its arrays; throws if it refuses.
void call_with(JNIEnv *env, int (*fn)(const char *), jbyteArray a) {
  c_text t(env, a);
  if (!env->ExceptionCheck()) check(env, fn(t.get()));
}

void call_with(JNIEnv *env, int (*fn)(const char *, const char *), jbyteArray a, jbyteArray b) {
  c_text t(env, a), u(env, b);
  if (!env->ExceptionCheck()) check(env, fn(t.get(), u.get()));
}

void JNICALL set_option(JNIEnv *env, jclass, jbyteArray key, jbyteArray value) {
  call_with(env, vidave_set_option, key, value);
}

void JNICALL add_root(JNIEnv *env, jclass, jbyteArray name, jbyteArray path) {
  call_with(env, vidave_add_root, name, path);
}

void JNICALL add_tree_root(JNIEnv *env, jclass, jbyteArray name, jobject tree) {
  c_text n(env, name);
  if (!env->ExceptionCheck()) check(env, tree_add_root(env, n.get(), tree));
}

void JNICALL remove_root(JNIEnv *env, jclass, jbyteArray name) {
  call_with(env, vidave_remove_root, name);
}

void JNICALL add_user(JNIEnv *env, jclass, jbyteArray user, jbyteArray pass) {
  call_with(env, vidave_add_user, user, pass);
}

void JNICALL remove_user(JNIEnv *env, jclass, jbyteArray user) {
  call_with(env, vidave_remove_user, user);
}

void JNICALL allow_cidr(JNIEnv *env, jclass, jbyteArray cidr) {
  call_with(env, vidave_allow_cidr, cidr);
}

void JNICALL start(JNIEnv *env, jclass, jbyteArray bind_ip, jint port, jint pasv_lo, jint pasv_hi) {
  c_text ip(env, bind_ip);
  if (!env->ExceptionCheck()) check(env, vidave_start(ip.get(), port, pasv_lo, pasv_hi));
}

void JNICALL stop(JNIEnv *, jclass) { vidave_stop(); }

jint JNICALL port(JNIEnv *, jclass) { return vidave_port(); }

jint JNICALL client_count(JNIEnv *, jclass) { return vidave_client_count(); }

jbyteArray JNICALL version(JNIEnv *env, jclass) { return to_bytes(env, vidave_version()); }

jbyteArray JNICALL vpath(JNIEnv *env, jclass, jbyteArray cwd, jbyteArray arg) {
  c_text c(env, cwd), a(env, arg);
  if (env->ExceptionCheck()) return nullptr;
  char out[k_vpath_cap];
  int rc = vidave_vpath(c.get(), a.get(), out, k_vpath_cap);
  if (rc < 0) {
    throw_refusal(env, rc);
    return nullptr;
  }
  return to_bytes(env, out);
}

jbyteArray JNICALL list_line(JNIEnv *env, jclass, jbyteArray root, jbyteArray relpath,
                             jint format) {
  c_text r(env, root), p(env, relpath);
  if (env->ExceptionCheck()) return nullptr;
  return text_or_throw(env, vidave_list_line(r.get(), p.get(), format));
}

jbyteArray JNICALL stats_json(JNIEnv *env, jclass) { return to_bytes(env, vidave_stats_json()); }

jbyteArray JNICALL simulate(JNIEnv *env, jclass, jbyteArray script, jbyteArray client_ip) {
  c_text s(env, script), ip(env, client_ip);
  if (env->ExceptionCheck()) return nullptr;
  return text_or_throw(env, vidave_simulate(s.get(), ip.get()));
}

// One row of the registration table. JNINativeMethod takes non-const
// pointers in some jni.h versions; the JVM never writes through them.
JNINativeMethod method(const char *name, const char *signature, void *fn) {
  return {const_cast<char *>(name), const_cast<char *>(signature), fn};
}

}  // namespace

// Binds the native methods of org.vidave.Vidave by table, so the library
// exports only this function, and finds what the document trees' calls use.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;

  jclass exception = env->FindClass("org/vidave/VidaveException");
  if (!exception) return JNI_ERR;
  g_exception_class = static_cast<jclass>(env->NewGlobalRef(exception));
  env->DeleteLocalRef(exception);
  if (!g_exception_class) return JNI_ERR;
  g_exception_ctor = env->GetMethodID(g_exception_class, "<init>", "(I[B)V");
  if (!g_exception_ctor || !tree_init(vm, env)) return JNI_ERR;

  const JNINativeMethod methods[] = {
      method("nativeSetOption", "([B[B)V", reinterpret_cast<void *>(set_option)),
      method("nativeAddRoot", "([B[B)V", reinterpret_cast<void *>(add_root)),
      method("nativeAddTreeRoot", "([BLorg/vidave/TreeRoot;)V",
             reinterpret_cast<void *>(add_tree_root)),
      method("nativeRemoveRoot", "([B)V", reinterpret_cast<void *>(remove_root)),
      method("nativeAddUser", "([B[B)V", reinterpret_cast<void *>(add_user)),
      method("nativeRemoveUser", "([B)V", reinterpret_cast<void *>(remove_user)),
      method("nativeAllowCidr", "([B)V", reinterpret_cast<void *>(allow_cidr)),
      method("nativeStart", "([BIII)V", reinterpret_cast<void *>(start)),
      method("stop", "()V", reinterpret_cast<void *>(stop)),
      method("port", "()I", reinterpret_cast<void *>(port)),
      method("clientCount", "()I", reinterpret_cast<void *>(client_count)),
      method("nativeVersion", "()[B", reinterpret_cast<void *>(version)),
      method("nativeVpath", "([B[B)[B", reinterpret_cast<void *>(vpath)),
      method("nativeListLine", "([B[BI)[B", reinterpret_cast<void *>(list_line)),
      method("nativeStatsJson", "()[B", reinterpret_cast<void *>(stats_json)),
      method("nativeSimulate", "([B[B)[B", reinterpret_cast<void *>(simulate)),
  };
  jclass vidave = env->FindClass("org/vidave/Vidave");
  if (!vidave) return JNI_ERR;
  jint rc = env->RegisterNatives(vidave, methods, static_cast<jint>(std::size(methods)));
  env->DeleteLocalRef(vidave);
  return rc == JNI_OK ? JNI_VERSION_1_6 : JNI_ERR;
}
