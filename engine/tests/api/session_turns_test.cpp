// Trading sessions ticking through the real agent turn: the worker wired the way
// start-up wires it, the team against the fake OpenAI server, the simulated
// terminal, SQLite in a temporary directory, the worker on a manual clock and a
// tap on the bus. Requests to the model run on real sockets, so the test waits
// for them; session time moves only when the test moves the clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/agent/service.hpp"
#include "engine/api/agent_turns.hpp"
#include "engine/loop/prompts.hpp"
#include "engine/loop/worker.hpp"
#include "engine/tests/api/agent_route_fixture.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The tick prompt with a 15-second loop, the instruction "Watch EURUSD and gold",
// the two allowed markets and the given approval mode, around the notes block.
std::string tick_prompt(const std::string& mode, const std::string& notes = "") {
  return "Continuous trading session tick (loop every 15s \u2014 not a chart timeframe).\n"
         "User standing instruction: Watch EURUSD and gold\n" +
         notes +
         "Allowed markets: EURUSD, XAUUSD\n"
         "Approval mode: " +
         mode +
         "\n"
         "Operate as floor chief this tick:\n"
         "1) get_active_strategy then run_strategist (refresh or confirm the session gameplan)\n"
         "2) run_technical_analyst on tradable candidates\n"
         "3) run_research_analyst for timing/news (run_market_hours_researcher if hours "
         "unclear)\n"
         "4) Decide with tools: evaluate_trade_risk + place_market_order, or "
         "hibernate_trading_session\n"
         "Narration alone does not hibernate or trade \u2014 tool calls do.\n"
         "Keep the final user-facing reply short.";
}

Json message_turn(const std::string& text) {
  return Json{{"items", {{{"message", text}}}}};
}

Json call_item(const std::string& name, const std::string& call_id, const Json& args) {
  return Json{
      {"function_call", {{"name", name}, {"call_id", call_id}, {"arguments", args.dump()}}}};
}

class SessionTurns : public AgentRouteTest {
 protected:
  SessionTurns() {
    on_io([this] {
      state.settings.allowed_symbols = {"EURUSD", "XAUUSD"};
      state.settings.loop_interval_seconds = 15;
      state.settings.approval_mode = ApprovalMode::autonomous;
      loop::TradingSessionWorker& worker = loop::trading_worker();
      state.trading_worker = &worker;
      worker.set_clock(clock_);
      install_agent_turns(worker);
    });
  }
  ~SessionTurns() override {
    post("/session/stop");
    on_io([] {
      loop::TradingSessionWorker& worker = loop::trading_worker();
      worker.set_turn_runner({});
      worker.set_clock(async::system_clock());
    });
  }

  // The orchestrator asks its three required specialists in one step; each
  // answers in its own run, in the order called.
  void push_consultations() {
    push(Json{
        {"items",
         {call_item("run_strategist", "call_S", {{"input", "Gameplan for this tick?"}}),
          call_item("run_technical_analyst", "call_T", {{"input", "EURUSD on H1?"}}),
          call_item("run_research_analyst", "call_R", {{"input", "News risk for EURUSD?"}})}}});
    push(message_turn("Gameplan: trend continuation on EURUSD only."));
    push(message_turn("EURUSD holds above the H1 swing low; long bias."));
    push(message_turn("No high-impact events in the next hours."));
  }

  std::vector<fakes::openai::RecordedRequest> responses() {
    return on_io([this] { return fake_->requests_to("/v1/responses"); });
  }
  // What the user said last in a request: the text of its final input item.
  static std::string last_input_text(const fakes::openai::RecordedRequest& r) {
    const Json& last = r.json["input"].back();
    EXPECT_EQ(last.value("role", ""), "user") << last.dump();
    return last["content"].is_string() ? last["content"].get<std::string>() : last.dump();
  }

