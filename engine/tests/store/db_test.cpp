/*
 * Tests the SQLite-backed Database store. Each fixture test opens a new file in its own temporary
 * directory, with a manual clock so the stored stamps can be predicted. The tests check the schema
 * as SQLite reports it, how the store behaves before connect and after close, and how files of
 * other versions or shapes are refused, upgraded or stamped. They also check the text forms of
 * stamps and JSON, and the behaviour of settings, runtime state, journal, approvals, trading
 * sessions, session activity and chat usage. Results are read back through the same Database,
 * through raw SQL via raw_text, or through a second connection: raw sqlite3, a read-only reader,
 * or a Python process.
 */
#include "engine/store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/store/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/validate/error.hpp"

namespace selvarin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20+00:00, a whole second.
const async::TimePoint kStart{std::chrono::seconds{1'700'000'000}};

// Two random_device draws in the name keep concurrent runs apart. create_directories also makes
// any missing parent, and does not fail on a directory that already exists.
fs::path make_temp_dir(const char* tag) {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / (std::string("selvarin-") + tag + "-" +
                                              std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

class DbTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_, then clock_, then db_. So db_ gets a directory
  // that exists and a clock that is already built. Connecting here means each TEST_F starts on a
  // file that already holds the schema and the default settings row.
  DbTest() : dir_(make_temp_dir("db")), clock_(kStart), db_(dir_ / "selvarin.db", clock_) {
    db_.connect();
  }
  ~DbTest() override {
    // Closing first releases the -wal and -shm files before the directory goes. remove_all with an
    // error_code reports failure in ec instead of throwing from a destructor.
    db_.close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Moves the clock one microsecond, so rows written in a row get distinct stamps.
  void tick(std::chrono::microseconds d = 1us) { clock_.advance(d); }

  // Returns the first column of the first row as text, or "<no row>" when the query yields
  // nothing. Tests can then compare any query as a string; an empty table's COUNT(*), for example,
  // reads "0".
  std::string raw_text(const std::string& sql, const sqlite::Params& params = {}) {
    auto row = db_.fetchone(sql, params);
    return row ? (*row)[0].as_text() : "<no row>";
  }

  // Holds selvarin.db, its -wal and -shm files, and any scratch files a test writes.
  fs::path dir_;
  // Starts at kStart and moves only through tick or advance. db_ stamps rows from it, so each test
  // can predict the stamps exactly.
  async::ManualClock clock_;
  Database db_;
};

// ---- schema ------------------------------------------------------------------------

struct ColumnShape {
  std::string name, type;
  int notnull;
  std::optional<std::string> dflt;
  int pk;
};

// Compares the table list in creation order, then each table's columns in declared order. Then the
// AUTOINCREMENT tables, the one explicit index, the journal mode, integrity and the absence of
// foreign keys.
TEST_F(DbTest, SchemaIsTheNineTablesAndOneIndexAsSqliteReportsThem) {
  // Defaults are SQL source text, so text defaults keep their quotes ('pending', '') and numeric
  // ones do not (1, 0).
  const std::vector<std::pair<std::string, std::vector<ColumnShape>>> expected = {
      {"settings", {{"id", "INTEGER", 0, {}, 1}, {"payload", "TEXT", 1, {}, 0}}},
      {"journal",
       {{"id", "INTEGER", 0, {}, 1},
        {"ts", "TEXT", 1, {}, 0},
        {"kind", "TEXT", 1, {}, 0},
        {"symbol", "TEXT", 0, {}, 0},
        {"payload", "TEXT", 1, {}, 0}}},
      {"pending_approvals",
       {{"id", "TEXT", 0, {}, 1},
        {"created_at", "TEXT", 1, {}, 0},
        {"tool_name", "TEXT", 1, {}, 0},
        {"arguments", "TEXT", 1, {}, 0},
        {"status", "TEXT", 1, "'pending'", 0},
        {"run_state", "TEXT", 0, {}, 0}}},
      {"trading_sessions",
       {{"id", "TEXT", 0, {}, 1},
        {"status", "TEXT", 1, {}, 0},
        {"instruction", "TEXT", 1, {}, 0},
        {"started_at", "TEXT", 1, {}, 0},
        {"stopped_at", "TEXT", 0, {}, 0},
        {"meta", "TEXT", 0, {}, 0}}},
      {"runtime_state", {{"id", "INTEGER", 0, {}, 1}, {"payload", "TEXT", 1, {}, 0}}},
      {"chat_session_stats",
       {{"session_id", "TEXT", 0, {}, 1},
        {"writable", "INTEGER", 1, "1", 0},
        {"cost_usd", "REAL", 1, "0", 0},
        {"input_tokens", "INTEGER", 1, "0", 0},
        {"output_tokens", "INTEGER", 1, "0", 0},
        {"total_tokens", "INTEGER", 1, "0", 0},
        {"requests", "INTEGER", 1, "0", 0},
        {"model", "TEXT", 1, "''", 0},
        {"updated_at", "TEXT", 1, {}, 0}}},
      {"session_activity",
       {{"id", "INTEGER", 0, {}, 1},
        {"session_id", "TEXT", 1, {}, 0},
        {"ts", "TEXT", 1, {}, 0},
        {"payload", "TEXT", 1, {}, 0}}},
      {"order_intents",
       {{"id", "INTEGER", 0, {}, 1},
        {"key", "TEXT", 1, {}, 0},
        {"created_at", "TEXT", 1, {}, 0},
        {"kind", "TEXT", 1, {}, 0},
        {"symbol", "TEXT", 0, {}, 0},
        {"approval_id", "TEXT", 0, {}, 0},
        {"payload", "TEXT", 1, {}, 0},
        {"status", "TEXT", 1, "'open'", 0},
        {"journal_id", "INTEGER", 0, {}, 0},
        {"login", "INTEGER", 0, {}, 0},
        {"server", "TEXT", 0, {}, 0},
        {"conversation", "TEXT", 0, {}, 0},
        {"request", "TEXT", 0, {}, 0},
        {"result", "TEXT", 0, {}, 0}}},
      {"conversation_notes",
       {{"id", "INTEGER", 0, {}, 1},
        {"conversation", "TEXT", 1, {}, 0},
        {"created_at", "TEXT", 1, {}, 0},
        {"kind", "TEXT", 1, {}, 0},
        {"payload", "TEXT", 1, {}, 0},
        {"call_id", "TEXT", 0, {}, 0},
        {"delivered_at", "TEXT", 0, {}, 0}}},
  };

  std::vector<std::string> tables;
  // sqlite_sequence is excluded because SQLite creates it by itself for AUTOINCREMENT tables.
  // Ordering by rowid gives the order in which the tables were created.
  for (const auto& r : db_.fetchall(
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' "
           "ORDER BY rowid")) {
    tables.push_back(r["name"].as_text());
  }
  std::vector<std::string> expected_tables;
  for (const auto& [t, _] : expected) expected_tables.push_back(t);
  EXPECT_EQ(tables, expected_tables);

  for (const auto& [table, columns] : expected) {
    SCOPED_TRACE(table);
    auto rows = db_.fetchall(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table});
    // ASSERT rather than EXPECT, so a short column list stops the case before columns[i] is
    // indexed past its end.
    ASSERT_EQ(rows.size(), columns.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(columns[i].name);
      EXPECT_EQ(rows[i]["name"].as_text(), columns[i].name);
      EXPECT_EQ(rows[i]["type"].as_text(), columns[i].type);
      EXPECT_EQ(rows[i]["notnull"].as_int(), columns[i].notnull);
      // dflt_value is NULL for a column without a default; that reads as an empty optional and
      // matches the {} entries above.
      EXPECT_EQ(rows[i]["dflt_value"].as_optional_text(), columns[i].dflt);
      EXPECT_EQ(rows[i]["pk"].as_int(), columns[i].pk);
    }
  }

  // AUTOINCREMENT where ids must never be reused.
  auto sql_of = [&](const char* t) {
    // Returns the stored CREATE statement, in which the AUTOINCREMENT keyword can be searched for.
    return raw_text("SELECT sql FROM sqlite_master WHERE name = ?", {t});
  };
  EXPECT_NE(sql_of("journal").find("AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(sql_of("session_activity").find("AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(sql_of("conversation_notes").find("AUTOINCREMENT"), std::string::npos);

  // The only index made by the schema (the rest are SQLite's own for primary keys).
  auto created = db_.fetchall(
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  // Indexes that SQLite makes for primary keys and UNIQUE are stored with NULL sql, so this filter
  // leaves only indexes made by CREATE INDEX.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["name"].as_text(), "idx_session_activity_session");
  auto list =
      db_.fetchall("SELECT name, \"unique\", origin FROM pragma_index_list('session_activity')");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"].as_text(), "idx_session_activity_session");
  // unique 0 means a non-unique index; origin "c" means it was made by CREATE INDEX and not by a
  // constraint.
  EXPECT_EQ(list[0]["unique"].as_int(), 0);
  EXPECT_EQ(list[0]["origin"].as_text(), "c");
  auto cols = db_.fetchall(
      "SELECT name FROM pragma_index_info('idx_session_activity_session') ORDER BY seqno");
  // The index covers session_id first, then id.
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0]["name"].as_text(), "session_id");
  EXPECT_EQ(cols[1]["name"].as_text(), "id");

  // The WAL mode is kept in the file itself, so reading it here shows that connect switched it on.
  EXPECT_EQ(raw_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw_text("PRAGMA foreign_key_list('journal')"), "<no row>");
}

// The settings and runtime_state tables take one row each. The test checks that an insert with id
// 2 fails on a CHECK constraint, with the extended result code, and leaves no row behind.
TEST_F(DbTest, SingleRowTablesRefuseAnyIdButOne) {
  for (const char* table : {"settings", "runtime_state"}) {
    SCOPED_TRACE(table);
    std::string sql = std::string("INSERT INTO ") + table + " (id, payload) VALUES (2, '{}')";
    try {
      db_.execute(sql);
      ADD_FAILURE() << "insert with id 2 was accepted";
    } catch (const sqlite::Error& e) {
      EXPECT_NE(std::string(e.what()).find("CHECK constraint failed"), std::string::npos)
          << e.what();
      // Compared with the extended code, so sqlite::Error carries extended result codes and not
      // only the primary one.
      EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_CHECK);
    }
    // Checked even after the throw, so a constraint that failed only after writing would still
    // show up.
    EXPECT_EQ(db_.fetchone(std::string("SELECT COUNT(*) FROM ") + table + " WHERE id = 2")
                  .value()[0]
                  .as_int(),
              0);
  }
}

// Inserts rows that name only the required columns, then reads back what the column defaults
// filled in.
TEST_F(DbTest, DefaultsFillTheColumnsAnInsertLeavesOut) {
  db_.execute(
      "INSERT INTO pending_approvals (id, created_at, tool_name, arguments) VALUES "
      "('a', 't', 'tool', '{}')");
  EXPECT_EQ(raw_text("SELECT status FROM pending_approvals WHERE id = 'a'"), "pending");
  db_.execute("INSERT INTO chat_session_stats (session_id, updated_at) VALUES ('c', 't')");
  // The defaults 1, 0 and '' read through the typed row as writable true, zero usage and an empty
  // model.
  auto row = db_.get_chat_session_stats("c").value();
  EXPECT_TRUE(row.writable);
  EXPECT_EQ(row.cost_usd, 0.0);
  EXPECT_EQ(row.input_tokens + row.output_tokens + row.total_tokens + row.requests, 0);
  EXPECT_EQ(row.model, "");
}

// ---- connection ----------------------------------------------------------------------

TEST(DbLifecycle, EveryOperationFailsWithTheSameMessageWhileNotConnected) {
  // Each public operation in the table must throw a runtime_error with exactly "Database not
  // connected". This holds both before the first connect and after close, so no call can reach a
  // closed handle.
  fs::path dir = make_temp_dir("db-closed");
  Database db(dir / "selvarin.db");
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"conn", [&] { db.conn(); }},
      {"fetchone", [&] { db.fetchone("SELECT 1"); }},
      {"fetchall", [&] { db.fetchall("SELECT 1"); }},
      {"execute", [&] { db.execute("SELECT 1"); }},
      {"load_settings", [&] { db.load_settings(); }},
      {"save_settings", [&] { db.save_settings(AppSettings{}); }},
      {"add_journal", [&] { db.add_journal("order", Json::object()); }},
      {"list_journal", [&] { db.list_journal(); }},
      {"save_runtime_state", [&] { db.save_runtime_state(Json::object()); }},
      {"load_runtime_state", [&] { db.load_runtime_state(); }},
      {"has_runtime_state_row", [&] { db.has_runtime_state_row(); }},
      {"merge_runtime_state", [&] { db.merge_runtime_state(Json::object()); }},
      {"save_pending_approval", [&] { db.save_pending_approval("a", "t", Json::object()); }},
      {"get_pending_approvals", [&] { db.get_pending_approvals(); }},
      {"resolve_approval", [&] { db.resolve_approval("a", "approved"); }},
      {"upsert_session", [&] { db.upsert_session("s", "running", "i"); }},
      {"get_active_session", [&] { db.get_active_session(); }},
      {"list_trading_sessions", [&] { db.list_trading_sessions(); }},
      {"get_trading_session", [&] { db.get_trading_session("s"); }},
      {"add_session_activity", [&] { db.add_session_activity("s", Json::object()); }},
      {"list_session_activity", [&] { db.list_session_activity("s"); }},
      {"latest_session_activity", [&] { db.latest_session_activity("s", 1); }},
      {"is_approval_pending", [&] { db.is_approval_pending("a"); }},
      {"get_chat_session_stats", [&] { db.get_chat_session_stats("c"); }},
      {"list_chat_session_stats", [&] { db.list_chat_session_stats(); }},
      {"ensure_chat_session", [&] { db.ensure_chat_session("c"); }},
      {"archive_chat_sessions", [&] { db.archive_chat_sessions(); }},
      {"add_chat_usage", [&] { db.add_chat_usage("c", {}); }},
      {"delete_chat_session_stats", [&] { db.delete_chat_session_stats("c"); }},
      {"is_chat_writable", [&] { db.is_chat_writable("c"); }},
  };
  // Runs the whole table in one phase; the phase name in the trace tells a failure before connect
  // from one after close.
  auto check_all = [&](const char* phase) {
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(phase) + " " + name);
      try {
        op();
        // Reached only when the operation returned normally instead of throwing.
        ADD_FAILURE() << "did not fail";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Database not connected");
      }
    }
  };
  check_all("before connect");
  // Construction and the failed calls created no file; the file appears only at connect.
  EXPECT_FALSE(fs::exists(dir / "selvarin.db"));
  db.connect();
  // A chat with no stored row reads as writable, so this call works on the fresh file.
  EXPECT_TRUE(db.is_chat_writable("c"));
  db.close();
  db.close();  // a second close is no failure
  check_all("after close");
  fs::remove_all(dir);
}

