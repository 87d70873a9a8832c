// The analysis routes over real sockets: bars from the simulated terminal, the
// calendar from a local feed, the market clock.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/tests/api/route_fixture.hpp"

namespace selvarin::api::testing {
namespace {

using AnalysisTest = RouteTest;

// The same routes are checked in three states: before connecting, with no terminal interface or
// factory at all, and connected.
TEST_F(AnalysisTest, BarRoutes) {
  // Not connected: 400; no terminal interface at all: a plain failure.
  for (const char* target : {"/analysis/technical/EURUSD", "/analysis/mtf/EURUSD"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).body, R"({"detail":"MT5 not connected"})");
  }
  EXPECT_EQ(post("/analysis/technical", R"({"symbol":"EURUSD"})").status, 400u);
  on_io([] {
    state.mt5 = nullptr;
    state.mt5_factory = nullptr;
  });
  EXPECT_EQ(get("/analysis/mtf/EURUSD").status, 500u);
  // The factory is reinstalled so connect_terminal below can create a terminal again.
  on_io([this] { mt5::install_mt5_factory(state, dir_, clock_); });

  connect_terminal();
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string timeframe;  // of an answer with status 200
    int bars;               // 0: the too-few-bars answer
  };
  // Defaults are H1 and 200 bars. A count of 30 still answers 200, but with ok false (the
  // too-few-bars answer). An unknown timeframe or symbol gives 500.
  const Case cases[] = {
      {"GET", "/analysis/technical/EURUSD", "", 200, "H1", 200},
      {"GET", "/analysis/technical/EURUSD?timeframe=M5", "", 200, "M5", 200},
      {"POST", "/analysis/technical", R"({"symbol":"EURUSD"})", 200, "H1", 200},
      {"POST", "/analysis/technical", R"({"symbol":"EURUSD","timeframe":"H4","count":80})", 200,
       "H4", 80},
      {"POST", "/analysis/technical", R"({"symbol":"EURUSD","count":30})", 200, "H1", 0},
      {"POST", "/analysis/technical", R"({"symbol":"EURUSD","timeframe":"X9"})", 500, "", 0},
      {"GET", "/analysis/technical/NOSUCH", "", 500, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const Reply r = c.method == "GET" ? get(c.target) : post(c.target, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    // Error replies are checked by status only; their bodies are not inspected.
    if (c.status != 200) continue;
    const Json a = r.json();
    EXPECT_EQ(a["symbol"], "EURUSD");
    EXPECT_EQ(a["timeframe"], c.timeframe);
    EXPECT_EQ(a["ok"], c.bars > 0);
    if (c.bars > 0) {
      EXPECT_EQ(a["bars"], c.bars);
    }
  }
  // Both validation errors are reported: first the missing symbol, then the count of the wrong
  // type.
  const Reply invalid = post("/analysis/technical", R"({"count":"many"})");
  ASSERT_EQ(invalid.status, 422u);
  EXPECT_EQ(invalid.json()["detail"][0]["loc"], Json::array({"body", "symbol"}));
  EXPECT_EQ(invalid.json()["detail"][1]["loc"], Json::array({"body", "count"}));

  const Json mtf = get("/analysis/mtf/EURUSD").json();
  EXPECT_EQ(mtf["symbol"], "EURUSD");
  // None of these analysis requests leaves anything for event_count to count.
  EXPECT_EQ(event_count(), 0u);
}

// The calendar and clock routes answer while the terminal stays unconnected, as the final check
// confirms.
TEST_F(AnalysisTest, CalendarAndClockRoutesNeedNoTerminal) {
  const Json upcoming = get("/analysis/news/upcoming").json();
  EXPECT_EQ(upcoming.dump(), R"({"ok":true,"events":[],"count":0})");
  EXPECT_EQ(get("/analysis/news/upcoming?hours=12&impact=all&currency=&symbol=EURUSD").status,
            200u);
  const Reply bad = get("/analysis/news/upcoming?hours=soon");
  ASSERT_EQ(bad.status, 422u);
  EXPECT_EQ(bad.json()["detail"][0]["loc"], Json::array({"query", "hours"}));
  // Any whole number is hours: the calendar clamps them.
  for (const char* hours : {"100000000000000000000", "-100000000000000000000"}) {
    SCOPED_TRACE(hours);
    const Reply far = get(std::string("/analysis/news/upcoming?hours=") + hours);
    EXPECT_EQ(far.status, 200u);
    EXPECT_EQ(far.body, R"({"ok":true,"events":[],"count":0})");
  }
  // 1e3 is not written as a whole number, so it is rejected as invalid input.
  EXPECT_EQ(get("/analysis/news/upcoming?hours=1e3").status, 422u);

  const Json verdict = get("/analysis/news/blackout/EURUSD").json();
  EXPECT_EQ(verdict["safe_to_trade"], true) << verdict.dump();
  // The verdict echoes the window the settings hold, however large.
  on_io([] { state.settings.risk.news_blackout_minutes = INT64_MAX; });
  const Json widest = get("/analysis/news/blackout/EURUSD").json();
  EXPECT_EQ(widest["blackout_minutes"], INT64_MAX) << widest.dump();
  EXPECT_EQ(widest["upcoming_horizon_minutes"], INT64_MAX) << widest.dump();
  // Resets the window to 30 before the clock checks.
  on_io([] { state.settings.risk.news_blackout_minutes = 30; });
  const Reply clock = get("/analysis/clock");
  EXPECT_EQ(clock.status, 200u);
  EXPECT_TRUE(clock.json().is_object());
  // Serving the clock route must not create a terminal connection.
  EXPECT_TRUE(on_io([] { return state.mt5 == nullptr; }));
  // Sending the same request with false as call's last argument gets 401.
  EXPECT_EQ(call(bhttp::verb::get, "/analysis/clock", {}, false).status, 401u);
}

}  // namespace
}  // namespace selvarin::api::testing