  // Waits for work that runs over real sockets to reach a state.
  bool eventually(const std::function<bool()>& reached) {
    for (int i = 0; i < 6000; ++i) {
      if (on_io(reached)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The loop has finished `n` ticks and sits in its one wait on the clock.
  bool settled_after(std::size_t n) {
    return eventually([this, n] { return tick_entries().size() == n && clock_.sleepers() == 1; });
  }
  // Lets whatever is ready on the engine's thread run to its next wait.
  void quiesce() {
    for (int i = 0; i < 20; ++i) on_io([] {});
  }
  void advance(async::Duration d) {
    on_io([&] { clock_.advance(d); });
  }

  std::vector<JournalEntry> tick_entries() {
    std::vector<JournalEntry> out;
    for (JournalEntry& e : state.db->list_journal(-1))
      if (e.kind == "session_tick") out.push_back(std::move(e));
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }

  std::string start_session() {
    const Reply r = post("/session/start", R"({"instruction": "Watch EURUSD and gold"})");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["ok"], true) << r.body;
    return r.json()["status"]["session_id"].get<std::string>();
  }

  static std::vector<Json> payloads(const std::vector<Json>& events, std::string_view type) {
    std::vector<Json> out;
    for (const Json& e : events)
      if (e["type"] == type) out.push_back(e["payload"]);
    return out;
  }
  static std::vector<std::string> activity_labels(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& p : payloads(events, "agent_activity")) out.push_back(p.value("label", ""));
    return out;
  }
};

TEST_F(SessionTurns, ThreeTicksRunInTheLoopChatWithoutUsage) {
  push(message_turn("No setup on EURUSD yet."));
  push(message_turn("Gold is ranging; nothing to do."));
  push(message_turn("Still flat."));

  const std::string id = start_session();
  const std::string chat = "loop-" + id;
  ASSERT_TRUE(settled_after(1));
  // A note queued now belongs to the second tick's prompt only.
  ASSERT_EQ(post("/session/nudge", R"({"message": "Prefer gold today"})").status, 200u);
  advance(15s);
  ASSERT_TRUE(settled_after(2));
  advance(15s);
  ASSERT_TRUE(settled_after(3));

  const auto requests = responses();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(last_input_text(requests[0]), tick_prompt("autonomous"));
  EXPECT_EQ(last_input_text(requests[1]),
            tick_prompt("autonomous",
                        "\nHuman-in-the-loop notes (follow these for this tick):\n"
                        "- Prefer gold today\n"));
  EXPECT_EQ(last_input_text(requests[2]), tick_prompt("autonomous"));
  // One running conversation: each tick sees the ticks before it.
  EXPECT_EQ(requests[2].json["input"].size(), 5u) << requests[2].json["input"].dump();
  EXPECT_EQ(requests[2].json["input"][0]["content"], tick_prompt("autonomous"));

  const char* outputs[] = {"No setup on EURUSD yet.", "Gold is ranging; nothing to do.",
                           "Still flat."};
  const std::vector<JournalEntry> ticks = on_io([this] { return tick_entries(); });
  ASSERT_EQ(ticks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ticks[i].payload, (Json{{"ok", true},
                                      {"output", outputs[i]},
                                      {"pending_approvals", Json::array()},
                                      {"session_id", chat},
                                      {"usage", nullptr}}));
    EXPECT_FALSE(ticks[i].symbol.has_value());
  }

