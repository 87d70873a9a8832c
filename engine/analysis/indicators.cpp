/*
 * Computes the indicator series declared in the header and turns them into the per-timeframe
 * analysis map and the multi-timeframe summary. The windowed indicators (simple average, sample
 * deviation, RSI, ATR, Bollinger, stochastic, ADX) all go through one window reader. Each has a
 * `_from` form that leaves indices before a start index undefined. The public functions pass 0,
 * while analyze_rates passes the newest index so that only the windows behind the reported value
 * are computed. Stochastic and ADX move their own start back with back_off so that their nested
 * averages still see full windows, and EMA and MACD always run over the whole series.
 */
#include "engine/analysis/indicators.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace selvarin::analysis {

namespace {

// Fills every series before computing, and number_or_null writes it as JSON null.
constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();
// Below this count analyze_rates returns its refusal map; at or above it, the 24-bar session slice
// and the previous close always exist.
constexpr std::size_t kMinBars = 50;
constexpr std::size_t kSessionBars = 24;
// Swing lists are cut to this many of the newest points.
constexpr std::size_t kMaxSwings = 5;
// Bars requested per timeframe by multi_timeframe_summary.
constexpr int kSummaryBars = 200;

// NaN and infinities both become null, so an undefined indicator never reaches the JSON as a
// non-standard number.
Json number_or_null(double v) {
  return std::isfinite(v) ? Json(v) : Json(nullptr);
}

// The one window rule every simple average and deviation shares: undefined when
// the window is short or holds an undefined value. `all_equal` lets the callers
// answer a flat window with its exact value instead of a sum that rounded.
struct Window {
  double sum = 0.0;
  bool defined = false;
  bool all_equal = true;
};

// Reads x[end+1-period .. end]; callers start at index period - 1, so the first index never wraps
// below zero. all_equal is tested against the newest value: for three values of 1.1 the sum over 3
// need not come back as exactly 1.1, so the caller answers x[end] instead.
Window read_window(const Series& x, std::size_t end, std::size_t period) {
  Window w;
  const double last = x[end];
  for (std::size_t j = end + 1 - period; j <= end; ++j) {
    const double v = x[j];
    if (std::isnan(v)) return w;
    // A fresh sum per window: a running sum carries rounding from values that
    // have already left the window.
    w.sum += v;
    if (v != last) w.all_equal = false;
  }
  w.defined = true;
  return w;
}

// Drops the oldest entries, leaving the newest five in their oldest-first order.
Series keep_last(std::vector<double> v) {
  if (v.size() > kMaxSwings) v.erase(v.begin(), v.end() - kMaxSwings);
  return v;
}

Json to_json_list(const std::vector<double>& v) {
  Json out = Json::array();
  for (double x : v) out.push_back(number_or_null(x));
  return out;
}

}  // namespace

// Reserves every column alike, so filling the table row by row reallocates no column.
void BarTable::reserve(std::size_t n) {
  time.reserve(n);
  open.reserve(n);
  high.reserve(n);
  low.reserve(n);
  close.reserve(n);
  tick_volume.reserve(n);
  spread.reserve(n);
  real_volume.reserve(n);
}

