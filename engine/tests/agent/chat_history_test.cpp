// Chat messages from stored items, and the chat list read from the store's tables.
#include "engine/agent/chat_history.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/agents/sqlite_session.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace selvarin::agent {
namespace {

namespace fs = std::filesystem;

// Tags match without regard to case, and every closed block is removed, with the spaces around it
// shrinking to one. A leading "User message:" (in any case, with any whitespace after it) is
// dropped, and the result is trimmed.
TEST(ChatHistory, StripContextPack) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<context_pack>\n## Runtime\nequity 1000\n</context_pack>\n\nUser message: Buy EURUSD?",
       "Buy EURUSD?"},
      {"<CONTEXT_PACK>a</Context_Pack>  user MESSAGE:\n  hi there", "hi there"},
      {"a <context_pack>x</context_pack> b <context_pack>y\nz</context_pack>c", "a b c"},
      // The nearest closing tag ends the block, whatever opens inside it.
      {"<context_pack>1<context_pack>2</context_pack>rest</context_pack>", "rest</context_pack>"},
      // Nothing left after stripping: the whole text, trimmed.
      {"  <context_pack>only context</context_pack>  ",
       "<context_pack>only context</context_pack>"},
      {"User message:   hello", "hello"},
      {"<context_pack>never closed  ", "<context_pack>never closed"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_context_pack(c.in), c.out);
  }
}

// A plain string comes back untouched, not even trimmed. In an array, strings and parts carrying
// text (output_text, refusal, text) are joined with newlines, and the whole result is trimmed.
// Parts without text, images, numbers and empty strings are skipped. In an object a non-empty
// "text" wins, otherwise its "content" is read. Null gives "", 5 gives "5" and true gives "True".
TEST(ChatHistory, ExtractText) {
  using J = Json;
  EXPECT_EQ(extract_text(J()), "");
  EXPECT_EQ(extract_text(J("  as is  ")), "  as is  ");
  EXPECT_EQ(extract_text(J::parse(R"([" one ", {"type": "output_text", "text": "two"},
      {"type": "input_text"}, {"type": "refusal", "text": "three"}, {"type": "image"}, 7, ""])")),
            "one \ntwo\nthree");
  EXPECT_EQ(extract_text(J::parse(R"({"text": "", "content": [{"type": "text", "text": "x"}]})")),
            "x");
  EXPECT_EQ(extract_text(J::parse(R"({"text": "t", "content": "c"})")), "t");
  EXPECT_EQ(extract_text(J(5)), "5");
  EXPECT_EQ(extract_text(J(true)), "True");
}

// Only user, assistant and system roles with non-blank text become messages. Tool calls, their
// outputs, reasoning, role "tool", whitespace-only content and values that are not objects are
// dropped. User text loses its context pack, and assistant text is trimmed.
TEST(ChatHistory, ItemsToChatMessages) {
  const std::vector<Json> items = {
      Json::parse(
          R"({"content": "<context_pack>c</context_pack> User message: Hi", "role": "user"})"),
      Json::parse(R"({"type": "function_call", "name": "get_account", "arguments": "{}"})"),
      Json::parse(R"({"type": "function_call_output", "call_id": "c", "output": "{}"})"),
      Json::parse(R"({"type": "reasoning", "summary": []})"),
      Json::parse(R"({"id": "m", "type": "message", "role": "assistant",
                      "content": [{"type": "output_text", "text": " Hello! "}]})"),
      Json::parse(R"({"role": "assistant", "content": "   "})"),
      Json::parse(R"({"role": "tool", "content": "x"})"),
      Json::parse(R"({"role": "system", "content": "Be brief."})"),
      Json("not an object"),
  };
  const std::vector<ChatMessage> expected = {
      {"user", "Hi"}, {"assistant", "Hello!"}, {"system", "Be brief."}};
  EXPECT_EQ(items_to_chat_messages(items), expected);
}