  const std::vector<Json> events = drain();
  const std::vector<Json> tick_events = payloads(events, "session_tick");
  ASSERT_EQ(tick_events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tick_events[i]["output"], outputs[i]);
    EXPECT_EQ(tick_events[i]["pending"], Json::array());
    EXPECT_EQ(tick_events[i]["interval_seconds"], 15);
  }

  // The loop chat keeps no usage and stays out of the chat list, but its
  // history holds the three turns.
  on_io([&] {
    EXPECT_FALSE(state.db->get_chat_session_stats(chat).has_value());
    EXPECT_EQ(state.pending_chat_query, "");
  });
  const Json listed_sessions = get("/chat/sessions").json();
  for (const Json& listed : listed_sessions["sessions"]) EXPECT_NE(listed["session_id"], chat);
  const Json history = get("/chat/history?session_id=" + chat).json();
  std::vector<std::string> said;
  for (const Json& m : history["messages"])
    said.push_back(m["role"].get<std::string>() + ": " + m["text"].get<std::string>());
  EXPECT_THAT(
      said,
      ElementsAre("user: " + tick_prompt("autonomous"), std::string("assistant: ") + outputs[0],
                  "user: " + last_input_text(requests[1]), std::string("assistant: ") + outputs[1],
                  "user: " + tick_prompt("autonomous"), std::string("assistant: ") + outputs[2]));
  EXPECT_TRUE(history["usage"].is_null());

  // The session's activity: what the turns broadcast while it ran, and one tick
  // record after each turn.
  const Json stored = get("/session/history/" + id).json()["activity"];
  std::vector<std::string> labels;
  for (const Json& a : stored) labels.push_back(a["label"]);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Session tick complete"), 3);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Response ready"), 3);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Human note queued"), 1);
  EXPECT_EQ(labels.front(), "Trading session started");
  EXPECT_EQ(labels.back(), "Session tick complete");
  EXPECT_EQ(stored.back()["detail"], "Still flat.");
}

// A decision on the tick's paused trade, and what it leaves behind.
struct Decision {
  bool approve;
  const char* status;
  // What the model is handed as the call's result, when the test knows it.
  const char* call_output;
  const char* reply;
  std::size_t positions;
  std::size_t order_rows;
};

class SessionDecisions : public SessionTurns, public ::testing::WithParamInterface<Decision> {};

