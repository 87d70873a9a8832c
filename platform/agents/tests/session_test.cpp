// The conversation stores: the rows a turn leaves as the chat list reads them
// with its own SQL, the store operations, and compaction shortening what is
// sent while the stored history stays whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include <sqlite3.h>

#include "platform/agents/compaction_session.hpp"
#include "platform/agents/sqlite_session.hpp"
#include "platform/agents/tests/support.hpp"

namespace selvarin::agents {
namespace {

// Whether `text` has the shape of `pattern`, in which '#' stands for a digit.
bool has_shape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

using testing::AgentsTest;
using ::testing::ElementsAre;

// The chat list's reading of the store file: its own connection, its own SQL.
struct ChatListRow {
  std::string session_id, created_at, updated_at;
  std::vector<std::string> first_items;  // message_data, oldest first, at most 40
  int count = 0;
};

std::vector<ChatListRow> read_like_the_chat_list(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<ChatListRow> rows;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(
      db, "SELECT session_id, created_at, updated_at FROM agent_sessions ORDER BY updated_at DESC",
      -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    ChatListRow r;
    r.session_id = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    r.created_at = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    r.updated_at = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    rows.push_back(r);
  }
  sqlite3_finalize(s);
  for (ChatListRow& r : rows) {
    sqlite3_prepare_v2(
        db, "SELECT message_data FROM agent_messages WHERE session_id = ? ORDER BY id ASC LIMIT 40",
        -1, &s, nullptr);
    sqlite3_bind_text(s, 1, r.session_id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW)
      r.first_items.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db, "SELECT COUNT(*) AS c FROM agent_messages WHERE session_id = ?", -1, &s,
                       nullptr);
    sqlite3_bind_text(s, 1, r.session_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    r.count = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

// Lines that Python's json.dumps would not write the same way, as Python sees them.
std::string rows_python_would_write_differently(const std::vector<std::string>& rows,
                                                const std::filesystem::path& dir) {
  const auto file = dir / "rows.txt";
  {
    std::ofstream out(file);
    for (const auto& r : rows) out << r << "\n";
  }
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys\nfor l in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "  l=l.rstrip(\"\\n\")\n  if json.dumps(json.loads(l))!=l: print(l)' " +
      file.string();
  std::string diff;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) diff += buf;
  EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0);
  return diff;
}

class AgentSessionStore : public AgentsTest {
 protected:
  AgentSessionStore() {
    dir = std::filesystem::temp_directory_path() / ("agents_session_" + random_id());
    std::filesystem::create_directories(dir);
    path = (dir / "agent_sessions.db").string();
  }
  ~AgentSessionStore() override { std::filesystem::remove_all(dir); }

  AgentPtr weather_agent() {
    return make_agent(
        {.name = "Weather",
         .model = "gpt-4.1",
         .tools = {function_tool("get_weather", "Weather.", {param("city", ParamType::string)},
                                 [](RunContext&, const Json&) -> asio::awaitable<std::string> {
                                   co_return "18 C, sunny";
                                 })}});
  }

  void script_weather_turn() {
    fake.push_turn(turn(
        R"({"items":[{"function_call":{"name":"get_weather","call_id":"call_A","arguments":"{\"city\":\"Paris\"}"}}]})"));
    fake.push_turn(turn(R"({"items":[{"message":"It is 18 C and sunny in Paris."}]})"));
  }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(AgentSessionStore, ATurnLeavesRowsTheChatListReadsInOrder) {
  auto store = std::make_shared<SqliteSession>("chat_0123456789ab", path);
  script_weather_turn();
  EXPECT_EQ(
      run(runner.run(weather_agent(), "Weather in Paris, café?", RunContext{}, store)).final_output,
      "It is 18 C and sunny in Paris.");

  const auto rows = read_like_the_chat_list(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, "chat_0123456789ab");
  constexpr std::string_view stamp = "####-##-## ##:##:##";
  EXPECT_TRUE(has_shape(rows[0].created_at, stamp)) << rows[0].created_at;
  EXPECT_TRUE(has_shape(rows[0].updated_at, stamp)) << rows[0].updated_at;
  EXPECT_EQ(rows[0].count, 4);
  EXPECT_THAT(
      rows[0].first_items,
      ElementsAre(
          R"({"content": "Weather in Paris, caf\u00e9?", "role": "user"})",
          R"({"id": "fc_1_0", "type": "function_call", "status": "completed", "arguments": "{\"city\":\"Paris\"}", "call_id": "call_A", "name": "get_weather"})",
          R"({"call_id": "call_A", "output": "18 C, sunny", "type": "function_call_output"})",
          R"({"id": "msg_2_0", "type": "message", "status": "completed", "content": [{"type": "output_text", "annotations": [], "logprobs": [], "text": "It is 18 C and sunny in Paris."}], "role": "assistant"})"));
  EXPECT_EQ(rows_python_would_write_differently(rows[0].first_items, dir), "");

