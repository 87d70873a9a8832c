// Technical indicators and market structure over one bar series.
//
// Every series runs from the oldest bar (index 0) to the newest, and NaN marks an
// index where the value does not exist (too few bars in the window, or a named
// division by zero). The definitions are this system's own, not TA-Lib's: simple
// averages in RSI, ATR and ADX, the sample standard deviation in the bands, the
// EMA seeded from the first bar. The arithmetic keeps two properties that the
// flat-market answers depend on: an EMA of a constant series stays exactly that
// constant, and the average of a window of equal values is exactly that value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace selvarin::analysis {

using Json = nlohmann::ordered_json;

// NaN where the value is undefined.
using Series = std::vector<double>;

// The bars as columns, one row per bar in the order received.
struct BarTable {
  std::vector<std::int64_t> time;  // seconds since 1970, UTC
  std::vector<double> open;
  std::vector<double> high;
  std::vector<double> low;
  std::vector<double> close;
  std::vector<std::int64_t> tick_volume;
  std::vector<std::int64_t> spread;
  std::vector<std::int64_t> real_volume;

  std::size_t size() const { return close.size(); }
  bool empty() const { return close.empty(); }
  void reserve(std::size_t n);
};

// Any record with the terminal's bar fields (`RateBar` and the like).
template <class Bar>
concept BarLike = requires(const Bar& b) {
  b.time;
  b.open;
  b.high;
  b.low;
  b.close;
  b.tick_volume;
  b.spread;
  b.real_volume;
};

template <class Bars>
BarTable rates_to_df(const Bars& bars) {
  BarTable t;
  t.reserve(std::size(bars));
  for (const auto& b : bars) {
    t.time.push_back(static_cast<std::int64_t>(b.time));
    t.open.push_back(static_cast<double>(b.open));
    t.high.push_back(static_cast<double>(b.high));
    t.low.push_back(static_cast<double>(b.low));
    t.close.push_back(static_cast<double>(b.close));
    t.tick_volume.push_back(static_cast<std::int64_t>(b.tick_volume));
    t.spread.push_back(static_cast<std::int64_t>(b.spread));
    t.real_volume.push_back(static_cast<std::int64_t>(b.real_volume));
  }
  return t;
}

// Building blocks, exposed for the indicators' own tests.
// Mean of the `period` values ending at each index; NaN while the window is short
// or holds a NaN.
Series simple_average(const Series& x, int period);
// Sample standard deviation (divisor period - 1) of the same windows.
Series rolling_sample_std(const Series& x, int period);

Series ema(const Series& x, int period);
Series rsi(const Series& close, int period = 14);

struct MacdSeries {
  Series macd;
  Series signal;
  Series hist;
};
MacdSeries macd(const Series& close, int fast = 12, int slow = 26, int signal = 9);

Series atr(const BarTable& bars, int period = 14);

struct BollingerSeries {
  Series mid;
  Series upper;
  Series lower;
};
BollingerSeries bollinger(const Series& close, int period = 20, double std_mult = 2.0);

struct StochasticSeries {
  Series k;
  Series d;
};
StochasticSeries stochastic(const BarTable& bars, int k_period = 14, int d_period = 3);

Series adx(const BarTable& bars, int period = 14);

// Seven levels rising from the low: "0.0" is the low itself, "1.0" the high itself.
Json fibonacci_levels(double swing_low, double swing_high);

struct SwingPoints {
  std::vector<double> swing_highs;  // up to five, oldest first
  std::vector<double> swing_lows;
};
SwingPoints swing_points(const BarTable& bars, int lookback = 3);

// `TechnicalAnalysis`, or the refusal map for fewer than 50 bars.
Json analyze_rates(const BarTable& bars, std::string_view symbol, std::string_view timeframe);

template <class Bars>
requires BarLike<std::ranges::range_value_t<Bars>> Json analyze_rates(const Bars& bars,
                                                                      std::string_view symbol,
                                                                      std::string_view timeframe) {
  return analyze_rates(rates_to_df(bars), symbol, timeframe);
}

// The bars of one timeframe: (symbol, timeframe name, count). Failures are
// exceptions and are not caught by the summary.
using TableFetch =
    std::function<BarTable(const std::string& symbol, const std::string& timeframe, int count)>;

// `MultiTimeframeSummary` over the given timeframes, M15, H1 and H4 when none.
Json multi_timeframe_summary(const TableFetch& fetch, std::string_view symbol,
                             const std::optional<std::vector<std::string>>& timeframes);

// The same with a fetch that returns bar records, such as the terminal client's
// `copy_rates`.
template <class Fetch>
requires BarLike<std::ranges::range_value_t<
    std::invoke_result_t<Fetch&, const std::string&, const std::string&, int>>>
    Json multi_timeframe_summary(Fetch&& fetch, std::string_view symbol,
                                 const std::optional<std::vector<std::string>>& timeframes) {
  TableFetch adapted = [&fetch](const std::string& s, const std::string& tf, int count) {
    return rates_to_df(fetch(s, tf, count));
  };
  return multi_timeframe_summary(adapted, symbol, timeframes);
}

}  // namespace selvarin::analysis
