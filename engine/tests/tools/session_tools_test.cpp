// The session, desk and strategy tools through the runtime's tool interface,
// against a real session worker whose tick turn is held open.
#include <gmock/gmock.h>

#include "engine/agent/activity.hpp"
#include "engine/loop/worker.hpp"
#include "engine/strategies/catalogue.hpp"
#include "engine/tests/tools/tool_fixture.hpp"
#include "platform/async/async_event.hpp"
#include "platform/log/log.hpp"

namespace selvarin::tools::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The three marks that satisfy hibernate's required consultations. Marking fewer leaves some
// reported as missing.
const std::vector<std::string> kFullConsultation = {"run_strategist", "run_technical_analyst",
                                                    "run_research_analyst"};

class SessionTools : public ToolWorld {
 protected:
  // The worker's turn waits on hold, which no test sets, so a started session's first tick stays
  // inside its turn.
  SessionTools()
      : worker(st, clock,
               [this](std::string, std::string,
                      std::shared_ptr<desk::TurnTrace>) -> asio::awaitable<loop::TurnReply> {
                 co_await hold.wait();
                 co_return loop::TurnReply{};
               }) {
    // The state and env both point at this worker. The lists are rebuilt so the tools take the new
    // env.
    st.trading_worker = &worker;
    env.session_worker = [this]() -> loop::TradingSessionWorker& { return worker; };
    lists = make_tool_lists(env);
  }
  // The worker is stopped and drained, and the state's pointer is cleared before the worker member
  // is destroyed, so the state does not keep a dangling pointer.
  ~SessionTools() override {
    if (worker.running()) async::run_until_done(ioc, worker.stop("test"));
    settle();
    st.trading_worker = nullptr;
  }

  void settle() {
    // poll runs the ready handlers and then stops the context, so each pass restarts it first. The
    // loop ends after a pass that ran nothing, or after 1000 passes.
    for (int i = 0; i < 1000; ++i) {
      ioc.restart();
      if (ioc.poll() == 0) break;
    }
  }
  // A running session whose first tick waits in its turn; the events so far are
  // dropped.
  void start_session() {
    // An ASSERT inside a void helper returns only from the helper, so the test carries on after a
    // failure here.
    ASSERT_EQ(async::run_until_done(ioc, worker.start("Trade carefully"))["ok"], true);
    settle();
    // Drains the queue, then clears last_events so later index checks start at 0.
    event_types();
    last_events.clear();
  }
  void consult_all() {
    // The tick starts a fresh desk, so tests call this after start_session to mark the desk that
    // is current.
    for (const auto& name : kFullConsultation) st.desk->mark(name);
  }
  Json runtime_state() {
    auto record = st.db->load_runtime_state();
    // Gives a null Json when no runtime state row exists.
    return record ? *record : Json();
  }

  async::AsyncEvent hold;
  loop::TradingSessionWorker worker;
};

TEST_F(SessionTools, HibernateWaitsForEveryConsultationWithOrWithoutASession) {
  const auto consult_partly = [this] {
    st.desk->mark("run_strategist", Json{{"brief", "wait for London"}});
    // The technical analysis tool counts as the technical consultation, so only research is
    // reported missing.
    st.desk->mark("analyze_symbol_technical");
  };
  consult_partly();
  const Json expected{
      {"ok", false},
      {"error", "Hibernate blocked until required floor consultations complete this tick"},
      {"missing", {"consulted_research"}}};
  EXPECT_EQ(call("hibernate_trading_session", R"({"minutes": 45})"), expected);

  start_session();  // the tick starts a fresh desk
  consult_partly();
  EXPECT_EQ(call("hibernate_trading_session", R"({"minutes": 45})"), expected);
  // The refusal sets no wake time and broadcasts nothing.
  EXPECT_FALSE(worker.hibernate_until().has_value());
  EXPECT_THAT(event_types(), IsEmpty());
}