  // The next turn sends the stored history first, then the new input.
  fake.push_turn(turn(R"({"items":[{"message":"Still sunny."}]})"));
  run(runner.run(weather_agent(), "And now?", RunContext{}, store));
  const Json input = response_requests().back().json["input"];
  ASSERT_EQ(input.size(), 5u);
  EXPECT_EQ(input[0]["content"], "Weather in Paris, café?");
  EXPECT_EQ(input[4].dump(), R"({"content":"And now?","role":"user"})");
  EXPECT_EQ(read_like_the_chat_list(path)[0].count, 6);
}

TEST_F(AgentSessionStore, StoreOperationsKeepChatsApartAndSkipBrokenRows) {
  SqliteSession a("a", path);
  SqliteSession b("b", path);
  a.add({Json{{"n", 1}}, Json{{"n", 2}}});
  b.add({Json{{"n", 9}}});
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "INSERT INTO agent_messages (session_id, message_data) VALUES ('a', 'not json')",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  a.add({Json{{"n", 3}}});
  auto ns = [](const std::vector<Json>& items) {
    std::vector<int> out;
    for (const Json& i : items) out.push_back(i["n"].get<int>());
    return out;
  };
  EXPECT_THAT(ns(a.items()), ElementsAre(1, 2, 3));
  EXPECT_THAT(ns(a.items(2)), ElementsAre(2, 3));
  EXPECT_THAT(ns(a.items(3)), ElementsAre(1, 2, 3));  // the broken row does not count
  EXPECT_EQ(a.pop(), (Json{{"n", 3}}));
  EXPECT_EQ(a.pop(), (Json{{"n", 2}}));  // the broken row is dropped on the way
  EXPECT_THAT(ns(a.items()), ElementsAre(1));
  a.clear();
  EXPECT_TRUE(a.items().empty());
  EXPECT_EQ(a.pop(), std::nullopt);
  EXPECT_THAT(ns(b.items()), ElementsAre(9));
  const auto rows = read_like_the_chat_list(path);
  ASSERT_EQ(rows.size(), 1u);  // a's session row went with its messages
  EXPECT_EQ(rows[0].session_id, "b");
}

// The items of a store as "type/role".
std::vector<std::string> kinds_of(const std::vector<Json>& items) {
  std::vector<std::string> kinds;
  for (const Json& item : items)
    kinds.push_back(item.value("type", "?") + "/" + item.value("role", ""));
  return kinds;
}