// A file with text in place of an SQLite header makes connect throw sqlite::Error. connected()
// then still reports false, so a failed connect leaves no open handle behind.
TEST(DbLifecycle, AFileThatIsNoDatabaseFailsToConnectAndStaysNotConnected) {
  fs::path dir = make_temp_dir("db-bad");
  {
    std::FILE* f = std::fopen((dir / "selvarin.db").c_str(), "wb");
    std::fputs("this is not an SQLite file, just some text that is long enough to look like one",
               f);
    std::fclose(f);
  }
  Database db(dir / "selvarin.db");
  EXPECT_THROW(db.connect(), sqlite::Error);
  EXPECT_FALSE(db.connected());
  fs::remove_all(dir);
}

// Reads the whole file as bytes, so a test can check that a refused open left the file byte for
// byte as it was.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order intents as version 1 of the schema made them.
constexpr const char* kVersionOneIntents =
    "DROP TABLE order_intents; DROP TABLE conversation_notes;"
    "CREATE TABLE order_intents (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL UNIQUE, "
    "created_at TEXT NOT NULL, kind TEXT NOT NULL, symbol TEXT, approval_id TEXT, "
    "payload TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open', journal_id INTEGER);";

// A file of a newer version or of another shape is refused, named, before
// anything is written to it: the next version of the engine, or the user, may
// still want it as it is.
TEST(DbFiles, AForeignOrNewerFileIsRefusedAndLeftAsItWas) {
  // name labels the trace, sql builds the file, and expected is the text that must follow the
  // file's full path in the error message.
  struct Case {
    const char* name;
    std::string sql;
    std::string expected;
  };
  // Covers a newer version number (99 against this engine's 2), another shape of journal, an extra
  // column at the current version, a version 1 table inside a version 2 file, and a negative
  // version.
  const Case cases[] = {
      {"newer version with an extra column",
       std::string(SCHEMA) + "ALTER TABLE journal ADD COLUMN venue TEXT; PRAGMA user_version = 99;",
       "selvarin.db: the database is of schema version 99, newer than this engine's 2"},
      {"a journal of other columns",
       "CREATE TABLE journal (id INTEGER PRIMARY KEY, happened TEXT, what TEXT);",
       "selvarin.db: the table journal is not this engine's: it has the columns (id INTEGER "
       "PRIMARY KEY, happened TEXT, what TEXT)"},
      {"an extra column at this version",
       std::string(SCHEMA) + "ALTER TABLE settings ADD COLUMN note TEXT; PRAGMA user_version = 2;",
       "selvarin.db: the table settings is not this engine's"},
      {"an earlier version's table in a file of this version",
       std::string(SCHEMA) + kVersionOneIntents + "PRAGMA user_version = 2;",
       "selvarin.db: the table order_intents is not this engine's"},
      {"a negative version", "PRAGMA user_version = -3;",
       "selvarin.db: the database is of schema version -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_temp_dir("db-foreign");
    const fs::path file = dir / "selvarin.db";
    {
      // Scoped so the raw connection is closed before the bytes are read and before the Database
      // opens the file.
      sqlite::Connection raw(file);
      raw.exec(c.sql.c_str());
    }
    const std::string before = file_bytes(file);
    Database db(file);
    try {
      db.connect();
      ADD_FAILURE() << "connected";
    } catch (const ForeignDatabaseError& e) {
      // (dir / "") yields the directory with a trailing separator, so the message must name the
      // full file path followed directly by the expected text.
      EXPECT_NE(std::string(e.what()).find((dir / "").string() + c.expected), std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(db.connected());
    // Byte equality shows that connect wrote nothing before refusing: no version stamp, no journal
    // mode change, no settings row.
    EXPECT_EQ(file_bytes(file), before);
    fs::remove_all(dir);
  }
}

// Files of earlier builds hold no version but today's tables: they open with
// what they hold and are stamped. An empty file is a new database, and says so.
TEST(DbFiles, EarlierAndEmptyFilesOpen) {
  const fs::path dir = make_temp_dir("db-earlier");
  const fs::path file = dir / "selvarin.db";
  {
    sqlite::Connection raw(file);
    // SCHEMA alone leaves user_version at SQLite's default of 0, which is how files of earlier
    // builds look.
    raw.exec(SCHEMA);
    AppSettings onboarded;
    onboarded.onboarded = true;
    // Stores a settings document that differs from the defaults, so a reopen that replaced it
    // would fail the check below.
    raw.execute("INSERT INTO settings (id, payload) VALUES (1, ?)", {dump_settings(onboarded)});
    raw.exec("INSERT INTO journal (ts, kind, payload) VALUES ('t', 'order', '{}')");
  }
  {
    Database db(file);
    db.connect();
    EXPECT_TRUE(db.load_settings().onboarded);
    EXPECT_EQ(db.list_journal().size(), 1u);
    // The first connect stamped the file with SCHEMA_VERSION while keeping its rows.
    EXPECT_EQ((*db.fetchone("PRAGMA user_version"))[0].as_int(), SCHEMA_VERSION);
    db.close();
    db.connect();  // and again, stamped
    EXPECT_TRUE(db.load_settings().onboarded);
  }

  const fs::path empty = dir / "empty.db";
  // Creates a zero-length file, which connect treats as a new database, with a warning.
  std::ofstream(empty).close();
  std::vector<std::string> lines;
  // The capture lambda holds lines by reference, so it is reset right after connect, before lines
  // goes out of scope.
  log::set_stdout_capture([&](std::string_view line) { lines.emplace_back(line); });
  Database fresh(empty);
  fresh.connect();
  log::set_stdout_capture({});
  EXPECT_EQ(fresh.load_settings(), AppSettings{});
  // Exactly one log line: a warning with event database_file_empty that names the file's path.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level": "warning")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("event": "database_file_empty")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(empty.string()), std::string::npos) << lines[0];
  fresh.close();
  fs::remove_all(dir);
}

// A file of the previous version opens upgraded: its order intents keep what
// they hold (the open one is still open, and settles), and gain the columns of
// this version, empty.
TEST(DbFiles, AFileOfThePreviousVersionOpensWithItsOpenIntents) {
  const fs::path dir = make_temp_dir("db-previous");
  const fs::path file = dir / "selvarin.db";
  {
    sqlite::Connection raw(file);
    // Builds a version 1 file: today's schema with order_intents in its old shape,
    // conversation_notes dropped and user_version set to 1.
    raw.exec((std::string(SCHEMA) + kVersionOneIntents + "PRAGMA user_version = 1;").c_str());
    // Adds an approval in status executing, an open intent linked to it (status left to its
    // default 'open'), and a done intent with journal_id 7.
    raw.exec(
        "INSERT INTO pending_approvals (id, created_at, tool_name, arguments, status) "
        "VALUES ('ap1', 't', 'place_market_order', '{}', 'executing');"
        "INSERT INTO order_intents (key, created_at, kind, symbol, approval_id, payload) VALUES "
        "('1f2e3d4c', '2023-11-14T12:00:00+00:00', 'order', 'EURUSD', 'ap1', "
        "'{\"request\": {\"symbol\": \"EURUSD\", \"side\": \"buy\", \"volume\": 0.1}, "
        "\"risk\": {\"allowed\": true}}');"
        "INSERT INTO order_intents (key, created_at, kind, payload, status, journal_id) VALUES "
        "('00000001', '2023-11-14T11:00:00+00:00', 'order', '{}', 'done', 7);");
  }
  Database db(file);
  db.connect();
  EXPECT_EQ((*db.fetchone("PRAGMA user_version"))[0].as_int(), SCHEMA_VERSION);
  // Only the intent with status open is returned, so the done one upgraded without being reopened.
  const auto open = db.open_order_intents();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].key, "1f2e3d4c");
  EXPECT_EQ(open[0].approval_id, "ap1");
  EXPECT_EQ(open[0].payload["request"]["volume"], 0.1);
  // Columns added by the upgrade read as empty: no login or conversation, a null request, no
  // result, and not damaged.
  EXPECT_EQ(open[0].login, std::nullopt);
  EXPECT_EQ(open[0].conversation, std::nullopt);
  EXPECT_TRUE(open[0].request.is_null());
  EXPECT_FALSE(open[0].result.has_value());
  EXPECT_FALSE(open[0].damaged);
  EXPECT_EQ(
      (*db.fetchone("SELECT journal_id FROM order_intents WHERE key = '00000001'"))[0].as_int(), 7);
  // Settling closes the intent, moves the linked approval ap1 to approved, and writes the one
  // journal row counted after the reopen below.
  db.settle_order_intent("1f2e3d4c", DbJson{{"ok", true}}, "done", APPROVAL_APPROVED);
  EXPECT_TRUE(db.open_order_intents().empty());
  EXPECT_EQ((*db.fetchone("SELECT status FROM pending_approvals WHERE id = 'ap1'"))[0].as_text(),
            "approved");
  db.close();
  // And it opens as a file of this version from then on.
  db.connect();
  EXPECT_EQ(db.list_journal().size(), 1u);
  db.close();
  fs::remove_all(dir);
}

// A first start makes the whole file at once (schema, version, write-ahead log,
// default settings), and a later start of the same version writes nothing: every
// commit at start-up waited for the disk before the engine could answer.
TEST(DbFiles, ANewFileIsMadeWholeAndACurrentOneOpensWithoutAWrite) {
  const fs::path dir = make_temp_dir("db-new");
  const fs::path file = dir / "selvarin.db";
  // Reads a file whole, as file_bytes does, so the main file can be compared across the two opens.
  auto bytes_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  {
    Database db(file);
    db.connect();
    EXPECT_EQ((*db.fetchone("PRAGMA journal_mode"))[0].as_text(), "wal");
    EXPECT_EQ((*db.fetchone("PRAGMA user_version"))[0].as_int(), SCHEMA_VERSION);
    EXPECT_EQ(db.load_settings(), AppSettings{});
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // While the database is open in WAL mode, the directory holds the main file and its -shm and
    // -wal files, and nothing else.
    EXPECT_EQ(names,
              (std::vector<std::string>{"selvarin.db", "selvarin.db-shm", "selvarin.db-wal"}));
  }
  // Taken after the first Database has left its scope, so it is the file the first start left
  // behind.
  const std::string closed = bytes_of(file);
  {
    Database again(file);
    again.connect();
    // On a second start at the current version the WAL stays empty and the main file is unchanged,
    // so start-up made no commit.
    EXPECT_EQ(fs::file_size(dir / "selvarin.db-wal"), 0u);
    EXPECT_EQ(bytes_of(file), closed);
    EXPECT_EQ(again.load_settings(), AppSettings{});
  }
  fs::remove_all(dir);
}

TEST_F(DbTest, CommittedWritesAreVisibleAtOnceToAnotherConnectionThatHoldsAReadOpen) {
  // The agent runtime and the chat list use their own connections; in WAL mode a
  // reader that keeps a transaction open must not block our commits.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "selvarin.db").c_str(), &other), SQLITE_OK);
  // BEGIN followed by a SELECT opens a read transaction on the other connection, which keeps its
  // snapshot until COMMIT.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT COUNT(*) FROM journal;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The commit has to succeed while that read is still open; in WAL mode a reader does not block
  // the writer.
  db_.add_journal("order", {{"n", 1}}, "EURUSD");
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  sqlite3_stmt* st = nullptr;
  // A statement begun after the other connection's COMMIT sees a new snapshot, which holds the row
  // just written.
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM journal", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(other);
}

// ---- settings ------------------------------------------------------------------------

TEST_F(DbTest, FirstConnectStoresTheDefaultDocumentAndLaterConnectsKeepTheStoredOne) {
  // The first connect stored exactly the text of dump_settings for the defaults, and wrote no
  // runtime_state row.
  EXPECT_EQ(raw_text("SELECT payload FROM settings WHERE id = 1"), dump_settings(AppSettings{}));
  EXPECT_EQ(db_.load_runtime_state(), std::nullopt);

  AppSettings s;
  s.onboarded = true;
  s.allowed_symbols = {"EURUSD", "XAUUSD"};
  s.risk.max_lot = 0.5;
  // A non-ASCII server name checks that UTF-8 text round-trips through the stored document.
  s.mt5_server = "Demo-Server \u00e9";
  db_.save_settings(s);
  db_.close();

  // A second Database on the same file reads what the first saved; db_ is closed again in the
  // destructor, which the lifecycle test shows does not fail.
  Database again(dir_ / "selvarin.db", clock_);
  again.connect();
  EXPECT_EQ(again.load_settings(), s);
  // Saving replaces row 1 and does not add a second row.
  EXPECT_EQ(again.fetchone("SELECT COUNT(*) FROM settings").value()[0].as_int(), 1);
}

TEST_F(DbTest, LoadSettingsDropsTheRetiredMockKeyAndFailsOnABadDocument) {
  Json doc = AppSettings{}.to_json();
  // Only the removal of use_mock_mt5 is checked below; the other added key is left to whatever
  // load_settings does with it.
  doc["use_mock_mt5"] = true;
  doc["openai_model"] = "gpt-4.1";
  db_.execute("UPDATE settings SET payload = ? WHERE id = 1", {doc.dump()});
  AppSettings loaded = db_.load_settings();
  db_.save_settings(loaded);
  EXPECT_EQ(raw_text("SELECT payload FROM settings").find("use_mock_mt5"), std::string::npos);

  // A document that parses but fails validation throws ValidationError. Text that is not JSON
  // throws StoredDataError, so callers can tell bad values from a broken document.
  db_.execute("UPDATE settings SET payload = ? WHERE id = 1", {R"({"risk": {"max_lot": 0}})"});
  EXPECT_THROW(db_.load_settings(), validate::ValidationError);
  db_.execute("UPDATE settings SET payload = ? WHERE id = 1", {"{not json"});
  EXPECT_THROW(db_.load_settings(), StoredDataError);

  // Without a row: the defaults, and nothing written.
  db_.execute("DELETE FROM settings");
  EXPECT_EQ(db_.load_settings(), AppSettings{});
  EXPECT_EQ(raw_text("SELECT COUNT(*) FROM settings"), "0");
}

// ---- stored forms --------------------------------------------------------------------

TEST_F(DbTest, TimeStampsAreIsoformatToTheMicrosecondAndJsonColumnsAreDumpsText) {
  db_.add_journal("order", {{"text", "\u00e4/\"x\"\n"}, {"price", 1.0}, {"n", 2}, {"big", 1e16}});
  clock_.advance(123us);
  db_.add_journal("close", Json::object());
  auto rows = db_.fetchall("SELECT ts, payload FROM journal ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["ts"].as_text(), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rows[1]["ts"].as_text(), "2023-11-14T22:13:20.000123+00:00");
  EXPECT_EQ(rows[0]["payload"].as_text(),
            R"({"text": "\u00e4/\"x\"\n", "price": 1.0, "n": 2, "big": 1e+16})");
  EXPECT_EQ(rows[1]["payload"].as_text(), "{}");
}

TEST_F(DbTest, PythonReadsTheStoredFormsBackUnchanged) {
  // Covers a character outside the BMP, DEL, 0.1, negative zero and a null inside a list, which
  // are the forms most likely to differ between encoders.
  db_.add_journal("order",
                  {{"t", "\u00e9\U0001F600\x7f"}, {"f", 0.1}, {"neg", -0.0}, {"l", {1, nullptr}}},
                  "EURUSD");
  clock_.advance(5us);
  db_.add_session_activity("s1", {{"label", "\u2713 done"}, {"status", "done"}});
  db_.upsert_session("s1", "stopped", "go", Json{{"reason", "user"}}, true);
  // The script re-encodes each payload and re-formats each stamp and asserts that the result is
  // identical. It then prints the row count: one journal row, one activity row and one session row
  // make 3.
  const std::string script =
      "import sqlite3, json, datetime, sys\n"
      "c = sqlite3.connect(sys.argv[1])\n"
      "rows = [r for t in ('journal', 'session_activity') for r in c.execute(f'SELECT ts, payload "
      "FROM {t}')]\n"
      "rows += c.execute('SELECT started_at, meta FROM trading_sessions').fetchall()\n"
      "for ts, p in rows:\n"
      "    assert json.dumps(json.loads(p)) == p, p\n"
      "    assert datetime.datetime.fromisoformat(ts).isoformat() == ts, ts\n"
      "print(len(rows))\n";
  fs::path py = dir_ / "check.py";
  {
    std::FILE* f = std::fopen(py.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  // 2>&1 sends Python's tracebacks into out, so a failed assert shows its message next to the exit
  // status.
  std::string cmd =
      "/usr/bin/python3 " + py.string() + " " + (dir_ / "selvarin.db").string() + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns the child's exit status, which is non-zero when an assert in the script failed.
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "3\n");
}

TEST_F(DbTest, APayloadWithoutAJsonFormIsRefusedAndNothingIsWritten) {
  // NaN and the infinities have no JSON form. Each writer throws invalid_argument before it
  // writes, so no row exists afterwards and later reads still work.
  Json bad = {{"price", std::nan("")}};
  EXPECT_THROW(db_.add_journal("order", bad), std::invalid_argument);
  EXPECT_THROW(db_.add_session_activity("s", {{"x", {1.0, INFINITY}}}), std::invalid_argument);
  EXPECT_THROW(db_.merge_runtime_state({{"day_start_equity", -INFINITY}}), std::invalid_argument);
  EXPECT_EQ(raw_text("SELECT COUNT(*) FROM journal"), "0");
  EXPECT_EQ(raw_text("SELECT COUNT(*) FROM session_activity"), "0");
  EXPECT_EQ(db_.load_runtime_state(), std::nullopt);
  EXPECT_NO_THROW(db_.list_journal());
}

// ---- runtime state ---------------------------------------------------------------------

// Deeper than the one limit for JSON the engine did not just make itself.
const std::string kDeep =
    R"({"kill_switch": true, "x": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}";

TEST_F(DbTest, RuntimeStateThatIsNotAnObjectReadsAsNoRecord) {
  // Each pass stores an array, text that is not JSON, null, a string, and a document nested deeper
  // than the parse limit.
  for (const std::string stored : {"[1, 2]", "not json", "null", "\"text\"", kDeep.c_str()}) {
    // Trimmed to 20 characters so the trace does not print the 200,000 brackets of kDeep.
    SCOPED_TRACE(stored.substr(0, 20));
    // INSERT OR REPLACE overwrites row 1 on each pass, so each load sees only that pass's
    // document.
    db_.execute("INSERT OR REPLACE INTO runtime_state (id, payload) VALUES (1, ?)", {stored});
    EXPECT_EQ(db_.load_runtime_state(), std::nullopt);
  }
  // The next merge replaces it.
  EXPECT_EQ(db_.merge_runtime_state({{"kill_switch", true}}), Json({{"kill_switch", true}}));
}

// has_runtime_state_row reports whether the row exists, even when load_runtime_state cannot read
// it, and a merge after a delete creates the row again.
TEST_F(DbTest, ARowThatDoesNotReadIsStillThere) {
  EXPECT_FALSE(db_.has_runtime_state_row()) << "a new file has no record";
  db_.execute("INSERT INTO runtime_state (id, payload) VALUES (1, ?)", {std::string("[1, 2]")});
  EXPECT_EQ(db_.load_runtime_state(), std::nullopt);
  EXPECT_TRUE(db_.has_runtime_state_row());
  db_.execute("DELETE FROM runtime_state");
  db_.merge_runtime_state({{"kill_switch", true}});
  EXPECT_TRUE(db_.has_runtime_state_row());
}

TEST_F(DbTest, MergeSetsTheNamedKeysAndKeepsTheRest) {
  // The returned document is ordered_json, so keys keep insertion order. Its compact dump differs
  // from the stored text, which uses the spaced separators.
  Json first = db_.merge_runtime_state({{"kill_switch", false}, {"day_key", "2023-11-14"}});
  EXPECT_EQ(first.dump(), R"({"kill_switch":false,"day_key":"2023-11-14"})");
  EXPECT_EQ(raw_text("SELECT payload FROM runtime_state"),
            R"({"kill_switch": false, "day_key": "2023-11-14"})");

  // kill_switch is overwritten in place and keeps its position, day_key stays, and a null value is
  // stored as a null key, not as a deletion.
  Json merged = db_.merge_runtime_state({{"kill_switch", true}, {"hibernate_until", nullptr}});
  EXPECT_EQ(merged.dump(), R"({"kill_switch":true,"day_key":"2023-11-14","hibernate_until":null})");
  EXPECT_EQ(db_.load_runtime_state(), merged);

  // save_runtime_state replaces the whole document instead of merging it.
  db_.save_runtime_state({{"last_reason", "x"}});
  EXPECT_EQ(db_.load_runtime_state(), Json({{"last_reason", "x"}}));
}

// ---- journal -------------------------------------------------------------------------

TEST_F(DbTest, JournalListsNewestFirstUpToTheBoundLimit) {
  // Odd i gets a symbol and even i does not. A tick after each write gives row i the stamp kStart
  // plus (i-1)us.
  for (int i = 1; i <= 150; ++i) {
    db_.add_journal("session_tick", {{"i", i}},
                    i % 2 ? std::optional<std::string>("EURUSD") : std::nullopt);
    tick();
  }
  // The default limit is 100, newest first, so the page holds ids 150 down to 51. Id 150 is even
  // and has no symbol; id 149 is odd and has EURUSD.
  auto page = db_.list_journal();
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page.front().id, 150);
  EXPECT_EQ(page.front().payload, Json({{"i", 150}}));
  EXPECT_EQ(page.front().symbol, std::nullopt);
  EXPECT_EQ(page[1].symbol, "EURUSD");
  EXPECT_EQ(page.back().id, 51);
  // A limit of 0 gives nothing and -1 gives every row.
  EXPECT_TRUE(db_.list_journal(0).empty());
  EXPECT_EQ(db_.list_journal(-1).size(), 150u);
  EXPECT_EQ(db_.list_journal(3).size(), 3u);

  // Row 150 was written after 149 ticks, hence .000149. The serialized entry keeps a null symbol
  // as an explicit null.
  EXPECT_EQ(
      to_json(page.front()).dump(),
      R"({"id":150,"ts":"2023-11-14T22:13:20.000149+00:00","kind":"session_tick","symbol":null,"payload":{"i":150}})");
}

TEST_F(DbTest, AJournalPayloadThatDoesNotParseFailsTheListingWithoutQuotingIt) {
  // Each pass stores a single row that is either plain text or nested too deep. Listing must then
  // throw StoredDataError, and the message must not include the stored text.
  for (const std::string& stored : {std::string("oops sk-PRIVATE"), kDeep}) {
    db_.execute("DELETE FROM journal");
    db_.execute("INSERT INTO journal (ts, kind, payload) VALUES ('t', 'order', ?)", {stored});
    try {
      db_.list_journal();
      ADD_FAILURE() << "listed";
    } catch (const StoredDataError& e) {
      EXPECT_EQ(std::string(e.what()).find("PRIVATE"), std::string::npos);
    }
  }
}

// ---- approvals -----------------------------------------------------------------------

TEST_F(DbTest, ApprovalsResolveOnceAndListOldestFirst) {
  // The fourth argument comes back as run_state when the approval is resolved; approvals saved
  // without it resolve with no run_state.
  db_.save_pending_approval("b", "close_position_tool", {{"ticket", 7}}, "b");
  tick();
  db_.save_pending_approval("a", "place_market_order", {{"symbol", "EURUSD"}, {"volume", 0.1}});
  tick();
  db_.save_pending_approval("c", "modify_position_sl_tp", Json::object(), "c");

  // Listed in write order: b, a, c. Approval a was written after one tick, hence .000001.
  auto pending = db_.get_pending_approvals();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].id, "b");
  EXPECT_EQ(pending[1].id, "a");
  EXPECT_EQ(
      to_json(pending[1]).dump(),
      R"({"id":"a","created_at":"2023-11-14T22:13:20.000001+00:00","tool_name":"place_market_order","arguments":{"symbol":"EURUSD","volume":0.1},"status":"pending"})");

  EXPECT_TRUE(db_.is_approval_pending("b"));
  // Resolving returns id, tool_name, arguments and run_state of the row it moved from pending.
  auto resolved = db_.resolve_approval("b", "approved");
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(db_.is_approval_pending("b"));
  EXPECT_FALSE(db_.is_approval_pending("unknown"));
  EXPECT_EQ(
      to_json(*resolved).dump(),
      R"({"id":"b","tool_name":"close_position_tool","arguments":{"ticket":7},"run_state":"b"})");
  // A second decision or an unknown id returns nullopt, and the first decision stays stored.
  EXPECT_EQ(db_.resolve_approval("b", "rejected"), std::nullopt);
  EXPECT_EQ(db_.resolve_approval("unknown", "approved"), std::nullopt);
  EXPECT_EQ(raw_text("SELECT status FROM pending_approvals WHERE id = 'b'"), "approved");
  EXPECT_EQ(db_.resolve_approval("a", "rejected")->run_state, std::nullopt);

  pending = db_.get_pending_approvals();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, "c");

  // Saving again under a decided id replaces the row whole: pending, stamped anew.
  tick();
  // After three ticks the new stamp is .000003. The replaced row is pending again with the new
  // arguments, and it lists after c as the latest write.
  db_.save_pending_approval("b", "close_position_tool", {{"ticket", 8}});
  EXPECT_EQ(raw_text("SELECT COUNT(*) FROM pending_approvals WHERE id = 'b'"), "1");
  pending = db_.get_pending_approvals();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1].id, "b");
  EXPECT_EQ(pending[1].created_at, "2023-11-14T22:13:20.000003+00:00");
  EXPECT_EQ(pending[1].arguments, Json({{"ticket", 8}}));
}

