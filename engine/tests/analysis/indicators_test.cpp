/*
 * Tests the indicator and market-analysis functions by building synthetic bar records, converting
 * them to a BarTable, and checking each series or JSON report. The pandas fixture runs a Python
 * reference script once per suite and compares all fourteen series index by index. The remaining
 * tests pin edge behaviour: flat prices, an RSI with no falls, the first defined index of each
 * window, Fibonacci ends, swing-point ties, refusal below fifty bars and the report layout. A
 * scripted fetch functor drives the multi-timeframe summary and records every call it receives.
 */
#include "engine/analysis/indicators.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
#include "selvarin_test_paths.hpp"

namespace {

using selvarin::analysis::BarTable;
using selvarin::analysis::Json;
namespace an = selvarin::analysis;

// The terminal's bar record as the broker bridge hands it over.
struct Bar {
  std::int64_t time = 0;
  double open = 0, high = 0, low = 0, close = 0;
  std::int64_t tick_volume = 0, spread = 0, real_volume = 0;
};

// Builds one bar per close, one minute apart, with open set to the close, a tick volume of 10 and
// a spread cycling through i % 7 (bar 8 gets spread 1). The high and low vectors must be at least
// as long as close because they are indexed by close's size.
std::vector<Bar> bars_from(const std::vector<double>& high, const std::vector<double>& low,
                           const std::vector<double>& close) {
  std::vector<Bar> out;
  for (std::size_t i = 0; i < close.size(); ++i) {
    out.push_back(Bar{1'700'000'000 + static_cast<std::int64_t>(i) * 60, close[i], high[i], low[i],
                      close[i], 10, static_cast<std::int64_t>(i % 7), 0});
  }
  return out;
}

// Every price is equal, so all bar ranges and close-to-close changes are zero.
std::vector<Bar> flat_bars(std::size_t n, double price) {
  return bars_from(std::vector<double>(n, price), std::vector<double>(n, price),
                   std::vector<double>(n, price));
}

// Closes step by 0.001 from 1.0 with highs and lows 0.0004 either side. For example, bar 3 has
// close 1.003 and high 1.0034, so no close ever falls.
std::vector<Bar> rising_bars(std::size_t n) {
  std::vector<double> h, l, c;
  for (std::size_t i = 0; i < n; ++i) {
    c.push_back(1.0 + 0.001 * static_cast<double>(i));
    h.push_back(c.back() + 0.0004);
    l.push_back(c.back() - 0.0004);
  }
  return bars_from(h, l, c);
}

// Reads the command's whole stdout in 64 KiB chunks. A nonzero exit status throws, so a failing
// reference script aborts the suite setup instead of handing on partial JSON.
std::string run_command(const std::string& cmd) {
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + cmd);
  std::string out;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

// A JSON null becomes NaN, which is how the reference marks an index where a series is undefined.
std::vector<double> doubles(const Json& list) {
  std::vector<double> v;
  for (const auto& x : list) v.push_back(x.is_null() ? NAN : x.get<double>());
  return v;
}

// pandas is an implementation we did not write; its primitives define what the
// windows and averages must give at every index.
class PandasReference : public ::testing::Test {
 protected:
  // Runs the reference script once for every test in the fixture. The parsed cases live on the
  // heap behind a static pointer until TearDownTestSuite frees them, and malformed output makes
  // Json::parse throw.
  static void SetUpTestSuite() {
    const std::string script =
        std::string(SELVARIN_SOURCE_DIR) + "/engine/tests/analysis/reference/indicator_series.py";
    cases_ = new Json(Json::parse(run_command("/usr/bin/python3 " + script)));
  }
  static void TearDownTestSuite() {
    delete cases_;
    cases_ = nullptr;
  }
  static Json* cases_;
};
Json* PandasReference::cases_ = nullptr;

// A NaN reference value demands NaN from our side, and a defined reference value demands a defined
// value. Non-exact series may differ by 1e-12 times the larger magnitude, about 1.1e-12 near a
// price of 1.1. When both values are zero the tolerance is zero.
void expect_series(const std::string& where, const std::vector<double>& ours,
                   const std::vector<double>& theirs, bool bit_exact) {
  // ASSERT only returns from this helper, so a size mismatch skips the element loop but the
  // calling test continues.
  ASSERT_EQ(ours.size(), theirs.size()) << where;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const double a = ours[i];
    const double b = theirs[i];
    if (std::isnan(b)) {
      EXPECT_TRUE(std::isnan(a)) << where << " index " << i << ": " << a << " where undefined";
      continue;
    }
    ASSERT_FALSE(std::isnan(a)) << where << " index " << i << " undefined, expected " << b;
    if (bit_exact) {
      EXPECT_EQ(a, b) << where << " index " << i;
    } else {
      EXPECT_LE(std::abs(a - b), 1e-12 * std::max(std::abs(a), std::abs(b)))
          << where << " index " << i << ": " << a << " vs " << b;
    }
  }
}

