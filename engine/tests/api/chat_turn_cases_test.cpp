// Chat turns over real sockets against the fake OpenAI server and the simulated
// terminal, in the cases a user or the model can bring about: two trades paused
// in one turn and decided apart, decisions after a restart, "loop-" chats, the
// chat list after real turns, odd messages and chat ids, a model that misbehaves,
// an API that fails, and a client that leaves. Whatever goes wrong, the answer
// is a clear status or error frame, the shared query is emptied, and the chat's
// store never keeps a tool call without its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/agent/activity.hpp"
#include "engine/agent/chat_history.hpp"
#include "engine/agent/service.hpp"
#include "engine/team/chat_turn.hpp"
#include "engine/tests/api/agent_route_fixture.hpp"
#include "platform/agents/sqlite_session.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/files/private_file.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::api::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class ChatTurnCases : public AgentRouteTest {
 protected:
  std::size_t model_calls() {
    return on_io([this] { return fake_->requests_to("/v1/responses").size(); });
  }
  // The input of the model call number `n`, counted from 0.
  Json model_input(std::size_t n) {
    return on_io([this, n] { return fake_->requests_to("/v1/responses").at(n).json["input"]; });
  }

  // Each frame as "type:kind:tool".
  static std::vector<std::string> shapes(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) {
      out.push_back(e["type"].get<std::string>() + ":" + e.value("kind", "") + ":" +
                    e.value("tool", ""));
    }
    return out;
  }

  // The items the chat's conversation store holds.
  std::vector<Json> stored(const std::string& chat) {
    return on_io([&] {
      return agents::SqliteSession(chat, (dir_ / agent::AGENT_SESSIONS_FILE).string()).items();
    });
  }
  // Calls of the store that have no output: what the API would refuse next turn.
  std::vector<std::string> unanswered_calls(const std::string& chat) {
    std::vector<std::string> calls, out;
    std::vector<std::string> outputs;
    for (const Json& item : stored(chat)) {
      const std::string type = item.value("type", "");
      if (type == "function_call") calls.push_back(item.value("call_id", ""));
      if (type == "function_call_output") outputs.push_back(item.value("call_id", ""));
    }
    for (const auto& c : calls)
      if (std::find(outputs.begin(), outputs.end(), c) == outputs.end()) out.push_back(c);
    return out;
  }

  std::int64_t requests_recorded(const std::string& chat) {
    return on_io([&] {
      const auto row = state.db->get_chat_session_stats(chat);
      return row ? row->requests : -1;
    });
  }
  std::string pending_query() {
    return on_io([] { return state.pending_chat_query; });
  }

  std::vector<mt5::Position> positions() {
    return on_io([] { return state.ensure_mt5()->positions(); });
  }
  std::vector<JournalEntry> orders() {
    std::vector<JournalEntry> out;
    for (auto& e : journal())
      if (e.kind == "order") out.push_back(std::move(e));
    return out;
  }

  // A complete order on EURUSD that the risk gate lets through.
  Json order_args(const std::string& side) {
    const double price = eurusd_close();
    const double sign = side == "buy" ? 1.0 : -1.0;
    return Json{{"symbol", "EURUSD"},
                {"side", side},
                {"volume", 0.1},
                {"sl", price - sign * 0.0020},
                {"tp", price + sign * 0.0040}};
  }
  static Json tool_call(const std::string& name, const std::string& call_id,
                        const std::string& args) {
    return Json{{"function_call", {{"name", name}, {"call_id", call_id}, {"arguments", args}}}};
  }
  static Json message(const std::string& text) { return Json{{"message", text}}; }
  static Json turn(Json items) { return Json{{"items", std::move(items)}}; }

  Reply chat(const Json& body) { return post("/chat", body.dump()); }
  Reply stream(const Json& body) { return post("/chat/stream", body.dump()); }
};

// ---------------------------------------------------------------------------
// Two trades paused in one turn, decided one at a time in either order.

struct Decisions {
  const char* name;
  std::size_t first;   // which call is decided first
  bool approve_first;  // and how; the other gets the other answer
};

void PrintTo(const Decisions& d, std::ostream* os) {
  *os << d.name;
}

class TwoPausedTrades : public ChatTurnCases, public ::testing::WithParamInterface<Decisions> {};

