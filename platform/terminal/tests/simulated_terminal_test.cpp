// The simulated terminal as a broker: accounts, orders, positions and what it keeps.
#include "platform/terminal/simulated_terminal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/terminal/constants.hpp"
#include "platform/terminal/price_path.hpp"
#include "selvarin_test_paths.hpp"

namespace selvarin::terminal {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Noon on a Wednesday and noon on a Saturday, UTC. Forex and gold trade on the first and are
// closed on the second, while BTCUSD fills on both. The kept-file names in the unreadable-state
// test carry the Wednesday stamp because that clock never advances.
const async::TimePoint kWednesday = sys_days{2024y / 3 / 6} + 12h;
const async::TimePoint kSaturday = sys_days{2024y / 3 / 9} + 12h;
// The demo account used throughout. kLogin + 1 opens a second, separate account.
constexpr std::int64_t kLogin = 51234567;
constexpr const char* kPassword = "s3cret-Pa55";
// Money per price unit and lot, as the terminal derives it from tick value and size.
const double kEurUsdValue = 1.0 / 0.00001;
// One price unit per lot is worth 100 on gold and 100,000 on EURUSD. For example, a 1.0 move on
// 0.1 lots of gold is 1.0 * 100 * 0.1 = 10.00, and two pips (0.0002) on one lot of EURUSD is
// 20.00.
const double kGoldValue = 1.0 / 0.01;

// Builds a TRADE_ACTION_DEAL request. An sl or tp of 0.0 means no stop or no target. Setting
// "position" on the result turns it into a close of that ticket. Filling defaults to
// immediate-or-cancel, and the failure table shows that a symbol refuses modes it does not offer.
Json market_order(const std::string& symbol, int type, double volume, double price, double sl = 0.0,
                  double tp = 0.0, int filling = ORDER_FILLING_IOC) {
  return Json{{"action", TRADE_ACTION_DEAL},
              {"symbol", symbol},
              {"volume", volume},
              {"type", type},
              {"price", price},
              {"sl", sl},
              {"tp", tp},
              {"deviation", 20},
              {"magic", 260718},
              {"comment", "test"},
              {"type_time", ORDER_TIME_GTC},
              {"type_filling", filling}};
}

// Each test gets a fresh ManualClock and a fresh SimulatedTerminal bound to it. Time moves only
// when the test calls clock.advance, and ticks read afterwards reflect the new time.
class SimTerminal : public ::testing::Test {
 protected:
  // The start defaults to kWednesday; SimTerminalWeekend passes kSaturday instead.
  explicit SimTerminal(async::TimePoint start = kWednesday) : clock(start) {}

  // The first login with a password opens a 10,000 USD demo account. ASSERT stops the test if that
  // fails.
  void SetUp() override {
    ASSERT_TRUE(terminal->initialize({.login = kLogin, .password = kPassword}));
  }

  // Dereferences without a check, so it only works while the terminal is connected.
  Tick tick(const std::string& symbol) { return *terminal->symbol_info_tick(symbol); }

  // Fills at the current ask. BTCUSD is sent as fill-or-kill, and every other symbol as
  // immediate-or-cancel.
  OrderSendResult buy(const std::string& symbol, double volume, double sl = 0.0, double tp = 0.0) {
    return *terminal->order_send(
        market_order(symbol, ORDER_TYPE_BUY, volume, tick(symbol).ask, sl, tp,
                     symbol == "BTCUSD" ? ORDER_FILLING_FOK : ORDER_FILLING_IOC));
  }

  // An empty filter lists every position of the current account.
  std::vector<TradePosition> positions() { return *terminal->positions_get({}); }

