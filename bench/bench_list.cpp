// Listing cost: reads, sorts and formats folders of 1000, 10000 and 100000
// names in each of the three line formats. Reports time per entry (items
// processed) and the heap a listing holds at its peak (entry array, names
// and formatted text), measured with the C allocator's own statistics.
// The READ rows are the floor: the bare read of the same folders.
// The MATCH rows list folders by name patterns as NLST does: the largest
// folder by a pattern that every name matches, by one that picks ten names,
// and by the longest pattern that fails late at every byte of every name
// (the matcher's worst case); then a folder of 10000 names of the longest
// length by that pattern. The HOSTILE rows cost one request each on a
// folder of 100000 names of the longest length: the plain listings (NLST
// and LIST, read and formatted) and the patterns that a stranger would pick
// to make a backtracking matcher retry at every byte and rescan the pattern
// on each try; half the names alternate "a" and "b", half are all "a". The
// last pattern row fails at every name's first byte: the reading alone.
// The CLIMB rows list folders in a root 31 folders below the host's top
// folder: one of kClimbEntries plain files, and two of as many links to
// them whose targets climb with ".." out of the root and back, by one
// folder or up to the top folder and down the root's whole path.
//
//   bench_list [benchmark flags]      the benchmarks
//   bench_list --once N [links] [list|facts|name]
//                                     one listing of a folder of N files (and
//                                     N links to them) in one format (LIST by
//                                     default), for strace -c or valgrind to
//                                     count the calls of exactly one listing
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tree.h"
#include "vidave_internal.h"

namespace {

constexpr long long kNow = 1700000000;
constexpr int kSizes[] = {1000, 10000, 100000};
constexpr const char *k_fmt_names[] = {"LIST", "FACTS", "NAME"};  // by VF_ value

std::string g_base;

void remove_base() {
  if (!g_base.empty()) tree::remove_all(g_base);
}

void die(const char *what) {
  fprintf(stderr, "bench_list: %s: %s\n", what, tw_error());
  exit(1);
}

void make_base() {
  g_base = tree::make_temp_dir("vidave-bench-list");
  if (g_base.empty()) die("mkdtemp");
  atexit(remove_base);
}

// Publishes root NAME on a new folder of COUNT empty files with names of the
// usual length of media files, and as many links to them when LINKS is set.
void make_folder(const std::string &name, int count, bool links) {
  std::string dir = g_base + "/" + name;
  if (!tree::put_dir(dir)) die("mkdir");
  char file[64], link[64];
  for (int i = 0; i < count; i++) {
    snprintf(file, sizeof file, "track-%07d-some-title.mp3", (i * 7919) % count);
    if (!tree::put_file(dir + "/" + file, "")) die("open");
    if (links) {
      snprintf(link, sizeof link, "link-%07d", i);
      if (!tree::put_link(file, dir + "/" + link)) die("symlink");
    }
  }
  if (vidave_add_root(name.c_str(), dir.c_str()) != 0) die("add_root");
}

size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// The processor time this process has spent in user mode, in milliseconds:
// a listing's own work, apart from the system's reading of the folder.
double user_ms() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3;
}

long max_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One listing of DIR formatted into B; returns the number of entries.
int list_and_format(const vres &dir, int fmt, tw_buf *b, size_t *held) {
  vent *v = nullptr;
  int n = 0;
  // Name listings take the entries the way NLST does.
  int rc = fmt == VF_NAME ? vfs_list_names(&dir, &v, &n) : vfs_list(&dir, &v, &n);
  if (rc != 0) die("vfs_list");
  for (int i = 0; i < n; i++) vfs_fmt_listed(&v[i], fmt, MF_ALL, kNow, b);
  if (b->oom) die("format");
  if (held) *held = heap_in_use();
  vfs_free(v, n);
  return n;
}

vres resolve_root(int size) {
  vres r;
  std::string vpath = "/n" + std::to_string(size);
  if (vfs_resolve(vpath.c_str(), &r) != 0) die("vfs_resolve");
  return r;
}

