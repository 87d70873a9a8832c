/*
 * Reads the agent's stored conversations from a SQLite file as chat messages and paged chat lists.
 * Each stored item is JSON. `extract_text` flattens its content, `strip_context_pack` removes
 * context-pack blocks and a leading "user message:" label from user text, and
 * `item_to_chat_message` keeps user, system and assistant messages with text. Store readers treat
 * a missing file, or one without both tables, as empty. The public wrappers rethrow any other
 * error as ConversationStoreError naming the file. Sessions whose id starts with "loop-" are never
 * listed.
 */
#include "engine/agent/chat_history.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <system_error>

#include "engine/store/reader.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::agent {

namespace {

using text::ascii_lower;

// Matched against a lower-cased copy of the text, so the tags and label are found in any ASCII
// case.
constexpr std::string_view OPEN_TAG = "<context_pack>";
constexpr std::string_view CLOSE_TAG = "</context_pack>";
constexpr std::string_view USER_LABEL = "user message:";

// Length of the run of Python white space at the start of `s`. Multi-byte white
// space (U+00A0, U+2028, ...) counts like ASCII white space, as Python's \s does.
std::size_t leading_space(std::string_view s) {
  // Relies on `strip` returning a view into `s`. For example, " \nabc" gives 2, and a text of only
  // white space gives its whole length.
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
  // A non-text value is rendered with `pyfmt::str`, so a number 5 gives "5".
  auto it = part.find("text");
  if (it == part.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return pyfmt::str(*it);
}

}  // namespace

// A plain text is returned without trimming, while a list is trimmed after joining. For example,
// [{"type":"input_text","text":"hi"},"there",{"type":"image"}] gives "hi\nthere".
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
      // Empty pieces are skipped, so they add no blank lines between parts.
      if (piece.empty()) continue;
      if (!first) joined += '\n';
      joined += piece;
      first = false;
    }
    return std::string(pyfmt::strip(joined));
  }
  if (content.is_object()) {
    // `content` is read only when `text` yields "".
    std::string text = extract_text(content.value("text", Json()));
    if (!text.empty()) return text;
    return extract_text(content.value("content", Json()));
  }
  // Numbers and booleans come back as their text.
  return pyfmt::str(content);
}

std::string strip_context_pack(std::string_view text) {
  // A scan rather than a regular expression: a 1 MiB message must not cost a
  // backtracking engine's stack.
  const std::string lower = ascii_lower(text);
  // The lower-cased copy has the same length as `text`, so offsets found in it index `text`
  // directly.
  std::string kept;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = lower.find(OPEN_TAG, pos);
    if (open == std::string::npos) break;
    const std::size_t close = lower.find(CLOSE_TAG, open + OPEN_TAG.size());
    // An opening tag without a closing tag ends the scan, and the rest is kept as it is.
    if (close == std::string::npos) break;
    kept.append(text.substr(pos, open - pos));
    std::size_t end = close + CLOSE_TAG.size();
    // After the closing tag, white space is dropped, then an optional "user message:" label, then
    // more white space. For example, "<CONTEXT_PACK>x</context_pack>\n User message: hi" gives
    // "hi".
    end += leading_space(text.substr(end));
    if (std::string_view(lower).substr(end, USER_LABEL.size()) == USER_LABEL) {
      end += USER_LABEL.size();
      end += leading_space(text.substr(end));
    }
    pos = end;
  }
  kept.append(text.substr(pos));

  std::string_view result = pyfmt::strip(kept);
  // A leading label is dropped even when no pack preceded it. The colon found is the label's own
  // colon, since the label starts the text.
  if (ascii_lower(result.substr(0, USER_LABEL.size())) == USER_LABEL) {
    result = pyfmt::strip(result.substr(result.find(':') + 1));
  }
  // When stripping leaves nothing, the whole text is kept, trimmed, so the message is not lost.
  if (result.empty()) return std::string(pyfmt::strip(text));
  return std::string(result);
}

std::optional<ChatMessage> item_to_chat_message(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto role_it = item.find("role");
  if (role_it == item.end() || !role_it->is_string()) return std::nullopt;
  const auto& role = role_it->get_ref<const std::string&>();
  // Any other role, such as a tool item, is not a chat message.
  if (role != "user" && role != "system" && role != "assistant") return std::nullopt;
  std::string text = extract_text(item.value("content", Json()));
  if (text.empty()) return std::nullopt;
  // Only user text carries context packs. It is trimmed again because stripping can leave spaces.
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
  // An empty preview gives "Chat " followed by the first 8 code points of the session id.
  if (title.empty()) return "Chat " + pyfmt::head(session_id, 8);
  // A longer title keeps TITLE_LIMIT code points, then adds the ellipsis.
  if (pyfmt::codepoint_count(title) > TITLE_LIMIT) return pyfmt::head(title, TITLE_LIMIT) + "…";
  return title;
}