TEST_P(TwoPausedTrades, EachIsDecidedOnceAndOnlyTheApprovedOneTrades) {
  const Decisions d = GetParam();
  const std::string chat_id = "chat_aaaaaaaaaaaa";
  const Json buy = order_args("buy");
  const Json sell = order_args("sell");
  push(turn({tool_call("place_market_order", "call_B", buy.dump()),
             tool_call("place_market_order", "call_S", sell.dump())}));

  const Reply r = stream({{"message", "Buy and sell EURUSD"}, {"session_id", chat_id}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::vector<Json> events = frames(r.body);
  EXPECT_THAT(shapes(events),
              ElementsAre("status:start:", "status:agent:", "tool_call:tool:place_market_order",
                          "tool_call:tool:place_market_order", "final::"))
      << r.body;
  const Json entries = events.back()["pending_approvals"];
  ASSERT_EQ(entries.size(), 2u) << r.body;
  EXPECT_EQ(entries[0]["arguments"], buy);
  EXPECT_EQ(entries[1]["arguments"], sell);
  EXPECT_EQ(events.back()["output"], "Waiting for your approval: place_market_order (" +
                                         agent::summarize_args(buy) + "); place_market_order (" +
                                         agent::summarize_args(sell) + ").");
  EXPECT_THAT(bus(), ElementsAre("desk_status", "agent_activity:Using Selvarin Orchestrator",
                                 "agent_activity:Preparing market order",
                                 "agent_activity:Preparing market order", "approval_required",
                                 "approval_required", "agent_activity:Response ready"));

  // Two rows in the order of the calls, two files of one content.
  const Json listed = get("/chat/approvals").json()["approvals"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], entries[0]["id"]);
  EXPECT_EQ(listed[1]["id"], entries[1]["id"]);
  const auto file = [&](const Json& entry) {
    return dir_ / "run_states" / (entry["id"].get<std::string>() + ".json");
  };
  EXPECT_EQ(files::read_file(file(entries[0])), files::read_file(file(entries[1])));
  EXPECT_TRUE(positions().empty());
  EXPECT_TRUE(unanswered_calls(chat_id).empty());

  // The user moves on to a new chat; the paused turn still belongs to its own.
  const std::string current = post("/chat/sessions/new").json()["session_id"];

  const std::size_t second = 1 - d.first;
  const Json& first_entry = entries[d.first];
  const Json& second_entry = entries[second];
  const Reply one =
      post("/chat/approvals",
           Json{{"approval_id", first_entry["id"]}, {"approve", d.approve_first}}.dump());
  ASSERT_EQ(one.status, 200u) << one.body;
  const Json first_answer = one.json();
  EXPECT_EQ(first_answer["ok"], true) << one.body;
  EXPECT_EQ(first_answer["status"], d.approve_first ? "approved" : "rejected");
  // The undecided call waits again under the id the user already has.
  EXPECT_EQ(first_answer["pending_approvals"], Json::array({second_entry}));
  EXPECT_EQ(first_answer["output"], nullptr);
  EXPECT_EQ(first_answer["session_id"], chat_id);
  EXPECT_EQ(positions().size(), d.approve_first ? 1u : 0u);
  const std::vector<std::string> resolved{"approval_resolved"};
  const std::vector<std::string> traded{"order", "approval_resolved"};
  EXPECT_EQ(bus(), d.approve_first ? traded : resolved);
  EXPECT_EQ(model_calls(), 1u);
  EXPECT_FALSE(fs::exists(file(first_entry)));
  EXPECT_TRUE(fs::exists(file(second_entry)));
  const Json still = get("/chat/approvals").json()["approvals"];
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0]["id"], second_entry["id"]);

  push(R"({"expect": {"last_input_type": "function_call_output", "call_id": "call_S"},
      "items": [{"message": "One side is on, the other was declined."}]})");
  const Reply two =
      post("/chat/approvals",
           Json{{"approval_id", second_entry["id"]}, {"approve", !d.approve_first}}.dump());
  ASSERT_EQ(two.status, 200u) << two.body;
  EXPECT_EQ(two.json()["status"], d.approve_first ? "rejected" : "approved");
  EXPECT_EQ(two.json()["output"], "One side is on, the other was declined.");
  EXPECT_EQ(two.json()["pending_approvals"], Json::array());
  EXPECT_EQ(two.json()["session_id"], chat_id);
  EXPECT_EQ(bus(), d.approve_first ? resolved : traded);

  // The model heard the order's outcome for one call and the user's refusal for
  // the other; the terminal and the journal saw exactly the approved order.
  ASSERT_EQ(model_calls(), 2u);
  const Json input = model_input(1);
  const std::string rejected_call = d.approve_first == (d.first == 0) ? "call_S" : "call_B";
  const std::string approved_side = d.approve_first == (d.first == 0) ? "buy" : "sell";
  std::string rejection;
  for (const Json& item : input) {
    if (item.value("type", "") == "function_call_output" && item["call_id"] == rejected_call)
      rejection = item["output"];
  }
  EXPECT_EQ(rejection, "User rejected this trade action") << input.dump();
  const auto open = positions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].type, approved_side == "buy" ? 0 : 1);
  const auto made = orders();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].symbol, "EURUSD");
  EXPECT_EQ(made[0].payload["request"]["side"], approved_side) << made[0].payload.dump();
  EXPECT_EQ(made[0].payload["ok"], true) << made[0].payload.dump();

  // Both are decided for good.
  for (const Json& entry : entries) {
    const Reply again =
        post("/chat/approvals", Json{{"approval_id", entry["id"]}, {"approve", true}}.dump());
    EXPECT_EQ(again.body, R"({"ok":false,"error":"Approval not found"})");
  }
  EXPECT_EQ(get("/chat/approvals").json()["approvals"], Json::array());
  EXPECT_FALSE(fs::exists(file(second_entry)));
  on_io([] { EXPECT_TRUE(state.pending_run_states.empty()); });
  EXPECT_EQ(positions().size(), 1u);

  // The resumed runs count in the paused chat, not in the one now open, and
  // their steps went to the paused chat's store once complete: the history
  // shows the reply, and the store keeps no call without its output.
  EXPECT_EQ(requests_recorded(chat_id), 2);
  EXPECT_EQ(requests_recorded(current), 0);
  EXPECT_EQ(get("/chat/history?session_id=" + chat_id).json()["messages"],
            Json::parse(R"([{"role": "user", "text": "Buy and sell EURUSD"},
                            {"role": "assistant", "text": "One side is on, the other was declined."}])"));
  EXPECT_EQ(get("/chat/history?session_id=" + current).json()["messages"], Json::array());
  EXPECT_TRUE(unanswered_calls(chat_id).empty());
  std::vector<std::string> outputs;
  for (const Json& item : stored(chat_id))
    if (item.value("type", "") == "function_call_output") outputs.push_back(item["call_id"]);
  EXPECT_THAT(outputs, ElementsAre("call_B", "call_S"));

  // What the decided calls did is in the chat itself: nothing is left to be told
  // ahead of its next turn.
  EXPECT_TRUE(on_io([&] { return state.db->undelivered_notes(chat_id).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoPausedTrades,
                         ::testing::Values(Decisions{"ApproveFirstRejectSecond", 0, true},
                                           Decisions{"RejectSecondThenApproveFirst", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pending row whose paused call is no longer held (only memory holds it) can
// be decided but never run: it is stored as failed, never as approved.
TEST_F(ChatTurnCases, APausedTradeWhoseCallIsGoneIsDecidedFailedAndNeverSent) {
  push(turn({tool_call("place_market_order", "call_B", order_args("buy").dump())}));
  const Reply r = chat({{"message", "Buy EURUSD"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = r.json()["pending_approvals"][0]["id"];
  bus();
  on_io([] { state.pending_run_states.clear(); });

  const Reply decided =
      post("/chat/approvals", Json{{"approval_id", id}, {"approve", true}}.dump());
  EXPECT_EQ(decided.status, 200u);
  EXPECT_EQ(decided.body,
            R"({"ok":false,"error":"Run state unavailable; restart the agent turn"})");
  EXPECT_EQ(get("/chat/approvals").json()["approvals"], Json::array());
  const Json read = get("/chat/approvals/" + id).json();
  EXPECT_EQ(read["approval"]["status"], "failed") << read.dump();
  EXPECT_EQ(read["approval"]["outcome"], nullptr) << read.dump();
  EXPECT_TRUE(fs::exists(dir_ / "run_states" / (id + ".json")));
  EXPECT_TRUE(positions().empty());
  EXPECT_TRUE(orders().empty());
  EXPECT_THAT(bus(), ElementsAre());
  EXPECT_EQ(model_calls(), 1u);
  const Reply again = post("/chat/approvals", Json{{"approval_id", id}, {"approve", false}}.dump());
  EXPECT_EQ(again.body, R"({"ok":false,"error":"Approval not found"})");

  // The paused call never reached the chat's store, so the chat goes on.
  push(turn({message("Starting over.")}));
  const Reply next = chat({{"message", "Try again"}});
  EXPECT_EQ(next.status, 200u) << next.body;
  EXPECT_EQ(next.json()["output"], "Starting over.");
}

// Two trades paused in one turn; the user switches to autonomous mode and then
// approves one of them. The resumed run carries out the other as well (the mode
// is read at each call): each row says approved with its own order as outcome,
// neither is left waiting for an order already placed, and both are announced.
class TwoPausedThenAutonomous : public ChatTurnCases,
                                public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TwoPausedThenAutonomous, EveryRowOfTheResumedRunIsDecided) {
  const std::size_t decided = GetParam();
  const Json buy = order_args("buy");
  const Json sell = order_args("sell");
  push(turn({tool_call("place_market_order", "call_B", buy.dump()),
             tool_call("place_market_order", "call_S", sell.dump())}));
  const Reply r = chat({{"message", "Buy and sell EURUSD"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json entries = r.json()["pending_approvals"];
  ASSERT_EQ(entries.size(), 2u) << r.body;
  bus();
  on_io([] { state.settings.approval_mode = ApprovalMode::autonomous; });

  push(R"({"expect": {"last_input_type": "function_call_output", "call_id": "call_S"},
      "items": [{"message": "Both sides are on."}]})");
  const Reply one = post("/chat/approvals",
                         Json{{"approval_id", entries[decided]["id"]}, {"approve", true}}.dump());
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(one.json()["status"], "approved");
  EXPECT_EQ(one.json()["pending_approvals"], Json::array());
  EXPECT_EQ(one.json()["output"], "Both sides are on.");
  EXPECT_EQ(positions().size(), 2u);
  const std::vector<JournalEntry> made = orders();
  ASSERT_EQ(made.size(), 2u);

  EXPECT_EQ(get("/chat/approvals").json()["approvals"], Json::array());
  on_io([] { EXPECT_TRUE(state.pending_run_states.empty()); });
  std::map<std::string, Json> announced;
  for (const Json& e : drain())
    if (e["type"] == "approval_resolved") announced[e["payload"]["id"]] = e["payload"];
  ASSERT_EQ(announced.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string id = entries[i]["id"];
    const Json read = get("/chat/approvals/" + id).json();
    EXPECT_EQ(read["approval"]["status"], "approved") << read.dump();
    const Json& outcome = read["approval"]["outcome"];
    EXPECT_EQ(outcome["request"]["side"], i == 0 ? "buy" : "sell") << read.dump();
    EXPECT_EQ(outcome["ok"], true) << read.dump();
    EXPECT_EQ(announced[id]["status"], "approved");
    EXPECT_EQ(announced[id]["tool_result"]["ok"], true) << announced[id].dump();
    // Nothing is left to decide, and deciding it again is no failure.
    EXPECT_EQ(post("/chat/approvals", Json{{"approval_id", id}, {"approve", true}}.dump()).body,
              R"({"ok":false,"error":"Approval not found"})");
  }
  EXPECT_EQ(positions().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Decided, TwoPausedThenAutonomous, ::testing::Values(0u, 1u),
                         [](const auto& info) {
                           return std::string(info.param == 0 ? "TheFirst" : "TheSecond");
                         });

// The request that resumes an approved order is cancelled while the model
// answers the order's outcome (the engine stopping under it, say): the order
// stands, its step joins the chat's history, the decision is stored and
// announced, and the cancellation still ends the request.
TEST_F(ChatTurnCases, ACancelledDecisionStillRecordsAndAnnouncesWhatItCarriedOut) {
  push(turn({tool_call("place_market_order", "call_B", order_args("buy").dump())}));
  const Reply r = chat({{"message", "Buy EURUSD"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = r.json()["pending_approvals"][0]["id"];
  bus();
  push(R"({"delay_ms": 3000, "items": [{"message": "Bought."}]})");

  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  on_io([&] {
    asio::co_spawn(
        server_.io(), agent::agent_service.resolve_approval(id, true),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr e, const Json&) { ended.set_value(e); }));
  });
  for (int i = 0; i < 1000 && model_calls() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(model_calls(), 2u);
  on_io([&] { cancel.emit(asio::cancellation_type::terminal); });
  const std::exception_ptr failure = ended.get_future().get();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(async::is_cancellation(failure));

  EXPECT_EQ(positions().size(), 1u);
  EXPECT_EQ(orders().size(), 1u);
  const Json read = get("/chat/approvals/" + id).json();
  EXPECT_EQ(read["approval"]["status"], "approved") << read.dump();
  EXPECT_EQ(read["approval"]["outcome"]["ok"], true) << read.dump();
  EXPECT_FALSE(fs::exists(dir_ / "run_states" / (id + ".json")));
  std::vector<Json> resolved;
  for (const Json& e : drain())
    if (e["type"] == "approval_resolved") resolved.push_back(e["payload"]);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["id"], id);
  EXPECT_EQ(resolved[0]["status"], "approved");
  EXPECT_EQ(resolved[0]["tool_result"]["ok"], true) << resolved[0].dump();
  EXPECT_EQ(resolved[0]["output"], nullptr);
  // The next turn's model hears that the order went out.
  EXPECT_TRUE(unanswered_calls("main").empty());
  const std::vector<Json> items = stored("main");
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back()["type"], "function_call_output") << items.back().dump();
  EXPECT_EQ(items.back()["call_id"], "call_B");
}

// The approved order is sent before the model hears of it: when the model's
// answer then fails, the decision still stands with the order's outcome, the
// failure is told beside it, and no retry or second decision sends it again.
TEST_F(ChatTurnCases, AResumedRunThatFailsAfterTheOrderStillResolvesTheApproval) {
  push(turn({tool_call("place_market_order", "call_B", order_args("buy").dump())}));
  const Reply r = chat({{"message", "Buy EURUSD"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = r.json()["pending_approvals"][0]["id"];
  bus();
  const Json broken = Json::parse(R"({"http": {"status": 500, "headers": {"retry-after-ms": "1"},
      "error": {"message": "The server had an error", "type": "server_error"}}})");
  for (int i = 0; i < 3; ++i) push(broken);

  const std::string decide = Json{{"approval_id", id}, {"approve", true}}.dump();
  const Reply resolved = post("/chat/approvals", decide);
  ASSERT_EQ(resolved.status, 200u) << resolved.body;
  const Json answer = resolved.json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["status"], "approved");
  EXPECT_EQ(answer["error"], "OpenAI API error 500: The server had an error");
  EXPECT_EQ(answer["pending_approvals"], Json::array());
  EXPECT_EQ(answer["session_id"], "main");
  // The run has no reply; the order's own result says it was filled.
  EXPECT_EQ(answer["output"], nullptr);
  const Json& outcome = answer["tool_result"];
  EXPECT_EQ(outcome["ok"], true) << answer.dump();
  EXPECT_EQ(outcome["blocked"], false);
  EXPECT_EQ(positions().size(), 1u);
  ASSERT_EQ(orders().size(), 1u);
  const std::vector<Json> events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "order");
  EXPECT_EQ(events[1]["type"], "approval_resolved");
  EXPECT_EQ(events[1]["payload"]["id"], id);
  EXPECT_EQ(events[1]["payload"]["approved"], true);
  EXPECT_EQ(events[1]["payload"]["error"], answer["error"]);
  EXPECT_FALSE(fs::exists(dir_ / "run_states" / (id + ".json")));
  EXPECT_EQ(get("/chat/approvals").json()["approvals"], Json::array());

  EXPECT_EQ(post("/chat/approvals", decide).body, R"({"ok":false,"error":"Approval not found"})");
  EXPECT_EQ(positions().size(), 1u);
  EXPECT_EQ(model_calls(), 4u);
  // The next turn's model hears that the order went out, from the chat itself.
  EXPECT_TRUE(unanswered_calls("main").empty());
  EXPECT_EQ(stored("main").back()["type"], "function_call_output");
  push(turn({message("It is on.")}));
  ASSERT_EQ(chat({{"message", "Is it on?"}}).status, 200u);
  EXPECT_EQ(model_input(4).back()["content"], "Is it on?") << model_input(4).dump();
}

// A turn that ran its order through holds the order's outcome itself: the next
// turn is the user's message alone, with no note of it ahead.
TEST_F(ChatTurnCases, AnOrderItsTurnSawThroughIsNotToldAgain) {
  on_io([] { state.settings.approval_mode = ApprovalMode::autonomous; });
  push(turn({tool_call("place_market_order", "call_B", order_args("buy").dump())}));
  push(turn({message("Bought.")}));
  ASSERT_EQ(chat({{"message", "Buy EURUSD"}}).json()["output"], "Bought.");
  ASSERT_EQ(positions().size(), 1u);
  push(turn({message("Holding.")}));
  ASSERT_EQ(chat({{"message", "And now?"}}).status, 200u);
  EXPECT_EQ(model_input(2).back()["content"], "And now?") << model_input(2).dump();
}

// Once the approved order has filled, a disk that refuses every later write
// (its journal row, the approval's decision, the usage) changes nothing in what
// the decision answers: the order filled, and the answer says it was not stored.
// The next connection journals the fill from the answer the engine kept.
TEST_F(ChatTurnCases, AnApprovedOrderThatFilledIsAnsweredFilledWhenTheDiskIsFull) {
  push(turn({tool_call("place_market_order", "call_B", order_args("buy").dump())}));
  const Reply r = chat({{"message", "Buy EURUSD"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = r.json()["pending_approvals"][0]["id"];
  drain();
  push(turn({message("Bought.")}));
  const char* full[] = {
      "CREATE TRIGGER full_journal BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, "
      "'database or disk is full'); END",
      "CREATE TRIGGER full_intent BEFORE UPDATE ON order_intents BEGIN SELECT RAISE(ABORT, "
      "'database or disk is full'); END",
      "CREATE TRIGGER full_decision BEFORE UPDATE ON pending_approvals WHEN NEW.status <> "
      "'executing' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
      "CREATE TRIGGER full_usage BEFORE UPDATE ON chat_session_stats BEGIN SELECT RAISE(ABORT, "
      "'database or disk is full'); END",
      "CREATE TRIGGER full_new_usage BEFORE INSERT ON chat_session_stats BEGIN SELECT "
      "RAISE(ABORT, 'database or disk is full'); END",
  };
  on_io([&] {
    for (const char* sql : full) state.db->execute(sql);
  });

  const Reply resolved =
      post("/chat/approvals", Json{{"approval_id", id}, {"approve", true}}.dump());
  ASSERT_EQ(resolved.status, 200u) << resolved.body;
  const Json answer = resolved.json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["output"], "Bought.");
  EXPECT_EQ(answer["tool_result"]["ok"], true) << answer.dump();
  EXPECT_EQ(answer["tool_result"]["persisted"], false);
  EXPECT_EQ(answer["persisted"], false);
  EXPECT_EQ(positions().size(), 1u);
  EXPECT_TRUE(orders().empty());

  on_io([] {
    for (const char* t :
         {"full_journal", "full_intent", "full_decision", "full_usage", "full_new_usage"})
      state.db->execute(std::string("DROP TRIGGER ") + t);
  });
  drain();
  connect_terminal();
  ASSERT_EQ(orders().size(), 1u);
  EXPECT_EQ(orders()[0].payload["settled"], "filled");
  EXPECT_EQ(orders()[0].payload["result"], answer["tool_result"]["result"]);
  const std::vector<Json> events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "approval_resolved");
  EXPECT_EQ(events[0]["payload"]["status"], "approved");
  EXPECT_EQ(events[0]["payload"]["session_id"], "main");
  EXPECT_EQ(on_io([&] {
              return (*state.db->fetchone("SELECT status FROM pending_approvals WHERE id = ?",
                                          {id}))["status"]
                  .as_text();
            }),
            "approved");
  EXPECT_EQ(positions().size(), 1u);
}

// ---------------------------------------------------------------------------
// Two turns under way at once, as a session's tick and the user's chat are: each
// is judged on the consultations it made itself.

struct RunningSession : SessionWorkerView {
  bool running() const override { return true; }
  std::string session_id() const override { return "s1"; }
  Json status() const override { return Json::object(); }
};

TEST_F(ChatTurnCases, TwoTurnsAtOnceEachKeepTheirOwnConsultations) {
  RunningSession session;
  on_io([&] {
    state.trading_worker = &session;
    state.settings.approval_mode = ApprovalMode::autonomous;
  });
  const Json buy = order_args("buy");
  // The first turn asks its three specialists...
  push(turn({tool_call("run_strategist", "call_S", R"({"input": "Gameplan?"})"),
             tool_call("run_technical_analyst", "call_T", R"({"input": "EURUSD on H1?"})"),
             tool_call("run_research_analyst", "call_R", R"({"input": "News?"})")}));
  push(turn({message("Trend continuation on EURUSD.")}));
  push(turn({message("Long bias above the swing low.")}));
  push(turn({message("No events ahead.")}));
  // ...the second, started meanwhile, asks none and orders at once...
  push(turn({tool_call("place_market_order", "call_X", buy.dump())}));
  push(turn({message("Blocked for now.")}));
  // ...and the first then orders on its own consultations.
  push(turn({tool_call("place_market_order", "call_O", buy.dump())}));
  push(turn({message("Bought EURUSD.")}));

  auto first = std::make_shared<team::ChatTurnStream>(
      team::run_chat_streamed(agent::agent_service, "Trade EURUSD", "chat_aaaaaaaaaaaa"));
  const auto pull = [&]() {
    return asio::co_spawn(server_.io(), first->next(), asio::use_future).get();
  };
  // Up to the research analyst's answer.
  while (true) {
    const std::optional<Json> event = pull();
    ASSERT_TRUE(event.has_value());
    if (event->value("type", "") == "tool_result" &&
        event->value("tool", "") == "run_research_analyst")
      break;
  }
  const Json second =
      asio::co_spawn(server_.io(),
                     team::run_chat(agent::agent_service, "Buy EURUSD now", "chat_bbbbbbbbbbbb"),
                     asio::use_future)
          .get();
  ASSERT_EQ(second["ok"], true) << second.dump();
  while (pull()) {
  }
  on_io([] { state.trading_worker = nullptr; });

  const auto output_of = [this](std::size_t n, const std::string& call_id) {
    for (const Json& item : model_input(n))
      if (item.value("type", "") == "function_call_output" && item["call_id"] == call_id)
        return Json::parse(item["output"].get<std::string>());
    return Json();
  };
  ASSERT_EQ(model_calls(), 8u);
  EXPECT_EQ(
      output_of(5, "call_X"),
      (Json{{"ok", false},
            {"error", "Order blocked until required floor consultations complete this tick"},
            {"missing", {"consulted_strategist", "consulted_technical", "consulted_research"}}}));
  const Json filled = output_of(7, "call_O");
  EXPECT_EQ(filled["ok"], true) << filled.dump();
  EXPECT_EQ(positions().size(), 1u);
  EXPECT_EQ(orders().size(), 1u);
}

// ---------------------------------------------------------------------------
// "loop-" chats and the chat list as real turns leave them.

TEST_F(ChatTurnCases, LoopChatsStayOffTheListAndTheUsageRows) {
  push(turn({message("Standing aside this tick.")}));
  const Reply tick = chat({{"message", "Tick"}, {"session_id", "loop-s1"}});
  ASSERT_EQ(tick.status, 200u) << tick.body;
  EXPECT_EQ(tick.json()["usage"], nullptr);
  EXPECT_EQ(requests_recorded("loop-s1"), -1);

  const std::string said =
      "  Watch   EURUSD\n\ntoday: the ECB speaks at noon and the range may break either way, "
      "so size down and keep the stop outside the Asian range. " +
      std::string(120, 'x') + "  ";
  push(turn({message("Noted.")}));
  const Reply r = stream({{"message", said}});
  ASSERT_EQ(r.status, 200u);
  const Json final_event = frames(r.body).back();
  ASSERT_EQ(final_event["type"], "final") << r.body;

  const Json sessions = get("/chat/sessions").json()["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  const Json& row = sessions[0];
  EXPECT_EQ(row["session_id"], "main");
  EXPECT_EQ(row["title"], "Watch EURUSD today: the ECB speaks at noon and t…");
  const std::string stripped = said.substr(2, said.size() - 4);
  EXPECT_EQ(row["preview"], stripped.substr(0, 160));
  EXPECT_EQ(row["message_count"], 2);
  EXPECT_EQ(row["input_tokens"], final_event["usage"]["input_tokens"]);
  EXPECT_EQ(row["total_tokens"], final_event["usage"]["total_tokens"]);
  EXPECT_EQ(row["cost_usd"], final_event["usage"]["cost_usd"]);
  EXPECT_GT(row["cost_usd"].get<double>(), 0.0);
  EXPECT_EQ(row["writable"], true);

  // The loop chat is still read by its id.
  EXPECT_EQ(get("/chat/history?session_id=loop-s1").json()["messages"],
            Json::parse(R"([{"role": "user", "text": "Tick"},
                            {"role": "assistant", "text": "Standing aside this tick."}])"));
}

// ---------------------------------------------------------------------------
// Messages and chat ids as they come.

// A session's tick that paused for a trade: once decided, the resumed run is
// part of the session's own chat, so the next tick's model knows the outcome.
TEST_F(ChatTurnCases, ADecidedTradeOfASessionTickReachesItsLoopChat) {
  push(turn({message("Buying on the breakout."),
             tool_call("place_market_order", "call_B", order_args("buy").dump())}));
  const Reply tick = chat({{"message", "Tick"}, {"session_id", "loop-s1"}});
  ASSERT_EQ(tick.status, 200u) << tick.body;
  const std::string id = tick.json()["pending_approvals"][0]["id"];

  push(turn({message("Long EURUSD is on.")}));
  const Reply approved =
      post("/chat/approvals", Json{{"approval_id", id}, {"approve", true}}.dump());
  ASSERT_EQ(approved.status, 200u) << approved.body;
  EXPECT_EQ(approved.json()["session_id"], "loop-s1");
  EXPECT_EQ(approved.json()["usage"], nullptr);
  EXPECT_EQ(get("/chat/history?session_id=loop-s1").json()["messages"],
            Json::parse(R"([{"role": "user", "text": "Tick"},
                            {"role": "assistant", "text": "Buying on the breakout."},
                            {"role": "assistant", "text": "Long EURUSD is on."}])"));
  EXPECT_EQ(get("/chat/history").json()["messages"], Json::array());
  EXPECT_EQ(requests_recorded("loop-s1"), -1);

  push(turn({message("Holding.")}));
  ASSERT_EQ(chat({{"message", "Tick"}, {"session_id", "loop-s1"}}).status, 200u);
  std::string heard;
  for (const Json& item : model_input(2))
    if (item.value("type", "") == "function_call_output") heard = item["output"];
  EXPECT_EQ(Json::parse(heard)["ok"], true) << model_input(2).dump();
}

// A turn long enough to be compacted: the model is sent the short form from
// then on, while the history, the title, the preview and the count keep every
// message the user saw.
TEST_F(ChatTurnCases, CompactionNeverTakesAMessageFromTheUser) {
  Json calls = Json::array();
  for (int i = 0; i < 5; ++i) {
    calls.push_back(tool_call("get_market_clock", "call_" + std::to_string(i), "{}"));
  }
  push(turn(calls));
  push(turn({message("Markets: London and New York are open.")}));
  ASSERT_EQ(chat({{"message", "Which markets are open?"}}).status, 200u);
  push(turn({message("Tokyo opens at midnight UTC.")}));
  ASSERT_EQ(chat({{"message", "And Tokyo?"}}).status, 200u);

  EXPECT_EQ(on_io([this] { return fake_->requests_to("/v1/responses/compact").size(); }), 1u);
  // The second turn was sent the compacted form, not the five calls.
  const Json sent = model_input(2);
  std::size_t calls_sent = 0;
  for (const Json& item : sent) calls_sent += item.value("type", "") == "function_call" ? 1 : 0;
  EXPECT_EQ(calls_sent, 0u) << sent.dump();

  EXPECT_EQ(get("/chat/history").json()["messages"],
            Json::parse(R"([{"role": "user", "text": "Which markets are open?"},
                            {"role": "assistant", "text": "Markets: London and New York are open."},
                            {"role": "user", "text": "And Tokyo?"},
                            {"role": "assistant", "text": "Tokyo opens at midnight UTC."}])"));
  const Json sessions = get("/chat/sessions").json()["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["message_count"], 1 + 10 + 1 + 2);
  EXPECT_EQ(sessions[0]["title"], "Which markets are open?");
  EXPECT_EQ(sessions[0]["preview"], "Which markets are open?");
}

TEST_F(ChatTurnCases, OddMessagesOnBothRoutes) {
  const std::string near_limit(1024 * 1024 - 64, 'm');
  struct Case {
    std::string name;
    std::string body;
    unsigned status;       // of both routes
    const char* detail;    // of a refused request
    std::string received;  // what the model is sent, when the turn runs
  };
  const Case cases[] = {
      {"empty", R"({"message": ""})", 200, nullptr, ""},
      {"blank", R"({"message": " \n\t "})", 200, nullptr, ""},
      {"just under the body cap", Json{{"message", near_limit}}.dump(), 200, nullptr, near_limit},
      {"1 MiB", Json{{"message", std::string(1024 * 1024, 'm')}}.dump(), 413,
       "Request body too large", ""},
      {"invalid UTF-8", "{\"message\": \"caf\xc3\x28 \xff\"}", 422, nullptr, ""},
      {"a lone surrogate", R"({"message": "\ud800"})", 422, nullptr, ""},
      {"not a text", R"({"message": ["hi"]})", 422, nullptr, ""},
      {"a broken body", R"({"message": "hi")", 422, nullptr, ""},
      {"a body that is not an object", R"(["hi"])", 422, nullptr, ""},
  };
  for (const Case& c : cases) {
    for (const char* route : {"/chat", "/chat/stream"}) {
      SCOPED_TRACE(c.name + " on " + route);
      const std::size_t calls_before = model_calls();
      if (c.status == 200) push(turn({message("Ok.")}));
      const Reply r = post(route, c.body);
      ASSERT_EQ(r.status, c.status) << r.body.substr(0, 300);
      if (c.status != 200) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        if (c.detail) {
          EXPECT_EQ(r.json()["detail"], c.detail);
        } else {
          EXPECT_TRUE(r.json()["detail"].is_array()) << r.body;
        }
        EXPECT_EQ(model_calls(), calls_before);
        continue;
      }
      const Json answer = std::string(route) == "/chat" ? r.json() : frames(r.body).back();
      EXPECT_EQ(answer["output"], "Ok.") << r.body.substr(0, 300);
      ASSERT_EQ(model_calls(), calls_before + 1);
      EXPECT_EQ(model_input(calls_before).back()["content"], c.received);
    }
  }
  EXPECT_EQ(pending_query(), "");
}

std::string percent_encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

TEST_F(ChatTurnCases, AnyChatIdIsAChatOfItsOwn) {
  const std::string ids[] = {
      "",      "chat_NOTHEX",        "../../selvarin", "x'; DROP TABLE agent_messages; --",
      "чат 1", std::string(300, 'a')};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    push(turn({message("Reply in [" + id + "]")}));
    const Reply r = chat({{"message", "Hello [" + id + "]"}, {"session_id", id}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["session_id"], id);
    EXPECT_EQ(requests_recorded(id), 1);
  }
  const Json sessions = get("/chat/sessions").json()["sessions"];
  EXPECT_EQ(sessions.size(), std::size(ids));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const Json history = get("/chat/history?session_id=" + percent_encoded(id)).json();
    EXPECT_EQ(history["session_id"], id);
    EXPECT_EQ(history["messages"],
              Json::array({Json{{"role", "user"}, {"text", "Hello [" + id + "]"}},
                           Json{{"role", "assistant"}, {"text", "Reply in [" + id + "]"}}}));
    if (id.empty()) continue;  // a path segment cannot be empty
    const Reply cleared = call(bhttp::verb::delete_, "/chat/sessions/" + percent_encoded(id));
    EXPECT_EQ(cleared.json(), Json({{"ok", true}, {"session_id", id}}));
  }
  // Each chat was its own: what is left is the one no path could name.
  const Json left = get("/chat/sessions").json()["sessions"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["session_id"], "");
  EXPECT_EQ(fs::exists(dir_.parent_path() / "selvarin"), false);

  // Bytes that are not UTF-8 can reach an id only through the query or the
  // path; the answer names them with the replacement character.
  const Reply odd = get("/chat/history?session_id=caf%C3");
  EXPECT_EQ(odd.status, 200u);
  EXPECT_EQ(odd.json()["session_id"], "caf\uFFFD");
  EXPECT_EQ(odd.json()["messages"], Json::array());
  EXPECT_EQ(call(bhttp::verb::delete_, "/chat/sessions/%FF").json()["session_id"], "\uFFFD");
}

// ---------------------------------------------------------------------------
// A model that misbehaves and an API that fails, on both routes. The turn gives
// its reply or a clear error; either way the query is emptied, the usage row
// stays as it was after a failure, and the chat can go on: its store holds no
// call without its output, which the fake (like the API) would refuse.

struct Script {
  std::string name;
  std::vector<Json> turns;
  std::optional<Json> fallback;  // answers every call once the turns are spent
  std::string output;            // the reply; empty when the turn fails
  std::string failure;           // how the error's text begins, when it fails
  std::string heard = {};        // how a tool output the model was last sent begins
};

Json http_failure(int status, const char* message, const char* code) {
  return Json{{"http",
               {{"status", status},
                {"headers", {{"retry-after-ms", "1"}}},
                {"error", {{"message", message}, {"type", "requests"}, {"code", code}}}}}};
}

std::vector<Script> scripts() {
  const Json clock_call =
      Json{{"items",
            {{{"function_call",
               {{"name", "get_market_clock"}, {"call_id", "call_C"}, {"arguments", "{}"}}}}}}};
  const Json limited = http_failure(429, "Rate limit reached for gpt-4.1", "rate_limit_exceeded");
  const Json broken = http_failure(500, "The server had an error", "server_error");
  return {
      {"unknown tool",
       {Json::parse(R"({"items": [{"function_call": {"name": "delete_everything",
            "call_id": "call_U", "arguments": "{}"}}]})"),
        Json::parse(R"({"expect": {"call_id": "call_U",
            "output": "Tool delete_everything not found in agent Selvarin Orchestrator"},
            "items": [{"message": "I have no such tool."}]})")},
       std::nullopt,
       "I have no such tool.",
       ""},
      {"broken arguments",
       {Json::parse(R"({"items": [{"function_call": {"name": "place_market_order",
            "call_id": "call_P", "arguments": "{\"symbol\": \"EURUSD\","}}]})"),
        Json::parse(R"({"expect": {"last_input_type": "function_call_output", "call_id": "call_P"},
            "items": [{"message": "Let me write that order again."}]})")},
       std::nullopt,
       "Let me write that order again.",
       "",
       "An error occurred while parsing tool arguments. Please try again with valid JSON. "
       "Error: Invalid JSON input for tool place_market_order"},
      {"a loop to the turn limit", {}, clock_call, "", "Max turns (10) exceeded"},
      {"429 once, then an answer",
       {limited, Json::parse(R"({"items": [{"message": "Back."}]})")},
       std::nullopt,
       "Back.",
       ""},
      {"429 until the retries are spent",
       {limited, limited, limited},
       std::nullopt,
       "",
       "OpenAI API error 429 (rate_limit_exceeded): Rate limit reached for gpt-4.1"},
      {"500 until the retries are spent",
       {broken, broken, broken},
       std::nullopt,
       "",
       "OpenAI API error 500 (server_error): The server had an error"},
      {"a stream cut short",
       {Json::parse(R"({"truncate_after": 4, "items": [{"message": "Half a sentence"}]})")},
       std::nullopt,
       "",
       "OpenAI stream broke off: connection to 127.0.0.1:"},
      {"a stream cut short after a tool step",
       {clock_call,
        Json::parse(R"({"truncate_after": 3, "items": [{"message": "The clock says"}]})")},
       std::nullopt,
       "",
       "OpenAI stream broke off: connection to 127.0.0.1:"},
      {"two orders under one call id",
       {Json::parse(R"({"items": [
            {"function_call": {"name": "place_market_order", "call_id": "call_D",
              "arguments": "{\"symbol\": \"EURUSD\", \"side\": \"buy\", \"volume\": 0.01}"}},
            {"function_call": {"name": "place_market_order", "call_id": "call_D",
              "arguments": "{\"symbol\": \"EURUSD\", \"side\": \"buy\", \"volume\": 0.02}"}}]})")},
       std::nullopt,
       "",
       "The model sent two function calls with the call id \"call_D\" in one response"},
      {"a failed response",
       {Json::parse(R"({"failed": {"code": "server_error",
            "message": "The model failed to generate a response."}, "items": []})")},
       std::nullopt,
       "",
       "OpenAI response failed (server_error): The model failed to generate a response."},
  };
}

