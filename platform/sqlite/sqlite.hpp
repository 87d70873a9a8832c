// A thin RAII layer over SQLite's C API: one connection, prepared statements that bind
// by position and step, and rows whose columns are addressable by name.
//
// Every value reaches SQL through a binding, never through the statement text, so
// nothing a caller passes can change what a statement does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace selvarin::sqlite {

// A failure reported by SQLite, with its message as SQLite words it
// ("CHECK constraint failed: id = 1", "database is locked", ...).
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // The extended result code.
  int code() const { return code_; }

 private:
  int code_;
};

// One SQL value: NULL, a 64-bit integer, a double or a text. Blobs read as their bytes.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  template <class T>
  requires std::is_integral_v<T> Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }

  // SQLite's own conversions: NULL reads as 0 or empty text, numbers and texts
  // convert into each other as sqlite3_column_* would.
  std::int64_t as_int() const;
  double as_double() const;
  std::string as_text() const;
  // The text, or nullopt for NULL.
  std::optional<std::string> as_optional_text() const;

  bool operator==(const Value&) const = default;

 private:
  friend class Statement;
  std::variant<std::monostate, std::int64_t, double, std::string> v_;
};

using Params = std::vector<Value>;

// One result row; columns by position or by name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t i) const { return values_.at(i); }
  // Throws std::out_of_range for a name the row does not have.
  const Value& operator[](std::string_view name) const;
  const std::vector<std::string>& names() const { return *names_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// A prepared statement. Binding is by position, from 1; `step` runs it one row at a time.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;

  // Binds every parameter in order; texts are copied, so temporaries are fine.
  void bind_all(const Params& params);
  void bind(int index, const Value& v);
  // True while a row is available; false once the statement is done.
  bool step();
  // Ready for the next use, bindings cleared.
  void reset() noexcept;

  int column_count() const;
  Value column(int i) const;
  std::int64_t column_int(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;
  bool column_is_null(int i) const;
  Row row() const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> names_;
};

// Resets a reused statement when it goes out of scope, so a failure half-way never
// leaves it bound or mid-step for its next user.
class StatementUse {
 public:
  explicit StatementUse(Statement& s) : s_(&s) {}
  ~StatementUse() { s_->reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

enum class Access : std::uint8_t { read_write, read_only };

// An open database file. Statements asked for by text are prepared once and kept.
class Connection {
 public:
  // Opens (creating when missing) the file read-write; or opens an existing
  // file for reading only, which in WAL mode reads beside the file's writer
  // without holding it up (a missing file is then an Error).
  explicit Connection(const std::filesystem::path& path, Access access = Access::read_write);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters (schema scripts, pragmas).
  void exec(const char* sql);
  // The cached prepared statement for this text, reset and ready to bind.
  StatementUse prepare(std::string_view sql);
  void busy_timeout(int milliseconds);

  // Convenience over `prepare`: run to completion, collecting rows.
  std::optional<Row> fetchone(std::string_view sql, const Params& params = {});
  std::vector<Row> fetchall(std::string_view sql, const Params& params = {});
  void execute(std::string_view sql, const Params& params = {});

  sqlite3* handle() const { return db_; }
  bool in_transaction() const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
};

// BEGIN IMMEDIATE ... COMMIT around a read-then-write step; rolled back when left
// without `commit` (a failure or an exception in between).
class Transaction {
 public:
  explicit Transaction(Connection& c);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& c_;
  bool open_ = true;
};

}  // namespace selvarin::sqlite
