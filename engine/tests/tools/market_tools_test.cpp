// The market tools through the runtime's tool interface over the simulated
// terminal and a calendar on a local feed: answers, refusals and desk marks.
#include <gmock/gmock.h>

#include "engine/memory/store.hpp"
#include "engine/tests/tools/tool_fixture.hpp"
#include "engine/tools/frame.hpp"
#include "engine/tools/memory_search.hpp"

namespace selvarin::tools::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds one helper to the shared world: a way to count the simulated terminal's recorded calls by
// function and by their count argument.
class MarketTools : public ToolWorld {
 protected:
  // Only recorded calls whose function matches and whose "count" argument equals count are
  // counted. A call without a "count" argument reads as -1, so it never matches a real bar count.
  // For example, one read of 250 bars and three of 200 give 1 for (copy_rates_from_pos, 250) and 3
  // for (copy_rates_from_pos, 200).
  std::size_t count_calls(const std::string& function, int count) const {
    std::size_t n = 0;
    for (const auto& c : sim->calls()) {
      if (c.function == function && c.args.value("count", -1) == count) ++n;
    }
    return n;
  }
};

TEST_F(MarketTools, TheAccountNeedsAConnectedTerminal) {
  // The fixture logged in as 1001 and then cleared the recorded calls, so this is the tool's own
  // read of the connected client.
  const Json out = call("get_account_snapshot");
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["account"]["login"], 1001);
  EXPECT_EQ(out["account"]["equity"], 10000.0);
  // The tool reaches this same client through st.mt5, so disconnecting here is enough for the next
  // call to be refused.
  client->disconnect();
  // The refusal is compared as exact text, so the spacing of the rendered JSON is pinned along
  // with its members.
  EXPECT_EQ(call_text("get_account_snapshot"), R"({"ok": false, "error": "MT5 not connected"})");
}

TEST_F(MarketTools, AllowedMarketsComeFromTheSettingsWithTheirMessage) {
  const Json some = call("list_allowed_markets");
  EXPECT_EQ(some["allowed_symbols"], Json({"EURUSD", "GBPJPY", "BTCUSD"}));
  EXPECT_EQ(some["count"], 3);
  // Only the settings are changed and the tool lists are not rebuilt, so the tool reads the
  // allowed symbols at call time.
  st.settings.allowed_symbols.clear();
  // Non-ASCII is escaped in the text the model reads.
  EXPECT_EQ(call_text("list_allowed_markets"),
            R"({"ok": true, "allowed_symbols": [], "count": 0, "message": "No markets configured. )"
            R"(Tell the user to add symbols in Settings \u2192 Markets."})");
  // Neither listing touched the terminal, because the markets come from the settings alone.
  EXPECT_THAT(terminal_functions(), IsEmpty());
}

TEST_F(MarketTools, OpenPositionsAreAllOrThoseOfOneSymbol) {
  // Positions are opened through the client directly, not through a tool, so only the listing tool
  // is under test.
  ASSERT_TRUE(client->place_market("EURUSD", "buy", 0.1).ok);
  ASSERT_TRUE(client->place_market("GBPJPY", "sell", 0.1).ok);
  EXPECT_EQ(call("list_open_positions")["positions"].size(), 2u);
  // An empty symbol acts as no filter and still gives both positions.
  EXPECT_EQ(call("list_open_positions", R"({"symbol": ""})")["positions"].size(), 2u);
  const Json one = call("list_open_positions", R"({"symbol": "GBPJPY"})");
  ASSERT_EQ(one["positions"].size(), 1u);
  EXPECT_EQ(one["positions"][0]["symbol"], "GBPJPY");
}