TEST_F(DbTest, AnApprovalWhoseArgumentsCannotBeReadStaysPending) {
  db_.execute(
      "INSERT INTO pending_approvals (id, created_at, tool_name, arguments) "
      "VALUES ('x', 't', 'place_market_order', '{broken')");
  // The arguments are read as part of resolving, so a broken document throws StoredDataError. The
  // status stays pending and no transaction is left open.
  EXPECT_THROW(db_.resolve_approval("x", "approved"), StoredDataError);
  EXPECT_EQ(raw_text("SELECT status FROM pending_approvals WHERE id = 'x'"), "pending");
  EXPECT_FALSE(db_.conn().in_transaction());
  // The statements the failure left behind are reset and serve the next call.
  db_.save_pending_approval("y", "close_position_tool", {{"ticket", 1}});
  EXPECT_EQ(db_.resolve_approval("y", "approved")->arguments, Json({{"ticket", 1}}));
}

// ---- trading sessions ----------------------------------------------------------------

TEST_F(DbTest, UpsertSessionKeepsInstructionAndStartAndRewritesTheRest) {
  // The fifth argument set to true stamps stopped_at with the current time, here equal to
  // started_at. A missing meta is stored as an empty object.
  db_.upsert_session("s1", "stopped", "first words", std::nullopt, true);
  auto row = db_.get_trading_session("s1").value();
  EXPECT_EQ(row.started_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(row.stopped_at, row.started_at);
  EXPECT_EQ(row.meta, Json::object());

  tick(2s);
  // A later upsert keeps the first instruction and start time, clears stopped_at when it is not
  // stopping, and resets meta to {}.
  db_.upsert_session("s1", "running", "other words");
  row = db_.get_trading_session("s1").value();
  EXPECT_EQ(
      to_json(row).dump(),
      R"({"id":"s1","status":"running","instruction":"first words","started_at":"2023-11-14T22:13:20+00:00","stopped_at":null,"meta":{}})");

  tick(3s);
  // kStart 22:13:20 plus 2s and 3s gives the stop stamp 22:13:25. meta is stored with the spaced
  // separators.
  db_.upsert_session("s1", "stopped", "ignored", Json{{"reason", "user"}}, true);
  row = db_.get_trading_session("s1").value();
  EXPECT_EQ(row.status, "stopped");
  EXPECT_EQ(row.instruction, "first words");
  EXPECT_EQ(row.stopped_at, "2023-11-14T22:13:25+00:00");
  EXPECT_EQ(row.meta, Json({{"reason", "user"}}));
  EXPECT_EQ(raw_text("SELECT meta FROM trading_sessions"), R"({"reason": "user"})");

  EXPECT_EQ(db_.get_trading_session("nope"), std::nullopt);
  // A row written elsewhere without meta still reads with an empty object.
  db_.execute(
      "INSERT INTO trading_sessions (id, status, instruction, started_at) VALUES ('s0', 'stopped', "
      "'', 'x')");
  // A row with NULL meta still reads meta as an empty object.
  EXPECT_EQ(db_.get_trading_session("s0")->meta, Json::object());
}

TEST_F(DbTest, TheActiveSessionIsTheRunningOneStartedLastAndListingsAreNewestFirst) {
  EXPECT_EQ(db_.get_active_session(), std::nullopt);
  // Only s10 and s40 run. The sessions start one second apart, so s40 starts at 22:13:20 + 40s =
  // 22:14:00.
  for (int i = 0; i < 60; ++i) {
    db_.upsert_session("s" + std::to_string(i), i == 10 || i == 40 ? "running" : "stopped",
                       "i" + std::to_string(i), std::nullopt, i != 10 && i != 40);
    tick(1s);
  }
  auto active = db_.get_active_session().value();
  EXPECT_EQ(active.id, "s40");
  // The active session serializes without a stopped_at key, unlike get_trading_session's rows,
  // which carry it as null.
  EXPECT_EQ(
      to_json(active).dump(),
      R"({"id":"s40","status":"running","instruction":"i40","started_at":"2023-11-14T22:14:00+00:00","meta":{}})");

  auto list = db_.list_trading_sessions();
  // The default limit of 50, newest first, runs from s59 down to s10; -1 returns all 60.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().id, "s59");
  EXPECT_EQ(list.back().id, "s10");
  EXPECT_EQ(db_.list_trading_sessions(-1).size(), 60u);
}

// A clock that steps back gives later rows earlier stamps; listings keep the
// order in which the rows were written.
TEST_F(DbTest, WhenTheClockStepsBackListingsKeepTheOrderOfTheWrites) {
  db_.save_pending_approval("first", "place_market_order", Json::object());
  db_.upsert_session("s-first", "running", "a");
  clock_.advance(-std::chrono::hours(1));
  db_.save_pending_approval("later", "place_market_order", Json::object());
  db_.upsert_session("s-later", "running", "b");
  // The stamps share one format, so comparing the strings compares the times: the later write
  // carries the earlier stamp.
  ASSERT_LT(db_.get_trading_session("s-later")->started_at,
            db_.get_trading_session("s-first")->started_at);

  // Listings follow write order and not the stamps, so first still precedes later, and s-later
  // counts as the latest running session.
  const auto pending = db_.get_pending_approvals();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, "first");
  EXPECT_EQ(pending[1].id, "later");
  EXPECT_EQ(db_.count_pending_approvals(), 2);
  EXPECT_EQ(db_.get_active_session()->id, "s-later");
  EXPECT_EQ(db_.list_trading_sessions().front().id, "s-later");
  // Stopping and resuming a session leaves its place as it was.
  db_.upsert_session("s-first", "stopped", "a", Json{{"reason", "user"}}, true);
  db_.upsert_session("s-first", "running", "a");
  // Stopping and resuming s-first does not move it; it stays oldest in the newest-first listing.
  EXPECT_EQ(db_.list_trading_sessions().back().id, "s-first");
}

