// Approvals against the fake server: a run stops before calls whose predicate
// says yes, its state travels as text, resumes once with agents built afresh,
// and the conversation store never holds a call without its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/agents/errors.hpp"
#include "platform/agents/sqlite_session.hpp"
#include "platform/agents/tests/support.hpp"

namespace selvarin::agents {
namespace {

using testing::AgentsTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Desk {
  bool confirm = true;  // the approval mode the predicate reads at call time
  std::vector<std::string> executed;
  std::vector<std::string> asked;  // call ids the predicate saw
};

// A fresh orchestrator, as the engine builds one for every resume.
AgentPtr build_orchestrator() {
  auto order_tool = [](const char* name) {
    return function_tool(
        name, "Trade.", {param("symbol", ParamType::string), param("volume", ParamType::number)},
        [tool = std::string(name)](RunContext& ctx,
                                   const Json& args) -> asio::awaitable<std::string> {
          ctx.get<Desk>().executed.push_back(tool + " " + args.dump());
          co_return R"({"ok": true})";
        },
        [](RunContext& ctx, const Json&, const std::string& call_id) {
          ctx.get<Desk>().asked.push_back(call_id);
          return ctx.get<Desk>().confirm;
        });
  };
  auto clock = function_tool("get_market_clock", "Clock.", {},
                             [](RunContext& ctx, const Json&) -> asio::awaitable<std::string> {
                               ctx.get<Desk>().executed.push_back("get_market_clock");
                               co_return "London open";
                             });
  return make_agent(
      {.name = "Selvarin Orchestrator",
       .model = "gpt-4.1",
       .instructions = std::string("Trade carefully."),
       .tools = {clock, order_tool("place_market_order"), order_tool("close_position_tool")}});
}

const char* kPausingTurn = R"({"items":[
    {"message":"Placing both."},
    {"function_call":{"name":"place_market_order","call_id":"call_buy","arguments":"{\"symbol\":\"EURUSD\",\"volume\":0.1}"}},
    {"function_call":{"name":"get_market_clock","call_id":"call_clock","arguments":"{}"}},
    {"function_call":{"name":"close_position_tool","call_id":"call_close","arguments":"{\"symbol\":\"GBPUSD\",\"volume\":1}"}}],
    "usage":{"input_tokens":100,"output_tokens":10}})";

class AgentApprovals : public AgentsTest {
 protected:
  std::vector<std::string> stored_types(SqliteSession& s) {
    std::vector<std::string> out;
    for (const Json& item : s.items()) out.push_back(item.value("type", item.value("role", "?")));
    return out;
  }

  Desk desk;
  RunContext context = RunContext::of(desk);
};