// Titles hold at most 48 code points. Exactly 48 pass unchanged, and 49 become the first 48 plus
// "…".
TEST(ChatHistory, Titles) {
  const std::string a48(48, 'a');
  EXPECT_EQ(chat_title(a48, "chat_0123456789ab"), a48);
  EXPECT_EQ(chat_title(a48 + "b", "chat_0123456789ab"), a48 + "…");
  // Code points, not bytes.
  std::string e49;
  // Each "é" takes two bytes, so 49 of them are 98 bytes, and substr(0, 96) is exactly the first
  // 48 characters.
  for (int i = 0; i < 49; ++i) e49 += "é";
  EXPECT_EQ(chat_title(e49, "x"), e49.substr(0, 96) + "…");
  // Runs of spaces, newlines and tabs fold to single spaces, and the ends are trimmed.
  EXPECT_EQ(chat_title("  buy\n\n EURUSD\t now ", "x"), "buy EURUSD now");
  // Blank text falls back to "Chat " plus at most the first 8 characters of the id:
  // "chat_0123456789ab" gives "chat_012", while "main" is used whole.
  EXPECT_EQ(chat_title(" \n ", "chat_0123456789ab"), "Chat chat_012");
  EXPECT_EQ(chat_title("", "main"), "Chat main");
}

// Each test gets its own directory under the system temp path, named with a random number and
// removed in the destructor. file_ is only a path; the store file appears when add first writes to
// it.
class ChatListTest : public ::testing::Test {
 protected:
  ChatListTest() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("selvarin-chatlist-" + std::to_string(rd()));
    fs::create_directories(dir_);
    file_ = dir_ / AGENT_SESSIONS_FILE;
  }
  ~ChatListTest() override { fs::remove_all(dir_); }

  // Each call opens its own session on the store file, as a separate writer would, and adds the
  // items there.
  void add(const std::string& chat, const std::vector<Json>& items) {
    agents::SqliteSession(chat, file_.string()).add(items);
  }
  void set_updated(const std::string& chat, const std::string& at) {
    // Rewrites updated_at directly, so a test can give stamps that disagree with the order in
    // which chats were written.
    sqlite::Connection(file_).execute(
        "UPDATE agent_sessions SET updated_at = ? WHERE session_id = ?", {at, chat});
  }

  fs::path dir_;
  fs::path file_;
};

// Listing a store that does not exist returns no rows and must not create the file as a side
// effect.
TEST_F(ChatListTest, NoStoreFileListsNothing) {
  EXPECT_TRUE(list_session_rows(file_).empty());
  EXPECT_FALSE(fs::exists(file_));
}

// Four chats are written but only three are listed, because "loop-" chats are left out.
// message_count counts every stored item, the broken one included, which gives "main" 3. The title
// is folded to one line while the preview keeps inner newlines. A chat with no user message gets
// the fallback title and an empty preview. A long user message is stripped of its context pack,
// gives a 48-character title plus "…", and gives a 160-character preview with no ellipsis.
TEST_F(ChatListTest, RowsTitlesPreviewsAndCounts) {
  const std::string long_text = std::string(170, 'x');
  add("chat_aaaaaaaaaaaa",
      {Json{{"content", "<context_pack>ctx</context_pack>\nUser message: " + long_text},
            {"role", "user"}},
       Json::parse(R"({"role": "assistant", "content": "ok"})")});
  add("chat_bbbbbbbbbbbb", {Json::parse(R"({"role": "assistant", "content": "only me"})")});
  add("loop-42", {Json::parse(R"({"role": "user", "content": "tick"})")});
  add("main", {Json::parse(R"({"role": "assistant", "content": "first"})")});
  // An item that is not JSON is passed over for the preview but counted.
  sqlite::Connection(file_).execute(
      "INSERT INTO agent_messages (session_id, message_data) VALUES ('main', '{broken')");
  add("main", {Json::parse(R"({"role": "user", "content": "  Second\nline  "})")});
  set_updated("chat_aaaaaaaaaaaa", "2026-01-02 00:00:00");
  set_updated("chat_bbbbbbbbbbbb", "2026-01-03 00:00:00");
  set_updated("loop-42", "2026-01-04 00:00:00");
  set_updated("main", "2026-01-01 00:00:00");

  // The stamps pass through as written, but the order is that of the writes:
  // "main" was written last although its stamp (a clock that stepped back)
  // says it is the oldest.
  const auto rows = list_session_rows(file_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].session_id, "main");
  EXPECT_EQ(rows[0].message_count, 3);
  EXPECT_EQ(rows[0].title, "Second line");
  EXPECT_EQ(rows[0].preview, "Second\nline");
  EXPECT_EQ(rows[0].updated_at, "2026-01-01 00:00:00");

  EXPECT_EQ(rows[1].session_id, "chat_bbbbbbbbbbbb");
  EXPECT_EQ(rows[1].title, "Chat chat_bbb");
  EXPECT_EQ(rows[1].preview, "");
  EXPECT_EQ(rows[1].updated_at, "2026-01-03 00:00:00");

  EXPECT_EQ(rows[2].session_id, "chat_aaaaaaaaaaaa");
  EXPECT_EQ(rows[2].title, std::string(48, 'x') + "…");
  EXPECT_EQ(rows[2].preview, std::string(160, 'x'));
  EXPECT_EQ(rows[2].message_count, 2);

  // list_session_ids leaves out the "loop-" chat as well.
  EXPECT_EQ(list_session_ids(file_).size(), 3u);
}