TEST_F(SessionTools, TheWorkersRefusalsPassUnchangedAndNothingElseHappens) {
  // Consultations are complete, so any refusal that follows comes from the worker, not from the
  // desk check.
  consult_all();
  EXPECT_EQ(call("hibernate_trading_session", R"({"minutes": 45})"),
            Json({{"ok", false}, {"error", "No trading session running"}}));
  start_session();
  consult_all();
  EXPECT_EQ(call("hibernate_trading_session", R"({"minutes": 0})"),
            Json({{"ok", false}, {"error", "minutes must be >= 1"}}));
  EXPECT_EQ(call("hibernate_trading_session", R"({"minutes": 721})"),
            Json({{"ok", false}, {"error", "minutes must be <= 720"}}));
  EXPECT_THAT(event_types(), IsEmpty());
  // A refused hibernate neither marks the desk nor writes the runtime state.
  EXPECT_FALSE(st.desk->tools_used.count("hibernate_trading_session"));
  EXPECT_TRUE(runtime_state()["hibernate_until"].is_null());
}

TEST_F(SessionTools, AHibernationMarksTheDeskPersistsAtOnceAndAnnouncesItself) {
  start_session();
  consult_all();
  // Gives the risk snapshot a day-start equity, so its keys can be compared against the stored
  // record.
  gate.day_start_equity = 10000.0;
  const Json out =
      call("hibernate_trading_session", R"({"minutes": 45, "reason": "  Wait for London  "})");

  // The clock stays at kNoon, so the wake time is exactly kNoon plus 45 minutes.
  const std::string until = pyfmt::isoformat(kNoon + std::chrono::minutes{45});
  EXPECT_EQ(out, Json({{"ok", true},
                       {"hibernating", true},
                       {"minutes", 45},
                       {"hibernate_until", until},
                       {"reason", "Wait for London"},
                       {"note",
                        "Session ticks are paused until wake time; loop interval does not apply "
                        "while hibernating."}}));
  EXPECT_TRUE(worker.hibernating());
  // The desk mark is broadcast first, then the hibernation, then the activity.
  EXPECT_THAT(event_types(), ElementsAre("desk_status", "session_hibernate", "agent_activity"));
  EXPECT_THAT(last_events[0]["payload"]["tools_used"], Contains("hibernate_trading_session"));
  EXPECT_EQ(last_events[1]["payload"], out);
  const Json& activity = last_events[2]["payload"];
  EXPECT_EQ(activity["label"], "Hibernating 45m");
  EXPECT_EQ(activity["kind"], "session");
  EXPECT_EQ(activity["status"], "running");
  // The activity's detail and body come from the agent's formatters applied to the tool's answer.
  EXPECT_EQ(activity["detail"], agent::summarize_output(out));
  EXPECT_EQ(activity["body"], agent::format_output_body(out));

  // Durable before the tick is over: a restart now would sleep on.
  const Json record = runtime_state();
  EXPECT_EQ(record["hibernate_until"], until);
  EXPECT_EQ(record["hibernate_reason"], "Wait for London");
  EXPECT_EQ(record["hibernate_session_id"], worker.session_id());
  const Json risk = gate.snapshot();
  // Every member of the risk gate's snapshot is also stored in the runtime state record, with the
  // same value.
  for (const auto& [key, value] : risk.items()) EXPECT_EQ(record[key], value) << key;
}

TEST_F(SessionTools, AFailedRuntimeStateWriteIsLoggedAndTheHibernationStillAnnounced) {
  start_session();
  consult_all();
  // Triggers on both updates and inserts make the write fail whether or not a runtime state row
  // already exists.
  st.db->execute(
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON runtime_state "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  st.db->execute(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON runtime_state "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  std::vector<std::string> lines;
  // Captures stdout log lines, so the failed write's log entry can be checked.
  log::set_stdout_capture([&](std::string_view line) { lines.emplace_back(line); });
  const Json out = call("hibernate_trading_session", R"({"minutes": 45, "reason": "London"})");
  log::set_stdout_capture({});

  // The worker hibernates, so the model and the page hear so.
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["minutes"], 45);
  EXPECT_TRUE(worker.hibernating());
  EXPECT_THAT(event_types(), ElementsAre("desk_status", "session_hibernate", "agent_activity"));
  EXPECT_EQ(last_events[1]["payload"], out);
  // The failed write is logged under runtime_state_write_failed together with the database's error
  // text.
  EXPECT_THAT(lines, Contains(::testing::AllOf(::testing::HasSubstr("runtime_state_write_failed"),
                                               ::testing::HasSubstr("disk full"))));
  // Removing the triggers restores normal writes before the fixture tears down.
  st.db->execute("DROP TRIGGER refuse_update");
  st.db->execute("DROP TRIGGER refuse_insert");
}

