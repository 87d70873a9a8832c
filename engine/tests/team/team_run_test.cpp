// The team at work over loopback: the orchestrator, run against the fake
// OpenAI server, consults the technical specialist, which reads the simulated
// terminal through its market tool, and the answer comes back up.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/team/instructions.hpp"
#include "engine/team/orchestrator.hpp"
#include "engine/tests/tools/tool_fixture.hpp"
#include "platform/agents/openai_client.hpp"
#include "platform/agents/runner.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::team {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Json = nlohmann::ordered_json;

// Function tools in a request carry "name"; hosted ones fall back to "hosted:" plus their type.
std::vector<std::string> tool_names(const Json& request) {
  std::vector<std::string> out;
  for (const Json& t : request["tools"]) {
    out.push_back(t.value("name", "hosted:" + t["type"].get<std::string>()));
  }
  return out;
}

class TeamRun : public tools::testing::ToolWorld {
 protected:
  // The fake server starts before the client reads its base URL. The calendar and noon clock fix
  // the runtime context for composition.
  TeamRun() {
    fake.start();
    agents::OpenAIConfig config;
    config.base_url = fake.base_url();
    config.api_key = "sk-test";
    client = std::make_shared<agents::OpenAIClient>(ioc.get_executor(), config);
    options.tools = &lists.all;
    options.context.calendar = calendar.get();
    options.context.now = tools::testing::kNoon;
  }
  ~TeamRun() override {
    // Mismatches the fake server recorded during the run, such as an unmet expectation on a turn,
    // are reported as test failures at teardown.
    for (const std::string& f : fake.failures()) ADD_FAILURE() << f;
  }

  // Parses one scripted model turn; the fake serves turns in the order they were pushed.
  static Json turn(const std::string& text) { return Json::parse(text); }

  fakes::openai::FakeOpenAI fake{ioc.get_executor()};
  std::shared_ptr<agents::OpenAIClient> client;
  TeamOptions options;
};

TEST_F(TeamRun, TheOrchestratorConsultsASpecialistThatReadsTheTerminal) {
  // Four turns: the orchestrator delegates, the specialist calls the market tool, the specialist
  // answers once it sees call_A's output, and the orchestrator answers once call_T returns the
  // specialist's text.
  fake.push_turn(turn(R"({"items": [{"function_call": {"name": "run_technical_analyst",
      "call_id": "call_T", "arguments": "{\"input\":\"EURUSD bias on H1?\"}"}}]})"));
  fake.push_turn(turn(R"({"items": [{"function_call": {"name": "analyze_symbol_technical",
      "call_id": "call_A", "arguments": "{\"symbol\":\"EURUSD\"}"}}]})"));
  fake.push_turn(
      turn(R"({"expect": {"last_input_type": "function_call_output", "call_id": "call_A"},
      "items": [{"message": "Bias long above the H1 swing low."}]})"));
  fake.push_turn(turn(R"({"expect": {"last_input_type": "function_call_output", "call_id": "call_T",
      "output": "Bias long above the H1 swing low."},
      "items": [{"message": "Long bias; no trade yet."}]})"));

  // Set before computing the expected text, so both the test and the run compose with the same
  // query.
  st.pending_chat_query = "What is the EURUSD bias?";
  const std::string expected_instructions =
      async::run_until_done(ioc, dynamic_instructions(st, options.context));

  agents::Runner runner(client);
  agents::RunStream stream =
      runner.run_streamed(build_orchestrator("gpt-4.1", options), "What is the EURUSD bias?",
                          tools::run_context(st, st.desk));
  // Drains the stream, recording each run-item event as event name, agent and tool.
  std::vector<std::string> seen = async::run_until_done(
      ioc, [](agents::RunStream& s) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (true) {
          std::optional<agents::StreamEvent> event = co_await s.next();
          if (!event) break;
          if (const auto* r = std::get_if<agents::RunItemEvent>(&*event)) {
            out.push_back(r->name + ":" + r->item.agent_name + ":" + r->item.tool_name);
          }
        }
        co_return out;
      }(stream));

  ASSERT_TRUE(stream.final_output());
  EXPECT_EQ(*stream.final_output(), "Long bias; no trade yet.");
  // The specialist's own steps stay inside its tool call.
  EXPECT_THAT(seen, ElementsAre("tool_called:Selvarin Orchestrator:run_technical_analyst",
                                "tool_output:Selvarin Orchestrator:run_technical_analyst",
                                "message_output_created:Selvarin Orchestrator:"));

  const auto requests = fake.requests_to("/v1/responses");
  // Requests 0 and 3 belong to the orchestrator; requests 1 and 2 belong to the specialist's
  // nested run.
  ASSERT_EQ(requests.size(), 4u);
  // The orchestrator's calls carry the composed instructions and the whole list.
  for (std::size_t i : {0u, 3u}) {
    EXPECT_EQ(requests[i].json["instructions"], expected_instructions) << i;
    const std::vector<std::string> names = tool_names(requests[i].json);
    // The fixture's tools, plus two hosted tools and four specialist tools.
    ASSERT_EQ(names.size(), lists.all.size() + 6) << i;
    EXPECT_THAT(
        std::vector<std::string>(names.end() - 6, names.end()),
        ElementsAre("hosted:web_search", "hosted:code_interpreter", "run_technical_analyst",
                    "run_research_analyst", "run_market_hours_researcher", "run_strategist"));
  }
  // The specialist's calls: its own text, its own tools, the delegated question.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].json["instructions"], TECHNICAL_ANALYST_INSTRUCTIONS) << i;
    EXPECT_THAT(tool_names(requests[i].json),
                ElementsAreArray(std::vector<std::string>{
                    "list_allowed_markets", "analyze_symbol_technical", "analyze_multi_timeframe",
                    "calculate_risk_reward", "run_math_calculation"}));
    // The specialist's first input item is the text the orchestrator passed as "input".
    EXPECT_EQ(requests[i].json["input"][0]["content"], "EURUSD bias on H1?") << i;
  }
  // The market tool read the terminal and answered the specialist.
  const Json& output = requests[2].json["input"].back();
  EXPECT_EQ(output["type"], "function_call_output");
  const Json analysis = Json::parse(output["output"].get<std::string>());
  EXPECT_EQ(analysis["symbol"], "EURUSD");
  EXPECT_EQ(analysis["timeframe"], "H1");
  std::size_t reads = 0;
  // Exactly one rate read with count 250 reached the simulated terminal.
  for (const auto& c : sim->calls()) {
    if (c.function == "copy_rates_from_pos" && c.args.value("count", -1) == 250) ++reads;
  }
  EXPECT_EQ(reads, 1u);
  // The desk records that the tool ran, even though it ran inside a specialist.
  EXPECT_TRUE(st.desk->tools_used.count("analyze_symbol_technical"));
  // The run emitted exactly one event, of type desk_status.
  EXPECT_THAT(event_types(), ElementsAre("desk_status"));
}