TEST_F(DbTest, PendingApprovalsComeInPagesWithTheirTotal) {
  // Five approvals with a1 resolved leaves four pending. Pages of two then give a0,a2 and a3,a4,
  // and total stays 4 on each page.
  for (int i = 0; i < 5; ++i)
    db_.save_pending_approval("a" + std::to_string(i), "t", Json::object());
  db_.resolve_approval("a1", "approved");
  std::vector<std::string> seen;
  std::optional<std::int64_t> cursor;
  int pages = 0;
  do {
    const PendingApprovalPage page = read_pending_approvals(db_.conn(), cursor, 2);
    EXPECT_EQ(page.total, 4);
    for (const auto& row : page.rows) seen.push_back(row.id);
    cursor = page.next_cursor;
    ++pages;
  } while (cursor);
  EXPECT_EQ(seen, (std::vector<std::string>{"a0", "a2", "a3", "a4"}));
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(read_pending_approvals(db_.conn(), std::nullopt, -1).rows.size(), 4u);
}

// Off-loop listings read on connections of their own: such a connection sees
// what the engine committed, writes nothing, creates no file, and waits for a
// writer's lock as long as the engine's own connection does.
TEST_F(DbTest, AReaderReadsWhatWasWrittenAndNothingElse) {
  db_.save_pending_approval("a", "t", Json::object());
  // The reader gets its own connection on the engine's file and sees the row the engine committed.
  const std::unique_ptr<sqlite::Connection> reader = open_reader(db_.path());
  EXPECT_EQ(read_pending_approvals(*reader, std::nullopt, -1).total, 1);
  for (sqlite::Connection* conn : {&db_.conn(), reader.get()})
    EXPECT_EQ((*conn->fetchone("PRAGMA busy_timeout"))[0].as_int(), kBusyTimeoutMs);
  try {
    reader->execute("DELETE FROM pending_approvals");
    ADD_FAILURE() << "the reader wrote";
  } catch (const sqlite::Error& e) {
    // The low 8 bits of an extended code are its primary code, so any read-only variant matches
    // SQLITE_READONLY.
    EXPECT_EQ(e.code() & 0xff, SQLITE_READONLY) << e.what();
  }
  EXPECT_EQ(db_.count_pending_approvals(), 1);
  const fs::path missing = dir_ / "missing.db";
  // Opening a reader on a missing path throws and does not create the file.
  EXPECT_THROW(open_reader(missing), sqlite::Error);
  EXPECT_FALSE(fs::exists(missing));
}