namespace {

// Every windowed value below is computed from its own window alone, never carried
// over from the previous index. So the values of indices before `from` can be
// skipped (left undefined) without changing any value from `from` on: the
// analysis, which reports only the newest bar, asks for just that.
std::size_t back_off(std::size_t from, int by) {
  // A negative `by` counts as zero and the result stops at 0: from 99 by 2 gives 97, from 1 by 5
  // gives 0.
  const auto b = static_cast<std::size_t>(std::max(by, 0));
  return from > b ? from - b : 0;
}

// A period of zero or less leaves every index undefined. The loop starts at the later of the first
// full window and `from`: period 20 with from 99 computes index 99 only.
Series average_from(const Series& x, int period, std::size_t from) {
  Series out(x.size(), kUndefined);
  if (period <= 0) return out;
  const auto p = static_cast<std::size_t>(period);
  for (std::size_t t = std::max(p - 1, from); t < x.size(); ++t) {
    const Window w = read_window(x, t, p);
    if (!w.defined) continue;
    out[t] = w.all_equal ? x[t] : w.sum / static_cast<double>(p);
  }
  return out;
}

// Period 1 or less is all undefined, because the divisor period - 1 would be zero. Each window
// takes two passes: the mean from the shared sum, then the squared deviations from it, and a flat
// window gives exactly 0.
Series sample_std_from(const Series& x, int period, std::size_t from) {
  Series out(x.size(), kUndefined);
  if (period <= 1) return out;
  const auto p = static_cast<std::size_t>(period);
  for (std::size_t t = std::max(p - 1, from); t < x.size(); ++t) {
    const Window w = read_window(x, t, p);
    if (!w.defined) continue;
    if (w.all_equal) {
      out[t] = 0.0;
      continue;
    }
    const double mean = w.sum / static_cast<double>(p);
    double ss = 0.0;
    for (std::size_t j = t + 1 - p; j <= t; ++j) {
      const double dev = x[j] - mean;
      ss += dev * dev;
    }
    const double var = ss / static_cast<double>(p - 1);
    out[t] = var > 0.0 ? std::sqrt(var) : 0.0;
  }
  return out;
}

// Gain and loss at index 0 stay undefined, so any window covering it is undefined too: with period
// 14 the first RSI is at index 14. Example: average gain 0.3 and average loss 0.1 give rs 3 and
// RSI 75; losses with no gains give 0.
Series rsi_from(const Series& close, int period, std::size_t from) {
  const std::size_t n = close.size();
  Series gain(n, kUndefined);
  Series loss(n, kUndefined);
  for (std::size_t t = 1; t < n; ++t) {
    const double d = close[t] - close[t - 1];
    gain[t] = std::max(d, 0.0);
    loss[t] = std::max(-d, 0.0);
  }
  const Series avg_gain = average_from(gain, period, from);
  const Series avg_loss = average_from(loss, period, from);
  Series out(n, kUndefined);
  for (std::size_t t = from; t < n; ++t) {
    // No fall in the window: undefined, even when there were gains.
    if (std::isnan(avg_loss[t]) || avg_loss[t] == 0.0) continue;
    const double rs = avg_gain[t] / avg_loss[t];
    out[t] = 100.0 - 100.0 / (1.0 + rs);
  }
  return out;
}

// True range is the bar's span, widened to reach the previous close: high 10, low 8, previous
// close 12 gives max(2, 2, 4) = 4. Bar 0 has no previous close and uses high - low alone. The
// result is a simple average of these.
Series atr_from(const BarTable& bars, int period, std::size_t from) {
  const std::size_t n = bars.size();
  Series tr(n);
  for (std::size_t t = 0; t < n; ++t) {
    const double range = bars.high[t] - bars.low[t];
    if (t == 0) {
      tr[t] = range;
      continue;
    }
    const double prev = bars.close[t - 1];
    tr[t] = std::max({range, std::abs(bars.high[t] - prev), std::abs(bars.low[t] - prev)});
  }
  return average_from(tr, period, from);
}

// Bands are mid plus or minus std_mult deviations; NaN in either series carries into both bands.
// With period 1 the mid is defined but the bands are not.
BollingerSeries bollinger_from(const Series& close, int period, double std_mult, std::size_t from) {
  BollingerSeries b;
  b.mid = average_from(close, period, from);
  const Series sd = sample_std_from(close, period, from);
  b.upper.resize(close.size());
  b.lower.resize(close.size());
  for (std::size_t t = 0; t < close.size(); ++t) {
    b.upper[t] = b.mid[t] + std_mult * sd[t];
    b.lower[t] = b.mid[t] - std_mult * sd[t];
  }
  return b;
}

// %K places the close within the lowest low and highest high of the last k_period bars, on 0 to
// 100; %D averages d_period %K values. A k_period of zero or less leaves %K, and so %D, undefined.
StochasticSeries stochastic_from(const BarTable& bars, int k_period, int d_period,
                                 std::size_t from) {
  const std::size_t n = bars.size();
  StochasticSeries s;
  s.k.assign(n, kUndefined);
  if (k_period > 0) {
    const auto p = static_cast<std::size_t>(k_period);
    // %K starts d_period - 1 before `from` so that the %D window ending at `from` is filled: from
    // 99 with d_period 3 starts at 97.
    for (std::size_t t = std::max(p - 1, back_off(from, d_period - 1)); t < n; ++t) {
      double lowest = bars.low[t];
      double highest = bars.high[t];
      bool defined = true;
      for (std::size_t j = t + 1 - p; j <= t; ++j) {
        if (std::isnan(bars.low[j]) || std::isnan(bars.high[j])) {
          defined = false;
          break;
        }
        lowest = std::min(lowest, bars.low[j]);
        highest = std::max(highest, bars.high[j]);
      }
      // A range of zero has no position inside it.
      if (!defined || highest == lowest) continue;
      // Example: low 10, high 20, close 15 gives 50.
      s.k[t] = 100.0 * (bars.close[t] - lowest) / (highest - lowest);
    }
  }
  s.d = average_from(s.k, d_period, from);
  return s;
}

Series adx_from(const BarTable& bars, int period, std::size_t from) {
  const std::size_t n = bars.size();
  Series plus_dm(n, 0.0);
  Series minus_dm(n, 0.0);
  // Only the larger of the two moves counts, and only when positive; an inside bar or equal moves
  // add nothing to either side.
  for (std::size_t t = 1; t < n; ++t) {
    const double up = bars.high[t] - bars.high[t - 1];
    const double down = bars.low[t - 1] - bars.low[t];
    if (up > down && up > 0.0) plus_dm[t] = up;
    if (down > up && down > 0.0) minus_dm[t] = down;
  }
  // The ADX at `from` averages `period` DX values, so DX and the averages behind it start period -
  // 1 earlier: from 99 with period 14 gives 86. Over a full history the first DX is at index 13
  // and the first ADX at 26.
  const std::size_t dx_from = back_off(from, period - 1);
  const Series range = atr_from(bars, period, dx_from);
  const Series plus_avg = average_from(plus_dm, period, dx_from);
  const Series minus_avg = average_from(minus_dm, period, dx_from);
  Series dx(n, kUndefined);
  for (std::size_t t = dx_from; t < n; ++t) {
    // A zero ATR or zero directional sum leaves DX undefined, and every ADX window containing it
    // is undefined too.
    if (std::isnan(range[t]) || range[t] == 0.0) continue;
    const double plus_di = 100.0 * plus_avg[t] / range[t];
    const double minus_di = 100.0 * minus_avg[t] / range[t];
    const double sum = plus_di + minus_di;
    if (std::isnan(sum) || sum == 0.0) continue;
    dx[t] = std::abs(plus_di - minus_di) / sum * 100.0;
  }
  return average_from(dx, period, from);
}

}  // namespace

