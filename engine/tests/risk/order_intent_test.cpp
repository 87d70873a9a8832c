// An order, a close or a change of stops is sent once and never forgotten: the
// engine is killed (SIGKILL, in a child process) at each point of each road, and
// the next start finds the action journalled once with its approval decided, or
// settles it from what the terminal shows; never pending again, never sent
// twice. And the settling itself takes only evidence: what the terminal
// answered and was kept, a position carrying the order's key or matching it, a
// position gone or changed, on the intent's own account.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>

#include "engine/mt5/client.hpp"
#include "engine/risk/order_lane.hpp"
#include "engine/risk/reconcile.hpp"
#include "engine/store/db.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/terminal/simulated_terminal.hpp"
#include "platform/terminal/tests/delegating_terminal.hpp"

namespace selvarin::risk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace t = terminal;

// 2023-11-14 12:00:00 UTC, a Tuesday: forex is open.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};
const char* const kApproval = "5b0c3f0e-6a55-4a3b-9d1c-2f1d8c0e7a11";

enum class Death { none, before_send, after_fill, at_intent_close, after_journal };

// The simulated terminal, which dies (as the whole engine would) around its
// order_send, and whose positions a test can edit or make unreadable.
class TestTerminal final : public t::testing::DelegatingTerminal {
 public:
  TestTerminal(std::shared_ptr<t::SimulatedTerminal> inner, Death death)
      : DelegatingTerminal(std::move(inner)), death_(death) {}
  std::optional<t::OrderSendResult> order_send(const Json& r) override {
    if (death_ == Death::before_send) ::raise(SIGKILL);
    auto sent = DelegatingTerminal::order_send(r);
    if (death_ == Death::after_fill) ::raise(SIGKILL);
    return sent;
  }
  std::optional<std::vector<t::TradePosition>> positions_get(const t::PositionsFilter& f) override {
    if (unreadable) return std::nullopt;
    auto list = DelegatingTerminal::positions_get(f);
    if (list && edit) {
      for (auto& p : *list) edit(p);
    }
    return list;
  }

  bool unreadable = false;
  std::function<void(t::TradePosition&)> edit;

 private:
  Death death_;
};

// Kills the process inside the transaction that closes an intent.
void die_at_intent_close(void*, int op, const char*, const char* table, sqlite3_int64) {
  if (op == SQLITE_UPDATE && std::strcmp(table, "order_intents") == 0) ::raise(SIGKILL);
}

// One engine's worth of state over the data directory.
struct Engine {
  async::ManualClock clock{kNoon};
  std::shared_ptr<t::SimulatedTerminal> terminal;
  std::shared_ptr<TestTerminal> seen;
  std::shared_ptr<mt5::LiveMT5Client> client;
  RiskGate gate{clock};
  AppState st;
  asio::io_context ioc;

  Engine(const fs::path& dir, Death death = Death::none) {
    t::SimulatedTerminalOptions options;
    options.state_file = dir / "simulated_terminal.json";
    terminal = std::make_shared<t::SimulatedTerminal>(clock, options);
    seen = std::make_shared<TestTerminal>(terminal, death);
    client = std::make_shared<mt5::LiveMT5Client>(seen);
    EXPECT_EQ(client->connect(1001, "demo-pass", "Selvarin-Demo")["ok"], true);
    st.mt5 = client;
    st.risk = &gate;
    st.settings.allowed_symbols = {"EURUSD", "GBPUSD"};
    st.db = std::make_shared<Database>(dir / "selvarin.db", clock);
    st.db->connect();
    if (death == Death::at_intent_close)
      sqlite3_update_hook(st.db->conn().handle(), die_at_intent_close, nullptr);
  }

  Json place(const std::optional<std::string>& approval_id, std::string kind = "order",
             const std::string& symbol = "EURUSD") {
    const double price = client->copy_rates(symbol, "M1", 2).back().close;
    BlackoutCheck calm = [](std::string, int) -> asio::awaitable<Json> {
      co_return Json{{"safe_to_trade", true}};
    };
    const bool journal_request = kind == "order";
    OrderPlacement placement{.order = {.risk = gate,
                                       .settings = st.settings,
                                       .client = client,
                                       .symbol = symbol,
                                       .side = "buy",
                                       .volume = 0.1,
                                       .sl = price - 0.0020,
                                       .tp = price + 0.0040,
                                       .news = calm},
                             .journal_kind = std::move(kind),
                             .journal_request = journal_request,
                             .approval_id = approval_id,
                             .conversation = "loop-s1"};
    return async::run_until_done(ioc, place_order(st, std::move(placement)));
  }

