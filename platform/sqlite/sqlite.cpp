/*
 * Wraps the SQLite C API. Connection owns the handle and a cache of prepared Statements keyed by
 * SQL text. prepare resets a cached statement and lends it through StatementUse. fetchone,
 * fetchall and execute bind positional Params, step, and turn columns into Values inside Rows that
 * share one list of column names. Failures are thrown as Error with an extended result code.
 * Transaction begins on construction and rolls back on destruction unless commit succeeded.
 */
#include "platform/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <cstdlib>

namespace selvarin::sqlite {

namespace {

// With a handle, the message and extended code describe that connection's last error. Without one,
// only the generic text for rc exists. A null message falls back to that generic text.
[[noreturn]] void fail(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  throw Error(code, msg ? msg : sqlite3_errstr(rc));
}

}  // namespace

// ---- Value -----------------------------------------------------------------------

std::int64_t Value::as_int() const {
  // A double is truncated toward zero. Text is read by strtoll as a leading decimal number, so
  // "12abc" gives 12 and "abc" gives 0. Null gives 0.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v_)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double Value::as_double() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v_)) return std::strtod(s->c_str(), nullptr);
  return 0.0;
}

std::string Value::as_text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v_)) {
    // SQLite renders REAL as text with 15 significant digits.
    char buf[64];
    sqlite3_snprintf(sizeof buf, buf, "%!.15g", *d);
    return buf;
  }
  return {};
}

std::optional<std::string> Value::as_optional_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

// ---- Row -------------------------------------------------------------------------

const Value& Row::operator[](std::string_view name) const {
  // The lookup is linear and returns the first match, so when column names repeat the leftmost
  // wins. An unknown name throws std::out_of_range.
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return values_[i];
  }
  throw std::out_of_range("No item with that key: " + std::string(name));
}

// ---- Statement -------------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const char* tail = nullptr;
  // The persistent flag suits statements that live on in the connection's cache.
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt_, &tail);
  if (rc != SQLITE_OK) fail(db, rc);
  // SQL made only of whitespace or comments prepares to no statement, which is refused as misuse.
  if (!stmt_) throw Error(SQLITE_MISUSE, "empty statement");
  // Only one statement is allowed. Any leftover text other than whitespace and semicolons
  // finalizes the statement and throws. So "SELECT 1;;" is accepted and "SELECT 1; SELECT 2" is
  // refused.
  if (tail && tail < sql.data() + sql.size()) {
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw Error(SQLITE_MISUSE, "You can only execute one statement at a time.");
    }
  }
  // Column names are read once and shared by pointer with every Row this statement builds.
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(stmt_);
  names->reserve(n);
  for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt_, i));
  names_ = std::move(names);
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

// The source is left with a null handle, so its destructor's finalize does nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), names_(std::move(other.names_)) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    names_ = std::move(other.names_);
    other.stmt_ = nullptr;
  }
  return *this;
}

void Statement::bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  if (auto* i = std::get_if<std::int64_t>(&v.v_)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&v.v_)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (auto* s = std::get_if<std::string>(&v.v_)) {
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the Value need not outlive
    // the binding.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    rc = sqlite3_bind_null(stmt_, index);
  }
  if (rc != SQLITE_OK) fail(db_, rc);
}

void Statement::bind_all(const Params& params) {
  // The counts must match exactly. Parameters bind in order to positions 1 to n, so named
  // placeholders are filled by their position.
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected) {
    throw Error(SQLITE_RANGE, "Incorrect number of bindings supplied. The current statement uses " +
                                  std::to_string(expected) + ", and there are " +
                                  std::to_string(params.size()) + " supplied.");
  }
  for (std::size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i + 1), params[i]);
}

// Returns true while a row is waiting and false once the statement is done. Any other code throws,
// and fail never returns, so the end of the function is never reached.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc);
}

// Clearing bindings sets every parameter back to null, so a cached statement carries no values
// over from its last use.
void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

Value Statement::column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_, i));
    case SQLITE_NULL:
      return Value();
    default:
      // TEXT and BLOB columns both come back as strings.
      return Value(column_text(i));
  }
}

std::int64_t Statement::column_int(int i) const {
  return sqlite3_column_int64(stmt_, i);
}

double Statement::column_double(int i) const {
  return sqlite3_column_double(stmt_, i);
}

std::string Statement::column_text(int i) const {
  // Reading through the blob accessor with the byte count keeps embedded NUL bytes. A null
  // pointer, as for NULL or an empty BLOB, becomes an empty string.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

bool Statement::column_is_null(int i) const {
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

Row Statement::row() const {
  std::vector<Value> values;
  int n = column_count();
  values.reserve(n);
  for (int i = 0; i < n; ++i) values.push_back(column(i));
  return Row(names_, std::move(values));
}

// ---- Connection ------------------------------------------------------------------

Connection::Connection(const std::filesystem::path& path, Access access) {
  // Read-write also creates a missing file. NOMUTEX means one connection must not be used from two
  // threads at once.
  const int flags = access == Access::read_only ? SQLITE_OPEN_READONLY
                                                : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    // A handle may be returned even when opening fails, so it is closed here. The message is
    // copied first, because closing frees it.
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(code, msg);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  // Statements first: a connection with live statements does not close.
  cache_.clear();
  sqlite3_close(db_);
}

void Connection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(sqlite3_extended_errcode(db_), msg);
  }
}

// The exact SQL text is the key, so strings that differ only in spacing get separate statements.
// Resetting on every hand-out restarts a statement an earlier caller left mid-step.
StatementUse Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto stmt = std::make_unique<Statement>(db_, sql);
    it = cache_.emplace(std::string(sql), std::move(stmt)).first;
  }
  it->second->reset();
  return StatementUse(*it->second);
}

void Connection::busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) fail(db_, rc);
}

std::optional<Row> Connection::fetchone(std::string_view sql, const Params& params) {
  auto st = prepare(sql);
  st->bind_all(params);
  if (!st->step()) return std::nullopt;
  return st->row();
}

std::vector<Row> Connection::fetchall(std::string_view sql, const Params& params) {
  auto st = prepare(sql);
  st->bind_all(params);
  std::vector<Row> rows;
  while (st->step()) rows.push_back(st->row());
  return rows;
}

void Connection::execute(std::string_view sql, const Params& params) {
  auto st = prepare(sql);
  st->bind_all(params);
  // Stepping to the end runs the statement fully, even when it yields rows that are thrown away.
  while (st->step()) {
  }
}

bool Connection::in_transaction() const {
  // SQLite leaves autocommit mode while a transaction is open, so zero means one is open.
  return sqlite3_get_autocommit(db_) == 0;
}

// ---- Transaction -----------------------------------------------------------------

Transaction::Transaction(Connection& c) : c_(c) {
  // IMMEDIATE takes the write lock at once, so a busy database fails here rather than at the first
  // write.
  c_.prepare("BEGIN IMMEDIATE")->step();
}

Transaction::~Transaction() {
  // Rolls back only if commit has not succeeded and SQLite still has a transaction open. After
  // some errors SQLite has already rolled back, and a second ROLLBACK would fail.
  if (open_ && c_.in_transaction()) {
    try {
      c_.prepare("ROLLBACK")->step();
    } catch (...) {
      // The failure that left the transaction open is the one the caller hears of.
    }
  }
}

// If COMMIT throws, open_ stays true, so the destructor still attempts the rollback.
void Transaction::commit() {
  c_.prepare("COMMIT")->step();
  open_ = false;
}

}  // namespace selvarin::sqlite
