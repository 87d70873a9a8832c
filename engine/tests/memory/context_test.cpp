// The context pack as a golden text: a full state, and every fallback.
#include "engine/memory/context.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/memory/store.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/fakes/calendar/fake_feed_server.hpp"

namespace selvarin::memory {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Monday 2025-03-03 12:00:00 UTC: London and New York open.
const async::TimePoint kNow{seconds{1741003200}};

// Terminal double for the pack: account_info and positions both count calls in reads so a test can
// prove the terminal was never read; positions throws while fail is set; every other call returns
// an empty value.
class FakeTerminal : public mt5::MT5Client {
 public:
  // Returned as is by account_info; left empty, it stands for a connected terminal with no account
  // record.
  std::optional<mt5::AccountSnapshot> account;
  std::vector<mt5::Position> open;
  // When true, positions throws, which stands for a terminal lost in the middle of a read.
  bool fail = false;
  int reads = 0;

  mt5::ConnectResult connect(std::optional<std::int64_t>, const std::string&, const std::string&,
                             const std::string&) override {
    return {};
  }
  void disconnect() override {}
  std::optional<mt5::AccountSnapshot> account_info() override {
    ++reads;
    return account;
  }
  Json terminal_info() override { return {}; }
  std::vector<mt5::SymbolInfo> symbols(const std::string&) override { return {}; }
  std::optional<mt5::SymbolInfo> ensure_symbol(const std::string&) override { return {}; }
  std::vector<mt5::RateBar> copy_rates(const std::string&, const std::string&, int) override {
    return {};
  }
  std::vector<mt5::Position> positions(const std::optional<std::string>&) override {
    ++reads;
    if (fail) throw std::runtime_error("terminal went away");
    return open;
  }
  Json order_check(const Json&) override { return {}; }
  mt5::OrderResult order_send(const Json&) override { return {}; }
  mt5::OrderResult place_market(const std::string&, const std::string&, double, double, double, int,
                                const std::string&, std::int64_t) override {
    return {};
  }
  mt5::OrderResult close_position(std::int64_t, int) override { return {}; }
  mt5::OrderResult modify_sl_tp(std::int64_t, double, double) override { return {}; }
};

// Builds one calendar feed entry whose date names the same instant as t, written with a -05:00
// offset instead of UTC.
Json feed_item(const std::string& title, const std::string& country, const std::string& impact,
               async::TimePoint t) {
  // Shifting by five hours first keeps the instant unchanged once the offset is relabelled: kNow +
  // 30m (12:30 UTC) becomes "2025-03-03T07:30:00+00:00", then "2025-03-03T07:30:00-05:00".
  std::string date = pyfmt::isoformat(t - hours{5});
  // Overwrites the last six characters, which must be the "+00:00" suffix isoformat gives for a
  // UTC time.
  date.replace(date.size() - 6, 6, "-05:00");
  return {{"title", title}, {"country", country}, {"date", date}, {"impact", impact}};
}

// The policy block that closes every pack, after the memories section.
const char* const kPolicy =
    "## Memory policy\n"
    "- Use remember_memory for durable preferences, lessons, and trade notes the user wants "
    "kept.\n"
    "- Use recall_memories before repeating past advice or when the user refers to prior "
    "decisions.\n"
    "- Use list_allowed_markets for the tradable symbol list; never ask the user to restate it.";

class ContextPackTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not list order, so io and clock already exist when
  // gate and feed are given them.
  ContextPackTest() : clock(kNow), gate(clock), feed(io) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/selvarin-context-XXXXXX";
    dir = ::mkdtemp(tmpl);
    analysis::FundamentalCalendar::Options options;
    options.clock = &clock;
    options.feed_origin = feed.origin();
    // The calendar cache goes into the temporary directory so the destructor removes it too.
    options.cache_path = dir / "calendar_cache.json";
    calendar = std::make_unique<analysis::FundamentalCalendar>(options);
    // The state only points at gate; the fixture owns it and keeps it alive for every pack.
    state.risk = &gate;
  }
  ~ContextPackTest() override {
    // Closes the store's database connection before the directory holding its file is deleted.
    if (state.memory) state.memory->close();
    fs::remove_all(dir);
  }

  void with_store() {
    MemoryStoreOptions options;
    options.clock = &store_clock;
    // Every embedding fails, so memories are stored without vectors and searches score them by
    // words alone; co_return is there only to make the lambda a coroutine.
    options.embedder = [](std::string) -> asio::awaitable<std::vector<float>> {
      throw std::runtime_error("offline");
      co_return std::vector<float>{};
    };
    state.memory = std::make_shared<MemoryStore>(dir / "agent_memory.db", options);
    state.memory->connect();
  }
  void remember(const std::string& content, const std::string& kind) {
    // One second per memory gives each a distinct timestamp, so the newest-first order of the
    // recent list is fixed.
    store_clock.advance(seconds(1));
    async::run_until_done(io, state.memory->remember(content, kind));
  }
  // A calendar_available of false passes no calendar, which exercises the "(calendar unavailable)"
  // line.
  std::string pack(std::string query = "", bool calendar_available = true) {
    ContextPackSources sources;
    sources.calendar = calendar_available ? calendar.get() : nullptr;
    // The pack reads the time from sources.now, so the time and session lines are the same on
    // every run.
    sources.now = kNow;
    return async::run_until_done(io, build_context_pack(state, std::move(query), sources));
  }

  asio::io_context io;
  async::ManualClock clock;
  // Kept apart from clock, so writing memories never moves the calendar's notion of now.
  async::ManualClock store_clock;  // apart, so that writing memories moves no calendar time
  risk::RiskGate gate;
  testing::FakeCalendarFeed feed;
  std::unique_ptr<analysis::FundamentalCalendar> calendar;
  fs::path dir;
  AppState state;
};