TEST_F(ChatTurnCases, MisbehavingModelsAndFailingCallsOnBothRoutes) {
  int n = 0;
  for (const Script& script : scripts()) {
    for (const std::string route : {"/chat", "/chat/stream"}) {
      SCOPED_TRACE(script.name + " on " + route);
      const std::string chat_id = "case-" + std::to_string(++n);
      on_io([&] {
        for (const Json& t : script.turns) fake_->push_turn(t);
        fake_->set_fallback_turn(script.fallback);
      });
      const Reply r = post(route, Json{{"message", "Go"}, {"session_id", chat_id}}.dump());
      on_io([&] { fake_->set_fallback_turn(std::nullopt); });
      const bool fails = script.output.empty();
      if (route == "/chat") {
        ASSERT_EQ(r.status, fails ? 500u : 200u) << r.body;
        if (fails) {
          EXPECT_THAT(r.json()["detail"].get<std::string>(), ::testing::StartsWith(script.failure));
        } else {
          EXPECT_EQ(r.json()["output"], script.output);
        }
      } else {
        ASSERT_EQ(r.status, 200u);
        const std::vector<Json> events = frames(r.body);
        ASSERT_GE(events.size(), 3u) << r.body;
        EXPECT_EQ(events[0]["kind"], "start");
        EXPECT_EQ(events[1]["kind"], "agent");
        if (fails) {
          // One error event per failed turn: the turn's own.
          const Json& failed = events.back();
          EXPECT_EQ(keys(failed), (std::vector<std::string>{"type", "label", "detail", "status"}));
          EXPECT_EQ(failed["type"], "error");
          EXPECT_EQ(failed["label"], "Agent failed");
          EXPECT_THAT(failed["detail"].get<std::string>(), ::testing::StartsWith(script.failure));
          EXPECT_EQ(failed["status"], "error");
          EXPECT_NE(events[events.size() - 2]["type"], "error");
        } else {
          EXPECT_EQ(events.back()["type"], "final");
          EXPECT_EQ(events.back()["output"], script.output);
          EXPECT_EQ(events.back()["pending_approvals"], Json::array());
        }
      }
      if (!script.heard.empty()) {
        std::vector<std::string> outputs;
        for (const Json& item : model_input(model_calls() - 1)) {
          if (item.value("type", "") == "function_call_output") outputs.push_back(item["output"]);
        }
        EXPECT_THAT(outputs, ::testing::Contains(::testing::StartsWith(script.heard)));
      }
      EXPECT_EQ(pending_query(), "");
      EXPECT_TRUE(unanswered_calls(chat_id).empty());
      if (fails) {
        EXPECT_EQ(requests_recorded(chat_id), 0);
      }
      EXPECT_EQ(get("/chat/approvals").json()["approvals"], Json::array());
      EXPECT_TRUE(positions().empty());
      on_io([this] { EXPECT_EQ(fake_->turns_left(), 0u); });

      push(turn({message("Next.")}));
      const Reply next = chat({{"message", "Again"}, {"session_id", chat_id}});
      EXPECT_EQ(next.status, 200u) << next.body;
      EXPECT_EQ(next.json().value("output", Json()), "Next.") << next.body;
    }
  }
  on_io([this] { EXPECT_THAT(fake_->failures(), ElementsAre()); });
}