TEST_F(AgentSessionStore, CompactionShortensWhatIsSentAndKeepsEveryStoredItem) {
  auto plain = std::make_shared<SqliteSession>("loop-7", path);
  auto store = std::make_shared<CompactionSession>(plain, client, "gpt-4.1", 2);
  script_weather_turn();
  const RunResult result =
      run(runner.run(weather_agent(), "Weather in Paris?", RunContext{}, store));

  // Due after the first step (2 candidates) but held while tool outputs came in.
  const auto compactions = fake.requests_to("/v1/responses/compact");
  ASSERT_EQ(compactions.size(), 1u);
  EXPECT_EQ(compactions[0].json["model"], "gpt-4.1");
  EXPECT_EQ(compactions[0].json["input"].size(), 4u);
  EXPECT_EQ(result.usage.requests, 3);  // two model calls and the compaction
  EXPECT_EQ(result.usage.output_tokens, 8 + 8 + 50);

  // What the user sees keeps every item; what the model is sent is short.
  EXPECT_THAT(kinds_of(plain->items()), ElementsAre("?/user", "function_call/",
                                                    "function_call_output/", "message/assistant"));
  EXPECT_EQ(run(store->get_items()), plain->items());
  EXPECT_THAT(kinds_of(run(store->model_items())), ElementsAre("message/user", "compaction/"));
  EXPECT_EQ(plain->items_for_model()[0]["content"][0]["text"], "Weather in Paris?");
  EXPECT_EQ(read_like_the_chat_list(path)[0].count, 4);

  fake.push_turn(turn(R"({"items":[{"message":"Short history now."}]})"));
  run(runner.run(weather_agent(), "Again?", RunContext{}, store));
  const Json input = response_requests().back().json["input"];
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[1]["type"], "compaction");
  EXPECT_EQ(input[2]["content"], "Again?");
  EXPECT_THAT(kinds_of(plain->items_for_model()),
              ElementsAre("message/user", "compaction/", "?/user", "message/assistant"));
  EXPECT_EQ(read_like_the_chat_list(path)[0].count, 6);
  // Only one compaction so far: the items it stands for no longer count.
  EXPECT_EQ(fake.requests_to("/v1/responses/compact").size(), 1u);
}

// A store file as the earlier writers left it (their schema, and history an
// earlier compaction already cut down) opens, shows every message and compacts;
// a compaction whose messages another writer removed stops standing for them.
TEST_F(AgentSessionStore, AnEarlierStoreFileOpensAndShowsEveryMessage) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, R"sql(
CREATE TABLE IF NOT EXISTS agent_sessions (
    session_id TEXT PRIMARY KEY,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS agent_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    message_data TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (session_id) REFERENCES agent_sessions (session_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_agent_messages_session_id ON agent_messages (session_id, id);
INSERT INTO agent_sessions (session_id) VALUES ('main');
INSERT INTO agent_messages (session_id, message_data) VALUES
  ('main', '{"content": "Buy EURUSD", "role": "user"}'),
  ('main', '{"id": "cmp_1", "type": "compaction", "encrypted_content": "x"}'),
  ('main', '{"id": "msg_1", "type": "message", "status": "completed", "content": [{"type": "output_text", "annotations": [], "logprobs": [], "text": "Bought."}], "role": "assistant"}');
)sql",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto plain = std::make_shared<SqliteSession>("main", path);
  EXPECT_THAT(kinds_of(plain->items()), ElementsAre("?/user", "compaction/", "message/assistant"));
  EXPECT_EQ(plain->items_for_model(), plain->items());

  auto store = std::make_shared<CompactionSession>(plain, client, "gpt-4.1", 100);
  run(store->compact());
  EXPECT_EQ(plain->items().size(), 3u);
  EXPECT_THAT(kinds_of(plain->items_for_model()), ElementsAre("message/user", "compaction/"));
  ASSERT_EQ(read_like_the_chat_list(path).size(), 1u);
  EXPECT_EQ(read_like_the_chat_list(path)[0].count, 3);

  // Another writer drops a covered message: the whole history is sent again.
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "DELETE FROM agent_messages WHERE message_data LIKE '%cmp_1%'", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
  }
  EXPECT_THAT(kinds_of(plain->items_for_model()), ElementsAre("?/user", "message/assistant"));
  plain->clear();
  EXPECT_TRUE(plain->items_for_model().empty());
}