  Json change(PositionChange c) {
    c.client = client;
    return async::run_until_done(ioc, change_position(st, std::move(c)));
  }

  Reconciliation reconcile() { return reconcile_order_intents(st, client.get()); }

  std::string approval_status() {
    return (*st.db->fetchone("SELECT status FROM pending_approvals WHERE id = ?",
                             {kApproval}))["status"]
        .as_text();
  }
  std::string intent_status() {
    return (*st.db->fetchone("SELECT status FROM order_intents ORDER BY id DESC LIMIT 1"))["status"]
        .as_text();
  }
  std::vector<t::TradePosition> positions() { return *terminal->positions_get({}); }
};

class OrderIntentTest : public ::testing::Test {
 protected:
  OrderIntentTest() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("selvarin-intent-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~OrderIntentTest() override { fs::remove_all(dir); }

  void fresh() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }

  fs::path dir;
};

// Each road, killed at each point that writes or sends: the next start settles
// what the terminal shows, once, and decides the approval by it.
TEST_F(OrderIntentTest, KilledAtAnyPointEachRoadIsJournalledOnceAndItsApprovalDecided) {
  enum class Road { approved_order, manual_order, close, modify };
  struct Case {
    const char* name;
    Road road;
    Death death;
    std::size_t positions;               // after the restart
    std::optional<std::string> settled;  // none: journalled by the engine that ran it
    bool ok;
    std::string approval;
  };
  const Case cases[] = {
      {"approved order, before the send", Road::approved_order, Death::before_send, 0, "unknown",
       false, "unknown"},
      {"approved order, after the fill", Road::approved_order, Death::after_fill, 1, "filled", true,
       "approved"},
      {"approved order, at the intent's close", Road::approved_order, Death::at_intent_close, 1,
       "filled", true, "approved"},
      {"approved order, after the journal",
       Road::approved_order,
       Death::after_journal,
       1,
       {},
       true,
       "approved"},
      {"manual order, before the send", Road::manual_order, Death::before_send, 0, "unknown", false,
       ""},
      {"manual order, at the intent's close", Road::manual_order, Death::at_intent_close, 1,
       "filled", true, ""},
      {"close, before the send", Road::close, Death::before_send, 1, "refused", false, "failed"},
      {"close, after the fill", Road::close, Death::after_fill, 0, "closed", true, "approved"},
      {"close, at the intent's close", Road::close, Death::at_intent_close, 0, "closed", true,
       "approved"},
      {"close, after the journal", Road::close, Death::after_journal, 0, {}, true, "approved"},
      {"modify, before the send", Road::modify, Death::before_send, 1, "refused", false, "failed"},
      {"modify, at the intent's close", Road::modify, Death::at_intent_close, 1, "modified", true,
       "approved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::int64_t ticket = 0;
    const bool approved = c.road != Road::manual_order;
    {
      Engine setup(dir);
      if (approved)
        setup.st.db->save_pending_approval(kApproval, "tool", Json::object(), kApproval);
      if (c.road == Road::close || c.road == Road::modify) {
        ticket = *setup.client->place_market("EURUSD", "buy", 0.1).order;
      }
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Engine engine(dir, c.death);
      const std::optional<std::string> approval =
          approved ? std::optional<std::string>(kApproval) : std::nullopt;
      switch (c.road) {
        case Road::approved_order:
          engine.place(approval);
          break;
        case Road::manual_order:
          engine.place(approval, "manual_order");
          break;
        case Road::close:
          engine.change({.ticket = ticket, .journal_kind = "close", .approval_id = approval});
          break;
        case Road::modify:
          engine.change({.ticket = ticket,
                         .sl = 1.0,
                         .tp = 2.0,
                         .journal_kind = "modify",
                         .approval_id = approval});
          break;
      }
      ::raise(SIGKILL);  // after the journal
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    Engine restarted(dir);
    EXPECT_EQ(restarted.reconcile().settled, c.settled ? 1u : 0u);
    EXPECT_EQ(restarted.positions().size(), c.positions);
    const auto journal = restarted.st.db->list_journal();
    ASSERT_EQ(journal.size(), 1u);
    const Json& row = journal[0].payload;
    EXPECT_EQ(row["ok"], c.ok) << row.dump();
    EXPECT_EQ(row.contains("reconciled"), c.settled.has_value());
    if (c.settled) {
      EXPECT_EQ(row["settled"], *c.settled);
    }
    if (c.settled == "unknown") {
      EXPECT_EQ(row["error"], UNKNOWN_ORDER_OUTCOME);
    }
    if (c.road == Road::approved_order) {
      EXPECT_EQ(row["request"]["volume"], 0.1);
    }
    if (c.settled == "filled") {
      EXPECT_EQ(row["position"]["volume"], 0.1);
    }
    if (approved) {
      EXPECT_EQ(restarted.approval_status(), c.approval);
    }
    EXPECT_TRUE(restarted.st.db->get_pending_approvals().empty());
    EXPECT_TRUE(restarted.st.db->open_order_intents().empty());
    // A second start finds nothing more to settle.
    EXPECT_EQ(restarted.reconcile().settled, 0u);
  }
}

// What cannot prove anything leaves the intent open: a positions read that
// failed, or the terminal on another account. Its own account settles it.
TEST_F(OrderIntentTest, AFailedReadOrAnotherAccountLeavesTheIntentOpen) {
  {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Engine engine(dir, Death::after_fill);
      engine.place(std::nullopt);
    }
    waitpid(child, nullptr, 0);
  }
  Engine restarted(dir);
  restarted.seen->unreadable = true;
  EXPECT_EQ(restarted.reconcile().settled, 0u);
  EXPECT_EQ(restarted.st.db->open_order_intents().size(), 1u);
  restarted.seen->unreadable = false;

  ASSERT_EQ(restarted.client->connect(2002, "other-pass", "Selvarin-Demo")["ok"], true);
  EXPECT_EQ(restarted.reconcile().settled, 0u);
  EXPECT_EQ(open_intents_of_account(restarted.st, *restarted.client), 0u);
  ASSERT_EQ(restarted.client->connect(1001, "demo-pass", "Selvarin-Demo")["ok"], true);
  EXPECT_EQ(open_intents_of_account(restarted.st, *restarted.client), 1u);

  const Reconciliation r = restarted.reconcile();
  EXPECT_EQ(r.settled, 1u);
  EXPECT_EQ(restarted.st.db->list_journal()[0].payload["settled"], "filled");
}

// A position whose comment the broker cut, emptied or replaced is still found:
// the one position of the engine's tag with the order's symbol, side and volume
// opened since. Two such positions, or one that carries another intent's key,
// prove nothing.
TEST_F(OrderIntentTest, APositionWithoutItsKeyIsFoundByWhatWasSent) {
  struct Case {
    const char* name;
    std::function<void(t::TradePosition&)> edit;
    int extra_positions;  // of the same symbol, side and volume, opened before the crash
    std::string settled;
  };
  const Case cases[] = {
      {"comment cut short", [](t::TradePosition& p) { p.comment = p.comment.substr(0, 4); }, 0,
       "filled"},
      {"comment emptied", [](t::TradePosition& p) { p.comment.clear(); }, 0, "filled"},
      {"comment replaced", [](t::TradePosition& p) { p.comment = "[sl 1.0712]"; }, 0, "filled"},
      {"two alike, both emptied", [](t::TradePosition& p) { p.comment.clear(); }, 1, "unknown"},
      {"another intent's key", [](t::TradePosition& p) { p.comment = "#0000000a Selvarin"; }, 0,
       "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    {
      Engine setup(dir);
      for (int i = 0; i < c.extra_positions; ++i) setup.place(std::nullopt);
      setup.st.db->execute(
          "INSERT INTO order_intents (key, created_at, kind, payload, status) "
          "VALUES ('0000000a', '2023-11-14T11:00:00+00:00', 'order', '{}', 'done')");
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Engine engine(dir, Death::after_fill);
      engine.place(std::nullopt);
    }
    waitpid(child, nullptr, 0);
    Engine restarted(dir);
    restarted.seen->edit = c.edit;
    EXPECT_EQ(restarted.reconcile().settled, 1u);
    EXPECT_EQ(restarted.st.db->list_journal()[0].payload["settled"], c.settled);
  }
}

// The terminal's answer that the journal could not take becomes the journal row,
// whatever the terminal shows later (here: the position closed by hand before
// the next connection). In memory when even the intent could not keep it.
TEST_F(OrderIntentTest, AnAnswerTheJournalRefusedBecomesItsRowWhateverThePositionsShow) {
  for (const bool memory_only : {false, true}) {
    SCOPED_TRACE(memory_only ? "kept in memory" : "kept with the intent");
    fresh();
    Engine engine(dir);
    engine.st.db->execute(
        "CREATE TRIGGER full BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    if (memory_only) {
      engine.st.db->execute(
          "CREATE TRIGGER full_too BEFORE UPDATE OF result ON order_intents BEGIN "
          "SELECT RAISE(ABORT, 'disk full'); END");
    }
    const Json answer = engine.place(std::nullopt);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["persisted"], false);
    const auto open = engine.st.db->open_order_intents();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].result.has_value(), !memory_only);
    EXPECT_EQ(open[0].login, 1001);
    EXPECT_EQ(open[0].conversation, "loop-s1");

    // Closed by hand in the terminal before the disk takes writes again.
    engine.client->close_position(engine.positions().front().ticket);
    EXPECT_EQ(engine.reconcile().settled, 0u);  // the journal still refuses
    engine.st.db->execute("DROP TRIGGER full");
    if (memory_only) engine.st.db->execute("DROP TRIGGER full_too");
    EXPECT_EQ(engine.reconcile().settled, 1u);
    const Json row = engine.st.db->list_journal()[0].payload;
    EXPECT_EQ(row["ok"], true);
    EXPECT_EQ(row["settled"], "filled");
    EXPECT_EQ(row["result"], answer["result"]);
    EXPECT_TRUE(engine.st.kept_order_results.empty());
  }

  // A refusal sends nothing, so a journal that fails then is the answer.
  Engine engine(dir);
  engine.st.settings.allowed_symbols = {"GBPUSD"};
  engine.st.db->execute(
      "CREATE TRIGGER full BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(engine.place(std::nullopt), std::exception);
  EXPECT_TRUE(engine.st.db->open_order_intents().empty());
}

