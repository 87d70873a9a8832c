/*
 * Opens the conversation store for one chat session id: a SQLite-backed session kept in a store
 * file beside the application database. When it can, the function wraps that session in a
 * compacting layer that runs on the settings' model as resolve_api_model resolves it. If the
 * wrapper cannot be built, it falls back to the plain store.
 */
#include "engine/team/conversation.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/core/logging_setup.hpp"
#include "engine/core/model_names.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "platform/agents/compaction_session.hpp"
#include "platform/agents/sqlite_session.hpp"

namespace selvarin::team {

std::shared_ptr<agents::Session> open_chat_store(AppState& state, const std::string& session_id,
                                                 std::shared_ptr<agents::OpenAIClient> client) {
  // Checked first, since the store's path is derived from the database's own path.
  if (!state.db || !state.db->connected()) throw std::runtime_error("Database not connected");
  const std::string path = (state.db->path().parent_path() / CONVERSATION_STORE_FILE).string();
  auto plain = std::make_shared<agents::SqliteSession>(session_id, path);
  try {
    return std::make_shared<agents::CompactionSession>(
        plain, std::move(client), resolve_api_model(state.settings.openai_model));
  } catch (const std::exception& e) {
    // The static logger is created on the first failure only; the plain store stays usable, so
    // this path loses compaction but not the conversation.
    static const Logger log = get_logger("agent_service");
    log.warning("compaction_session_unavailable", {{"error", e.what()}});
    return plain;
  }
}

}  // namespace selvarin::team
