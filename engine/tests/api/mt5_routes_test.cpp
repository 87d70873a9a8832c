// The terminal routes over real sockets with the simulated terminal.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "engine/risk/order_lane.hpp"
#include "engine/risk/reconcile.hpp"
#include "engine/store/secrets_store.hpp"
#include "engine/tests/api/route_fixture.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace selvarin::api::testing {
namespace {

using Mt5Test = RouteTest;
using Strings = std::vector<std::string>;

// Before any connection, prerequisites answers without making a client. A successful connect
// stores login, server and password in state, the database and the secrets file. Later connects
// keep the held values whether they fail or omit fields.
TEST_F(Mt5Test, ConnectFillsFromWhatIsHeldAndRemembersOnlySuccess) {
  // Before any connection: nothing is made to answer the prerequisites.
  const Json pre = get("/mt5/prerequisites").json();
  EXPECT_EQ(keys(pre), (Strings{"ok", "platform", "mt5_package_available", "connected",
                                "trade_allowed", "notes"}));
  EXPECT_EQ(pre["connected"], false);
  EXPECT_EQ(pre["trade_allowed"], false);
  // With nothing connected, the prerequisites answer carries three notes.
  EXPECT_EQ(pre["notes"].size(), 3u);
  EXPECT_TRUE(on_io([] { return state.mt5 == nullptr; }));
  // Disconnecting with no client still answers ok.
  EXPECT_EQ(post("/mt5/disconnect").body, R"({"ok":true})");

  // The server checked next is not passed here, so it comes from connect_terminal's own request.
  connect_terminal(5001, "pw");
  on_io([] {
    EXPECT_EQ(state.settings.mt5_login, 5001);
    EXPECT_EQ(state.settings.mt5_server, "Selvarin-Demo");
    EXPECT_EQ(state.secrets.mt5_password, "pw");
  });
  // The password reached the secrets file under dir_, and the login reached the database.
  EXPECT_EQ(load_persisted_secrets(dir_).mt5_password, "pw");
  EXPECT_EQ(on_io([] { return state.db->load_settings().mt5_login; }), 5001);
  EXPECT_EQ(get("/mt5/prerequisites").json()["trade_allowed"], true);

  struct Case {
    std::string body;
    bool ok;
  };
  // A refused connect keeps neither its password nor its path, and "{}" reuses everything held. An
  // empty password is sent as none, and the held one is kept.
  const Case cases[] = {
      {R"({"password":"wrong","path":"C:/other"})", false},  // refused: nothing kept
      {"{}", true},                                          // all from what is held
      {R"({"password":""})", true},  // given empty: sent without one, the held one kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = post("/mt5/connect", c.body);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.json()["ok"], c.ok) << r.body;
    // After each case, password, server and path are as before; the path stays empty, so
    // "C:/other" from the refused case was not stored.
    on_io([] {
      EXPECT_EQ(state.secrets.mt5_password, "pw");
      EXPECT_EQ(state.settings.mt5_server, "Selvarin-Demo");
      EXPECT_EQ(state.settings.mt5_path, "");
    });
  }
  // login must be a number: a string is refused with 422 before any connect is tried.
  EXPECT_EQ(post("/mt5/connect", R"({"login":"x"})").status, 422u);
  // Without a terminal interface the client cannot be made.
  on_io([] { state.mt5_factory = nullptr; });
  // With no factory, connect answers 400 with the unavailable message.
  const Reply refused = post("/mt5/connect");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.json()["detail"], mt5::TERMINAL_UNAVAILABLE_MESSAGE);
  // The account read gives the same detail, which is reported ahead of "MT5 not connected".
  EXPECT_EQ(get("/mt5/account").json()["detail"], mt5::TERMINAL_UNAVAILABLE_MESSAGE);
  // None of the calls above emitted an event.
  EXPECT_EQ(event_count(), 0u);
}