void BM_ListAndFormat(benchmark::State &state, int fmt) {
  const int size = static_cast<int>(state.range(0));
  const vres dir = resolve_root(size);

  // One untimed run for the memory figures.
  const size_t before = heap_in_use();
  const long rss_before = max_rss_kb();
  size_t held = 0;
  tw_buf probe{};
  if (list_and_format(dir, fmt, &probe, &held) != size) die("short listing");
  const size_t text_bytes = probe.n;
  tw_buf_free(&probe);
  const long rss_after = max_rss_kb();

  const double user_before = user_ms();
  for (auto _ : state) {
    tw_buf b{};
    benchmark::DoNotOptimize(list_and_format(dir, fmt, &b, nullptr));
    benchmark::DoNotOptimize(b.p);
    tw_buf_free(&b);
  }
  state.counters["user_ms"] =
      benchmark::Counter(user_ms() - user_before, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * size);
  state.counters["peak_heap_B"] = static_cast<double>(held - before);
  state.counters["heap_B/entry"] = static_cast<double>(held - before) / size;
  state.counters["text_B/entry"] = static_cast<double>(text_bytes) / size;
  state.counters["maxrss_rise_KB"] = static_cast<double>(rss_after - rss_before);
}

// The floor of every listing: one read of the folder's names, opendir,
// readdir and strlen and nothing else (as bench/folder_read.c does), in the
// same run as the listings, so that their ratio to it is the listing's own
// cost.
void BM_FolderRead(benchmark::State &state) {
  const int size = static_cast<int>(state.range(0));
  const vres dir = resolve_root(size);
  const double user_before = user_ms();
  for (auto _ : state) {
    DIR *d = opendir(dir.host);
    if (!d) die("opendir");
    size_t names = 0, bytes = 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
      names++;
      bytes += strlen(e->d_name);
    }
    closedir(d);
    benchmark::DoNotOptimize(bytes);
    if (names != static_cast<size_t>(size) + 2) state.SkipWithError("short read");
  }
  state.counters["user_ms"] =
      benchmark::Counter(user_ms() - user_before, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * size);
}

constexpr int kLongNames = 10000;

// Publishes root "long" on a folder of kLongNames empty files whose names
// are TW_SEG_MAX bytes long.
void make_long_names() {
  std::string dir = g_base + "/long";
  if (!tree::put_dir(dir)) die("mkdir");
  for (int i = 0; i < kLongNames; i++) {
    std::string name = std::to_string(i);
    name.resize(TW_SEG_MAX, 'a');
    int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) die("open");
    close(fd);
  }
  if (vidave_add_root("long", dir.c_str()) != 0) die("add_root");
}

// A star and then a byte that every name lacks, behind as many "?" as a
// segment holds: every start of the star runs to the name's end.
std::string late_miss() { return "*" + std::string(TW_SEG_MAX - 2, '?') + "x"; }

// The folder and pattern of each MATCH row, by its argument.
std::string match_vpath(int which) {
  const std::string largest = "/n" + std::to_string(kSizes[2]) + "/";
  if (which == 0) return largest + "*";
  if (which == 1) return largest + "track-000012?-*.mp3";
  if (which == 2) return largest + late_miss();
  return "/long/" + late_miss();
}

void BM_Match(benchmark::State &state) {
  const int which = static_cast<int>(state.range(0));
  const std::string vpath = match_vpath(which);
  const int size = which == 3 ? kLongNames : kSizes[2];
  int matched = 0;
  for (auto _ : state) {
    vent *v = nullptr;
    int n = 0;
    vfs_list_matching(vpath.c_str(), true, &v, &n);
    matched = n;
    vfs_free(v, n);
  }
  state.SetItemsProcessed(state.iterations() * size);
  state.counters["matched"] = matched;
}

constexpr int kHostileNames = 100000;