TEST_F(PandasReference, EverySeriesAgreesAtEveryIndex) {
  // The reference script is expected to emit exactly six cases, each with a name, high, low, close
  // and a map of series.
  ASSERT_EQ(cases_->size(), 6u);
  for (const auto& c : *cases_) {
    const std::string name = c["name"];
    const auto bars = bars_from(doubles(c["high"]), doubles(c["low"]), doubles(c["close"]));
    const BarTable t = an::rates_to_df(bars);
    const auto m = an::macd(t.close);
    const auto b = an::bollinger(t.close);
    const auto s = an::stochastic(t);
    const std::vector<std::pair<std::string, an::Series>> ours = {
        {"ema20", an::ema(t.close, 20)},
        {"ema50", an::ema(t.close, 50)},
        {"ema200", an::ema(t.close, 200)},
        {"macd", m.macd},
        {"macd_signal", m.signal},
        {"macd_hist", m.hist},
        {"rsi14", an::rsi(t.close)},
        {"atr14", an::atr(t)},
        {"bollinger_mid", b.mid},
        {"bollinger_upper", b.upper},
        {"bollinger_lower", b.lower},
        {"stoch_k", s.k},
        {"stoch_d", s.d},
        {"adx14", an::adx(t)},
    };
    const Json analysis = an::analyze_rates(bars, "EURUSD", "H1");
    for (const auto& [key, series] : ours) {
      // rfind at position 0 is a prefix test, so every ema* and macd* series, including
      // macd_signal and macd_hist, must match bit for bit. The other series use the tolerance.
      const bool exact = key.rfind("ema", 0) == 0 || key.rfind("macd", 0) == 0;
      const auto theirs = doubles(c["series"][key]);
      expect_series(name + "/" + key, series, theirs, exact);
      // The analysis reports each series at its newest bar.
      const Json& reported = analysis["indicators"][key];
      // The analysis must report null where the reference's newest value is undefined, and
      // otherwise exactly our series' last element.
      if (std::isnan(theirs.back())) {
        EXPECT_TRUE(reported.is_null()) << name << "/" << key;
      } else {
        EXPECT_EQ(reported.get<double>(), series.back()) << name << "/" << key;
      }
    }
  }
}