// A connection that works while the disk refuses to store its login: the
// terminal stays connected, nothing of the login is held or stored, and the
// answer says it was not stored.
TEST_F(Mt5Test, AConnectionWhoseLoginCannotBeStoredIsNotHeldEither) {
  // Starts connected as 5001, so each case can check that this login is what remains held.
  connect_terminal(5001, "pw");
  struct Case {
    const char* name;
    std::function<void()> fail, mend;
  };
  // Two ways the store is made to fail. query_only makes the database refuse writes, and a
  // non-empty directory at dir_/secrets.tmp keeps the secrets file from being written.
  const Case cases[] = {
      {"database", [this] { on_io([] { state.db->execute("PRAGMA query_only = 1"); }); },
       [this] { on_io([] { state.db->execute("PRAGMA query_only = 0"); }); }},
      {"secrets file", [this] { fs::create_directories(dir_ / "secrets.tmp" / "blocker"); },
       [this] { fs::remove_all(dir_ / "secrets.tmp"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    const Reply r =
        post("/mt5/connect", R"({"login":6001,"password":"pw-6001","server":"Selvarin-Demo-2"})");
    // The store is mended right after the post, so the reads below and the next case run against a
    // working store.
    c.mend();
    // The connect itself succeeded, so the status is 200 and ok is true; persisted false reports
    // only that the login was not stored.
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["ok"], true);
    EXPECT_EQ(r.json()["persisted"], false);
    // The terminal stays connected on the new login even though nothing of it is held.
    EXPECT_EQ(get("/health").json()["mt5_connected"], true);
    // State and database still show 5001 and its server and password: the new login is held only
    // once it is stored.
    on_io([] {
      EXPECT_EQ(state.settings.mt5_login, 5001);
      EXPECT_EQ(state.settings.mt5_server, "Selvarin-Demo");
      EXPECT_EQ(state.secrets.mt5_password, "pw");
      EXPECT_EQ(state.db->load_settings().mt5_login, 5001);
    });
    EXPECT_EQ(load_persisted_secrets(dir_).mt5_password, "pw");
  }
  // Stored, it is held too, and the answer is the terminal's own.
  const Reply stored =
      post("/mt5/connect", R"({"login":6001,"password":"pw-6001","server":"Selvarin-Demo-2"})");
  // On success there is no "persisted" member at all, not a true one.
  EXPECT_FALSE(stored.json().contains("persisted")) << stored.body;
  EXPECT_EQ(on_io([] { return state.db->load_settings().mt5_login; }), 6001);
  EXPECT_EQ(load_persisted_secrets(dir_).mt5_password, "pw-6001");
}

// The three reading routes answer 400 "MT5 not connected" until a client is connected.
TEST_F(Mt5Test, ReadingRoutesBehindTheGuard) {
  for (const char* target : {"/mt5/account", "/mt5/symbols", "/mt5/positions"}) {
    SCOPED_TRACE(target);
    const Reply r = get(target);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"detail":"MT5 not connected"})");
  }
  connect_terminal();
  const Json account = get("/mt5/account").json();
  EXPECT_EQ(keys(account), (Strings{"ok", "account", "terminal"}));
  EXPECT_EQ(account["account"]["login"], 5001);

  const Json all = get("/mt5/symbols").json();
  EXPECT_EQ(keys(all), (Strings{"ok", "symbols", "total"}));
  // With no query, total equals the number of symbols listed.
  EXPECT_EQ(all["total"], all["symbols"].size());
  // The query matches regardless of letter case: "eurusd" finds EURUSD first.
  const Json eur = get("/mt5/symbols?q=eurusd").json();
  ASSERT_GE(eur["total"].get<int>(), 1);
  EXPECT_EQ(eur["symbols"][0]["name"], "EURUSD");
  // Found by its description too, whatever the letter case.
  std::string words = eur["symbols"][0]["description"].get<std::string>();
  // The description is lowered and its spaces turned into '+', a space in a query string.
  // Searching by description then finds at least one symbol but fewer than all.
  for (char& c : words) c = c == ' ' ? '+' : static_cast<char>(std::tolower(c));
  const Json by_description = get("/mt5/symbols?q=" + words).json();
  EXPECT_GE(by_description["total"].get<int>(), 1);
  EXPECT_LT(by_description["total"].get<int>(), all["total"].get<int>());

  // An empty symbol value is accepted and, with no position open, answers an empty list.
  EXPECT_EQ(get("/mt5/positions?symbol=").body, R"({"ok":true,"positions":[]})");
}

