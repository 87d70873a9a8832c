// Proposed orders judged against the simulated terminal: what is gathered, in
// which order, and that only an allowed decision reaches the terminal.
#include "engine/risk/order_eval.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/analysis/calendar.hpp"
#include "engine/mt5/client.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/terminal/simulated_terminal.hpp"

namespace selvarin::risk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace t = selvarin::terminal;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// 2023-11-14 12:00:00 UTC, a Tuesday: forex is open.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};
// The exact reason the evaluation gives when a stop loss is set but the symbol has no tick value;
// ElementsAre compares it whole, so any change to the wording breaks that test.
const std::string kNoTickValue =
    "Unable to estimate monetary risk \u2014 symbol tick value unavailable";

// Drives the awaitable on the given io_context until it finishes and returns its value, so each
// test body stays synchronous.
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> aw) {
  return selvarin::async::run_until_done(ioc, std::move(aw));
}

// Wraps an already-known verdict in an awaitable, so a BlackoutCheck can answer without waiting on
// anything.
asio::awaitable<Json> verdict_of(Json verdict) {
  co_return verdict;
}

// Ignores the minutes and answers the same flag for every symbol; since evaluate defaults to
// fixed_news(true), news blocks only when a test passes another check.
BlackoutCheck fixed_news(bool safe) {
  return [safe](std::string symbol, int) {
    return verdict_of({{"symbol", symbol}, {"safe_to_trade", safe}});
  };
}

// The catalogue plus a symbol whose tick value and size the terminal leaves out.
t::SimulatedTerminalOptions terminal_options() {
  // Recording is what lets functions() and the fixed-order test read terminal->calls().
  t::SimulatedTerminalOptions o;
  o.record_calls = true;
  // A copy of the first catalogue symbol, so NOTICK keeps its point and spread (the tick-value
  // test expects 1e-05 and 10) and loses only tick value and size.
  t::SymbolSpec bare = o.symbols.front();
  bare.name = "NOTICK";
  bare.tick_value.reset();
  bare.tick_size.reset();
  o.symbols.push_back(bare);
  return o;
}

class ProposedOrderTest : public ::testing::Test {
 protected:
  ProposedOrderTest()
      : terminal(std::make_shared<t::SimulatedTerminal>(clock, terminal_options())),
        client(std::make_shared<mt5::LiveMT5Client>(terminal)) {
    // Lists every symbol a test here evaluates; the failure test builds its own settings with
    // EURUSD alone.
    settings.allowed_symbols = {"EURUSD", "GBPJPY", "NOTICK", "NOQUOTE", "NOPE"};
    EXPECT_EQ(client->connect(1001, "demo-pass", "Selvarin-Demo")["ok"], true);
    // Clears the calls made while connecting, so the recorded list starts empty; the fixed-order
    // test expects exactly seven calls, beginning with account_info.
    terminal->clear_calls();
  }

  // The close of the newest M1 bar, as the evaluation sees it.
  double m1_close(const std::string& symbol = "EURUSD") {
    // Asks for the same two M1 bars the evaluation reads and takes the last, newest one; clearing
    // afterwards keeps this lookup out of the recorded calls.
    const double close = client->copy_rates(symbol, "M1", 2).back().close;
    terminal->clear_calls();
    return close;
  }

  // Uses the fixture's gate, settings and client, so a settings change made before the call
  // applies to it; news defaults to safe and side to buy.
  RiskDecision evaluate(const std::string& symbol, double volume, double sl, double tp,
                        BlackoutCheck news = fixed_news(true), const std::string& side = "buy") {
    return run(ioc, evaluate_proposed_order({.risk = gate,
                                             .settings = settings,
                                             .client = client,
                                             .symbol = symbol,
                                             .side = side,
                                             .volume = volume,
                                             .sl = sl,
                                             .tp = tp,
                                             .news = std::move(news)}));
  }

  // Names of the recorded terminal calls, in the order they were made.
  std::vector<std::string> functions() const {
    std::vector<std::string> out;
    for (const auto& c : terminal->calls()) out.push_back(c.function);
    return out;
  }

  asio::io_context ioc;
  // Must be declared before terminal and gate, because members are built in declaration order and
  // both are constructed from this clock.
  async::ManualClock clock{kNoon};
  std::shared_ptr<t::SimulatedTerminal> terminal;
  std::shared_ptr<mt5::LiveMT5Client> client;
  RiskGate gate{clock};
  AppSettings settings;
};

TEST_F(ProposedOrderTest, AllowsAnOrderWithinEveryLimit) {
  const double price = m1_close();
  // 20 points of stop at 1.0 per point on 0.1 lots: 20.0 of 10000.0 at risk.
  const RiskDecision d = evaluate("EURUSD", 0.1, price - 0.0020, price + 0.0040);
  // On failure, prints the reasons so the blocking rule can be seen.
  EXPECT_TRUE(d.allowed) << ::testing::PrintToString(d.reasons);
}

