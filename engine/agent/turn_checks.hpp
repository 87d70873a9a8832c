// The checks a chat turn makes before anything happens, shared by the chat routes,
// the agent service and the trading-session loop. Both refuse with `Refusal`, the
// engine's failure kind for refused requests.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/core/refusal.hpp"
#include "engine/state/state.hpp"
#include "platform/agents/errors.hpp"

namespace selvarin::agent {

// Without a key a turn is refused in the runtime's own words; the chat routes'
// 400 answers the shorter detail, both before anything is written.
inline constexpr std::string_view NO_API_KEY_REFUSAL = agents::MISSING_API_KEY_MESSAGE;
inline constexpr std::string_view NO_KEY_DETAIL = "OpenAI API key not configured";
inline constexpr std::string_view ARCHIVED_CHAT_REFUSAL =
    "This chat is archived history and cannot accept new messages. Start a New chat.";

inline constexpr std::string_view MAIN_CHAT_ID = "main";

// The label a turn that failed is told under, by the turn's own stream and by
// the chat route when the turn could not tell it.
inline constexpr std::string_view AGENT_FAILED = "Agent failed";

// What a failure of a turn says: the exception's text, or "Unknown error" for
// what is not a std::exception.
std::string failure_text(const std::exception_ptr& failure);

// {type: "error", label, detail, status: "error"}: the stream's error event.
nlohmann::ordered_json turn_error_event(std::string_view label, const std::string& detail);

// Chats of an autonomous trading session: "loop-" and the session's id. They are
// never archived, have no usage row and stay out of the chat list.
bool is_loop_chat(std::string_view chat_id);

// The application database when it is open, else null: without it the agent's
// database work is skipped.
Database* open_database(AppState& app);

// Refusal NO_API_KEY_REFUSAL when no OpenAI key is held for a run on `app`
// (`turn_openai_key`). Nothing is written: the runtime's clients read the
// holder at each request (`turn_openai_config`).
void ensure_api_key(AppState& app);

// Refusal ARCHIVED_CHAT_REFUSAL when the database is open and holds the chat as
// archived; "loop-" chats are never checked.
void assert_writable(AppState& app, std::string_view chat_id);

}  // namespace selvarin::agent