// An order nothing shows is unknown, said so in the journal and the approval,
// and holds nothing up; it is looked at again, and a later connection that shows
// its position settles it as filled.
TEST_F(OrderIntentTest, AnUnknownOrderIsLookedAtAgainAndSettledWhenItsPositionShows) {
  {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Engine engine(dir, Death::after_fill);
      engine.st.db->save_pending_approval(kApproval, "tool", Json::object(), kApproval);
      engine.place(std::string(kApproval));
    }
    waitpid(child, nullptr, 0);
  }
  Engine restarted(dir);
  restarted.seen->edit = [](t::TradePosition& p) {
    p.symbol = "HIDDEN";
    p.comment.clear();
  };
  const Reconciliation first = restarted.reconcile();
  ASSERT_EQ(first.settled, 1u);
  EXPECT_EQ(restarted.approval_status(), "unknown");
  EXPECT_EQ(restarted.intent_status(), "unknown");
  EXPECT_EQ(open_intents_of_account(restarted.st, *restarted.client), 0u);
  // Still nothing: no second row.
  EXPECT_EQ(restarted.reconcile().settled, 0u);
  EXPECT_EQ(restarted.st.db->list_journal().size(), 1u);

  restarted.seen->edit = {};
  const Reconciliation later = restarted.reconcile();
  ASSERT_EQ(later.settled, 1u);
  EXPECT_EQ(restarted.approval_status(), "approved");
  EXPECT_EQ(restarted.intent_status(), "done");
  const auto journal = restarted.st.db->list_journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].payload["settled"], "filled");

  // Announced as the approval's outcome, with the conversation it came from.
  ASSERT_EQ(later.events.size(), 1u);
  const Json& event = later.events[0];
  EXPECT_EQ(event["type"], "approval_resolved");
  const Json& p = event["payload"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "approved", "ok", "status", "output", "tool_result",
                                      "pending_approvals", "session_id", "usage", "reconciled"}));
  EXPECT_EQ(p["id"], kApproval);
  EXPECT_EQ(p["status"], "approved");
  EXPECT_EQ(p["tool_result"], journal[0].payload);
  EXPECT_EQ(p["session_id"], "loop-s1");
  // And the conversation is told, once per settlement.
  const auto notes = restarted.st.db->undelivered_notes("loop-s1");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].payload["call"], "place_market_order");
  EXPECT_EQ(notes[1].payload["settled"], "filled");
  EXPECT_EQ(notes[1].payload["arguments"]["volume"], 0.1);
}