TEST_F(ProposedOrderTest, JudgesOnAccountTickDataSpreadAndTheNewestM1Close) {
  // The terminal reports a spread of 10 points for EURUSD, so a limit of 5 adds the spread reason.
  settings.risk.max_spread_points = 5;
  const double price = m1_close();
  // Measured from the M1 close a reward of 10 against a stop of 30 points is
  // 0.33; from the ask it would be less. 30 points on 0.5 lots is 150.0, 1.5 %.
  const RiskDecision d = evaluate("EURUSD", 0.5, price - 0.0030, price + 0.0010);
  // ElementsAre checks the order too: risk per trade first, then the ratio, then spread.
  EXPECT_THAT(d.reasons,
              ElementsAre("Estimated risk 1.50% exceeds max 1.0% per trade",
                          "Risk/reward 0.33 below minimum 1.5", "Spread 10 exceeds max 5 points"));
}

TEST_F(ProposedOrderTest, GathersInTheFixedOrder) {
  settings.risk.news_blackout_minutes = 45;
  // Filled in at the moment the news check runs, so it shows how many terminal calls came before
  // it.
  std::size_t calls_before_news = 0;
  std::string news_symbol;
  int news_minutes = 0;
  auto news = [&](std::string symbol, int minutes) {
    calls_before_news = terminal->calls().size();
    news_symbol = std::move(symbol);
    news_minutes = minutes;
    return verdict_of({{"safe_to_trade", true}});
  };
  // Only what was gathered is checked here, so stop and target are arbitrary prices and the
  // decision is discarded.
  evaluate("EURUSD", 0.1, 1.0, 1.2, news);

  EXPECT_THAT(functions(),
              ElementsAre("account_info", "positions_total", "symbol_select", "symbol_info",
                          "symbol_select", "symbol_info", "copy_rates_from_pos"));
  // Two calls before the check means news is consulted after account and positions but before any
  // symbol data.
  EXPECT_EQ(calls_before_news, 2u);  // after account and positions, before the symbol
  EXPECT_EQ(news_symbol, "EURUSD");
  EXPECT_EQ(news_minutes, 45);
  const auto& calls = terminal->calls();
  // The seventh call is the bar fetch; count 2 matches what m1_close asks for.
  EXPECT_EQ(calls[6].args["timeframe"], 1);
  EXPECT_EQ(calls[6].args["count"], 2);
}

TEST_F(ProposedOrderTest, BlocksWhenTheCalendarHasAHighImpactEventInTheWindow) {
  // mkdtemp rewrites the X's in place, so the template has to be a writable char array, not a
  // string literal.
  char tmpl[] = "/tmp/selvarin-order-eval-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // fetched_at equals the clock's time, so the cache counts as fresh; the single USD high-impact
  // event is ten minutes ahead.
  const Json cache = {{"fetched_at", pyfmt::isoformat(kNoon)},
                      {"source", "forexfactory"},
                      {"events",
                       {{{"title", "CPI m/m"},
                         {"country", "USD"},
                         {"impact", "high"},
                         {"forecast", "0.3%"},
                         {"previous", nullptr},
                         {"time", pyfmt::isoformat(kNoon + 10min)}}}}};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the calendar reads it.
  std::ofstream(dir / "calendar_cache.json") << cache.dump();
  analysis::FundamentalCalendar::Options options;
  options.clock = &clock;
  options.feed_origin = "http://127.0.0.1:9";  // never asked: the cache is fresh
  options.cache_path = dir / "calendar_cache.json";
  analysis::FundamentalCalendar calendar(std::move(options));
  // Captures the calendar by reference; it lives until the end of the test, after every evaluation
  // that uses it.
  BlackoutCheck news = [&calendar](std::string symbol, int minutes) {
    return calendar.check_blackout(std::move(symbol), minutes);
  };

  const double eurusd = m1_close();
  EXPECT_THAT(evaluate("EURUSD", 0.1, eurusd - 0.0020, eurusd + 0.0040, news).reasons,
              ElementsAre("High-impact news blackout active"));

  // The event is USD news only, and only within the settings' window.
  const double gbpjpy = m1_close("GBPJPY");
  EXPECT_THAT(evaluate("GBPJPY", 0.01, gbpjpy - 0.20, gbpjpy + 0.40, news).reasons,
              Not(Contains("High-impact news blackout active")));
  // The event is 10 minutes away, so a 5-minute window no longer reaches it and EURUSD is allowed.
  settings.risk.news_blackout_minutes = 5;
  EXPECT_TRUE(evaluate("EURUSD", 0.1, eurusd - 0.0020, eurusd + 0.0040, news).allowed);
  // Windows too long for the clock's nanoseconds block as forever, never wrap.
  for (const std::int64_t minutes : {std::int64_t{153'722'868}, std::int64_t{1} << 40,
                                     std::numeric_limits<std::int64_t>::max()}) {
    settings.risk.news_blackout_minutes = minutes;
    EXPECT_THAT(evaluate("EURUSD", 0.1, eurusd - 0.0020, eurusd + 0.0040, news).reasons,
                ElementsAre("High-impact news blackout active"))
        << minutes;
  }
  fs::remove_all(dir);
}