TEST_F(AgentSessionStore, CompactionKeepsTheChatsRowAndGivesUpWhenTheChatChangesMeanwhile) {
  auto plain = std::make_shared<SqliteSession>("chat_c", path);
  auto store = std::make_shared<CompactionSession>(plain, client, "gpt-4.1", 100);
  const Json user = Json{{"content", "Weather?"}, {"role", "user"}};
  const Json said = Json::parse(
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Sunny."}]})");
  plain->add({user, said});
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "UPDATE agent_sessions SET created_at = '2020-01-01 00:00:00'", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
  }
  run(store->compact());
  EXPECT_EQ(plain->items(), (std::vector<Json>{user, said}));
  EXPECT_EQ(plain->items_for_model().size(), 2u);  // the user message and the compaction item
  EXPECT_EQ(plain->items_for_model()[1]["type"], "compaction");
  EXPECT_EQ(read_like_the_chat_list(path)[0].created_at, "2020-01-01 00:00:00");

  // Compactions during which the chat changes: a step stored, the chat cleared.
  const std::vector<std::function<void()>> changes = {
      [&] { plain->add({said}); },
      [&] { plain->clear(); },
  };
  for (const auto& change : changes) {
    const std::vector<Json> before = plain->items_for_model();
    const std::size_t sent = fake.requests_to("/v1/responses/compact").size();
    bool done = false;
    asio::co_spawn(io, store->compact(), [&](std::exception_ptr e, Usage) {
      EXPECT_FALSE(e);
      done = true;
    });
    while (fake.requests_to("/v1/responses/compact").size() == sent) io.run_one();
    ASSERT_FALSE(done);
    change();
    const std::vector<Json> changed = plain->items_for_model();
    while (!done) io.run_one();
    EXPECT_EQ(plain->items_for_model(), changed);
    EXPECT_NE(plain->items_for_model(), before);
  }
}

// A long chat: compaction alone keeps every user message, so past the bound the
// older ones go to it as earlier context (the newest first, within the
// budget) and what the model is sent stays short; the user's history keeps all.
TEST_F(AgentSessionStore, ALongChatSendsTheModelABoundedInput) {
  auto plain = std::make_shared<SqliteSession>("chat_long", path);
  std::vector<Json> history;
  for (int i = 0; i < 45; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    history.push_back(Json{{"role", "user"}, {"content", "u" + n}});
    history.push_back(Json{{"role", "assistant"}, {"content", "a" + n}});
  }
  plain->add(history);
  const CompactionBounds bounds{
      .keep_user_messages = 5, .fold_after_user_messages = 10, .folded_text_budget = 12};
  auto store = std::make_shared<CompactionSession>(plain, client, "gpt-4.1", 1000, bounds);
  run(store->after_step(false));

  const auto compactions = fake.requests_to("/v1/responses/compact");
  ASSERT_EQ(compactions.size(), 1u);
  const Json& input = compactions[0].json["input"];
  std::vector<std::string> users;
  std::vector<std::string> notes;
  for (const Json& item : input) {
    const std::string text = item["content"].get<std::string>();
    if (item["role"] == "user") users.push_back(text);
    if (item["role"] == "assistant" && !text.starts_with("a")) notes.push_back(text);
  }
  EXPECT_EQ(users, (std::vector<std::string>{"u40", "u41", "u42", "u43", "u44"}));
  // 12 code points hold the four newest older messages; 36 are left out.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "(36 earlier user messages left out)", "Earlier, the user wrote: u36",
                       "Earlier, the user wrote: u37", "Earlier, the user wrote: u38",
                       "Earlier, the user wrote: u39"}));
  EXPECT_EQ(input[0]["content"], "(36 earlier user messages left out)");
  EXPECT_EQ(input.size(), 1u + 4u + 5u + 45u);

  EXPECT_EQ(run(store->model_items()).size(), 6u);  // five user messages and the compaction
  EXPECT_EQ(plain->items().size(), 90u);
  EXPECT_EQ(run(store->get_items()).size(), 90u);

  // Below the bound again: one more message does not compact anew.
  plain->add({Json{{"role", "user"}, {"content", "u45"}}});
  run(store->after_step(false));
  EXPECT_EQ(fake.requests_to("/v1/responses/compact").size(), 1u);
}

