// The engine's application database: one SQLite file, `<data_dir>/selvarin.db`.
//
// Only `Database` touches the file. Its operations are plain synchronous calls made
// on the engine's one event loop, one at a time in the order asked, so an operation
// that reads and then writes (`merge_runtime_state`, `resolve_approval`,
// `upsert_session`, `ensure_chat_session`, `add_chat_usage`) cannot be interleaved
// with another; each is also one SQLite statement or transaction, so it is whole for
// other processes too. Every write is committed before its call returns.
//
// Stored forms: time stamps are isoformat text to the microsecond with "+00:00"
// (the fraction left out when zero), which sorts as text in time order; JSON columns
// are json.dumps text; the settings document is the settings model's compact form.
// A JSON value holding NaN or an infinity has no such text that can be read back:
// its write throws std::invalid_argument and nothing is written.
//
// While not connected (before `connect`, after `close`) every operation throws
// std::runtime_error "Database not connected". SQLite's own failures pass to the
// caller as sqlite::Error with SQLite's message. A stored JSON column that does
// not parse, or nests deeper than the outside-JSON limit, throws StoredDataError,
// whose message never quotes the stored text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/settings.hpp"
#include "platform/async/clock.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/wal_checkpointer.hpp"

namespace selvarin {

using DbJson = nlohmann::ordered_json;

// A stored JSON text that cannot be read back.
class StoredDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The statuses of an approval row. A pending row is decided once; "executing"
// marks an approved call that is being sent to the terminal (its intent is open;
// the next connection settles it by what the terminal shows), "approved" a call
// that was carried out (the gate or the terminal answered), "failed" a call that
// did not run and never will (nothing was sent), "unknown" a call that may have
// been sent with nothing to show what became of it, and "expired" a row still
// pending when the engine stopped: its paused call lived only in that engine's
// memory.
inline constexpr std::string_view APPROVAL_PENDING = "pending";
inline constexpr std::string_view APPROVAL_APPROVED = "approved";
inline constexpr std::string_view APPROVAL_REJECTED = "rejected";
inline constexpr std::string_view APPROVAL_EXECUTING = "executing";
inline constexpr std::string_view APPROVAL_FAILED = "failed";
inline constexpr std::string_view APPROVAL_EXPIRED = "expired";
// The order may have been sent and nothing shows what became of it.
inline constexpr std::string_view APPROVAL_UNKNOWN = "unknown";

// A database file this engine must not use: written by a newer version (a higher
// `PRAGMA user_version`), or holding a table of the schema with other columns.
// The message names the file and what is wrong; the file is left untouched.
class ForeignDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The schema: nine tables and one index, each created only when missing.
extern const char* const SCHEMA;
// Stored as `PRAGMA user_version` at every connect. Files of earlier builds hold
// 0 with the same tables, and are stamped when they open; a file of version 1
// (order intents without their account, conversation, request and kept answer)
// gains those columns and the conversation notes when it opens, in one
// transaction.
inline constexpr std::int64_t SCHEMA_VERSION = 2;

// One journal row as listed; `payload` is the parsed JSON.
struct JournalEntry {
  std::int64_t id = 0;
  std::string ts;
  std::string kind;
  std::optional<std::string> symbol;
  DbJson payload;

  bool operator==(const JournalEntry&) const = default;
};

// One pending approval as listed; `status` is "pending".
struct PendingApprovalRow {
  std::string id;
  std::string created_at;
  std::string tool_name;
  DbJson arguments;
  std::string status;

  bool operator==(const PendingApprovalRow&) const = default;
};

// One approval row, whatever its status, with what its call did: `outcome` is
// the journal payload of the order, close or modification the call made (through
// its order intent), null when there is none.
struct ApprovalRecord {
  std::string id;
  std::string created_at;
  std::string tool_name;
  DbJson arguments;
  std::string status;
  DbJson outcome;

  bool operator==(const ApprovalRecord&) const = default;
};

// What `resolve_approval` hands back of the row it resolved.
struct ResolvedApproval {
  std::string id;
  std::string tool_name;
  DbJson arguments;
  std::optional<std::string> run_state;

  bool operator==(const ResolvedApproval&) const = default;
};

// One trading session as returned; `meta` is an empty object when the column is null.
struct TradingSessionRow {
  std::string id;
  std::string status;
  std::string instruction;
  std::string started_at;
  std::optional<std::string> stopped_at;
  DbJson meta = DbJson::object();

  bool operator==(const TradingSessionRow&) const = default;
};

// The active-session form: the session row without `stopped_at`.
struct ActiveSessionRow {
  std::string id;
  std::string status;
  std::string instruction;
  std::string started_at;
  DbJson meta = DbJson::object();

