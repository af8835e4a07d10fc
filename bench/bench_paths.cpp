// Cost of the path commands: RETR, SIZE, CWD and LIST of a path in a root
// four folders deep on the host, each repeated in one simulated session
// (vidave_simulate), on the disk and, with --fuse, through a read-only
// bindfs mount of the same tree, where every lookup is a round trip to the
// FUSE daemon. The MIRROR row fetches a folder of 100 small files the way
// a mirroring client does: LIST, then SIZE and RETR of each file.
//
//   bench_paths [--fuse] [benchmark flags]   the benchmarks
//   bench_paths --once CMD N [--fuse]         one session that runs CMD (RETR,
//                                             SIZE, CWD, LIST or MIRROR) N times,
//                                             between the markers "-- session --"
//                                             and "-- done --" on standard error,
//                                             for strace to count its calls
//
// bench/path_calls.sh turns the --once runs into system calls per command.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "transcript.h"
#include "tree.h"
#include "vidave.h"

namespace {

constexpr int kMirrorFiles = 100;
constexpr int kReps = 100;  // commands per session in the benchmarks

std::string g_base;      // the temp folder; the tree lies in g_base/disk
bool g_mounted = false;  // g_base/fuse is a bindfs mount of g_base/disk

void die(const char *what) {
  fprintf(stderr, "bench_paths: %s: %s\n", what, vidave_last_error());
  exit(1);
}

void cleanup() {
  if (g_mounted) {
    const std::string cmd = "fusermount3 -u " + g_base + "/fuse || umount " + g_base + "/fuse";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "bench_paths: could not unmount\n");
  }
  if (!g_base.empty()) tree::remove_all(g_base);
}

// The tree: disk/root (four folders deep below /) holding f.bin, sub with
// three files, and mirror with kMirrorFiles files of 1 to 16 KiB.
void make_tree() {
  g_base = tree::make_temp_dir("vidave-bench-paths");
  if (g_base.empty()) die("mkdtemp");
  atexit(cleanup);
  const std::string root = g_base + "/disk/root";
  for (const std::string &d : {g_base + "/disk", root, root + "/sub", root + "/mirror"})
    if (!tree::put_dir(d)) die("mkdir");
  if (!tree::put_file(root + "/f.bin", std::string(4096, 'x'))) die("file");
  for (const char *n : {"a.txt", "b.txt", "c.txt"})
    if (!tree::put_file(root + "/sub/" + n, n)) die("file");
  for (int i = 0; i < kMirrorFiles; i++) {
    const std::string name = root + "/mirror/file-" + std::to_string(i) + ".dat";
    if (!tree::put_file(name, std::string(1 + (i * 167) % 16384, 'm'))) die("file");
  }
  if (vidave_add_root("disk", root.c_str()) != 0) die("add_root");
}

// Mounts the tree read-only through bindfs at g_base/fuse and publishes it.
void mount_fuse() {
  const std::string at = g_base + "/fuse";
  if (!tree::put_dir(at)) die("mkdir");
  const std::string cmd = "bindfs --multithreaded -r " + g_base + "/disk " + at;
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "bench_paths: %s failed (bindfs installed? /dev/fuse?)\n", cmd.c_str());
    exit(1);
  }
  g_mounted = true;
  if (vidave_add_root("fuse", (at + "/root").c_str()) != 0) die("add_root fuse");
}

// The client lines of one command CMD on root ROOT.
std::string command_lines(const std::string &cmd, const std::string &root) {
  const std::string r = "/" + root;
  if (cmd == "RETR") return "PASV\nRETR " + r + "/f.bin\n";
  if (cmd == "SIZE") return "SIZE " + r + "/f.bin\n";
  if (cmd == "CWD") return "CWD " + r + "/sub\n";
  if (cmd == "LIST") return "PASV\nLIST " + r + "/sub\n";
  if (cmd == "MIRROR") {
    std::string s = "CWD " + r + "/mirror\nPASV\nLIST\n";
    for (int i = 0; i < kMirrorFiles; i++) {
      const std::string name = "file-" + std::to_string(i) + ".dat";
      s += "SIZE " + name + "\nPASV\nRETR " + name + "\n";
    }
    return s;
  }
  return "";
}

// One anonymous session running CMD REPS times; the number of replies that
// report a failure (4xx, 5xx), which must be 0.
int run_session(const std::string &cmd, const std::string &root, int reps) {
  std::string script = "USER anonymous\nPASS x\n";
  const std::string lines = command_lines(cmd, root);
  for (int i = 0; i < reps; i++) script += lines;
  const char *t = vidave_simulate(script.c_str(), nullptr);
  if (!t) die("simulate");
  return failed_replies(t);
}

void BM_Command(benchmark::State &state, std::string cmd, std::string root) {
  const int reps = cmd == "MIRROR" ? 1 : kReps;
  for (auto _ : state)
    if (run_session(cmd, root, reps) != 0) state.SkipWithError("a command failed");
  state.SetItemsProcessed(state.iterations() * reps);
}

}  // namespace

int main(int argc, char **argv) {
  bool fuse = false;
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--fuse") == 0) {
      fuse = true;
      for (int j = i; j + 1 < argc; j++) argv[j] = argv[j + 1];
      argc--;
    }
  if (vidave_set_option("anonymous", "on") != 0) die("option");
  make_tree();
  if (fuse) mount_fuse();
  const std::string root = fuse ? "fuse" : "disk";
  if (argc >= 4 && strcmp(argv[1], "--once") == 0) {
    const int reps = atoi(argv[3]);
    run_session(argv[2], root, 1);  // warms the caches
    fputs("-- session --\n", stderr);
    const int failed = run_session(argv[2], root, reps);
    fputs("-- done --\n", stderr);
    if (failed) fprintf(stderr, "bench_paths: %d failed replies\n", failed);
    return failed ? 1 : 0;
  }
  for (const char *cmd : {"RETR", "SIZE", "CWD", "LIST", "MIRROR"})
    for (const char *place : {"disk", "fuse"}) {
      if (strcmp(place, "fuse") == 0 && !fuse) continue;
      benchmark::RegisterBenchmark((std::string(cmd) + "/" + place).c_str(), BM_Command, cmd, place)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
