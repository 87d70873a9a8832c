// The team as built: agents, their tool lists in order, hosted tools that the
// runtime can or cannot make, a specialist that cannot become a tool, and the
// one model every agent runs on.
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/team/instructions.hpp"
#include "engine/team/orchestrator.hpp"
#include "engine/tools/frame.hpp"
#include "engine/tools/tools.hpp"
#include "platform/log/log.hpp"

namespace selvarin::team {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A tool of every name the agent is offered, in the offered order.
std::vector<agents::FunctionTool> every_tool() {
  // Every stub takes no parameters and returns "{}". The analysis names come first, then the
  // execution names, matching the order in which the agents are offered tools.
  std::vector<agents::FunctionTool> out;
  auto add = [&](std::string_view name) {
    out.push_back(agents::function_tool(std::string(name), "stub", {},
                                        [](agents::RunContext&, const agents::Json&)
                                            -> asio::awaitable<std::string> { co_return "{}"; }));
  };
  for (std::string_view n : tools::ANALYSIS_TOOL_NAMES) add(n);
  for (std::string_view n : tools::EXECUTION_TOOL_NAMES) add(n);
  return out;
}

// What a tool list holds, as names: function tools by name, hosted ones by type.
std::vector<std::string> names(const agents::Agent& agent) {
  // Function tools are listed by name and hosted tools as "hosted:" plus their type, so one string
  // list covers both kinds.
  std::vector<std::string> out;
  for (const agents::Tool& t : agent.tools) {
    if (const auto* f = std::get_if<agents::FunctionTool>(&t)) {
      out.push_back(f->name);
    } else {
      out.push_back("hosted:" +
                    std::get<agents::HostedTool>(t).definition["type"].get<std::string>());
    }
  }
  return out;
}

// Throws instead of returning null, so a missing tool fails the test with its name rather than
// crashing.
const agents::FunctionTool& tool(const agents::Agent& agent, std::string_view name) {
  const agents::FunctionTool* t = agent.find_function_tool(name);
  if (!t) throw std::logic_error("no tool " + std::string(name));
  return *t;
}

const agents::Agent& specialist(const agents::Agent& orchestrator, std::string_view tool_name) {
  // Dereferences the tool's agent, so the caller must name a tool that wraps an agent.
  return *tool(orchestrator, tool_name).agent;
}

// Always throws. Used as a hosted-tool factory, it makes build_orchestrator leave that hosted tool
// out.
agents::HostedTool unavailable() {
  throw std::runtime_error("not offered");
}

class Team : public ::testing::Test {
 protected:
  // options holds a pointer to the tool list, not a copy, so the list it points to must outlive
  // every build. Tests repoint it at local vectors.
  Team() { options.tools = &all; }
  std::vector<agents::FunctionTool> all = every_tool();
  TeamOptions options;
};

TEST_F(Team, EveryAgentHasItsToolsInTheOfferedOrder) {
  // The orchestrator gets all offered function tools in order, then web search and code
  // interpreter, then the four specialist tools.
  const agents::AgentPtr root = build_orchestrator("gpt-4.1", options);
  EXPECT_EQ(root->name, "Selvarin Orchestrator");
  EXPECT_THAT(
      names(*root),
      ElementsAre("get_account_snapshot", "list_allowed_markets", "list_open_positions",
                  "get_market_clock", "inspect_symbol_profile", "hibernate_trading_session",
                  "wake_trading_session", "analyze_symbol_technical", "analyze_multi_timeframe",
                  "check_news_blackout", "get_upcoming_events", "calculate_position_size",
                  "calculate_risk_reward", "run_math_calculation", "fetch_url_text",
                  "browse_with_headless_browser", "list_trading_strategies", "get_active_strategy",
                  "get_floor_status", "evaluate_trade_risk", "remember_memory", "recall_memories",
                  "list_recent_memories", "place_market_order", "close_position_tool",
                  "modify_position_sl_tp", "hosted:web_search", "hosted:code_interpreter",
                  "run_technical_analyst", "run_research_analyst", "run_market_hours_researcher",
                  "run_strategist"));

  // One row per specialist: the delegating tool, the agent behind it, the two descriptions, its
  // fixed instructions and its expected tool list.
  struct Expected {
    std::string_view tool, name, tool_description, description;
    const std::string* instructions;
    std::vector<std::string> tools;
  };
  const std::vector<Expected> table{
      {"run_technical_analyst",
       "technical_analyst",
       "Delegate to the technical specialist for bias, levels, and invalidation.",
       "Specialist for multi-timeframe technical analysis and indicator interpretation.",
       &TECHNICAL_ANALYST_INSTRUCTIONS,
       {"list_allowed_markets", "analyze_symbol_technical", "analyze_multi_timeframe",
        "calculate_risk_reward", "run_math_calculation"}},
      {"run_research_analyst",
       "research_analyst",
       "Delegate to the research specialist for news, timing, and asset context.",
       "Specialist for macro/news research and trade-timing context.",
       &RESEARCH_ANALYST_INSTRUCTIONS,
       {"list_allowed_markets", "get_market_clock", "inspect_symbol_profile", "check_news_blackout",
        "get_upcoming_events", "fetch_url_text", "browse_with_headless_browser",
        "list_trading_strategies", "get_active_strategy", "remember_memory", "recall_memories",
        "list_recent_memories", "hosted:web_search"}},
      {"run_market_hours_researcher",
       "market_hours_researcher",
       "Research what an instrument is and which UTC hours are suitable. Use when hours are "
       "uncertain or before skipping a market.",
       "Specialist that classifies an asset and researches suitable trading hours/liquidity "
       "windows.",
       &MARKET_HOURS_RESEARCHER_INSTRUCTIONS,
       {"list_allowed_markets", "get_market_clock", "inspect_symbol_profile", "get_upcoming_events",
        "fetch_url_text", "browse_with_headless_browser", "remember_memory", "recall_memories",
        "list_recent_memories", "hosted:web_search"}},
      {"run_strategist",
       "strategist",
       "Delegate to the strategist to build or refresh the session gameplan from the active "
       "strategy or discretionary conditions.",
       "Turns the active strategy or discretionary stance into a session gameplan.",
       &STRATEGIST_INSTRUCTIONS,
       {"get_account_snapshot", "list_allowed_markets", "list_open_positions", "get_market_clock",
        "list_trading_strategies", "get_active_strategy", "remember_memory", "recall_memories",
        "list_recent_memories"}},
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(std::string(e.tool));
    const agents::FunctionTool& t = tool(*root, e.tool);
    EXPECT_EQ(t.description, e.tool_description);
    // Asserted rather than expected, because the checks below dereference the agent.
    ASSERT_TRUE(t.agent);
    // The model passes the specialist one text.
    EXPECT_EQ(t.parameters_schema().dump(),
              R"({"type":"object","properties":{"input":{"type":"string"}},)"
              R"("required":["input"],"additionalProperties":false})");
    EXPECT_EQ(t.agent->name, e.name);
    EXPECT_EQ(t.agent->description, e.description);
    EXPECT_EQ(t.agent->model, "gpt-4.1");
    ASSERT_TRUE(std::holds_alternative<std::string>(t.agent->instructions));
    EXPECT_EQ(std::get<std::string>(t.agent->instructions), *e.instructions);
    EXPECT_THAT(names(*t.agent), ElementsAreArray(e.tools));
    // is_specialist_tool matches the delegating tool names only; an ordinary tool name or an
    // agent's own name does not count.
    EXPECT_TRUE(is_specialist_tool(e.tool));
  }
  EXPECT_FALSE(is_specialist_tool("analyze_symbol_technical"));
  EXPECT_FALSE(is_specialist_tool("technical_analyst"));
}

TEST_F(Team, SpecialistsTakeWhatToolsExistAndTheOrchestratorAsksForInstructions) {
  // A tool list without some names (a family not built yet): each agent keeps
  // the others, in order.
  std::vector<agents::FunctionTool> some;
  // Drops two names to simulate a partial tool list; the other tools keep their relative order.
  for (const auto& t : all) {
    if (t.name != "analyze_multi_timeframe" && t.name != "remember_memory") some.push_back(t);
  }
  options.tools = &some;
  const agents::AgentPtr root = build_orchestrator("gpt-4.1", options);
  // The technical specialist simply loses analyze_multi_timeframe and keeps the rest in order.
  EXPECT_THAT(names(specialist(*root, "run_technical_analyst")),
              ElementsAre("list_allowed_markets", "analyze_symbol_technical",
                          "calculate_risk_reward", "run_math_calculation"));
  // The orchestrator takes every remaining function tool, plus two hosted tools and four
  // specialist tools.
  EXPECT_EQ(names(*root).size(), some.size() + 2 + 4);
  // The orchestrator's instructions are a function, composed on each ask, while each specialist
  // has a fixed string.
  EXPECT_TRUE(std::holds_alternative<agents::InstructionsFn>(root->instructions));
}

TEST_F(Team, HostedToolsAreThoseTheRuntimeCanMake) {
  // Two hosted tools by default; the second is the code interpreter with an automatic container.
  EXPECT_EQ(_hosted_tools().size(), 2u);
  EXPECT_EQ(_hosted_tools()[1].definition.dump(),
            R"({"type":"code_interpreter","container":{"type":"auto"}})");

  // No web search: the code interpreter is the specialists' hosted tool.
  options.make_web_search = unavailable;
  agents::AgentPtr root = build_orchestrator("gpt-4.1", options);
  // The orchestrator's function tools come first, then its hosted tools, then
  // the specialists.
  const std::size_t functions = tools::TOOL_TABLE.size();
  EXPECT_EQ(names(*root)[functions], "hosted:code_interpreter");
  EXPECT_EQ(names(*root)[functions + 1], "run_technical_analyst");
  // The research and market-hours specialists end their lists with whatever hosted tool was built.
  EXPECT_EQ(names(specialist(*root, "run_research_analyst")).back(), "hosted:code_interpreter");
  EXPECT_EQ(names(specialist(*root, "run_market_hours_researcher")).back(),
            "hosted:code_interpreter");

  // Neither: only function tools.
  options.make_code_interpreter = unavailable;
  root = build_orchestrator("gpt-4.1", options);
  EXPECT_EQ(names(*root)[functions], "run_technical_analyst");
  // With neither hosted tool, both end with list_recent_memories, their last function tool.
  EXPECT_EQ(names(specialist(*root, "run_research_analyst")).back(), "list_recent_memories");
  EXPECT_EQ(names(specialist(*root, "run_market_hours_researcher")).back(), "list_recent_memories");
}

TEST_F(Team, ASpecialistThatCannotBecomeAToolIsLoggedAndEndsTheList) {
  std::vector<std::string> lines;
  log::set_stdout_capture([&](std::string_view line) { lines.emplace_back(line); });
  // Fails only for the market-hours researcher; every other specialist is wrapped by
  // agents::agent_as_tool.
  options.make_agent_tool = [](agents::AgentPtr agent, std::string name, std::string description) {
    if (name == "run_market_hours_researcher") throw std::runtime_error("no nested runs here");
    return agents::agent_as_tool(std::move(agent), std::move(name), std::move(description));
  };
  const agents::AgentPtr root = build_orchestrator("gpt-4.1", options);
  log::set_stdout_capture({});
  const std::vector<std::string> got = names(*root);
  // The third of four specialists fails, and the list ends with the two built before it. The
  // strategist after the failure is not added either.
  EXPECT_THAT(std::vector<std::string>(got.end() - 2, got.end()),
              ElementsAre("run_technical_analyst", "run_research_analyst"));
  // A single warning line records the failure, including the thrown message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"({"error": "no nested runs here", "event": )"
                                  R"("subagent_tools_unavailable", "level": "warning")"));
}