  bool operator==(const ActiveSessionRow&) const = default;
};

// One stored activity of a session as listed. `detail`, `body` and `tool` are the
// payload's values or null; `status` is the payload's value or "done".
struct SessionActivityItem {
  std::string id;  // "db-" and the row id
  std::string at;
  std::string type;
  std::string label;
  DbJson detail;
  DbJson body;
  DbJson status;
  DbJson tool;

  bool operator==(const SessionActivityItem&) const = default;
};

// The usage of one chat.
struct ChatUsageRow {
  std::string session_id;
  bool writable = true;
  double cost_usd = 0.0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t requests = 0;
  std::string model;
  std::string updated_at;

  bool operator==(const ChatUsageRow&) const = default;
};

// What one turn adds to a chat's usage (`add_chat_usage`).
struct ChatUsageDelta {
  double cost_usd = 0.0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t requests = 0;
  std::string model;
};

// One page of the pending approvals, oldest first. `cursor` of a row is its
// place in the order they were saved; the next page starts after
// `next_cursor` (none when this page is the last).
struct PendingApprovalPage {
  std::vector<PendingApprovalRow> rows;
  std::int64_t total = 0;  // pending rows in all
  std::optional<std::int64_t> next_cursor;
};

// The runtime-state record is one JSON object stored whole; its keys belong to the
// risk gate and the session worker.
using RuntimeStateRecord = DbJson;

// The JSON objects of the row shapes, keys in the order the routes answer them.
DbJson to_json(const JournalEntry& e);
DbJson to_json(const PendingApprovalRow& r);
DbJson to_json(const ResolvedApproval& r);
DbJson to_json(const ApprovalRecord& r);
DbJson to_json(const TradingSessionRow& r);
DbJson to_json(const ActiveSessionRow& r);
DbJson to_json(const SessionActivityItem& a);
DbJson to_json(const ChatUsageRow& r);

// The listed form of one stored activity payload (the row id and time stamp given):
// a text that does not parse, or parses to something other than an object, lists
// as an "Activity" with that text as its detail; never a failure.
SessionActivityItem make_activity_item(std::int64_t row_id, std::string ts,
                                       std::string_view stored_payload);

// Reads on a connection of the caller's own (a read-only one off the engine's
// loop, see Database::path), in the forms and orders of the operations of the
// same names below.
std::vector<JournalEntry> read_journal(sqlite::Connection& conn, std::int64_t limit);
// At most `limit` pending rows (every one when negative) saved after `after`.
PendingApprovalPage read_pending_approvals(sqlite::Connection& conn,
                                           std::optional<std::int64_t> after, std::int64_t limit);
std::map<std::string, ChatUsageRow> read_chat_session_stats(sqlite::Connection& conn);

// An order, a close or a change of stops on its way to the terminal. It is
// written before the terminal is called and closed with the journal row of the
// outcome, so that an engine that stopped in between finds it again (an order by
// `key`, which its comment carries) instead of forgetting it.
struct OrderIntentRow {
  std::int64_t id = 0;
  std::string key = {};
  std::string created_at = {};
  std::string kind = {};  // the journal kind of the outcome
  std::optional<std::string> symbol = {};
  std::optional<std::string> approval_id = {};  // the approval being carried out, if any
  DbJson payload = {};                          // what the outcome's journal payload starts with
  // "open" until its outcome is journalled ("done"); "unknown" once journalled
  // as unknown, which a later connection to its account may still settle.
  std::string status = "open";
  // The account it was sent to; null in rows of earlier versions, or when the
  // terminal named none.
  std::optional<std::int64_t> login = {};
  std::optional<std::string> server = {};
  // The chat whose call it is ("main", "chat_…", "loop-…"); null for the routes.
  std::optional<std::string> conversation = {};
  // What was sent: {symbol, side, volume, sl, tp}, {ticket} or {ticket, sl, tp};
  // null in rows of earlier versions.
  DbJson request = nullptr;
  // The terminal's answer, kept when its journal row could not be written.
  std::optional<DbJson> result = {};
  // A stored JSON column of the row did not read: its value above is null.
  bool damaged = false;
};

// An outcome that a conversation may not have been told: an order, close or
// change of stops of one of its turns, answered while the turn ran (told unless
// the turn was cut short) or settled after that turn had ended.
struct ConversationNote {
  std::int64_t id = 0;
  std::string conversation;
  std::string created_at;
  std::string kind;
  DbJson payload;
  // The conversation's call the note is about, for an answered note: the call's
  // own output, once stored in that conversation, tells it instead.
  std::optional<std::string> call_id;

