/*
 * Tests the market clock, symbol classification, symbol profiles and hour hints of the analysis
 * library. One reference test runs a Python script and compares each JSON line it prints with
 * build_market_clock at the same instant. The other tests build fixed UTC instants with utc and
 * check the returned JSON maps field by field, often including key order. keys_of and strings
 * flatten JSON objects and arrays into string vectors, so gmock matchers and plain vector equality
 * can compare them.
 */
#include "engine/analysis/market_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <date/date.h>
#include "selvarin_test_paths.hpp"

namespace {

namespace an = selvarin::analysis;
using an::Json;
using an::TimePoint;
using ::testing::ElementsAre;

// sys_days is midnight of the given date, and the hours, minutes, seconds and microseconds are
// added to it. For example, utc(2025, 3, 7, 20, 59, 59, 999999) is one microsecond before 21:00
// that Friday. Fields are not range-checked; they simply add on.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0, int us = 0) {
  return date::sys_days{date::year{y} / date::month{mo} / date::day{d}} + std::chrono::hours{h} +
         std::chrono::minutes{mi} + std::chrono::seconds{s} + std::chrono::microseconds{us};
}

// Keys come out in the order items() yields them, which lets ElementsAre check the exact key order
// of a returned map.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> k;
  for (const auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

// get<std::string> throws if any element is not a string, so a wrongly typed list fails loudly.
std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> v;
  for (const auto& x : list) v.push_back(x.get<std::string>());
  return v;
}

// Reads the command's standard output in 64 KiB chunks until fread returns zero. If the process
// cannot be started, or pclose reports a nonzero status, it throws, so a failing reference script
// fails the test instead of yielding an empty comparison.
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

// Python's zoneinfo reads the same /usr/share/zoneinfo; every local text must
// agree, across three years and at the exact daylight-saving transitions.
TEST(MarketClockReference, LocalTimesAgreeWithZoneinfo) {
  // Building the path from SELVARIN_SOURCE_DIR makes the script resolve no matter which directory
  // the test runs in.
  const std::string script =
      std::string(SELVARIN_SOURCE_DIR) + "/engine/tests/analysis/reference/local_clocks.py";
  std::istringstream lines(run_command("/usr/bin/python3 " + script));
  std::string line;
  std::size_t rows = 0, mismatches = 0;
  // Reading stops after ten mismatches, so a systematic disagreement reports ten failures, not
  // thousands. If that happens before 20000 rows, the row-count check below fails as well.
  while (std::getline(lines, line) && mismatches < 10) {
    // Judging by the comparison below, each row holds microseconds since the epoch, the utc_now
    // text, the weekday, the session local times and the clock times, in that order.
    const Json row = Json::parse(line);
    const auto micros = row[0].get<std::int64_t>();
    const TimePoint t{std::chrono::microseconds{micros}};
    const Json c = an::build_market_clock(t);
    std::vector<std::string> sessions, clocks;
    for (const auto& s : c["sessions"]) sessions.push_back(s["local_time"]);
    for (const auto& k : c["clocks"]) clocks.push_back(k["time"]);
    // unix is whole seconds: 1741521605000250 microseconds divides down to 1741521605.
    const bool same = c["utc_now"] == row[1] && c["weekday"] == row[2] &&
                      sessions == strings(row[3]) && clocks == strings(row[4]) &&
                      c["unix"] == micros / 1'000'000;
    if (!same) {
      ++mismatches;
      // Prints the reference row next to our values, so a disagreement shows both sides at once.
      ADD_FAILURE() << "at " << row.dump() << "\nours: " << c["utc_now"] << " " << c["weekday"]
                    << " " << Json(sessions) << " " << Json(clocks) << " " << c["unix"];
    }
    ++rows;
  }
  // Guards against the script printing little or nothing, which would otherwise pass without
  // comparing anything.
  EXPECT_GT(rows, 20000u);
}