// Each intent is settled on its own: one whose row does not read, whose payload
// is no object, whose position carries a figure without a stored form, or whose
// write fails, does not keep the others open; they are counted and announced.
TEST_F(OrderIntentTest, EachIntentIsSettledOnItsOwn) {
  Engine engine(dir, Death::none);
  auto add = [&](const std::string& key, const std::string& payload,
                 const std::optional<std::string>& approval = std::nullopt) {
    engine.st.db->execute(
        "INSERT INTO order_intents (key, created_at, kind, payload, login, server, approval_id) "
        "VALUES (?, '2023-11-14T11:00:00+00:00', 'order', ?, 1001, 'Selvarin-Demo', ?)",
        {key, payload, approval});
  };
  add("unread01", "{not json");
  add("notobj02", "[1, 2]");
  add("failing3", "{}");
  add("nanfig04", "{}");
  add("fine0005", "{}", std::string(kApproval));
  engine.st.db->save_pending_approval(kApproval, "tool", Json::object(), kApproval);
  engine.st.db->execute("UPDATE pending_approvals SET status = 'executing'");
  // A position of the last two keys; the second has a profit the terminal lost.
  for (const char* key : {"nanfig04", "fine0005"}) {
    engine.client->place_market("EURUSD", "buy", 0.1, 0.0, 0.0, 20,
                                intent_comment(key, "Selvarin"));
  }
  engine.seen->edit = [](t::TradePosition& p) {
    if (p.comment.starts_with("#nanfig04")) p.profit = std::numeric_limits<double>::quiet_NaN();
  };
  engine.st.db->execute(
      "CREATE TRIGGER refuse BEFORE UPDATE ON order_intents WHEN OLD.key = 'failing3' BEGIN "
      "SELECT RAISE(ABORT, 'disk full'); END");
  engine.st.approval_changed.clear();

  const Reconciliation r = engine.reconcile();
  EXPECT_EQ(r.settled, 4u);
  EXPECT_EQ(r.events.size(), 4u);
  const auto left = engine.st.db->open_order_intents();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, "failing3");
  std::map<std::string, Json> settled;
  for (const auto& row : engine.st.db->fetchall(
           "SELECT i.key, j.payload FROM order_intents i JOIN journal j ON j.id = i.journal_id")) {
    settled[row["key"].as_text()] = Json::parse(row["payload"].as_text());
  }
  EXPECT_EQ(settled["unread01"]["settled"], "unknown");
  EXPECT_EQ(settled["notobj02"]["settled"], "unknown");
  EXPECT_EQ(settled["nanfig04"]["settled"], "filled");
  EXPECT_TRUE(settled["nanfig04"]["position"]["profit"].is_null());
  EXPECT_EQ(settled["fine0005"]["settled"], "filled");
  EXPECT_EQ(engine.approval_status(), "approved");
  EXPECT_TRUE(engine.st.approval_changed.is_set());
}