  bool operator==(const ConversationNote&) const = default;
};

class Database {
 public:
  explicit Database(std::filesystem::path path, async::Clock& clock = async::system_clock());
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The file; its parent directory is the engine's data directory.
  const std::filesystem::path& path() const { return path_; }

  // Opens the file (creating it when missing) in WAL mode with a busy timeout,
  // creates what is missing of the schema, stamps SCHEMA_VERSION and writes the
  // default settings when there is no settings row. On an existing file nothing
  // else changes. A second call while connected does nothing. A file of a newer
  // schema version, or with a table of the schema in another shape, is refused
  // with ForeignDatabaseError before anything is written; an empty (0-byte) file
  // is a new database, with the warning "database_file_empty". Every other
  // failure is an sqlite::Error whose message starts with the file's path; a
  // file or directory the engine cannot write fails here (SQLITE_READONLY), not
  // at the first write.
  void connect();
  // Closes and forgets the connection; does nothing when not connected.
  void close();
  bool connected() const { return static_cast<bool>(conn_); }
  // The open connection.
  sqlite::Connection& conn();

  // Query helpers: positional parameters, rows addressable by column name.
  std::optional<sqlite::Row> fetchone(std::string_view sql, const sqlite::Params& params = {});
  std::vector<sqlite::Row> fetchall(std::string_view sql, const sqlite::Params& params = {});
  // Runs one statement; committed before it returns.
  void execute(std::string_view sql, const sqlite::Params& params = {});

  // Settings: row 1 of `settings`. Without a row, the defaults (nothing written).
  // A stored document that does not parse or does not validate throws
  // (StoredDataError naming the file, validate::ValidationError).
  AppSettings load_settings();
  void save_settings(const AppSettings& settings);

  // Journal, only ever appended. `limit` is bound as given: 0 lists nothing, a
  // negative one lists every row.
  void add_journal(std::string_view kind, const DbJson& payload,
                   const std::optional<std::string>& symbol = std::nullopt);
  std::vector<JournalEntry> list_journal(std::int64_t limit = 100);

  // Runtime-state record: row 1 of `runtime_state`. Loading gives nullopt when there
  // is no row or its text is not a JSON object.
  void save_runtime_state(const RuntimeStateRecord& payload);
  std::optional<RuntimeStateRecord> load_runtime_state();
  // Whether the row is there at all, readable or not: what tells a first start
  // from a record that loading could not read.
  bool has_runtime_state_row();
  // Sets every key of `updates` on the stored record (an empty one when missing)
  // and stores it; returns the merged record.
  RuntimeStateRecord merge_runtime_state(const DbJson& updates);

  // Approvals. Saving replaces a row with the same id entirely.
  void save_pending_approval(std::string_view approval_id, std::string_view tool_name,
                             const DbJson& arguments,
                             const std::optional<std::string>& run_state = std::nullopt);
  // Pending rows, oldest first: in the order they were saved, which a clock
  // that stepped back cannot scramble.
  std::vector<PendingApprovalRow> get_pending_approvals();
  std::int64_t count_pending_approvals();
  // Whether the approval's row is there and still pending.
  bool is_approval_pending(std::string_view approval_id);
  // Marks a still-pending row with `status`; nullopt (and no change) when there is
  // none, so of two resolutions of one approval only the first gets it.
  std::optional<ResolvedApproval> resolve_approval(std::string_view approval_id,
                                                   std::string_view status);
  // The row with this id, or nullopt; the id is only ever a bound parameter.
  std::optional<ApprovalRecord> get_approval(std::string_view approval_id);
  // Marks every pending row expired, in one statement; how many it marked.
  std::int64_t expire_pending_approvals();

  // Order intents. Opening one marks its approval (when it has one) as
  // executing in the same transaction; closing one appends the outcome's journal
  // row (the intent's kind and symbol, `payload`), marks the intent done and ends
  // an executing approval with `approval_status`, all in one transaction, so the
  // journal never holds an outcome whose intent is still open, nor the reverse.
  void open_order_intent(const OrderIntentRow& intent);
  // `note`, when given and the intent has a conversation, is stored for that
  // conversation in the same transaction, as answered for the call `call_id`: a
  // turn cut short before its conversation kept the call's output leaves it to
  // be told to the next.
  // `runtime_updates`, when given, are merged into the runtime-state record in
  // the same transaction (the risk gate's state after the answer), so that an
  // order costs one write after the terminal answered.
  void close_order_intent(std::string_view key, const DbJson& payload,
                          std::string_view approval_status = APPROVAL_APPROVED,
                          const std::optional<DbJson>& note = std::nullopt,
                          const std::optional<std::string>& call_id = std::nullopt,
                          const DbJson* runtime_updates = nullptr);
  // Keeps the terminal's answer with an open intent whose journal row could not
  // be written, so that it becomes that row later, whatever the terminal shows
  // by then. False when there is no open intent with the key.
  bool keep_order_result(std::string_view key, const DbJson& result);
  // Journals an intent settled after the fact (`payload`), in one transaction:
  // the journal row, the intent's new status ("done", or "unknown" to be
  // looked at again), its approval's status when it is executing or unknown, and
  // the note to its conversation when it has one and `note` is given.
  void settle_order_intent(std::string_view key, const DbJson& payload, std::string_view status,
                           std::string_view approval_status,
                           const std::optional<DbJson>& note = std::nullopt);
  // Intents not closed yet, oldest first.
  std::vector<OrderIntentRow> open_order_intents();
  // Open intents and those journalled as unknown, oldest first. A row whose
  // stored JSON does not read comes back `damaged`, never as a failure.
  std::vector<OrderIntentRow> unsettled_order_intents();
  // Whether some intent, settled or not, has this key.
  bool order_intent_exists(std::string_view key);