TEST_F(Mt5Test, ManualOrderChecksInOrderAndJournalsEveryAttempt) {
  // The approval mode comes first, even before the kill switch.
  on_io([] { risk::risk_gate.engage_kill_switch("manual"); });
  const std::string order = R"({"symbol":"EURUSD","side":"buy","volume":0.1})";
  Reply r = post("/mt5/order", order);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.json()["detail"],
            "Manual REST market orders are disabled while approval mode is confirm. Use chat "
            "approvals or switch to autonomous in Settings.");
  r = post("/mt5/positions/1/close");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.json()["detail"],
            "Manual REST closes are disabled while approval mode is confirm. Use chat approvals.");

  // Autonomous mode with EURUSD allowed and no stop loss required lets a bare market order pass
  // the gate.
  on_io([] {
    state.settings.approval_mode = ApprovalMode::autonomous;
    state.settings.allowed_symbols = {"EURUSD"};
    state.settings.risk.require_stop_loss = false;
  });
  // The kill switch before the guard: not even connected yet.
  EXPECT_EQ(post("/mt5/order", order).body, R"({"ok":false,"blocked":true,"risk":{"allowed":false,)"
                                            R"("reasons":["Kill switch engaged"],"warnings":[]}})");
  // A blocked close answers its reasons directly, with no "risk" object around them.
  EXPECT_EQ(post("/mt5/positions/1/close").body,
            R"({"ok":false,"blocked":true,"reasons":["Kill switch engaged"]})");
  // The attempts stopped so far wrote no journal rows.
  EXPECT_TRUE(journal().empty());
  on_io([] { risk::risk_gate.reset_kill_switch(); });
  // With the switch reset, the connection guard is the next check to answer.
  EXPECT_EQ(post("/mt5/order", order).json()["detail"], "MT5 not connected");

  connect_terminal();
  const Json placed = post("/mt5/order", order).json();
  EXPECT_EQ(keys(placed), (Strings{"ok", "blocked", "risk", "result"}));
  ASSERT_EQ(placed["ok"], true) << placed.dump();
  // A volume of 7 exceeds the gate's max lot of 1.0, so the order is refused with that reason; the
  // refusal is still journalled (entries[1]).
  const Json refused = post("/mt5/order", R"({"symbol":"EURUSD","side":"buy","volume":7})").json();
  EXPECT_EQ(keys(refused), (Strings{"ok", "blocked", "risk"}));
  EXPECT_EQ(refused["risk"]["reasons"], Json::array({"Volume 7.0 exceeds max lot 1.0"}));

  const Json positions = get("/mt5/positions?symbol=EURUSD").json()["positions"];
  ASSERT_EQ(positions.size(), 1u);
  // The order carries the key of its intent, by which a restart finds it.
  const std::string comment = positions[0]["comment"];
  // The comment starts with '#' and ends with " Selvarin manual"; the text between is the intent
  // key.
  EXPECT_TRUE(comment.starts_with("#") && comment.ends_with(" Selvarin manual")) << comment;
  const std::string ticket = std::to_string(positions[0]["ticket"].get<std::int64_t>());
  const Json closed = post("/mt5/positions/" + ticket + "/close").json();
  EXPECT_EQ(keys(closed), (Strings{"ok", "result"}));
  EXPECT_EQ(closed["ok"], true);

  // journal() lists newest first: entries[0] is the close, the last action, and entries[2] the
  // first order.
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].kind, "manual_order");
  EXPECT_EQ(entries[2].symbol, "EURUSD");
  // Each row's payload is exactly the answer the route returned.
  EXPECT_EQ(entries[2].payload, placed);
  EXPECT_EQ(entries[1].payload, refused);
  EXPECT_EQ(entries[0].kind, "manual_close");
  // The close row carries no symbol.
  EXPECT_EQ(entries[0].symbol, std::nullopt);
  EXPECT_EQ(entries[0].payload, closed);
  // The risk keys were merged into the runtime-state record.
  EXPECT_TRUE(on_io([] { return state.db->load_runtime_state(); })->contains("kill_switch"));
  EXPECT_EQ(event_count(), 0u);
}