// From the cases, forex closes at Friday 21:00 UTC and reopens at Sunday 21:00 UTC. is_weekend
// follows the UTC calendar date alone, and crypto reads open at every instant.
TEST(MarketClock, WeekendRuleAtItsEdges) {
  struct Case {
    TimePoint t;
    bool fx_open;
    bool weekend;
  };
  // 2025-03-07 is a Friday.
  const std::vector<Case> cases = {
      {utc(2025, 3, 7, 20, 59, 59, 999999), true, false},  // seconds do not count
      {utc(2025, 3, 7, 21, 0), false, false},
      {utc(2025, 3, 7, 23, 59), false, false},
      {utc(2025, 3, 8, 0, 0), false, true},
      {utc(2025, 3, 8, 21, 30), false, true},
      {utc(2025, 3, 9, 20, 59, 59), false, true},
      {utc(2025, 3, 9, 21, 0), true, true},
      {utc(2025, 3, 9, 22, 0), true, true},  // weekend by date while FX trades
      {utc(2025, 3, 10, 0, 0), true, false},
      {utc(2025, 3, 12, 21, 0), true, false},  // a Wednesday evening
  };
  for (const auto& c : cases) {
    const Json clock = an::build_market_clock(c.t);
    SCOPED_TRACE(clock["utc_now"].get<std::string>());
    // The standalone forex_market_open and the map's field are checked at every instant, so the
    // two must agree.
    EXPECT_EQ(an::forex_market_open(c.t), c.fx_open);
    EXPECT_EQ(clock["forex_market_open"], c.fx_open);
    EXPECT_EQ(clock["is_weekend"], c.weekend);
    EXPECT_EQ(clock["crypto_market_open"], true);
  }
}

// The expected open lists are compared as whole vectors, so their order (sydney, tokyo, london,
// new_york) and the first-then-second naming of overlaps are part of the contract. Sydney's window
// wraps midnight: it is open at 23:59 and 00:00.
TEST(MarketClock, SessionsAndOverlapsKeepFixedUtcHours) {
  struct Case {
    int hour, minute;
    std::vector<std::string> open;
    std::vector<std::string> overlaps;
  };
  const std::vector<Case> cases = {
      {0, 0, {"sydney", "tokyo"}, {"sydney_tokyo"}},
      {2, 0, {"sydney", "tokyo"}, {"sydney_tokyo"}},
      {5, 59, {"sydney", "tokyo"}, {"sydney_tokyo"}},
      {6, 0, {"tokyo"}, {}},
      {7, 30, {"tokyo", "london"}, {"tokyo_london"}},
      {9, 0, {"london"}, {}},
      {13, 0, {"london", "new_york"}, {"london_new_york"}},
      {16, 0, {"new_york"}, {}},
      {21, 0, {"sydney"}, {}},
      {23, 59, {"sydney"}, {}},
  };
  // Winter and summer: daylight saving moves the local clocks, not the sessions.
  for (unsigned month : {1u, 7u}) {
    for (const auto& c : cases) {
      // The 15th of January and of July fall on opposite sides of both hemispheres'
      // daylight-saving periods.
      const Json clock = an::build_market_clock(utc(2025, month, 15, c.hour, c.minute));
      SCOPED_TRACE(clock["utc_now"].get<std::string>());
      EXPECT_EQ(strings(clock["open_sessions"]), c.open);
      EXPECT_EQ(strings(clock["session_overlaps"]), c.overlaps);
      // Each session's open flag must match its membership in open_sessions, so the list and the
      // per-session flags cannot drift apart.
      for (const auto& s : clock["sessions"]) {
        const bool listed = std::find(c.open.begin(), c.open.end(), s["name"]) != c.open.end();
        EXPECT_EQ(s["open"], listed) << s["name"];
      }
    }
  }
}