  // Conversation notes, oldest first; delivered ones are not listed again. A
  // note is "answered" (the call's own turn had the answer) or "settled" (the
  // outcome was found after the fact).
  std::vector<ConversationNote> undelivered_notes(std::string_view conversation);
  void mark_notes_delivered(const std::vector<std::int64_t>& ids);
  // The answered notes of these calls of the conversation, whose outputs it now holds.
  void mark_answered_notes_delivered(std::string_view conversation,
                                     const std::vector<std::string>& call_ids);

  // Trading sessions. A new id inserts the row; an existing one gets status,
  // `stopped_at` (now when `stopped`, else null) and `meta` (an empty object when
  // none) while its instruction and `started_at` stay as first written.
  void upsert_session(std::string_view session_id, std::string_view status,
                      std::string_view instruction,
                      const std::optional<DbJson>& meta = std::nullopt, bool stopped = false);
  // The "running" row started last. "Last" and "newest" are the order in which
  // the rows were first written, not the time stamps: a clock that stepped back
  // gives a later session an earlier `started_at`.
  std::optional<ActiveSessionRow> get_active_session();
  // Newest first.
  std::vector<TradingSessionRow> list_trading_sessions(std::int64_t limit = 50);
  std::optional<TradingSessionRow> get_trading_session(std::string_view session_id);

  // Session activity. The listing is oldest first and stops at `limit`, so a long
  // session lists its first rows, not its latest.
  void add_session_activity(const std::string& session_id, const nlohmann::ordered_json& payload);
  std::vector<SessionActivityItem> list_session_activity(std::string_view session_id,
                                                         std::int64_t limit = 500);
  // The session's newest `limit` rows, oldest first: what it did last.
  std::vector<SessionActivityItem> latest_session_activity(std::string_view session_id,
                                                           std::int64_t limit);

  // Chat usage and writability.
  std::optional<ChatUsageRow> get_chat_session_stats(std::string_view chat_id);
  std::map<std::string, ChatUsageRow> list_chat_session_stats();
  // Creates the row (zero usage) or sets `writable`, the model when non-empty, and
  // `updated_at`; usage stays.
  void ensure_chat_session(std::string_view chat_id, bool writable = true,
                           std::string_view model = "");
  // Every row, or every row but `except_chat_id`, becomes not writable.
  void archive_chat_sessions(std::optional<std::string> except_chat_id = std::nullopt);
  // Every row becomes not writable, and each of `chat_ids` without a row gets
  // one (zero usage, not writable): one transaction, however many chats.
  void archive_chats(const std::vector<std::string>& chat_ids);
  // Adds a turn's usage (creating a writable row when missing) and returns the row.
  ChatUsageRow add_chat_usage(std::string_view chat_id, const ChatUsageDelta& usage);
  void delete_chat_session_stats(std::string_view chat_id);
  // True when the chat has no row.
  bool is_chat_writable(std::string_view chat_id);

 private:
  std::string now_text() const;
  // Refuses a file this engine cannot use. `current` tells whether it holds this
  // version's whole schema, which then needs no write; the answer is what brings
  // tables of an earlier version's shape up to date.
  std::string check_schema(sqlite::Connection& conn, bool& current) const;
  void write_default_settings_if_missing();
  // Row 1 of `settings`, on the engine's connection or on a file being made.
  static void write_settings(sqlite::Connection& conn, const AppSettings& settings);

  std::filesystem::path path_;
  async::Clock& clock_;
  // Declared before the connection, so that it stops after the connection
  // has closed.
  std::unique_ptr<sqlite::WalCheckpointer> checkpoints_;
  std::unique_ptr<sqlite::Connection> conn_;
};

}  // namespace selvarin
