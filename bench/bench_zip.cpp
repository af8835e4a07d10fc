// Archive cost: one virtual folder planned and streamed as a ZIP archive to
// a sink that discards, so that the reading, the CRC-32 and the records are
// all that is measured. Rows: one file of 1 GiB (ONE_GIB) and 1000 files of
// 16 KiB (SMALL_FILES), both read from the page cache after the first
// round. Reports MiB/s of archive bytes (bytes_per_second) and the
// process's CPU seconds per GiB of archive (cpu_s_per_gib).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tree.h"
#include "vidave_internal.h"

namespace {

constexpr size_t kGiB = size_t{1} << 30;
constexpr size_t kPiece = 1 << 20;
constexpr int kSmallFiles = 1000;
constexpr size_t kSmallSize = 16 << 10;

int discard(void *, const void *, size_t) { return 0; }

double process_cpu_s() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A file of SIZE bytes of a varied pattern.
bool pattern_file(const std::string &path, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<unsigned char> piece(kPiece);
  unsigned x = 12345;
  for (auto &b : piece) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
  bool ok = true;
  for (size_t off = 0; ok && off < size; off += kPiece) {
    const size_t n = std::min(kPiece, size - off);
    ok = pwrite(fd, piece.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  }
  return close(fd) == 0 && ok;
}

// Plans and streams the root "r" on DIR once per iteration.
void archive_rows(benchmark::State &state, const std::string &dir) {
  vidave_add_root("r", dir.c_str());
  const zip_sink sink{nullptr, discard};
  uint64_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = process_cpu_s();
    zip_plan p;
    if (zip_plan_make("/r", &p) != 0 || zip_stream(&p, &sink) != ZIP_DONE) {
      state.SkipWithError(tw_error());
      break;
    }
    cpu += process_cpu_s() - start;
    bytes += p.length;
    zip_plan_free(&p);
  }
  vidave_remove_root("r");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_gib"] =
      bytes ? cpu / (static_cast<double>(bytes) / static_cast<double>(kGiB)) : 0;
}

// Makes the tree of a row in the folder given: false when it cannot.
bool one_gib_tree(const std::string &dir) { return pattern_file(dir + "/big", kGiB); }

bool small_files_tree(const std::string &dir) {
  for (int i = 0; i < kSmallFiles; i++)
    if (!pattern_file(dir + "/f" + std::to_string(i), kSmallSize)) return false;
  return true;
}

void BM_Zip(benchmark::State &state, bool (*make_tree)(const std::string &)) {
  const std::string dir = tree::make_temp_dir("vidave-bench-zip");
  if (dir.empty() || !make_tree(dir)) {
    state.SkipWithError("cannot make the tree");
  } else {
    archive_rows(state, dir);
  }
  tree::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_Zip, ONE_GIB, one_gib_tree)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Zip, SMALL_FILES, small_files_tree)
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
