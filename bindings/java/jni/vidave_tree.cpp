// The provider operations of a document tree root, over an org.vidave.TreeRoot.
//
// Session threads are not Java threads: each one that calls a tree is
// attached to the JVM once, as a daemon, and detached when it ends (the
// destructor of a thread key). A call pushes a local frame and pops it, since
// an attached thread never returns to Java to free its local references. A
// Java exception thrown by a tree is cleared and fails the one operation, so
// no exception stays pending for a later call. Ids and names cross as UTF-8
// bytes, each ended by a NUL, never as JNI's modified UTF-8.
#include "vidave_tree.h"

#include <pthread.h>
#include <string.h>

#include "vidave_internal.h"

namespace {

// Local references one operation makes at most, besides the ones it frees.
constexpr jint k_frame_refs = 8;
// Attributes of each row of DocumentTree.Rows: is a folder, size, time.
constexpr int k_row_attributes = 3;
constexpr char k_thread_name[] = "vidave-session";

JavaVM *g_vm;
pthread_key_t g_detach_key;  // set on the threads this file attached

jmethodID g_root, g_list, g_open, g_cancel;             // of org.vidave.TreeRoot
jfieldID g_text, g_text_length, g_attributes, g_count;  // of DocumentTree.Rows

void detach(void *vm) { static_cast<JavaVM *>(vm)->DetachCurrentThread(); }

// This thread's JNI environment, attaching the thread once; null when the
// JVM refuses.
JNIEnv *thread_env() {
  JNIEnv *env = nullptr;
  const jint rc = g_vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6);
  if (rc == JNI_OK) return env;
  if (rc != JNI_EDETACHED) return nullptr;
  JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char *>(k_thread_name), nullptr};
  if (g_vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), &args) != JNI_OK)
    return nullptr;
  if (pthread_setspecific(g_detach_key, g_vm) != 0) {
    g_vm->DetachCurrentThread();
    return nullptr;
  }
  return env;
}

// One operation's environment and local frame; env is null when there is
// none, and the operation then fails.
class java_call {
 public:
  java_call() : env(thread_env()) {
    if (env && env->PushLocalFrame(k_frame_refs) != JNI_OK) {
      env->ExceptionClear();
      env = nullptr;
    }
  }
  ~java_call() {
    if (env) env->PopLocalFrame(nullptr);
  }
  java_call(const java_call &) = delete;
  java_call &operator=(const java_call &) = delete;

  // Whether the Java call just made threw; the exception is cleared.
  bool threw() {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
  }

  // Fails the operation, clearing what a JNI call left pending: -1.
  int failed() {
    threw();
    return -1;
  }

  JNIEnv *env;
};

// The TreeRoot of a provider context.
jobject root_of(void *ctx) { return static_cast<jobject>(ctx); }

// ID as a new Java byte array, without its NUL; null with an exception.
jbyteArray id_bytes(JNIEnv *env, const char *id) {
  const jsize n = static_cast<jsize>(strlen(id));
  jbyteArray a = env->NewByteArray(n);
  if (a) env->SetByteArrayRegion(a, 0, n, reinterpret_cast<const jbyte *>(id));
  return a;
}

// The text at AT in the N bytes of TEXT, ended by a NUL inside them: it, with
// *AT moved past its NUL, or null.
const char *next_text(const char *text, jint n, jint *at) {
  const void *end = memchr(text + *at, 0, static_cast<size_t>(n - *at));
  if (end == nullptr) return nullptr;
  const char *s = text + *at;
  *at = static_cast<jint>(static_cast<const char *>(end) - text) + 1;
  return s;
}

// Adds the COUNT rows held by TEXT (N bytes) and ATTRS to OUT: 0, or -1.
int add_rows(prov_sink *out, const char *text, jint n, const jlong *attrs, jint count) {
  jint at = 0;
  for (jint i = 0; i < count; i++) {
    prov_row row{};
    row.id = next_text(text, n, &at);
    row.name = row.id ? next_text(text, n, &at) : nullptr;
    if (row.name == nullptr) return -1;
    const jlong *a = attrs + i * k_row_attributes;
    row.is_dir = a[0] != 0;
    row.size = a[1];
    row.mtime = a[2];
    if (prov_sink_add(out, &row) != 0) return -1;
  }
  return 0;
}