TEST(Indicators, FlatPricesGiveExactValuesAndNoDivisionByZero) {
  // 1.08765 is a price that the plain blend, without the update-on-change rule,
  // moves by an ulp in the 50- and 200-bar averages.
  const double p = 1.08765;
  const Json a = an::analyze_rates(flat_bars(60, p), "EURUSD", "M15");
  const Json& ind = a["indicators"];
  EXPECT_EQ(a["structure"]["trend"], "mixed");
  EXPECT_EQ(ind["ema20"].get<double>(), p);
  EXPECT_EQ(ind["ema50"].get<double>(), p);
  EXPECT_EQ(ind["ema200"].get<double>(), p);
  EXPECT_EQ(ind["atr14"].get<double>(), 0.0);
  EXPECT_EQ(ind["bollinger_mid"].get<double>(), p);
  EXPECT_EQ(ind["bollinger_upper"].get<double>(), p);
  EXPECT_EQ(ind["bollinger_lower"].get<double>(), p);
  EXPECT_EQ(ind["macd"].get<double>(), 0.0);
  // On flat prices these four are expected as null rather than as numbers.
  for (const char* key : {"rsi14", "stoch_k", "stoch_d", "adx14"}) {
    EXPECT_TRUE(ind[key].is_null()) << key;
  }
  // With high equal to low the range is zero, so every level collapses to the price.
  for (const auto& level : a["structure"]["fibonacci"]) EXPECT_EQ(level.get<double>(), p);
}

TEST(Indicators, RsiIsUndefinedWithoutAFallEvenWhenPricesRise) {
  const Json a = an::analyze_rates(rising_bars(60), "EURUSD", "H1");
  EXPECT_TRUE(a["indicators"]["rsi14"].is_null());
  EXPECT_EQ(a["structure"]["trend"], "bullish");
  // One fall inside the last 14 changes defines it again.
  auto bars = rising_bars(60);
  // Bar 55's close drops from 1.055 to 1.045, below bar 54's 1.054. That fall lies within the last
  // 14 changes ending at bar 59.
  bars[55].close -= 0.01;
  EXPECT_TRUE(an::analyze_rates(bars, "EURUSD", "H1")["indicators"]["rsi14"].is_number());
}

TEST(Indicators, FirstDefinedIndexOfEachWindow) {
  const BarTable t = an::rates_to_df(rising_bars(40));
  const auto first_defined = [](const an::Series& s) {
    for (std::size_t i = 0; i < s.size(); ++i)
      if (!std::isnan(s[i])) return static_cast<int>(i);
    return -1;
  };
  auto closes = t.close;
  // Close 5 becomes 0.995, below close 4's 1.004.
  closes[5] -= 0.01;  // a fall, so the RSI exists
  // The EMA is defined from the first bar even with a 200-bar span, while each windowed indicator
  // starts at the fixed index asserted below.
  EXPECT_EQ(first_defined(an::ema(t.close, 200)), 0);
  EXPECT_EQ(first_defined(an::rsi(closes)), 14);
  EXPECT_EQ(first_defined(an::atr(t)), 13);
  EXPECT_EQ(first_defined(an::bollinger(t.close).mid), 19);
  EXPECT_EQ(first_defined(an::stochastic(t).k), 13);
  EXPECT_EQ(first_defined(an::stochastic(t).d), 15);
  EXPECT_EQ(first_defined(an::adx(t)), 26);
}

TEST(Fibonacci, EndsAreTheRangeItselfAndLevelsRiseFromTheLow) {
  // Chosen so that low + 1.0 * (high - low) is not exactly high.
  const double low = 0.26, high = 3.82;
  // Guards the test's premise, so the exact-end checks below cannot pass merely by formula.
  ASSERT_NE(low + 1.0 * (high - low), high);
  const Json f = an::fibonacci_levels(low, high);
  std::vector<std::string> keys;
  for (const auto& [k, v] : f.items()) keys.push_back(k);
  // The key order of the returned object is part of what is checked.
  EXPECT_THAT(keys,
              ::testing::ElementsAre("0.0", "0.236", "0.382", "0.5", "0.618", "0.786", "1.0"));
  EXPECT_EQ(f["0.0"].get<double>(), low);
  EXPECT_EQ(f["1.0"].get<double>(), high);
  EXPECT_EQ(f["0.236"].get<double>(), low + 0.236 * (high - low));
  EXPECT_EQ(f["0.786"].get<double>(), low + 0.786 * (high - low));
}

