// The trade tools through the runtime's tool interface: their refusal orders,
// journal rows, events, the order lane, and an order filled before the
// database failed.
#include <gmock/gmock.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/tests/tools/tool_fixture.hpp"

namespace selvarin::tools::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds a buy request with its keys in this order; the filled-order test expects this same order
// back in the journalled request.
std::string order_args(double volume, double sl, double tp, const std::string& symbol = "EURUSD") {
  return Json{{"symbol", symbol}, {"side", "buy"}, {"volume", volume}, {"sl", sl}, {"tp", tp}}
      .dump();
}

// The fixture adds an order builder, a check for sent orders, and a worker that tests attach to
// st.trading_worker to stand for a running session.
class ExecutionTools : public ToolWorld {
 protected:
  std::string good_order() {
    // Stop 0.0020 below and target 0.0040 above the last M1 close at 0.1 lots, which the
    // filled-order tests expect to pass the risk gate.
    const double price = m1_close();
    return order_args(0.1, price - 0.0020, price + 0.0040);
  }
  // Looks only for order_send among the recorded terminal calls, so any other terminal calls the
  // tool makes do not count.
  bool sent_an_order() const {
    for (const auto& f : terminal_functions()) {
      if (f == "order_send") return true;
    }
    return false;
  }
  FakeWorker worker;
};

TEST_F(ExecutionTools, EvaluateTradeRiskAnswersTheDecisionOnlyAndWritesNothing) {
  // USDCHF is not an allowed market, so the decision is a refusal. The tool still writes no
  // journal row and emits no event, because it only evaluates.
  const Json out = call("evaluate_trade_risk", order_args(0.1, 1.0, 1.2, "USDCHF"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("allowed", "reasons", "warnings"));
  EXPECT_EQ(out["allowed"], false);
  EXPECT_THAT(out["reasons"], Contains("USDCHF is not in allowed markets"));
  EXPECT_EQ(out["warnings"], Json::array());
  EXPECT_THAT(st.db->list_journal(), IsEmpty());
  EXPECT_THAT(event_types(), IsEmpty());
}

TEST_F(ExecutionTools, DuringASessionTheOrderWaitsForEveryConsultationAndLeavesNoTrace) {
  st.trading_worker = &worker;
  // With the worker running and only the strategist and technical analyst marked, the research
  // consultation is still missing for this tick.
  worker.is_running = true;
  st.desk->mark("run_strategist", Json{{"brief", "long bias"}});
  st.desk->mark("run_technical_analyst");
  const std::string args = good_order();

  const Json refused = call("place_market_order", args);
  EXPECT_EQ(refused.dump(),
            Json({{"ok", false},
                  {"error", "Order blocked until required floor consultations complete this tick"},
                  {"missing", {"consulted_research"}}})
                .dump());
  // The consultation refusal comes before anything reaches the terminal, the journal or the event
  // stream.
  EXPECT_THAT(terminal_functions(), IsEmpty());
  EXPECT_THAT(st.db->list_journal(), IsEmpty());
  EXPECT_THAT(event_types(), IsEmpty());

  // A chat turn, with no session running, goes on to the risk gate.
  worker.is_running = false;
  // The same marks and arguments pass once the worker is not running, so the consultation check
  // applies only during a session.
  EXPECT_EQ(call("place_market_order", args)["ok"], true);
}

TEST_F(ExecutionTools, AFilledOrderIsJournalledWithoutItsCommentPersistedAndBroadcast) {
  const Json out = call("place_market_order", good_order());
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["blocked"], false);
  EXPECT_EQ(out["result"]["retcode"], 10009);
  EXPECT_THAT(event_types(), ElementsAre("order"));
  // The broadcast event carries the tool's reply unchanged as its payload.
  EXPECT_EQ(last_events[0]["payload"], out);

  const auto journal = st.db->list_journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].kind, "order");
  EXPECT_EQ(journal[0].symbol, "EURUSD");
  std::vector<std::string> request_keys;
  for (const auto& [k, v] : journal[0].payload["request"].items()) request_keys.push_back(k);
  // The journalled request holds exactly the five argument keys and no comment.
  EXPECT_THAT(request_keys, ElementsAre("symbol", "side", "volume", "sl", "tp"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : journal[0].payload.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("request", "ok", "blocked", "risk", "result"));
  // A successful order also saves the runtime state, with the kill switch off and a day key
  // present.
  const auto record = st.db->load_runtime_state();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["kill_switch"], false);
  EXPECT_TRUE((*record).contains("day_key"));
}

