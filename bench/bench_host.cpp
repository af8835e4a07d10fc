// What hosts see around the server: the heap that each ended host thread
// leaves behind after it took a kept result string, how a burst of
// connections far larger than any fixed listen backlog is answered, and
// what host threads that stop the server at once find when they return.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "vidave_internal.h"

namespace {

constexpr int kThreads = 3000;
constexpr int kBurst = 1000;
constexpr int kAnswerWaitMs = 5000;

// Takes one of the three kept strings, chosen by ARG, and ends.
void *take_one_kept(void *arg) {
  switch (reinterpret_cast<long>(arg) % 3) {
    case 0:
      vidave_stats_json();
      break;
    case 1:
      vidave_list_line("tmp", "", VF_LIST);
      break;
    default:
      vidave_simulate("USER ftp\nPASS x\nLIST /\n", nullptr);
  }
  return nullptr;
}

// Heap in use after host threads that each took a kept string and ended,
// one after another; heap_bytes_per_thread is the growth per thread.
void BM_EndedHostThreadHeap(benchmark::State &state) {
  vidave_add_root("tmp", "/tmp");
  for (long i = 0; i < 3; i++) take_one_kept(reinterpret_cast<void *>(i));  // warm the allocator
  size_t before = mallinfo2().uordblks;
  long n = 0;
  for (auto _ : state) {
    pthread_t t;
    if (pthread_create(&t, nullptr, take_one_kept, reinterpret_cast<void *>(n)) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(t, nullptr);
    n++;
  }
  size_t after = mallinfo2().uordblks;
  state.counters["heap_bytes_per_thread"] =
      n ? static_cast<double>(after - before) / static_cast<double>(n) : 0;
  vidave_remove_root("tmp");
}
BENCHMARK(BM_EndedHostThreadHeap)->Iterations(kThreads)->UseRealTime();

// Non-blocking connections to 127.0.0.1:PORT, made as fast as possible.
std::vector<int> connect_burst(int port, int n) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    fds.push_back(fd);
  }
  return fds;
}

// How many of FDS receive their first bytes within MS milliseconds.
int answered_within(const std::vector<int> &fds, int ms) {
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
  int answered = 0;
  long long end = tw_now_ms() + ms;
  while (!waiting.empty() && tw_now_ms() < end) {
    if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    std::vector<pollfd> still;
    for (const pollfd &p : waiting) {
      if (p.revents)
        answered++;
      else
        still.push_back({p.fd, POLLIN, 0});
    }
    waiting.swap(still);
  }
  return answered;
}

// A burst of kBurst connections with max_clients 1024, each made in a few
// microseconds: answered counts the clients that got a first line (a
// greeting or a refusal) within kAnswerWaitMs, silent the others.
void BM_ConnectBurst(benchmark::State &state) {
  vidave_set_option("max_clients", "1024");
  if (vidave_start(nullptr, 0, 0, 0) != 0) {
    state.SkipWithError(vidave_last_error());
    return;
  }
  int answered = 0, made = 0;
  for (auto _ : state) {
    std::vector<int> fds = connect_burst(vidave_port(), kBurst);
    made = static_cast<int>(fds.size());
    answered = answered_within(fds, kAnswerWaitMs);
    for (int fd : fds) close(fd);
  }
  vidave_stop();
  vidave_set_option("max_clients", "16");
  state.counters["answered"] = answered;
  state.counters["silent"] = made - answered;
}
BENCHMARK(BM_ConnectBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a stopper finds of the server right after its own vidave_stop.
struct AfterStop {
  int sessions;
  bool listening;
};

void *stop_and_look(void *p) {
  vidave_stop();
  std::lock_guard<tw_lock_t> lk(g.lock);
  *static_cast<AfterStop *>(p) = {g.nconns, g.lsock >= 0};
  return nullptr;
}

// Host threads that stop a server with kIdleSessions idle sessions at once:
// returned_early counts the stoppers that came back while a session was
// still live or the listener still open, sessions_left the most live
// sessions one of them saw.
void BM_ConcurrentStops(benchmark::State &state) {
  constexpr int kIdleSessions = 12, kStoppers = 4;  // below the default max_clients
  int early = 0, left = 0;
  for (auto _ : state) {
    if (vidave_start(nullptr, 0, 0, 0) != 0) {
      state.SkipWithError(vidave_last_error());
      return;
    }
    std::vector<int> fds = connect_burst(vidave_port(), kIdleSessions);
    answered_within(fds, kAnswerWaitMs);  // every session has greeted
    std::vector<pthread_t> ts(kStoppers);
    std::vector<AfterStop> seen(kStoppers);
    for (int i = 0; i < kStoppers; i++) pthread_create(&ts[i], nullptr, stop_and_look, &seen[i]);
    for (pthread_t t : ts) pthread_join(t, nullptr);
    for (const AfterStop &a : seen) {
      early += a.sessions > 0 || a.listening;
      left = std::max(left, a.sessions);
    }
    for (int fd : fds) close(fd);
  }
  state.counters["returned_early"] = early;
  state.counters["sessions_left"] = left;
}
BENCHMARK(BM_ConcurrentStops)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
