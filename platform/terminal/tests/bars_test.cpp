// Bars of the simulated terminal: one price path, seen through every timeframe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/async/clock.hpp"
#include "platform/terminal/constants.hpp"
#include "platform/terminal/simulated_terminal.hpp"

namespace selvarin::terminal {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The instant `time_of_day` after midnight UTC of `day`, at millisecond precision.
async::TimePoint at(sys_days day, milliseconds time_of_day) {
  return day + time_of_day;
}

// Wednesday, mid-session.
const auto kWednesday = at(sys_days{2024y / 3 / 6}, 12h + 34min + 56s + 789ms);
// Saturday: forex, metals and indices are closed.
const auto kSaturday = at(sys_days{2024y / 3 / 9}, 10h);

// Pairs a TIMEFRAME_* code with its bar length, so alignment can be checked against that length.
struct Timeframe {
  const char* name;
  int code;
  std::int64_t seconds;  // 0: calendar months
};
const Timeframe kTimeframes[] = {
    {"M1", TIMEFRAME_M1, 60},     {"M5", TIMEFRAME_M5, 300},    {"M15", TIMEFRAME_M15, 900},
    {"M30", TIMEFRAME_M30, 1800}, {"H1", TIMEFRAME_H1, 3600},   {"H4", TIMEFRAME_H4, 14400},
    {"D1", TIMEFRAME_D1, 86400},  {"W1", TIMEFRAME_W1, 604800}, {"MN1", TIMEFRAME_MN1, 0},
};

// Whole seconds since the epoch, the unit that RateRow::time is compared in.
std::int64_t epoch_seconds(async::TimePoint t) {
  return duration_cast<seconds>(t.time_since_epoch()).count();
}

class SimBars : public ::testing::Test {
 protected:
  // The fixture's clock stands at Wednesday 12:34:56.789. An `initialize` without credentials is
  // enough for bars and ticks.
  SimBars() : clock(kWednesday), terminal(clock) { terminal.initialize({}); }

  // A failed call gives an empty vector, so the size assertions fail instead of dereferencing
  // nullopt.
  std::vector<RateRow> rates(const char* symbol, int timeframe, int count, int start = 0) {
    auto rows = terminal.copy_rates_from_pos(symbol, timeframe, start, count);
    return rows ? *rows : std::vector<RateRow>{};
  }

  async::ManualClock clock;
  SimulatedTerminal terminal;
};

// The bar that `rows` would make as one: what a longer timeframe must show.
RateRow aggregate(const std::vector<RateRow>& rows) {
  RateRow r = rows.front();
  for (const auto& x : rows) {
    r.high = std::max(r.high, x.high);
    r.low = std::min(r.low, x.low);
    r.close = x.close;
  }
  // Open, spread and time come from the first part, high and low are the extremes, close is the
  // last part's, and tick volume is the sum. The caller overwrites the time.
  r.tick_volume = 0;
  for (const auto& x : rows) r.tick_volume += x.tick_volume;
  return r;
}

// Keeps the rows whose time lies in the half-open range [from, to).
std::vector<RateRow> within(const std::vector<RateRow>& rows, std::int64_t from, std::int64_t to) {
  std::vector<RateRow> out;
  for (const auto& r : rows) {
    if (r.time >= from && r.time < to) out.push_back(r);
  }
  return out;
}

TEST_F(SimBars, EveryTimeframeIsAlignedOldestFirstWithTheFormingBarLast) {
  const std::int64_t now = epoch_seconds(kWednesday);
  for (const auto& tf : kTimeframes) {
    SCOPED_TRACE(tf.name);
    const auto rows = rates("EURUSD", tf.code, 50);
    ASSERT_EQ(rows.size(), 50u);
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].time, rows[i].time);
    for (const auto& r : rows) {
      EXPECT_LE(r.low, std::min(r.open, r.close));
      EXPECT_GE(r.high, std::max(r.open, r.close));
      EXPECT_GT(r.tick_volume, 0);
      EXPECT_EQ(r.spread, 10);
      if (tf.seconds == 0) {
        const year_month_day ymd{floor<days>(sys_seconds{seconds{r.time}})};
        EXPECT_EQ(ymd.day(), day{1});
        EXPECT_EQ(r.time % 86400, 0);
      } else if (tf.code == TIMEFRAME_W1) {
        EXPECT_EQ(weekday{floor<days>(sys_seconds{seconds{r.time}})}, Sunday);
        EXPECT_EQ(r.time % 86400, 0);
      } else {
        EXPECT_EQ(r.time % tf.seconds, 0);
      }
    }
    // The last row has started by now and, for fixed lengths, has not ended, so it is the forming
    // bar. For example, M15 at 12:34:56 gives 12:30:00, and 12:30 + 900 s = 12:45 is after now.
    EXPECT_LE(rows.back().time, now);
    if (tf.seconds > 0) {
      EXPECT_GT(rows.back().time + tf.seconds, now);
    }
  }
}

