// GET /health and GET /ready (open, from memory) and GET /journal over real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/api/routes/health.hpp"
#include "engine/loop/worker.hpp"
#include "engine/tests/api/route_fixture.hpp"

namespace selvarin::api::testing {
namespace {

namespace asio = boost::asio;

// A session view that reports a running session under a fixed id. The health record's "session"
// member can then be compared with what status() returns, not with a record the engine's own
// worker builds.
struct StubWorker : SessionWorkerView {
  bool running() const override { return true; }
  std::string session_id() const override { return "s-1"; }
  // status() gives the same two members on every call. The check at the end of the next test needs
  // the health "session" to equal it exactly, so the route must pass the worker's status through
  // untouched.
  Json status() const override { return {{"running", true}, {"session_id", "s-1"}}; }
};

using HealthTest = RouteTest;

// The four cases show that /health answers without a header and with an empty token, accepts the
// configured TOKEN, and refuses any other value with 401 and a fixed body.
TEST_F(HealthTest, OpenToAProbeButARightTokenWhenOneIsSent) {
  struct Case {
    std::string token;  // "-": no header
    unsigned status;
  };
  // "-" stands for a request with no token header, because the empty string is its own case: the
  // header is present but empty, and it still gets 200.
  for (const Case& c : {Case{"-", 200}, Case{"", 200}, Case{TOKEN, 200}, Case{"other", 401}}) {
    SCOPED_TRACE(c.token);
    Client client(server_.port());
    const Reply r = c.token == "-" ? client.get("/health")
                                   : client.get("/health", {{"X-Selvarin-Token", c.token}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"detail":"Unauthorized"})");
    }
  }
  // With no token configured the probe still gets its answer, also one that
  // carries a token.
  on_io([] { state.secrets.auth_token.clear(); });
  // call(..., false) sends a request that /journal refuses with 401 (see the end of
  // LimitRulesAndNewestFirst), so a 200 here shows /health needs no token even with none
  // configured.
  EXPECT_EQ(call(bhttp::verb::get, "/health", {}, false).status, 200u);
  Client client(server_.port());
  // With auth_token cleared there is nothing to compare a sent token with, so a token left over
  // from an earlier start is still answered with 200.
  EXPECT_EQ(client.get("/health", {{"X-Selvarin-Token", "from-an-old-start"}}).status, 200u);
}

// The record is read from in-memory state alone, with no worker attached and no terminal client,
// and each member is checked in both value and order.
TEST_F(HealthTest, RecordFromMemoryWithTheIdleSessionAndNoClientMade) {
  on_io([] {
    // These settings must show in the record as set. The idle session block at 71 still carries
    // loop_interval_seconds 15, not this 5, so that block does not take the setting.
    state.settings.allowed_symbols = {"EURUSD", "XAUUSD"};
    state.settings.loop_interval_seconds = 5;
    risk::risk_gate.engage_kill_switch("manual");
  });
  const Json h = get("/health").json();
  // keys(h) is compared as a vector, so both the set of members and their order are part of what
  // the route must answer.
  EXPECT_EQ(keys(h), (std::vector<std::string>{"ok", "version", "mt5_connected", "onboarded",
                                               "approval_mode", "allowed_symbols", "kill_switch",
                                               "session", "desk", "terminal_state_unreadable"}));
  EXPECT_EQ(h["version"], "0.1.0");
  EXPECT_EQ(h["mt5_connected"], false);
  // approval_mode is never set in this test, so "confirm" is the value the fixture starts with.
  EXPECT_EQ(h["approval_mode"], "confirm");
  EXPECT_EQ(h["allowed_symbols"], Json::array({"EURUSD", "XAUUSD"}));
  EXPECT_EQ(h["kill_switch"], true);
  EXPECT_EQ(h["terminal_state_unreadable"], false);
  // The idle session as shown with no worker attached: not running, null id and hibernation
  // fields, and kill_switch true from the gate engaged above.
  EXPECT_EQ(h["session"].dump(),
            R"({"running":false,"session_id":null,"instruction":"","kill_switch":true,)"
            R"("pending_nudges":0,"disconnect_streak":0,"hibernating":false,)"
            R"("hibernate_until":null,"hibernate_reason":null,)"
            R"("hibernate_remaining_seconds":null,"loop_interval_seconds":15})");
  // The desk snapshot is taken on the io thread, like the request, so both see the same desk
  // state.
  EXPECT_EQ(h["desk"], on_io([] { return state.desk->snapshot(); }));
  // Answering /health must not create the terminal client: state.mt5 is still null after the read.
  EXPECT_TRUE(on_io([] { return state.mt5 == nullptr; }));

  // Once connected and with the stub attached, the record switches to mt5_connected true, and its
  // session block becomes exactly the worker's status().
  connect_terminal();
  StubWorker worker;
  on_io([&] { state.trading_worker = &worker; });
  const Json live = get("/health").json();
  EXPECT_EQ(live["mt5_connected"], true);
  EXPECT_EQ(live["session"], worker.status());
  // state holds a raw pointer to the local StubWorker, so it is cleared before the worker goes out
  // of scope at the end of the test.
  on_io([] { state.trading_worker = nullptr; });
  // Reading /health, idle or live, emits no events.
  EXPECT_EQ(event_count(), 0u);
}

// The answer is kept between requests: every change of what it shows, made
// the way the engine makes it (a route, the worker, the desk, or a plain
// assignment to the shared state), must reach the very next answer, which is
// then byte for byte the record written afresh.
TEST_F(HealthTest, EveryChangeOfWhatItShowsReachesTheNextAnswer) {
  // A real worker on the manual clock, with its turn runner replaced by one that only counts
  // turns, so a started session does no model work.
  loop::TradingSessionWorker worker(state, clock_);
  int turns = 0;
  worker.set_turn_runner(
      [&turns](std::string, std::string,
               std::shared_ptr<desk::TurnTrace>) -> asio::awaitable<loop::TurnReply> {
        ++turns;
        co_return loop::TurnReply{};
      });
  // Runs the engine's loop until `done` holds: the session's loop moves on its
  // own once it is woken, and stops at its next sleep on the manual clock.
  const auto until = [this](const std::function<bool()>& done) {
    while (!on_io([&] { return done() && clock_.sleepers() > 0; })) std::this_thread::yield();
  };
  // Spawns the awaitable on the server's io_context and blocks on the future. start/stop therefore
  // run on the engine's thread, and the step ends only after they return; an exception from op is
  // rethrown by get().
  const auto run = [this](const std::function<asio::awaitable<Json>()>& op) {
    asio::co_spawn(server_.io(), op(), asio::use_future).get();
  };
  // change labels the step in SCOPED_TRACE; apply makes the change through the same path the
  // engine uses.
  struct Step {
    std::string change;
    std::function<void()> apply;
  };
  // The order of the steps matters, because each must alter the record made by the step before it.
  // The symbol is replaced after being allowed, the kill switch is reset after being engaged, and
  // the terminal connects again after a disconnect.
  const std::vector<Step> steps = {
      {"the terminal connects", [&] { connect_terminal(); }},
      {"the terminal disconnects", [&] { ASSERT_EQ(post("/mt5/disconnect").status, 200u); }},
      {"onboarded", [&] { on_io([] { state.settings.onboarded = true; }); }},
      {"approval mode",
       [&] { on_io([] { state.settings.approval_mode = ApprovalMode::autonomous; }); }},
      {"a symbol allowed", [&] { on_io([] { state.settings.allowed_symbols = {"EURUSD"}; }); }},
      {"the symbol replaced", [&] { on_io([] { state.settings.allowed_symbols = {"USDJPY"}; }); }},
      {"the loop interval", [&] { on_io([] { state.settings.loop_interval_seconds = 90; }); }},
      {"the kill switch engaged",
       [&] { on_io([] { risk::risk_gate.engage_kill_switch("manual"); }); }},
      {"the kill switch reset", [&] { on_io([] { risk::risk_gate.reset_kill_switch(); }); }},
      {"the terminal's state unreadable",
       [&] { on_io([] { state.terminal_state_unreadable = true; }); }},
      {"the secrets unreadable", [&] { on_io([] { state.secrets_unreadable = true; }); }},
      {"a tool consulted", [&] { on_io([] { state.desk->mark("get_account_snapshot"); }); }},
      {"the strategist's brief",
       [&] { on_io([] {
               // A brief passed with mark shows up in the desk part of the record.
               state.desk->mark("run_strategist", Json{{"brief", "Stay flat"}});
             }); }},
      {"three briefs more, the first no longer shown",
       [&] {
         on_io([] {
           // Three more briefs follow "Stay flat". By the step's label, the oldest one drops out
           // of view; the loop checks only that the body differs and matches health_text.
           for (const char* brief : {"Buy dips", "Sell rallies", "Wait"})
             state.desk->mark("run_strategist", Json{{"brief", brief}});
         });
       }},
      {"the desk's turn reset", [&] { on_io([] { state.desk->reset_turn(); }); }},
      {"a fresh desk installed",
       [&] {
         on_io([] {
           // The shared_ptr is replaced, so the record must follow state.desk, not the desk it
           // read before. The mark makes the new desk differ from the one just reset.
           state.desk = std::make_shared<desk::TurnTrace>();
           state.desk->mark("run_technical_analyst");
         });
       }},
      {"the terminal connects again", [&] { connect_terminal(); }},
      {"a session starts",
       [&] {
         // until waits for the counted turn and for the loop to sleep again on the manual clock,
         // so the next /health is read with the session at rest.
         run([&] { return worker.start("Watch EURUSD"); });
         until([&] { return turns == 1; });
       }},
      {"its instruction", [&] { on_io([&] { worker.set_instruction("Watch GBPUSD"); }); }},
      {"a note for the next tick", [&] { on_io([&] { worker.push_nudge("Close early"); }); }},
      {"the terminal goes away", [&] { ASSERT_EQ(post("/mt5/disconnect").status, 200u); }},
      {"the loop finds it gone",
       [&] {
         // Without the password the loop cannot connect it again by itself.
         on_io([&] {
           // With the password gone the loop cannot reconnect. Advancing 90 seconds, the loop
           // interval set by an earlier step, wakes it for a tick that finds the terminal gone,
           // and disconnect_streak becomes 1.
           state.secrets.mt5_password.clear();
           clock_.advance(std::chrono::seconds(90));
         });
         until([&] { return worker.disconnect_streak() == 1; });
       }},
      {"it hibernates", [&] { on_io([&] { worker.hibernate(10, "Quiet market"); }); }},
      {"anew a second later: the same time left, a later wake",
       [&] {
         // One second later a fresh 10-second hibernation leaves the remaining time at 10 but
         // moves hibernate_until one second later. The body still changes through the wake time
         // alone.
         on_io([&] {
           clock_.advance(std::chrono::seconds(1));
           worker.hibernate(10, "Quiet market");
         });
       }},
      {"anew for another reason", [&] { on_io([&] { worker.hibernate(10, "Data at noon"); }); }},
      {"a second of the hibernation passes",
       [&] { on_io([&] { clock_.advance(std::chrono::seconds(1)); }); }},
      {"it wakes", [&] { on_io([&] { worker.clear_hibernate("test"); }); }},
      {"the session stops", [&] { run([&] { return worker.stop(); }); }},
      {"the worker let go", [&] { on_io([] { state.trading_worker = nullptr; }); }},
  };
  // A worker that has run no session shows as the engine without one does.
  on_io([&] { state.trading_worker = &worker; });
  // The baseline is taken after the idle worker is attached; the comment above says it reads the
  // same as no worker.
  std::string before = get("/health").body;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    const std::string after = get("/health").body;
    // Each step must change the body, so an answer kept from before a change fails here.
    EXPECT_NE(after, before);
    // The kept answer must equal health_text(state) computed afresh on the io thread, byte for
    // byte.
    EXPECT_EQ(after, on_io([] { return health_text(state); }));
    before = after;
  }
}

