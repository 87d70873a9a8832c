// A chat's conversation store: the rows of one chat session id in
// agent_sessions.db, the file beside the application database, kept short by
// the runtime's compaction when it can wrap the store.
#pragma once

#include <memory>
#include <string>

#include "platform/agents/openai_client.hpp"
#include "platform/agents/session.hpp"

namespace selvarin {
struct AppState;
}

namespace selvarin::team {

inline constexpr const char* CONVERSATION_STORE_FILE = "agent_sessions.db";

// The store of `session_id`, compacting with `client` on the model of the
// settings. When the compacting wrapper cannot be made, logs
// `compaction_session_unavailable` (with `error`) and gives the plain store.
// Without a connected database throws std::runtime_error.
std::shared_ptr<agents::Session> open_chat_store(AppState& state, const std::string& session_id,
                                                 std::shared_ptr<agents::OpenAIClient> client);

}  // namespace selvarin::team