TEST_F(ContextPackTest, FullState) {
  state.settings.approval_mode = ApprovalMode::autonomous;
  state.settings.allowed_symbols = {"EURUSD", "BTCUSD"};
  state.settings.risk.max_lot = 0.5;
  state.settings.risk.max_open_positions = 3;
  state.settings.active_strategy_id = "breakout";

  auto terminal = std::make_shared<FakeTerminal>();
  // Only a terminal marked connected is read; TerminalLinesAndUnknownStrategy checks the
  // unconnected case.
  terminal->connected = true;
  mt5::AccountSnapshot account;
  account.login = 5001234;
  account.equity = 10234.5;
  account.balance = 10000;
  // The expected text shows this as margin_free=9876.56, with two decimals.
  account.free_margin = 9876.555;
  account.leverage = 100;
  terminal->account = account;
  // Default positions are enough, since the pack reports only their count: "2 open".
  terminal->open.resize(2);
  state.mt5 = terminal;

  Json week = Json::array();
  // Seven high-impact events, 30 minutes apart from kNow + 30m, alternating USD (odd i) and EUR
  // (even i); the header counts all seven, but only the first five are listed.
  for (int i = 1; i <= 7; ++i)
    week.push_back(feed_item("Event " + std::to_string(i), i % 2 ? "USD" : "EUR", "High",
                             kNow + minutes(30 * i)));
  // Medium impact, so it is left out of the high-impact count and the list.
  week.push_back(feed_item("Minor", "USD", "Medium", kNow + hours(1)));
  feed.set_week(testing::FeedReply{200, {}, week.dump()});

  with_store();
  // Without vectors, the scores in expected fit 0.2 + 0.6 × shared query words: the lesson shares
  // eurusd and london (two of three, 0.6), the gameplan shares gameplan (one of three, 0.4), and
  // the preference shares none.
  remember("Avoid EURUSD during the London open", "lesson");
  remember("User prefers small lots", "preference");
  remember("Thursday gameplan: fade the Asian range", "gameplan");

  const std::string expected =
      std::string(
          "## Runtime context (authoritative — prefer over guesses)\n"
          "- Approval mode: autonomous\n"
          "- Allowed symbols: EURUSD, BTCUSD\n"
          "- Risk: max_lot=0.5, max_positions=3, max_daily_loss_pct=3.0, "
          "max_risk_per_trade_pct=1.0, "
          "news_blackout_min=30, require_sl=True\n"
          "- Kill switch: False\n"
          "- Account: login=5001234 equity=10234.50 balance=10000.00 margin_free=9876.56 "
          "leverage=100\n"
          "- Positions: 2 open\n"
          "\n"
          "## Time & sessions (authoritative clock — do not invent the time)\n"
          "- UTC now: 2025-03-03T12:00:00+00:00\n"
          "- Weekday: Monday | forex_market_open=True | crypto_market_open=True\n"
          "- Open FX sessions: london, new_york\n"
          "- Overlaps: london_new_york\n"
          "- Tradable now: EURUSD, BTCUSD\n"
          "- Paused now: none\n"
          "- forex_market_open=false does NOT pause crypto. Trade suitable symbols only after "
          "classify/research.\n"
          "- Heuristic hours are provisional. Use inspect_symbol_profile + "
          "run_market_hours_researcher when unsure.\n"
          "- Use hibernate_trading_session to sleep until a better window instead of empty ticks.\n"
          "\n"
          "## Economic calendar (next 24h high-impact: 7)\n"
          "- USD high — Event 1 (in 30m)\n"
          "- EUR high — Event 2 (in 60m)\n"
          "- USD high — Event 3 (in 90m)\n"
          "- EUR high — Event 4 (in 120m)\n"
          "- USD high — Event 5 (in 150m)\n"
          "- Use get_upcoming_events / check_news_blackout before entries; respect news blackout.\n"
          "\n"
          "## Active strategy\n"
          "Breakout / range expansion [breakout]\n"
          "Description: Trade breaks of session or swing ranges with ATR expansion confirmation.\n"
          "Rules:\n"
          "Follow breakout rules strictly:\n"
          "1. Identify clear session_high / session_low or recent swing range from TA tools.\n"
          "2. Enter only after a close beyond the level (not a wick-only pierce), in breakout "
          "direction.\n"
          "3. Prefer breakouts when ATR is expanding vs prior bars and MTF trend agrees.\n"
          "4. Stop back inside the broken range; target = range height projected (1R minimum).\n"
          "5. Avoid breakouts inside news blackout windows.\n"
          "6. If price re-enters the range quickly, treat as failed breakout and exit.\n"
          "\n"
          "## Retrieved memories (RAG)\n"
          "Prefer these when relevant; do not invent conflicting user preferences.\n"
          "- [lesson] (score=0.6) Avoid EURUSD during the London open\n"
          "- [gameplan] (score=0.4) Thursday gameplan: fade the Asian range\n"
          "\n") +
      kPolicy;
  // The whole pack must match the golden text exactly, character for character.
  EXPECT_EQ(pack("eurusd london gameplan"), expected);

  // A query that matches nothing, and a blank one, list the recent memories
  // without scores, newest first.
  const std::string recent =
      "Prefer these when relevant; do not invent conflicting user preferences.\n"
      "- [gameplan] Thursday gameplan: fade the Asian range\n"
      "- [preference] User prefers small lots\n"
      "- [lesson] Avoid EURUSD during the London open\n\n## Memory policy";
  // A query that shares no word with any memory falls back to the recent list, unscored and newest
  // first.
  EXPECT_NE(pack("zzz qqq").find(recent), std::string::npos);
  EXPECT_NE(pack("   ").find(recent), std::string::npos);
}

