// The live client against the simulated terminal: what it asks the terminal, in
// which order and with which arguments, and what it answers.
#include "engine/mt5/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "platform/async/clock.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/terminal/constants.hpp"
#include "platform/terminal/simulated_terminal.hpp"
#include "platform/terminal/tests/delegating_terminal.hpp"

namespace selvarin::mt5 {
namespace {

namespace t = selvarin::terminal;
using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture clock starts at kWednesday, a weekday just after 12:30. LiveClientWeekend starts it
// at kSaturday noon, when the check refuses EURUSD orders with "Market closed" but BTCUSD still
// fills.
const async::TimePoint kWednesday = sys_days{2024y / 3 / 6} + 12h + 30min + 15s;
const async::TimePoint kSaturday = sys_days{2024y / 3 / 9} + 12h;
// The demo account the fixture connects to. The tests also check that this password shows up only
// as "***" in logged arguments and never in a result.
constexpr std::int64_t kLogin = 51234567;
constexpr const char* kPassword = "s3cret-Pa55";
constexpr const char* kServer = "Broker-Demo";

// The catalogue plus symbols that show one feature each.
t::SimulatedTerminalOptions options() {
  // With record_calls set, the terminal logs each call's function name and arguments. functions()
  // and args_of() read that log, and it also holds calls the test makes on the terminal directly.
  t::SimulatedTerminalOptions o;
  o.record_calls = true;
  // Every extra symbol is a copy of the first catalogue symbol with one field changed, so any
  // difference in a test's outcome comes from that field alone.
  const t::SymbolSpec eurusd = o.symbols.front();
  // FILL0 to FILL3 carry filling_mode values 0 through 3. FillingFollowsTheSymbolsBits expects 3
  // and 2 to give IOC, 1 to give FOK and 0 to give RETURN.
  for (int bits : {0, 1, 2, 3}) {
    t::SymbolSpec s = eurusd;
    s.name = "FILL" + std::to_string(bits);
    s.filling_mode = bits;
    o.symbols.push_back(s);
  }
  // NOQUOTE is listed but has no quote. place_market stops at symbol_info_tick with 10019 "No tick
  // data", and copy_rates fails with the terminal's call error.
  t::SymbolSpec unquoted = eurusd;
  unquoted.name = "NOQUOTE";
  unquoted.quoted = false;
  o.symbols.push_back(unquoted);
  // NOTICK has neither tick value nor tick size. ensure_symbol answers both as 0.0 rather than
  // leaving them empty.
  t::SymbolSpec bare = eurusd;
  bare.name = "NOTICK";
  bare.tick_value.reset();
  bare.tick_size.reset();
  o.symbols.push_back(bare);
  return o;
}

// The fixture owns one manual clock, a simulated terminal built on that clock, and a LiveMT5Client
// holding the shared terminal. Because of this, the test and the client both read and change the
// same terminal state.
class LiveClient : public ::testing::Test {
 protected:
  // The members are initialised in declaration order: clock, then terminal, then client. That
  // order lets the terminal take the clock and the client take the terminal. Reordering the fields
  // would hand over objects that are not yet constructed.
  explicit LiveClient(async::TimePoint start = kWednesday)
      : clock(start),
        terminal(std::make_shared<t::SimulatedTerminal>(clock, options())),
        client(terminal) {}

  // A connected client on an existing demo account, with the call log emptied.
  void connect() {
    // Clearing the log after connecting means each test sees only the calls made by the step it
    // checks.
    ASSERT_EQ(client.connect(kLogin, kPassword, kServer)["ok"], true);
    terminal->clear_calls();
  }

  // The logged function names, oldest first, in the shape ElementsAre needs for checking call
  // order.
  std::vector<std::string> functions() const {
    std::vector<std::string> out;
    for (const auto& c : terminal->calls()) out.push_back(c.function);
    return out;
  }

  // Collects the arguments of every logged call to one function, oldest first. The result is empty
  // when that function was never called.
  std::vector<Json> args_of(const std::string& function) const {
    std::vector<Json> out;
    for (const auto& c : terminal->calls()) {
      if (c.function == function) out.push_back(c.args);
    }
    return out;
  }

