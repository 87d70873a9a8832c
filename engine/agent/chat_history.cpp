#include "engine/agent/chat_history.hpp"

#include <array>
#include <cctype>
#include <system_error>

#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace selvarin::agent {

namespace {

constexpr std::string_view OPEN_TAG = "<context_pack>";
constexpr std::string_view CLOSE_TAG = "</context_pack>";
constexpr std::string_view USER_LABEL = "user message:";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Length of the run of Python white space at the start of `s`. Multi-byte white
// space (U+00A0, U+2028, ...) counts like ASCII white space, as Python's \s does.
std::size_t leading_space(std::string_view s) {
  const std::string_view rest = pyfmt::strip(s);
  if (rest.empty()) return s.size();
  return static_cast<std::size_t>(rest.data() - s.data());
}

bool is_text_part_type(const Json& type) {
  if (!type.is_string()) return false;
  const auto& t = type.get_ref<const std::string&>();
  return t == "text" || t == "input_text" || t == "output_text";
}

// A part's `text` as the list rule reads it: a text as it is, null or missing "".
std::string part_text(const Json& part) {
  auto it = part.find("text");
  if (it == part.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return pyfmt::str(*it);
}

}  // namespace

std::string extract_text(const Json& content) {
  if (content.is_null()) return {};
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& part : content) {
      std::string piece;
      if (part.is_string()) {
        piece = part.get<std::string>();
      } else if (part.is_object()) {
        auto type = part.find("type");
        if (type != part.end() && is_text_part_type(*type)) {
          piece = part_text(part);
        } else if (auto text = part.find("text"); text != part.end() && text->is_string()) {
          piece = text->get<std::string>();
        }
      }
      if (piece.empty()) continue;
      if (!first) joined += '\n';
      joined += piece;
      first = false;
    }
    return std::string(pyfmt::strip(joined));
  }
  if (content.is_object()) {
    std::string text = extract_text(content.value("text", Json()));
    if (!text.empty()) return text;
    return extract_text(content.value("content", Json()));
  }
  return pyfmt::str(content);
}

std::string strip_context_pack(std::string_view text) {
  // A scan rather than a regular expression: a 1 MiB message must not cost a
  // backtracking engine's stack.
  const std::string lower = ascii_lower(text);
  std::string kept;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = lower.find(OPEN_TAG, pos);
    if (open == std::string::npos) break;
    const std::size_t close = lower.find(CLOSE_TAG, open + OPEN_TAG.size());
    if (close == std::string::npos) break;
    kept.append(text.substr(pos, open - pos));
    std::size_t end = close + CLOSE_TAG.size();
    end += leading_space(text.substr(end));
    if (std::string_view(lower).substr(end, USER_LABEL.size()) == USER_LABEL) {
      end += USER_LABEL.size();
      end += leading_space(text.substr(end));
    }
    pos = end;
  }
  kept.append(text.substr(pos));

  std::string_view result = pyfmt::strip(kept);
  if (ascii_lower(result.substr(0, USER_LABEL.size())) == USER_LABEL) {
    result = pyfmt::strip(result.substr(result.find(':') + 1));
  }
  if (result.empty()) return std::string(pyfmt::strip(text));
  return std::string(result);
}

std::optional<ChatMessage> item_to_chat_message(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto role_it = item.find("role");
  if (role_it == item.end() || !role_it->is_string()) return std::nullopt;
  const auto& role = role_it->get_ref<const std::string&>();
  if (role != "user" && role != "system" && role != "assistant") return std::nullopt;
  std::string text = extract_text(item.value("content", Json()));
  if (text.empty()) return std::nullopt;
  if (role == "user") text = strip_context_pack(text);
  const std::string_view trimmed = pyfmt::strip(text);
  if (trimmed.empty()) return std::nullopt;
  return ChatMessage{role, std::string(trimmed)};
}