// Pages follow each other without a gap or a repeat; the total counts every
// listed chat, on every page and past the last.
TEST_F(ChatListTest, ChatsComeInPagesNewestFirst) {
  // Chats c0 to c4 are written in order, so newest first would be c4 to c0 until c1 gets its
  // second message below.
  for (int i = 0; i < 5; ++i)
    add("c" + std::to_string(i), {Json{{"role", "user"}, {"content", "m" + std::to_string(i)}}});
  // The "loop-" chat is counted in neither the rows nor the total, which stays 5 on every page.
  add("loop-1", {Json{{"role", "user"}, {"content", "tick"}}});
  // A new message moves its chat first.
  add("c1", {Json{{"role", "assistant"}, {"content", "again"}}});

  std::vector<std::string> seen;
  // The first request has no cursor and a limit of 2. Five chats then come as pages of 2, 2 and 1,
  // and only the last page has no next_cursor.
  PageRequest page{std::nullopt, 2};
  std::vector<std::size_t> sizes;
  while (true) {
    const ChatListPage got = list_session_page(file_, page);
    EXPECT_EQ(got.total, 5);
    sizes.push_back(got.rows.size());
    for (const auto& row : got.rows) seen.push_back(row.session_id);
    if (!got.next_cursor) break;
    page.cursor = got.next_cursor;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"c1", "c4", "c3", "c2", "c0"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  // A cursor of 0 returns no rows, but the total still counts all five chats.
  const ChatListPage past = list_session_page(file_, PageRequest{0, 2});
  EXPECT_TRUE(past.rows.empty());
  EXPECT_EQ(past.total, 5);
  // A limit of 0 gives an empty page.
  EXPECT_TRUE(list_session_page(file_, PageRequest{std::nullopt, 0}).rows.empty());
}

// A history page is the latest messages before the cursor, oldest first;
// items that are no message neither count nor fill a page.
TEST_F(ChatListTest, HistoryComesInPagesLatestFirst) {
  // The function_call item sits between messages but neither counts nor fills a page, so the total
  // is 4.
  add("main", {Json{{"role", "user"}, {"content", "one"}},
               Json::parse(R"({"type": "function_call", "name": "t", "call_id": "c"})"),
               Json{{"role", "assistant"}, {"content", "two"}},
               Json{{"role", "user"}, {"content", "three"}},
               Json{{"role", "assistant"}, {"content", "four"}}});
  add("other", {Json{{"role", "user"}, {"content", "elsewhere"}}});
  const auto texts = [](const ChatHistoryPage& page) {
    std::vector<std::string> out;
    for (const auto& m : page.messages) out.push_back(m.text);
    return out;
  };
  const ChatHistoryPage all = read_history_page(file_, "main", PageRequest{});
  EXPECT_EQ(texts(all), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(all.total, 4);
  EXPECT_FALSE(all.next_cursor);

  // With a limit of 3 and no cursor, the page holds the three latest messages, oldest first, plus
  // a cursor. Following that cursor gives only "one" and no further cursor.
  const ChatHistoryPage latest = read_history_page(file_, "main", PageRequest{std::nullopt, 3});
  EXPECT_EQ(texts(latest), (std::vector<std::string>{"two", "three", "four"}));
  EXPECT_EQ(latest.total, 4);
  ASSERT_TRUE(latest.next_cursor);
  const ChatHistoryPage earlier =
      read_history_page(file_, "main", PageRequest{latest.next_cursor, 3});
  EXPECT_EQ(texts(earlier), (std::vector<std::string>{"one"}));
  EXPECT_FALSE(earlier.next_cursor);

  // An unknown chat and a store file that does not exist both give a total of 0 rather than an
  // error.
  EXPECT_EQ(read_history_page(file_, "nobody", PageRequest{}).total, 0);
  EXPECT_EQ(read_history_page(dir_ / "missing.db", "main", PageRequest{}).total, 0);
}

}  // namespace
}  // namespace selvarin::agent