  // Reads the quote straight from the terminal and dereferences it unchecked, so pass only quoted
  // symbols. The read is logged too, which is why RequestsSentToTheTerminal clears the log once
  // more after calling it.
  t::Tick tick(const std::string& symbol) { return *terminal->symbol_info_tick(symbol); }

  async::ManualClock clock;
  std::shared_ptr<t::SimulatedTerminal> terminal;
  LiveMT5Client client;
};

TEST_F(LiveClient, ConnectPassesOnlyTheArgumentsThatAreSet) {
  // The account exists, and the terminal was last on it.
  ASSERT_TRUE(terminal->initialize({.login = kLogin, .password = kPassword, .server = kServer}));
  terminal->shutdown();

  // initialize_args is the exact dump the terminal logged, with the password masked.
  // separate_login says whether a second, separate login call is expected.
  struct Case {
    const char* name;
    std::optional<std::int64_t> login;
    std::string password, server, path;
    const char* initialize_args;
    bool separate_login;
  };
  // Only when login, password and server are all set does the client follow initialize with a
  // separate login call carrying the same three values. With any of them missing, only the values
  // that are set go to initialize, and nothing else is sent.
  const Case cases[] = {
      {"nothing: attach to the current account", std::nullopt, "", "", "", "{}", false},
      {"login and password without a server", kLogin, kPassword, "", "",
       R"({"login": 51234567, "password": "***"})", false},
      {"login, password and server", kLogin, kPassword, kServer, "",
       R"({"login": 51234567, "password": "***", "server": "Broker-Demo"})", true},
      {"a login alone", kLogin, "", "", "", R"({"login": 51234567})", false},
      {"password and server without a login", std::nullopt, kPassword, kServer, "",
       R"({"password": "***", "server": "Broker-Demo"})", false},
      {"the terminal's path", std::nullopt, "", "", "C:\\MT5\\terminal64.exe",
       R"({"path": "C:\\MT5\\terminal64.exe"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminal->clear_calls();
    // A fresh client for each case, so that connected state left by one case cannot change how the
    // next one connects.
    LiveMT5Client fresh(terminal);
    const ConnectResult r = fresh.connect(c.login, c.password, c.server, c.path);
    EXPECT_EQ(pyfmt::dumps(r),
              R"({"ok": true, "mode": "live", "login": 51234567, "server": "Broker-Demo", )"
              R"("message": "Connected to MetaTrader 5"})");
    EXPECT_TRUE(fresh.connected);
    const auto init = args_of("initialize");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(pyfmt::dumps(init[0]), c.initialize_args);
    const auto login = args_of("login");
    ASSERT_EQ(login.size(), c.separate_login ? 1u : 0u);
    if (c.separate_login) {
      EXPECT_EQ(pyfmt::dumps(login[0]),
                R"({"login": 51234567, "password": "***", "server": "Broker-Demo"})");
    }
  }
}

// Without a login the client still answers ok, echoing the server it was given and a null login.
// This fixture's terminal was never on an account, so account_info is empty.
TEST_F(LiveClient, ConnectWithoutAnAccountAnswersTheGivenValues) {
  const ConnectResult r = client.connect(std::nullopt, "", "Some-Server");
  EXPECT_EQ(pyfmt::dumps(r),
            R"({"ok": true, "mode": "live", "login": null, "server": "Some-Server", )"
            R"("message": "Connected to MetaTrader 5"})");
  EXPECT_FALSE(client.account_info());
}

TEST_F(LiveClient, FailedInitializeAnswersTheTerminalsErrorAndKeepsTheState) {
  connect();
  // A second connect with a wrong password fails at initialize. The result carries the terminal's
  // last_error pair, the client keeps connected from the first connect, and no shutdown is called.
  const ConnectResult r = client.connect(kLogin, "wrong password");
  EXPECT_EQ(pyfmt::dumps(r), R"({"ok": false, "error": [-6, "Terminal: Authorization failed"], )"
                             R"("message": "MT5 initialize failed"})");
  EXPECT_THAT(pyfmt::dumps(r), Not(HasSubstr("wrong password")));
  EXPECT_TRUE(client.connected);
  EXPECT_THAT(functions(), ElementsAre("initialize"));
}

// A terminal that attaches but refuses the separate login step.
class RefusingLogin final : public t::testing::DelegatingTerminal {
 public:
  explicit RefusingLogin(std::shared_ptr<t::SimulatedTerminal> inner)
      : DelegatingTerminal(std::move(inner)) {}
  // Ignores the arguments it is given and attaches with none, so attaching always succeeds and
  // only the later login step can fail.
  bool initialize(const t::InitializeArgs&) override { return DelegatingTerminal::initialize({}); }
  // Always refuses, and sets refused_ so that last_error reports the authorization failure from
  // then on.
  bool login(std::int64_t, const std::string&, const std::string&) override {
    refused_ = true;
    return false;
  }
  t::LastError last_error() const override {
    return refused_ ? t::LastError{-6, "Terminal: Authorization failed"}
                    : DelegatingTerminal::last_error();
  }

 private:
  // Stays false until login is called, so errors raised before that come from the inner terminal.
  bool refused_ = false;
};

// The inner simulated terminal records the calls, so functions() shows what the client did through
// the wrapper: initialize, then shutdown after the refused login.
TEST_F(LiveClient, FailedLoginShutsTheTerminalDownAndLeavesTheClientDisconnected) {
  auto refusing = std::make_shared<RefusingLogin>(terminal);
  LiveMT5Client c(refusing);
  // Set by hand so the test shows that a failed login clears a connected flag that was already
  // true.
  c.connected = true;  // as after an earlier successful connect
  const ConnectResult r = c.connect(kLogin, kPassword, kServer);
  EXPECT_EQ(pyfmt::dumps(r), R"({"ok": false, "error": [-6, "Terminal: Authorization failed"], )"
                             R"("message": "MT5 login failed"})");
  EXPECT_THAT(functions(), ElementsAre("initialize", "shutdown"));
  EXPECT_FALSE(c.connected);
  // Read after the call list was checked, so this direct call does not appear in the checked
  // sequence.
  EXPECT_FALSE(terminal->account_info());  // the terminal really is shut down
}

// On a client that was never connected, disconnect makes no terminal call. After connect it makes
// exactly one shutdown and clears connected.
TEST_F(LiveClient, DisconnectShutsDownOnlyAConnectedTerminal) {
  client.disconnect();
  EXPECT_TRUE(functions().empty());
  connect();
  client.disconnect();
  EXPECT_THAT(functions(), ElementsAre("shutdown"));
  EXPECT_FALSE(client.connected);
}

TEST_F(LiveClient, ReadsMapTheTerminalsRecords) {
  // Before any connection, terminal_info answers only connected false. After connecting, the
  // terminal's record is passed on whole, and its first key is community_account.
  EXPECT_EQ(pyfmt::dumps(client.terminal_info()), R"({"connected": false})");
  connect();
  const Json info = client.terminal_info();
  EXPECT_EQ(info["trade_allowed"], true);
  EXPECT_EQ(info.begin().key(), "community_account");  // passed through whole

  const AccountSnapshot a = *client.account_info();
  EXPECT_EQ(a.login, kLogin);
  EXPECT_EQ(a.server, kServer);
  // free_margin is the terminal's margin_free under another name.
  EXPECT_EQ(a.free_margin, terminal->account_info()->margin_free);
  EXPECT_EQ(a.leverage, 100);

  std::vector<std::string> yen;
  // The terminal's matches keep their order. A pattern that matches nothing gives an empty list,
  // not an error.
  for (const auto& s : client.symbols("*JPY*")) yen.push_back(s.name);
  EXPECT_THAT(yen, ElementsAre("USDJPY", "EURJPY", "GBPJPY", "AUDJPY"));
  EXPECT_TRUE(client.symbols("NOTHING*").empty());

  // ensure_symbol also selects the symbol, which the terminal afterwards reports as visible. It
  // answers empty for a name the terminal does not know.
  const SymbolInfo eur = *client.ensure_symbol("EURUSD");
  EXPECT_EQ(eur.path, "Forex\\Majors\\EURUSD");
  EXPECT_EQ(eur.trade_tick_value, 1.0);
  EXPECT_EQ(eur.trade_tick_size, 0.00001);
  EXPECT_TRUE(terminal->symbol_info("EURUSD")->visible);
  const SymbolInfo bare = *client.ensure_symbol("NOTICK");
  EXPECT_EQ(bare.trade_tick_value, 0.0);
  EXPECT_EQ(bare.trade_tick_size, 0.0);
  EXPECT_FALSE(client.ensure_symbol("NOPE"));
}

TEST_F(LiveClient, PositionsForAllOrOneSymbol) {
  EXPECT_EQ(client.positions_total(), 0u);  // no terminal connection: none, as the list
  connect();
  // Neither order passes a magic, yet the XAUUSD position below carries 260718, which is what
  // place_market used.
  ASSERT_TRUE(client.place_market("EURUSD", "buy", 0.1).ok);
  ASSERT_TRUE(client.place_market("XAUUSD", "sell", 0.1).ok);
  terminal->clear_calls();
  EXPECT_EQ(client.positions().size(), 2u);
  // positions() and positions("") both send positions_get with no arguments. Only a non-empty
  // symbol is passed on as a filter.
  EXPECT_EQ(client.positions("").size(), 2u);
  const auto gold = client.positions("XAUUSD");
  ASSERT_EQ(gold.size(), 1u);
  EXPECT_EQ(gold[0].type, t::POSITION_TYPE_SELL);
  EXPECT_EQ(gold[0].magic, 260718);
  const auto args = args_of("positions_get");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0].dump(), "{}");
  EXPECT_EQ(args[1].dump(), "{}");
  EXPECT_EQ(args[2].dump(), R"({"symbol":"XAUUSD"})");

