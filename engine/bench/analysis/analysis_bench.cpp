// Speed of the analysis paths the agent and the risk gate call on every turn.
// Figures only; `make bench` runs them.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/analysis/calendar.hpp"
#include "engine/analysis/indicators.hpp"
#include "engine/analysis/market_clock.hpp"
#include "platform/async/clock.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace {

namespace an = selvarin::analysis;

struct Bar {
  std::int64_t time;
  double open, high, low, close;
  std::int64_t tick_volume, spread, real_volume;
};

// The same generator as bench/analysis/indicators.mjs, so both sides see the
// same 500 bars: a 32-bit LCG driving a random walk.
std::vector<Bar> walk(std::size_t n) {
  std::uint32_t state = 20250303u;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state) / 4294967296.0;
  };
  std::vector<Bar> bars;
  double close = 1.1;
  for (std::size_t i = 0; i < n; ++i) {
    const double open = close;
    close = open + (next() - 0.5) * 0.002;
    const double high = (open > close ? open : close) + next() * 0.0005;
    const double low = (open < close ? open : close) - next() * 0.0005;
    bars.push_back(Bar{1'700'000'000 + static_cast<std::int64_t>(i) * 3600, open, high, low, close,
                       100, 12, 0});
  }
  return bars;
}

void BM_AnalyzeRates500(benchmark::State& state) {
  const auto bars = walk(500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(an::analyze_rates(bars, "EURUSD", "H1"));
  }
}
BENCHMARK(BM_AnalyzeRates500)->Unit(benchmark::kMicrosecond);

void BM_BuildMarketClock(benchmark::State& state) {
  const an::TimePoint t{std::chrono::seconds{1741003200}};
  std::optional<std::vector<std::string>> symbols;
  if (state.range(0) > 0) symbols = std::vector<std::string>{"EURUSD", "XAUUSD", "BTCUSD", "US500"};
  an::build_market_clock(t, symbols);  // loads the zones once
  for (auto _ : state) {
    benchmark::DoNotOptimize(an::build_market_clock(t, symbols));
  }
}
BENCHMARK(BM_BuildMarketClock)->Arg(0)->Arg(4)->ArgName("symbols")->Unit(benchmark::kMicrosecond);

// Times the blackout check over a fresh cache of `count` events, one every
// `spacing` starting `first` after now, so that no request is made.
void time_blackout(benchmark::State& state, int count, std::chrono::minutes first,
                   std::chrono::minutes spacing) {
  const an::TimePoint now{std::chrono::seconds{1741003200}};
  selvarin::async::ManualClock clock(now);
  char tmpl[] = "/tmp/selvarin-calendar-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const char* countries[] = {"USD", "EUR", "GBP", "JPY", "CAD", "AUD", "NZD", "CHF", "CNY"};
  const char* impacts[] = {"high", "medium", "low"};
  an::Json events = an::Json::array();
  for (int i = 0; i < count; ++i) {
    const an::TimePoint t = now + first + spacing * i;
    events.push_back({{"title", "Event " + std::to_string(i)},
                      {"country", countries[i % 9]},
                      {"impact", impacts[i % 3]},
                      {"forecast", "0.2%"},
                      {"previous", "0.1%"},
                      {"time", selvarin::pyfmt::isoformat(t)}});
  }
  std::ofstream(dir / "calendar_cache.json") << an::Json{
      {"fetched_at", selvarin::pyfmt::isoformat(now)},
      {"source", "forexfactory"},
      {"events", events}}.dump();
  an::FundamentalCalendar::Options o;
  o.clock = &clock;
  o.feed_origin = "http://127.0.0.1:9";  // never asked: the list is fresh
  o.cache_path = dir / "calendar_cache.json";
  an::FundamentalCalendar cal(std::move(o));

  boost::asio::io_context ioc;
  for (auto _ : state) {
    an::Json verdict;
    boost::asio::co_spawn(ioc, cal.check_blackout("EURUSD", 30),
                          [&](std::exception_ptr, an::Json v) { verdict = std::move(v); });
    ioc.restart();
    ioc.run();
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["events"] = count;
  std::filesystem::remove_all(dir);
}

// A week of 150 events in the cache.
void BM_CheckBlackoutCachedWeek(benchmark::State& state) {
  time_blackout(state, 150, -std::chrono::hours{60}, std::chrono::minutes{53});
}
BENCHMARK(BM_CheckBlackoutCachedWeek)->Unit(benchmark::kMicrosecond);

// The lookup as the calendar grows: one event every 17 minutes, half of them
// behind and half ahead of now, so the window and the near horizon hold the same
// few events whatever the size and only the finding of them can grow.
void BM_CheckBlackoutLookup(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  time_blackout(state, count, std::chrono::minutes{17} * (-(count / 2)), std::chrono::minutes{17});
}
BENCHMARK(BM_CheckBlackoutLookup)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("events")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