TEST_F(ProposedOrderTest, CountsPositionsOfEverySymbolAndOrigin) {
  // One position on another symbol with its own comment, one on EURUSD, so reaching the limit of 2
  // shows that both are counted.
  ASSERT_TRUE(client->place_market("GBPJPY", "buy", 0.01, 0.0, 0.0, 20, "by hand", 0).ok);
  ASSERT_TRUE(client->place_market("EURUSD", "sell", 0.01).ok);
  settings.risk.max_open_positions = 2;
  const double price = m1_close();
  EXPECT_THAT(evaluate("EURUSD", 0.1, price - 0.0020, price + 0.0040).reasons,
              ElementsAre("Open positions 2 at max 2"));
}

TEST_F(ProposedOrderTest, MissingTickValueBlocksAStopLossOrder) {
  const auto meta = symbol_risk_meta(*client, "NOTICK");
  ASSERT_TRUE(meta);
  // Compares the dumped text, which fixes key order and shows missing tick data as null rather
  // than 0.
  EXPECT_EQ(meta->to_dict().dump(),
            R"({"tick_value":null,"tick_size":null,"point":1e-05,"spread":10})");
  const double price = m1_close("NOTICK");
  // Only the tick-value reason appears; with a price at hand, no other rule objects to this stop
  // and target.
  EXPECT_THAT(evaluate("NOTICK", 0.1, price - 0.0020, price + 0.0040).reasons,
              ElementsAre(kNoTickValue));
}

TEST_F(ProposedOrderTest, NoBarsMeansNoPriceSoThePriceRulesAreSkipped) {
  // With no bars there is no price, so risk, ratio and other price-based rules are not applied to
  // 1.0 lot.
  EXPECT_EQ(live_price(*client, "NOQUOTE"), std::nullopt);
  // Far too much risk and a poor ratio, neither of which can be judged without a price.
  EXPECT_TRUE(evaluate("NOQUOTE", 1.0, 0.5, 0.6).allowed);
}

TEST_F(ProposedOrderTest, UnselectableSymbolLeavesTickDataSpreadAndPriceNull) {
  EXPECT_EQ(symbol_risk_meta(*client, "NOPE"), std::nullopt);
  EXPECT_EQ(live_price(*client, "NOPE"), std::nullopt);
  // A spread of 0 would fail a limit below it; an unknown spread is not judged.
  settings.risk.max_spread_points = -1;
  EXPECT_TRUE(evaluate("NOPE", 1.0, 0.5, 0.6).allowed);
}

TEST_F(ProposedOrderTest, CalendarVerdictThatIsNotSafeBlocks) {
  for (const Json& verdict :
       {Json{{"safe_to_trade", false}}, Json{{"safe_to_trade", nullptr}}, Json::object(), Json()}) {
    SCOPED_TRACE(verdict.dump());
    auto news = [verdict](const std::string&, int) { return verdict_of(verdict); };
    const double price = m1_close();
    EXPECT_THAT(evaluate("EURUSD", 0.1, price - 0.0020, price + 0.0040, news).reasons,
                ElementsAre("High-impact news blackout active"));
  }
}

// ---- only an allowed decision reaches the terminal ---------------------------------

TEST_F(ProposedOrderTest, RefusedOrderNeverReachesTheTerminal) {
  const double price = m1_close();
  // Engaged before the loop, so both cases are refused by the kill switch, and the second also
  // lacks a stop.
  gate.engage_kill_switch();
  const std::vector<std::pair<double, std::string>> refusals{
      {price - 0.0020, "Kill switch engaged"},  // a sound order, but the switch is on
      {0.0, "Stop loss required"},
  };
  for (const auto& [sl, reason] : refusals) {
    SCOPED_TRACE(reason);
    const RiskDecision d = evaluate("EURUSD", 0.1, sl, price + 0.0040);
    // Contains, not ElementsAre, because the no-stop case carries the kill-switch reason as well.
    EXPECT_THAT(d.reasons, Contains(reason));
    // Clearing right before wrap_execution makes the IsEmpty check prove that the placing lambda
    // never ran.
    terminal->clear_calls();
    // `sl = sl`: clang before 16 (clang-tidy's parser) cannot capture a structured binding.
    const ExecutionOutcome out = gate.wrap_execution(
        d, [&, sl = sl] { return client->place_market("EURUSD", "buy", 0.1, sl); });
    EXPECT_THAT(functions(), IsEmpty());
    EXPECT_FALSE(out.result);
    const Json dict = out.to_dict();
    std::vector<std::string> keys;
    for (const auto& [k, v] : dict.items()) keys.push_back(k);
    // A refused outcome holds no result key: just ok, blocked and risk, in that order.
    EXPECT_THAT(keys, ElementsAre("ok", "blocked", "risk"));
  }
  // Neither refusal opened a position.
  EXPECT_THAT(client->positions(), IsEmpty());
}