// /ready shows four fields. ok stays true through every step, even with the database gone and no
// token, while the other three follow state at the next request.
TEST_F(HealthTest, ReadyShowsEachChangeAtTheNextRequest) {
  struct Step {
    std::string change;
    std::function<void()> apply;
    std::string answer;
  };
  const std::vector<Step> steps = {
      {"as started", [] {},
       R"({"ok":true,"mt5_connected":false,"db":true,"auth_configured":true})"},
      {"the terminal connects", [&] { connect_terminal(); },
       R"({"ok":true,"mt5_connected":true,"db":true,"auth_configured":true})"},
      {"the database let go", [&] { on_io([] { state.db = nullptr; }); },
       R"({"ok":true,"mt5_connected":true,"db":false,"auth_configured":true})"},
      {"no token", [&] { on_io([] { state.secrets.auth_token.clear(); }); },
       R"({"ok":true,"mt5_connected":true,"db":false,"auth_configured":false})"},
      {"the terminal's client dropped", [&] { on_io([] { state.mt5 = nullptr; }); },
       R"({"ok":true,"mt5_connected":false,"db":false,"auth_configured":false})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    // The request sends no valid token, so /ready is open like /health.
    const Reply r = call(bhttp::verb::get, "/ready", {}, false);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, step.answer);
  }
}