TEST_F(ExecutionTools, ARefusedOrderIsJournalledAndBroadcastButNeverSent) {
  // A zero stop fails the risk gate; the refusal is still journalled and broadcast as an order,
  // but it has no result and no order_send.
  const Json out = call("place_market_order", order_args(0.1, 0.0, 0.0));
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["blocked"], true);
  EXPECT_THAT(out["risk"]["reasons"], Contains("Stop loss required"));
  EXPECT_FALSE(out.contains("result"));
  EXPECT_FALSE(sent_an_order());
  EXPECT_THAT(event_types(), ElementsAre("order"));
  ASSERT_EQ(st.db->list_journal().size(), 1u);
  EXPECT_EQ(st.db->list_journal()[0].kind, "order");
}

TEST_F(ExecutionTools, TheKillSwitchStopsCloseAndModifyBeforeTheTerminalAndBlocksOrders) {
  // Close and modify answer the kill switch with a fixed blocked reply before any terminal call,
  // journal row or event. Orders instead go through the risk gate, so they are journalled and
  // broadcast.
  gate.engage_kill_switch("manual");
  const std::string killed =
      R"({"ok": false, "blocked": true, "reasons": ["Kill switch engaged"]})";
  EXPECT_EQ(call_text("close_position_tool", R"({"ticket": 1})"), killed);
  EXPECT_EQ(call_text("modify_position_sl_tp", R"({"ticket": 1, "sl": 1.0, "tp": 1.2})"), killed);
  EXPECT_THAT(terminal_functions(), IsEmpty());
  EXPECT_THAT(st.db->list_journal(), IsEmpty());
  EXPECT_THAT(event_types(), IsEmpty());

  const Json order = call("place_market_order", good_order());
  EXPECT_THAT(order["risk"]["reasons"], Contains("Kill switch engaged"));
  EXPECT_FALSE(sent_an_order());
  EXPECT_THAT(event_types(), ElementsAre("order"));
  EXPECT_EQ(st.db->list_journal().size(), 1u);
}

TEST_F(ExecutionTools, ModifyRefusesAZeroStopWhileOneIsRequiredAndSendsItOtherwise) {
  const double price = m1_close();
  // The position is opened directly through the client, and clear_calls makes the later empty
  // check see only the tool's own terminal calls.
  ASSERT_TRUE(client->place_market("EURUSD", "buy", 0.1, price - 0.0020, price + 0.0040).ok);
  const std::int64_t ticket = client->positions().front().ticket;
  sim->clear_calls();
  const std::string args = Json{{"ticket", ticket}, {"sl", 0}, {"tp", price + 0.0050}}.dump();

  EXPECT_EQ(call_text("modify_position_sl_tp", args),
            R"({"ok": false, "blocked": true, "reasons": ["Stop loss required"]})");
  EXPECT_THAT(terminal_functions(), IsEmpty());

  // Once stop losses are not required, the zero stop is sent and clears the position's stop. The
  // modify row carries no symbol.
  st.settings.risk.require_stop_loss = false;
  const Json out = call("modify_position_sl_tp", args);
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(client->positions().front().sl, 0.0);
  EXPECT_THAT(event_types(), ElementsAre("modify"));
  ASSERT_EQ(st.db->list_journal().size(), 1u);
  EXPECT_EQ(st.db->list_journal()[0].kind, "modify");
  EXPECT_EQ(st.db->list_journal()[0].symbol, std::nullopt);
}

TEST_F(ExecutionTools, AnUnknownTicketIsTheBrokersAnswerAndStillJournalled) {
  // An unknown ticket is not refused by the tool; the terminal's answer comes back in result and
  // is still journalled and broadcast.
  const Json closed = call("close_position_tool", R"({"ticket": 424242})");
  EXPECT_EQ(closed["ok"], false);
  EXPECT_EQ(closed["result"]["comment"], "Position not found");
  const Json modified = call("modify_position_sl_tp", R"({"ticket": 424242, "sl": 1.0, "tp": 0})");
  EXPECT_EQ(modified["result"]["comment"], "Position not found");
  EXPECT_THAT(event_types(), ElementsAre("close", "modify"));
  const auto journal = st.db->list_journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].payload, modified);  // newest first
  EXPECT_EQ(journal[1].payload, closed);
}