// Without a database there is no conversation store: the turn starts and fails
// at once, on both routes, before the model is asked.
TEST_F(ChatTurnCases, WithoutADatabaseTheTurnFailsBeforeTheModelIsAsked) {
  on_io([] { state.db->close(); });
  const Reply plain = chat({{"message", "Hi"}});
  EXPECT_EQ(plain.status, 500u);
  EXPECT_EQ(plain.body, R"({"detail":"Database unavailable"})");
  const Reply streamed = stream({{"message", "Hi"}});
  ASSERT_EQ(streamed.status, 200u);
  const Json failed{{"type", "error"},
                    {"label", "Agent failed"},
                    {"detail", "Database unavailable"},
                    {"status", "error"}};
  const std::vector<Json> events = frames(streamed.body);
  ASSERT_EQ(events.size(), 2u) << streamed.body;
  EXPECT_EQ(events[0]["kind"], "start");
  EXPECT_EQ(events[1], failed);
  EXPECT_EQ(pending_query(), "");
  EXPECT_EQ(model_calls(), 0u);
}

// ---------------------------------------------------------------------------
// A client that leaves while the model is still answering a tool call: the
// turn ends there, so the tool never runs and the model is never asked again.

TEST_F(ChatTurnCases, AClientThatLeavesMidTurnCausesNoFurtherModelCall) {
  push(R"({"delay_ms": 60, "items": [{"function_call": {"name": "get_market_clock",
      "call_id": "call_C", "arguments": "{}"}}]})");
  push(turn({message("Never asked for.")}));
  {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    start_stream(socket, "What time is it in the markets?");
    // Gone once the model has begun its answer.
    for (int i = 0; i < 600 && model_calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 300 && !pending_query().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pending_query(), "");
  std::this_thread::sleep_for(800ms);  // past the whole scripted answer

  EXPECT_EQ(model_calls(), 1u);
  on_io([this] { EXPECT_EQ(fake_->turns_left(), 1u); });
  EXPECT_EQ(requests_recorded("main"), 0);
  EXPECT_TRUE(unanswered_calls("main").empty());
  // Nothing after the run began: no tool record, no error, no "Response ready".
  EXPECT_THAT(bus(), ElementsAre("desk_status", "agent_activity:Using Selvarin Orchestrator"));
  on_io([] { EXPECT_FALSE(state.desk->tools_used.contains("get_market_clock")); });
}

