// The kill switch pressed while orders queue behind a slow terminal: 40 manual
// orders sent at once to a terminal that takes 200 ms for each order it sends
// (its calls block the engine's loop, as a real terminal's do), the kill switch
// one second later, and a /health probe every 50 ms meanwhile on a new
// connection each. Figures: the kill switch's answer time, the /health answer
// times, how many orders the terminal was sent after the kill switch was sent
// and after it was answered (the last must be 0). One run per iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/mt5/client.hpp"
#include "engine/tests/api/route_harness.hpp"
#include "platform/terminal/tests/delegating_terminal.hpp"

namespace {

using namespace selvarin;
using namespace selvarin::api::testing;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

constexpr int kOrders = 40;
constexpr auto kSendTime = 200ms;

// Each order the terminal sends takes kSendTime, on the caller's thread; when
// each began is kept.
class SlowTerminal final : public terminal::testing::DelegatingTerminal {
 public:
  using DelegatingTerminal::DelegatingTerminal;
  std::optional<terminal::OrderSendResult> order_send(const terminal::Json& r) override {
    {
      std::lock_guard lock(mutex_);
      sends_.push_back(SteadyClock::now());
    }
    std::this_thread::sleep_for(kSendTime);
    return DelegatingTerminal::order_send(r);
  }
  std::vector<Instant> sends() {
    std::lock_guard lock(mutex_);
    return sends_;
  }

 private:
  std::mutex mutex_;
  std::vector<Instant> sends_;
};

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(at, values.size() - 1)];
}

long count_from(const std::vector<Instant>& sends, Instant from) {
  return std::count_if(sends.begin(), sends.end(), [&](Instant t) { return t >= from; });
}

void BM_KillSwitchBehindQueuedOrders(benchmark::State& st) {
  for (auto _ : st) {
    RouteHarness h;
    std::shared_ptr<SlowTerminal> slow;
    h.on_io([&] {
      state.settings.approval_mode = ApprovalMode::autonomous;
      state.settings.allowed_symbols = {"EURUSD"};
      state.settings.risk.require_stop_loss = false;
      state.settings.risk.max_open_positions = 1000;
      slow = std::make_shared<SlowTerminal>(mt5::current_terminal());
      mt5::set_terminal(slow);
    });
    const Reply connected =
        h.post("/mt5/connect", R"({"login":5001,"password":"pw","server":"Selvarin-Demo"})");
    if (connected.status != 200) st.SkipWithError("the terminal did not connect");
    const std::string order = R"({"symbol":"EURUSD","side":"buy","volume":0.01})";
    // The calendar's first read, outside the figures.
    h.post("/mt5/order", order);

    const Instant start = SteadyClock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < kOrders; ++i) senders.emplace_back([&] { h.post("/mt5/order", order); });

    std::atomic<bool> orders_done{false};
    std::mutex health_mutex;
    std::vector<double> health_ms;
    std::thread prober([&] {
      while (!orders_done) {
        const Instant asked = SteadyClock::now();
        const Reply r = h.get("/health");
        const Instant answered = SteadyClock::now();
        if (r.status == 200) {
          std::lock_guard lock(health_mutex);
          health_ms.push_back(ms_between(asked, answered));
        }
        std::this_thread::sleep_until(asked + 50ms);
      }
    });

    std::this_thread::sleep_until(start + 1s);
    const Instant kill_sent = SteadyClock::now();
    const Reply killed = h.post("/session/kill-switch");
    const Instant kill_answered = SteadyClock::now();
    if (killed.status != 200) st.SkipWithError("the kill switch was not answered 200");

    for (auto& t : senders) t.join();
    orders_done = true;
    prober.join();

    const std::vector<Instant> sends = slow->sends();
    st.counters["kill_switch_answer_ms"] = ms_between(kill_sent, kill_answered);
    st.counters["health_p50_ms"] = percentile(health_ms, 0.5);
    st.counters["health_max_ms"] = percentile(health_ms, 1.0);
    st.counters["orders_sent"] = static_cast<double>(count_from(sends, start));
    st.counters["sent_after_kill_switch_sent"] = static_cast<double>(count_from(sends, kill_sent));
    st.counters["sent_after_kill_switch_answered"] =
        static_cast<double>(count_from(sends, kill_answered));
    h.on_io([] { mt5::set_terminal(nullptr); });
  }
}

BENCHMARK(BM_KillSwitchBehindQueuedOrders)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
