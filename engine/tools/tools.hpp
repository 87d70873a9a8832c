// The agent's function tools, in the order they are offered.
//
// `ANALYSIS_TOOLS` place no trade; `EXECUTION_TOOLS` are the three trade tools,
// each asking `_needs_trade_approval` before it runs; `ALL_TOOLS` is the one
// followed by the other. The orchestrator offers `ALL_TOOLS` and picks the
// specialists' subsets by name. Built once from the engine's own services.
#pragma once

#include <vector>

#include "engine/tools/frame.hpp"

namespace selvarin::tools {

struct ToolLists {
  std::vector<agents::FunctionTool> analysis;
  std::vector<agents::FunctionTool> execution;
  std::vector<agents::FunctionTool> all;
};

ToolLists make_tool_lists(const ToolEnv& env);

extern const std::vector<agents::FunctionTool> ANALYSIS_TOOLS;
extern const std::vector<agents::FunctionTool> EXECUTION_TOOLS;
extern const std::vector<agents::FunctionTool> ALL_TOOLS;

}  // namespace selvarin::tools