// Publishes root "hostile" on a folder of kHostileNames empty files whose
// names are TW_SEG_MAX bytes: an index, then "ab" repeated or all "a".
void make_hostile_names() {
  std::string dir = g_base + "/hostile";
  if (!tree::put_dir(dir)) die("mkdir");
  for (int i = 0; i < kHostileNames; i++) {
    std::string name = std::to_string(i) + "-";
    while (name.size() < TW_SEG_MAX) name += i % 2 || name.size() % 2 ? 'a' : 'b';
    int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) die("open");
    close(fd);
  }
  if (vidave_add_root("hostile", dir.c_str()) != 0) die("add_root");
}

// The costly patterns of the HOSTILE rows, by their argument.
std::string hostile_pattern(int which) {
  std::string p = "*";
  if (which == 0) {  // 253 bytes of "a" and "b" in turn
    for (int i = 0; i < 253; i++) p += i % 2 ? 'b' : 'a';
  } else if (which == 1) {  // a set of 251 bytes, then a byte no name ends with
    std::string set;
    while (set.size() < 251) set += "acdefghijklmnopqrstuvwyz0123456789";
    set.resize(251);
    p += "[" + set + "]x";
  } else if (which == 2) {  // 63 negated sets, then that byte
    for (int i = 0; i < 63; i++) p += "[!b]";
    p += "x";
  } else if (which == 3) {  // 254 unclosed brackets
    p += std::string(254, '[');
  } else {  // the floor: a first byte that no name has, known at once
    p = "x*";
  }
  return p;
}

void BM_HostilePattern(benchmark::State &state) {
  const std::string vpath = "/hostile/" + hostile_pattern(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vent *v = nullptr;
    int n = 0;
    vfs_list_matching(vpath.c_str(), true, &v, &n);
    vfs_free(v, n);
  }
  state.SetItemsProcessed(state.iterations() * kHostileNames);
}

void BM_HostilePlain(benchmark::State &state, int fmt) {
  vres dir;
  if (vfs_resolve("/hostile", &dir) != 0) die("vfs_resolve");
  for (auto _ : state) {
    tw_buf b{};
    benchmark::DoNotOptimize(list_and_format(dir, fmt, &b, nullptr));
    tw_buf_free(&b);
  }
  state.SetItemsProcessed(state.iterations() * kHostileNames);
}

constexpr int kClimbDepth = 31;  // the root's folders below the host's top folder
constexpr int kClimbEntries = 50;

// The target of the climbing link in ROOT/links to ROOT/files/FILE, where
// the root is named NAME on the host: up out of the root and back into it
// (VIA_TOP false), or up to the top folder and down the root's whole path.
std::string climbing_target(const std::string &root, const std::string &name,
                            const std::string &file, bool via_top) {
  if (!via_top) return "../../" + name + "/files/" + file;
  std::string up;
  for (int i = 0; i <= kClimbDepth; i++) up += "../";
  return up + root.substr(1) + "/files/" + file;
}

// Publishes root NAME on a folder kClimbDepth folders below the top folder
// that holds the folder "files" of kClimbEntries files and, with LINKS, the
// folder "links" of a climbing link to each (climbing_target, VIA_TOP).
void make_climbing_root(const std::string &name, bool links, bool via_top) {
  std::string root = g_base + "/" + name;
  if (!tree::put_dir(root)) die("mkdir");
  const int base_depth = static_cast<int>(std::count(g_base.begin(), g_base.end(), '/'));
  for (int depth = base_depth + 2; depth < kClimbDepth; depth++)
    if (!tree::put_dir(root += "/d")) die("mkdir");
  if (!tree::put_dir(root += "/" + name) || !tree::put_dir(root + "/files") ||
      (links && !tree::put_dir(root + "/links")))
    die("mkdir");
  for (int i = 0; i < kClimbEntries; i++) {
    const std::string file = "track-" + std::to_string(i) + ".mp3";
    if (!tree::put_file(root + "/files/" + file, "")) die("open");
    if (links && !tree::put_link(climbing_target(root, name, file, via_top),
                                 root + "/links/link-" + std::to_string(i)))
      die("symlink");
  }
  if (vidave_add_root(name.c_str(), root.c_str()) != 0) die("add_root");
}