TEST_F(AgentApprovals, PausesApprovesAndRejectsThenResumesFromTextWithNewAgents) {
  auto session = std::make_shared<SqliteSession>("chat_1");
  fake.push_turn(turn(kPausingTurn));
  RunStream stream =
      runner.run_streamed(build_orchestrator(), "Buy EURUSD, close GBPUSD", context, session);
  EXPECT_THAT(drain(stream),
              ElementsAre("agent:Selvarin Orchestrator", "message_output_created:message",
                          "tool_called:place_market_order", "tool_called:get_market_clock",
                          "tool_called:close_position_tool", "tool_output:get_market_clock"));
  EXPECT_EQ(stream.final_output(), std::nullopt);
  ASSERT_EQ(stream.interruptions().size(), 2u);
  EXPECT_EQ(stream.interruptions()[0].tool_name, "place_market_order");
  EXPECT_EQ(stream.interruptions()[0].arguments, R"({"symbol":"EURUSD","volume":0.1})");
  EXPECT_EQ(stream.interruptions()[1].call_id, "call_close");
  EXPECT_THAT(desk.executed, ElementsAre("get_market_clock"));  // the call needing no approval ran
  // The paused step is not stored: only the input, no call without its output.
  EXPECT_THAT(stored_types(*session), ElementsAre("user"));
  EXPECT_EQ(result_text(stream.result()), "Placing both.");  // the paused step's own words

  const std::string text = stream.state().to_text();
  EXPECT_THAT(text, Not(HasSubstr("Trade carefully.")));  // never the instructions
  RunState restored = RunState::from_text(text);
  restored.approve(restored.interruptions()[0]);
  restored.reject(restored.interruptions()[1], "User rejected this trade action");

  fake.push_turn(turn(R"({"items":[{"message":"Bought EURUSD; the close was rejected."}],
                          "usage":{"input_tokens":150,"output_tokens":12}})"));
  const RunResult resumed = run(runner.run(build_orchestrator(), restored, context));
  EXPECT_EQ(resumed.final_output, "Bought EURUSD; the close was rejected.");
  EXPECT_TRUE(resumed.interruptions.empty());
  EXPECT_THAT(desk.executed, ElementsAre("get_market_clock",
                                         R"(place_market_order {"symbol":"EURUSD","volume":0.1})"));
  // Only its own model call: the paused run's usage was reported by that run.
  EXPECT_EQ(resumed.usage,
            (Usage{.requests = 1, .input_tokens = 150, .output_tokens = 12, .total_tokens = 162}));

  const auto sent = response_requests();
  ASSERT_EQ(sent.size(), 2u);
  const Json& input = sent[1].json["input"];
  ASSERT_EQ(input.size(), 8u);  // user, message, 3 calls, 3 outputs in call order
  EXPECT_EQ(input[5].dump(),
            R"({"call_id":"call_buy","output":"{\"ok\": true}","type":"function_call_output"})");
  EXPECT_EQ(input[6]["output"], "London open");
  EXPECT_EQ(
      input[7].dump(),
      R"({"call_id":"call_close","output":"User rejected this trade action","type":"function_call_output"})");
  EXPECT_EQ(sent[1].json["instructions"], "Trade carefully.");

  // The resumed run is not written to the chat's store, and the chat goes on.
  EXPECT_THAT(stored_types(*session), ElementsAre("user"));
  fake.push_turn(turn(R"({"items":[{"message":"Next turn fine."}]})"));
  EXPECT_EQ(run(runner.run(build_orchestrator(), "And now?", context, session)).final_output,
            "Next turn fine.");
}

TEST_F(AgentApprovals, ARunStateResumesOnceOnly) {
  fake.push_turn(turn(kPausingTurn));
  const RunResult paused = run(runner.run(build_orchestrator(), "Go", context));
  RunState state = paused.state;
  state.approve(state.interruptions()[0]);
  state.approve(state.interruptions()[1]);
  const std::string text = state.to_text();
  RunState copy = state;

  fake.push_turn(turn(R"({"items":[{"message":"Done."}]})"));
  EXPECT_EQ(run(runner.run(build_orchestrator(), state, context)).final_output, "Done.");
  for (const RunState& again : {copy, RunState::from_text(text)}) {
    try {
      run(runner.run(build_orchestrator(), again, context));
      ADD_FAILURE() << "resumed twice";
    } catch (const RunStateAlreadyResumed& e) {
      EXPECT_THAT(e.what(), HasSubstr("already resumed"));
    }
  }
  EXPECT_EQ(desk.executed.size(), 3u);  // clock, buy, close: each once
  EXPECT_EQ(response_requests().size(), 2u);
}

TEST_F(AgentApprovals, UndecidedCallsPauseAgainWithoutAskingTheModel) {
  fake.push_turn(turn(kPausingTurn));
  RunState state = run(runner.run(build_orchestrator(), "Go", context)).state;
  state.approve(state.interruptions()[0]);
  const RunResult again = run(runner.run(build_orchestrator(), state, context));
  EXPECT_EQ(response_requests().size(), 1u);
  ASSERT_EQ(again.interruptions.size(), 1u);
  EXPECT_EQ(again.interruptions[0].call_id, "call_close");
  EXPECT_NE(again.state.id(), state.id());
  EXPECT_EQ(result_text(again), "Placing both.");
  EXPECT_EQ(desk.executed.size(), 2u);  // clock, then the approved buy

  // The predicate is asked again on resume: switched to autonomous, the call runs.
  desk.confirm = false;
  fake.push_turn(turn(R"({"items":[{"message":"Closed too."}]})"));
  EXPECT_EQ(run(runner.run(build_orchestrator(), again.state, context)).final_output,
            "Closed too.");
  EXPECT_THAT(desk.asked, ElementsAre("call_buy", "call_close", "call_close", "call_close"));
  EXPECT_EQ(desk.executed.size(), 3u);
}