  // The count is the terminal's own, not a list built and measured.
  terminal->clear_calls();
  EXPECT_EQ(client.positions_total(), 2u);
  EXPECT_EQ(functions(), std::vector<std::string>{"positions_total"});
}

TEST_F(LiveClient, CopyRatesTakesTimeframeNamesInAnyCase) {
  connect();
  // "h4" is upper-cased before lookup and goes out as code 16388. start_pos 0 asks for bars
  // counted back from the newest one.
  const auto h4 = client.copy_rates("EURUSD", "h4", 30);
  ASSERT_EQ(h4.size(), 30u);
  EXPECT_EQ(args_of("copy_rates_from_pos").back().dump(),
            R"({"symbol":"EURUSD","timeframe":16388,"start_pos":0,"count":30})");
  // The bars arrive oldest first, each strictly later than the one before.
  for (std::size_t i = 1; i < h4.size(); ++i) EXPECT_LT(h4[i - 1].time, h4[i].time);

  // With no count given, 200 bars come back. The clock has not moved, so asking with "M1" returns
  // the same bars.
  const auto m1 = client.copy_rates("BTCUSD", "m1");  // default count
  ASSERT_EQ(m1.size(), 200u);
  const auto again = client.copy_rates("BTCUSD", "M1");
  for (std::size_t i = 0; i < m1.size(); ++i) {
    EXPECT_EQ(snapshot_dict(m1[i]), snapshot_dict(again[i]));
  }
  // The newest bar is the one forming now, and its close is the bid.
  EXPECT_EQ(m1.back().time,
            duration_cast<seconds>(floor<minutes>(kWednesday).time_since_epoch()).count());
  EXPECT_EQ(m1.back().close, tick("BTCUSD").bid);
}

TEST_F(LiveClient, CopyRatesFailuresAreErrors) {
  connect();
  struct Case {
    const char* symbol;
    const char* timeframe;
    const char* message;
  };
  // H2 and m2 are not among the nine names. NOPE cannot be selected. For NOQUOTE the rates call
  // itself fails, and the message embeds the terminal's last error as a tuple.
  const Case cases[] = {
      {"EURUSD", "H2", "Unknown timeframe: H2"},
      {"EURUSD", "m2", "Unknown timeframe: m2"},
      {"NOPE", "H1", "Cannot select symbol: NOPE"},
      {"NOQUOTE", "H1", "Failed to copy rates: (-1, 'Terminal: Call failed')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      client.copy_rates(c.symbol, c.timeframe, 10);
      ADD_FAILURE() << "no error";
    } catch (const ClientError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(LiveClient, PlaceMarketStopsAtTheFirstFailingStep) {
  connect();
  struct Case {
    const char* name;
    const char* symbol;
    double volume;
    int retcode;
    const char* comment;
    std::vector<std::string> calls;
  };
  // The call list shows the steps in order: select, symbol_info, tick, symbol_info again, then
  // order_check. The first two failures are the client's own retcodes. For 0.001 and 50 lots, the
  // check refuses and nothing is sent.
  const Case cases[] = {
      {"unknown symbol", "NOPE", 0.1, 10013, "Invalid symbol", {"symbol_select"}},
      {"no tick",
       "NOQUOTE",
       0.1,
       10019,
       "No tick data",
       {"symbol_select", "symbol_info", "symbol_info_tick"}},
      {"check refuses",
       "EURUSD",
       0.001,
       10014,
       "Invalid volume",
       {"symbol_select", "symbol_info", "symbol_info_tick", "symbol_info", "order_check"}},
      {"no money",
       "EURUSD",
       50,
       10019,
       "No money",
       {"symbol_select", "symbol_info", "symbol_info_tick", "symbol_info", "order_check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminal->clear_calls();
    const OrderResult r = client.place_market(c.symbol, "buy", c.volume);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.retcode, c.retcode);
    EXPECT_EQ(r.comment, c.comment);
    EXPECT_FALSE(r.order);
    EXPECT_EQ(functions(), c.calls);
    // raw is set only when order_check ran. It is the check's reply map, carrying the same retcode
    // and margin_free.
    if (r.raw) {
      EXPECT_EQ((*r.raw)["retcode"], c.retcode);  // the check map
      EXPECT_TRUE(r.raw->contains("margin_free"));
    }
  }
  EXPECT_TRUE(client.positions().empty());
}

TEST_F(LiveClient, PlaceMarketSendsWhatTheCheckPassed) {
  connect();
  const t::Tick now = tick("EURUSD");
  terminal->clear_calls();
  // A buy with sl below and tp above the bid passes the check. The result has the ask as price,
  // the volume sent, and the send reply, with its request, as raw.
  const OrderResult r = client.place_market("EURUSD", "buy", 0.1, now.bid - 0.005, now.bid + 0.01);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.retcode, 10009);
  EXPECT_EQ(r.comment, "Request executed");
  EXPECT_EQ(r.volume, 0.1);
  EXPECT_EQ(r.price, now.ask);
  EXPECT_TRUE(r.order && r.deal && r.request_id);
  EXPECT_EQ((*r.raw)["retcode"], 10009);
  EXPECT_EQ((*r.raw)["request"]["symbol"], "EURUSD");
  EXPECT_THAT(functions(), ElementsAre("symbol_select", "symbol_info", "symbol_info_tick",
                                       "symbol_info", "order_check", "order_send"));
  const auto positions = client.positions("EURUSD");
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].ticket, *r.order);
  // When no comment is given, the position comment is "Selvarin".
  EXPECT_EQ(positions[0].comment, "Selvarin");
}

TEST_F(LiveClient, SideDecidesTypeAndPrice) {
  connect();
  const t::Tick now = tick("EURUSD");
  struct Case {
    const char* side;
    int type;
    double price;
  };
  // Sides are matched without regard to case. buy and long give type 0 at the ask. Every other
  // word, including "sideways", gives type 1 at the bid.
  const Case cases[] = {{"buy", 0, now.ask},  {"BUY", 0, now.ask},   {"Long", 0, now.ask},
                        {"sell", 1, now.bid}, {"SHORT", 1, now.bid}, {"sideways", 1, now.bid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    terminal->clear_calls();
    ASSERT_TRUE(client.place_market("EURUSD", c.side, 0.01).ok);
    const Json sent = args_of("order_send").at(0)["request"];
    EXPECT_EQ(sent["type"], c.type);
    EXPECT_EQ(sent["price"], c.price);
  }
}

TEST_F(LiveClient, FillingFollowsTheSymbolsBits) {
  connect();
  struct Case {
    const char* symbol;
    int filling;
  };
  // Traced from the cases: value 2 wins over value 1 when both are set (FILL3 gets IOC), 1 alone
  // gives FOK, and neither gives RETURN.
  const Case cases[] = {{"FILL3", t::ORDER_FILLING_IOC},
                        {"FILL2", t::ORDER_FILLING_IOC},
                        {"FILL1", t::ORDER_FILLING_FOK},
                        {"FILL0", t::ORDER_FILLING_RETURN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    terminal->clear_calls();
    EXPECT_TRUE(client.place_market(c.symbol, "buy", 0.01).ok);
    EXPECT_EQ(args_of("order_check").at(0)["request"]["type_filling"], c.filling);
  }
}

TEST_F(LiveClient, CommentIsCutToThirtyOneCharacters) {
  connect();
  struct Case {
    std::string comment;
    std::string sent;
  };
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";  // é, two bytes each
  // The cut counts characters, not bytes. 40 'x' become 31 'x'. Forty two-byte é become their
  // first 31 characters, which is 62 bytes, so no character is split in half.
  const Case cases[] = {
      {std::string(40, 'x'), std::string(31, 'x')},
      {accented, accented.substr(0, 62)},
      {"short", "short"},
  };
  for (const auto& c : cases) {
    terminal->clear_calls();
    ASSERT_TRUE(client.place_market("EURUSD", "buy", 0.01, 0.0, 0.0, 20, c.comment).ok);
    EXPECT_EQ(args_of("order_send").at(0)["request"]["comment"], c.sent);
  }
}

// The exact requests the terminal receives, keys in order.
TEST_F(LiveClient, RequestsSentToTheTerminal) {
  connect();
  const t::Tick at_open = tick("XAUUSD");
  // sl and tp are built from the floored bid, so each is a known float. The extra .5 in tp makes
  // the float text carry a fraction.
  const double sl = std::floor(at_open.bid) - 20.0, tp = std::floor(at_open.bid) + 40.5;
  const OrderResult opened =
      client.place_market("XAUUSD", "long", 0.25, sl, tp, 30, "Selvarin", 42);
  ASSERT_TRUE(opened.ok);
  const std::string ticket = std::to_string(*opened.order);
  // order_check and order_send receive the same request, with keys in this order. For XAUUSD,
  // type_filling is 1.
  const std::string deal =
      R"({"action": 1, "symbol": "XAUUSD", "volume": 0.25, "type": 0, "price": )" +
      pyfmt::float_repr(at_open.ask) + ", \"sl\": " + pyfmt::float_repr(sl) +
      ", \"tp\": " + pyfmt::float_repr(tp) +
      R"(, "deviation": 30, "magic": 42, "comment": "Selvarin", )"
      R"("type_time": 0, "type_filling": 1})";
  ASSERT_EQ(args_of("order_check").size(), 1u);
  EXPECT_EQ(pyfmt::dumps(args_of("order_check")[0]["request"]), deal);
  EXPECT_EQ(pyfmt::dumps(args_of("order_send")[0]["request"]), deal);

  terminal->clear_calls();
  // A modify sends action 6 with only symbol, position, sl and tp. A tp of 0.0 is sent as given.
  // The call list shows no check and no tick.
  ASSERT_TRUE(client.modify_sl_tp(*opened.order, sl + 10.0, 0.0).ok);
  EXPECT_EQ(pyfmt::dumps(args_of("order_send").at(0)["request"]),
            R"({"action": 6, "symbol": "XAUUSD", "position": )" + ticket + R"(, "sl": )" +
                pyfmt::float_repr(sl + 10.0) + R"(, "tp": 0.0})");
  EXPECT_THAT(functions(), ElementsAre("positions_get", "order_send"));  // no check, no tick
  EXPECT_EQ(client.positions().at(0).sl, sl + 10.0);

  terminal->clear_calls();
  const t::Tick at_close = tick("XAUUSD");
  // The tick read above was logged too, so the log is cleared again before the close is measured.
  terminal->clear_calls();
  ASSERT_TRUE(client.close_position(*opened.order).ok);
  // The close takes the opposite type at the bid, takes volume and magic from the position, and
  // uses deviation 20 and the comment "Selvarin close". It finds the position with one
  // positions_get by ticket and sends without an order_check.
  EXPECT_EQ(pyfmt::dumps(args_of("order_send").at(0)["request"]),
            R"({"action": 1, "symbol": "XAUUSD", "volume": 0.25, "type": 1, "position": )" +
                ticket + R"(, "price": )" + pyfmt::float_repr(at_close.bid) +
                R"(, "deviation": 20, "magic": 42, "comment": "Selvarin close", "type_time": 0, )"
                R"("type_filling": 1})");
  EXPECT_THAT(functions(),
              ElementsAre("positions_get", "symbol_info_tick", "symbol_info", "order_send"));
  EXPECT_EQ(pyfmt::dumps(args_of("positions_get")[0]), "{\"ticket\": " + ticket + "}");
  EXPECT_TRUE(client.positions().empty());
}

TEST_F(LiveClient, CloseAndModifyOfAnUnknownTicket) {
  connect();
  // Both calls return the client's own "Position not found" with every terminal field null, after
  // a single positions_get each.
  for (const OrderResult& r : {client.close_position(999), client.modify_sl_tp(999, 1.0, 2.0)}) {
    EXPECT_EQ(pyfmt::dumps(snapshot_dict(r)),
              R"({"ok": false, "retcode": 10013, "comment": "Position not found", "order": null, )"
              R"("deal": null, "volume": null, "price": null, "request_id": null, "raw": null})");
  }
  EXPECT_THAT(functions(), ElementsAre("positions_get", "positions_get"));  // no tick asked for
}

TEST_F(LiveClient, ATerminalThatGivesNoReplyAnswersItsLastError) {
  // Not connected: every call fails with the terminal's IPC error.
  const Json request{{"action", 1}, {"symbol", "EURUSD"}};
  // With no connection, order_check answers a map of retcode -1 plus the terminal's last error as
  // a tuple string. order_send answers the same pair with no raw.
  EXPECT_EQ(pyfmt::dumps(client.order_check(request)),
            R"j({"retcode": -1, "comment": "(-10004, 'No IPC connection')"})j");
  const OrderResult sent = client.order_send(request);
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.retcode, -1);
  EXPECT_EQ(sent.comment, "(-10004, 'No IPC connection')");
  EXPECT_FALSE(sent.raw);
  // A check without reply stops the order before it is sent.
  connect();
  // A string volume makes the check come back with no reply, so the result carries the terminal's
  // invalid-params error and nothing is sent.
  const OrderResult r = client.order_send(Json{{"volume", "lots"}});
  EXPECT_EQ(r.comment, "(-2, 'Terminal: Invalid params')");
}

class LiveClientWeekend : public LiveClient {
 protected:
  // The same fixture, with the clock starting on Saturday noon.
  LiveClientWeekend() : LiveClient(kSaturday) {}
};

TEST_F(LiveClientWeekend, ForexOrdersAreRefusedByTheCheckAndCryptoFills) {
  connect();
  const OrderResult eur = client.place_market("EURUSD", "buy", 0.1);
  EXPECT_EQ(eur.retcode, 10018);
  EXPECT_EQ(eur.comment, "Market closed");
  EXPECT_TRUE(args_of("order_send").empty());
  const OrderResult btc = client.place_market("BTCUSD", "buy", 0.01);
  EXPECT_TRUE(btc.ok);
  // back() is the last check, which is BTCUSD's. It goes out with FOK filling.
  EXPECT_EQ(args_of("order_check").back()["request"]["type_filling"], t::ORDER_FILLING_FOK);
}

}  // namespace
}  // namespace selvarin::mt5