TEST(MarketClock, MapShapeAndSymbolLists) {
  // A Sunday noon with microseconds: FX paused, crypto trading.
  const TimePoint t = utc(2025, 3, 9, 12, 0, 5, 250);
  // Passing a symbol list fills symbols, tradable_now and paused_now; without one they stay empty.
  const Json c = an::build_market_clock(t, std::vector<std::string>{"EURUSD", "BTCUSD", "US30"});
  EXPECT_THAT(keys_of(c),
              ElementsAre("ok", "utc_now", "unix", "weekday", "is_weekend", "forex_market_open",
                          "crypto_market_open", "open_sessions", "session_overlaps", "sessions",
                          "clocks", "symbols", "tradable_now", "paused_now", "notes"));
  // Six fractional digits with a +00:00 offset: the 250 microseconds appear as .000250.
  EXPECT_EQ(c["utc_now"], "2025-03-09T12:00:05.000250+00:00");
  EXPECT_EQ(c["unix"], 1741521605);
  EXPECT_EQ(c["weekday"], "Sunday");
  // Dumping compares the exact serialization, key order included. Sydney comes first and is closed
  // at 12:00 UTC, and its local time shows minutes and the zone abbreviation only.
  EXPECT_EQ(c["sessions"][0].dump(),
            R"({"name":"sydney","city":"Sydney","open":false,"open_utc":"21:00",)"
            R"("close_utc":"06:00","local_time":"2025-03-09 23:00 AEDT"})");
  // The UTC clock keeps seconds but drops the microseconds.
  EXPECT_EQ(c["clocks"][0].dump(), R"({"label":"UTC","time":"2025-03-09 12:00:05 UTC"})");
  EXPECT_EQ(c["clocks"][1]["label"], "New York");
  EXPECT_EQ(
      c["symbols"][0].dump(),
      R"({"symbol":"EURUSD","asset_class":"forex","tradable_now":false,)"
      R"("reason":"Weekend / outside typical FX cash session — skip this symbol, not all markets"})");
  EXPECT_EQ(c["symbols"][1]["reason"],
            "Crypto typically trades 24/7 — do not skip because forex is closed");
  EXPECT_EQ(strings(c["tradable_now"]), std::vector<std::string>{"BTCUSD"});
  // The paused list keeps the input order of the symbols it holds.
  EXPECT_EQ(strings(c["paused_now"]), (std::vector<std::string>{"EURUSD", "US30"}));
  EXPECT_EQ(c["notes"].size(), 5u);

  const Json none = an::build_market_clock(t);
  EXPECT_TRUE(none["symbols"].empty() && none["tradable_now"].empty() &&
              none["paused_now"].empty());
  // Without an instant the clock reads the current time.
  EXPECT_FALSE(an::build_market_clock()["utc_now"].get<std::string>().empty());
}

// From the cases, matching ignores letter case and anything after a dot. Crypto is checked before
// metal, and six letters counted across separators make forex. The empty name falls to other.
TEST(SymbolClassification, FromTheName) {
  const std::vector<std::pair<std::string, an::AssetClass>> cases = {
      {"XAUUSD", an::AssetClass::metal},     {"BTCUSD", an::AssetClass::crypto},
      {"EURUSD", an::AssetClass::forex},     {"US500", an::AssetClass::index},
      {"GER40.cash", an::AssetClass::index}, {"EURUSD.m", an::AssetClass::forex},
      {"eurusd", an::AssetClass::forex},     {"BTCXAU", an::AssetClass::crypto},  // crypto wins
      {"XAGEUR", an::AssetClass::metal},     {"XYZ123", an::AssetClass::other},
      {"AB-CD-EF", an::AssetClass::forex},  // six letters in all
      {"ABCDE1", an::AssetClass::other},     {"", an::AssetClass::other},
  };
  for (const auto& [symbol, expected] : cases) {
    // Comparing through to_string makes failure messages print readable class names.
    EXPECT_EQ(an::to_string(an::classify_symbol(symbol)), an::to_string(expected)) << symbol;
  }
}

// The description can decide the class when the path does not, as with "Gold spot". When nothing
// is recognized the result is nullopt, as for a stock path or empty input.
TEST(SymbolClassification, FromTheTerminalPath) {
  struct Case {
    const char* path;
    const char* description;
    std::optional<an::AssetClass> expected;
  };
  const std::vector<Case> cases = {
      {"Crypto\\XYZ123", "", an::AssetClass::crypto},
      {"Forex\\Majors\\EURUSD", "Euro vs US Dollar", an::AssetClass::forex},
      {"CFD\\Indices\\US500", "", an::AssetClass::index},
      {"Metals\\XAUUSD", "", an::AssetClass::metal},
      {"Spot\\XYZ", "Gold spot", an::AssetClass::metal},
      {"Metals\\XBT", "Bitcoin", an::AssetClass::crypto},  // crypto is tested first
      {"Stocks\\AAPL", "Apple Inc", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = an::classify_from_mt5_path(c.path, c.description);
    // ASSERT stops at the first presence mismatch, so *c.expected below is never dereferenced on
    // an empty optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(an::to_string(*got), an::to_string(*c.expected)) << c.path;
    }
  }
}

