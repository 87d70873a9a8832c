/*
 * Assembles the trading team for one run. Each specialist becomes an agent with its picked
 * function tools and possibly one hosted tool, and is then wrapped as a tool of the orchestrator.
 * The orchestrator's instructions are produced per model call by dynamic_instructions. TeamOptions
 * supplies the function tool list, the hosted tool makers, the agent-to-tool wrapper and the
 * context sources, so each piece can be replaced. Nothing is cached; every call builds new agents
 * and hosted tools.
 */
#include "engine/team/orchestrator.hpp"

#include <exception>
#include <utility>

#include "engine/core/logging_setup.hpp"
#include "engine/core/model_names.hpp"
#include "engine/team/instructions.hpp"
#include "engine/tools/tools.hpp"

namespace selvarin::team {

namespace {

// A function-local static, so the logger is fetched once, on the first warning.
const Logger& service_log() {
  static const Logger log = get_logger("agent_service");
  return log;
}

// The tools of `names` found in `all`, in the order of `all`.
std::vector<agents::Tool> pick_tools(const std::vector<agents::FunctionTool>& all,
                                     std::span<const std::string_view> names) {
  std::vector<agents::Tool> out;
  // Iterating `all` in the outer loop keeps its order rather than the order of `names`. A name
  // absent from `all` is skipped silently, and the break stops a tool from being added twice when
  // `names` repeats it.
  for (const agents::FunctionTool& tool : all) {
    for (std::string_view name : names) {
      if (tool.name == name) {
        out.emplace_back(tool);
        break;
      }
    }
  }
  return out;
}

}  // namespace

using desk::Specialist;
using desk::specialist_role;

// Each entry takes its agent and tool names from specialist_role, keeping them aligned with
// desk::SPECIALIST_ROLES. The final flag gives research and market-hours a hosted tool, and gives
// the technical analyst and strategist none.
const std::array<SpecialistSpec, desk::SPECIALIST_ROLES.size()> SPECIALISTS{{
    {specialist_role(Specialist::technical).agent,
     "Specialist for multi-timeframe technical analysis and indicator interpretation.",
     specialist_role(Specialist::technical).tool,
     "Delegate to the technical specialist for bias, levels, and invalidation.",
     &TECHNICAL_ANALYST_INSTRUCTIONS, tools::SPECIALIST_TOOL_NAMES<tools::Specialist::technical>,
     false},
    {specialist_role(Specialist::research).agent,
     "Specialist for macro/news research and trade-timing context.",
     specialist_role(Specialist::research).tool,
     "Delegate to the research specialist for news, timing, and asset context.",
     &RESEARCH_ANALYST_INSTRUCTIONS, tools::SPECIALIST_TOOL_NAMES<tools::Specialist::research>,
     true},
    {specialist_role(Specialist::market_hours).agent,
     "Specialist that classifies an asset and researches suitable trading hours/liquidity "
     "windows.",
     specialist_role(Specialist::market_hours).tool,
     "Research what an instrument is and which UTC hours are suitable. Use when hours are "
     "uncertain or before skipping a market.",
     &MARKET_HOURS_RESEARCHER_INSTRUCTIONS,
     tools::SPECIALIST_TOOL_NAMES<tools::Specialist::market_hours>, true},
    {specialist_role(Specialist::strategist).agent,
     "Turns the active strategy or discretionary stance into a session gameplan.",
     specialist_role(Specialist::strategist).tool,
     "Delegate to the strategist to build or refresh the session gameplan from the active "
     "strategy or discretionary conditions.",
     &STRATEGIST_INSTRUCTIONS, tools::SPECIALIST_TOOL_NAMES<tools::Specialist::strategist>, false},
}};

std::vector<agents::HostedTool> _hosted_tools(const TeamOptions& options) {
  std::vector<agents::HostedTool> out;
  // Tried in fixed order, web search then code interpreter. An empty maker is skipped and a
  // throwing one dropped, so the result holds zero, one or two tools.
  for (const auto* make : {&options.make_web_search, &options.make_code_interpreter}) {
    if (!*make) continue;
    try {
      out.push_back((*make)());
    } catch (const std::exception&) {
      // The runtime cannot offer this one here; the agents work without it.
    }
  }
  return out;
}

agents::AgentPtr build_orchestrator(std::string_view model, const TeamOptions& options) {
  const std::string resolved = resolve_api_model(model);
  // Tools are copied out of this list, so options.tools only needs to live for the duration of
  // this call.
  const std::vector<agents::FunctionTool>& all = options.tools ? *options.tools : tools::ALL_TOOLS;

  std::vector<agents::Tool> tools(all.begin(), all.end());
  // Hosted tools go after every function tool and before any specialist tool.
  for (agents::HostedTool& hosted : _hosted_tools(options)) tools.emplace_back(std::move(hosted));

  for (const SpecialistSpec& spec : SPECIALISTS) {
    std::vector<agents::Tool> own = pick_tools(all, spec.tools);
    if (spec.hosted) {
      // A fresh list per specialist gives each its own hosted tool instance. Its front is web
      // search when that could be made, otherwise the code interpreter.
      std::vector<agents::HostedTool> hosted = _hosted_tools(options);
      if (!hosted.empty()) own.emplace_back(std::move(hosted.front()));
    }
    agents::AgentPtr specialist =
        agents::make_agent({.name = std::string(spec.name),
                            .model = resolved,
                            .instructions = *spec.instructions,
                            .tools = std::move(own),
                            .description = std::string(spec.description)});
    try {
      std::string name(spec.tool_name);
      std::string description(spec.tool_description);
      // Without a custom maker the runtime's agent_as_tool wraps the specialist. The break below
      // stops the loop, so specialists already added keep their tools.
      tools.emplace_back(
          options.make_agent_tool
              ? options.make_agent_tool(specialist, std::move(name), std::move(description))
              : agents::agent_as_tool(specialist, std::move(name), std::move(description)));
    } catch (const std::exception& e) {
      service_log().warning("subagent_tools_unavailable", {{"error", e.what()}});
      break;
    }
  }

  // Copied into the lambda by value because the agent calls its instructions on every model call,
  // long after `options` may be gone.
  memory::ContextPackSources sources = options.context;
  agents::InstructionsFn instructions = [sources](agents::RunContext& ctx,
                                                  const agents::Agent& agent) {
    return dynamic_instructions(ctx, agent, sources);
  };
  return agents::make_agent({.name = std::string(ORCHESTRATOR_NAME),
                             .model = resolved,
                             .instructions = std::move(instructions),
                             .tools = std::move(tools)});
}

}  // namespace selvarin::team