// Adds the rows a DocumentTree.Rows holds to OUT: 0, or -1.
int take_rows(JNIEnv *env, jobject rows, prov_sink *out) {
  const jint count = env->GetIntField(rows, g_count);
  const jint n = env->GetIntField(rows, g_text_length);
  auto text = static_cast<jbyteArray>(env->GetObjectField(rows, g_text));
  auto attrs = static_cast<jlongArray>(env->GetObjectField(rows, g_attributes));
  if (count < 0 || n < 0 || text == nullptr || attrs == nullptr || env->GetArrayLength(text) < n ||
      env->GetArrayLength(attrs) / k_row_attributes < count)
    return -1;
  jbyte *t = env->GetByteArrayElements(text, nullptr);
  jlong *a = t ? env->GetLongArrayElements(attrs, nullptr) : nullptr;
  const int rc = a ? add_rows(out, reinterpret_cast<const char *>(t), n, a, count) : -1;
  if (a) env->ReleaseLongArrayElements(attrs, a, JNI_ABORT);
  if (t) env->ReleaseByteArrayElements(text, t, JNI_ABORT);
  return rc;
}

int root_op(void *ctx, prov_sink *out) {
  java_call c;
  if (!c.env) return -1;
  auto id = static_cast<jbyteArray>(c.env->CallObjectMethod(root_of(ctx), g_root));
  if (c.threw() || id == nullptr) return -1;
  jbyte *p = c.env->GetByteArrayElements(id, nullptr);
  if (p == nullptr) return c.failed();
  prov_row row{reinterpret_cast<const char *>(p), "", 1, 0, 0};
  const int rc = prov_sink_add(out, &row);
  c.env->ReleaseByteArrayElements(id, p, JNI_ABORT);
  return rc;
}

int list_op(void *ctx, const char *id, prov_sink *out) {
  java_call c;
  if (!c.env) return -1;
  jbyteArray a = id_bytes(c.env, id);
  if (a == nullptr) return c.failed();
  jobject rows = c.env->CallObjectMethod(root_of(ctx), g_list, a);
  if (c.threw() || rows == nullptr) return -1;
  const int rc = take_rows(c.env, rows, out);
  return c.threw() ? -1 : rc;
}

int open_op(void *ctx, const char *id) {
  java_call c;
  if (!c.env) return -1;
  jbyteArray a = id_bytes(c.env, id);
  if (a == nullptr) return c.failed();
  const jint fd = c.env->CallIntMethod(root_of(ctx), g_open, a);
  return c.threw() ? -1 : fd;
}

void cancel_op(void *ctx, int on) {
  java_call c;
  if (!c.env) return;
  c.env->CallVoidMethod(root_of(ctx), g_cancel, static_cast<jboolean>(on != 0));
  c.threw();
}

void release_op(void *ctx) {
  java_call c;
  if (c.env) c.env->DeleteGlobalRef(root_of(ctx));
}

// One method or field that a table of them finds by name and signature.
template <typename Id>
struct member {
  Id *id;
  const char *name;
  const char *signature;
};

// Finds each member of TABLE in the class CLASS_NAME with GET (GetMethodID or
// GetFieldID): true, or false with an exception pending.
template <typename Id, size_t N>
bool find_members(JNIEnv *env, const char *class_name,
                  Id (JNIEnv::*get)(jclass, const char *, const char *),
                  const member<Id> (&table)[N]) {
  jclass c = env->FindClass(class_name);
  for (size_t i = 0; c && i < N && !env->ExceptionCheck(); i++)
    *table[i].id = (env->*get)(c, table[i].name, table[i].signature);
  const bool ok = c && !env->ExceptionCheck();
  if (c) env->DeleteLocalRef(c);
  return ok;
}

}  // namespace

bool tree_init(JavaVM *vm, JNIEnv *env) {
  g_vm = vm;
  static const member<jmethodID> methods[] = {
      {&g_root, "root", "()[B"},
      {&g_list, "list", "([B)Lorg/vidave/DocumentTree$Rows;"},
      {&g_open, "open", "([B)I"},
      {&g_cancel, "cancel", "(Z)V"},
  };
  static const member<jfieldID> fields[] = {
      {&g_text, "text", "[B"},
      {&g_text_length, "textLength", "I"},
      {&g_attributes, "attributes", "[J"},
      {&g_count, "count", "I"},
  };
  if (!find_members(env, "org/vidave/TreeRoot", &JNIEnv::GetMethodID, methods) ||
      !find_members(env, "org/vidave/DocumentTree$Rows", &JNIEnv::GetFieldID, fields))
    return false;
  return pthread_key_create(&g_detach_key, detach) == 0;
}

int tree_add_root(JNIEnv *env, const char *name, jobject root) {
  jobject held = env->NewGlobalRef(root);
  if (held == nullptr) return tw_fail(ER_SYSTEM, "add_root: out of memory");
  const prov_ops ops{held, root_op, list_op, open_op, cancel_op, release_op};
  const int rc = tw_add_provider_root(name, &ops);
  if (rc != 0) env->DeleteGlobalRef(held);
  return rc;
}
