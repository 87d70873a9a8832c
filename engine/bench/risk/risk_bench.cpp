// The cost of judging an order: the pure rules over in-memory inputs, and the
// whole gathering step against the simulated terminal with a calendar served
// from its fresh cache (no network), as the order tool runs it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/analysis/calendar.hpp"
#include "engine/mt5/client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/risk/order_eval.hpp"
#include "platform/async/clock.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/terminal/simulated_terminal.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace selvarin;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// 2023-11-14 12:00:00 UTC, a Tuesday.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

// Five allowed symbols and a 30-point spread cap; the EURUSD quote in order() has a spread of 10,
// under the cap.
AppSettings settings() {
  AppSettings s;
  s.allowed_symbols = {"EURUSD", "GBPUSD", "USDJPY", "XAUUSD", "BTCUSD"};
  s.risk.max_spread_points = 30;
  return s;
}

risk::OrderInputs order(std::int64_t open_positions) {
  mt5::AccountSnapshot account;
  account.login = 1001;
  account.balance = account.equity = 10000.0;
  account.leverage = 100;
  account.currency = "USD";
  return risk::OrderInputs{
      .symbol = "EURUSD",
      .volume = 0.1,
      .side = "buy",
      .sl = 1.0830,
      .tp = 1.0890,
      .account = mt5::snapshot_dict(account),
      .open_position_count = open_positions,
      .news_safe = true,
      .price = 1.0850,
      .tick_value = 1.0,
      .tick_size = 0.00001,
      .point = 0.00001,
      .spread = 10,
  };
}

// Every rule runs and passes.
void BM_EvaluateOrderAllowed(benchmark::State& st) {
  async::ManualClock clock(kNoon);
  risk::RiskGate gate(clock);
  const AppSettings s = settings();
  const risk::OrderInputs in = order(2);
  for (auto _ : st) benchmark::DoNotOptimize(gate.evaluate_order(s, in));
}
BENCHMARK(BM_EvaluateOrderAllowed);

// Seven reasons to write, numbers included.
void BM_EvaluateOrderRefused(benchmark::State& st) {
  async::ManualClock clock(kNoon);
  risk::RiskGate gate(clock);
  // Beside the kill switch, the changes are: a 5-point spread cap under the quoted 10, five open
  // positions, EURGBP outside the allowed list, 2.0 lots and news not safe. The target sits 0.0005
  // above the price against a stop 0.0020 below, a reward a quarter of the risk.
  gate.engage_kill_switch();
  AppSettings s = settings();
  s.risk.max_spread_points = 5;
  risk::OrderInputs in = order(5);
  in.symbol = "EURGBP";
  in.volume = 2.0;
  in.news_safe = false;
  in.tp = 1.0855;
  for (auto _ : st) benchmark::DoNotOptimize(gate.evaluate_order(s, in));
}
BENCHMARK(BM_EvaluateOrderRefused);

// Here evaluate_proposed_order gathers the inputs itself from a simulated terminal that already
// holds one GBPUSD position, and asks the calendar for the news check.
void BM_EvaluateProposedOrder(benchmark::State& st) {
  async::ManualClock clock(kNoon);
  auto terminal = std::make_shared<terminal::SimulatedTerminal>(clock);
  auto client = std::make_shared<mt5::LiveMT5Client>(terminal);
  client->connect(1001, "bench-pass", "Selvarin-Demo");
  client->place_market("GBPUSD", "buy", 0.01);

  // A week of 150 events, a few of them high-impact USD news, fetched just now.
  char tmpl[] = "/tmp/selvarin-risk-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  Json events = Json::array();
  const char* countries[] = {"USD", "EUR", "GBP", "JPY", "AUD", "CAD"};
  const char* impacts[] = {"High", "Medium", "Low"};
  // Event i falls i hours after a point 72 hours before the clock's time, spanning about three
  // days either side; event 72 falls at that time itself and, as 72 % 6 and 72 % 3 are both 0, is
  // a USD High one.
  for (int i = 0; i < 150; ++i) {
    events.push_back({{"title", "Event " + std::to_string(i)},
                      {"country", countries[i % 6]},
                      {"impact", impacts[i % 3]},
                      {"forecast", nullptr},
                      {"previous", nullptr},
                      {"time", pyfmt::isoformat(kNoon - 72h + std::chrono::hours(i))}});
  }
  // fetched_at is the clock's own time, and nothing here advances the manual clock, so the cache
  // is equally fresh on every iteration.
  std::ofstream(dir / "calendar_cache.json") << Json{
      {"fetched_at", pyfmt::isoformat(kNoon)},
      {"source", "forexfactory"},
      {"events", events}}.dump();
  analysis::FundamentalCalendar::Options options;
  options.clock = &clock;
  options.feed_origin = "http://127.0.0.1:9";
  options.cache_path = dir / "calendar_cache.json";
  analysis::FundamentalCalendar calendar(std::move(options));

  risk::RiskGate gate(clock);
  const AppSettings s = settings();
  // Stop and target are placed around the terminal's last M1 close, below and above it for this
  // buy.
  const double price = client->copy_rates("EURUSD", "M1", 2).back().close;
  asio::io_context io;
  for (auto _ : st) {
    risk::RiskDecision decision;
    asio::co_spawn(io,
                   risk::evaluate_proposed_order({.risk = gate,
                                                  .settings = s,
                                                  .client = client,
                                                  .symbol = "EURUSD",
                                                  .side = "buy",
                                                  .volume = 0.1,
                                                  .sl = price - 0.0020,
                                                  .tp = price + 0.0040,
                                                  .news =
                                                      [&calendar](std::string symbol, int minutes) {
                                                        return calendar.check_blackout(
                                                            std::move(symbol), minutes);
                                                      }}),
                   [&](std::exception_ptr e, risk::RiskDecision d) {
                     // Rethrowing here lets an exception escape io.run() and stop the benchmark
                     // instead of leaving decision empty.
                     if (e) std::rethrow_exception(e);
                     decision = std::move(d);
                   });
    // run() leaves the context stopped once the coroutine finishes; restart() must come before
    // each next run().
    io.restart();
    io.run();
    benchmark::DoNotOptimize(decision);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_EvaluateProposedOrder);

}  // namespace

BENCHMARK_MAIN();