// The public forms compute every index by passing a start of 0.
Series simple_average(const Series& x, int period) {
  return average_from(x, period, 0);
}

Series rolling_sample_std(const Series& x, int period) {
  return sample_std_from(x, period, 0);
}

// Seeded with the first value rather than an average, so it is defined from index 0; period 20
// gives alpha 2/21. An undefined input repeats the previous value instead of breaking the chain.
Series ema(const Series& x, int period) {
  Series out(x.size(), kUndefined);
  if (x.empty() || period <= 0) return out;
  const double alpha = 2.0 / (static_cast<double>(period) + 1.0);
  const double keep = 1.0 - alpha;
  // The weights' sum; dividing by it keeps the result identical to the weighted
  // form for any period. It is exactly 1.0 for the usual periods, and dividing
  // by 1.0 changes nothing, so that division (the slow step of the chain) is
  // left out then.
  const double norm = keep + alpha;
  double e = x[0];
  out[0] = e;
  const auto run = [&](auto blend) {
    for (std::size_t t = 1; t < x.size(); ++t) {
      const double v = x[t];
      // Updating only on a change keeps a constant series exactly constant; the
      // blend would otherwise move it by an ulp now and then.
      if (!std::isnan(v) && e != v) e = blend(v);
      out[t] = e;
    }
  };
  if (norm == 1.0) {
    run([&](double v) { return keep * e + alpha * v; });
  } else {
    run([&](double v) { return (keep * e + alpha * v) / norm; });
  }
  return out;
}

Series rsi(const Series& close, int period) {
  return rsi_from(close, period, 0);
}

