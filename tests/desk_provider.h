// A provider over a folder of the host file system that behaves like a
// document store (opaque ids, no lookup by name, every call counted), with
// the faults the tests give it: failing calls, pipes for documents, a list
// call that waits at a gate, and cancellation honoured or ignored. Used by
// the tests and the benchmarks.
#ifndef VIDAVE_TEST_DESK_PROVIDER_H
#define VIDAVE_TEST_DESK_PROVIDER_H

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vidave_internal.h"

constexpr int kGateWaitMs = 5000;  // longest wait at a gate

// The bytes of the host file PATH ("" when it cannot be read).
inline std::string file_bytes(const std::string &path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[65536];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  return out;
}

// A gate that calls wait at until the test opens it, or cancels it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false;
  bool reached = false;
  bool open = false;
  bool cancelled = false;

  // False when the wait was cancelled.
  bool wait() {
    std::unique_lock<std::mutex> l(m);
    if (!armed) return true;
    reached = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::milliseconds(kGateWaitMs), [this] { return open || cancelled; });
    return !cancelled;
  }
  void cancel() {
    std::lock_guard<std::mutex> l(m);
    cancelled = true;
    cv.notify_all();
  }
  void arm() {
    std::lock_guard<std::mutex> l(m);
    armed = true;
  }
  bool wait_reached() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(kGateWaitMs), [this] { return reached; });
  }
  void let_go() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

// A pipe whose read end is handed out and whose write end a thread fills
// with CONTENT, pausing at the gate after the first half.
struct PipeWriters {
  std::vector<std::thread> threads;
  Gate half;

  int open(const std::string &content) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    threads.emplace_back([this, content, w = p[1]] {
      const size_t first = content.size() / 2;
      write_all(w, content.data(), first);
      half.wait();
      write_all(w, content.data() + first, content.size() - first);
      close(w);
    });
    return p[0];
  }
  static void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
      ssize_t k = write(fd, p, n);
      if (k <= 0) return;  // the reader is gone
      p += k;
      n -= static_cast<size_t>(k);
    }
  }
  // Lets every writer finish and waits until it has.
  void join() {
    half.let_go();
    for (std::thread &t : threads) t.join();
    threads.clear();
  }
  ~PipeWriters() { join(); }
};

// A provider over the host folder TOP: ids are numbers handed out as
// folders are listed, a folder is read only by the id it was given, and
// every call is counted.
struct DeskProvider {
  std::string top;
  std::mutex m;
  std::vector<std::string> paths;            // by id: the host path
  std::unordered_map<std::string, int> ids;  // by host path
  std::atomic<int> roots{0}, lists{0}, opens{0}, releases{0};
  std::atomic<int> cancels{0}, resumes{0};  // cancel calls with 1 and with 0
  bool honours_cancel = false;
  bool pipes = false;  // documents open as pipes
  bool fail_list = false;
  bool fail_open = false;
  Gate listing;              // where a list call of gated_folder waits while armed
  std::string gated_folder;  // a host path
  PipeWriters writers;

  explicit DeskProvider(const std::string &folder) : top(folder) {}

  std::string id_of(const std::string &path) {
    std::lock_guard<std::mutex> l(m);
    auto it = ids.find(path);
    if (it != ids.end()) return "doc:" + std::to_string(it->second);
    ids[path] = static_cast<int>(paths.size());
    paths.push_back(path);
    return "doc:" + std::to_string(paths.size() - 1);
  }
  // The host path of ID, or "" for an id never handed out.
  std::string path_of(const char *id) {
    std::lock_guard<std::mutex> l(m);
    if (strncmp(id, "doc:", 4) != 0) return "";
    size_t i = strtoul(id + 4, nullptr, 10);
    return i < paths.size() ? paths[i] : "";
  }
  // Adds the row of the host object PATH, called NAME in the folder AT
  // (AT_FDCWD: NAME is PATH); false for a link or other kind, which a
  // document store does not hold.
  bool add(prov_sink *out, int at, const std::string &path, const char *name) {
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
      return false;
    const std::string id = id_of(path);
    prov_row row{id.c_str(), name, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtime)};
    return prov_sink_add(out, &row) == 0;
  }

  static DeskProvider *of(void *c) { return static_cast<DeskProvider *>(c); }
  static int root(void *c, prov_sink *out) {
    DeskProvider *d = of(c);
    d->roots++;
    return d->add(out, AT_FDCWD, d->top, d->top.c_str()) ? 0 : -1;
  }
  static int list(void *c, const char *id, prov_sink *out) {
    DeskProvider *d = of(c);
    d->lists++;
    const std::string path = d->path_of(id);
    if (path == d->gated_folder && !d->listing.wait()) return -1;
    DIR *dir = d->fail_list || path.empty() ? nullptr : opendir(path.c_str());
    if (!dir) return -1;
    while (dirent *e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        d->add(out, dirfd(dir), path + "/" + e->d_name, e->d_name);
    }
    closedir(dir);
    return 0;
  }
  static int open_doc(void *c, const char *id) {
    DeskProvider *d = of(c);
    d->opens++;
    const std::string path = d->path_of(id);
    if (d->fail_open || path.empty()) return -1;
    if (d->pipes) return d->writers.open(file_bytes(path));
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  static void cancel(void *c, int on) {
    DeskProvider *d = of(c);
    (on ? d->cancels : d->resumes)++;
    if (on && d->honours_cancel) d->listing.cancel();
  }
  static void release(void *c) { of(c)->releases++; }

  prov_ops ops() { return prov_ops{this, root, list, open_doc, cancel, release}; }
};

#endif  // VIDAVE_TEST_DESK_PROVIDER_H