// Archiving for a new chat is one transaction whatever the number of chats:
// every row drops its flag, chats without a row get one, usage stays.
TEST_F(DbTest, ArchivingChatsWritesEveryRowAtOnce) {
  ChatUsageDelta used;
  used.cost_usd = 1.5;
  used.requests = 1;
  db_.add_chat_usage("kept", used);
  // A row whose id is not in the list is archived as well, so the flag drops on each stored row,
  // not just on the listed ids.
  db_.ensure_chat_session("unlisted", true);
  std::vector<std::string> listed = {"kept"};
  for (int i = 0; i < 3000; ++i) listed.push_back("chat_" + std::to_string(i));
  tick();
  // 3001 listed ids plus the unlisted row make 3002 rows. Each one is unwritable and stamped with
  // the one ticked time, .000001.
  db_.archive_chats(listed);
  const auto rows = db_.list_chat_session_stats();
  EXPECT_EQ(rows.size(), 3002u);
  for (const auto& [id, row] : rows) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(row.writable);
    EXPECT_EQ(row.updated_at, "2023-11-14T22:13:20.000001+00:00");
  }
  // Archiving keeps usage: kept still has 1.5, and new rows start at zero.
  EXPECT_EQ(rows.at("kept").cost_usd, 1.5);
  EXPECT_EQ(rows.at("chat_7").requests, 0);
}

