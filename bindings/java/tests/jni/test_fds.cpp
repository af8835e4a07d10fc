// Descriptors for the desktop document trees of the binding's tests, which
// Java cannot make: a file opened read-only, and the read end of a pipe that
// a thread of its own fills with given bytes and then closes.
#include <fcntl.h>
#include <jni.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <new>

namespace {

struct pipe_fill {
  int fd;
  char *bytes;
  size_t n;
};

// Writes the bytes to the pipe until they are all written or the reader has
// gone (a write to a closed pipe fails; SIGPIPE is blocked on this thread).
void *fill(void *arg) {
  pipe_fill *f = static_cast<pipe_fill *>(arg);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (size_t done = 0; done < f->n;) {
    const ssize_t w = write(f->fd, f->bytes + done, f->n - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(f->fd);
  free(f->bytes);
  delete f;
  return nullptr;
}

jint JNICALL open_file(JNIEnv *env, jclass, jbyteArray path) {
  jbyte *p = env->GetByteArrayElements(path, nullptr);
  if (p == nullptr) return -1;
  const int fd = open(reinterpret_cast<const char *>(p), O_RDONLY | O_CLOEXEC);
  env->ReleaseByteArrayElements(path, p, JNI_ABORT);
  return fd;
}

jint JNICALL open_pipe(JNIEnv *env, jclass, jbyteArray content) {
  const jsize n = env->GetArrayLength(content);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  auto *f = new (std::nothrow)
      pipe_fill{ends[1], static_cast<char *>(malloc(n ? n : 1)), static_cast<size_t>(n)};
  pthread_t t;
  if (f == nullptr || f->bytes == nullptr) {
    close(ends[0]);
    close(ends[1]);
    if (f) free(f->bytes);
    delete f;
    return -1;
  }
  env->GetByteArrayRegion(content, 0, n, reinterpret_cast<jbyte *>(f->bytes));
  if (pthread_create(&t, nullptr, fill, f) != 0) {
    close(ends[0]);
    close(ends[1]);
    free(f->bytes);
    delete f;
    return -1;
  }
  pthread_detach(t);
  return ends[0];
}

}  // namespace

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
  JNINativeMethod methods[] = {
      {const_cast<char *>("openFile"), const_cast<char *>("([B)I"),
       reinterpret_cast<void *>(open_file)},
      {const_cast<char *>("openPipe"), const_cast<char *>("([B)I"),
       reinterpret_cast<void *>(open_pipe)},
  };
  jclass c = env->FindClass("org/vidave/TestFds");
  if (c == nullptr) return JNI_ERR;
  const jint rc = env->RegisterNatives(c, methods, static_cast<jint>(std::size(methods)));
  env->DeleteLocalRef(c);
  return rc == JNI_OK ? JNI_VERSION_1_6 : JNI_ERR;
}
