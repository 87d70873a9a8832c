// The conversation store on SQLite, on the tables the chat list reads with its
// own SQL:
//
//   agent_sessions (session_id TEXT PRIMARY KEY, created_at, updated_at)
//   agent_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT,
//                   message_data TEXT, created_at)
//
// and one table of its own, which readers of the two above may ignore:
//
//   agent_compactions (session_id TEXT PRIMARY KEY, upto_id INTEGER,
//                      covered INTEGER, items TEXT, created_at)
//
// A compaction row says that its `items` (a JSON array) stand, in what a run
// sends, for the chat's messages up to `upto_id`; it holds while the chat
// still has exactly `covered` messages up to that id, so removing or
// rewriting them (by this or any other writer of the file) voids it. Messages
// are never deleted to compact, so a file without the table, or one read by a
// writer that does not know it, still shows every message.
//
// One row per item, its JSON written as Python's json.dumps writes it. Time
// stamps are SQLite's CURRENT_TIMESTAMP (UTC "YYYY-MM-DD HH:MM:SS"). Each
// connection is in WAL mode with a busy time-out, so the chat list's readers and
// several chats' stores share one file. Calls run inline on the caller's
// thread; a failing statement throws std::runtime_error.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/agents/session.hpp"
#include "platform/sqlite/wal_checkpointer.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace selvarin::agents {

// One open connection to a store file (created with its tables), with its
// prepared statements. Sessions of several chats may share it, so a turn
// neither opens the file anew nor checkpoints it on closing; they must then
// all run on one thread. No statement awaits inside a transaction, so sessions
// sharing a connection never see each other's half-done writes.
class SqliteStore {
 public:
  explicit SqliteStore(const std::string& path);
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  sqlite3* db() const { return db_; }
  // The statement for `sql`, prepared on first use; keyed by the text's
  // address, so pass string literals.
  sqlite3_stmt* statement(const char* sql);

 private:
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;
  // Stopped after the connection has closed; none for a store in memory.
  std::unique_ptr<sqlite::WalCheckpointer> checkpoints_;
};

class SqliteSession final : public Session {
 public:
  // Opens (creating file and tables) the store at `path`, or a private
  // in-memory store for ":memory:".
  explicit SqliteSession(std::string session_id, const std::string& path = ":memory:");
  // The session on a connection that others may share.
  SqliteSession(std::string session_id, std::shared_ptr<SqliteStore> store);
  ~SqliteSession() override;
  SqliteSession(const SqliteSession&) = delete;
  SqliteSession& operator=(const SqliteSession&) = delete;

  const std::string& session_id() const override { return session_id_; }
  asio::awaitable<std::vector<Json>> get_items(
      std::optional<std::size_t> limit = std::nullopt) override;
  asio::awaitable<void> add_items(std::vector<Json> items) override;
  asio::awaitable<std::optional<Json>> pop_item() override;
  asio::awaitable<void> clear_session() override;
  asio::awaitable<std::vector<Json>> model_items() override;
  asio::awaitable<StoredItems> read_for_compaction() override;
  asio::awaitable<bool> compact_items(std::vector<Json> items, std::string mark) override;

  // The same, without awaiting. Rows whose JSON does not parse are skipped
  // (and do not count toward `limit`); `limit` gives the latest rows, oldest
  // first.
  std::vector<Json> items(std::optional<std::size_t> limit = std::nullopt) const;
  void add(const std::vector<Json>& items);
  std::optional<Json> pop();
  void clear();
  // The stored items with those the session's compaction stands for replaced
  // by its items (all stored items when it has none that holds).
  std::vector<Json> items_for_model() const;
  // The mark is the session's newest row id and row count; compacting leaves
  // every message and the session row (and its created_at) as they are.
  std::string mark() const;
  bool compact(const std::vector<Json>& items, const std::string& mark);

 private:
  std::string session_id_;
  std::shared_ptr<SqliteStore> store_;
};

}  // namespace selvarin::agents
