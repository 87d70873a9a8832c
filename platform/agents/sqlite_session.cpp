/*
 * Keeps an agent conversation in SQLite, one JSON row per item in agent_messages under its
 * session, plus an optional agent_compactions row that replaces a prefix of those rows in what is
 * sent to the model. SqliteStore owns the connection, sets WAL mode and the schema, and caches
 * prepared statements by the address of their SQL text. Statement borrows one cached statement per
 * use and resets it on scope exit. Transaction wraps a group of writes in BEGIN IMMEDIATE and
 * rolls back unless committed. SqliteSession runs every call synchronously on the store, its
 * awaitable methods only wrap those calls, and compact() succeeds only while the mark read earlier
 * by mark() still matches the table.
 */
#include "platform/agents/sqlite_session.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <sqlite3.h>

#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::agents {
namespace {

// The schema runs as one script through exec, because a single prepared statement takes only one
// statement; IF NOT EXISTS lets every open run it on an existing file. The (session_id, id) index
// serves the per-session reads ordered by id.
constexpr const char* kSchema = R"sql(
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
CREATE TABLE IF NOT EXISTS agent_compactions (
    session_id TEXT PRIMARY KEY,
    upto_id INTEGER NOT NULL,
    covered INTEGER NOT NULL,
    items TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// A null handle means SQLite could not allocate a connection at all, so there is no handle to read
// a message from.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("conversation store: " + what + ": " +
                           (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// Used for SQL that may hold several statements, as kSchema does; the message sqlite3_exec
// allocates is copied before it is freed, then thrown.
void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("conversation store: " + text);
  }
}

// A cached statement of the store, reset and unbound when done with, so the
// next user finds it fresh.
class Statement {
 public:
  // Borrows the store's cached statement; it is never finalized here, only returned to a clean
  // state by the destructor.
  Statement(SqliteStore& store, const char* sql) : db_(store.db()), stmt_(store.statement(sql)) {}
  // Runs on every exit, including a throw, so the next Statement on the same SQL never finds it
  // mid-step or holding old bindings.
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the step; the
    // explicit size keeps embedded zero bytes.
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
      fail(db_, "bind");
  }
  void bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  }
  // True while there is a row.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as SQLITE_BUSY once the busy time-out has run out, throws.
    fail(db_, "step");
  }
  // Steps until SQLITE_DONE for statements whose rows are not read, so a write has finished before
  // the destructor resets it.
  void run() {
    while (step()) {
    }
  }
  std::string text(int column) const {
    // A NULL column gives an empty string; the length is read after the text call, so zero bytes
    // inside the value are kept.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p != nullptr
               ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Gives no value for text that does not parse; every caller skips such a row instead of failing.
std::optional<Json> parse_item(const std::string& text) {
  return pyfmt::parse_json_bounded(text);
}

// Rolls back unless committed, so a failed write leaves nothing half done.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at BEGIN, so a writer on another connection cannot slip in
  // between this transaction's reads and writes; waiting for the lock falls under the busy
  // time-out.
  explicit Transaction(SqliteStore& store) : store_(store) {
    Statement(store_, "BEGIN IMMEDIATE").run();
  }
  ~Transaction() {
    // Rollback errors are ignored because a destructor must not throw; if COMMIT threw, done_ is
    // still false and this rolls back.
    if (!done_) sqlite3_exec(store_.db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    Statement(store_, "COMMIT").run();
    done_ = true;
  }

 private:
  SqliteStore& store_;
  bool done_ = false;
};

// Appends `items` to the session's messages and touches its row, inside the
// caller's transaction.
void append_items(SqliteStore& db, const std::string& session_id, const std::vector<Json>& items) {
  {
    // OR IGNORE creates the session row on its first add and leaves an existing row, and its
    // created_at, as it is.
    Statement session(db, "INSERT OR IGNORE INTO agent_sessions (session_id) VALUES (?)");
    session.bind(1, session_id);
    session.run();
  }
  for (const Json& item : items) {
    // One row per item, inserted in order, so the rising ids give back the items' order when read
    // by id.
    Statement insert(db, "INSERT INTO agent_messages (session_id, message_data) VALUES (?, ?)");
    insert.bind(1, session_id);
    insert.bind(2, pyfmt::dumps(item));
    insert.run();
  }
  {
    // Runs on every add, so updated_at moves even when the session row already existed.
    Statement touch(
        db, "UPDATE agent_sessions SET updated_at = CURRENT_TIMESTAMP WHERE session_id = ?");
    touch.bind(1, session_id);
    touch.run();
  }
}

}  // namespace