// Two calls of one paused turn decided at the same time: the second decision
// comes while the first one's order still waits its turn (here the order lane
// is held, as a slow calendar answer would hold it). Each call is decided once
// and executes at most once, and nothing is left waiting.
TEST_F(ChatTurnCases, TwoDecisionsAtOnceExecuteEachCallAtMostOnce) {
  push(turn({tool_call("place_market_order", "call_B", order_args("buy").dump()),
             tool_call("place_market_order", "call_S", order_args("sell").dump())}));
  const Reply r = chat({{"message", "Both sides"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json entries = r.json()["pending_approvals"];
  ASSERT_EQ(entries.size(), 2u);

  auto lane = std::make_shared<async::AsyncMutex::Guard>();
  asio::co_spawn(
      server_.io(), [lane]() -> asio::awaitable<void> { *lane = co_await state.order_lane.lock(); },
      asio::use_future)
      .get();
  const auto decide = [this](const Json& entry, bool approve) {
    return post("/chat/approvals", Json{{"approval_id", entry["id"]}, {"approve", approve}}.dump());
  };
  const auto pending_ids = [this] {
    std::vector<std::string> ids;
    const Json listed = get("/chat/approvals").json();
    for (const Json& row : listed["approvals"]) ids.push_back(row["id"]);
    return ids;
  };
  const auto held_calls = [this] { return on_io([] { return state.pending_run_states.size(); }); };
  Reply bought, declined;
  std::thread buying([&] { bought = decide(entries[0], true); });
  for (int i = 0; i < 500 && held_calls() == 2; ++i) std::this_thread::sleep_for(2ms);
  push(R"({"expect": {"last_input_type": "function_call_output", "call_id": "call_S",
      "output": "User rejected this trade action"}, "items": [{"message": "Bought only."}]})");
  std::thread declining([&] { declined = decide(entries[1], false); });
  std::this_thread::sleep_for(50ms);  // the second decision is under way
  // Neither is final while the order has not gone out.
  EXPECT_EQ(pending_ids().size(), 2u);
  on_io([lane] { lane->release(); });
  buying.join();
  declining.join();

  ASSERT_EQ(bought.status, 200u) << bought.body;
  ASSERT_EQ(declined.status, 200u) << declined.body << "\nbought: " << bought.body;
  EXPECT_EQ(bought.json()["status"], "approved");
  EXPECT_EQ(declined.json()["status"], "rejected");
  EXPECT_EQ(declined.json()["output"], "Bought only.") << declined.body;
  EXPECT_EQ(declined.json()["pending_approvals"], Json::array()) << declined.body;
  EXPECT_THAT(pending_ids(), ElementsAre());
  on_io([] { EXPECT_TRUE(state.pending_run_states.empty()); });
  const auto open = positions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].type, 0);
  EXPECT_EQ(orders().size(), 1u);
}

}  // namespace
}  // namespace selvarin::api::testing