// ---- session activity ----------------------------------------------------------------

TEST_F(DbTest, ActivityItemsFallBackForBlankAndUnreadablePayloads) {
  // stored is the raw payload column; item is the compact JSON of the item built from it for row
  // id 1 at stamp "T".
  struct Case {
    const char* stored;
    const char* item;  // compact JSON of the listed item
  };
  // Fallbacks: a blank label takes the type, a missing type becomes status, a missing or null
  // label becomes Activity, a blank status becomes done. Unreadable text becomes the detail, and
  // non-objects become their Python text. Truthy values become Python text, falsy ones fall back,
  // status 3 stays a number, and the kind and arguments keys are dropped.
  const Case cases[] = {
      {R"({"type": "tool_call", "kind": "tool", "label": "Reading account", "detail": "d", "body": {"a": 1}, "status": "running", "tool": "get_account", "arguments": {}})",
       R"({"id":"db-1","at":"T","type":"tool_call","label":"Reading account","detail":"d","body":{"a":1},"status":"running","tool":"get_account"})"},
      {R"({"type": "tool_call", "label": ""})",
       R"({"id":"db-1","at":"T","type":"tool_call","label":"tool_call","detail":null,"body":null,"status":"done","tool":null})"},
      {R"({"label": null, "status": ""})",
       R"({"id":"db-1","at":"T","type":"status","label":"Activity","detail":null,"body":null,"status":"done","tool":null})"},
      {"not json at all",
       R"({"id":"db-1","at":"T","type":"status","label":"Activity","detail":"not json at all","body":null,"status":"done","tool":null})"},
      {"[1, \"a\", null]",
       R"({"id":"db-1","at":"T","type":"status","label":"Activity","detail":"[1, 'a', None]","body":null,"status":"done","tool":null})"},
      {"null",
       R"({"id":"db-1","at":"T","type":"status","label":"Activity","detail":"None","body":null,"status":"done","tool":null})"},
      // Text forms as Python prints them; falsy values fall back.
      {R"({"type": true, "label": 2.0, "status": false})",
       R"({"id":"db-1","at":"T","type":"True","label":"2.0","detail":null,"body":null,"status":"done","tool":null})"},
      {R"({"type": 0, "label": [], "status": 3})",
       R"({"id":"db-1","at":"T","type":"status","label":"Activity","detail":null,"body":null,"status":3,"tool":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(to_json(make_activity_item(1, "T", c.stored)).dump(), c.item);
  }
}

TEST_F(DbTest, ActivityListsTheSessionsOldestRowsUpToTheLimit) {
  for (int i = 0; i < 700; ++i) {
    // i % 7 == 3 sends 100 rows to other, which leaves 600 for s1. The raw row with payload x
    // makes 601.
    db_.add_session_activity(i % 7 == 3 ? "other" : "s1", {{"label", "step " + std::to_string(i)}});
  }
  db_.execute("INSERT INTO session_activity (session_id, ts, payload) VALUES ('s1', 't', 'x')");
  // The default limit of 500 keeps the session's oldest rows. With no ticks, each stamp is kStart,
  // the first row's id is 1 and its item id is db-1.
  auto items = db_.list_session_activity("s1");
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items[0].id, "db-1");
  EXPECT_EQ(items[0].label, "step 0");
  EXPECT_EQ(items[0].at, "2023-11-14T22:13:20+00:00");
  for (std::size_t i = 1; i < items.size(); ++i) {
    // substr(3) strips the "db-" prefix, so ids are compared as numbers and must rise strictly.
    ASSERT_LT(std::stoll(items[i - 1].id.substr(3)), std::stoll(items[i].id.substr(3)));
  }
  auto all = db_.list_session_activity("s1", -1);
  EXPECT_EQ(all.size(), 601u);
  // The unreadable payload x comes back as the item's detail.
  EXPECT_EQ(all.back().detail, "x");
  EXPECT_TRUE(db_.list_session_activity("nobody").empty());

  // The latest rows instead: the session's newest two, still oldest first.
  auto latest = db_.latest_session_activity("s1", 2);
  ASSERT_EQ(latest.size(), 2u);
  // 699 % 7 is 6, so step 699 is s1's last written row before x, and both come oldest first.
  EXPECT_EQ(latest[0].label, "step 699");
  EXPECT_EQ(latest[1].detail, "x");
  EXPECT_TRUE(db_.latest_session_activity("nobody", 2).empty());
}