TEST_F(ContextPackTest, FallbacksWhenNothingIsAvailable) {
  // With no symbols configured, the pack prints the configure hint and "Tradable now: none".
  state.settings.allowed_symbols = {};
  gate.engage_kill_switch();
  // This empty week is only seen by the later pack() call, because the golden pack below runs
  // without a calendar.
  feed.set_week(testing::FeedReply{200, {}, "[]"});

  // Everything not set here comes from defaults: approval confirm, max_lot 1.0, max_positions 5,
  // no terminal, no strategy and no memory store.
  const std::string expected =
      std::string(
          "## Runtime context (authoritative — prefer over guesses)\n"
          "- Approval mode: confirm\n"
          "- Allowed symbols: (none — tell user to configure Settings → Markets; do not invent "
          "symbols)\n"
          "- Risk: max_lot=1.0, max_positions=5, max_daily_loss_pct=3.0, "
          "max_risk_per_trade_pct=1.0, "
          "news_blackout_min=30, require_sl=True\n"
          "- Kill switch: True\n"
          "- Account: MT5 disconnected\n"
          "- Positions: unknown\n"
          "\n"
          "## Time & sessions (authoritative clock — do not invent the time)\n"
          "- UTC now: 2025-03-03T12:00:00+00:00\n"
          "- Weekday: Monday | forex_market_open=True | crypto_market_open=True\n"
          "- Open FX sessions: london, new_york\n"
          "- Overlaps: london_new_york\n"
          "- Tradable now: none\n"
          "- Paused now: none\n"
          "- forex_market_open=false does NOT pause crypto. Trade suitable symbols only after "
          "classify/research.\n"
          "- Heuristic hours are provisional. Use inspect_symbol_profile + "
          "run_market_hours_researcher when unsure.\n"
          "- Use hibernate_trading_session to sleep until a better window instead of empty ticks.\n"
          "\n"
          "## Economic calendar (next 24h high-impact: 0)\n"
          "- (calendar unavailable)\n"
          "- Use get_upcoming_events / check_news_blackout before entries; respect news blackout.\n"
          "\n"
          "## Active strategy\n"
          "Discretionary (no fixed strategy).\n"
          "\n"
          "## Retrieved memories (RAG)\n"
          "Prefer these when relevant; do not invent conflicting user preferences.\n"
          "- (none retrieved)\n"
          "\n") +
      kPolicy;
  EXPECT_EQ(pack("anything", false), expected);

  // An empty calendar week, and a store whose search fails.
  std::string text = pack();
  // With the calendar present but its week empty, the pack says there are no events rather than
  // that the calendar is unavailable.
  EXPECT_NE(text.find("(next 24h high-impact: 0)\n- No high-impact events in the next 24h\n"),
            std::string::npos);
  with_store();
  remember("kept", "note");
  // A search on a closed store throws; the pack must swallow this and show "(none retrieved)"
  // instead of failing.
  state.memory->close();  // searching it now fails
  EXPECT_NE(pack("kept").find("- (none retrieved)"), std::string::npos);
}