TEST_F(SimBars, SameBarsOnEveryCallAndAfterARestart) {
  async::ManualClock other_clock(kWednesday);
  // A second terminal with its own clock at the same instant stands in for a restart.
  SimulatedTerminal restarted(other_clock);
  restarted.initialize({});
  for (const auto& tf : kTimeframes) {
    SCOPED_TRACE(tf.name);
    const auto first = rates("XAUUSD", tf.code, 120);
    EXPECT_EQ(rates("XAUUSD", tf.code, 120), first);
    EXPECT_EQ(*restarted.copy_rates_from_pos("XAUUSD", tf.code, 0, 120), first);
  }
  // Asking for a longer history first does not change the figures.
  const auto m1 = rates("EURUSD", TIMEFRAME_M1, 10);
  const auto long_m1 = rates("EURUSD", TIMEFRAME_M1, 5000);
  // The newest 10 bars of a 5000-bar history must equal a 10-bar request, so history length does
  // not shift the path.
  EXPECT_TRUE(std::equal(m1.begin(), m1.end(), long_m1.end() - 10));
}

TEST_F(SimBars, LongerTimeframesAggregateTheShorterOnes) {
  struct Pair {
    int longer;
    int shorter;
    int shorter_count;
  };
  // The forming bars are included: they aggregate the forming shorter bars.
  const Pair pairs[] = {
      {TIMEFRAME_M5, TIMEFRAME_M1, 3000},  {TIMEFRAME_M15, TIMEFRAME_M5, 900},
      {TIMEFRAME_M30, TIMEFRAME_M15, 400}, {TIMEFRAME_H1, TIMEFRAME_M1, 3000},
      {TIMEFRAME_H4, TIMEFRAME_H1, 500},   {TIMEFRAME_D1, TIMEFRAME_H1, 1000},
      {TIMEFRAME_W1, TIMEFRAME_D1, 200},   {TIMEFRAME_MN1, TIMEFRAME_D1, 400},
  };
  // BTCUSD trades through weekends, so its weekly and monthly bars also contain Saturday days.
  for (const char* symbol : {"EURUSD", "BTCUSD"}) {
    for (const auto& p : pairs) {
      SCOPED_TRACE(std::string(symbol) + " " + std::to_string(p.longer));
      const auto shorter = rates(symbol, p.shorter, p.shorter_count);
      const auto longer = rates(symbol, p.longer, 6);
      ASSERT_EQ(longer.size(), 6u);
      // Skip the oldest longer bar, which the shorter history may not cover fully.
      for (std::size_t i = 1; i < longer.size(); ++i) {
        // The newest longer bar has no successor, so its range runs to INT64_MAX and takes every
        // shorter bar from its start on, including the forming one.
        const std::int64_t end = i + 1 < longer.size() ? longer[i + 1].time : INT64_MAX;
        const auto parts = within(shorter, longer[i].time, end);
        ASSERT_FALSE(parts.empty());
        RateRow expected = aggregate(parts);
        // The first shorter bar can start after the longer one, for example in a month that begins
        // on a Saturday with no forex daily bar, so the time is set to the longer bar's.
        expected.time = longer[i].time;
        EXPECT_EQ(longer[i], expected) << "bar " << i;
      }
    }
  }
}