// ---- chat usage ----------------------------------------------------------------------

TEST_F(DbTest, ChatUsageAddsUpAndCreatesAMissingRow) {
  // An unknown chat reads as writable, and asking does not create its row.
  EXPECT_TRUE(db_.is_chat_writable("chat_a"));
  EXPECT_EQ(db_.get_chat_session_stats("chat_a"), std::nullopt);

  // The first usage creates the row with the delta as its totals and the current stamp.
  ChatUsageRow r = db_.add_chat_usage("chat_a", {.cost_usd = 0.25,
                                                 .input_tokens = 100,
                                                 .output_tokens = 20,
                                                 .total_tokens = 120,
                                                 .requests = 1,
                                                 .model = "gpt-4.1"});
  EXPECT_EQ(
      to_json(r).dump(),
      R"({"session_id":"chat_a","writable":true,"cost_usd":0.25,"input_tokens":100,"output_tokens":20,"total_tokens":120,"requests":1,"model":"gpt-4.1","updated_at":"2023-11-14T22:13:20+00:00"})");

  tick(1s);
  r = db_.add_chat_usage("chat_a", {.cost_usd = 0.5,
                                    .input_tokens = 1,
                                    .output_tokens = 2,
                                    .total_tokens = 3,
                                    .requests = 2,
                                    .model = ""});
  // The second delta adds field by field: 0.25+0.5=0.75, 100+1=101, 20+2=22, 120+3=123 and 1+2=3.
  // The empty model keeps the stored one, and the stamp moves one second.
  EXPECT_EQ(r.cost_usd, 0.75);
  EXPECT_EQ(r.input_tokens, 101);
  EXPECT_EQ(r.output_tokens, 22);
  EXPECT_EQ(r.total_tokens, 123);
  EXPECT_EQ(r.requests, 3);
  EXPECT_EQ(r.model, "gpt-4.1");
  EXPECT_EQ(r.updated_at, "2023-11-14T22:13:21+00:00");
  // A non-empty model replaces the stored one. An empty delta changes no total, and the row it
  // returns equals the stored row.
  EXPECT_EQ(db_.add_chat_usage("chat_a", {.model = "o3"}).model, "o3");
  ChatUsageRow unchanged = db_.add_chat_usage("chat_a", {});
  EXPECT_EQ(unchanged.cost_usd, 0.75);
  EXPECT_EQ(db_.get_chat_session_stats("chat_a"), unchanged);
  // The read-modify-write of add_chat_usage leaves no transaction open.
  EXPECT_FALSE(db_.conn().in_transaction());
}

