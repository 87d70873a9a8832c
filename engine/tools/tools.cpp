/*
 * Builds the agent's function tools from TOOL_TABLE: each builder's tool must carry its row's
 * name, and it takes the row's approval rule when the row asks. make_tool_lists sorts the tools
 * into the analysis and execution lists by the row's offer, in table order, then joins them into
 * `all`. The engine's lists are built once, from default_tool_env, and the exported vectors copy
 * them at start-up.
 */
#include "engine/tools/tools.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace selvarin::tools {

agents::FunctionTool build_tool(const ToolRegistration& row, const ToolEnv& env) {
  agents::FunctionTool tool = row.build(env);
  if (tool.name != row.name) {
    throw std::logic_error("the row of tool " + std::string(row.name) + " builds a tool named " +
                           tool.name);
  }
  // A row that does not ask leaves needs_approval as the builder set it.
  if (row.approval.asks) tool.needs_approval = row.approval.rule;
  return tool;
}

ToolLists make_tool_lists(const ToolEnv& env) {
  ToolLists lists;
  lists.analysis.reserve(ANALYSIS_TOOL_NAMES.size());
  lists.execution.reserve(EXECUTION_TOOL_NAMES.size());
  for (const ToolRegistration& row : TOOL_TABLE) {
    agents::FunctionTool tool = build_tool(row, env);
    (row.offer == Offer::analysis ? lists.analysis : lists.execution).push_back(std::move(tool));
  }
  lists.all.reserve(TOOL_TABLE.size());
  lists.all.insert(lists.all.end(), lists.analysis.begin(), lists.analysis.end());
  lists.all.insert(lists.all.end(), lists.execution.begin(), lists.execution.end());
  return lists;
}

namespace {
const ToolLists& engine_lists() {
  // A function-local static is built on its first call, so the three exported vectors copy one
  // build instead of each building every tool.
  static const ToolLists lists = make_tool_lists(default_tool_env());
  return lists;
}
}  // namespace

const std::vector<agents::FunctionTool> ANALYSIS_TOOLS = engine_lists().analysis;
const std::vector<agents::FunctionTool> EXECUTION_TOOLS = engine_lists().execution;
const std::vector<agents::FunctionTool> ALL_TOOLS = engine_lists().all;

}  // namespace selvarin::tools