  async::ManualClock clock;
  // Declared after clock, so clock is already built when this initializer hands it to the
  // terminal.
  std::unique_ptr<SimulatedTerminal> terminal = std::make_unique<SimulatedTerminal>(clock);
};

TEST_F(SimTerminal, BuyThenPriceMoveChangesProfitAndEquityByTickValue) {
  const AccountInfo start = *terminal->account_info();
  EXPECT_EQ(start.balance, 10000.0);
  EXPECT_EQ(start.trade_mode, ACCOUNT_TRADE_MODE_DEMO);
  EXPECT_EQ(start.currency, "USD");

  // Right after the fill, the floating profit is the spread paid. For example, a spread of 0.00002
  // is -2 ticks * 0.5 lots * 1.0 = -1.00.
  const Tick t0 = tick("EURUSD");
  const auto fill = buy("EURUSD", 0.5);
  ASSERT_EQ(fill.retcode, TRADE_RETCODE_DONE);
  EXPECT_EQ(fill.price, t0.ask);
  EXPECT_EQ(fill.volume, 0.5);  // in full, never in part
  const double tick_size = 0.00001, tick_value = 1.0;
  const double opened_profit = positions().at(0).profit;
  EXPECT_NEAR(opened_profit, 0.5 * (t0.bid - t0.ask) / tick_size * tick_value, 0.005);

  // Three hours later the bid has moved. The profit changes by volume times that move in ticks,
  // within about a cent.
  clock.advance(3h);
  const Tick t1 = tick("EURUSD");
  ASSERT_NE(t1.bid, t0.bid);
  const TradePosition p = positions().at(0);
  EXPECT_EQ(p.price_current, t1.bid);
  EXPECT_NEAR(p.profit - opened_profit, 0.5 * (t1.bid - t0.bid) / tick_size * tick_value, 0.011);

  const AccountInfo a = *terminal->account_info();
  EXPECT_EQ(a.balance, 10000.0);
  EXPECT_DOUBLE_EQ(a.profit, p.profit);
  EXPECT_DOUBLE_EQ(a.equity, 10000.0 + p.profit);
  // Margin is 0.5 lots * 100,000 units * the opening ask / 100. For example, an ask of 1.08 gives
  // 540.00. The margin stays at the opening price even after the price moves.
  EXPECT_NEAR(a.margin, 0.5 * 100000 * t0.ask / 100, 0.005);  // leverage 1:100
  EXPECT_NEAR(a.margin_free, a.equity - a.margin, 1e-9);

  // Closing realises the floating profit into the balance.
  Json close = market_order("EURUSD", ORDER_TYPE_SELL, 0.5, t1.bid);
  // A sell of the same volume carrying the buy's ticket closes that position at the bid instead of
  // opening a short.
  close["position"] = p.ticket;
  const auto closed = *terminal->order_send(close);
  ASSERT_EQ(closed.retcode, TRADE_RETCODE_DONE);
  EXPECT_EQ(closed.price, t1.bid);
  EXPECT_TRUE(positions().empty());
  const AccountInfo after = *terminal->account_info();
  // The balance takes in exactly the floating profit last read, and the margin drops to zero.
  EXPECT_DOUBLE_EQ(after.balance, 10000.0 + p.profit);
  EXPECT_EQ(after.margin, 0.0);
}

TEST_F(SimTerminal, StopLossClosesThePositionWhenThePathCrossesIt) {
  // Runs both directions on the same terminal. A buy closes at the bid, so its stop sits below the
  // bid. A sell closes at the ask, so its stop sits above the ask.
  for (bool sell : {false, true}) {
    SCOPED_TRACE(sell ? "sell" : "buy");
    const Tick t0 = tick("EURUSD");
    // A stop two pips away: the path reaches it within hours.
    const double sl = sell ? t0.ask + 0.0002 : t0.bid - 0.0002;
    Json order = market_order("EURUSD", sell ? ORDER_TYPE_SELL : ORDER_TYPE_BUY, 1.0,
                              sell ? t0.bid : t0.ask, sl);
    const auto fill = *terminal->order_send(order);
    ASSERT_EQ(fill.retcode, TRADE_RETCODE_DONE);
    // Read after the fill, so on the sell pass this balance already includes the buy pass's loss.
    const double balance = terminal->account_info()->balance;

    bool closed = false;
    // Steps one minute at a time, for at most a day. While the position is open, the closing price
    // must not yet have crossed the stop.
    for (int minute = 1; minute <= 24 * 60 && !closed; ++minute) {
      clock.advance(1min);
      closed = positions().empty();
      if (!closed) {
        // Still open: the price it closes at has not reached the stop.
        const Tick t = tick("EURUSD");
        EXPECT_TRUE(sell ? t.ask < sl : t.bid > sl);
      }
    }
    ASSERT_TRUE(closed);
    // The loss is taken at the stop itself, not at the first tick past it. For example, a buy
    // filled at 1.08012 with its stop at 1.07990 gives -0.00022 * 100,000 = -22.00. Both sides are
    // rounded to cents.
    const double expected =
        std::round((sell ? fill.price - sl : sl - fill.price) * kEurUsdValue * 100) / 100;
    EXPECT_DOUBLE_EQ(terminal->account_info()->balance,
                     std::round((balance + expected) * 100) / 100);
  }
}

// The count is asked first each time, so a count that did not settle the stops
// itself would still hold a position the list no longer shows.
TEST_F(SimTerminal, PositionsTotalCountsWhatPositionsGetListsAStopHitIncluded) {
  // The account opened in SetUp starts with no positions.
  EXPECT_EQ(terminal->positions_total(), 0);
  const Tick t0 = tick("EURUSD");
  // Only the EURUSD position has a stop, so once that stop is hit the count falls to exactly 2.
  ASSERT_EQ(buy("EURUSD", 1.0, t0.bid - 0.0002).retcode, TRADE_RETCODE_DONE);
  ASSERT_EQ(buy("XAUUSD", 0.1).retcode, TRADE_RETCODE_DONE);
  ASSERT_EQ(buy("BTCUSD", 0.01).retcode, TRADE_RETCODE_DONE);
  EXPECT_EQ(terminal->positions_total(), 3);
  // After a successful call, last_error reports {1, "Success"}.
  EXPECT_EQ(terminal->last_error(), (LastError{1, "Success"}));

  std::int64_t count = 3;
  // Each minute, the count is read before the list. The two must agree even on the minute the stop
  // closes the position.
  for (int minute = 1; minute <= 24 * 60 && count == 3; ++minute) {
    clock.advance(1min);
    count = *terminal->positions_total();
    ASSERT_EQ(positions().size(), static_cast<std::size_t>(count));
  }
  EXPECT_EQ(count, 2);  // the stop was hit

  // Another account counts its own.
  ASSERT_TRUE(terminal->login(kLogin + 1, kPassword, "Selvarin-Demo"));
  // A first login on another login number opens a new, empty account. Switching back shows the two
  // positions still open.
  EXPECT_EQ(terminal->positions_total(), 0);
  ASSERT_TRUE(terminal->login(kLogin, kPassword, "Selvarin-Demo"));
  EXPECT_EQ(terminal->positions_total(), 2);
}

TEST_F(SimTerminal, TakeProfitClosesThePositionAtItsLevel) {
  const Tick t0 = tick("XAUUSD");
  // A buy closes at the bid, so a target 1.0 above the bid is reached when the bid rises by 1.0.
  const double tp = t0.bid + 1.0;
  const auto fill = buy("XAUUSD", 0.1, 0.0, tp);
  ASSERT_EQ(fill.retcode, TRADE_RETCODE_DONE);
  // A week later in one step: the crossing is found however long the gap.
  clock.advance(24h * 7);
  EXPECT_TRUE(positions().empty());
  // The profit is the target minus the ask paid, times 100 times 0.1 lots, rounded to cents. For
  // example, a fill 0.3 above the bid gives 0.7 * 100 * 0.1 = 7.00.
  const double expected = std::round((tp - fill.price) * kGoldValue * 0.1 * 100) / 100;
  EXPECT_DOUBLE_EQ(terminal->account_info()->balance, 10000.0 + expected);
}

TEST_F(SimTerminal, RequestsThatFailAnswerTheTerminalsCodes) {
  const Tick eur = tick("EURUSD");
  // Each case is sent through order_check and then order_send. Both must answer with the same
  // retcode and comment, and none of them may open a position.
  struct Case {
    const char* name;
    Json request;
    int retcode;
    const char* comment;
  };
  // No position with ticket 999 exists, because this account has opened none.
  Json unknown_position = market_order("EURUSD", ORDER_TYPE_SELL, 0.1, eur.bid);
  unknown_position["position"] = 999;
  // The volume cases fall below the minimum, above the maximum, and off the step. The stop cases
  // put a buy's stop above the bid, a buy's target below the bid, and a sell's stop below the ask.
  // Ten lots need 10 * 100,000 * ask / 100 of margin, which is more than 10,000 once the ask is
  // above 1.0.
  const std::vector<Case> cases = {
      {"below minimum volume", market_order("EURUSD", ORDER_TYPE_BUY, 0.001, eur.ask),
       TRADE_RETCODE_INVALID_VOLUME, "Invalid volume"},
      {"above maximum volume", market_order("EURUSD", ORDER_TYPE_BUY, 101, eur.ask),
       TRADE_RETCODE_INVALID_VOLUME, "Invalid volume"},
      {"off the volume step", market_order("EURUSD", ORDER_TYPE_BUY, 0.015, eur.ask),
       TRADE_RETCODE_INVALID_VOLUME, "Invalid volume"},
      {"buy stop above the bid",
       market_order("EURUSD", ORDER_TYPE_BUY, 0.1, eur.ask, eur.bid + 0.001),
       TRADE_RETCODE_INVALID_STOPS, "Invalid stops"},
      {"buy target below the bid",
       market_order("EURUSD", ORDER_TYPE_BUY, 0.1, eur.ask, 0.0, eur.bid - 0.001),
       TRADE_RETCODE_INVALID_STOPS, "Invalid stops"},
      {"sell stop below the ask",
       market_order("EURUSD", ORDER_TYPE_SELL, 0.1, eur.bid, eur.ask - 0.001),
       TRADE_RETCODE_INVALID_STOPS, "Invalid stops"},
      {"margin above free margin", market_order("EURUSD", ORDER_TYPE_BUY, 10, eur.ask),
       TRADE_RETCODE_NO_MONEY, "No money"},
      {"fill-or-kill on an immediate-or-cancel index",
       market_order("US30", ORDER_TYPE_BUY, 0.1, tick("US30").ask, 0, 0, ORDER_FILLING_FOK),
       TRADE_RETCODE_INVALID_FILL, "Unsupported filling mode"},
      {"return on a symbol that offers fill-or-kill",
       market_order("EURUSD", ORDER_TYPE_BUY, 0.1, eur.ask, 0, 0, ORDER_FILLING_RETURN),
       TRADE_RETCODE_INVALID_FILL, "Unsupported filling mode"},
      {"unknown symbol", market_order("NOPE", ORDER_TYPE_BUY, 0.1, 1.0), TRADE_RETCODE_INVALID,
       "Invalid request"},
      {"unknown position", unknown_position, TRADE_RETCODE_INVALID, "Invalid request"},
      {"change of an unknown position",
       Json{{"action", TRADE_ACTION_SLTP},
            {"symbol", "EURUSD"},
            {"position", 999},
            {"sl", 1.0},
            {"tp", 0.0}},
       TRADE_RETCODE_INVALID, "Invalid request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = terminal->order_check(c.request);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->retcode, c.retcode);
    EXPECT_EQ(check->comment, c.comment);
    const auto send = terminal->order_send(c.request);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->retcode, c.retcode);
    EXPECT_EQ(send->comment, c.comment);
  }
  EXPECT_TRUE(positions().empty());
  // Nine lots fit the margin of a 10,000 account where ten do not.
  EXPECT_EQ(terminal->order_check(market_order("EURUSD", ORDER_TYPE_BUY, 9, eur.ask))->retcode,
            TRADE_RETCODE_CHECK_OK);
}

// A passing check answers CHECK_OK with the comment "Done". It reports the margin the position
// would take, 100,000 * ask / 100 for one lot, and the free margin that would be left.
TEST_F(SimTerminal, ACheckThatPassesAnswersZeroWithTheMarginAfterwards) {
  const Tick t = tick("EURUSD");
  const auto check = *terminal->order_check(market_order("EURUSD", ORDER_TYPE_BUY, 1.0, t.ask));
  EXPECT_EQ(check.retcode, TRADE_RETCODE_CHECK_OK);
  EXPECT_EQ(check.comment, "Done");
  EXPECT_NEAR(check.margin, 100000 * t.ask / 100, 0.005);
  EXPECT_NEAR(check.margin_free, 10000.0 - check.margin, 1e-9);
  EXPECT_TRUE(positions().empty());  // a check changes nothing
}

TEST_F(SimTerminal, StopAndTargetChanges) {
  const Tick t = tick("EURUSD");
  // The stop is 50 pips below the bid and the target 50 pips above it.
  const auto fill = buy("EURUSD", 0.1, t.bid - 0.005, t.bid + 0.005);
  // The fill's order number is used as the position ticket.
  const std::int64_t ticket = fill.order;
  auto change = [&](double sl, double tp) {
    return terminal->order_send(Json{{"action", TRADE_ACTION_SLTP},
                                     {"symbol", "EURUSD"},
                                     {"position", ticket},
                                     {"sl", sl},
                                     {"tp", tp}});
  };
  // Sending the stop and target the position already has answers NO_CHANGES rather than DONE.
  EXPECT_EQ(change(t.bid - 0.005, t.bid + 0.005)->retcode, TRADE_RETCODE_NO_CHANGES);
  EXPECT_EQ(change(t.bid - 0.005, t.bid + 0.005)->comment, "No changes");
  // A buy's stop above the bid is refused, just as it is when opening.
  EXPECT_EQ(change(t.bid + 0.001, 0.0)->retcode, TRADE_RETCODE_INVALID_STOPS);
  // A target of 0.0 removes the target while the new stop is set.
  EXPECT_EQ(change(t.bid - 0.003, 0.0)->retcode, TRADE_RETCODE_DONE);
  const TradePosition p = positions().at(0);
  EXPECT_EQ(p.sl, t.bid - 0.003);
  EXPECT_EQ(p.tp, 0.0);
}

TEST_F(SimTerminal, TradeDisabledAndAutoTradingOffAreRefused) {
  // Turning auto trading off shows in terminal_info and refuses sends from the client side. It is
  // turned back on before the next part.
  terminal->set_auto_trading(false);
  EXPECT_FALSE(terminal->terminal_info()->trade_allowed);
  const auto off = buy("EURUSD", 0.1);
  EXPECT_EQ(off.retcode, TRADE_RETCODE_CLIENT_DISABLES_AT);
  EXPECT_EQ(off.comment, "AutoTrading disabled by client");
  terminal->set_auto_trading(true);

  // Copies the first symbol's spec under a new name with trading disabled, and gives it to a
  // second terminal. The fixture's terminal is left as it was.
  SimulatedTerminalOptions o;
  SymbolSpec halted = o.symbols.front();
  halted.name = "HALTED";
  halted.trade_mode = SYMBOL_TRADE_MODE_DISABLED;
  o.symbols.push_back(halted);
  SimulatedTerminal other(clock, o);
  ASSERT_TRUE(other.initialize({.login = 7, .password = "x"}));
  const auto reply = other.order_send(market_order("HALTED", ORDER_TYPE_BUY, 0.1, 1.0));
  EXPECT_EQ(reply->retcode, TRADE_RETCODE_TRADE_DISABLED);
  EXPECT_EQ(reply->comment, "Trade disabled");
}

TEST_F(SimTerminal, MalformedRequestsGiveNoReplyWithInvalidParams) {
  // The bad requests are a bare string, an action of the wrong type, a volume of the wrong type,
  // and an unknown field. Each gives no reply at all, not a retcode, and leaves last_error at -2.
  for (const Json& bad : {Json("text"), Json{{"action", "deal"}}, Json{{"volume", true}},
                          Json{{"unknown_field", 1}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(terminal->order_check(bad));
    EXPECT_EQ(terminal->last_error(), (LastError{-2, "Terminal: Invalid params"}));
    EXPECT_FALSE(terminal->order_send(bad));
  }
}

class SimTerminalWeekend : public SimTerminal {
 protected:
  SimTerminalWeekend() : SimTerminal(kSaturday) {}
};

// On Saturday, EURUSD is refused by order_send and XAUUSD by order_check, both as market closed.
// BTCUSD still fills and becomes the only position.
TEST_F(SimTerminalWeekend, ForexIsClosedWhileCryptoFills) {
  const auto eur = buy("EURUSD", 0.1);
  EXPECT_EQ(eur.retcode, TRADE_RETCODE_MARKET_CLOSED);
  EXPECT_EQ(eur.comment, "Market closed");
  EXPECT_EQ(terminal->order_check(market_order("XAUUSD", ORDER_TYPE_BUY, 0.1, 2000))->retcode,
            TRADE_RETCODE_MARKET_CLOSED);
  const auto btc = buy("BTCUSD", 0.01);
  EXPECT_EQ(btc.retcode, TRADE_RETCODE_DONE);
  ASSERT_EQ(positions().size(), 1u);
  EXPECT_EQ(positions()[0].symbol, "BTCUSD");
}

// Before initialize and after shutdown, every call fails, login included, and last_error reads
// -10004.
TEST(SimTerminalConnection, CallsOutsideAConnectionAnswerNoIpc) {
  async::ManualClock clock(kWednesday);
  SimulatedTerminal terminal(clock);
  const LastError no_ipc{-10004, "No IPC connection"};
  auto all_fail = [&] {
    EXPECT_FALSE(terminal.account_info());
    EXPECT_EQ(terminal.last_error(), no_ipc);
    EXPECT_FALSE(terminal.terminal_info());
    EXPECT_FALSE(terminal.symbols_get("*"));
    EXPECT_FALSE(terminal.symbol_select("EURUSD", true));
    EXPECT_FALSE(terminal.symbol_info("EURUSD"));
    EXPECT_FALSE(terminal.symbol_info_tick("EURUSD"));
    EXPECT_FALSE(terminal.copy_rates_from_pos("EURUSD", TIMEFRAME_M1, 0, 10));
    EXPECT_FALSE(terminal.positions_get({}));
    EXPECT_FALSE(terminal.positions_total());
    EXPECT_FALSE(terminal.order_check(market_order("EURUSD", ORDER_TYPE_BUY, 0.1, 1.0)));
    EXPECT_FALSE(terminal.order_send(market_order("EURUSD", ORDER_TYPE_BUY, 0.1, 1.0)));
    EXPECT_FALSE(terminal.login(kLogin, kPassword, "Selvarin-Demo"));
    EXPECT_EQ(terminal.last_error(), no_ipc);
  };
  all_fail();
  // initialize with no arguments connects without an account, which is enough for symbol ticks.
  ASSERT_TRUE(terminal.initialize({}));
  EXPECT_TRUE(terminal.symbol_info_tick("EURUSD"));
  EXPECT_EQ(terminal.last_error(), (LastError{1, "Success"}));
  terminal.shutdown();
  all_fail();
}

TEST(SimTerminalConnection, DemoAccountsOpenOnFirstLoginAndCheckThePasswordAfter) {
  async::ManualClock clock(kWednesday);
  SimulatedTerminal terminal(clock);
  const LastError auth_failed{-6, "Terminal: Authorization failed"};

  // Attached without an account: the terminal runs, but there is no account.
  ASSERT_TRUE(terminal.initialize({}));
  EXPECT_FALSE(terminal.account_info());

  // An empty password cannot open an account.
  EXPECT_FALSE(terminal.login(kLogin, "", "Selvarin-Demo"));  // an account needs a password
  EXPECT_EQ(terminal.last_error(), auth_failed);
  // The first login with a password on a new login and server pair opens that account.
  ASSERT_TRUE(terminal.login(kLogin, kPassword, "Broker-Demo"));
  const AccountInfo a = *terminal.account_info();
  EXPECT_EQ(a.login, kLogin);
  EXPECT_EQ(a.server, "Broker-Demo");

  // Once the account exists, a wrong password is refused, and the terminal stays on the account it
  // had.
  EXPECT_FALSE(terminal.login(kLogin, "wrong", "Broker-Demo"));
  EXPECT_EQ(terminal.last_error(), auth_failed);
  EXPECT_EQ(terminal.account_info()->login, kLogin);  // still on the account it had

  // Without a server, credentials go to the current server.
  terminal.shutdown();
  EXPECT_FALSE(terminal.initialize({.login = kLogin, .password = "wrong"}));
  EXPECT_EQ(terminal.last_error(), auth_failed);
  ASSERT_TRUE(terminal.initialize({.login = kLogin, .password = kPassword}));
  EXPECT_EQ(terminal.account_info()->server, "Broker-Demo");

  // Without credentials, initialize attaches to the account last logged in.
  terminal.shutdown();
  ASSERT_TRUE(terminal.initialize({}));
  EXPECT_EQ(terminal.account_info()->login, kLogin);
  // A login alone enters only the account the terminal is on.
  EXPECT_TRUE(terminal.initialize({.login = kLogin}));
  EXPECT_FALSE(terminal.initialize({.login = 42}));
}

// A connect hands the same credentials to initialize and to login; only the
// first pays a derivation, and nothing but the same password skips one.
TEST(SimTerminalConnection, ACheckedPasswordIsNotDerivedAgainUntilShutdownOrARefusal) {
  // password_derivations counts the costly password checks. Each step states how many it adds.
  async::ManualClock clock(kWednesday);
  SimulatedTerminal terminal(clock);
  const InitializeArgs with_password{.login = kLogin, .password = kPassword, .server = "Sim"};
  struct Step {
    const char* name;
    std::function<bool()> call;
    bool ok;
    std::size_t derivations;  // added by the step
  };
  // Repeating the last successful credentials costs nothing. A wrong password costs one check and
  // clears that memory, so the right password is checked again after it. A new server opens
  // another account, which costs one check. After shutdown, initialize checks once and the login
  // that follows reuses it.
  const Step steps[] = {
      {"the first login opens the account", [&] { return terminal.initialize(with_password); },
       true, 1},
      {"the connect's login repeats it", [&] { return terminal.login(kLogin, kPassword, "Sim"); },
       true, 0},
      {"a wrong password is checked", [&] { return terminal.login(kLogin, "wrong", "Sim"); }, false,
       1},
      {"after a refusal the right one is checked again",
       [&] { return terminal.login(kLogin, kPassword, "Sim"); }, true, 1},
      {"another server is another account",
       [&] { return terminal.login(kLogin, kPassword, "Other"); }, true, 1},
      {"after shutdown a connect checks once",
       [&] {
         terminal.shutdown();
         return terminal.initialize(with_password) && terminal.login(kLogin, kPassword, "Sim");
       },
       true, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = terminal.password_derivations();
    EXPECT_EQ(step.call(), step.ok);
    EXPECT_EQ(terminal.password_derivations() - before, step.derivations);
  }
}

// Each test works in its own directory under the build tree, named after the test. The directory
// is wiped before and after the test. open() builds a new terminal on the state file there, so a
// second open() simulates a restart on the same fixture clock.
class SimTerminalState : public ::testing::Test {
 protected:
  SimTerminalState() : clock(kWednesday) {
    dir = std::filesystem::path(SELVARIN_BINARY_DIR) / "test-tmp" /
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~SimTerminalState() override { std::filesystem::remove_all(dir); }

  std::unique_ptr<SimulatedTerminal> open() {
    SimulatedTerminalOptions o;
    o.state_file = dir / "state.json";
    return std::make_unique<SimulatedTerminal>(clock, o);
  }
  std::string file_text() {
    std::ifstream in(dir / "state.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  async::ManualClock clock;
  std::filesystem::path dir;
};

TEST_F(SimTerminalState, AccountsAndPositionsSurviveARestartWithoutThePassword) {
  std::int64_t ticket = 0;
  double balance = 0.0;
  {
    auto t = open();
    ASSERT_TRUE(t->initialize({.login = kLogin, .password = kPassword, .server = "Broker-Demo"}));
    const Tick eur = *t->symbol_info_tick("EURUSD");
    auto open_buy = [&](double volume) {
      return *t->order_send(market_order("EURUSD", ORDER_TYPE_BUY, volume, eur.ask));
    };
    ticket = open_buy(0.3).order;
    // A second position is opened and closed so the balance shows the spread it paid.
    const std::int64_t second = open_buy(0.2).order;
    Json close = market_order("EURUSD", ORDER_TYPE_SELL, 0.2, eur.bid);
    close["position"] = second;
    ASSERT_EQ(t->order_send(close)->retcode, TRADE_RETCODE_DONE);
    balance = t->account_info()->balance;
    EXPECT_LT(balance, 10000.0);  // the spread was paid
  }
  const std::string text = file_text();
  // The saved text never contains the password, and the file is readable and writable by its owner
  // only.
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto t = open();
  // state_was_reset is false when the file loaded.
  EXPECT_FALSE(t->state_was_reset());
  // initialize with no credentials goes back to the last account, with its balance and its one
  // remaining position.
  ASSERT_TRUE(t->initialize({}));  // back on the same account
  const AccountInfo a = *t->account_info();
  EXPECT_EQ(a.login, kLogin);
  EXPECT_EQ(a.server, "Broker-Demo");
  EXPECT_EQ(a.balance, balance);
  const auto positions = *t->positions_get({});
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].ticket, ticket);
  EXPECT_EQ(positions[0].volume, 0.3);
  // The password is still checked after the restart, and tickets keep counting.
  EXPECT_FALSE(t->login(kLogin, "wrong", "Broker-Demo"));
  EXPECT_TRUE(t->login(kLogin, kPassword, "Broker-Demo"));
  const Tick eur = *t->symbol_info_tick("EURUSD");
  // The ticket counter was saved too, so the new order is numbered above the old ticket.
  EXPECT_GT(t->order_send(market_order("EURUSD", ORDER_TYPE_BUY, 0.1, eur.ask))->order, ticket);
}

TEST_F(SimTerminalState, StopsHitWhileTheEngineWasDownAreFoundAfterTheRestart) {
  double expected = 0.0;
  {
    auto t = open();
    ASSERT_TRUE(t->initialize({.login = kLogin, .password = kPassword}));
    const Tick eur = *t->symbol_info_tick("EURUSD");
    const double sl = eur.bid - 0.0002;
    const auto fill = *t->order_send(market_order("EURUSD", ORDER_TYPE_BUY, 1.0, eur.ask, sl));
    // The expected balance is the loss taken at the stop level, rounded to cents.
    expected = 10000.0 + std::round((sl - fill.price) * kEurUsdValue * 100) / 100;
  }
  // A day passes while no terminal exists. After reopening, the stop is settled from the price
  // path and the position is gone.
  clock.advance(24h);
  auto t = open();
  ASSERT_TRUE(t->initialize({}));
  EXPECT_TRUE(t->positions_get({})->empty());
  EXPECT_DOUBLE_EQ(t->account_info()->balance, expected);
}

TEST_F(SimTerminalState, EveryUnreadableFileIsKeptAsideAndTheTerminalStartsAfresh) {
  // A document nested far deeper than any state is refused like any other bad file.
  const std::string texts[] = {"{ not json", std::string(200'000, '[') + std::string(200'000, ']')};
  std::vector<std::filesystem::path> kept;
  for (const std::string& text : texts) {
    // Overwrites state.json for each text, so each open() finds one unreadable file.
    std::ofstream(dir / "state.json") << text;
    auto t = open();
    EXPECT_TRUE(t->state_was_reset());
    ASSERT_TRUE(t->state_kept_as());
    kept.push_back(*t->state_kept_as());
    ASSERT_TRUE(t->initialize({.login = kLogin, .password = kPassword}));
    EXPECT_EQ(t->account_info()->balance, 10000.0);
  }
  // Both copies are kept, under time-stamped names, even at the same instant.
  EXPECT_EQ(kept[0], dir / "state.json.unreadable-20240306T120000Z");
  EXPECT_EQ(kept[1], dir / "state.json.unreadable-20240306T120000Z-2");
  // The kept copies hold the bytes exactly as they were written.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::ifstream in(kept[i]);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), texts[i]);
  }
}

TEST_F(SimTerminalState, ValuesThisCodeNeverWritesAreRefusedLikeAnUnreadableFile) {
  // A state with one open position, as the terminal keeps it.
  {
    auto t = open();
    ASSERT_TRUE(t->initialize({.login = kLogin, .password = kPassword}));
    const Tick eur = *t->symbol_info_tick("EURUSD");
    ASSERT_EQ(t->order_send(market_order("EURUSD", ORDER_TYPE_BUY, 0.1, eur.ask, eur.bid - 0.01))
                  ->retcode,
              TRADE_RETCODE_DONE);
  }
  const Json good = Json::parse(file_text());
  // The opening time of the one saved position. The cases are placed relative to it and to the
  // clock's present.
  const std::int64_t opened = good["accounts"][0]["positions"][0]["time_msc"];
  const std::int64_t now_ms = duration_cast<milliseconds>(kWednesday.time_since_epoch()).count();
  struct Case {
    const char* name;
    const char* key;  // of the document, or of its one position
    Json value;
  };
  // Out-of-range values: a checked time before the position opened, before the price history, or
  // two days past now; an opening time before HISTORY_START_MS; and a ticket counter of 0 or
  // INT64_MAX.
  const Case cases[] = {
      // Each of these held the engine's one thread walking the price path, or
      // overflowed on the way.
      {"checked long before the history", "checked_ms", -100'000'000'000'000},
      {"checked at the smallest instant", "checked_ms", INT64_MIN},
      {"checked before the opening", "checked_ms", opened - 1},
      {"opened before the history", "time_msc", HISTORY_START_MS - 1},
      {"checked days ahead of now", "checked_ms", now_ms + 2 * 86'400'000},
      {"ticket counter at the top", "next_ticket", INT64_MAX},
      {"ticket counter below one", "next_ticket", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = good;
    // next_ticket is a key at the top of the document. The other keys belong to the first position
    // of the first account.
    if (std::string(c.key) == "next_ticket")
      doc[c.key] = c.value;
    else
      doc["accounts"][0]["positions"][0][c.key] = c.value;
    // A fresh directory for each case, so only this case's kept copy exists.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "state.json") << doc.dump();
    auto t = open();
    EXPECT_TRUE(t->state_was_reset());
    ASSERT_TRUE(t->state_kept_as());
    EXPECT_TRUE(std::filesystem::exists(*t->state_kept_as()));
    ASSERT_TRUE(t->initialize({.login = kLogin, .password = kPassword}));
    EXPECT_EQ(t->account_info()->balance, 10000.0);
    EXPECT_TRUE(t->positions_get({})->empty());
  }
  // The values it does write still load: the same position, checked a moment
  // after it was opened.
  Json doc = good;
  // A checked time one millisecond after opening lies within the allowed range, so the file loads
  // with its position.
  doc["accounts"][0]["positions"][0]["checked_ms"] = opened + 1;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "state.json") << doc.dump();
  auto t = open();
  EXPECT_FALSE(t->state_was_reset());
  ASSERT_TRUE(t->initialize({}));
  EXPECT_EQ(t->positions_get({})->size(), 1u);
}

// Puts a symbolic link at the temporary name the save uses, pointing to another file. After
// initialize saves, that file still reads "keep me", and state.json holds the state.
TEST_F(SimTerminalState, SavingNeverWritesThroughALinkPlantedAtTheTemporaryName) {
  const std::filesystem::path victim = dir / "victim";
  std::ofstream(victim) << "keep me";
  std::filesystem::create_symlink(victim, dir / "state.json.tmp");
  auto t = open();
  ASSERT_TRUE(t->initialize({.login = kLogin, .password = kPassword}));
  std::ifstream in(victim);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "keep me");
  EXPECT_NE(file_text().find("accounts"), std::string::npos);
}

// With record_calls on, each call is logged with its arguments. The password is logged as "***",
// for initialize and for login alike.
TEST(SimTerminalCalls, RecordedCallsNeverHoldThePassword) {
  async::ManualClock clock(kWednesday);
  SimulatedTerminalOptions o;
  o.record_calls = true;
  SimulatedTerminal terminal(clock, o);
  terminal.initialize({.login = kLogin, .password = kPassword, .server = "S"});
  terminal.login(kLogin, kPassword, "S");
  ASSERT_EQ(terminal.calls().size(), 2u);
  EXPECT_EQ(terminal.calls()[0].args.dump(), R"({"login":51234567,"password":"***","server":"S"})");
  EXPECT_EQ(terminal.calls()[1].args.dump(), R"({"login":51234567,"password":"***","server":"S"})");
}

}  // namespace
}  // namespace selvarin::terminal