using JournalTest = RouteTest;

// Checks /journal's limit rules, the order of entries, the members of an entry, the token guard
// and the answer with no database.
TEST_F(JournalTest, LimitRulesAndNewestFirst) {
  on_io([] {
    // Rows with n = 1, 2, 3 are written in that order, so newest first reads 3, 2, 1.
    for (int i = 1; i <= 3; ++i) state.db->add_journal("order", {{"n", i}}, "EURUSD");
  });
  struct Case {
    std::string query;
    unsigned status;
    std::vector<int> ns;
  };
  // A positive limit caps the count, and 0 gives none. -1 gives all three rows, while a
  // non-numeric or empty value is refused with 422.
  const Case cases[] = {
      {"", 200, {3, 2, 1}},          {"?limit=2", 200, {3, 2}}, {"?limit=0", 200, {}},
      {"?limit=-1", 200, {3, 2, 1}}, {"?limit=x", 422, {}},     {"?limit=", 422, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = get("/journal" + c.query);
    // ASSERT stops the case on a wrong status before the body is parsed as a success.
    ASSERT_EQ(r.status, c.status) << r.body;
    const Json body = r.json();
    if (c.status == 422) {
      // A 422 names the failing input by its loc path, here the query parameter limit.
      EXPECT_EQ(body["detail"][0]["loc"], Json::array({"query", "limit"}));
      continue;
    }
    EXPECT_EQ(keys(body), (std::vector<std::string>{"ok", "entries"}));
    std::vector<int> ns;
    for (const Json& e : body["entries"]) ns.push_back(e["payload"]["n"].get<int>());
    EXPECT_EQ(ns, c.ns);
  }
  // Each entry's members and their order, checked on a single row.
  EXPECT_EQ(keys(get("/journal?limit=1").json()["entries"][0]),
            (std::vector<std::string>{"id", "ts", "kind", "symbol", "payload"}));
  // Unlike /health and /ready, /journal refuses a request without the token.
  EXPECT_EQ(call(bhttp::verb::get, "/journal", {}, false).status, 401u);

  on_io([] { state.db = nullptr; });
  // With no database, the route still answers ok, with an empty list, not an error.
  EXPECT_EQ(get("/journal").body, R"({"ok":true,"entries":[]})");
}

}  // namespace
}  // namespace selvarin::api::testing