// The folders of the CLIMB rows by their argument: the plain files, the
// links that climb out of the root by one folder, and those that climb to
// the top folder.
constexpr const char *k_climb_folders[] = {"/climb-out/files", "/climb-out/links",
                                           "/climb-top/links"};

void make_climbing_roots() {
  make_climbing_root("climb-out", true, false);
  make_climbing_root("climb-top", true, true);
}

// Each CLIMB listing resolves its folder and lists it where the walk
// ended, as LIST does.
void BM_Climb(benchmark::State &state) {
  const char *folder = k_climb_folders[state.range(0)];
  for (auto _ : state) {
    vres dir;
    fs_found end;
    vent *v = nullptr;
    int n = 0;
    if (vfs_resolve_found(folder, &dir, &end) != 0 ||
        vfs_list_found(&dir, &end, false, &v, &n) != 0)
      die("vfs_list_found");
    tw_buf b{};
    for (int i = 0; i < n; i++) vfs_fmt_listed(&v[i], VF_LIST, MF_ALL, kNow, &b);
    if (n != kClimbEntries || b.oom) state.SkipWithError("short listing");
    tw_buf_free(&b);
    vfs_free(v, n);
  }
  state.SetLabel(folder);
  state.SetItemsProcessed(state.iterations() * kClimbEntries);
}

void register_benchmarks() {
  benchmark::RegisterBenchmark("CLIMB", BM_Climb)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("MATCH", BM_Match)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("HOSTILE/plain_NLST", BM_HostilePlain, VF_NAME)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("HOSTILE/plain_LIST", BM_HostilePlain, VF_LIST)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("HOSTILE/pattern", BM_HostilePattern)
      ->DenseRange(0, 4)
      ->Unit(benchmark::kMillisecond);
  auto *read = benchmark::RegisterBenchmark("READ", BM_FolderRead);
  for (int size : kSizes) read->Arg(size);
  read->Unit(benchmark::kMillisecond);
  for (int fmt : {VF_LIST, VF_FACTS, VF_NAME}) {
    auto *b = benchmark::RegisterBenchmark(k_fmt_names[fmt], BM_ListAndFormat, fmt);
    for (int size : kSizes) b->Arg(size);
    b->Unit(benchmark::kMillisecond);
  }
}

int run_once(int count, bool links, int fmt) {
  make_folder("once", count, links);
  vres r;
  if (vfs_resolve("/once", &r) != 0) die("vfs_resolve");
  // Marks the listing in a system call trace.
  fputs("-- listing --\n", stderr);
  tw_buf b{};
  int n = list_and_format(r, fmt, &b, nullptr);
  fputs("-- done --\n", stderr);
  printf("%d entries, %zu bytes of %s text\n", n, b.n, k_fmt_names[fmt]);
  tw_buf_free(&b);
  return 0;
}

// The format named by one of the --once words, or -1.
int fmt_of(const char *word) {
  for (int fmt : {VF_LIST, VF_FACTS, VF_NAME})
    if (strcasecmp(word, k_fmt_names[fmt]) == 0) return fmt;
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  make_base();
  if (argc >= 3 && strcmp(argv[1], "--once") == 0) {
    bool links = false;
    int fmt = VF_LIST;
    for (int i = 3; i < argc; i++) {
      if (strcmp(argv[i], "links") == 0) {
        links = true;
      } else if ((fmt = fmt_of(argv[i])) < 0) {
        fprintf(stderr, "bench_list: unknown word %s\n", argv[i]);
        return 2;
      }
    }
    return run_once(atoi(argv[2]), links, fmt);
  }
  for (int size : kSizes) make_folder("n" + std::to_string(size), size, false);
  make_long_names();
  make_hostile_names();
  make_climbing_roots();
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