TEST(SwingPoints, TiesWindowAndLimits) {
  struct Case {
    const char* name;
    std::vector<double> high;
    std::vector<double> highs;  // expected swing highs
  };
  // Peaks in the last case sit at indexes 3, 7, …, 23 with heights 1 to 6, and the oldest peak is
  // dropped to keep five.
  const std::vector<Case> cases = {
      {"fewer than seven bars", {1, 2, 3, 4, 3, 2}, {}},
      {"single peak", {1, 2, 3, 9, 3, 2, 1}, {9}},
      {"flat top counts every bar", {1, 2, 1, 5, 5, 5, 2, 1, 0, 0}, {5, 5, 5}},
      {"last three bars never count", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}},
      {"only the last five, oldest first",
       {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0},
       {2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BarTable t;
    t.high = c.high;
    // Lows are constant and only swing_highs is compared, so the lows play no part in these cases.
    t.low = std::vector<double>(c.high.size(), -100.0);
    t.close = c.high;
    const auto sp = an::swing_points(t);
    EXPECT_EQ(sp.swing_highs, c.highs);
  }
  // Lows mirror highs: a flat bottom of equal lows gives one swing low per bar.
  BarTable t;
  // The two equal lows at indexes 3 and 4 each count as a swing low.
  t.low = {5, 4, 3, 1, 1, 4, 5, 6, 7};
  t.high = std::vector<double>(9, 10.0);
  t.close = t.low;
  EXPECT_EQ(an::swing_points(t).swing_lows, (std::vector<double>{1, 1}));
}

TEST(AnalyzeRates, RefusesFewerThanFiftyBars) {
  // The limit is checked at zero, one and forty-nine bars. The dump must match exactly, including
  // key order and the timeframe echoed unchanged as "h4".
  for (std::size_t n : {0u, 1u, 49u}) {
    const Json a = an::analyze_rates(rising_bars(n), "XAUUSD", "h4");
    EXPECT_EQ(a.dump(),
              R"({"ok":false,"error":"Insufficient bars","symbol":"XAUUSD","timeframe":"h4"})")
        << n;
  }
}

TEST(AnalyzeRates, ReportsTheNewestBarAndTheLast24Bars) {
  auto bars = rising_bars(50);
  bars[49].spread = 17;
  // With 50 bars the last 24 are indexes 26 to 49, so bar 20 is excluded and bar 30 is included.
  bars[20].high = 9.0;  // older than the last 24 bars: outside the session range
  bars[30].high = 2.5;
  bars[30].low = 0.5;
  const Json a = an::analyze_rates(bars, "EURUSD", "h4");
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("ok", "symbol", "timeframe", "bars", "last_close",
                                           "spread", "change_last_bar", "indicators", "structure"));
  EXPECT_EQ(a["timeframe"], "h4");
  EXPECT_EQ(a["bars"], 50);
  EXPECT_EQ(a["spread"], 17);
  EXPECT_EQ(a["last_close"].get<double>(), bars[49].close);
  // The expected change is 1.049 minus 1.048, the difference between the two newest closes.
  EXPECT_EQ(a["change_last_bar"].get<double>(), bars[49].close - bars[48].close);
  // Even with only 50 bars the 200-bar average is reported, since the EMA is defined from index 0.
  EXPECT_TRUE(a["indicators"]["ema200"].is_number());
  EXPECT_EQ(a["structure"]["session_high"].get<double>(), 2.5);
  EXPECT_EQ(a["structure"]["session_low"].get<double>(), 0.5);
  EXPECT_EQ(a["indicators"].size(), 14u);
}

// Fetches scripted per timeframe: a trend, too few bars, or a failure.
struct ScriptedFetch {
  std::map<std::string, std::string> script;
  std::vector<std::pair<std::string, int>>* calls;
  std::vector<Bar> operator()(const std::string& symbol, const std::string& tf, int count) const {
    calls->emplace_back(symbol + "/" + tf, count);
    const std::string& what = script.at(tf);
    if (what == "fail") throw std::runtime_error("Unknown timeframe " + tf);
    if (what == "short") return rising_bars(10);
    if (what == "bullish") return rising_bars(200);
    if (what == "mixed") return flat_bars(200, 1.5);
    // Reversing the rising bars also makes their times run backwards.
    auto bars = rising_bars(200);  // bearish: the same path backwards
    std::vector<Bar> reversed(bars.rbegin(), bars.rend());
    return reversed;
  }
};

