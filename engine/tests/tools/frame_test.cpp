// The tool lists in their fixed order, and what the model is told of each tool.
#include <stdexcept>

#include <gmock/gmock.h>

#include "engine/tests/tools/tool_fixture.hpp"

namespace selvarin::tools::testing {
namespace {

using ::testing::ElementsAreArray;

// The order in which the agent is offered its tools: the table's, whose own
// order engine/tests/team/tool_table_test.cpp pins.
std::vector<std::string> offered(Offer offer) {
  std::vector<std::string> out;
  for (const ToolRegistration& row : TOOL_TABLE) {
    if (row.offer == offer) out.emplace_back(row.name);
  }
  return out;
}
const std::vector<std::string> kAnalysis = offered(Offer::analysis);
const std::vector<std::string> kExecution = offered(Offer::execution);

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

// A row whose builder makes a tool of another name is refused where the lists
// are made, so the engine does not start with it.
TEST(ToolLists, ARowWhoseBuilderNamesAnotherToolIsRefused) {
  const ToolRegistration wrong{.name = "get_account_snapshot",
                               .build = builders::list_open_positions};
  EXPECT_THROW(build_tool(wrong, ToolEnv{}), std::logic_error);
  const ToolRegistration right{.name = "list_open_positions",
                               .build = builders::list_open_positions};
  EXPECT_EQ(build_tool(right, ToolEnv{}).name, "list_open_positions");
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
