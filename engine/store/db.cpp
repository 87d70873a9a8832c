/*
 * A SQLite store for the engine's settings, journal, approvals, trading sessions, runtime state,
 * chat usage, session activity, order intents and conversation notes. `connect` must succeed
 * before any other call, since every query reaches the file through `conn()`, which throws until
 * then and again after `close`. It checks the file's schema before writing anything, upgrades an
 * older shape in one transaction, then switches to WAL. JSON columns are written through
 * `json_text`, which refuses non-finite numbers, and read with a depth-bounded parser. An order
 * intent is opened with `open_order_intent`, may keep the terminal's answer with
 * `keep_order_result`, and ends through `close_order_intent` or `settle_order_intent`; each ending
 * writes its journal row, approval status and note in one transaction.
 */
#include "engine/store/db.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include "engine/core/logging_setup.hpp"
#include "engine/store/reader.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/sqlite/new_file.hpp"

namespace selvarin {

// Every table is created only if it is absent, so running this on an existing file adds missing
// tables and the index but never reshapes a table; reshaping is left to `TABLE_UPGRADES`. The
// `CHECK (id = 1)` keys keep `settings` and `runtime_state` to one row each. This text also
// defines the expected shapes that `check_schema` compares against.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS journal (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT NOT NULL,
  kind TEXT NOT NULL,
  symbol TEXT,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_approvals (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  arguments TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  run_state TEXT
);
CREATE TABLE IF NOT EXISTS trading_sessions (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  instruction TEXT NOT NULL,
  started_at TEXT NOT NULL,
  stopped_at TEXT,
  meta TEXT
);
CREATE TABLE IF NOT EXISTS runtime_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_session_stats (
  session_id TEXT PRIMARY KEY,
  writable INTEGER NOT NULL DEFAULT 1,
  cost_usd REAL NOT NULL DEFAULT 0,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  requests INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS session_activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  ts TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_session_activity_session
  ON session_activity (session_id, id);
CREATE TABLE IF NOT EXISTS order_intents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  symbol TEXT,
  approval_id TEXT,
  payload TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  journal_id INTEGER,
  login INTEGER,
  server TEXT,
  conversation TEXT,
  request TEXT,
  result TEXT
);
CREATE TABLE IF NOT EXISTS conversation_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation TEXT NOT NULL,
  created_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  call_id TEXT,
  delivered_at TEXT
);
)sql";

namespace {

// How a table looked in an earlier version of the schema, and the statements
// that bring it to today's shape (run inside the upgrade's one transaction).
struct TableUpgrade {
  std::int64_t before_version;  // files below this version may hold the old shape
  const char* table;
  // Run alone in a fresh in-memory database to get the column shape that a file of the older
  // version holds.
  const char* old_create;
  // These statements are concatenated with no separator into one transaction, so each must end
  // with ';'. The added columns must land last and in the schema's order, because shapes are
  // compared column by column.
  const char* upgrade;
};

// Version 2 gave order intents the account they were sent to, the
// conversation they came from, what was sent, and the terminal's answer when
// its journal row could not be written.
const TableUpgrade TABLE_UPGRADES[] = {
    {2, "order_intents",
     R"sql(CREATE TABLE order_intents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  symbol TEXT,
  approval_id TEXT,
  payload TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  journal_id INTEGER
);)sql",
     "ALTER TABLE order_intents ADD COLUMN login INTEGER;"
     "ALTER TABLE order_intents ADD COLUMN server TEXT;"
     "ALTER TABLE order_intents ADD COLUMN conversation TEXT;"
     "ALTER TABLE order_intents ADD COLUMN request TEXT;"
     "ALTER TABLE order_intents ADD COLUMN result TEXT;"},
};

}  // namespace

namespace {

using pyfmt::member;

using sqlite::StatementUse;
using sqlite::Transaction;

void require_finite(const DbJson& v) {
  // This recurses through arrays and objects, so a nested value is caught too. For example, {"a":
  // [1, NaN]} throws here before anything is written.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    // Our reader cannot parse NaN or Infinity back, so such a row would break every
    // later listing of its table; refuse the write instead.
    throw std::invalid_argument("Out of range float values are not JSON compliant");
  }
  if (v.is_structured()) {
    for (const auto& item : v) require_finite(item);
  }
}

// The stored form of a JSON column.
std::string json_text(const DbJson& v) {
  // Checked before dumping, so a non-finite number fails as `std::invalid_argument` before any
  // statement runs.
  require_finite(v);
  return pyfmt::dumps(v);
}

// A stored JSON column. The failure never quotes the text: a column may hold
// what an agent or a terminal wrote, and the parser's own message shows the bytes
// it stopped at.
DbJson parse_json(const std::string& text) {
  // A depth-bounded parse, so a deeply nested stored value fails here instead of exhausting the
  // stack.
  std::optional<DbJson> parsed = pyfmt::parse_json_bounded<DbJson>(text);
  if (!parsed) throw StoredDataError("a stored JSON value is not valid JSON or nests too deeply");
  return std::move(*parsed);
}

DbJson nullable(const std::optional<std::string>& s) {
  // An absent text becomes JSON null, which is how the listings show a NULL column.
  return s ? DbJson(*s) : DbJson();
}

DbJson parse_meta(const sqlite::Statement& st, int col) {
  // Both NULL and an empty text read as an empty object, so a session always has an object for
  // `meta`.
  if (st.column_is_null(col)) return DbJson::object();
  std::string text = st.column_text(col);
  if (text.empty()) return DbJson::object();
  return parse_json(text);
}

std::optional<std::string> optional_text(const sqlite::Statement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return st.column_text(col);
}

// Columns: id, status, instruction, started_at, stopped_at, meta.
TradingSessionRow session_row(const sqlite::Statement& st) {
  // The column positions must match the order in `kSessionColumns`.
  TradingSessionRow r;
  r.id = st.column_text(0);
  r.status = st.column_text(1);
  r.instruction = st.column_text(2);
  r.started_at = st.column_text(3);
  r.stopped_at = optional_text(st, 4);
  r.meta = parse_meta(st, 5);
  return r;
}

constexpr const char* kSessionColumns =
    "SELECT id, status, instruction, started_at, stopped_at, meta FROM trading_sessions";

constexpr const char* kUsageColumns =
    "SELECT session_id, writable, cost_usd, input_tokens, output_tokens, total_tokens, requests, "
    "model, updated_at FROM chat_session_stats";

