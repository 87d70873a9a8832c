// Chat turns over real sockets: the team against the fake OpenAI server and the
// simulated terminal, the frames of the stream, the bus, and a paused trade
// decided through the approvals route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/agent/service.hpp"
#include "engine/team/chat_turn.hpp"
#include "engine/tests/api/agent_route_fixture.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::api::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
namespace asio = boost::asio;

using ChatTurnRoutes = AgentRouteTest;

TEST_F(ChatTurnRoutes, AStreamedTurnConsultsASpecialistThatReadsTheTerminal) {
  push(R"({"items": [{"function_call": {"name": "run_technical_analyst", "call_id": "call_T",
      "arguments": "{\"input\":\"EURUSD bias on H1?\"}"}}]})");
  push(R"({"items": [{"function_call": {"name": "analyze_symbol_technical", "call_id": "call_A",
      "arguments": "{\"symbol\":\"EURUSD\"}"}}]})");
  push(R"({"expect": {"last_input_type": "function_call_output", "call_id": "call_A"},
      "items": [{"message": "Bias long above the H1 swing low."}]})");
  push(R"({"expect": {"last_input_type": "function_call_output", "call_id": "call_T"},
      "items": [{"message": "Long bias; no trade yet."}]})");

  // The message is sent with spaces around it; the first request to the model carries it trimmed,
  // as checked below.
  const Reply r = post("/chat/stream", R"({"message": "  What is the EURUSD bias?  "})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type").substr(0, 17), "text/event-stream");
  const std::vector<Json> events = frames(r.body);
  std::vector<std::string> seen;
  // Each frame is reduced to "type:kind:tool", with an empty string for any missing key, so the
  // closing frame reads "final::" and a delegation reads "tool_call:tool:run_technical_analyst".
  for (const Json& e : events) {
    seen.push_back(e["type"].get<std::string>() + ":" + e.value("kind", "") + ":" +
                   e.value("tool", ""));
  }
  // Only the orchestrator's delegation shows as a tool_call/tool_result pair; the specialist's own
  // analyze_symbol_technical call, the second scripted reply, produces no frame of its own.
  EXPECT_THAT(seen,
              ElementsAre("status:start:", "status:agent:", "tool_call:tool:run_technical_analyst",
                          "tool_result:tool:run_technical_analyst", "status:message:", "final::"))
      << r.body;
  const Json& final_event = events.back();
  EXPECT_EQ(final_event["output"], "Long bias; no trade yet.");
  EXPECT_EQ(final_event["session_id"], "main");
  EXPECT_EQ(final_event["pending_approvals"], Json::array());

  // The desk is shown before each record that names the specialist.
  // The desk is shown at the reset, by the market tool that the specialist used,
  // and before each record that names the specialist; the start event stays off
  // the bus.
  EXPECT_THAT(
      bus(), ElementsAre("desk_status", "agent_activity:Using Selvarin Orchestrator", "desk_status",
                         "agent_activity:Delegating to technical analyst", "desk_status",
                         "desk_status", "agent_activity:Delegating to technical analyst",
                         "agent_activity:Writing response", "agent_activity:Response ready"));
  // The usage counts all four requests of the turn: the two made by the orchestrator and the two
  // made by the specialist it consulted.
  EXPECT_EQ(final_event["usage"]["requests"], 4);

  // Four requests in all: the orchestrator's call, the specialist's tool call, the specialist's
  // answer once it has call_A's output, and the orchestrator's answer once it has call_T's output.
  const auto requests = on_io([this] { return fake_->requests_to("/v1/responses"); });
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].json["input"].back()["content"], "What is the EURUSD bias?");
  // The third request follows the terminal tool; its last input is that tool's output, a JSON
  // string whose symbol shows the tool really ran against the simulated terminal.
  const Json analysis = Json::parse(requests[2].json["input"].back()["output"].get<std::string>());
  EXPECT_EQ(analysis["symbol"], "EURUSD") << analysis.dump();
  // After the turn, the specialist stays registered on the desk and the pending chat query is
  // cleared.
  on_io([] {
    EXPECT_TRUE(state.desk->specialists.count("run_technical_analyst"));
    EXPECT_EQ(state.pending_chat_query, "");
  });

  // The chat's items were kept: the next turn sees them.
  push(R"({"items": [{"message": "Still long."}]})");
  // No session_id is given, so this turn lands in "main" again and must see the first turn's
  // items.
  const Reply again = post("/chat", R"({"message": "And now?"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.json()["output"], "Still long.");
  const auto second = on_io([this] { return fake_->requests_to("/v1/responses"); });
  ASSERT_EQ(second.size(), 5u);
  // A fresh chat would send only the new message; more than two input items shows the earlier
  // turn's history was sent along.
  EXPECT_GT(second[4].json["input"].size(), 2u);
}

