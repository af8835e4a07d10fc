// Throughput of the session engine: one download of a 256 MiB file and one
// LIST of a folder with 100000 entries, each through a minimal in-memory
// transport whose data connection takes every byte at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tree.h"
#include "vidave_internal.h"

namespace {

constexpr long long kFileBytes = 256LL << 20;
constexpr int kEntries = 100000;

// Hands out one script, then reports the peer closed; counts data bytes.
struct BenchIo {
  std::string script;
  size_t pos = 0;
  long long data_bytes = 0;
  long long control_bytes = 0;
  sess_io io{};

  // The callbacks are plain function pointers that find this object through ctx, so it has to stay
  // at one address while a session uses io; a copy would still point at the original.
  explicit BenchIo(std::string s) : script(std::move(s)) {
    io.ctx = this;
    io.ctrl_write = [](void *c, const char *, int len) {
      static_cast<BenchIo *>(c)->control_bytes += len;
      return 0;
    };
    // Copies at most cap bytes and moves pos on, so a long script is handed over in pieces; once
    // pos reaches the end, n is 0, which stands for the closed peer.
    io.ctrl_read = [](void *c, char *buf, int cap, int) {
      BenchIo *b = static_cast<BenchIo *>(c);
      size_t n = std::min(b->script.size() - b->pos, static_cast<size_t>(cap));
      memcpy(buf, b->script.data() + b->pos, n);
      b->pos += n;
      return static_cast<int>(n);
    };
    // The address and port are only text for the reply: no socket is opened here, and data_open
    // succeeds without connecting.
    io.pasv = [](void *, int, char *ip, int cap, int *port) {
      snprintf(ip, static_cast<size_t>(cap), "127.0.0.1");
      *port = 50000;
      return 0;
    };
    io.active = [](void *, const tw_ip *, int) { return 0; };
    io.data_open = [](void *, int) { return 0; };
    // Returning len reports the whole block as taken, so the engine has no partial write to resume
    // and the row measures no network wait.
    io.data_write = [](void *c, const void *, int len, int) {
      static_cast<BenchIo *>(c)->data_bytes += len;
      return len;
    };
    io.data_close = [](void *) {};
  }
};

long long run_session(const std::string &script) {
  BenchIo b(script);
  tw_ip peer;
  tw_ip_parse("127.0.0.1", &peer);
  // Declared after b, so it is destroyed first and its pointer to b.io never outlives the
  // transport.
  auto s = std::make_unique<sess>();
  sess_init(s.get(), &b.io, &peer, "127.0.0.1", 0, 1);
  sess_run(s.get());
  return b.data_bytes;
}

// The published tree, built once for the whole program.
struct Tree {
  std::string dir;
  Tree() {
    dir = tree::make_temp_dir("vidave-bench");
    if (dir.empty()) abort();
    std::string big = dir + "/big.bin";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> chunk(1 << 20);
    // The cast keeps the low byte: i = 0, 1, 2 give 7, 138 and 13 (269 - 256). As 131 is odd, the
    // pattern repeats only every 256 bytes.
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>(i * 131 + 7);
    // A failed open skips the loop and aborts below. The file size must stay a multiple of the
    // chunk: 256 writes of 1 MiB end exactly on kFileBytes.
    for (long long done = 0; fd >= 0 && done < kFileBytes;
         done += static_cast<long long>(chunk.size()))
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) abort();
    if (fd < 0) abort();
    close(fd);
    std::string many = dir + "/many";
    if (!tree::put_dir(many)) abort();
    // sizeof counts the NUL, giving 17 bytes; the last index makes "entry-099999.dat", which fits.
    char name[sizeof "entry-000000.dat"];
    for (int i = 0; i < kEntries; i++) {
      snprintf(name, sizeof name, "entry-%06d.dat", i);
      if (!tree::put_file(many + "/" + name, "")) abort();
    }
    if (vidave_add_root("bench", dir.c_str()) != 0) abort();
  }
  ~Tree() { tree::remove_all(dir); }
};

Tree &tree() {
  // Built on the first call and reused by later ones; the destructor removes the folder at normal
  // exit.
  static Tree t;
  return t;
}

void BM_Retr256MiB(benchmark::State &state) {
  // Called before the timed loop so that building the files is not measured.
  tree();
  const std::string script = "USER anonymous\r\nPASS x\r\nPASV\r\nRETR /bench/big.bin\r\n";
  long long total = 0;
  for (auto _ : state) {
    long long got = run_session(script);
    if (got != kFileBytes) state.SkipWithError("short download");
    total += got;
  }
  state.SetBytesProcessed(total);
  state.counters["MiB/s"] =
      benchmark::Counter(static_cast<double>(total) / (1 << 20), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Retr256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_List100kEntries(benchmark::State &state) {
  tree();
  const std::string script = "USER anonymous\r\nPASS x\r\nPASV\r\nLIST /bench/many\r\n";
  long long entries = 0;
  for (auto _ : state) {
    if (run_session(script) <= 0) state.SkipWithError("empty listing");
    // Counts the folder's known size, not lines parsed from the listing.
    entries += kEntries;
  }
  state.SetItemsProcessed(entries);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_List100kEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
