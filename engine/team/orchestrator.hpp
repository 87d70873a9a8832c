// The trading agent's team: the orchestrator (the desk's "floor chief"), which
// talks to the user, decides and trades, and four specialists that it consults
// only through their tools (no hand-offs).
//
// `build_orchestrator` makes the whole team afresh each time (for every chat
// turn, every restored run state, every decided trade call): new agents, new
// hosted tools, one model id for all of them. The orchestrator gets every
// function tool in `ALL_TOOLS` order, then the hosted tools, then the four
// specialist tools; each specialist gets the function tools that the tool
// table (engine/tools/tools.hpp) gives it, kept in `ALL_TOOLS` order, and the
// research and market-hours specialists the first hosted tool that could be
// made. No specialist holds a trade tool, `evaluate_trade_risk`, the hibernate
// or wake tools or `get_floor_status`.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/desk/floor.hpp"
#include "engine/memory/context.hpp"
#include "platform/agents/agent.hpp"

namespace selvarin::team {

inline constexpr std::string_view ORCHESTRATOR_NAME = "Selvarin Orchestrator";

// One specialist: the agent, the tool the orchestrator calls it by, and the
// function tools it may use.
struct SpecialistSpec {
  std::string_view name;
  std::string_view description;  // the agent's short description
  std::string_view tool_name;
  std::string_view tool_description;
  const std::string* instructions;
  std::span<const std::string_view> tools;  // its tools::SPECIALIST_TOOL_NAMES
  // Whether it also gets the first hosted tool that could be made.
  bool hosted;
};

// In the order of desk::SPECIALIST_ROLES, whose names they carry: the order the
// orchestrator's list takes them.
extern const std::array<SpecialistSpec, desk::SPECIALIST_ROLES.size()> SPECIALISTS;

// Whether a tool is the tool of one of the specialists.
using desk::is_specialist_tool;

// How a team is made. The defaults are the engine's own; tests swap the
// pieces.
struct TeamOptions {
  // The function tools in `ALL_TOOLS` order; null: `tools::ALL_TOOLS`.
  const std::vector<agents::FunctionTool>* tools = nullptr;
  // Make one hosted tool each; a maker that throws means the tool cannot be
  // made here, and it is left out.
  std::function<agents::HostedTool()> make_web_search = agents::web_search_tool;
  std::function<agents::HostedTool()> make_code_interpreter = agents::code_interpreter_tool;
  // Turns a specialist into the orchestrator's tool (name, description); a
  // maker that throws leaves out that specialist and those after it.
  std::function<agents::FunctionTool(agents::AgentPtr, std::string, std::string)> make_agent_tool;
  // Where the orchestrator's context pack reads the calendar and the time.
  memory::ContextPackSources context;
};

// A fresh list of the hosted tools that could be made: web search, then the
// code interpreter.
std::vector<agents::HostedTool> _hosted_tools(const TeamOptions& options = {});

// The orchestrator with its specialists as tools, all on the model that
// `resolve_api_model` makes of `model`. Logs `subagent_tools_unavailable` (with
// `error`) when a specialist cannot become a tool.
agents::AgentPtr build_orchestrator(std::string_view model, const TeamOptions& options = {});

}  // namespace selvarin::team