TEST_F(TeamRun, EveryModelCallSeesTheStateOfItsMoment) {
  // A tool that changes the settings between the orchestrator's two calls.
  std::vector<agents::FunctionTool> own{agents::function_tool(
      "get_active_strategy", "stub", {},
      [this](agents::RunContext&, const agents::Json&) -> asio::awaitable<std::string> {
        // These changes happen during the run, between the orchestrator's first and second model
        // calls.
        st.settings.active_strategy_id = "breakout";
        st.settings.allowed_symbols = {"BTCUSD"};
        co_return "{}";
      })};
  options.tools = &own;
  fake.push_turn(turn(R"({"items": [{"function_call": {"name": "get_active_strategy",
      "call_id": "call_S", "arguments": "{}"}}]})"));
  fake.push_turn(turn(R"({"items": [{"message": "Following the breakout plan."}]})"));

  agents::Runner runner(client);
  const agents::RunResult result = async::run_until_done(
      ioc,
      runner.run(build_orchestrator("gpt-4.1", options), "plan?", tools::run_context(st, st.desk)));
  EXPECT_EQ(result.final_output, "Following the breakout plan.");
  const auto requests = fake.requests_to("/v1/responses");
  // One call before the tool and one after it, each with instructions composed at its own moment.
  ASSERT_EQ(requests.size(), 2u);
  const std::string first = requests[0].json["instructions"];
  const std::string second = requests[1].json["instructions"];
  EXPECT_NE(first.find("\nActive strategy: NONE — discretionary mode.\n"), std::string::npos);
  // The first call still sees the fixture's initial allowed symbols.
  EXPECT_NE(first.find("\n- Allowed symbols: EURUSD, GBPJPY, BTCUSD\n"), std::string::npos);
  EXPECT_NE(second.find("\nActive strategy (binding — do not trade against it):\nID: breakout\n"),
            std::string::npos);
  EXPECT_NE(second.find("\n- Allowed symbols: BTCUSD\n"), std::string::npos);
}

TEST_F(TeamRun, InstructionsThatCannotBeComposedFailTheRunBeforeAnyCall) {
  // Instructions that cannot be composed (here: a context without the
  // state) fail the run before any model call.
  fake.set_fallback_turn(turn(R"({"items": [{"message": "never"}]})"));
  // A run context holding an int cannot yield the app state, so composing the instructions throws.
  int not_the_state = 0;
  agents::Runner runner(client);
  EXPECT_THROW(
      async::run_until_done(ioc, runner.run(build_orchestrator("gpt-4.1", options), "hello",
                                            agents::RunContext::of(not_the_state))),
      std::exception);
  // No request reached the server: the failure came before the first model call.
  EXPECT_TRUE(fake.requests_to("/v1/responses").empty());
}

}  // namespace
}  // namespace selvarin::team