// With no timeframes given, the summary fetches M15, H1 and H4, 200 bars each, in that order. A
// frame refused for too few bars stays out of the alignment vote. With all frames refused the
// result is not aligned and mixed. Three mixed frames count as an agreed trend.
TEST(MultiTimeframeSummary, AlignmentIgnoresRefusedFrames) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> script;
    bool aligned;
    const char* consensus;
  };
  const std::vector<Case> cases = {
      {"refused frame left out",
       {{"M15", "bullish"}, {"H1", "bullish"}, {"H4", "short"}},
       true,
       "bullish"},
      {"all refused", {{"M15", "short"}, {"H1", "short"}, {"H4", "short"}}, false, "mixed"},
      {"mixed is a trend", {{"M15", "mixed"}, {"H1", "mixed"}, {"H4", "mixed"}}, true, "mixed"},
      {"disagreement", {{"M15", "bullish"}, {"H1", "bearish"}, {"H4", "bullish"}}, false, "mixed"},
      {"all bearish", {{"M15", "bearish"}, {"H1", "bearish"}, {"H4", "bearish"}}, true, "bearish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, int>> calls;
    const Json s =
        an::multi_timeframe_summary(ScriptedFetch{c.script, &calls}, "EURUSD", std::nullopt);
    EXPECT_EQ(s["aligned"], c.aligned);
    EXPECT_EQ(s["consensus_trend"], c.consensus);
    EXPECT_FALSE(s.contains("ok"));
    std::vector<std::string> frames;
    for (const auto& [k, v] : s["frames"].items()) frames.push_back(k);
    EXPECT_THAT(frames, ::testing::ElementsAre("M15", "H1", "H4"));
    EXPECT_THAT(calls, ::testing::ElementsAre(std::pair<std::string, int>{"EURUSD/M15", 200},
                                              std::pair<std::string, int>{"EURUSD/H1", 200},
                                              std::pair<std::string, int>{"EURUSD/H4", 200}));
  }
}

// An explicit list keeps its order in frames, and a refused frame remains there with its error.
// The consensus comes from M5 alone because it is the only frame not refused.
TEST(MultiTimeframeSummary, KeepsRefusalsAndTheAskedOrder) {
  std::vector<std::pair<std::string, int>> calls;
  const Json s =
      an::multi_timeframe_summary(ScriptedFetch{{{"D1", "short"}, {"M5", "bullish"}}, &calls},
                                  "BTCUSD", std::vector<std::string>{"D1", "M5"});
  std::vector<std::string> keys, frames;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  for (const auto& [k, v] : s["frames"].items()) frames.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("symbol", "frames", "aligned", "consensus_trend"));
  EXPECT_THAT(frames, ::testing::ElementsAre("D1", "M5"));
  EXPECT_EQ(s["frames"]["D1"]["error"], "Insufficient bars");
  EXPECT_EQ(s["frames"]["M5"]["timeframe"], "M5");
  EXPECT_EQ(s["consensus_trend"], "bullish");
}

TEST(MultiTimeframeSummary, AFailingFetchFailsTheWholeSummary) {
  std::vector<std::pair<std::string, int>> calls;
  EXPECT_THROW(an::multi_timeframe_summary(
                   ScriptedFetch{{{"M15", "bullish"}, {"H1", "bullish"}, {"H4", "fail"}}, &calls},
                   "EURUSD", std::nullopt),
               std::runtime_error);
  // All three fetches happened, and the third fetch's exception propagated out of the summary
  // instead of becoming a frame error.
  EXPECT_EQ(calls.size(), 3u);
}

}  // namespace