// Every turn sends through the engine's one client: after the first, no new
// connection (against the real API, no new TLS handshake); a changed key is
// a new pool.
TEST_F(ChatTurnRoutes, TurnsShareTheEnginesConnectionsToTheModelServer) {
  // This counts TCP connections the fake server accepted, not requests sent.
  const auto connects = [this] { return on_io([this] { return fake_->connections_accepted(); }); };
  // Each turn makes three requests: the orchestrator's call, the strategist's answer and the
  // orchestrator's final. That gives nine requests over the three turns, which must still share
  // one connection.
  for (int turn = 0; turn < 3; ++turn) {
    push(R"({"items": [{"function_call": {"name": "run_strategist", "call_id": "call_S",
        "arguments": "{\"input\":\"Plan?\"}"}}]})");
    push(R"({"items": [{"message": "Wait for the pullback."}]})");
    push(R"({"items": [{"message": "Waiting."}]})");
    const Reply r = post("/chat/stream", R"({"message": "EURUSD plan?"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(frames(r.body).back()["output"], "Waiting.");
  }
  EXPECT_EQ(connects(), 1u);

  // Changing the key must open a second connection, and that connection must carry the new key's
  // bearer header.
  on_io([] { state.secrets.openai_api_key = "sk-other"; });
  push(R"({"items": [{"message": "Still waiting."}]})");
  ASSERT_EQ(post("/chat/stream", R"({"message": "And now?"})").status, 200u);
  EXPECT_EQ(connects(), 2u);
  const auto sent = on_io([this] { return fake_->requests_to("/v1/responses"); });
  EXPECT_EQ(sent.back().header("authorization"), "Bearer sk-other");
}

TEST_F(ChatTurnRoutes, APausedTradeIsApprovedAndReachesTheTerminalOnce) {
  // The order sits at the latest EURUSD close, with the stop 0.0020 below it and the target 0.0040
  // above it.
  const double price = eurusd_close();
  const std::string args = Json{
      {"symbol", "EURUSD"},
      {"side", "buy"},
      {"volume", 0.1},
      {"sl", price - 0.0020},
      {"tp", price + 0.0040}}.dump();
  push(Json{{"items",
             {{{"function_call",
                {{"name", "place_market_order"}, {"call_id", "call_O"}, {"arguments", args}}}}}}}
           .dump());

  // An explicit session id is used and is echoed back in the result.
  const Reply turn =
      post("/chat", R"({"message": "Buy EURUSD", "session_id": "chat_0123456789ab"})");
  ASSERT_EQ(turn.status, 200u) << turn.body;
  const Json result = turn.json();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["session_id"], "chat_0123456789ab");
  ASSERT_EQ(result["pending_approvals"].size(), 1u) << turn.body;
  const Json& entry = result["pending_approvals"][0];
  EXPECT_EQ(entry["tool_name"], "place_market_order");
  EXPECT_EQ(entry["arguments"], Json::parse(args));
  // The trade is paused, so no position exists until the approval is decided.
  EXPECT_EQ(open_positions(), 0u);
  // The turn ends by announcing the approval on the bus, then "Response ready". Only those last
  // two events are checked.
  const std::vector<std::string> events = bus();
  EXPECT_THAT(std::vector<std::string>(events.end() - 2, events.end()),
              ElementsAre("approval_required", "agent_activity:Response ready"));

  const Json listed = get("/chat/approvals").json();
  ASSERT_EQ(listed["approvals"].size(), 1u);
  EXPECT_EQ(listed["approvals"][0]["id"], entry["id"]);

  // This reply is for the resumed run after approval; it expects call_O's output as the last
  // input, so the approved order's result reaches the model.
  push(R"({"expect": {"last_input_type": "function_call_output", "call_id": "call_O"},
      "items": [{"message": "Bought 0.1 EURUSD."}]})");
  const std::string decide = Json{{"approval_id", entry["id"]}, {"approve", true}}.dump();
  const Reply approved = post("/chat/approvals", decide);
  ASSERT_EQ(approved.status, 200u) << approved.body;
  EXPECT_EQ(approved.json()["ok"], true) << approved.body;
  EXPECT_EQ(approved.json()["output"], "Bought 0.1 EURUSD.");
  EXPECT_EQ(open_positions(), 1u);

  // Deciding the same id a second time finds nothing, so no second order is placed and the list is
  // empty.
  const Reply twice = post("/chat/approvals", decide);
  EXPECT_EQ(twice.json()["error"], "Approval not found");
  EXPECT_EQ(open_positions(), 1u);
  EXPECT_EQ(get("/chat/approvals").json()["approvals"], Json::array());
}