TEST_F(MarketTools, TechnicalAnalysisChecksTheSymbolExactlyReads250BarsAndMarksTheDesk) {
  // The symbol check is case-sensitive: "eurusd" is not "EURUSD". It refuses before any desk mark
  // or terminal read, as the two empty checks below show.
  EXPECT_EQ(call_text("analyze_symbol_technical", R"({"symbol": "eurusd"})"),
            R"({"ok": false, "error": "eurusd not in allowed markets"})");
  EXPECT_THAT(event_types(), IsEmpty());
  EXPECT_THAT(terminal_functions(), IsEmpty());

  const Json out = call("analyze_symbol_technical", R"({"symbol": "EURUSD"})");
  EXPECT_EQ(out["symbol"], "EURUSD");
  EXPECT_EQ(out["timeframe"], "H1");
  // One read with count 250 proves the bar count. Other terminal calls the tool makes are not
  // constrained here.
  EXPECT_EQ(count_calls("copy_rates_from_pos", 250), 1u);
  EXPECT_THAT(event_types(), ElementsAre("desk_status"));
  // The earlier event_types call found nothing, so this is the first event kept in last_events.
  EXPECT_EQ(last_events[0]["payload"]["consulted_technical"], true);
}

TEST_F(MarketTools, MultiTimeframeReads200BarsOfEachTimeframe) {
  const Json out = call("analyze_multi_timeframe", R"({"symbol": "GBPJPY"})");
  // Three reads of 200 bars each. Which timeframes they are is not checked.
  EXPECT_EQ(count_calls("copy_rates_from_pos", 200), 3u);
  EXPECT_TRUE(out.is_object());
  EXPECT_THAT(event_types(), ElementsAre("desk_status"));
  // The desk records the tool's own name in tools_used.
  EXPECT_TRUE(st.desk->tools_used.count("analyze_multi_timeframe"));
}

TEST_F(MarketTools, TheClockAndTheBlackoutMarkTheDeskOnceEach) {
  const Json clock_out = call("get_market_clock");
  // The manual clock is never advanced in this world, so the clock tool reports kNoon.
  EXPECT_EQ(clock_out["utc_now"], pyfmt::isoformat(kNoon));
  const Json verdict = call("check_news_blackout", R"({"symbol": "EURUSD"})");
  EXPECT_EQ(verdict["symbol"], "EURUSD");
  EXPECT_EQ(verdict["safe_to_trade"], true);
  // Each of the two calls broadcasts its own desk_status, so there are two.
  EXPECT_THAT(event_types(), ElementsAre("desk_status", "desk_status"));
}

TEST_F(MarketTools, UpcomingEventsNormaliseTheImpactEchoTheHoursAndAreAlwaysSafe) {
  // The wall time kNoon − 3h under a −05:00 offset is the instant kNoon + 2h. The last six
  // characters, the offset, are swapped for "-05:00" to express that.
  std::string date = pyfmt::isoformat(kNoon + std::chrono::hours{2} - std::chrono::hours{5});
  date.replace(date.size() - 6, 6, "-05:00");
  // This replaces the fixture's low-impact JPY week, so the only event is a high-impact USD one
  // two hours ahead.
  feed.set_week({200,
                 {},
                 Json::array({{{"title", "CPI"},
                               {"country", "USD"},
                               {"date", date},
                               {"impact", "High"},
                               {"forecast", ""},
                               {"previous", ""}}})
                     .dump()});
  // Hours of 500 pass through as given, and "  High " is trimmed and lower-cased.
  const Json out = call("get_upcoming_events", R"({"hours": 500, "impact": "  High "})");
  EXPECT_EQ(out["hours"], 500);
  EXPECT_EQ(out["impact"], "high");
  EXPECT_EQ(out["count"], 1);
  // Trading is still reported as safe here, even with a high-impact event two hours away.
  EXPECT_EQ(out["safe_to_trade"], true);
  EXPECT_EQ(out["utc_now"], pyfmt::isoformat(kNoon));
  // Collecting the keys in iteration order pins the order of the answer's members, not just which
  // members are present.
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("ok", "hours", "impact", "currency", "symbol", "count", "events",
                                "utc_now", "safe_to_trade"));
  // An unknown impact level falls back to "high".
  EXPECT_EQ(call("get_upcoming_events", R"({"impact": "urgent"})")["impact"], "high");
  EXPECT_EQ(call("get_upcoming_events", R"({"impact": "all", "currency": "JPY"})")["count"], 0);
}