// Once the terminal has filled an order, the fill is the answer whatever the
// disk does: a client that read a failure would buy again.
TEST_F(Mt5Test, AFilledManualOrderIsAnsweredAsFilledWhenItsJournalFails) {
  on_io([] {
    state.settings.approval_mode = ApprovalMode::autonomous;
    state.settings.allowed_symbols = {"EURUSD"};
    state.settings.risk.require_stop_loss = false;
    // The trigger makes each insert into the journal table abort, as a full disk would.
    state.db->execute(
        "CREATE TRIGGER full BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'disk full'); "
        "END");
  });
  connect_terminal();
  const Reply r = post("/mt5/order", R"({"symbol":"EURUSD","side":"buy","volume":0.1})");
  EXPECT_EQ(r.status, 200u) << r.body;
  const Json placed = r.json();
  // The answer keeps ok true and its result, and adds persisted false at the end.
  EXPECT_EQ(keys(placed), (Strings{"ok", "blocked", "risk", "result", "persisted"}));
  EXPECT_EQ(placed["ok"], true);
  EXPECT_EQ(placed["persisted"], false);
  // The position exists even though its journal row could not be written.
  EXPECT_EQ(get("/mt5/positions").json()["positions"].size(), 1u);

  // Its close likewise: the position is gone, and so is the answer's claim to a row.
  const std::string ticket =
      std::to_string(get("/mt5/positions").json()["positions"][0]["ticket"].get<std::int64_t>());
  const Reply closed = post("/mt5/positions/" + ticket + "/close");
  EXPECT_EQ(closed.status, 200u) << closed.body;
  // The close answer likewise adds persisted false next to ok and result.
  EXPECT_EQ(keys(closed.json()), (Strings{"ok", "result", "persisted"}));
  EXPECT_EQ(closed.json()["ok"], true);
  EXPECT_EQ(get("/mt5/positions").json()["positions"].size(), 0u);

  // The next connection settles both into the journal from the answers the
  // terminal gave, though the position is gone by now.
  on_io([] { state.db->execute("DROP TRIGGER full"); });
  // Events from before are drained, so the drain at the end holds only those from settling.
  drain();
  // Reconnecting settles both open intents. Each is journalled with its settled state and the
  // result the terminal gave, though the position is closed by then.
  connect_terminal();
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].kind, "manual_order");
  EXPECT_EQ(entries[1].payload["settled"], "filled");
  EXPECT_EQ(entries[1].payload["ok"], true);
  EXPECT_EQ(entries[1].payload["result"], placed["result"]);
  EXPECT_EQ(entries[0].kind, "manual_close");
  EXPECT_EQ(entries[0].payload["settled"], "closed");
  EXPECT_EQ(entries[0].payload["result"], closed.json()["result"]);
  std::vector<std::string> types;
  // One event per settled intent, in the order the order and close were made.
  for (const Json& e : drain()) types.push_back(e["type"]);
  EXPECT_EQ(types, (Strings{"order", "close"}));
}