TEST(SymbolProfile, PathThatDisagreesWithTheNameDecides) {
  const TimePoint saturday = utc(2025, 3, 8, 12, 0);
  const Json info = {{"name", "XYZ123"}, {"path", "Crypto\\Alt\\XYZ123"}, {"description", "Xyz"}};
  const Json p = an::build_symbol_profile("XYZ123", info, saturday);
  // The profile's key order is part of its serialized form and is checked exactly.
  EXPECT_THAT(keys_of(p), ElementsAre("ok", "symbol", "asset_class", "classification_sources",
                                      "mt5", "heuristic_status", "baseline_hours",
                                      "research_required", "research_prompt", "notes"));
  EXPECT_EQ(p["asset_class"], "crypto");
  // Both sources and the choice are recorded; the path's class wins over the name's other.
  EXPECT_EQ(p["classification_sources"].dump(),
            R"({"symbol_name":"other","mt5_path":"crypto","chosen":"crypto"})");
  // The terminal info is echoed unchanged under mt5.
  EXPECT_EQ(p["mt5"], info);
  EXPECT_EQ(p["heuristic_status"].dump(),
            R"({"symbol":"XYZ123","asset_class":"crypto","tradable_now":true,)"
            R"("reason":"MT5 path suggests crypto — typically 24/7; confirm via research"})");
  // The crypto hint's single window spans the whole day.
  EXPECT_EQ(p["baseline_hours"]["typical_windows_utc"], Json::array({"00:00-24:00"}));
  EXPECT_EQ(p["research_prompt"],
            "Identify what XYZ123 is (forex/crypto/metal/index/stock/energy/other), typical liquid "
            "sessions in UTC, whether it trades on weekends, and when to stand aside. MT5 "
            "path=Crypto\\Alt\\XYZ123; description=Xyz.");

  // A cash-session class from the path follows the weekend rule with its own reasons.
  const Json index_path = {{"path", "CFD\\Indices\\XYZ123"}};
  // An index path on a Saturday gives the closed cash-session reason.
  EXPECT_EQ(an::build_symbol_profile("XYZ123", index_path, saturday)["heuristic_status"]["reason"],
            "Heuristic cash-session closed — research may still find extended hours");
  // A Wednesday noon gives the open reason, with the class taken from the path.
  const Json open = an::build_symbol_profile("XYZ123", index_path, utc(2025, 3, 12, 12, 0));
  EXPECT_EQ(open["heuristic_status"]["reason"], "Heuristic cash-session open");
  EXPECT_EQ(open["heuristic_status"]["asset_class"], "index");
  EXPECT_EQ(open["heuristic_status"]["tradable_now"], true);
}

TEST(SymbolProfile, AgreeingPathOrNoTerminalDataKeepsThePlainStatus) {
  const TimePoint saturday = utc(2025, 3, 8, 12, 0);
  const Json agreeing = an::build_symbol_profile(
      "EURUSD", Json{{"path", "Forex\\Majors\\EURUSD"}, {"description", "Euro"}}, saturday);
  // When the path agrees with the name, the status equals the plain name-based
  // symbol_market_status.
  EXPECT_EQ(agreeing["heuristic_status"], an::symbol_market_status("EURUSD", saturday));

  // With null terminal data, mt5 stays null and the prompt falls back to n/a.
  const Json bare = an::build_symbol_profile("US500", nullptr, saturday);
  EXPECT_TRUE(bare["mt5"].is_null());
  EXPECT_TRUE(bare["classification_sources"]["mt5_path"].is_null());
  EXPECT_EQ(bare["asset_class"], "index");
  EXPECT_EQ(bare["heuristic_status"], an::symbol_market_status("US500", saturday));
  EXPECT_THAT(bare["research_prompt"].get<std::string>(),
              ::testing::EndsWith("MT5 path=n/a; description=n/a."));

  // The symbol tool passes a map holding only the read error; it is echoed.
  const Json failed = {{"error", "Symbol not found"}};
  const Json p = an::build_symbol_profile("EURUSD", failed, saturday);
  EXPECT_EQ(p["mt5"], failed);
  // An error map has no path, so the name alone decides the class.
  EXPECT_EQ(p["classification_sources"]["chosen"], "forex");
  EXPECT_EQ(p["notes"].size(), 3u);
}

TEST(HoursHint, EveryClassHasItsProvisionalHint) {
  for (auto c : {an::AssetClass::forex, an::AssetClass::crypto, an::AssetClass::metal,
                 an::AssetClass::index, an::AssetClass::other}) {
    const Json h = an::baseline_hours_hint(c);
    EXPECT_THAT(keys_of(h), ElementsAre("provisional", "typical_windows_utc", "liquidity_peaks_utc",
                                        "summary"));
    EXPECT_EQ(h["provisional"], true);
    // Only other has no typical windows; every other class has at least one.
    EXPECT_EQ(h["typical_windows_utc"].empty(), c == an::AssetClass::other);
  }
  EXPECT_EQ(an::baseline_hours_hint(an::AssetClass::forex)["typical_windows_utc"][0],
            "Sun 21:00 \u2013 Fri 21:00");
}

}  // namespace
