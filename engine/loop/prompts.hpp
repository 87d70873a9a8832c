// The texts a trading session sends to the agent and the rules it reads out of
// the agent's and the model's texts. Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvarin::loop {

inline constexpr const char* FOLLOW_UP_PROMPT =
    "You said the session should hibernate but you did not call hibernate_trading_session. "
    "Call hibernate_trading_session now with minutes and a reason grounded in the specialist "
    "work already done this tick. Do not only narrate hibernation.";

// The prompt of one tick. `notes` is the block of queued human notes as the
// worker hands it out (empty, or starting and ending with a line end).
std::string build_tick_prompt(std::int64_t interval_seconds, std::string_view instruction,
                              std::string_view notes,
                              const std::vector<std::string>& allowed_symbols,
                              std::string_view approval_mode);

// The block of human notes for the next tick; empty when there are none.
std::string notes_block(const std::vector<std::string>& notes);

// Whether a reply claims a hibernation in words. Purely textual: a negated
// mention counts too, so the agent is asked to make the tool call or say why not.
bool detect_hibernate_intent(const std::optional<std::string>& text);

// The pause after a failed tick: rate limits wait at least the interval (and what
// the message asks for), other failures at most 30 seconds.
std::int64_t rate_limit_wait_seconds(std::string_view message, std::int64_t interval_seconds);

}  // namespace selvarin::loop
