// The tool lists in their fixed order, and what the model is told of each tool.
#include <gmock/gmock.h>

#include "engine/tests/tools/tool_fixture.hpp"

namespace selvarin::tools::testing {
namespace {

using ::testing::ElementsAreArray;

// The order in which the agent is offered its tools.
const std::vector<std::string> kAnalysis = {
    "get_account_snapshot",    "list_allowed_markets",
    "list_open_positions",     "get_market_clock",
    "inspect_symbol_profile",  "hibernate_trading_session",
    "wake_trading_session",    "analyze_symbol_technical",
    "analyze_multi_timeframe", "check_news_blackout",
    "get_upcoming_events",     "calculate_position_size",
    "calculate_risk_reward",   "run_math_calculation",
    "fetch_url_text",          "browse_with_headless_browser",
    "list_trading_strategies", "get_active_strategy",
    "get_floor_status",        "evaluate_trade_risk",
    "remember_memory",         "recall_memories",
    "list_recent_memories"};
const std::vector<std::string> kExecution = {"place_market_order", "close_position_tool",
                                             "modify_position_sl_tp"};
std::vector<std::string> names(const std::vector<agents::FunctionTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(ToolLists, KeepTheirFixedOrder) {
  EXPECT_THAT(std::vector<std::string>(ANALYSIS_TOOL_NAMES.begin(), ANALYSIS_TOOL_NAMES.end()),
              ElementsAreArray(kAnalysis));
  EXPECT_THAT(std::vector<std::string>(EXECUTION_TOOL_NAMES.begin(), EXECUTION_TOOL_NAMES.end()),
              ElementsAreArray(kExecution));
  EXPECT_THAT(names(ANALYSIS_TOOLS), ElementsAreArray(kAnalysis));
  EXPECT_THAT(names(EXECUTION_TOOLS), ElementsAreArray(kExecution));
  std::vector<std::string> all = kAnalysis;
  all.insert(all.end(), kExecution.begin(), kExecution.end());
  EXPECT_THAT(names(ALL_TOOLS), ElementsAreArray(all));
}

// The table names each tool once more than its builder does: the two must
// agree, and the built tool asks exactly the row's approval rule.
TEST(ToolLists, EachRowBuildsTheToolOfItsNameAskingItsApprovalRule) {
  const ToolLists lists = make_tool_lists(ToolEnv{});
  std::map<std::string, const agents::FunctionTool*> built;
  for (const auto& t : lists.all) built[t.name] = &t;
  EXPECT_EQ(built.size(), TOOL_TABLE.size());
  for (const ToolRegistration& row : TOOL_TABLE) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(row.build(ToolEnv{}).name, row.name);
    const auto it = built.find(std::string(row.name));
    ASSERT_NE(it, built.end());
    const ApprovalRule* rule = it->second->needs_approval.target<ApprovalRule>();
    EXPECT_EQ(rule ? *rule : nullptr, row.approval.rule);
  }
}

TEST(ToolLists, DeclareTheirParametersAsTheModelSeesThem) {
  std::map<std::string, std::string> schema;
  for (const auto& t : ALL_TOOLS) schema[t.name] = t.parameters_schema().dump();
  EXPECT_EQ(schema["get_account_snapshot"],
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  EXPECT_EQ(
      schema["place_market_order"],
      R"({"type":"object","properties":{"symbol":{"type":"string"},"side":{"type":"string"},)"
      R"("volume":{"type":"number"},"sl":{"type":"number","default":0.0},"tp":{"type":"number",)"
      R"("default":0.0},"comment":{"type":"string","default":"Selvarin"}},"required":["symbol",)"
      R"("side","volume"],"additionalProperties":false})");
  EXPECT_EQ(schema["get_upcoming_events"],
            R"({"type":"object","properties":{"hours":{"type":"integer","default":48},)"
            R"("impact":{"type":"string","default":"high"},"currency":{"anyOf":[{"type":"string"},)"
            R"({"type":"null"}],"default":null},"symbol":{"anyOf":[{"type":"string"},)"
            R"({"type":"null"}],"default":null}},"required":[],"additionalProperties":false})");
  EXPECT_EQ(schema["hibernate_trading_session"],
            R"({"type":"object","properties":{"minutes":{"type":"integer"},"reason":{"type":)"
            R"("string","default":""}},"required":["minutes"],"additionalProperties":false})");
  EXPECT_EQ(schema["list_recent_memories"],
            R"({"type":"object","properties":{"limit":{"type":"integer","default":10},"kind":)"
            R"({"anyOf":[{"type":"string"},{"type":"null"}],"default":null}},"required":[],)"
            R"("additionalProperties":false})");
}

}  // namespace
}  // namespace selvarin::tools::testing