// A close that cannot be recorded before it is sent is not sent: with the
// database held by another writer the route answers why, and the position stays.
TEST_F(Mt5Test, ACloseWhoseIntentCannotBeWrittenIsNotSent) {
  on_io([] {
    state.settings.approval_mode = ApprovalMode::autonomous;
    state.settings.allowed_symbols = {"EURUSD"};
    state.settings.risk.require_stop_loss = false;
    // A busy timeout of 0 makes a locked database fail at once instead of waiting for the lock.
    state.db->conn().busy_timeout(0);
  });
  connect_terminal();
  ASSERT_EQ(post("/mt5/order", R"({"symbol":"EURUSD","side":"buy","volume":0.1})").json()["ok"],
            true);
  const std::string ticket =
      std::to_string(get("/mt5/positions").json()["positions"][0]["ticket"].get<std::int64_t>());

  sqlite::Connection other(dir_ / "selvarin.db");
  // BEGIN IMMEDIATE on a second connection takes the write lock. The close cannot write its
  // intent, so the route answers 500 with the database error, and nothing is sent.
  other.exec("BEGIN IMMEDIATE");
  const Reply refused = post("/mt5/positions/" + ticket + "/close");
  // The rollback frees the lock, so the checks and the retry below can write.
  other.exec("ROLLBACK");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, R"({"detail":"database is locked"})");
  EXPECT_EQ(get("/mt5/positions").json()["positions"].size(), 1u);
  // Only the order's row is in the journal: the refused close left none.
  EXPECT_EQ(journal().size(), 1u);

  // Once the lock is gone, the same close goes through and the position is closed.
  EXPECT_EQ(post("/mt5/positions/" + ticket + "/close").json()["ok"], true);
  EXPECT_EQ(get("/mt5/positions").json()["positions"].size(), 0u);
}