TEST_F(DbTest, EnsureArchiveAndDeleteChangeOnlyWhatTheySay) {
  // Writable false with no model gives an unwritable row with an empty model.
  db_.ensure_chat_session("main", false);
  auto main = db_.get_chat_session_stats("main").value();
  EXPECT_FALSE(main.writable);
  EXPECT_EQ(main.model, "");
  // cost_usd serializes as a float even when it is zero.
  EXPECT_EQ(to_json(main)["cost_usd"].is_number_float(), true);

  db_.add_chat_usage("chat_b", {.cost_usd = 1.5, .input_tokens = 9, .requests = 1, .model = "m1"});
  tick(1s);
  // Ensuring an existing row keeps its usage and its model when the model given is empty, but
  // moves updated_at to now.
  db_.ensure_chat_session("chat_b", true, "");
  auto b = db_.get_chat_session_stats("chat_b").value();
  EXPECT_EQ(b.cost_usd, 1.5);
  EXPECT_EQ(b.input_tokens, 9);
  EXPECT_EQ(b.model, "m1");
  EXPECT_EQ(b.updated_at, "2023-11-14T22:13:21+00:00");
  db_.ensure_chat_session("chat_b", true, "m2");
  EXPECT_EQ(db_.get_chat_session_stats("chat_b")->model, "m2");

  db_.ensure_chat_session("chat_c");
  // The id passed is the one chat left writable; the call without an argument archives all of
  // them. A chat with no row still reads as writable.
  db_.archive_chat_sessions("chat_c");
  EXPECT_FALSE(db_.is_chat_writable("chat_b"));
  EXPECT_TRUE(db_.is_chat_writable("chat_c"));
  db_.archive_chat_sessions();
  EXPECT_FALSE(db_.is_chat_writable("chat_c"));
  EXPECT_TRUE(db_.is_chat_writable("never_seen"));

  auto all = db_.list_chat_session_stats();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at("chat_b").cost_usd, 1.5);
  // chat_c's stamp moved when it was archived.
  EXPECT_EQ(all.at("chat_c").updated_at, "2023-11-14T22:13:21+00:00");

  db_.delete_chat_session_stats("chat_b");
  // Deleting a row that is gone does not fail. With its row gone, chat_b reads as writable again.
  db_.delete_chat_session_stats("chat_b");
  EXPECT_EQ(db_.get_chat_session_stats("chat_b"), std::nullopt);
  EXPECT_TRUE(db_.is_chat_writable("chat_b"));
  EXPECT_EQ(db_.list_chat_session_stats().size(), 2u);
}

}  // namespace
}  // namespace selvarin