// The key is the first token after '#', read exactly: keys `a` and `a b` do not
// both claim a position commented "#a b".
TEST_F(OrderIntentTest, TheKeyIsReadExactly) {
  struct Case {
    const char* comment;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"#a b", "a"}, {"#a", "a"}, {"#1f2e3d4c Selvarin", "1f2e3d4c"}, {"Selvarin", {}},
      {"#", {}},     {"# a", {}}, {"[tp] #ab12 x", "ab12"},           {"", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(comment_key(c.comment), c.key);
  }

  Engine engine(dir, Death::none);
  for (const char* key : {"a", "a b"}) {
    engine.st.db->execute(
        "INSERT INTO order_intents (key, created_at, kind, payload, request, login, server) "
        "VALUES (?, '2023-11-14T13:00:00+00:00', 'order', '{}', "
        "'{\"symbol\": \"EURUSD\", \"side\": \"buy\", \"volume\": 0.1}', 1001, 'Selvarin-Demo')",
        {key});
  }
  engine.client->place_market("EURUSD", "buy", 0.1, 0.0, 0.0, 20, "#a b");
  EXPECT_EQ(engine.reconcile().settled, 2u);
  std::map<std::string, std::string> settled;
  for (const auto& row : engine.st.db->fetchall(
           "SELECT i.key, j.payload FROM order_intents i JOIN journal j ON j.id = i.journal_id")) {
    settled[row["key"].as_text()] = Json::parse(row["payload"].as_text())["settled"];
  }
  EXPECT_EQ(settled["a"], "filled");
  EXPECT_EQ(settled["a b"], "unknown");
}

}  // namespace
}  // namespace selvarin::risk