TEST_F(ProposedOrderTest, AllowedOrderIsSentOnceAndTheOutcomeCarriesTheResult) {
  const double price = m1_close();
  const double sl = price - 0.0020, tp = price + 0.0040;
  const RiskDecision d = evaluate("EURUSD", 0.1, sl, tp);
  ASSERT_TRUE(d.allowed);
  // Clears the evaluation's reads, so only the execution's calls are counted.
  terminal->clear_calls();
  const ExecutionOutcome out =
      gate.wrap_execution(d, [&] { return client->place_market("EURUSD", "buy", 0.1, sl, tp); });
  const auto calls = functions();
  // Exactly one order_send: an allowed decision sends the order once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "order_send"), 1);
  const Json dict = out.to_dict();
  EXPECT_EQ(dict["ok"], true);
  EXPECT_EQ(dict["blocked"], false);
  // The outcome carries the whole decision it was run under.
  EXPECT_EQ(dict["risk"], d.to_dict());
  EXPECT_EQ(dict["result"]["retcode"], 10009);
  EXPECT_EQ(client->positions().size(), 1u);
}

// ---- failures while gathering -----------------------------------------------------

// A terminal layer that fails at one step.
class FailingClient : public mt5::MT5Client {
 public:
  // Names the single step that throws; "none" matches no step, so nothing but copy_rates fails.
  explicit FailingClient(std::string failing) : failing_(std::move(failing)) {}
  mt5::ConnectResult connect(std::optional<std::int64_t>, const std::string&, const std::string&,
                             const std::string&) override {
    return {};
  }
  void disconnect() override {}
  // When this step does not fail it gives an equity of 1000.0, enough for the evaluation to go on.
  std::optional<mt5::AccountSnapshot> account_info() override {
    fail("account_info");
    mt5::AccountSnapshot account;
    account.equity = 1000.0;
    return account;
  }
  Json terminal_info() override { return {}; }
  std::vector<mt5::SymbolInfo> symbols(const std::string&) override { return {}; }
  std::optional<mt5::SymbolInfo> ensure_symbol(const std::string&) override {
    fail("ensure_symbol");
    return std::nullopt;
  }
  std::vector<mt5::RateBar> copy_rates(const std::string&, const std::string&, int) override {
    // Throws whatever failing_ holds, so the price is never available from this client.
    throw std::runtime_error("copy_rates failed");
  }
  std::vector<mt5::Position> positions(const std::optional<std::string>&) override {
    fail("positions");
    return {};
  }
  Json order_check(const Json&) override { return {}; }
  mt5::OrderResult order_send(const Json&) override { return {}; }
  mt5::OrderResult place_market(const std::string&, const std::string&, double, double, double, int,
                                const std::string&, std::int64_t) override {
    return {};
  }
  mt5::OrderResult close_position(std::int64_t, int) override { return {}; }
  mt5::OrderResult modify_sl_tp(std::int64_t, double, double) override { return {}; }

 private:
  void fail(const std::string& step) {
    if (step == failing_) throw std::runtime_error(step + " failed");
  }
  std::string failing_;
};

TEST(ProposedOrderFailures, TerminalErrorsPassToTheCallerExceptForThePrice) {
  asio::io_context ioc;
  // A default gate, built without the fixture's manual clock.
  RiskGate gate;
  AppSettings settings;
  settings.allowed_symbols = {"EURUSD"};
  auto evaluate = [&](const std::string& failing) {
    return run(ioc, evaluate_proposed_order({.risk = gate,
                                             .settings = settings,
                                             .client = std::make_shared<FailingClient>(failing),
                                             .symbol = "EURUSD",
                                             .side = "buy",
                                             .volume = 0.1,
                                             .sl = 1.0,
                                             .tp = 1.2,
                                             .news = fixed_news(true)}));
  };
  for (const char* step : {"account_info", "positions", "ensure_symbol"}) {
    SCOPED_TRACE(step);
    // A failure in account, positions or symbol data reaches the caller as the exception itself.
    EXPECT_THROW(evaluate(step), std::runtime_error);
  }
  // copy_rates always fails here: the price is simply missing.
  EXPECT_TRUE(evaluate("none").allowed);
}

}  // namespace
}  // namespace selvarin::risk
