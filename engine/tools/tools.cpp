#include "engine/tools/tools.hpp"

namespace selvarin::tools {

ToolLists make_tool_lists(const ToolEnv& env) {
  ToolLists lists;
  lists.analysis = make_tools(ANALYSIS_TOOL_NAMES, env);
  lists.execution = make_tools(EXECUTION_TOOL_NAMES, env);
  lists.all = lists.analysis;
  lists.all.insert(lists.all.end(), lists.execution.begin(), lists.execution.end());
  return lists;
}

namespace {
const ToolLists& engine_lists() {
  static const ToolLists lists = make_tool_lists(default_tool_env());
  return lists;
}
}  // namespace

const std::vector<agents::FunctionTool> ANALYSIS_TOOLS = engine_lists().analysis;
const std::vector<agents::FunctionTool> EXECUTION_TOOLS = engine_lists().execution;
const std::vector<agents::FunctionTool> ALL_TOOLS = engine_lists().all;

}  // namespace selvarin::tools
