// Cost of serving a folder through a provider root against serving it as a
// path root, in one simulated session (vidave_simulate) each: LIST of a
// folder of 10000 files, and a MIRROR row (CWD, LIST, then SIZE and RETR of
// each of 1000 small files). The provider is the tests' desktop provider
// over the same folder (opaque ids, a folder read and a status call per
// child, as a document store's query); every provider run starts with an
// empty cache, and the calls it made per session are given as a counter.
//
//   bench_provider [benchmark flags]
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "desk_provider.h"
#include "transcript.h"
#include "tree.h"
#include "vidave.h"

namespace {

constexpr int kListFiles = 10000;
constexpr int kMirrorFiles = 1000;

std::string g_base;  // the temp folder, holding list/ and mirror/
DeskProvider *g_desk = nullptr;

void die(const char *what) {
  fprintf(stderr, "bench_provider: %s: %s\n", what, vidave_last_error());
  exit(1);
}

void cleanup() {
  vidave_remove_root("prov");
  delete g_desk;
  if (!g_base.empty()) tree::remove_all(g_base);
}

// list/ with kListFiles empty files, mirror/ with kMirrorFiles files of 1
// to 16 KiB; published as the path root "path" and the provider root "prov".
void make_tree() {
  g_base = tree::make_temp_dir("vidave-bench-provider");
  if (g_base.empty()) die("mkdtemp");
  atexit(cleanup);
  for (const char *d : {"/list", "/mirror"})
    if (!tree::put_dir(g_base + d)) die("mkdir");
  for (int i = 0; i < kListFiles; i++)
    if (!tree::put_file(g_base + "/list/entry-" + std::to_string(i), "")) die("file");
  for (int i = 0; i < kMirrorFiles; i++) {
    const std::string name = g_base + "/mirror/file-" + std::to_string(i) + ".dat";
    if (!tree::put_file(name, std::string(1 + (i * 167) % 16384, 'm'))) die("file");
  }
  if (vidave_add_root("path", g_base.c_str()) != 0) die("add_root");
  g_desk = new DeskProvider(g_base);
}

// Publishes the provider root afresh, so that its cache starts empty.
void publish_provider() {
  vidave_remove_root("prov");
  const prov_ops ops = g_desk->ops();
  if (tw_add_provider_root("prov", &ops) != 0) die("add provider root");
}

// The client lines of CMD on the root ROOT.
std::string command_lines(const std::string &cmd, const std::string &root) {
  const std::string r = "/" + root;
  if (cmd == "LIST") return "PASV\nLIST " + r + "/list\n";
  std::string s = "CWD " + r + "/mirror\nPASV\nLIST\n";
  for (int i = 0; i < kMirrorFiles; i++) {
    const std::string name = "file-" + std::to_string(i) + ".dat";
    s += "SIZE " + name + "\nPASV\nRETR " + name + "\n";
  }
  return s;
}

// One anonymous session running SCRIPT; the number of replies that report
// a failure (4xx, 5xx), which must be 0.
int run_session(const std::string &script) {
  const char *t = vidave_simulate(("USER anonymous\nPASS x\n" + script).c_str(), nullptr);
  if (!t) die("simulate");
  return failed_replies(t);
}

void BM_Command(benchmark::State &state, std::string cmd, std::string root) {
  const bool provider = root == "prov";
  const std::string script = command_lines(cmd, root);
  long long calls = 0;
  for (auto _ : state) {
    if (provider) {
      state.PauseTiming();
      publish_provider();
      state.ResumeTiming();
    }
    const long long before = g_desk->lists + g_desk->opens;
    if (run_session(script) != 0) state.SkipWithError("a command failed");
    calls += g_desk->lists + g_desk->opens - before;
  }
  state.counters["provider_calls"] =
      static_cast<double>(calls) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char **argv) {
  if (vidave_set_option("anonymous", "on") != 0) die("option");
  make_tree();
  for (const char *cmd : {"LIST", "MIRROR"})
    for (const char *root : {"path", "prov"})
      benchmark::RegisterBenchmark((std::string(cmd) + "/" + root).c_str(), BM_Command, cmd, root)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
