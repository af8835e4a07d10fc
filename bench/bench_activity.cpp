// The cost of one vidave_stats_json call with activity on: max_clients
// (1024) published sessions, each with a download under way, and a full
// ring of 1024 finished downloads. The sessions are published in process
// as the network server publishes its own (act_register and the calls after
// it), so the figure is the statistics call alone. TYPICAL rows use paths
// like those of a music folder; WORST rows 4096-byte paths of bytes that are
// not UTF-8 and user names that need escaping, the largest text there is.
// The counter text_bytes is the length of one statistics text.
#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "vidave_internal.h"

namespace {

constexpr int kSessions = 1024;

// A virtual path of session N: typical, or the longest text there is.
std::string path_of(int n, bool worst) {
  if (!worst) return "/music/Some Artist/Some Album/" + std::to_string(n) + " - Track title.mp3";
  std::string p;
  while (p.size() + 2 * 256 <= TW_PATH_MAX) p += "/" + std::string(255, '\xff');
  return p + "/" + std::string(TW_PATH_MAX - p.size() - 1, '\xfe');
}

// A user name: typical, or the longest with every byte escaped.
std::string user_of(bool worst) { return worst ? std::string(TW_USER_MAX, '"') : "anna"; }

// Publishes kSessions sessions with a download each and fills the ring.
struct Published {
  std::vector<std::unique_ptr<act_session>> sessions;

  explicit Published(bool worst) {
    vidave_set_option("activity_events", "1024");
    vidave_set_option("max_clients", "1024");
    tw_ip peer{};
    tw_ip_parse("192.168.1.20", &peer);
    const std::string user = user_of(worst);
    for (int n = 0; n < kSessions; n++) {
      sessions.push_back(std::make_unique<act_session>());
      act_register(sessions.back().get(), n + 1, &peer, 40000 + n);
      act_login(sessions.back().get(), true, user.c_str());
    }
    // Then the events: the ring ends up holding only finished downloads.
    for (int n = 0; n < kSessions; n++) {
      act_session *a = sessions[static_cast<size_t>(n)].get();
      act_transfer_begun(a, false, path_of(n, worst).c_str(), 5 << 20);
      act_transfer_sent(a, 1 << 20);
      act_transfer_ended(a, TR_DONE, 0);  // one finished download in the ring
      act_transfer_begun(a, false, path_of(n, worst).c_str(), 5 << 20);
      act_transfer_sent(a, 2 << 20);
    }
  }
  ~Published() {
    for (auto &a : sessions) act_unregister(a.get());
  }
};

void stats_call(benchmark::State &state, bool worst) {
  Published p(worst);
  size_t bytes = 0;
  for (auto _ : state) {
    const char *json = vidave_stats_json();
    bytes = strlen(json);
    benchmark::DoNotOptimize(json);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_StatsTypical(benchmark::State &state) { stats_call(state, false); }
void BM_StatsWorst(benchmark::State &state) { stats_call(state, true); }

// For scale: the same call with the option 0, as it was before activity.
void BM_StatsOff(benchmark::State &state) {
  vidave_set_option("activity_events", "0");
  for (auto _ : state) benchmark::DoNotOptimize(vidave_stats_json());
}

BENCHMARK(BM_StatsOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatsTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatsWorst)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
