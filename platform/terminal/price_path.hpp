// Deterministic prices for the simulated terminal.
//
// Each symbol's bid follows a bounded random walk that depends only on the symbol,
// a seed and the time: a sum of value-noise octaves (15-second steps up to half a
// year), scaled by the symbol's daily volatility around its anchor price, linear
// between 15-second grid points. Nothing depends on when or how often it is asked,
// so bars agree across calls and restarts.
//
// The walk runs in trading time: while a market is closed (forex, metals and
// indices from Friday 21:00 to Sunday 21:00 UTC) its price stands still and it
// has no bars, and it resumes where it stopped. History begins at 2020-01-01.
//
// Every bar aggregates the same path: an M5 bar's high is the highest of its M1
// highs, an H4 bar's open the open of its first hour, and so on. Completed hours
// and days are cached, since their figures never change.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/terminal/catalogue.hpp"
#include "platform/terminal/records.hpp"

namespace selvarin::terminal {

// Milliseconds since 1970, UTC.
using Millis = std::int64_t;

inline constexpr Millis HISTORY_START_MS = 1'577'836'800'000;  // 2020-01-01T00:00:00Z

// The weekend rule: closed from Friday 21:00 to Sunday 21:00 UTC, unless always open.
bool market_open(MarketHours hours, Millis t);
// For an instant in a closure: when that closure began.
Millis closure_start(Millis t);

class PricePath {
 public:
  PricePath(const SymbolSpec& spec, std::uint64_t seed);

  bool is_open(Millis t) const { return market_open(hours_, t); }
  // The instant the latest price dates from: `t` while the market is open, else
  // the last millisecond before it closed.
  Millis last_quote_time(Millis t) const;
  // The bid at `t`, rounded to the symbol's digits.
  double bid(Millis t) const;
  double round_price(double x) const;

  // What copy_rates_from_pos answers for a TIMEFRAME_* code at `now`: up to
  // `count` bars ending `start_pos` bars before the current one, oldest first.
  // nullopt for a timeframe code the terminal does not have.
  std::optional<std::vector<RateRow>> bars(int timeframe, Millis now, int start_pos, int count);

  // The first instant in (from, to] at which round(bid + offset) is at or below
  // `low` or at or above `high`: where a stop or target is hit. The path moves
  // linearly between grid points, so looking at grid points and `to` misses no
  // crossing.
  struct Crossing {
    Millis time;
    bool low;  // the low side was reached
  };
  std::optional<Crossing> first_crossing(Millis from, Millis to, double offset, double low,
                                         double high) const;

 private:
  struct Stats {
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    std::int64_t volume = 0;
    bool empty = true;
  };
  Millis trading_time(Millis t) const;
  Millis real_time(Millis trading) const;
  void fill(std::int64_t q0, std::size_t n, double* out) const;
  double value(Millis trading) const;
  double coarse_at(std::int64_t j) const;
  std::int64_t minute_volume(std::int64_t minute) const;
  std::int64_t load(Millis a, Millis b) const;
  Stats scan_loaded(std::int64_t q0, Millis a, Millis b) const;
  Stats scan(Millis a, Millis b) const;
  Stats hour_stats(std::int64_t hour);
  Stats day_stats(std::int64_t day);
  Stats range(Millis a, Millis b);
  RateRow row(Millis time, const Stats& s) const;
  std::vector<RateRow> chunk_bars(Millis chunk, Millis now, int start_pos, int count);
  std::vector<RateRow> calendar_bars(int timeframe, Millis now, int start_pos, int count);

  MarketHours hours_;
  std::uint64_t seed_;
  double anchor_;
  double scale_;  // 10^digits
  int spread_;
  std::vector<double> amp_;
  std::unordered_map<std::int64_t, Stats> hours_cache_;
  std::unordered_map<std::int64_t, Stats> days_cache_;
  // Scratch space of the path evaluation, kept to spare the allocations.
  mutable std::vector<double> values_;
  mutable std::vector<double> lattice_scratch_;
};

}  // namespace selvarin::terminal
