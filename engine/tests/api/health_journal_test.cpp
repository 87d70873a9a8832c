// GET /health (open, from memory) and GET /journal over real sockets.
#include <gtest/gtest.h>

#include "engine/api/routes/health.hpp"
#include "engine/tests/api/route_fixture.hpp"

namespace selvarin::api::testing {
namespace {

struct StubWorker : SessionWorkerView {
  bool running() const override { return true; }
  std::string session_id() const override { return "s-1"; }
  Json status() const override { return {{"running", true}, {"session_id", "s-1"}}; }
};

using HealthTest = RouteTest;

TEST_F(HealthTest, OpenToAProbeButARightTokenWhenOneIsSent) {
  struct Case {
    std::string token;  // "-": no header
    unsigned status;
  };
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
  EXPECT_EQ(call(bhttp::verb::get, "/health", {}, false).status, 200u);
  Client client(server_.port());
  EXPECT_EQ(client.get("/health", {{"X-Selvarin-Token", "from-an-old-start"}}).status, 200u);
}

TEST_F(HealthTest, RecordFromMemoryWithTheIdleSessionAndNoClientMade) {
  on_io([] {
    state.settings.allowed_symbols = {"EURUSD", "XAUUSD"};
    state.settings.loop_interval_seconds = 5;
    risk::risk_gate.engage_kill_switch("manual");
  });
  const Json h = get("/health").json();
  EXPECT_EQ(keys(h), (std::vector<std::string>{"ok", "version", "mt5_connected", "onboarded",
                                               "approval_mode", "allowed_symbols", "kill_switch",
                                               "session", "desk", "terminal_state_unreadable"}));
  EXPECT_EQ(h["version"], "0.1.0");
  EXPECT_EQ(h["mt5_connected"], false);
  EXPECT_EQ(h["approval_mode"], "confirm");
  EXPECT_EQ(h["allowed_symbols"], Json::array({"EURUSD", "XAUUSD"}));
  EXPECT_EQ(h["kill_switch"], true);
  EXPECT_EQ(h["terminal_state_unreadable"], false);
  EXPECT_EQ(h["session"].dump(),
            R"({"running":false,"session_id":null,"instruction":"","kill_switch":true,)"
            R"("pending_nudges":0,"disconnect_streak":0,"hibernating":false,)"
            R"("hibernate_until":null,"hibernate_reason":null,)"
            R"("hibernate_remaining_seconds":null,"loop_interval_seconds":15})");
  EXPECT_EQ(h["desk"], on_io([] { return state.desk->snapshot(); }));
  EXPECT_TRUE(on_io([] { return state.mt5 == nullptr; }));

  connect_terminal();
  StubWorker worker;
  on_io([&] { state.trading_worker = &worker; });
  const Json live = get("/health").json();
  EXPECT_EQ(live["mt5_connected"], true);
  EXPECT_EQ(live["session"], worker.status());
  on_io([] { state.trading_worker = nullptr; });
  EXPECT_EQ(event_count(), 0u);
}

using JournalTest = RouteTest;

TEST_F(JournalTest, LimitRulesAndNewestFirst) {
  on_io([] {
    for (int i = 1; i <= 3; ++i) state.db->add_journal("order", {{"n", i}}, "EURUSD");
  });
  struct Case {
    std::string query;
    unsigned status;
    std::vector<int> ns;
  };
  const Case cases[] = {
      {"", 200, {3, 2, 1}},          {"?limit=2", 200, {3, 2}}, {"?limit=0", 200, {}},
      {"?limit=-1", 200, {3, 2, 1}}, {"?limit=x", 422, {}},     {"?limit=", 422, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = get("/journal" + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    const Json body = r.json();
    if (c.status == 422) {
      EXPECT_EQ(body["detail"][0]["loc"], Json::array({"query", "limit"}));
      continue;
    }
    EXPECT_EQ(keys(body), (std::vector<std::string>{"ok", "entries"}));
    std::vector<int> ns;
    for (const Json& e : body["entries"]) ns.push_back(e["payload"]["n"].get<int>());
    EXPECT_EQ(ns, c.ns);
  }
  EXPECT_EQ(keys(get("/journal?limit=1").json()["entries"][0]),
            (std::vector<std::string>{"id", "ts", "kind", "symbol", "payload"}));
  EXPECT_EQ(call(bhttp::verb::get, "/journal", {}, false).status, 401u);

  on_io([] { state.db = nullptr; });
  EXPECT_EQ(get("/journal").body, R"({"ok":true,"entries":[]})");
}

}  // namespace
}  // namespace selvarin::api::testing