// A resume given the chat's store writes the paused step once it is complete
// (not while a call still waits) and the steps after it, and reports each
// call's output as soon as the call is carried out, before the model hears it.
TEST_F(AgentApprovals, AResumeReportsEachCallBeforeTheModelAndStoresItsSteps) {
  auto session = std::make_shared<SqliteSession>("chat_1");
  fake.push_turn(turn(kPausingTurn));
  RunState state =
      run(runner.run(build_orchestrator(), "Buy EURUSD, close GBPUSD", context, session)).state;
  std::vector<std::string> reported;
  const auto options = [&] {
    ResumeOptions o;
    o.session = session;
    o.on_call_output = [&](const std::string& call_id, const std::string& output) {
      reported.push_back(call_id + " " + output + " after " +
                         std::to_string(response_requests().size()) + " model calls");
    };
    return o;
  };

  state.approve(state.interruptions()[0]);
  const RunResult again = run(runner.run(build_orchestrator(), state, context, options()));
  EXPECT_THAT(reported, ElementsAre(R"(call_buy {"ok": true} after 1 model calls)"));
  EXPECT_THAT(stored_types(*session), ElementsAre("user"));  // the close still waits

  RunState second = again.state;
  second.reject(second.interruptions()[0], "User rejected this trade action");
  fake.push_turn(turn(R"({"items":[{"message":"Bought EURUSD; the close was rejected."}]})"));
  EXPECT_EQ(run(runner.run(build_orchestrator(), second, context, options())).final_output,
            "Bought EURUSD; the close was rejected.");
  EXPECT_THAT(reported,
              ElementsAre(R"(call_buy {"ok": true} after 1 model calls)",
                          "call_close User rejected this trade action after 1 model calls"));
  EXPECT_THAT(stored_types(*session),
              ElementsAre("user", "message", "function_call", "function_call", "function_call",
                          "function_call_output", "function_call_output", "function_call_output",
                          "message"));

  // The next turn's model hears how the trades ended.
  fake.push_turn(turn(R"({"items":[{"message":"Next turn fine."}]})"));
  run(runner.run(build_orchestrator(), "And now?", context, session));
  const Json input = response_requests().back().json["input"];
  ASSERT_EQ(input.size(), 10u);
  EXPECT_EQ(input[5]["output"], R"({"ok": true})");
  EXPECT_EQ(input[8]["content"][0]["text"], "Bought EURUSD; the close was rejected.");
}

TEST_F(AgentApprovals, ARunPausedAtItsTurnLimitFinishesItsStepAndAnswers) {
  fake.push_turn(turn(kPausingTurn));
  RunState state =
      run(runner.run(build_orchestrator(), "Go", context, nullptr, RunOptions{.max_turns = 1}))
          .state;
  state.approve(state.interruptions()[0]);
  state.approve(state.interruptions()[1]);
  fake.push_turn(turn(R"({"items":[{"message":"Both done."}]})"));
  EXPECT_EQ(run(runner.run(build_orchestrator(), state, context)).final_output, "Both done.");
  EXPECT_EQ(desk.executed.size(), 3u);
}