// What the store accepted, later turns see whole. Memories written before their
// content was limited (five of 400 KB) must not reach every model call whole:
// they are cut to the same limit, and the pack stays small.
TEST_F(ContextPackTest, AMemoryIsSeenAsWholeAsTheStoreTookIt) {
  // Rows go straight into the table, bypassing remember and its length limit, to stand for
  // memories written before the limit existed.
  with_store();
  for (int i = 0; i < 5; ++i) {
    state.memory->conn().execute(
        "INSERT INTO memories (id, kind, content, metadata, embedding, created_at, updated_at) "
        "VALUES (?, 'lesson', ?, '{}', NULL, ?, ?)",
        {"m" + std::to_string(i), std::string(400'000, static_cast<char>('a' + i)),
         "1969-01-0" + std::to_string(i + 1) + "T00:00:00+00:00",
         "1969-01-0" + std::to_string(i + 1) + "T00:00:00+00:00"});
  }
  // A memory the store accepts at the limit, MEMORY_MAX_CHARS - 1 letters plus a non-ASCII tail,
  // must come back whole in the recent list.
  const std::string longest = std::string(MEMORY_MAX_CHARS - 1, 'z') + "\xc3\xa9";
  remember(longest, "preference");
  const std::string text = pack();
  // Five rows of 400,000 bytes each still leave the pack under 16 KiB, so each listed row must be
  // cut.
  EXPECT_LT(text.size(), 16u * 1024u);
  EXPECT_NE(text.find("\n- [preference] " + longest + "\n"), std::string::npos);
  // The 'e' row (i = 4, the latest-dated of the five inserted) is expected as MEMORY_MAX_CHARS - 1
  // letters followed by an escaped marker.
  const std::string cut = "- [lesson] " + std::string(MEMORY_MAX_CHARS - 1, 'e') + "\xe2\x80\xa6\n";
  EXPECT_NE(text.find("\n" + cut), std::string::npos);
}

TEST_F(ContextPackTest, TerminalLinesAndUnknownStrategy) {
  // An id that names no strategy falls back to the Discretionary line, checked below.
  state.settings.active_strategy_id = "not-a-strategy";
  auto terminal = std::make_shared<FakeTerminal>();
  terminal->open.resize(1);
  // The terminal is held but not marked connected, so neither account_info nor positions may be
  // called.
  state.mt5 = terminal;  // held but not connected: never read
  EXPECT_NE(pack().find("- Account: MT5 disconnected\n- Positions: unknown"), std::string::npos);
  EXPECT_EQ(terminal->reads, 0);

  // Connected but with no account record: the account line still says disconnected, while the
  // positions are read ("1 open").
  terminal->connected = true;  // connected, but no account record
  EXPECT_NE(pack().find("- Account: MT5 disconnected\n- Positions: 1 open"), std::string::npos);
  // A throwing positions read yields "Positions: unknown", and the pack is still built.
  terminal->fail = true;
  EXPECT_NE(pack().find("- Account: MT5 disconnected\n- Positions: unknown"), std::string::npos);
  EXPECT_NE(pack().find("## Active strategy\nDiscretionary (no fixed strategy).\n"),
            std::string::npos);
  // With no client at all, building the pack must leave state.mt5 null rather than creating a
  // terminal.
  state.mt5 = nullptr;
  pack();
  EXPECT_EQ(state.mt5, nullptr);  // the pack never makes a client
}

}  // namespace
}  // namespace selvarin::memory