// A long history stored while compaction was unavailable: its first compaction
// is handed the older turns' replies and tool steps too, the newest turn first
// within their budget, and a turn that does not fit is left out whole with
// every turn before it, so no call is ever sent without its output. An earlier
// compaction's item always goes along: it stands for everything before it.
TEST_F(AgentSessionStore, ALongUncompactedChatHandsItsCompactionABoundedInput) {
  auto plain = std::make_shared<SqliteSession>("chat_tools", path);
  std::vector<Json> history;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    history.push_back(Json{{"role", "user"}, {"content", "u" + n}});
    history.push_back(Json{{"type", "function_call"},
                           {"call_id", "call_" + n},
                           {"name", "get_quote"},
                           {"arguments", "{}"}});
    history.push_back(
        Json{{"type", "function_call_output"}, {"call_id", "call_" + n}, {"output", "1.0" + n}});
    history.push_back(Json{{"role", "assistant"}, {"content", "a" + n}});
  }
  // The budget holds the two newest older turns (25 and 26), and not a third.
  std::size_t two_turns = 0;
  for (std::size_t i = 4 * 25 + 1; i < 4 * 27; ++i)
    if (i % 4 != 0) two_turns += history[i].dump().size();
  const CompactionBounds bounds{.keep_user_messages = 3,
                                .fold_after_user_messages = 10,
                                .folded_text_budget = 1000,
                                .folded_items_budget = two_turns};
  auto store = std::make_shared<CompactionSession>(plain, client, "gpt-4.1", 1000, bounds);
  plain->add({Json{{"role", "user"}, {"content", "first"}},
              Json{{"role", "assistant"}, {"content", "hello"}}});
  run(store->compact());
  plain->add(history);
  run(store->after_step(false));

  const auto compactions = fake.requests_to("/v1/responses/compact");
  ASSERT_EQ(compactions.size(), 2u);
  const Json& input = compactions[1].json["input"];
  std::vector<std::string> calls;
  std::vector<std::string> outputs;
  std::size_t notes = 0;
  for (const Json& item : input) {
    if (item.value("type", "") == "function_call") calls.push_back(item["call_id"]);
    if (item.value("type", "") == "function_call_output") outputs.push_back(item["call_id"]);
    if (item.value("role", "") == "assistant" &&
        item["content"].get<std::string>().starts_with("Earlier, the user wrote: "))
      ++notes;
  }
  // The three kept turns and the two newest older ones, each call with its output.
  const std::vector<std::string> expected{"call_25", "call_26", "call_27", "call_28", "call_29"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(outputs, expected);
  EXPECT_EQ(notes, 28u);  // every older user message fits its own budget
  EXPECT_EQ(input[0]["content"], "(75 earlier replies and tool steps left out)");
  EXPECT_EQ(input[2]["type"], "compaction");  // after the note for "first"
  EXPECT_EQ(input.size(), 1u + 28u + 1u + 2u * 3u + 3u * 4u);
  // The stored history keeps every item.
  EXPECT_EQ(plain->items().size(), 122u);
}

TEST_F(AgentSessionStore, AFailedCompactionKeepsTheHistoryAndTheTurn) {
  auto plain = std::make_shared<SqliteSession>("chat_x", path);
  auto store = std::make_shared<CompactionSession>(plain, client, "gpt-4.1", 1);
  fake.fail_next("/v1/responses/compact",
                 turn(R"({"status":500,"error":{"message":"compaction down"}})"));
  fake.push_turn(turn(R"({"items":[{"message":"Hello."}]})"));
  EXPECT_EQ(run(runner.run(weather_agent(), "Hi", RunContext{}, store)).final_output, "Hello.");
  EXPECT_EQ(plain->items().size(), 2u);
  EXPECT_THROW(CompactionSession(plain, client, "claude-3"), std::invalid_argument);
  EXPECT_NO_THROW(CompactionSession(plain, client, "o4-mini"));
}

}  // namespace
}  // namespace selvarin::agents