TEST_F(Team, EveryAgentRunsOnTheResolvedModel) {
  // The cases: "gpt-4.1-mini-long" resolves to "gpt-4.1-mini", while an unrecognised name and an
  // empty name both resolve to "gpt-4.1".
  for (const auto& [given, model] : std::vector<std::pair<std::string, std::string>>{
           {"gpt-4.1-mini-long", "gpt-4.1-mini"}, {"something-else", "gpt-4.1"}, {"", "gpt-4.1"}}) {
    const agents::AgentPtr root = build_orchestrator(given, options);
    EXPECT_EQ(root->model, model) << given;
    // Every specialist listed in SPECIALISTS runs on the same resolved model as the orchestrator.
    for (const SpecialistSpec& s : SPECIALISTS) {
      EXPECT_EQ(specialist(*root, s.tool_name).model, model) << given;
    }
  }
}

TEST(EngineTeam, TheOrchestratorOffersTheEnginesOwnTools) {
  // Without options, the engine's own ALL_TOOLS are offered in order, followed by the same six
  // entries as above.
  const agents::AgentPtr root = build_orchestrator("gpt-4.1");
  std::vector<std::string> expected;
  for (const auto& t : tools::ALL_TOOLS) expected.push_back(t.name);
  for (std::string_view n :
       {"hosted:web_search", "hosted:code_interpreter", "run_technical_analyst",
        "run_research_analyst", "run_market_hours_researcher", "run_strategist"}) {
    expected.emplace_back(n);
  }
  EXPECT_THAT(names(*root), ElementsAreArray(expected));
}

TEST_F(Team, EachBuildIsNew) {
  const agents::AgentPtr a = build_orchestrator("gpt-4.1", options);
  const agents::AgentPtr b = build_orchestrator("gpt-4.1", options);
  // Two builds share no agent, whether at the root or behind a specialist tool.
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(tool(*a, "run_strategist").agent.get(), tool(*b, "run_strategist").agent.get());
}

}  // namespace
}  // namespace selvarin::team