TEST_F(AgentApprovals, ResumeNeedsItsAgentAndAKnownStateText) {
  fake.push_turn(turn(kPausingTurn));
  RunState state = run(runner.run(build_orchestrator(), "Go", context)).state;
  auto stranger = make_agent({.name = "Someone else", .model = "gpt-4.1"});
  EXPECT_THROW(run(runner.run(stranger, state, context)), BadArguments);
  // A refused resume does not use the state up.
  state.reject(state.interruptions()[0]);
  state.reject(state.interruptions()[1]);
  fake.push_turn(turn(R"({"items":[{"message":"Nothing traded."}]})"));
  EXPECT_EQ(run(runner.run(build_orchestrator(), state, context)).final_output, "Nothing traded.");
  EXPECT_EQ(response_requests()[1].json["input"][5]["output"], "Tool execution was not approved.");

  EXPECT_THROW(RunState::from_text("{}"), InvalidRunState);
  EXPECT_THROW(RunState::from_text("not json"), InvalidRunState);
  EXPECT_THROW(RunState::from_text(std::string(100'000, '[')), InvalidRunState);
  std::string other = state.to_text();
  other.replace(other.find("selvarin-agents/1"), 17, "selvarin-agents/9");
  EXPECT_THROW(RunState::from_text(other), InvalidRunState);
  const Interruption foreign{"x", "place_market_order", "call_nope", "{}", Json::object()};
  EXPECT_THROW(state.approve(foreign), BadArguments);
  EXPECT_THROW(run(runner.run(build_orchestrator(), RunState(), context)), InvalidRunState);

  RunResult silent;  // a paused step without a message of its own
  silent.interruptions = {foreign, foreign};
  silent.interruptions[1].tool_name = "close_position_tool";
  EXPECT_EQ(result_text(silent), "Waiting for approval: place_market_order, close_position_tool.");
}

// A model server is outside input: a decision holds for the one call it was
// made for, once, and a response that could make it reach another is refused.
TEST_F(AgentApprovals, ADecisionReachesOnlyItsOwnCallAndOnlyOnce) {
  // Two calls under one id in one response: the run stops before either runs.
  fake.push_turn(turn(R"({"items":[
    {"function_call":{"name":"place_market_order","call_id":"call_x","arguments":"{\"symbol\":\"EURUSD\",\"volume\":0.01}"}},
    {"function_call":{"name":"place_market_order","call_id":"call_x","arguments":"{\"symbol\":\"EURUSD\",\"volume\":0.02}"}}]})"));
  try {
    run(runner.run(build_orchestrator(), "Go", context));
    ADD_FAILURE() << "a response with one call id twice was taken";
  } catch (const ModelBehaviorError& e) {
    EXPECT_THAT(e.what(), HasSubstr("call_x"));
  }
  fake.push_turn(turn(R"({"items":[
    {"function_call":{"name":"get_market_clock","call_id":"","arguments":"{}"}}]})"));
  EXPECT_THROW(run(runner.run(build_orchestrator(), "Go", context)), ModelBehaviorError);
  EXPECT_TRUE(desk.executed.empty());
  EXPECT_TRUE(desk.asked.empty());

  // A decision is for the call as it was paused, not for another under its id.
  fake.push_turn(turn(R"({"items":[
    {"function_call":{"name":"place_market_order","call_id":"call_a","arguments":"{\"symbol\":\"EURUSD\",\"volume\":0.01}"}}]})"));
  RunState state = run(runner.run(build_orchestrator(), "Go", context)).state;
  Interruption other = state.interruptions()[0];
  other.arguments = R"({"symbol":"EURUSD","volume":0.05})";
  EXPECT_THROW(state.approve(other), BadArguments);

  // The next response reuses the approved id for a larger order: it waits anew.
  state.approve(state.interruptions()[0]);
  fake.push_turn(turn(R"({"items":[
    {"function_call":{"name":"place_market_order","call_id":"call_a","arguments":"{\"symbol\":\"EURUSD\",\"volume\":0.05}"}}]})"));
  const RunResult again = run(runner.run(build_orchestrator(), state, context));
  EXPECT_THAT(desk.executed,
              ElementsAre(R"(place_market_order {"symbol":"EURUSD","volume":0.01})"));
  ASSERT_EQ(again.interruptions.size(), 1u);
  EXPECT_EQ(again.interruptions[0].arguments, R"({"symbol":"EURUSD","volume":0.05})");
  EXPECT_TRUE(again.state.data().decisions.empty());
}

}  // namespace
}  // namespace selvarin::agents
