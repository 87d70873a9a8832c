// What the agents are told: the orchestrator's fixed base text, the block on
// the active strategy, and the specialists' fixed instructions.
//
// The orchestrator's instructions are composed anew each time the runtime asks
// for them (before every model call), so a change of settings, strategy,
// memories or terminal state shows in the next call of a running turn: base
// text, one line break, strategy block, two line breaks, context pack. The
// base text and the strategy block each begin and end with a line break.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/memory/context.hpp"
#include "platform/agents/agent.hpp"
#include "platform/agents/context.hpp"

namespace selvarin {
struct AppState;
}

namespace selvarin::team {

namespace asio = boost::asio;

extern const std::string BASE_INSTRUCTIONS;
extern const std::string TECHNICAL_ANALYST_INSTRUCTIONS;
extern const std::string RESEARCH_ANALYST_INSTRUCTIONS;
extern const std::string MARKET_HOURS_RESEARCHER_INSTRUCTIONS;
extern const std::string STRATEGIST_INSTRUCTIONS;

// The active strategy as `resolve_strategy` finds it in the settings, binding
// the orchestrator to its rules (stored text, unchanged); without one, the
// discretionary block.
std::string _strategy_block(const AppState& state);

// Base text, one line break, strategy block.
std::string build_instructions(const AppState& state);

// The orchestrator's instructions now: `build_instructions`, two line breaks,
// and the context pack built for `pending_chat_query`. A failure of the pack
// passes on (and so fails the run asking for it).
asio::awaitable<std::string> dynamic_instructions(AppState& state,
                                                  memory::ContextPackSources sources = {});
// The same for a run whose context holds the state; throws std::logic_error
// when it holds anything else.
asio::awaitable<std::string> dynamic_instructions(agents::RunContext& ctx,
                                                  const agents::Agent& agent,
                                                  memory::ContextPackSources sources = {});

}  // namespace selvarin::team