// Both EMAs are defined from index 0, so the MACD line is too, and it starts at 0 when the first
// close is finite. The signal is an EMA of that line.
MacdSeries macd(const Series& close, int fast, int slow, int signal) {
  const Series fast_ema = ema(close, fast);
  const Series slow_ema = ema(close, slow);
  MacdSeries m;
  m.macd.resize(close.size());
  for (std::size_t t = 0; t < close.size(); ++t) m.macd[t] = fast_ema[t] - slow_ema[t];
  m.signal = ema(m.macd, signal);
  m.hist.resize(close.size());
  for (std::size_t t = 0; t < close.size(); ++t) m.hist[t] = m.macd[t] - m.signal[t];
  return m;
}

Series atr(const BarTable& bars, int period) {
  return atr_from(bars, period, 0);
}

BollingerSeries bollinger(const Series& close, int period, double std_mult) {
  return bollinger_from(close, period, std_mult, 0);
}

StochasticSeries stochastic(const BarTable& bars, int k_period, int d_period) {
  return stochastic_from(bars, k_period, d_period, 0);
}

Series adx(const BarTable& bars, int period) {
  return adx_from(bars, period, 0);
}

// Levels are low + ratio × (high − low): low 1.0 and high 2.0 put "0.618" at 1.618. The ends are
// the inputs themselves. A high below the low makes the levels descend.
Json fibonacci_levels(double swing_low, double swing_high) {
  const double diff = swing_high - swing_low;
  Json levels = Json::object();
  levels["0.0"] = number_or_null(swing_low);
  levels["0.236"] = number_or_null(swing_low + 0.236 * diff);
  levels["0.382"] = number_or_null(swing_low + 0.382 * diff);
  levels["0.5"] = number_or_null(swing_low + 0.5 * diff);
  levels["0.618"] = number_or_null(swing_low + 0.618 * diff);
  levels["0.786"] = number_or_null(swing_low + 0.786 * diff);
  levels["1.0"] = number_or_null(swing_high);
  return levels;
}

// A bar is a swing high when its high equals the highest high over it and `lookback` bars on each
// side; lows likewise. Only bars with a full window on both sides are examined, so with 50 bars
// and lookback 3 indices run 3 to 46. Lookback 0 makes every bar both.
SwingPoints swing_points(const BarTable& bars, int lookback) {
  SwingPoints sp;
  const std::size_t n = bars.size();
  if (lookback < 0) return sp;
  const auto l = static_cast<std::size_t>(lookback);
  if (n < 2 * l + 1) return sp;
  std::vector<double> highs;
  std::vector<double> lows;
  for (std::size_t i = l; i + l < n; ++i) {
    double top = bars.high[i - l];
    double bottom = bars.low[i - l];
    for (std::size_t j = i - l; j <= i + l; ++j) {
      top = std::max(top, bars.high[j]);
      bottom = std::min(bottom, bars.low[j]);
    }
    // Exact comparison: every bar of a flat top is a swing high of its own.
    if (bars.high[i] == top) highs.push_back(bars.high[i]);
    if (bars.low[i] == bottom) lows.push_back(bars.low[i]);
  }
  sp.swing_highs = keep_last(std::move(highs));
  sp.swing_lows = keep_last(std::move(lows));
  return sp;
}