// Positions 0 to 8 follow the column order of `kUsageColumns`.
ChatUsageRow usage_row(const sqlite::Statement& st) {
  // Column reads turn NULL into 0 and empty text, which is the row shape's rule.
  ChatUsageRow r;
  r.session_id = st.column_text(0);
  r.writable = st.column_int(1) != 0;
  r.cost_usd = st.column_double(2);
  r.input_tokens = st.column_int(3);
  r.output_tokens = st.column_int(4);
  r.total_tokens = st.column_int(5);
  r.requests = st.column_int(6);
  r.model = st.column_text(7);
  r.updated_at = st.column_text(8);
  return r;
}

}  // namespace

// ---- row shapes --------------------------------------------------------------------

DbJson to_json(const JournalEntry& e) {
  // Absent optional columns become JSON null rather than missing keys, so every listed row carries
  // the same keys.
  DbJson j = DbJson::object();
  j["id"] = e.id;
  j["ts"] = e.ts;
  j["kind"] = e.kind;
  j["symbol"] = nullable(e.symbol);
  j["payload"] = e.payload;
  return j;
}

DbJson to_json(const PendingApprovalRow& r) {
  DbJson j = DbJson::object();
  j["id"] = r.id;
  j["created_at"] = r.created_at;
  j["tool_name"] = r.tool_name;
  j["arguments"] = r.arguments;
  j["status"] = r.status;
  return j;
}

DbJson to_json(const ResolvedApproval& r) {
  DbJson j = DbJson::object();
  j["id"] = r.id;
  j["tool_name"] = r.tool_name;
  j["arguments"] = r.arguments;
  // The saved run state is text, and it is handed back as a JSON string or null, without being
  // parsed.
  j["run_state"] = nullable(r.run_state);
  return j;
}

DbJson to_json(const ApprovalRecord& r) {
  DbJson j = DbJson::object();
  j["id"] = r.id;
  j["created_at"] = r.created_at;
  j["tool_name"] = r.tool_name;
  j["arguments"] = r.arguments;
  j["status"] = r.status;
  // `outcome` is the journal payload of the approval's settled intent, or null, as `get_approval`
  // fills it.
  j["outcome"] = r.outcome;
  return j;
}

DbJson to_json(const TradingSessionRow& r) {
  DbJson j = DbJson::object();
  j["id"] = r.id;
  j["status"] = r.status;
  j["instruction"] = r.instruction;
  j["started_at"] = r.started_at;
  j["stopped_at"] = nullable(r.stopped_at);
  j["meta"] = r.meta;
  return j;
}

DbJson to_json(const ActiveSessionRow& r) {
  DbJson j = DbJson::object();
  j["id"] = r.id;
  j["status"] = r.status;
  j["instruction"] = r.instruction;
  j["started_at"] = r.started_at;
  j["meta"] = r.meta;
  return j;
}

DbJson to_json(const SessionActivityItem& a) {
  DbJson j = DbJson::object();
  j["id"] = a.id;
  j["at"] = a.at;
  j["type"] = a.type;
  j["label"] = a.label;
  j["detail"] = a.detail;
  j["body"] = a.body;
  j["status"] = a.status;
  j["tool"] = a.tool;
  return j;
}

DbJson to_json(const ChatUsageRow& r) {
  DbJson j = DbJson::object();
  j["session_id"] = r.session_id;
  j["writable"] = r.writable;
  j["cost_usd"] = r.cost_usd;
  j["input_tokens"] = r.input_tokens;
  j["output_tokens"] = r.output_tokens;
  j["total_tokens"] = r.total_tokens;
  j["requests"] = r.requests;
  j["model"] = r.model;
  j["updated_at"] = r.updated_at;
  return j;
}

SessionActivityItem make_activity_item(std::int64_t row_id, std::string ts,
                                       std::string_view stored_payload) {
  // Text that does not parse becomes `discarded`, which is told apart from a stored JSON null. The
  // result is then rewritten into an object so the member reads below always work.
  DbJson p = pyfmt::parse_json_bounded<DbJson>(stored_payload).value_or(DbJson::value_t::discarded);
  if (p.is_discarded()) {
    // The raw text is shown as the detail, so an unreadable row still appears in the history
    // instead of failing the listing.
    p = DbJson{{"label", "Activity"}, {"detail", std::string(stored_payload)}};
  } else if (!p.is_object()) {
    // A non-object value, such as a bare string or number, is kept as its printed form under a
    // generic label.
    p = DbJson{{"label", "Activity"}, {"detail", pyfmt::str(p)}};
  }
  const DbJson& type = member(p, "type");
  const DbJson& label = member(p, "label");
  const DbJson& status = member(p, "status");

  SessionActivityItem a;
  // The prefix keeps these ids apart from ids of activity items that come from elsewhere.
  a.id = "db-" + std::to_string(row_id);
  a.at = std::move(ts);
  // The fallbacks follow Python's truthiness, as the listing's `or` did.
  a.type = pyfmt::truthy(type) ? pyfmt::str(type) : "status";
  // Example: for {"type": "tool", "label": ""} the empty label is falsy, so the label falls back
  // to "tool". With neither a type nor a label, it falls back to "Activity".
  a.label = pyfmt::truthy(label)  ? pyfmt::str(label)
            : pyfmt::truthy(type) ? pyfmt::str(type)
                                  : "Activity";
  a.detail = member(p, "detail");
  a.body = member(p, "body");
  // An absent, null or empty status counts as "done".
  a.status = pyfmt::truthy(status) ? status : DbJson("done");
  a.tool = member(p, "tool");
  return a;
}

// ---- connection --------------------------------------------------------------------