TEST_F(ChatTurnRoutes, RefusedTurnsOnBothRoutes) {
  // The session is created with its flag false; both routes below treat such a session as
  // archived.
  on_io([] { state.db->ensure_chat_session("chat_00000000000a", false); });
  const Reply archived = post("/chat", R"({"message": "hi", "session_id": "chat_00000000000a"})");
  EXPECT_EQ(archived.status, 403u);
  EXPECT_EQ(archived.json()["detail"],
            "This chat is archived history and cannot accept new messages. Start a New chat.");
  const Reply stream =
      post("/chat/stream", R"({"message": "hi", "session_id": "chat_00000000000a"})");
  // The stream route still answers 200 and carries the refusal as its only frame, where /chat uses
  // status 403.
  EXPECT_EQ(stream.status, 200u);
  EXPECT_THAT(frames(stream.body),
              ElementsAre(Json{{"type", "error"},
                               {"label", "Chat archived"},
                               {"detail",
                                "This chat is archived history and cannot accept new messages. "
                                "Start a New chat."},
                               {"status", "error"}}));

  // A key of white space alone is none: the turn would send nothing either.
  for (const char* held : {"", " \t "}) {
    // An empty key and a key of only white space are refused alike, with 400, on both routes.
    on_io([held] { state.secrets.openai_api_key = held; });
    for (const char* route : {"/chat", "/chat/stream"}) {
      const Reply r = post(route, R"({"message": "hi"})");
      EXPECT_EQ(r.status, 400u) << route;
      EXPECT_EQ(r.json()["detail"], "OpenAI API key not configured") << route;
    }
  }
  // The refusals happen before any bus event or model request.
  EXPECT_THAT(bus(), ElementsAre());
  EXPECT_TRUE(on_io([this] { return fake_->requests_to("/v1/responses").empty(); }));
}

TEST_F(ChatTurnRoutes, AFailedRunEndsTheStreamWithOneErrorEvent) {
  // Only the next /v1/responses request fails; the error message it returns is quoted in the error
  // frame's detail.
  on_io([this] {
    fake_->fail_next("/v1/responses",
                     Json{{"status", 400}, {"error", {{"message", "bad request here"}}}});
  });
  const Reply r = post("/chat/stream", R"({"message": "hi"})");
  ASSERT_EQ(r.status, 200u);
  const std::vector<Json> events = frames(r.body);
  // Start and agent frames come first, then the error frame; no final frame follows.
  ASSERT_EQ(events.size(), 3u) << r.body;
  EXPECT_EQ(events[0]["kind"], "start");
  EXPECT_EQ(events[1]["kind"], "agent");
  // The turn's own error event stands alone: the route adds none of its own.
  const Json failed{{"type", "error"},
                    {"label", "Agent failed"},
                    {"detail", "OpenAI API error 400: bad request here"},
                    {"status", "error"}};
  EXPECT_EQ(events[2], failed);
  EXPECT_THAT(bus(), ElementsAre("desk_status", "agent_activity:Using Selvarin Orchestrator",
                                 "agent_activity:Agent failed"));
  // The pending query is cleared on failure just as on success.
  on_io([] { EXPECT_EQ(state.pending_chat_query, ""); });
}

TEST_F(ChatTurnRoutes, AClientThatLeavesEndsTheTurnWhereItStands) {
  // The reply is held for 400 ms, so the client can leave while the model is still answering.
  push(R"({"delay_ms": 400, "items": [{"message": "Too late."}]})");
  {
    // The client has its own io_context and socket; leaving the block destroys the socket and
    // drops the connection mid-stream.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    const std::string seen = start_stream(socket, "hi");
    ASSERT_NE(seen.find("text/event-stream"), std::string::npos);
  }  // the client goes away while the model is still answering
  // Polls for up to 200 × 10 ms, two seconds, for the turn to clear its pending query.
  for (int i = 0; i < 200 && !on_io([] { return state.pending_chat_query.empty(); }); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // 600 ms is past the 400 ms delay, so a turn still running would have received the reply and
  // recorded it by now.
  std::this_thread::sleep_for(600ms);  // past the model's answer
  on_io([] {
    EXPECT_EQ(state.pending_chat_query, "");
    // The abandoned turn recorded no requests in the "main" session's stats.
    EXPECT_EQ(state.db->get_chat_session_stats("main")->requests, 0);
  });
  const std::vector<std::string> events = bus();
  // The turn ended with neither its success event nor its failure event on the bus.
  EXPECT_THAT(events, ::testing::Not(::testing::Contains("agent_activity:Response ready")));
  EXPECT_THAT(events, ::testing::Not(::testing::Contains("agent_activity:Agent failed")));
}

}  // namespace
}  // namespace selvarin::api::testing