namespace {

// Integers, reals and null map to their JSON types, and any other column is read as text.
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

// Gives the first error met while opening the file and reading its newest rows. A missing file, or
// one without the tables, is not a problem.
std::optional<std::string> conversation_store_problem(const std::filesystem::path& store_file) {
  std::error_code ec;
  // An error from `exists` leaves it false, so the file counts as missing.
  if (!std::filesystem::exists(store_file, ec)) return std::nullopt;
  try {
    sqlite::Connection conn(store_file);
    conn.busy_timeout(kBusyTimeoutMs);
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

// SQLite's words ("file is not a database") do not say which file.
template <class Read>
auto naming_the_store(const std::filesystem::path& store_file, Read read) {
  // An error that already names the file is rethrown unchanged, so the path is not added twice.
  try {
    return read();
  } catch (const ConversationStoreError&) {
    throw;
  } catch (const std::exception& e) {
    throw ConversationStoreError(store_file, e.what());
  }
}

// The store opened for a listing; none while the file is not made yet, which
// lists nothing.
std::unique_ptr<sqlite::Connection> open_for_reading(const std::filesystem::path& store_file) {
  std::error_code ec;
  if (!std::filesystem::exists(store_file, ec)) return nullptr;
  // The file must hold both tables, or nothing is returned and nothing is listed.
  std::unique_ptr<sqlite::Connection> conn = open_reader(store_file);
  // A file that exists without the store's tables (created and not yet
  // written) lists nothing.
  if (!conn->fetchone("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                      "'agent_messages'") ||
      !conn->fetchone("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                      "'agent_sessions'"))
    return nullptr;
  return conn;
}

// Every listed chat with its count and order key, newest first. The key is the
// newest item's id; a chat without items (which only another writer leaves)
// sorts after all others by its row, so that the keys stay distinct.
constexpr std::string_view LIST_SQL =
    "SELECT s.session_id, s.created_at, s.updated_at, COUNT(m.id) AS message_count, "
    "CASE WHEN COUNT(m.id) > 0 THEN MAX(m.id) ELSE -s.rowid END AS position, "
    "COUNT(*) OVER () AS listed "
    "FROM agent_sessions s LEFT JOIN agent_messages m ON m.session_id = s.session_id "
    "WHERE s.session_id NOT GLOB 'loop-*' "
    "GROUP BY s.session_id ORDER BY position DESC";

// Only the first 40 items are looked at. A chat whose first user message comes later gets an empty
// preview, and so a "Chat …" title.
std::string first_user_text(sqlite::Connection& conn, const std::string& chat_id) {
  for (const auto& item : conn.fetchall("SELECT message_data FROM agent_messages WHERE "
                                        "session_id = ? ORDER BY id ASC LIMIT 40",
                                        {chat_id})) {
    const auto parsed = pyfmt::parse_json_bounded(item["message_data"].as_text());
    if (!parsed) continue;
    const auto message = item_to_chat_message(*parsed);
    if (message && message->role == "user") return message->text;
  }
  return {};
}

ChatListPage read_session_page(const std::filesystem::path& store_file, const PageRequest& page) {
  ChatListPage out;
  std::unique_ptr<sqlite::Connection> conn = open_for_reading(store_file);
  if (!conn) return out;
  std::vector<std::pair<ChatSessionRow, std::int64_t>> chosen;
  {
    // The window count sees every group, before the cursor's filter.
    std::string sql = "SELECT * FROM (" + std::string(LIST_SQL) + ")";
    // `position` is the order key of the previous page's last row, so this continues below it.
    if (page.cursor) sql += " WHERE position < ?";
    sql += " ORDER BY position DESC LIMIT ?";
    sqlite::Params params;
    if (page.cursor) params.emplace_back(*page.cursor);
    // One extra row is fetched to learn whether a further page exists. A negative limit is passed
    // through, and SQLite reads that as no limit.
    params.emplace_back(page.limit < 0 ? page.limit : page.limit + 1);
    auto st = conn->prepare(sql);
    st->bind_all(params);
    while (st->step()) {
      // Each row carries the same window count, taken over every chat before the cursor filter.
      out.total = st->column_int(5);
      // On the extra row, the cursor becomes the last kept row's key. For example, with limit 20
      // and 21 rows, 20 are kept and the next call asks for positions below the 20th. A limit of 0
      // keeps no row and sets no cursor.
      if (page.limit >= 0 && static_cast<std::int64_t>(chosen.size()) == page.limit) {
        if (!chosen.empty()) out.next_cursor = chosen.back().second;
        break;
      }
      ChatSessionRow row;
      row.session_id = st->column_text(0);
      row.created_at = column_value(st->column(1));
      row.updated_at = column_value(st->column(2));
      row.message_count = st->column_int(3);
      chosen.emplace_back(std::move(row), st->column_int(4));
    }
  }
  // Past the end, no row brings the window count, so the total is counted directly.
  if (page.cursor && chosen.empty()) {
    // Past the last page: the total still counts every chat.
    const auto all =
        conn->fetchone("SELECT COUNT(*) FROM agent_sessions WHERE session_id NOT GLOB 'loop-*'");
    out.total = all ? (*all)[0].as_int() : 0;
  }
  for (auto& [row, position] : chosen) {
    // Titles and previews are read per kept row, one query each, after the listing statement is
    // done.
    const std::string preview = first_user_text(*conn, row.session_id);
    row.title = chat_title(preview, row.session_id);
    // Cut without an ellipsis, unlike the title.
    row.preview = pyfmt::head(preview, PREVIEW_LIMIT);
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> read_session_ids(const std::filesystem::path& store_file) {
  std::vector<std::string> ids;
  std::unique_ptr<sqlite::Connection> conn = open_for_reading(store_file);
  if (!conn) return ids;
  // No ORDER BY is given, so the ids come in whatever order SQLite returns them.
  for (const auto& row :
       conn->fetchall("SELECT session_id FROM agent_sessions WHERE session_id NOT GLOB 'loop-*'"))
    ids.push_back(row[0].as_text());
  return ids;
}

ChatHistoryPage read_history(const std::filesystem::path& store_file, const std::string& chat_id,
                             const PageRequest& page) {
  ChatHistoryPage out;
  std::unique_ptr<sqlite::Connection> conn = open_for_reading(store_file);
  if (!conn) return out;
  // Every item is read to count the messages; only the page is kept.
  std::vector<std::pair<std::int64_t, ChatMessage>> messages;
  {
    auto st = conn->prepare(
        "SELECT id, message_data FROM agent_messages WHERE session_id = ? ORDER BY id ASC");
    st->bind(1, chat_id);
    while (st->step()) {
      // Items that do not parse or are not chat messages are skipped, so the total counts chat
      // messages only.
      const auto parsed = pyfmt::parse_json_bounded(st->column_text(1));
      if (!parsed) continue;
      if (auto message = item_to_chat_message(*parsed))
        messages.emplace_back(st->column_int(0), std::move(*message));
    }
  }
  out.total = static_cast<std::int64_t>(messages.size());
  auto end = messages.end();
  if (page.cursor) {
    // The cursor is an item id, and the page ends before the first message whose id is not below
    // it.
    end = std::lower_bound(messages.begin(), messages.end(), *page.cursor,
                           [](const auto& m, std::int64_t id) { return m.first < id; });
  }
  auto begin = messages.begin();
  // The last `limit` messages before the end are kept. For example, with ids 1 to 10 and limit 3,
  // the page holds 8, 9, 10 with cursor 8, and the next page holds 5, 6, 7.
  if (page.limit >= 0 && end - begin > page.limit) begin = end - page.limit;
  // No cursor is set once the page reaches the first message.
  if (begin != messages.begin()) out.next_cursor = begin->first;
  for (auto it = begin; it != end; ++it) out.messages.push_back(std::move(it->second));
  return out;
}

}  // namespace

ChatListPage list_session_page(const std::filesystem::path& store_file, const PageRequest& page) {
  return naming_the_store(store_file, [&] { return read_session_page(store_file, page); });
}

std::vector<ChatSessionRow> list_session_rows(const std::filesystem::path& store_file) {
  // A default-built request, and only its rows are returned.
  return list_session_page(store_file, PageRequest{}).rows;
}

std::vector<std::string> list_session_ids(const std::filesystem::path& store_file) {
  return naming_the_store(store_file, [&] { return read_session_ids(store_file); });
}

ChatHistoryPage read_history_page(const std::filesystem::path& store_file,
                                  const std::string& chat_id, const PageRequest& page) {
  return naming_the_store(store_file, [&] { return read_history(store_file, chat_id, page); });
}

}  // namespace selvarin::agent