// An order the engine sent and never journalled (stopped after the fill) is
// settled by whichever road connects its own account, and by no other account.
TEST_F(Mt5Test, EveryConnectSettlesTheOpenIntentsOfItsOwnAccount) {
  using Connect = std::function<Reply(std::int64_t, const std::string&, const std::string&)>;
  // Each road connects through a different route and has its own intent key, so the two rounds of
  // the loop do not share an intent.
  struct Road {
    const char* name;
    const char* key;
    Connect connect;
  };
  const Road roads[] = {
      {"connect route", "c0ffee01",
       [this](std::int64_t login, const std::string& password, const std::string& server) {
         return post("/mt5/connect",
                     Json{{"login", login}, {"password", password}, {"server", server}}.dump());
       }},
      {"onboarding", "c0ffee02",
       [this](std::int64_t login, const std::string& password, const std::string& server) {
         return post("/settings/onboarding", Json{{"openai_api_key", "sk-onboard"},
                                                  {"mt5_login", login},
                                                  {"mt5_password", password},
                                                  {"mt5_server", server},
                                                  {"allowed_symbols", {"EURUSD"}},
                                                  {"live_trading_acknowledged", true}}
                                                 .dump());
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Events from this connect are drained, so the later drains show only what settling adds.
    ASSERT_EQ(road.connect(5001, "pw", "Selvarin-Demo").json()["ok"], true);
    drain();
    const std::string key = road.key;
    // An intent for account 5001 is opened and the order placed straight through the client, with
    // the key in its comment, and nothing is journalled. This leaves the state an engine stopped
    // after the fill would leave.
    const std::int64_t ticket = on_io([&] {
      const Json request = {
          {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.1}, {"sl", 0.0}, {"tp", 0.0}};
      state.db->open_order_intent(OrderIntentRow{.key = key,
                                                 .kind = "manual_order",
                                                 .symbol = "EURUSD",
                                                 .payload = Json{{"request", request}},
                                                 .login = 5001,
                                                 .server = "Selvarin-Demo",
                                                 .request = request});
      EXPECT_TRUE(state.mt5
                      ->place_market("EURUSD", "buy", 0.1, 0.0, 0.0, 20,
                                     risk::intent_comment(key, "Selvarin manual"))
                      .ok);
      return state.mt5->positions().back().ticket;
    });

    // Connecting another account leaves the intent open and emits nothing.
    ASSERT_EQ(road.connect(6001, "pw-6001", "Selvarin-Demo-2").json()["ok"], true);
    EXPECT_EQ(on_io([] { return state.db->open_order_intents().size(); }), 1u);
    EXPECT_TRUE(drain().empty());

    // Reconnecting 5001 closes the intent, and journals it as filled with the position's ticket.
    ASSERT_EQ(road.connect(5001, "pw", "Selvarin-Demo").json()["ok"], true);
    EXPECT_TRUE(on_io([] { return state.db->open_order_intents().empty(); }));
    // journal() lists newest first, so front() is the settled row.
    const JournalEntry row = journal().front();
    EXPECT_EQ(row.kind, "manual_order");
    EXPECT_EQ(row.payload["settled"], "filled");
    EXPECT_EQ(row.payload["position"]["ticket"], ticket);
    const std::vector<Json> events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "order");
    // The single order event carries the same payload as the journal row.
    EXPECT_EQ(events[0]["payload"], row.payload);
  }
}

TEST_F(Mt5Test, OrderBodiesThatAreNotFiniteNumbersNeverReachTheGate) {
  on_io([] { state.settings.approval_mode = ApprovalMode::autonomous; });
  struct Case {
    std::string body;
    Json loc;
  };
  // 1e400 overflows a double, and bare NaN and -Infinity are not JSON, so loc names only the body.
  // A quoted "NaN" is a string where a number belongs, so loc names volume, and a missing symbol
  // names symbol.
  const Case cases[] = {
      {R"({"symbol":"EURUSD","side":"buy","volume":1e400})", Json::array({"body"})},
      {R"({"symbol":"EURUSD","side":"buy","volume":"NaN"})", Json::array({"body", "volume"})},
      {R"({"symbol":"EURUSD","side":"buy","volume":NaN})", Json::array({"body"})},
      {R"({"symbol":"EURUSD","side":"buy","volume":0.1,"sl":-Infinity})", Json::array({"body"})},
      {R"({"side":"buy","volume":0.1})", Json::array({"body", "symbol"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = post("/mt5/order", c.body);
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.json()["detail"][0]["loc"], c.loc);
  }
  // A non-numeric ticket in the path is refused with loc [path, ticket].
  const Reply bad_ticket = post("/mt5/positions/abc/close");
  EXPECT_EQ(bad_ticket.status, 422u);
  EXPECT_EQ(bad_ticket.json()["detail"][0]["loc"], Json::array({"path", "ticket"}));
  // No refused body reached the journal.
  EXPECT_TRUE(journal().empty());
}

TEST_F(Mt5Test, AnOrderWaitsForTheOrderLane) {
  on_io([] {
    state.settings.approval_mode = ApprovalMode::autonomous;
    state.settings.allowed_symbols = {"EURUSD"};
    state.settings.risk.require_stop_loss = false;
  });
  connect_terminal();
  // Another order holds the lane: this one must not be judged or placed yet.
  auto held = std::make_shared<async::AsyncMutex::Guard>();
  on_io([&] {
    // The lane is taken on the io thread by a detached coroutine, as another order would take it.
    boost::asio::co_spawn(
        server_.io(),
        [held]() -> boost::asio::awaitable<void> { *held = co_await state.order_lane.lock(); },
        boost::asio::detached);
  });
  // The order is sent only once the lane is known to be held.
  ASSERT_TRUE(eventually([&] { return on_io([] { return state.order_lane.locked(); }); }));
  // The post runs on its own thread because it blocks until the lane is free.
  auto pending = std::async(std::launch::async, [&] {
    return post("/mt5/order", R"({"symbol":"EURUSD","side":"buy","volume":0.1})");
  });
  // 200 ms pass with no answer and no position, so the order was not placed while the lane was
  // held.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(get("/mt5/positions").json()["positions"].empty());
  // Releasing on the io thread frees the lane, and the waiting order is judged and placed.
  on_io([&] { held->release(); });
  EXPECT_EQ(pending.get().json()["ok"], true);
  EXPECT_EQ(get("/mt5/positions").json()["positions"].size(), 1u);
}

}  // namespace
}  // namespace selvarin::api::testing