TEST_F(SimBars, ForexHasNoWeekendBarsAndStandsStillWhileCryptoTrades) {
  clock.set(kSaturday);
  const std::int64_t friday_close = epoch_seconds(at(sys_days{2024y / 3 / 8}, 21h));
  const std::int64_t sunday_open = epoch_seconds(at(sys_days{2024y / 3 / 10}, 21h));

  const auto m1 = rates("EURUSD", TIMEFRAME_M1, 1);
  ASSERT_EQ(m1.size(), 1u);
  // On Saturday 10:00, the newest EURUSD M1 bar is 20:59 on Friday, the last minute before the
  // close.
  EXPECT_EQ(m1.back().time, friday_close - 60);
  const auto tick = terminal.symbol_info_tick("EURUSD");
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->bid, m1.back().close);
  // The tick stays frozen at the last traded price and time.
  EXPECT_LT(tick->time, friday_close);

  const auto h4 = rates("EURUSD", TIMEFRAME_H4, 1);
  // H4 bars start at 00, 04, …, 20 UTC, and the 20:00 bar closes with the market at 21:00.
  EXPECT_EQ(h4.back().time, friday_close - 3600);  // the 20:00 bar, one hour of trading

  // Monday: the bars run straight from Friday's close to Sunday's open.
  clock.set(at(sys_days{2024y / 3 / 11}, 1h));
  // From Monday 01:00, 30 hourly bars are five after the Sunday 21:00 open and twenty-five before
  // Friday's close.
  const auto h1 = rates("EURUSD", TIMEFRAME_H1, 30);
  for (const auto& r : h1) EXPECT_TRUE(r.time < friday_close || r.time >= sunday_open) << r.time;
  auto first_after =
      std::find_if(h1.begin(), h1.end(), [&](auto& r) { return r.time >= sunday_open; });
  ASSERT_NE(first_after, h1.begin());
  EXPECT_EQ(first_after->time, sunday_open);
  EXPECT_EQ((first_after - 1)->time, friday_close - 3600);
  // The reopening bar opens at Friday's close, so the weekend leaves no price gap.
  EXPECT_EQ(first_after->open, (first_after - 1)->close);
  const auto d1 = rates("EURUSD", TIMEFRAME_D1, 4);
  for (const auto& r : d1) {
    // Daily bars skip Saturday only. Sunday has a bar because trading resumes at 21:00.
    EXPECT_NE(weekday{floor<days>(sys_seconds{seconds{r.time}})}, Saturday);
  }

  clock.set(kSaturday);
  const auto btc = rates("BTCUSD", TIMEFRAME_M1, 2);
  // kSaturday lies on a minute boundary, so the forming BTCUSD bar starts exactly then.
  EXPECT_EQ(btc.back().time, epoch_seconds(kSaturday));
  const double before = terminal.symbol_info_tick("BTCUSD")->bid;
  const double eur_before = terminal.symbol_info_tick("EURUSD")->bid;
  // Three hours later crypto has moved while the closed forex price has not.
  clock.advance(3h);
  EXPECT_NE(terminal.symbol_info_tick("BTCUSD")->bid, before);
  EXPECT_EQ(terminal.symbol_info_tick("EURUSD")->bid, eur_before);
}

TEST_F(SimBars, TickIsTheFormingBarsCloseWithTheSymbolsSpread) {
  for (const char* symbol : {"EURUSD", "USDJPY", "XAUUSD", "US30", "BTCUSD"}) {
    SCOPED_TRACE(symbol);
    const auto tick = terminal.symbol_info_tick(symbol);
    const auto info = terminal.symbol_info(symbol);
    ASSERT_TRUE(tick && info);
    // The bid is the close of the forming M1 bar, and the ask adds `spread` points, within a tenth
    // of a point.
    EXPECT_EQ(tick->bid, rates(symbol, TIMEFRAME_M1, 1).back().close);
    EXPECT_NEAR(tick->ask - tick->bid, info->spread * info->point, info->point / 10);
    // time_msc carries the clock's milliseconds, including the 789 of kWednesday.
    EXPECT_EQ(tick->time_msc, duration_cast<milliseconds>(kWednesday.time_since_epoch()).count());
  }
}

TEST_F(SimBars, PricesStayNearTheirAnchorsOverTheWholeHistory) {
  struct Range {
    const char* symbol;
    double low, high;
  };
  const Range ranges[] = {{"EURUSD", 0.9, 1.3},
                          {"USDJPY", 120, 180},
                          {"XAUUSD", 1500, 2500},
                          {"US30", 28000, 48000},
                          {"BTCUSD", 25000, 95000}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.symbol);
    // 200 months back from March 2024 would pass the start of history, so fewer rows come back and
    // the first is January 2020.
    const auto months = rates(r.symbol, TIMEFRAME_MN1, 200);
    EXPECT_EQ(months.front().time, epoch_seconds(sys_days{2020y / 1 / 1}));  // history start
    for (const auto& m : months) {
      EXPECT_GT(m.low, r.low);
      EXPECT_LT(m.high, r.high);
    }
  }
}

TEST_F(SimBars, StartPositionCountsBackFromTheCurrentBar) {
  const auto all = rates("EURUSD", TIMEFRAME_M15, 20);
  // Start 3, count 5 takes indexes 12..16 of the 20 rows (19 is forming), that is all.end() - 8 up
  // to all.end() - 3.
  const auto shifted = rates("EURUSD", TIMEFRAME_M15, 5, 3);
  ASSERT_EQ(shifted.size(), 5u);
  EXPECT_TRUE(std::equal(shifted.begin(), shifted.end(), all.end() - 8));
  const auto d1 = rates("EURUSD", TIMEFRAME_D1, 10);
  // Start 1, count 2 gives daily indexes 7 and 8 of 10, beginning at d1.end() - 3.
  const auto d1_shifted = rates("EURUSD", TIMEFRAME_D1, 2, 1);
  EXPECT_TRUE(std::equal(d1_shifted.begin(), d1_shifted.end(), d1.end() - 3));
}

}  // namespace
}  // namespace selvarin::terminal