TEST_P(SessionDecisions, AConfirmedTradeHoldsTheLoopUntilItIsDecided) {
  const Decision& d = GetParam();
  on_io([] {
    state.settings.approval_mode = ApprovalMode::confirm;
    state.settings.loop_interval_seconds = 60;
  });
  const double price = eurusd_close();
  const Json order{{"symbol", "EURUSD"},
                   {"side", "buy"},
                   {"volume", 0.1},
                   {"sl", price - 0.0020},
                   {"tp", price + 0.0040}};
  push_consultations();
  push(Json{{"expect", {{"last_input_type", "function_call_output"}, {"call_id", "call_R"}}},
            {"items", {call_item("place_market_order", "call_O", order)}}});

  start_session();
  ASSERT_TRUE(settled_after(1));
  EXPECT_EQ(open_positions(), 0u);
  const std::vector<JournalEntry> ticks = on_io([this] { return tick_entries(); });
  ASSERT_EQ(ticks[0].payload["pending_approvals"].size(), 1u);
  const Json entry = ticks[0].payload["pending_approvals"][0];
  EXPECT_EQ(entry["tool_name"], "place_market_order");
  EXPECT_EQ(entry["arguments"], order);

  std::vector<Json> events = drain();
  EXPECT_EQ(payloads(events, "session_tick")[0]["pending"], Json::array({entry}));
  const Json waiting{{"message", "Waiting for 1 trade approval(s) \u2014 ticks paused"},
                     {"pending_approvals", 1}};
  EXPECT_EQ(payloads(events, "session_status"), std::vector<Json>{waiting});
  EXPECT_EQ(activity_labels(events).back(), "Waiting for trade approval");

  // Undecided, the wait looks again every 15 seconds.
  advance(15s);
  ASSERT_TRUE(eventually([this] { return clock_.sleepers() == 1 && bus_->size() >= 2; }));
  events = drain();
  EXPECT_EQ(payloads(events, "session_status"), std::vector<Json>{waiting});

  Json expect{{"last_input_type", "function_call_output"}, {"call_id", "call_O"}};
  if (d.call_output != nullptr) expect["output"] = d.call_output;
  push(Json{{"expect", expect}, {"items", {{{"message", d.reply}}}}});
  const Reply decided =
      post("/chat/approvals", Json{{"approval_id", entry["id"]}, {"approve", d.approve}}.dump());
  ASSERT_EQ(decided.status, 200u) << decided.body;
  EXPECT_EQ(decided.json()["ok"], true) << decided.body;
  EXPECT_EQ(decided.json()["status"], d.status);
  EXPECT_EQ(decided.json()["output"], d.reply);
  EXPECT_EQ(open_positions(), d.positions);

  // The decision wakes the wait at once: the next tick comes one interval after
  // it, not after the wait's 15 seconds.
  push(message_turn("Next tick: nothing new."));
  quiesce();
  advance(60s);
  ASSERT_TRUE(settled_after(2));
  events = drain();
  EXPECT_THAT(activity_labels(events),
              ::testing::Not(::testing::Contains("Waiting for trade approval")));

  // The trade reached the terminal at most once, through the desk's check (the
  // tick had consulted all three) and the risk gate.
  EXPECT_EQ(open_positions(), d.positions);
  std::vector<JournalEntry> orders = journal();
  std::erase_if(orders, [](const JournalEntry& e) { return e.kind != "order"; });
  ASSERT_EQ(orders.size(), d.order_rows);
  for (const JournalEntry& e : orders) EXPECT_EQ(e.payload["ok"], true) << e.payload.dump();
  EXPECT_EQ(get("/chat/approvals").json()["approvals"], Json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, SessionDecisions,
    ::testing::Values(Decision{true, "approved", nullptr, "Bought 0.1 EURUSD.", 1, 1},
                      Decision{false, "rejected", "User rejected this trade action",
                               "Understood; no trade.", 0, 0}),
    [](const auto& info) { return std::string(info.param.approve ? "Approved" : "Rejected"); });

// A trade a tick proposed is judged, when the user approves it, on what that
// tick consulted, whatever turns ran in between; a tick that left one out has
// its approved order refused, and the answer carries the refusal, not a fill.
struct OwnTick {
  const char* name;
  bool research;  // whether the tick asked the research analyst
  bool filled;
};

class TickApprovals : public SessionTurns, public ::testing::WithParamInterface<OwnTick> {};

TEST_P(TickApprovals, AnApprovedTradeIsJudgedOnItsOwnTicksConsultations) {
  const OwnTick& c = GetParam();
  on_io([] {
    state.settings.approval_mode = ApprovalMode::confirm;
    state.settings.loop_interval_seconds = 60;
  });
  const double price = eurusd_close();
  const Json order{{"symbol", "EURUSD"},
                   {"side", "buy"},
                   {"volume", 0.1},
                   {"sl", price - 0.0020},
                   {"tp", price + 0.0040}};
  if (c.research) {
    push_consultations();
  } else {
    push(Json{{"items",
               {call_item("run_strategist", "call_S", {{"input", "Gameplan for this tick?"}}),
                call_item("run_technical_analyst", "call_T", {{"input", "EURUSD on H1?"}})}}});
    push(message_turn("Gameplan: trend continuation on EURUSD only."));
    push(message_turn("EURUSD holds above the H1 swing low; long bias."));
  }
  push(Json{{"expect",
             {{"last_input_type", "function_call_output"},
              {"call_id", c.research ? "call_R" : "call_T"}}},
            {"items", {call_item("place_market_order", "call_O", order)}}});
  start_session();
  ASSERT_TRUE(settled_after(1));
  const std::vector<JournalEntry> ticks = on_io([this] { return tick_entries(); });
  ASSERT_EQ(ticks[0].payload["pending_approvals"].size(), 1u);
  const std::string id = ticks[0].payload["pending_approvals"][0]["id"];

  // One plain question in the main chat while the trade waits.
  push(message_turn("EURUSD trades near its weekly high."));
  const Reply asked = post("/chat", R"({"message": "Where is EURUSD now?"})");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  drain();

  push(Json{{"expect", {{"last_input_type", "function_call_output"}, {"call_id", "call_O"}}},
            {"items", {{{"message", "Done with the EURUSD trade."}}}}});
  const Reply decided =
      post("/chat/approvals", Json{{"approval_id", id}, {"approve", true}}.dump());
  ASSERT_EQ(decided.status, 200u) << decided.body;
  const Json answer = decided.json();
  EXPECT_EQ(answer["ok"], true) << decided.body;
  EXPECT_EQ(answer["status"], "approved");
  const Json& result = answer["tool_result"];
  if (c.filled) {
    EXPECT_EQ(result["ok"], true) << decided.body;
    EXPECT_EQ(result["blocked"], false) << decided.body;
  } else {
    EXPECT_EQ(result, (Json{{"ok", false},
                            {"error",
                             "Order blocked until required floor consultations "
                             "complete this tick"},
                            {"missing", {"consulted_research"}}}))
        << decided.body;
  }
  EXPECT_EQ(open_positions(), c.filled ? 1u : 0u);
  std::vector<JournalEntry> orders = journal();
  std::erase_if(orders, [](const JournalEntry& e) { return e.kind != "order"; });
  EXPECT_EQ(orders.size(), c.filled ? 1u : 0u);
  // Nothing on the bus tells of an order that was not sent.
  const std::vector<Json> events = drain();
  EXPECT_EQ(payloads(events, "order").size(), c.filled ? 1u : 0u);
  const std::vector<Json> resolved = payloads(events, "approval_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["tool_result"], result);
  // The call ran, and what it answered is known: the row says approved.
  on_io([&] {
    EXPECT_EQ(state.db->fetchone("SELECT status FROM pending_approvals WHERE id = ?", {id})
                  ->
                  operator[]("status")
                  .as_text(),
              "approved");
  });
}

INSTANTIATE_TEST_SUITE_P(Ticks, TickApprovals,
                         ::testing::Values(OwnTick{"AllThreeConsulted", true, true},
                                           OwnTick{"ResearchLeftOut", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTurns, AHibernationClaimedInWordsGetsOneFollowUp) {
  push(message_turn("Liquidity is thin; I will hibernate for 30 minutes."));
  // The follow-up's reply claims it again; that asks for nothing more.
  push(message_turn("Hibernating would need the tool; standing by instead."));

  start_session();
  ASSERT_TRUE(settled_after(1));
  auto requests = responses();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(last_input_text(requests[0]), tick_prompt("autonomous"));
  EXPECT_EQ(last_input_text(requests[1]), loop::FOLLOW_UP_PROMPT);
  // The follow-up continues the tick's conversation.
  EXPECT_EQ(requests[1].json["input"].size(), 3u);

  std::vector<std::string> labels = activity_labels(drain());
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Follow-up: complete hibernate tool call"), 1);
  on_io([this] {
    EXPECT_FALSE(loop::trading_worker().hibernating());
    // The tick reports its own reply, not the follow-up's.
    EXPECT_EQ(tick_entries()[0].payload["output"],
              "Liquidity is thin; I will hibernate for 30 minutes.");
  });

  // A tick that did its consultations and only narrated: the follow-up's tool
  // call stands on them and hibernates the session.
  push_consultations();
  push(message_turn("All three agree: hibernate until the London open."));
  push(Json{{"items",
             {call_item("hibernate_trading_session", "call_H",
                        {{"minutes", 30}, {"reason", "London open"}})}}});
  push(Json{{"expect", {{"last_input_type", "function_call_output"}, {"call_id", "call_H"}}},
            {"items", {{{"message", "Hibernating 30m."}}}}});
  advance(15s);
  ASSERT_TRUE(settled_after(2));
  requests = responses();
  ASSERT_EQ(requests.size(), 2u + 7u);
  EXPECT_EQ(last_input_text(requests[7]), loop::FOLLOW_UP_PROMPT);
  const Json result = Json::parse(requests[8].json["input"].back()["output"].get<std::string>());
  EXPECT_EQ(result["ok"], true) << result.dump();
  on_io([] { EXPECT_TRUE(loop::trading_worker().hibernating()); });
  labels = activity_labels(drain());
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Follow-up: complete hibernate tool call"), 1);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Hibernating 30m"), 1);
}

TEST_F(SessionTurns, TheHibernateToolPausesTicksUntilTheWakeRoute) {
  push_consultations();
  push(Json{{"expect", {{"last_input_type", "function_call_output"}, {"call_id", "call_R"}}},
            {"items",
             {call_item("hibernate_trading_session", "call_H",
                        {{"minutes", 45}, {"reason", "Waiting for the London open"}})}}});
  push(Json{{"expect", {{"last_input_type", "function_call_output"}, {"call_id", "call_H"}}},
            {"items", {{{"message", "Hibernating 45m until the London open."}}}}});

  const std::string id = start_session();
  // The loop goes straight from the tick into the hibernation wait.
  ASSERT_TRUE(settled_after(1));
  const auto requests = responses();
  ASSERT_EQ(requests.size(), 6u);  // no follow-up: the tool was called
  const Json hibernated =
      Json::parse(requests[5].json["input"].back()["output"].get<std::string>());
  EXPECT_EQ(hibernated["ok"], true) << hibernated.dump();

  const Json worker = get("/session").json()["worker"];
  EXPECT_EQ(worker["hibernating"], true);
  EXPECT_EQ(worker["hibernate_reason"], "Waiting for the London open");
  EXPECT_EQ(worker["hibernate_remaining_seconds"], 45 * 60);
  on_io([&] {
    const auto record = state.db->load_runtime_state();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["hibernate_session_id"], id);
    EXPECT_EQ((*record)["hibernate_until"], worker["hibernate_until"]);
  });
  std::vector<Json> events = drain();
  EXPECT_EQ(payloads(events, "session_hibernate").size(), 1u);
  const std::vector<Json> statuses = payloads(events, "session_status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["message"], "Hibernating for ~45m \u2014 ticks paused until wake");

  // Half an hour passes without a tick; the wake route ends the wait at once.
  for (int i = 0; i < 60; ++i) advance(30s);
  quiesce();
  EXPECT_EQ(responses().size(), 6u);
  push(message_turn("Awake; London is open."));
  const Reply woke = post("/session/wake");
  ASSERT_EQ(woke.status, 200u);
  EXPECT_EQ(woke.json()["cleared"], true);
  ASSERT_TRUE(settled_after(2));
  EXPECT_EQ(last_input_text(responses().back()), tick_prompt("autonomous"));
  events = drain();
  for (const Json& s : payloads(events, "session_status"))
    EXPECT_NE(s["message"], "Hibernate ended \u2014 waking for next tick");
  EXPECT_EQ(payloads(events, "session_wake").size(), 1u);
}

TEST_F(SessionTurns, AFailedTurnPausesTheLoopByItsText) {
  // Each failure is answered to every attempt the client makes.
  const Json rate_limited{
      {"status", 429},
      {"headers", {{"retry-after-ms", "1"}}},
      {"error",
       {{"message",
         "Rate limit reached for gpt-4.1 in organization org-test on tokens per min (TPM): "
         "Limit 30000, Used 29800, Requested 1200. Please try again in 20.5s."},
        {"type", "tokens"},
        {"code", "rate_limit_exceeded"}}}};
  const Json overloaded{
      {"status", 503},
      {"headers", {{"retry-after-ms", "1"}}},
      {"error", {{"message", "The server is overloaded."}, {"type", "server_error"}}}};
  struct Case {
    Json http;
    const char* text;
    std::int64_t pause;
  };
  const Case cases[] = {
      // A refused turn fails like any other; no key is the only row without an answer.
      {nullptr, "OpenAI API key is not configured", 15},
      {rate_limited, "Please try again in 20.5s.", 22},  // what it asks, plus 2
      {overloaded, "The server is overloaded.", 15},     // the interval, at most 30
  };
  for (const Case& c : cases)
    for (int attempt = 0; attempt < 3 && !c.http.is_null(); ++attempt) push(Json{{"http", c.http}});
  push(message_turn("Back to work."));
  on_io([] { state.secrets.openai_api_key.clear(); });

  start_session();
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.http.is_null()) requests += 3;
    ASSERT_TRUE(eventually([&] {
      return fake_->requests_to("/v1/responses").size() == requests && clock_.sleepers() == 1 &&
             state.pending_chat_query.empty();
    }));
    const std::vector<Json> errors = payloads(drain(), "session_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0]["error"].get<std::string>(), HasSubstr(c.text));
    EXPECT_EQ(errors[0]["retry_in_seconds"], c.pause);
    // Nothing ticks before the pause is over.
    advance(std::chrono::seconds(c.pause - 1));
    quiesce();
    EXPECT_EQ(responses().size(), requests);
    on_io([] { state.secrets.openai_api_key = "sk-test"; });
    advance(1s);
  }
  ASSERT_TRUE(settled_after(1));
  on_io([this] { EXPECT_EQ(tick_entries()[0].payload["output"], "Back to work."); });
}

TEST_F(SessionTurns, AStopCutsTheTurnOffWhereItStands) {
  push(Json{{"delay_ms", 1500}, {"items", {{{"message", "Too late."}}}}});
  const std::string id = start_session();
  ASSERT_TRUE(eventually([this] { return fake_->requests_to("/v1/responses").size() == 1; }));

  const Reply stopped = post("/session/stop");
  ASSERT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.json(), (Json{{"ok", true}, {"session_id", id}, {"reason", "user"}}));
  on_io([this] {
    EXPECT_FALSE(loop::trading_worker().running());
    EXPECT_EQ(state.pending_chat_query, "");
    EXPECT_TRUE(tick_entries().empty());
  });
  const std::vector<Json> events = drain();
  EXPECT_TRUE(payloads(events, "session_tick").empty());
  const std::vector<std::string> labels = activity_labels(events);
  EXPECT_THAT(labels, ::testing::Not(::testing::Contains("Response ready")));
  EXPECT_THAT(labels, ::testing::Not(::testing::Contains("Agent failed")));
  const Json history = get("/session/history/" + id).json();
  for (const Json& a : history["activity"]) EXPECT_NE(a["label"], "Session tick complete");
}

TEST_F(SessionTurns, AResumedSessionCarriesOnItsConversation) {
  push(message_turn("No setup on EURUSD yet."));
  push(message_turn("Resumed; still no setup."));
  const std::string id = start_session();
  ASSERT_TRUE(settled_after(1));
  ASSERT_EQ(post("/session/stop").status, 200u);

  // Start-up resumes the session row it finds running under its own id.
  const Json resumed =
      asio::co_spawn(server_.io(), loop::trading_worker().start("Watch EURUSD and gold", id),
                     asio::use_future)
          .get();
  ASSERT_EQ(resumed["ok"], true);
  ASSERT_TRUE(settled_after(2));
  const auto requests = responses();
  ASSERT_EQ(requests.size(), 2u);
  const Json& input = requests[1].json["input"];
  ASSERT_EQ(input.size(), 3u) << input.dump();
  EXPECT_EQ(input[0]["content"], tick_prompt("autonomous"));
  EXPECT_EQ(last_input_text(requests[1]), tick_prompt("autonomous"));
  EXPECT_EQ(get("/chat/history?session_id=loop-" + id).json()["messages"].size(), 4u);
}

}  // namespace
}  // namespace selvarin::api::testing