std::vector<ChatMessage> items_to_chat_messages(const std::vector<Json>& items) {
  std::vector<ChatMessage> out;
  for (const auto& item : items) {
    if (auto message = item_to_chat_message(item)) out.push_back(std::move(*message));
  }
  return out;
}

std::string chat_title(std::string_view preview, std::string_view session_id) {
  std::string title = pyfmt::collapse_spaces(preview);
  if (title.empty()) return "Chat " + pyfmt::head(session_id, 8);
  if (pyfmt::codepoint_count(title) > TITLE_LIMIT) return pyfmt::head(title, TITLE_LIMIT) + "…";
  return title;
}

namespace {

Json column_value(const sqlite::Value& v) {
  if (v.is_null()) return nullptr;
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return v.as_double();
  return v.as_text();
}

}  // namespace

ConversationStoreError::ConversationStoreError(const std::filesystem::path& store_file,
                                               std::string_view failure)
    : std::runtime_error(store_file.string() + ": " + std::string(failure)) {}

namespace {

std::vector<ChatSessionRow> read_session_rows(const std::filesystem::path& store_file);

}  // namespace

std::vector<ChatSessionRow> list_session_rows(const std::filesystem::path& store_file) {
  std::error_code ec;
  if (!std::filesystem::exists(store_file, ec)) return {};
  try {
    return read_session_rows(store_file);
  } catch (const std::exception& e) {
    // SQLite's words ("file is not a database") do not say which file.
    throw ConversationStoreError(store_file, e.what());
  }
}

std::optional<std::string> conversation_store_problem(const std::filesystem::path& store_file) {
  std::error_code ec;
  if (!std::filesystem::exists(store_file, ec)) return std::nullopt;
  try {
    sqlite::Connection conn(store_file);
    conn.busy_timeout(5000);
    // Tables not made yet are made at first use.
    bool sessions = false;
    bool messages = false;
    for (const auto& row : conn.fetchall("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      const std::string name = row[0].as_text();
      sessions = sessions || name == "agent_sessions";
      messages = messages || name == "agent_messages";
    }
    // A file cut short loses its last pages first, where the newest rows are.
    if (sessions)
      conn.fetchone("SELECT session_id FROM agent_sessions ORDER BY rowid DESC LIMIT 1");
    if (messages)
      conn.fetchone("SELECT id, message_data FROM agent_messages ORDER BY id DESC LIMIT 1");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

namespace {

std::vector<ChatSessionRow> read_session_rows(const std::filesystem::path& store_file) {
  sqlite::Connection conn(store_file);
  conn.busy_timeout(5000);
  std::vector<ChatSessionRow> rows;
  for (const auto& chat :
       conn.fetchall("SELECT session_id, created_at, updated_at FROM agent_sessions "
                     "ORDER BY updated_at DESC")) {
    std::string id = chat["session_id"].as_text();
    if (id.starts_with(LOOP_CHAT_PREFIX)) continue;
    ChatSessionRow row;
    row.session_id = id;
    row.created_at = column_value(chat["created_at"]);
    row.updated_at = column_value(chat["updated_at"]);

    std::string preview;
    for (const auto& item : conn.fetchall("SELECT message_data FROM agent_messages WHERE "
                                          "session_id = ? ORDER BY id ASC LIMIT 40",
                                          {id})) {
      const auto parsed = pyfmt::parse_json_bounded(item["message_data"].as_text());
      if (!parsed) continue;
      const auto message = item_to_chat_message(*parsed);
      if (message && message->role == "user") {
        preview = message->text;
        break;
      }
    }
    const auto count =
        conn.fetchone("SELECT COUNT(*) AS c FROM agent_messages WHERE session_id = ?", {id});
    row.message_count = count ? (*count)["c"].as_int() : 0;
    row.title = chat_title(preview, id);
    row.preview = pyfmt::head(preview, PREVIEW_LIMIT);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

}  // namespace selvarin::agent
