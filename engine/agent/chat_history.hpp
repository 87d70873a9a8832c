// The user's chats as the chat pane lists and shows them, read straight from the
// conversation store's own tables (`agent_sessions`, `agent_messages`) with the
// chat list's SQL, and the stored items turned into plain messages.
//
// A stored item is one Responses input item; only items with a role of "user",
// "assistant" or "system" and some text are messages. User texts may carry the
// context block the agent was given ahead of the message; the pane shows the
// message alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace selvarin::agent {

using Json = nlohmann::ordered_json;

// The conversation store's file in the data directory.
inline constexpr std::string_view AGENT_SESSIONS_FILE = "agent_sessions.db";

// Chats of autonomous trading sessions; never listed.
inline constexpr std::string_view LOOP_CHAT_PREFIX = "loop-";

inline constexpr std::size_t TITLE_LIMIT = 48;
inline constexpr std::size_t PREVIEW_LIMIT = 160;
// Items searched for a chat's first user message.
inline constexpr std::size_t PREVIEW_SCAN_ITEMS = 40;

struct ChatMessage {
  std::string role;  // "user", "assistant" or "system"
  std::string text;

  Json to_json() const { return Json{{"role", role}, {"text", text}}; }
  bool operator==(const ChatMessage&) const = default;
};

// One chat of the store, before its usage is added.
struct ChatSessionRow {
  std::string session_id;
  Json created_at;  // passed through as the store wrote them
  Json updated_at;
  std::int64_t message_count = 0;
  std::string title;
  std::string preview;
};

// The text of a message's content: a text as it is; a list's text parts joined by
// line breaks and trimmed; an object's `text`, or its `content` when that is empty;
// anything else in its text form; nothing gives "".
std::string extract_text(const Json& content);

// A user text without its context blocks and the "User message:" label after
// them; the whole text trimmed when nothing else would be left.
std::string strip_context_pack(std::string_view text);

std::optional<ChatMessage> item_to_chat_message(const Json& item);
std::vector<ChatMessage> items_to_chat_messages(const std::vector<Json>& items);

// The chat's list title made from its first user message.
std::string chat_title(std::string_view preview, std::string_view session_id);

// A conversation store that cannot be read (not a database, damaged): the message
// names the file and the failure.
class ConversationStoreError : public std::runtime_error {
 public:
  ConversationStoreError(const std::filesystem::path& store_file, std::string_view failure);
};

// One page of a listing: at most `limit` entries (every one when negative)
// after the entry whose cursor is `cursor` (from the start when none).
struct PageRequest {
  std::optional<std::int64_t> cursor;
  std::int64_t limit = -1;
};

// The chats of one page, most recently updated first, with the number of
// listed chats in all and the cursor of the next page (none after the last).
// A chat's cursor is its newest item's id: the order of the writes, which a
// clock stepping back cannot scramble as it can the store's time stamps.
struct ChatListPage {
  std::vector<ChatSessionRow> rows;
  std::int64_t total = 0;
  std::optional<std::int64_t> next_cursor;
};

// The messages of one chat's page: the latest `limit` before the cursor,
// oldest first. A message's cursor is its stored item's id.
struct ChatHistoryPage {
  std::vector<ChatMessage> messages;
  std::int64_t total = 0;  // messages of the chat in all
  std::optional<std::int64_t> next_cursor;
};

// The store at `store_file` read on a read-only connection of the call's own,
// so these may run on any thread, beside the store's writer; a missing file
// reads as empty, a failure of the SQL throws ConversationStoreError. "loop-"
// chats are never listed.
//
// The chats come from one aggregate query; only the page's own chats have
// their first items read for a preview.
ChatListPage list_session_page(const std::filesystem::path& store_file, const PageRequest& page);
// Every listed chat (one unbounded page).
std::vector<ChatSessionRow> list_session_rows(const std::filesystem::path& store_file);
// The ids of every listed chat.
std::vector<std::string> list_session_ids(const std::filesystem::path& store_file);
ChatHistoryPage read_history_page(const std::filesystem::path& store_file,
                                  const std::string& chat_id, const PageRequest& page);

// What is wrong with the store at `store_file` when it exists and its tables
// cannot be read; nullopt when it reads, or does not exist. Reads the schema and
// each table's last row, not every page.
std::optional<std::string> conversation_store_problem(const std::filesystem::path& store_file);

}  // namespace selvarin::agent