// Before the terminal is called the order's intent is stored, so a database
// that cannot be written then sends nothing; once the terminal has acted, its
// outcome is the answer whatever the database does.
TEST_F(ExecutionTools, AFilledOrderIsReportedFilledWhenTheDatabaseFailsAfterwards) {
  const std::string args = good_order();
  // The trigger aborts every insert into the journal while order_intents stays writable, so the
  // intent is stored, the terminal fills, and only the journal write fails.
  st.db->execute(
      "CREATE TRIGGER full BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const Json out = call("place_market_order", args);
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["persisted"], false);
  EXPECT_EQ(client->positions().size(), 1u);
  EXPECT_THAT(event_types(), ElementsAre("order"));
  // The unjournalled order leaves its intent open.
  EXPECT_EQ(st.db->open_order_intents().size(), 1u);  // settled at the next start

  // A close that ran is likewise reported as the terminal answered, and its
  // intent stays open with the answer kept.
  const std::string ticket = Json{{"ticket", client->positions().front().ticket}}.dump();
  const Json closed = call("close_position_tool", ticket);
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  EXPECT_EQ(closed["persisted"], false);
  EXPECT_THAT(client->positions(), IsEmpty());
  EXPECT_EQ(st.db->open_order_intents().size(), 2u);

  // With the database closed, storing the intent throws before the terminal is called, so no new
  // position appears.
  st.db->close();  // every later write throws "Database not connected"
  EXPECT_THROW(call("place_market_order", args), std::runtime_error);
  EXPECT_THAT(client->positions(), IsEmpty());
}

// The order placed by an approved call is tied to its approval: the row is
// marked executing with the order's intent and approved with its journal row.
// Another call's order leaves the approval alone.
TEST_F(ExecutionTools, AnApprovedCallsOrderDecidesItsApprovalWithTheJournal) {
  const std::string approval = "5b0c3f0e-6a55-4a3b-9d1c-2f1d8c0e7a11";
  // The approval row is saved as pending, and approved_calls links it to the call id
  // "call_approved" only.
  st.db->save_pending_approval(approval, "place_market_order", Json::object(), approval);
  st.approved_calls = {AppState::ApprovedCall{approval, "call_approved"}};
  const auto status = [&] {
    return (*st.db->fetchone("SELECT status FROM pending_approvals WHERE id = ?",
                             {approval}))["status"]
        .as_text();
  };
  // A call with a different id fills but leaves the approval pending.
  EXPECT_EQ(call("place_market_order", good_order(), "call_other")["ok"], true);
  EXPECT_EQ(status(), "pending");
  EXPECT_EQ(call("place_market_order", good_order(), "call_approved")["ok"], true);
  EXPECT_EQ(status(), "approved");
  EXPECT_EQ(
      (*st.db->fetchone(
          "SELECT approval_id FROM order_intents WHERE approval_id IS NOT NULL"))["approval_id"]
          .as_text(),
      approval);
  // The approved order's intent carries the approval id and is not left open once its journal row
  // is written.
  EXPECT_TRUE(st.db->open_order_intents().empty());
}

TEST_F(ExecutionTools, ARefusedOrderWithAFailingDatabaseFailsTheCall) {
  st.db->close();
  // A refused order must still be journalled; when that write fails the call throws instead of
  // replying.
  EXPECT_THROW(call("place_market_order", order_args(0.1, 0.0, 0.0)), std::runtime_error);
}

TEST_F(ExecutionTools, ConcurrentOrdersPassTheOpenPositionsLimitOneAtATime) {
  st.settings.risk.max_open_positions = 1;
  const std::string args = good_order();
  const agents::FunctionTool& place = tool("place_market_order");
  agents::RunContext ctx = agents::RunContext::of(st);
  // The arguments are checked once, and both coroutines invoke the tool with the same parsed value
  // and context.
  const Json parsed = *agents::check_arguments(place, args).args;
  std::vector<Json> results;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          results.push_back(Json::parse(co_await place.invoke(ctx, parsed)));
        },
        asio::detached);
  }
  while (results.size() < 2) ioc.run_one();
  EXPECT_EQ(client->positions().size(), 1u);
  EXPECT_EQ(results[0]["ok"], true);
  // With a limit of one, only the first to finish fills; the second sees that position and is
  // refused.
  EXPECT_THAT(results[1]["risk"]["reasons"], Contains("Open positions 1 at max 1"));
}

TEST_F(ExecutionTools, TheApprovalPredicateReadsTheModeAtEveryCall) {
  agents::RunContext ctx = agents::RunContext::of(st);
  // Only the three trade tools carry an approval predicate.
  for (const auto& t : lists.all) {
    const bool execution = t.name == "place_market_order" || t.name == "close_position_tool" ||
                           t.name == "modify_position_sl_tp";
    EXPECT_EQ(static_cast<bool>(t.needs_approval), execution) << t.name;
  }
  const auto& predicate = tool("close_position_tool").needs_approval;
  st.settings.approval_mode = ApprovalMode::confirm;
  // The same predicate object changes its answer when the mode changes, so it reads the mode on
  // each call.
  EXPECT_TRUE(predicate(ctx, Json::object(), "call_1"));
  st.settings.approval_mode = ApprovalMode::autonomous;
  EXPECT_FALSE(predicate(ctx, Json::object(), "call_2"));
}

}  // namespace
}  // namespace selvarin::tools::testing