TEST_F(SessionTools, WakeAnswersWhetherItClearedAndAlwaysAnnounces) {
  const Json idle = call("wake_trading_session");
  // With no session there is nothing to clear, yet the call succeeds and still broadcasts both
  // events.
  EXPECT_EQ(idle, Json({{"ok", true},
                        {"cleared", false},
                        {"reason", "agent_wake"},
                        {"hibernate_until", nullptr}}));
  EXPECT_THAT(event_types(), ElementsAre("session_wake", "agent_activity"));
  EXPECT_EQ(last_events[1]["payload"], Json({{"type", "status"},
                                             {"kind", "session"},
                                             {"label", "Wake from hibernate"},
                                             {"status", "done"}}));

  start_session();
  consult_all();
  ASSERT_EQ(call("hibernate_trading_session", R"({"minutes": 30})")["ok"], true);
  // After a real hibernation, wake reports that it cleared one and stops the hibernation.
  EXPECT_EQ(call("wake_trading_session")["cleared"], true);
  EXPECT_FALSE(worker.hibernating());
  // Waking also clears the stored wake time.
  EXPECT_TRUE(runtime_state()["hibernate_until"].is_null());
}

TEST_F(SessionTools, StrategyListMarksOnlyTheActiveOneAndLeavesTheRulesOut) {
  const auto& builtins = strategies::BUILTIN_STRATEGIES;
  Json out = call("list_trading_strategies");
  EXPECT_TRUE(out["active_strategy_id"].is_null());
  ASSERT_EQ(out["strategies"].size(), builtins.size());
  for (const auto& s : out["strategies"]) {
    EXPECT_EQ(s["active"], false);
    EXPECT_FALSE(s.contains("rules"));
  }

  // A custom strategy with the rules "Only London", which the list must leave out.
  st.settings.custom_strategies = {{"mine", "Mine", "My own", "Only London", false}};
  st.settings.active_strategy_id = "mine";
  out = call("list_trading_strategies");
  EXPECT_EQ(out["active_strategy_id"], "mine");
  // Custom strategies follow the built-in ones.
  const Json& last = out["strategies"].back();
  EXPECT_EQ(last, Json({{"id", "mine"},
                        {"name", "Mine"},
                        {"description", "My own"},
                        {"builtin", false},
                        {"active", true}}));
  int active = 0;
  // Exactly one strategy is marked active.
  for (const auto& s : out["strategies"]) active += s["active"] == true ? 1 : 0;
  EXPECT_EQ(active, 1);
}

TEST_F(SessionTools, ActiveStrategyGivesTheRulesAsStoredOrDiscretionaryMode) {
  const Json discretionary{
      {"ok", true},
      {"mode", "discretionary"},
      {"message", "No strategy selected. Trade based on analysis and risk rules only."}};
  EXPECT_EQ(call("get_active_strategy"), discretionary);
  // An id that matches no strategy falls back to discretionary mode, the same as no selection.
  st.settings.active_strategy_id = "deleted_one";
  EXPECT_EQ(call("get_active_strategy"), discretionary);

  const auto& first = strategies::BUILTIN_STRATEGIES.front();
  st.settings.active_strategy_id = first.id;
  // The rules come back as stored in the catalogue.
  EXPECT_EQ(call("get_active_strategy"), Json({{"ok", true},
                                               {"mode", "strategy"},
                                               {"id", first.id},
                                               {"name", first.name},
                                               {"description", first.description},
                                               {"rules", first.rules}}));
}

TEST_F(SessionTools, FloorStatusShowsTheDeskWithoutMarkingIt) {
  st.desk->mark("run_technical_analyst");
  Json expected{{"ok", true}};
  const Json snapshot = st.desk->snapshot();
  // The expected answer is "ok" followed by every member of the desk's own snapshot.
  for (const auto& [key, value] : snapshot.items()) expected[key] = value;
  EXPECT_EQ(call("get_floor_status"), expected);
  // Reading the floor status neither marks the desk nor broadcasts anything.
  EXPECT_FALSE(st.desk->tools_used.count("get_floor_status"));
  EXPECT_THAT(event_types(), IsEmpty());
}

}  // namespace
}  // namespace selvarin::tools::testing
