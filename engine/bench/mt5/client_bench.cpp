// The live client over the simulated terminal: bars and market orders.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "engine/mt5/client.hpp"
#include "platform/async/clock.hpp"
#include "platform/terminal/constants.hpp"
#include "platform/terminal/simulated_terminal.hpp"

namespace {

using namespace selvarin;
using namespace std::chrono;
using namespace std::chrono_literals;

const async::TimePoint kWednesday = sys_days{2024y / 3 / 6} + 12h + 30min + 15s;

struct Setup {
  explicit Setup(std::filesystem::path state_file = {}) : clock(kWednesday) {
    terminal::SimulatedTerminalOptions o;
    o.state_file = std::move(state_file);
    o.initial_balance = 1e12;  // the spread paid over millions of orders never runs the account dry
    sim = std::make_shared<terminal::SimulatedTerminal>(clock, o);
    client = std::make_unique<mt5::LiveMT5Client>(sim);
    client->connect(7001, "bench-password", "Selvarin-Demo");
  }
  async::ManualClock clock;
  std::shared_ptr<terminal::SimulatedTerminal> sim;
  std::unique_ptr<mt5::LiveMT5Client> client;
};

void BM_CopyRates(benchmark::State& state, const char* timeframe, int count) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(s.client->copy_rates("EURUSD", timeframe, count));
}
BENCHMARK_CAPTURE(BM_CopyRates, M1_500, "M1", 500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CopyRates, M15_500, "M15", 500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CopyRates, H1_500, "H1", 500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CopyRates, D1_200, "D1", 200)->Unit(benchmark::kMicrosecond);

// A terminal that has never been asked: every hour is worked out from the path.
void BM_CopyRatesFirstCall(benchmark::State& state, int timeframe, int count) {
  async::ManualClock clock(kWednesday);
  for (auto _ : state) {
    state.PauseTiming();
    terminal::SimulatedTerminal sim(clock);
    sim.initialize({});
    state.ResumeTiming();
    benchmark::DoNotOptimize(sim.copy_rates_from_pos("EURUSD", timeframe, 0, count));
  }
}
BENCHMARK_CAPTURE(BM_CopyRatesFirstCall, H1_500, terminal::TIMEFRAME_H1, 500)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CopyRatesFirstCall, D1_200, terminal::TIMEFRAME_D1, 200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CopyRatesFirstCall, MN1_200, terminal::TIMEFRAME_MN1, 200)
    ->Unit(benchmark::kMillisecond);

// Positions are closed every few orders (outside the timing) so the account
// stays at the size a session has.
void place_market(benchmark::State& state, Setup& s) {
  int open = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.client->place_market("EURUSD", "buy", 0.01));
    if (++open == 16) {
      state.PauseTiming();
      for (const auto& p : s.client->positions()) s.client->close_position(p.ticket);
      open = 0;
      state.ResumeTiming();
    }
  }
}

void BM_PlaceMarket(benchmark::State& state) {
  Setup s;
  place_market(state, s);
}
BENCHMARK(BM_PlaceMarket)->Unit(benchmark::kMicrosecond);

// The same with the account kept on disk: each fill is written and flushed.
void BM_PlaceMarketKeptOnDisk(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "selvarin-mt5-bench";
  std::filesystem::remove_all(dir);
  {
    Setup s(dir / "simulated_terminal.json");
    place_market(state, s);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlaceMarketKeptOnDisk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