// Adds a word-scoring memory store and a way to rebuild the tool lists after the test changes env.
class SymbolProfile : public MarketTools {
 protected:
  // A connected store without embeddings, so that it scores by words alone.
  void give_memory() {
    memory::MemoryStoreOptions o;
    // The co_return makes the lambda a coroutine, so the throw happens when the embedding is
    // awaited rather than when the lambda is called.
    o.embedder = [](std::string) -> asio::awaitable<std::vector<float>> {
      throw std::runtime_error("no embeddings in this test");
      co_return std::vector<float>{};
    };
    // The store shares the test's manual clock, so its timestamps stay at kNoon.
    o.clock = &clock;
    // The database lives in the fixture's temporary directory, which the ToolWorld destructor
    // removes.
    auto store = std::make_shared<memory::MemoryStore>(dir / "agent_memory.db", std::move(o));
    store->connect();
    // The store is placed in the state after the lists are built, so tools find it through
    // AppState at call time.
    st.memory = store;
  }
  // Tools are made from env only here and in the constructor. Tests that change env call this
  // before calling a tool.
  void rebuild() { lists = make_tool_lists(env); }
};

TEST_F(SymbolProfile, WithoutAStoreTheMemoriesMemberIsAbsent) {
  const Json out = call("inspect_symbol_profile", R"({"symbol": "XAUUSD"})");
  // With no search in env and no store, the member is left out altogether rather than given as
  // empty.
  EXPECT_FALSE(out.contains("retrieved_market_hours_memories"));
  EXPECT_THAT(event_types(), ElementsAre("desk_status"));
}

TEST_F(SymbolProfile, FindsMarketHoursMemoriesAndTakesAFailingSearchAsNone) {
  env.memory_search = memory_store_search();
  rebuild();
  give_memory();
  async::run_until_done(
      ioc,
      st.memory->remember("XAUUSD market hours: asset class metal, trades nearly 24h", "lesson"));
  async::run_until_done(ioc, st.memory->remember("User prefers small lots", "preference"));
  const Json found = call("inspect_symbol_profile", R"({"symbol": "XAUUSD"})");
  ASSERT_TRUE(found["retrieved_market_hours_memories"].is_array()) << found.dump();
  // Only the lesson shares words with the market-hours query. The preference memory is not
  // returned.
  ASSERT_EQ(found["retrieved_market_hours_memories"].size(), 1u) << found.dump();
  EXPECT_EQ(found["retrieved_market_hours_memories"][0]["kind"], "lesson");

  st.memory->close();  // its search now fails
  // With the store closed, the member is present but empty, unlike the no-store case where it is
  // absent.
  EXPECT_EQ(
      call("inspect_symbol_profile", R"({"symbol": "XAUUSD"})")["retrieved_market_hours_memories"],
      Json::array());
  EXPECT_THAT(event_types(), ElementsAre("desk_status", "desk_status"));
}

TEST_F(SymbolProfile, AsksForFourHitsAtTheStoresMinimumScore) {
  std::vector<std::string> asked;
  // A recording search replaces the store's, capturing the query text, top_k and min_score that
  // the tool asks for.
  env.memory_search = [&](AppState&, std::string query, int top_k,
                          double min_score) -> asio::awaitable<Json> {
    // float_repr renders 0.25 as "0.25", so the expected string below is exact.
    asked.push_back(query + "|" + std::to_string(top_k) + "|" + pyfmt::float_repr(min_score));
    co_return Json::array();
  };
  rebuild();
  give_memory();
  call("inspect_symbol_profile", R"({"symbol": "XAUUSD"})");
  // The tool asks for four hits at a minimum score of 0.25 for the words "market hours asset
  // class" plus the symbol.
  EXPECT_THAT(asked, ElementsAre("market hours asset class XAUUSD|4|0.25"));
}

TEST_F(SymbolProfile, ATerminalThatCannotBeMadeBecomesTheMetadataError) {
  // With no terminal client left in the state, the profile cannot reach a terminal.
  st.mt5.reset();
  // The symbol is not an allowed market, yet the answer is still an object that names it and
  // carries the unavailability text.
  const Json out = call("inspect_symbol_profile", R"({"symbol": "NOTALLOWED"})");
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["symbol"], "NOTALLOWED");
  EXPECT_THAT(out.dump(), ::testing::HasSubstr("MetaTrader 5 terminal interface unavailable"));
}

}  // namespace
}  // namespace selvarin::tools::testing