SqliteStore::SqliteStore(const std::string& path) {
  // A failed open may still return a handle that holds the error, so the message is read from it
  // before it is closed.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    const std::string what = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("conversation store: cannot open " + path + ": " + what);
  }
  try {
    // The chat list opens its own connection to the same file.
    sqlite3_busy_timeout(db_, 5000);
    // WAL lets readers on other connections go on while this one writes.
    exec(db_, "PRAGMA journal_mode=WAL");
    // A run adds its items one step at a time, several commits per chat turn,
    // each of which waited for the disk while the whole engine's loop waited
    // with it. In WAL mode NORMAL syncs at checkpoints only, as the
    // application database does: an engine crash loses no commit, a power cut
    // at most the last ones before a checkpoint.
    exec(db_, "PRAGMA synchronous=NORMAL");
    exec(db_, kSchema);
    // Its commits run on the engine's loop; its checkpoints wait for the disk.
    if (path != ":memory:") {
      // Only a file has a WAL to checkpoint, so ":memory:" gets no checkpointer.
      checkpoints_ = std::make_unique<sqlite::WalCheckpointer>(path);
      checkpoints_->attach(db_);
    }
  } catch (...) {
    // A constructor that throws does not run the destructor, so the connection opened above is
    // closed here before the exception goes on.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteStore::~SqliteStore() {
  // Cached statements are finalized first, since sqlite3_close refuses a connection that still has
  // unfinalized statements; checkpoints_ is destroyed after this body, after the close.
  for (const auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

sqlite3_stmt* SqliteStore::statement(const char* sql) {
  // Looked up by pointer, not content: the same literal gets the same statement each time, while
  // equal text at another address is prepared again.
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  // PERSISTENT tells SQLite the statement will be kept and reused many times.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
    fail(db_, "prepare");
  statements_.emplace(sql, stmt);
  return stmt;
}

// Delegates with a store made for this session alone, which no other session shares.
SqliteSession::SqliteSession(std::string session_id, const std::string& path)
    : SqliteSession(std::move(session_id), std::make_shared<SqliteStore>(path)) {}

SqliteSession::SqliteSession(std::string session_id, std::shared_ptr<SqliteStore> store)
    : session_id_(std::move(session_id)), store_(std::move(store)) {
  // A null store is refused here, so every later call can use store_ without checking.
  if (!store_) throw std::invalid_argument("conversation store: no connection");
}

SqliteSession::~SqliteSession() = default;

std::vector<Json> SqliteSession::items(std::optional<std::size_t> limit) const {
  std::vector<Json> out;
  // Without a limit every row is read oldest first.
  if (!limit) {
    Statement select(
        *store_, "SELECT message_data FROM agent_messages WHERE session_id = ? ORDER BY id ASC");
    select.bind(1, session_id_);
    while (select.step())
      if (auto item = parse_item(select.text(0))) out.push_back(std::move(*item));
    return out;
  }
  // With a limit, rows are read newest first, reading stops once limit items have parsed, and the
  // result is reversed: ids 1 to 5 with limit 2 read 5 and 4 and return 4, 5. A limit of 0 reads
  // nothing.
  Statement select(*store_,
                   "SELECT message_data FROM agent_messages WHERE session_id = ? ORDER BY id DESC");
  select.bind(1, session_id_);
  while (out.size() < *limit && select.step())
    if (auto item = parse_item(select.text(0))) out.push_back(std::move(*item));
  std::reverse(out.begin(), out.end());
  return out;
}

void SqliteSession::add(const std::vector<Json>& items) {
  // Returns before any transaction, so an empty call neither creates the session row nor touches
  // updated_at.
  if (items.empty()) return;
  // All rows of one call commit together or not at all.
  Transaction tx(*store_);
  append_items(*store_, session_id_, items);
  tx.commit();
}

std::optional<Json> SqliteSession::pop() {
  for (;;) {
    // The subquery picks this session's newest id, and RETURNING hands back that row's text from
    // the same DELETE.
    Statement remove(*store_,
                     "DELETE FROM agent_messages WHERE id = (SELECT id FROM agent_messages WHERE "
                     "session_id = ? ORDER BY id DESC LIMIT 1) RETURNING message_data");
    remove.bind(1, session_id_);
    // No row means the session is empty.
    if (!remove.step()) return std::nullopt;
    std::string text = remove.text(0);
    // Steps the DELETE to completion before the Statement resets it.
    remove.run();
    // A row whose JSON does not parse is already gone, so the loop moves to the next newest,
    // dropping unreadable rows until one parses or the session is empty.
    if (auto item = parse_item(text)) return item;
  }
}

void SqliteSession::clear() {
  // Compaction, messages and session row go in one transaction; the messages are deleted
  // explicitly rather than left to the foreign key.
  Transaction tx(*store_);
  {
    Statement compaction(*store_, "DELETE FROM agent_compactions WHERE session_id = ?");
    compaction.bind(1, session_id_);
    compaction.run();
  }
  {
    Statement messages(*store_, "DELETE FROM agent_messages WHERE session_id = ?");
    messages.bind(1, session_id_);
    messages.run();
  }
  {
    Statement session(*store_, "DELETE FROM agent_sessions WHERE session_id = ?");
    session.bind(1, session_id_);
    session.run();
  }
  tx.commit();
}

std::string SqliteSession::mark() const {
  Statement select(
      *store_, "SELECT COALESCE(MAX(id), 0), COUNT(*) FROM agent_messages WHERE session_id = ?");
  select.bind(1, session_id_);
  if (!select.step()) return "0:0";
  return select.text(0) + ":" + select.text(1);
}

std::vector<Json> SqliteSession::items_for_model() const {
  std::vector<Json> out;
  std::optional<std::int64_t> upto;
  {
    // Only a compaction whose messages are all still there holds.
    Statement select(*store_,
                     "SELECT c.upto_id, c.items FROM agent_compactions c WHERE c.session_id = ? "
                     "AND c.covered = (SELECT COUNT(*) FROM agent_messages m WHERE "
                     "m.session_id = c.session_id AND m.id <= c.upto_id)");
    // A compaction with upto_id 9 and covered 3 holds while exactly three rows with id up to 9
    // remain; once one is popped or removed the count is 2 and no row is returned.
    select.bind(1, session_id_);
    if (select.step()) {
      std::optional<Json> items = parse_item(select.text(1));
      // Items that do not parse or are not an array count as no compaction, leaving upto empty.
      if (items && items->is_array()) {
        upto = select.integer(0);
        for (Json& item : *items) out.push_back(std::move(item));
      }
    }
  }
  // With no compaction that holds, this is the plain list of stored items.
  if (!upto) return items();
  // Rows after upto_id, including those added since the compaction, follow its items.
  Statement rest(*store_,
                 "SELECT message_data FROM agent_messages WHERE session_id = ? AND id > ? "
                 "ORDER BY id ASC");
  rest.bind(1, session_id_);
  rest.bind(2, *upto);
  while (rest.step())
    if (auto item = parse_item(rest.text(0))) out.push_back(std::move(*item));
  return out;
}

bool SqliteSession::compact(const std::vector<Json>& items, const std::string& expected) {
  // The mark is read and the compaction saved under one write lock, so no writer can add or remove
  // a row between the check and the save.
  Transaction tx(*store_);
  std::int64_t upto = 0;
  std::int64_t covered = 0;
  {
    Statement select(
        *store_, "SELECT COALESCE(MAX(id), 0), COUNT(*) FROM agent_messages WHERE session_id = ?");
    select.bind(1, session_id_);
    if (select.step()) {
      upto = select.integer(0);
      covered = select.integer(1);
    }
  }
  // A stale mark returns false and the destructor rolls back: expected "9:3" after one more add
  // reads "10:4" and fails.
  if (std::to_string(upto) + ":" + std::to_string(covered) != expected) return false;
  Json array = Json::array();
  for (const Json& item : items) array.push_back(item);
  {
    // OR REPLACE keeps one compaction per session, a newer one replacing the older.
    Statement save(*store_,
                   "INSERT OR REPLACE INTO agent_compactions (session_id, upto_id, covered, items) "
                   "VALUES (?, ?, ?, ?)");
    save.bind(1, session_id_);
    save.bind(2, upto);
    save.bind(3, covered);
    save.bind(4, pyfmt::dumps(array));
    save.run();
  }
  tx.commit();
  return true;
}

// Each wrapper runs its call to the end and only then co_returns, so no await ever falls inside a
// transaction.
asio::awaitable<std::vector<Json>> SqliteSession::model_items() {
  co_return items_for_model();
}

asio::awaitable<StoredItems> SqliteSession::read_for_compaction() {
  // One transaction, so the mark belongs to exactly these items.
  Transaction tx(*store_);
  // Both reads use the same connection inside the transaction, items first, then the mark.
  StoredItems out{items_for_model(), mark()};
  tx.commit();
  co_return out;
}

asio::awaitable<bool> SqliteSession::compact_items(std::vector<Json> items, std::string mark) {
  co_return compact(items, mark);
}

asio::awaitable<std::vector<Json>> SqliteSession::get_items(std::optional<std::size_t> limit) {
  co_return items(limit);
}

asio::awaitable<void> SqliteSession::add_items(std::vector<Json> items) {
  add(items);
  co_return;
}

asio::awaitable<std::optional<Json>> SqliteSession::pop_item() {
  co_return pop();
}

asio::awaitable<void> SqliteSession::clear_session() {
  clear();
  co_return;
}

}  // namespace selvarin::agents
