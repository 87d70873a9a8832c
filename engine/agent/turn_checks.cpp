/*
 * Implements the checks a turn makes before it starts. A chat is a loop chat by its "loop-" prefix
 * alone. The database counts only when it exists and is connected, and archiving is checked only
 * against that open database. Failures become plain text and the stream's error event.
 */
#include "engine/agent/turn_checks.hpp"

#include <string>

#include "engine/agent/openai_access.hpp"
#include "engine/store/db.hpp"

namespace selvarin::agent {

bool is_loop_chat(std::string_view chat_id) {
  return chat_id.starts_with("loop-");
}

void ensure_api_key(AppState& app) {
  if (!holds_openai_key(app)) throw Refusal(std::string(NO_API_KEY_REFUSAL));
}

Database* open_database(AppState& app) {
  return app.db && app.db->connected() ? app.db.get() : nullptr;
}

void assert_writable(AppState& app, std::string_view chat_id) {
  Database* db = open_database(app);
  // Without an open database, or for a loop chat, the check passes rather than refusing, so the
  // turn goes ahead.
  if (!db || is_loop_chat(chat_id)) return;
  if (!db->is_chat_writable(chat_id)) throw Refusal(std::string(ARCHIVED_CHAT_REFUSAL));
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

nlohmann::ordered_json turn_error_event(std::string_view label, const std::string& detail) {
  return nlohmann::ordered_json{
      {"type", "error"}, {"label", label}, {"detail", detail}, {"status", "error"}};
}

}  // namespace selvarin::agent