Json analyze_rates(const BarTable& bars, std::string_view symbol, std::string_view timeframe) {
  const std::size_t n = bars.size();
  if (n < kMinBars) {
    Json refusal = Json::object();
    refusal["ok"] = false;
    refusal["error"] = "Insufficient bars";
    refusal["symbol"] = symbol;
    refusal["timeframe"] = timeframe;
    return refusal;
  }
  const std::size_t last = n - 1;
  const Series& close = bars.close;

  const Series ema20 = ema(close, 20);
  const Series ema50 = ema(close, 50);
  const Series ema200 = ema(close, 200);
  // Only the newest value of each windowed indicator is reported.
  const Series rsi14 = rsi_from(close, 14, last);
  // MACD and the EMAs cover the whole series, since each value depends on every earlier bar.
  const MacdSeries m = macd(close);
  const Series atr14 = atr_from(bars, 14, last);
  const BollingerSeries bands = bollinger_from(close, 20, 2.0, last);
  const StochasticSeries stoch = stochastic_from(bars, 14, 3, last);
  const Series adx14 = adx_from(bars, 14, last);

  Json indicators = Json::object();
  indicators["ema20"] = number_or_null(ema20[last]);
  indicators["ema50"] = number_or_null(ema50[last]);
  indicators["ema200"] = number_or_null(ema200[last]);
  indicators["rsi14"] = number_or_null(rsi14[last]);
  indicators["macd"] = number_or_null(m.macd[last]);
  indicators["macd_signal"] = number_or_null(m.signal[last]);
  indicators["macd_hist"] = number_or_null(m.hist[last]);
  indicators["atr14"] = number_or_null(atr14[last]);
  indicators["bollinger_mid"] = number_or_null(bands.mid[last]);
  indicators["bollinger_upper"] = number_or_null(bands.upper[last]);
  indicators["bollinger_lower"] = number_or_null(bands.lower[last]);
  indicators["stoch_k"] = number_or_null(stoch.k[last]);
  indicators["stoch_d"] = number_or_null(stoch.d[last]);
  indicators["adx14"] = number_or_null(adx14[last]);

  const double e20 = ema20[last];
  const double e50 = ema50[last];
  const double e200 = ema200[last];
  // A trend needs the three EMAs strictly stacked; a tie, or a NaN, which compares false, leaves
  // "mixed".
  const char* trend = "mixed";
  if (e20 > e50 && e50 > e200) {
    trend = "bullish";
  } else if (e20 < e50 && e50 < e200) {
    trend = "bearish";
  }

  // The session is the newest 24 bars; the Fibonacci levels run from its low to its high.
  const std::size_t first = n - kSessionBars;
  const auto from = static_cast<std::ptrdiff_t>(first);
  const double session_high = *std::max_element(bars.high.begin() + from, bars.high.end());
  const double session_low = *std::min_element(bars.low.begin() + from, bars.low.end());
  const SwingPoints swings = swing_points(bars, 3);

  Json structure = Json::object();
  structure["trend"] = trend;
  structure["session_high"] = number_or_null(session_high);
  structure["session_low"] = number_or_null(session_low);
  structure["fibonacci"] = fibonacci_levels(session_low, session_high);
  structure["swing_highs"] = to_json_list(swings.swing_highs);
  structure["swing_lows"] = to_json_list(swings.swing_lows);

  Json out = Json::object();
  out["ok"] = true;
  out["symbol"] = symbol;
  out["timeframe"] = timeframe;
  out["bars"] = static_cast<std::int64_t>(n);
  out["last_close"] = number_or_null(close[last]);
  // Copied as the stored integer, not converted to a price.
  out["spread"] = bars.spread[last];
  out["change_last_bar"] = number_or_null(close[last] - close[last - 1]);
  out["indicators"] = std::move(indicators);
  out["structure"] = std::move(structure);
  return out;
}

Json multi_timeframe_summary(const TableFetch& fetch, std::string_view symbol,
                             const std::optional<std::vector<std::string>>& timeframes) {
  // A null or empty list falls back to M15, H1 and H4. A repeated name overwrites its own key, so
  // it counts once.
  std::vector<std::string> frames_asked;
  if (timeframes && !timeframes->empty()) {
    frames_asked = *timeframes;
  } else {
    frames_asked = {"M15", "H1", "H4"};
  }
  const std::string sym(symbol);
  Json frames = Json::object();
  for (const std::string& tf : frames_asked) {
    // A failing fetch ends the whole summary: a partial picture would hide
    // which frame could not be read.
    frames[tf] = analyze_rates(fetch(sym, tf, kSummaryBars), symbol, tf);
  }

  std::vector<std::string> trends;
  // Refused frames take no part: M15 and H1 bullish with H4 refused gives aligned and bullish,
  // while no readable frame gives not aligned and "mixed".
  for (const auto& frame : frames) {
    if (frame.value("ok", false)) trends.push_back(frame["structure"]["trend"].get<std::string>());
  }
  const bool aligned =
      !trends.empty() && std::all_of(trends.begin(), trends.end(),
                                     [&](const std::string& t) { return t == trends.front(); });

  Json out = Json::object();
  out["symbol"] = symbol;
  out["frames"] = std::move(frames);
  out["aligned"] = aligned;
  out["consensus_trend"] = aligned ? trends.front() : std::string("mixed");
  return out;
}

}  // namespace selvarin::analysis
