// What the agents are told. These texts go to the model exactly as they stand.
//
// The orchestrator's instructions are the base text, one line break, the block
// on the active strategy, two line breaks and the context pack; they are
// composed afresh at every model call. The specialists' texts are fixed.
#pragma once

#include <string>
#include <string_view>

#include "engine/state.hpp"

namespace selvarin::agent {

extern const std::string_view BASE_INSTRUCTIONS;
extern const std::string_view TECHNICAL_INSTRUCTIONS;
extern const std::string_view RESEARCH_INSTRUCTIONS;
extern const std::string_view MARKET_HOURS_INSTRUCTIONS;
extern const std::string_view STRATEGIST_INSTRUCTIONS;

// The binding strategy of the settings, or the discretionary stance when none
// resolves. Begins and ends with a line break.
std::string strategy_block(const AppState& app);

// BASE_INSTRUCTIONS, a line break, the strategy block.
std::string build_instructions(const AppState& app);

}  // namespace selvarin::agent