namespace {

// A table's columns as SQLite reports them: name, declared type, not-null,
// default and primary-key position, one line each.
std::vector<std::string> column_shapes(sqlite::Connection& conn, const std::string& table) {
  // The comparison is order-sensitive, so a table with the right columns in another order counts
  // as foreign.
  std::vector<std::string> out;
  for (const auto& row : conn.fetchall("SELECT name, type, \"notnull\", dflt_value, pk "
                                       "FROM pragma_table_info(?)",
                                       {table})) {
    // For example, `status TEXT NOT NULL DEFAULT 'pending'` is reported as the line "status TEXT
    // NOT NULL DEFAULT 'pending'", and the default keeps its quotes.
    std::string line = row[0].as_text() + " " + row[1].as_text();
    if (row[2].as_int() != 0) line += " NOT NULL";
    if (!row[3].is_null()) line += " DEFAULT " + row[3].as_text();
    if (row[4].as_int() != 0) line += " PRIMARY KEY";
    out.push_back(std::move(line));
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // Used only to quote both shapes in the foreign-table error message.
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Each table of the schema with its columns, as a new database holds them.
const std::vector<std::pair<std::string, std::vector<std::string>>>& expected_tables() {
  // Built once per process, from a throwaway in-memory database, so the expected shapes come from
  // `SCHEMA` itself and cannot drift from it. Only tables are compared; the index is not.
  static const auto tables = [] {
    sqlite::Connection fresh(":memory:");
    fresh.exec(SCHEMA);
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& row : fresh.fetchall("SELECT name FROM sqlite_master WHERE type = 'table' "
                                          "AND name NOT LIKE 'sqlite_%' ORDER BY rowid")) {
      const std::string name = row[0].as_text();
      out.emplace_back(name, column_shapes(fresh, name));
    }
    return out;
  }();
  return tables;
}

// The columns of a table in the shape an earlier version made it.
std::vector<std::string> old_shape(const TableUpgrade& upgrade) {
  // A fresh in-memory database is built on each call; this runs only for a table whose shape
  // already differs from today's.
  sqlite::Connection fresh(":memory:");
  fresh.exec(upgrade.old_create);
  return column_shapes(fresh, upgrade.table);
}

}  // namespace

std::string Database::check_schema(sqlite::Connection& conn, bool& current) const {
  const auto version = conn.fetchone("PRAGMA user_version");
  const std::int64_t found = version ? (*version)[0].as_int() : 0;
  if (found > SCHEMA_VERSION) {
    throw ForeignDatabaseError(path_.string() + ": the database is of schema version " +
                               std::to_string(found) + ", newer than this engine's " +
                               std::to_string(SCHEMA_VERSION) +
                               "; it was written by a newer version of the engine");
  }
  if (found < 0) {
    throw ForeignDatabaseError(path_.string() + ": the database is of schema version " +
                               std::to_string(found) + ", which no version of the engine wrote");
  }
  // Earlier builds wrote no version but the same tables: those open as before. A
  // table of ours with other columns belongs to some other program or version,
  // and writing into it would fail, or worse, half-succeed. A table in the
  // shape an earlier version gave it is brought up to date.
  bool complete = found == SCHEMA_VERSION;
  std::string upgrades;
  for (const auto& [table, columns] : expected_tables()) {
    const std::vector<std::string> stored = column_shapes(conn, table);
    // A missing table is created later by `SCHEMA`, but it still makes the file incomplete, so the
    // upgrade transaction runs.
    complete = complete && !stored.empty();
    if (stored.empty() || stored == columns) continue;
    const TableUpgrade* upgrade = nullptr;
    for (const TableUpgrade& u : TABLE_UPGRADES) {
      // An upgrade applies only when the file predates it and the table matches its old shape
      // exactly. For example, a version-1 file with the nine-column `order_intents` gets the five
      // ALTERs; a version-2 file with that shape falls through to the error.
      if (u.table == table && found < u.before_version && stored == old_shape(u)) upgrade = &u;
    }
    if (upgrade) {
      // Statements are collected here and run by `connect` only after every table has passed, so a
      // foreign table stops the start before any upgrade is written.
      upgrades += upgrade->upgrade;
      complete = false;
      continue;
    }
    throw ForeignDatabaseError(path_.string() + ": the table " + table +
                               " is not this engine's: it has the columns (" + joined(stored) +
                               ") where the engine expects (" + joined(columns) + ")");
  }
  current = complete;
  return upgrades;
}

Database::Database(std::filesystem::path path, async::Clock& clock)
    : path_(std::move(path)), clock_(clock) {}

Database::~Database() = default;

void Database::connect() {
  // Calling again while connected does nothing, so `connect` can be repeated.
  if (conn_) return;
  try {
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path_, size_error);
    // The error code is checked so that a missing file, which cannot be sized, is not reported as
    // empty.
    if (!size_error && size == 0) {
      // SQLite takes an empty file for a new database; whatever it held before
      // is gone, and the user should know why the engine starts afresh.
      get_logger("db").warning("database_file_empty", {{"path", path_.string()}});
    }
    // A first start makes the whole file in one step, under a temporary name and
    // synced once, instead of waiting for the disk at each of its commits.
    sqlite::create_new_database(path_, [](sqlite::Connection& fresh) {
      // The schema, its version and the default settings are all written in one transaction, so
      // the new file is complete or not made at all.
      fresh.exec((std::string("PRAGMA journal_mode=WAL; BEGIN;") + SCHEMA +
                  "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) + ";")
                     .c_str());
      write_settings(fresh, AppSettings{});
      fresh.exec("COMMIT;");
    });
    auto conn = std::make_unique<sqlite::Connection>(path_);
    // Waits up to `kBusyTimeoutMs` for another connection's lock instead of failing at once with
    // SQLITE_BUSY.
    conn->busy_timeout(kBusyTimeoutMs);
    // SQLite opens a file it may not write read-only without a word, and every
    // write would then fail long after start-up said all was well.
    if (sqlite3_db_readonly(conn->handle(), "main") == 1) {
      throw sqlite::Error(SQLITE_READONLY, "read-only");
    }
    // Before anything is written: a file this engine cannot use stays as it was.
    bool current = false;
    // `current` is written only through this reference, so it is meaningful only when the check
    // returns without throwing.
    const std::string upgrades = check_schema(*conn, current);
    // WAL lets the chat list read the agent runtime's store while it writes, and
    // makes each commit one append instead of a journal rewrite.
    conn->exec("PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL syncs at checkpoints instead of at every commit: a commit
    // is in the file before its call returns, so an engine crash loses nothing
    // answered; only a power cut can take back the last commits before a
    // checkpoint.
    conn->exec("PRAGMA synchronous=NORMAL");
    // A file of this version with every table is left unwritten: each start's
    // first commit would wait for the disk to make the write-ahead log.
    // An older file is upgraded in one transaction: whatever stops it midway
    // leaves the file as the older engine wrote it.
    if (!current) {
      // The upgrades run before `SCHEMA` because `SCHEMA` leaves existing tables alone. The
      // version is stamped last in the same transaction, so a file is never marked current without
      // its tables.
      conn->exec((std::string("BEGIN;") + upgrades + SCHEMA +
                  "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) + ";COMMIT;")
                     .c_str());
    }
    // Taking the write lock finds what the read-only check cannot: a directory in
    // which the write-ahead log cannot be made.
    conn->exec("BEGIN IMMEDIATE; ROLLBACK;");
    // Checkpoints wait for the disk; the engine's loop, which commits here,
    // must not.
    auto checkpoints = std::make_unique<sqlite::WalCheckpointer>(path_.string());
    // The checkpointer is attached to this connection's handle and kept with it; `close` and every
    // failure path drop both together.
    checkpoints->attach(conn->handle());
    checkpoints_ = std::move(checkpoints);
    // `conn_` is set only after every check has passed. If setting the default settings below
    // fails, the handlers here still reset it.
    conn_ = std::move(conn);
    write_default_settings_if_missing();
  } catch (const sqlite::Error& e) {
    // A half-prepared database must not look connected.
    conn_.reset();
    checkpoints_.reset();
    // SQLite's messages ("disk I/O error", "attempt to write a readonly
    // database") do not say which file, nor that the directory may be the cause.
    const bool read_only = (e.code() & 0xff) == SQLITE_READONLY;
    throw sqlite::Error(e.code(),
                        path_.string() + ": " +
                            (read_only ? "the database file or its directory is "
                                         "read-only; the engine must be able to write both"
                                       : std::string(e.what())));
  } catch (...) {
    conn_.reset();
    checkpoints_.reset();
    throw;
  }
}

void Database::close() {
  // After this, every call but `connect` throws "Database not connected" until `connect` is called
  // again.
  conn_.reset();
  checkpoints_.reset();
}

sqlite::Connection& Database::conn() {
  // This is the single gate that every query passes, so no statement reaches a file that failed
  // its checks.
  if (!conn_) throw std::runtime_error("Database not connected");
  return *conn_;
}

std::string Database::now_text() const {
  // The time comes from the injected clock, so stored timestamps follow whatever clock the
  // database was built with.
  return pyfmt::isoformat(clock_.now());
}

std::optional<sqlite::Row> Database::fetchone(std::string_view sql, const sqlite::Params& params) {
  return conn().fetchone(sql, params);
}

std::vector<sqlite::Row> Database::fetchall(std::string_view sql, const sqlite::Params& params) {
  return conn().fetchall(sql, params);
}

void Database::execute(std::string_view sql, const sqlite::Params& params) {
  conn().execute(sql, params);
}

// ---- journal -----------------------------------------------------------------------

void Database::add_journal(std::string_view kind, const DbJson& payload,
                           const std::optional<std::string>& symbol) {
  auto& c = conn();
  // The payload is serialised before the insert, so a non-finite number refuses the whole write.
  std::string text = json_text(payload);
  c.execute("INSERT INTO journal (ts, kind, symbol, payload) VALUES (?, ?, ?, ?)",
            {now_text(), kind, symbol, text});
}

std::vector<JournalEntry> Database::list_journal(std::int64_t limit) {
  return read_journal(conn(), limit);
}

std::vector<JournalEntry> read_journal(sqlite::Connection& conn, std::int64_t limit) {
  // Newest first by id. One unreadable payload throws `StoredDataError` and fails the whole
  // listing; order intents, by contrast, are marked damaged instead.
  auto st =
      conn.prepare("SELECT id, ts, kind, symbol, payload FROM journal ORDER BY id DESC LIMIT ?");
  st->bind(1, limit);
  std::vector<JournalEntry> out;
  while (st->step()) {
    JournalEntry e;
    e.id = st->column_int(0);
    e.ts = st->column_text(1);
    e.kind = st->column_text(2);
    e.symbol = optional_text(*st, 3);
    e.payload = parse_json(st->column_text(4));
    out.push_back(std::move(e));
  }
  return out;
}

// ---- runtime state -----------------------------------------------------------------

void Database::save_runtime_state(const RuntimeStateRecord& payload) {
  auto& c = conn();
  std::string text = json_text(payload);
  // The upsert on the fixed id 1 replaces the whole record; use `merge_runtime_state` to keep
  // other keys.
  c.execute(
      "INSERT INTO runtime_state (id, payload) VALUES (1, ?) "
      "ON CONFLICT (id) DO UPDATE SET payload = excluded.payload",
      {text});
}

std::optional<RuntimeStateRecord> Database::load_runtime_state() {
  auto st = conn().prepare("SELECT payload FROM runtime_state WHERE id = 1");
  if (!st->step()) return std::nullopt;
  std::optional<DbJson> v = pyfmt::parse_json_bounded<DbJson>(st->column_text(0));
  // A missing row, unreadable text and a non-object all give nullopt; `has_runtime_state_row` is
  // what tells a missing row from an unreadable one.
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

bool Database::has_runtime_state_row() {
  auto st = conn().prepare("SELECT 1 FROM runtime_state WHERE id = 1");
  return st->step();
}

RuntimeStateRecord Database::merge_runtime_state(const DbJson& updates) {
  if (!updates.is_object()) throw std::invalid_argument("runtime-state updates must be an object");
  Transaction tx(conn());
  // An unreadable stored record reads as empty, so the merge replaces it with the updates alone.
  // The merge is shallow: {"a": 1, "b": 2} merged with {"b": 3} gives {"a": 1, "b": 3}.
  RuntimeStateRecord record = load_runtime_state().value_or(DbJson::object());
  for (const auto& [key, value] : updates.items()) record[key] = value;
  save_runtime_state(record);
  tx.commit();
  return record;
}

// ---- approvals ---------------------------------------------------------------------

void Database::save_pending_approval(std::string_view approval_id, std::string_view tool_name,
                                     const DbJson& arguments,
                                     const std::optional<std::string>& run_state) {
  auto& c = conn();
  std::string text = json_text(arguments);
  // Re-saving an existing id resets it to pending with a new creation time, whatever status it had
  // reached.
  c.execute(
      "INSERT OR REPLACE INTO pending_approvals "
      "(id, created_at, tool_name, arguments, status, run_state) "
      "VALUES (?, ?, ?, ?, 'pending', ?)",
      {approval_id, now_text(), tool_name, text, run_state});
}

std::vector<PendingApprovalRow> Database::get_pending_approvals() {
  // A limit of -1 with no cursor reads every pending row in one page.
  return read_pending_approvals(conn(), std::nullopt, -1).rows;
}

namespace {

// The session worker's wait and a listed page's total count the same rows.
std::int64_t count_pending(sqlite::Connection& conn) {
  // Only the 'pending' status counts, so rows that were resolved, expired or are executing are
  // left out.
  const auto row = conn.fetchone("SELECT COUNT(*) FROM pending_approvals WHERE status = 'pending'");
  return row ? (*row)[0].as_int() : 0;
}

}  // namespace

std::int64_t Database::count_pending_approvals() {
  return count_pending(conn());
}

bool Database::is_approval_pending(std::string_view approval_id) {
  auto st = conn().prepare("SELECT 1 FROM pending_approvals WHERE id = ? AND status = 'pending'");
  st->bind(1, approval_id);
  return st->step();
}

PendingApprovalPage read_pending_approvals(sqlite::Connection& conn,
                                           std::optional<std::int64_t> after, std::int64_t limit) {
  PendingApprovalPage page;
  // The row id grows with each save (a re-save replaces the row and so moves
  // it last), so it is the order of saving whatever the clock did.
  {
    auto st = conn.prepare(
        "SELECT rowid, id, created_at, tool_name, arguments, status FROM pending_approvals "
        "WHERE status = 'pending' AND rowid > ? ORDER BY rowid ASC LIMIT ?");
    // With no cursor, the smallest integer makes the page start at the first row.
    st->bind(1, after.value_or(std::numeric_limits<std::int64_t>::min()));
    // One more than asked, to know whether another page follows.
    st->bind(2, limit < 0 ? limit : limit + 1);
    std::int64_t last = 0;
    while (st->step()) {
      // The extra row is only looked at, never returned. Example: with limit 2 and pending rowids
      // 5, 7 and 9, the page holds 5 and 7 and sets the cursor to 7, so the next call with after =
      // 7 returns 9.
      if (limit >= 0 && static_cast<std::int64_t>(page.rows.size()) == limit) {
        page.next_cursor = last;
        break;
      }
      last = st->column_int(0);
      PendingApprovalRow r;
      r.id = st->column_text(1);
      r.created_at = st->column_text(2);
      r.tool_name = st->column_text(3);
      r.arguments = parse_json(st->column_text(4));
      r.status = st->column_text(5);
      page.rows.push_back(std::move(r));
    }
  }
  // The total counts every pending row, not only those after the cursor.
  page.total = count_pending(conn);
  return page;
}

std::optional<ResolvedApproval> Database::resolve_approval(std::string_view approval_id,
                                                           std::string_view status) {
  auto& c = conn();
  Transaction tx(c);
  ResolvedApproval r;
  {
    auto st = c.prepare(
        "SELECT id, tool_name, arguments, run_state FROM pending_approvals "
        "WHERE id = ? AND status = 'pending'");
    st->bind(1, approval_id);
    // An unknown id or one already resolved gives nullopt, so when one approval is resolved twice,
    // only the first call gets its row.
    if (!st->step()) return std::nullopt;
    r.id = st->column_text(0);
    r.tool_name = st->column_text(1);
    // Parsed before the status changes, so a row we cannot hand back stays pending.
    r.arguments = parse_json(st->column_text(2));
    r.run_state = optional_text(*st, 3);
  }
  // The status is whatever the caller passes; the row leaves 'pending' and so can no longer be
  // resolved.
  c.execute("UPDATE pending_approvals SET status = ? WHERE id = ?", {status, approval_id});
  tx.commit();
  return r;
}

std::optional<ApprovalRecord> Database::get_approval(std::string_view approval_id) {
  auto& c = conn();
  ApprovalRecord r;
  {
    auto st = c.prepare(
        "SELECT id, created_at, tool_name, arguments, status FROM pending_approvals WHERE id = ?");
    st->bind(1, approval_id);
    if (!st->step()) return std::nullopt;
    r.id = st->column_text(0);
    r.created_at = st->column_text(1);
    r.tool_name = st->column_text(2);
    r.arguments = parse_json(st->column_text(3));
    r.status = st->column_text(4);
  }
  // One call places at most one order, so at most one intent names the
  // approval; the latest is taken all the same.
  auto st = c.prepare(
      "SELECT j.payload FROM order_intents i JOIN journal j ON j.id = i.journal_id "
      "WHERE i.approval_id = ? ORDER BY i.id DESC LIMIT 1");
  st->bind(1, approval_id);
  // The inner join drops an intent whose `journal_id` is still NULL, so an approval whose intent
  // is still open has a null outcome.
  r.outcome = st->step() ? parse_json(st->column_text(0)) : DbJson(nullptr);
  return r;
}

std::int64_t Database::expire_pending_approvals() {
  auto& c = conn();
  c.execute("UPDATE pending_approvals SET status = ? WHERE status = ?",
            {APPROVAL_EXPIRED, APPROVAL_PENDING});
  // `changes()` counts the rows of the update just run on this connection: the number of approvals
  // expired.
  const auto row = c.fetchone("SELECT changes()");
  return row ? (*row)[0].as_int() : 0;
}

// ---- trading sessions --------------------------------------------------------------

void Database::upsert_session(std::string_view session_id, std::string_view status,
                              std::string_view instruction, const std::optional<DbJson>& meta,
                              bool stopped) {
  auto& c = conn();
  const std::string now = now_text();
  // A null or absent meta is stored as {}, matching how `parse_meta` reads it back.
  std::string meta_text = json_text(meta && !meta->is_null() ? *meta : DbJson::object());
  // One statement, so the existence check and the write cannot be split.
  c.execute(
      "INSERT INTO trading_sessions (id, status, instruction, started_at, stopped_at, meta) "
      "VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET status = excluded.status, "
      "stopped_at = excluded.stopped_at, meta = excluded.meta",
      {session_id, status, instruction, now, stopped ? sqlite::Value(now) : sqlite::Value(),
       meta_text});
}

std::optional<ActiveSessionRow> Database::get_active_session() {
  auto st = conn().prepare(std::string(kSessionColumns) +
                           " WHERE status = 'running' ORDER BY rowid DESC LIMIT 1");
  if (!st->step()) return std::nullopt;
  TradingSessionRow r = session_row(*st);
  return ActiveSessionRow{std::move(r.id), std::move(r.status), std::move(r.instruction),
                          std::move(r.started_at), std::move(r.meta)};
}

std::vector<TradingSessionRow> Database::list_trading_sessions(std::int64_t limit) {
  auto st = conn().prepare(std::string(kSessionColumns) + " ORDER BY rowid DESC LIMIT ?");
  st->bind(1, limit);
  std::vector<TradingSessionRow> out;
  while (st->step()) out.push_back(session_row(*st));
  return out;
}

std::optional<TradingSessionRow> Database::get_trading_session(std::string_view session_id) {
  auto st = conn().prepare(std::string(kSessionColumns) + " WHERE id = ?");
  st->bind(1, session_id);
  if (!st->step()) return std::nullopt;
  return session_row(*st);
}

// ---- session activity --------------------------------------------------------------

void Database::add_session_activity(const std::string& session_id,
                                    const nlohmann::ordered_json& payload) {
  auto& c = conn();
  std::string text = json_text(payload);
  c.execute("INSERT INTO session_activity (session_id, ts, payload) VALUES (?, ?, ?)",
            {session_id, now_text(), text});
}

namespace {

// The activity rows `sql` selects (id, ts, payload) for a session and a limit.
std::vector<SessionActivityItem> read_activity(sqlite::Connection& conn, const char* sql,
                                               std::string_view session_id, std::int64_t limit) {
  auto st = conn.prepare(sql);
  st->bind(1, session_id);
  st->bind(2, limit);
  std::vector<SessionActivityItem> out;
  while (st->step()) {
    // Each row is shaped by `make_activity_item`, so an unreadable payload still yields an item.
    out.push_back(make_activity_item(st->column_int(0), st->column_text(1), st->column_text(2)));
  }
  return out;
}

// Binds the session at 1 and the limit at 2, like `kLatestActivity`, since both go through
// `read_activity`.
constexpr const char* kOldestActivity =
    "SELECT id, ts, payload FROM session_activity WHERE session_id = ? ORDER BY id ASC LIMIT ?";
// The inner query takes the newest N and the outer one puts them back in oldest-first order. For
// example, ids 1 to 5 with limit 2 give 4 then 5.
constexpr const char* kLatestActivity =
    "SELECT id, ts, payload FROM (SELECT id, ts, payload FROM session_activity "
    "WHERE session_id = ? ORDER BY id DESC LIMIT ?) ORDER BY id ASC";

}  // namespace

std::vector<SessionActivityItem> Database::list_session_activity(std::string_view session_id,
                                                                 std::int64_t limit) {
  return read_activity(conn(), kOldestActivity, session_id, limit);
}

std::vector<SessionActivityItem> Database::latest_session_activity(std::string_view session_id,
                                                                   std::int64_t limit) {
  return read_activity(conn(), kLatestActivity, session_id, limit);
}

// ---- chat usage --------------------------------------------------------------------

std::optional<ChatUsageRow> Database::get_chat_session_stats(std::string_view chat_id) {
  auto st = conn().prepare(std::string(kUsageColumns) + " WHERE session_id = ?");
  st->bind(1, chat_id);
  if (!st->step()) return std::nullopt;
  return usage_row(*st);
}

std::map<std::string, ChatUsageRow> Database::list_chat_session_stats() {
  return read_chat_session_stats(conn());
}

std::map<std::string, ChatUsageRow> read_chat_session_stats(sqlite::Connection& conn) {
  auto st = conn.prepare(kUsageColumns);
  std::map<std::string, ChatUsageRow> out;
  while (st->step()) {
    ChatUsageRow r = usage_row(*st);
    std::string key = r.session_id;
    out.emplace(std::move(key), std::move(r));
  }
  return out;
}

void Database::ensure_chat_session(std::string_view chat_id, bool writable,
                                   std::string_view model) {
  // A new chat starts with zero counters. An existing one keeps its counters and gets the new
  // writable flag, and its model changes only when a non-empty one is given.
  conn().execute(
      "INSERT INTO chat_session_stats (session_id, writable, cost_usd, input_tokens, "
      "output_tokens, total_tokens, requests, model, updated_at) "
      "VALUES (?, ?, 0.0, 0, 0, 0, 0, ?, ?) "
      "ON CONFLICT (session_id) DO UPDATE SET writable = excluded.writable, "
      "model = CASE WHEN excluded.model <> '' THEN excluded.model ELSE model END, "
      "updated_at = excluded.updated_at",
      {chat_id, writable ? 1 : 0, model, now_text()});
}

void Database::archive_chat_sessions(std::optional<std::string> except_chat_id) {
  auto& c = conn();
  if (except_chat_id) {
    // Every chat except the one named becomes read-only; rows of unknown chats are not created.
    c.execute("UPDATE chat_session_stats SET writable = 0, updated_at = ? WHERE session_id <> ?",
              {now_text(), *except_chat_id});
  } else {
    c.execute("UPDATE chat_session_stats SET writable = 0, updated_at = ?", {now_text()});
  }
}

void Database::archive_chats(const std::vector<std::string>& chat_ids) {
  auto& c = conn();
  DbJson ids = DbJson::array();
  for (const auto& id : chat_ids) ids.push_back(id);
  const std::string now = now_text();
  Transaction tx(c);
  // Every known chat becomes read-only first. The insert then only adds rows, already read-only,
  // for listed ids with no row yet, so in the end every chat, listed or not, is read-only.
  c.execute("UPDATE chat_session_stats SET writable = 0, updated_at = ?", {now});
  // "WHERE true" tells SQLite's parser that ON CONFLICT belongs to the INSERT.
  c.execute(
      "INSERT INTO chat_session_stats (session_id, writable, cost_usd, input_tokens, "
      "output_tokens, total_tokens, requests, model, updated_at) "
      "SELECT value, 0, 0.0, 0, 0, 0, 0, '', ? FROM json_each(?) WHERE true "
      "ON CONFLICT (session_id) DO NOTHING",
      {now, ids.dump(-1, ' ', false, DbJson::error_handler_t::replace)});
  tx.commit();
}

ChatUsageRow Database::add_chat_usage(std::string_view chat_id, const ChatUsageDelta& usage) {
  auto& c = conn();
  Transaction tx(c);
  // A first usage creates the chat as writable. After that the deltas add up: a cost of 0.5 plus a
  // delta of 0.25 is stored as 0.75.
  c.execute(
      "INSERT INTO chat_session_stats (session_id, writable, cost_usd, input_tokens, "
      "output_tokens, total_tokens, requests, model, updated_at) "
      "VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (session_id) DO UPDATE SET "
      "cost_usd = cost_usd + excluded.cost_usd, "
      "input_tokens = input_tokens + excluded.input_tokens, "
      "output_tokens = output_tokens + excluded.output_tokens, "
      "total_tokens = total_tokens + excluded.total_tokens, "
      "requests = requests + excluded.requests, "
      "model = CASE WHEN excluded.model <> '' THEN excluded.model ELSE model END, "
      "updated_at = excluded.updated_at",
      {chat_id, usage.cost_usd, usage.input_tokens, usage.output_tokens, usage.total_tokens,
       usage.requests, usage.model, now_text()});
  // Read back inside the same transaction, so the returned totals are exactly those written by the
  // update above.
  std::optional<ChatUsageRow> row = get_chat_session_stats(chat_id);
  tx.commit();
  return *row;
}

void Database::delete_chat_session_stats(std::string_view chat_id) {
  conn().execute("DELETE FROM chat_session_stats WHERE session_id = ?", {chat_id});
}

bool Database::is_chat_writable(std::string_view chat_id) {
  auto st = conn().prepare("SELECT writable FROM chat_session_stats WHERE session_id = ?");
  st->bind(1, chat_id);
  // A chat with no stats row counts as writable.
  if (!st->step()) return true;
  return st->column_int(0) != 0;
}

// ---- order intents -----------------------------------------------------------------

namespace {

constexpr const char* kIntentColumns =
    "SELECT id, key, created_at, kind, symbol, approval_id, payload, status, login, server, "
    "conversation, request, result FROM order_intents";

// A JSON column of an intent row; a text that does not read marks the row
// damaged instead of failing the listing, so one bad row keeps no other from
// being settled.
DbJson intent_json(const sqlite::Statement& st, int col, bool& damaged) {
  // A NULL column reads as JSON null and is not damage.
  if (st.column_is_null(col)) return nullptr;
  std::optional<DbJson> parsed = pyfmt::parse_json_bounded<DbJson>(st.column_text(col));
  if (!parsed) {
    damaged = true;
    return nullptr;
  }
  return std::move(*parsed);
}

OrderIntentRow intent_row(const sqlite::Statement& st) {
  OrderIntentRow r;
  r.id = st.column_int(0);
  r.key = st.column_text(1);
  r.created_at = st.column_text(2);
  r.kind = st.column_text(3);
  r.symbol = optional_text(st, 4);
  r.approval_id = optional_text(st, 5);
  // Any of the three JSON columns that fails to read sets `damaged`; the other columns are still
  // filled, so the row keeps its key and can be settled.
  r.payload = intent_json(st, 6, r.damaged);
  r.status = st.column_text(7);
  if (!st.column_is_null(8)) r.login = st.column_int(8);
  r.server = optional_text(st, 9);
  r.conversation = optional_text(st, 10);
  r.request = intent_json(st, 11, r.damaged);
  // The result stays nullopt for a NULL column, which keeps "no kept answer" apart from a kept
  // JSON value.
  if (!st.column_is_null(12)) r.result = intent_json(st, 12, r.damaged);
  return r;
}

std::optional<std::string> optional_json_text(const std::optional<DbJson>& v) {
  if (!v) return std::nullopt;
  // Nullopt stays nullopt so that it is bound as SQL NULL, not as the text "null".
  return json_text(*v);
}

}  // namespace

void Database::open_order_intent(const OrderIntentRow& intent) {
  auto& c = conn();
  // All JSON is serialised before the transaction opens, so a refused value writes nothing.
  std::string text = json_text(intent.payload);
  std::string request = json_text(intent.request);
  std::optional<std::string> result = optional_json_text(intent.result);
  Transaction tx(c);
  // The approval moves to executing only while it is still pending; the status of a resolved or
  // expired approval is left unchanged.
  if (intent.approval_id)
    c.execute("UPDATE pending_approvals SET status = ? WHERE id = ? AND status = ?",
              {APPROVAL_EXECUTING, *intent.approval_id, APPROVAL_PENDING});
  // The key column is UNIQUE, so opening a second intent with the same key fails this insert. The
  // intent then starts with the column's default status, 'open'.
  c.execute(
      "INSERT INTO order_intents (key, created_at, kind, symbol, approval_id, payload, login, "
      "server, conversation, request, result) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {intent.key, now_text(), intent.kind, intent.symbol, intent.approval_id, text, intent.login,
       intent.server, intent.conversation, request, result});
  tx.commit();
}

void Database::close_order_intent(std::string_view key, const DbJson& payload,
                                  std::string_view approval_status,
                                  const std::optional<DbJson>& note,
                                  const std::optional<std::string>& call_id,
                                  const DbJson* runtime_updates) {
  // The updates are checked before anything is read or written, so a bad argument leaves the
  // database untouched.
  if (runtime_updates != nullptr && !runtime_updates->is_object())
    throw std::invalid_argument("runtime-state updates must be an object");
  auto& c = conn();
  std::string text = json_text(payload);
  std::optional<std::string> note_text = optional_json_text(note);
  const std::string now = now_text();
  Transaction tx(c);
  std::string kind;
  std::optional<std::string> symbol;
  std::optional<std::string> approval_id;
  std::optional<std::string> conversation;
  {
    auto st = c.prepare(
        "SELECT kind, symbol, approval_id, conversation FROM order_intents WHERE key = ? AND "
        "status = 'open'");
    st->bind(1, key);
    // Only an open intent can be closed; one already done or unknown throws here, before the
    // journal row is added.
    if (!st->step()) throw std::invalid_argument("no open order intent with this key");
    kind = st->column_text(0);
    symbol = optional_text(*st, 1);
    approval_id = optional_text(*st, 2);
    conversation = optional_text(*st, 3);
  }
  c.execute("INSERT INTO journal (ts, kind, symbol, payload) VALUES (?, ?, ?, ?)",
            {now, kind, symbol, text});
  // `last_insert_rowid()` is the journal row inserted just above, so no insert may come between
  // the two statements.
  c.execute(
      "UPDATE order_intents SET status = 'done', journal_id = last_insert_rowid() WHERE key = ?",
      {key});
  // Only an approval still executing takes the new status.
  if (approval_id)
    c.execute("UPDATE pending_approvals SET status = ? WHERE id = ? AND status = ?",
              {approval_status, *approval_id, APPROVAL_EXECUTING});
  // The note is stored only when the intent came from a conversation and a note was given. It
  // carries the call id so that `mark_answered_notes_delivered` can find it.
  if (conversation && note_text)
    c.execute(
        "INSERT INTO conversation_notes (conversation, created_at, kind, payload, call_id) "
        "VALUES (?, ?, 'answered', ?, ?)",
        {*conversation, now, *note_text, call_id});
  // The gate state is merged in the same transaction, so the journal row and the runtime state
  // commit together or not at all. As in `merge_runtime_state`, an unreadable record is replaced
  // by the updates.
  if (runtime_updates != nullptr) {
    RuntimeStateRecord record = load_runtime_state().value_or(DbJson::object());
    for (const auto& [k, value] : runtime_updates->items()) record[k] = value;
    save_runtime_state(record);
  }
  tx.commit();
}

bool Database::keep_order_result(std::string_view key, const DbJson& result) {
  auto& c = conn();
  std::string text = json_text(result);
  // `sqlite3_changes` counts the rows of this update, so false means the key is unknown or its
  // intent is no longer open.
  c.execute("UPDATE order_intents SET result = ? WHERE key = ? AND status = 'open'", {text, key});
  return sqlite3_changes(c.handle()) > 0;
}

void Database::settle_order_intent(std::string_view key, const DbJson& payload,
                                   std::string_view status, std::string_view approval_status,
                                   const std::optional<DbJson>& note) {
  auto& c = conn();
  std::string text = json_text(payload);
  std::optional<std::string> note_text = optional_json_text(note);
  const std::string now = now_text();
  Transaction tx(c);
  std::string kind;
  std::optional<std::string> symbol;
  std::optional<std::string> approval_id;
  std::optional<std::string> conversation;
  {
    // Unlike `close_order_intent`, this also accepts an intent already marked unknown, so a later
    // pass can settle it again; each settling adds one more journal row.
    auto st = c.prepare(
        "SELECT kind, symbol, approval_id, conversation FROM order_intents WHERE key = ? AND "
        "status IN ('open', 'unknown')");
    st->bind(1, key);
    if (!st->step()) throw std::invalid_argument("no unsettled order intent with this key");
    kind = st->column_text(0);
    symbol = optional_text(*st, 1);
    approval_id = optional_text(*st, 2);
    conversation = optional_text(*st, 3);
  }
  c.execute("INSERT INTO journal (ts, kind, symbol, payload) VALUES (?, ?, ?, ?)",
            {now, kind, symbol, text});
  // The status is whatever the caller passes ('done' or 'unknown'), and `journal_id` moves to the
  // newest journal row.
  c.execute("UPDATE order_intents SET status = ?, journal_id = last_insert_rowid() WHERE key = ?",
            {status, key});
  // Accepts an approval that is executing or already unknown, so a later settling can replace an
  // unknown approval status.
  if (approval_id)
    c.execute("UPDATE pending_approvals SET status = ? WHERE id = ? AND status IN (?, ?)",
              {approval_status, *approval_id, APPROVAL_EXECUTING, APPROVAL_UNKNOWN});
  if (conversation && note_text)
    c.execute(
        "INSERT INTO conversation_notes (conversation, created_at, kind, payload) "
        "VALUES (?, ?, 'settled', ?)",
        {*conversation, now, *note_text});
  tx.commit();
}

std::vector<OrderIntentRow> Database::open_order_intents() {
  // Ordered by id, which is the order the intents were opened in.
  auto st = conn().prepare(std::string(kIntentColumns) + " WHERE status = 'open' ORDER BY id");
  std::vector<OrderIntentRow> out;
  while (st->step()) out.push_back(intent_row(*st));
  return out;
}

std::vector<OrderIntentRow> Database::unsettled_order_intents() {
  auto st = conn().prepare(std::string(kIntentColumns) +
                           " WHERE status IN ('open', 'unknown') ORDER BY id");
  std::vector<OrderIntentRow> out;
  while (st->step()) out.push_back(intent_row(*st));
  return out;
}

bool Database::order_intent_exists(std::string_view key) {
  // Any status counts, so a key used once is never reused.
  auto st = conn().prepare("SELECT 1 FROM order_intents WHERE key = ?");
  st->bind(1, key);
  return st->step();
}

// ---- conversation notes ------------------------------------------------------------

std::vector<ConversationNote> Database::undelivered_notes(std::string_view conversation) {
  auto st = conn().prepare(
      "SELECT id, conversation, created_at, kind, payload, call_id FROM conversation_notes "
      "WHERE conversation = ? AND delivered_at IS NULL ORDER BY id");
  st->bind(1, conversation);
  std::vector<ConversationNote> out;
  while (st->step()) {
    ConversationNote n;
    n.id = st->column_int(0);
    n.conversation = st->column_text(1);
    n.created_at = st->column_text(2);
    n.kind = st->column_text(3);
    // A note that does not read is still told, as what it is.
    n.payload = pyfmt::parse_json_bounded<DbJson>(st->column_text(4)).value_or(DbJson(nullptr));
    n.call_id = optional_text(*st, 5);
    out.push_back(std::move(n));
  }
  return out;
}

void Database::mark_answered_notes_delivered(std::string_view conversation,
                                             const std::vector<std::string>& call_ids) {
  // Returning early skips the write; an empty list would match no row anyway.
  if (call_ids.empty()) return;
  DbJson list = DbJson::array();
  for (const std::string& id : call_ids) list.push_back(id);
  // Only notes of kind 'answered' with a listed call id are marked; settled notes, which have no
  // call id, stay undelivered.
  conn().execute(
      "UPDATE conversation_notes SET delivered_at = ? WHERE conversation = ? AND "
      "kind = 'answered' AND delivered_at IS NULL AND call_id IN (SELECT value FROM json_each(?))",
      {now_text(), conversation, list.dump()});
}

void Database::mark_notes_delivered(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  auto& c = conn();
  DbJson list = DbJson::array();
  for (std::int64_t id : ids) list.push_back(id);
  // A note already delivered keeps its first delivery time.
  c.execute(
      "UPDATE conversation_notes SET delivered_at = ? WHERE delivered_at IS NULL AND id IN "
      "(SELECT value FROM json_each(?))",
      {now_text(), list.dump()});
}

}  // namespace selvarin
