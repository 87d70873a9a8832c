#include "engine/memory/store.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/agent/ids.hpp"
#include "engine/agent/openai_access.hpp"
#include "engine/core/logging_setup.hpp"
#include "platform/async/async_event.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/off_loop.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/sqlite/new_file.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace selvarin::memory {

const char* const MEMORY_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS memories (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  content TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '{}',
  embedding BLOB,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memories_kind ON memories(kind);
CREATE INDEX IF NOT EXISTS idx_memories_updated ON memories(updated_at);
)sql";

namespace {

constexpr const char* kNotConnected = "Memory store not connected";
// The fill hands the copy over in segments of this many rows, which searches
// score as they come.
constexpr std::size_t kFillSegmentRows = 2048;

// The row keeps its rowid, and so its place in the table's order, and its
// created_at; a REPLACE would delete and re-insert it.
constexpr const char* kUpsertSql =
    "INSERT INTO memories (id, kind, content, metadata, embedding, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, content = excluded.content, "
    "metadata = excluded.metadata, embedding = excluded.embedding, "
    "updated_at = excluded.updated_at";

const Logger& memory_log() {
  static const Logger log = get_logger("memory");
  return log;
}

[[noreturn]] void throw_sqlite(sqlite3* db) {
  throw sqlite::Error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

}  // namespace

std::string pack_embedding(const std::vector<float>& vector) {
  std::string out(vector.size() * 4, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    if (!vector.empty()) std::memcpy(out.data(), vector.data(), out.size());
  } else {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
      for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
  }
  return out;
}

std::vector<float> unpack_embedding(std::string_view blob) {
  std::vector<float> out(blob.size() / 4);
  unpack_embedding_into(blob, out.data());
  return out;
}

Embedder openai_embedder() {
  return [](std::string text) -> asio::awaitable<std::vector<float>> {
    std::vector<float> vector =
        co_await agent::fetch_embedding(std::string(EMBED_MODEL), std::move(text));
    co_return vector;
  };
}

MemoryStore::MemoryStore(std::filesystem::path path, MemoryStoreOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.embedder) options_.embedder = openai_embedder();
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
}

MemoryStore::~MemoryStore() {
  close();
}

void MemoryStore::connect() {
  if (conn_) return;
  try {
    // Only a new file takes the larger page, on which a row with its vector
    // fits whole instead of spilling into overflow pages. It is made in one
    // step: a commit per statement, each waiting for the disk, made a first
    // start-up the slow one.
    sqlite::create_new_database(
        path_, std::string("PRAGMA page_size = 8192; BEGIN;") + MEMORY_SCHEMA + "COMMIT;");
    auto conn = std::make_unique<sqlite::Connection>(path_);
    conn->exec(MEMORY_SCHEMA);
    const bool empty = !conn->fetchone("SELECT 1 AS one FROM memories LIMIT 1");
    conn_ = std::move(conn);
    // Nothing to copy: the copy is filled from the start and follows the
    // rows the store adds.
    if (empty) {
      copy_.loaded = true;
      copy_.changes = sqlite3_total_changes64(conn_->handle());
      copy_.data_version = data_version();
    }
  } catch (const sqlite::Error& e) {
    finalize_statements();
    conn_.reset();
    copy_ = Copy{};
    // SQLite's words ("file is not a database") do not say which file.
    throw sqlite::Error(e.code(), path_.string() + ": " + e.what());
  }
}

void MemoryStore::finalize_statements() {
  for (sqlite3_stmt** st : {&upsert_, &version_}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
}

void MemoryStore::close() {
  abandon_fill();
  finalize_statements();
  conn_.reset();
  copy_ = Copy{};
}

std::int64_t MemoryStore::data_version() {
  sqlite3* db = conn().handle();
  sqlite3_stmt* st = statement(version_, "PRAGMA data_version");
  if (sqlite3_step(st) != SQLITE_ROW) {
    sqlite3_reset(st);
    throw_sqlite(db);
  }
  const std::int64_t version = sqlite3_column_int64(st, 0);
  sqlite3_reset(st);
  return version;
}

bool MemoryStore::copy_in_step() {
  // Another connection's commit changes the data version; a write on this
  // connection that did not pass through the store changes its change count.
  return copy_.loaded && copy_.changes == sqlite3_total_changes64(conn().handle()) &&
         copy_.data_version == data_version();
}

bool MemoryStore::copy_filled() {
  return conn_ && copy_in_step();
}

void MemoryStore::drop_copy() {
  // Searches that still score the old segments hold them.
  copy_ = Copy{};
}

void MemoryStore::copy_written(bool was_in_step, std::int64_t rowid, const RowText& row,
                               const std::string& vector_bytes, std::size_t dims) {
  // Only a new row after the last one is followed here; any other write (an
  // update in place, a rowid reused between others) fills the copy anew.
  const Segments& segments = copy_.segments;
  if (!was_in_step ||
      (!segments.empty() && rowid <= segments.back()->rowid(segments.back()->size() - 1))) {
    drop_copy();
    return;
  }
  RowText prepared = row;
  RowPreparer preparer;
  preparer.prepare(prepared);
  auto one = std::make_shared<Segment>();
  one->add(rowid, prepared, vector_bytes.data(), dims);
  append_segment(copy_.segments, std::move(one));
  copy_.changes = sqlite3_total_changes64(conn().handle());
}

struct MemoryStore::Fill {
  std::atomic<bool> stop{false};
  // Written by the thread, read on the loop once it has been joined.
  bool complete = false;
  std::string error;
  // The loop's connection when the fill began: the copy matches the file
  // while both stay the same.
  std::int64_t changes = 0;
  std::int64_t data_version = 0;
  std::thread thread;
  // On the loop only: set when the store let the fill go (it may be gone
  // itself by the time the thread's handlers run), and the fill's end.
  bool abandoned = false;
  async::AsyncEvent done;
};

void MemoryStore::fill_in_background(asio::any_io_executor executor) {
  if (!conn_ || fill_ || copy_in_step()) return;
  // The fill's segments take the place of whatever was there.
  drop_copy();
  auto fill = std::make_shared<Fill>();
  fill->changes = sqlite3_total_changes64(conn_->handle());
  fill->data_version = data_version();
  fill_ = fill;
  const std::string path = path_.string();
  fill->thread =
      std::thread([fill = fill.get(), weak = std::weak_ptr<Fill>(fill), path, executor, this] {
        // A store lets its fill go (marking it) before it goes itself, so a fill
        // not let go at a handler's turn belongs to a live store.
        const auto on_loop = [&](auto handler) {
          asio::post(executor, [weak, handler = std::move(handler)] {
            if (const auto held = weak.lock(); held && !held->abandoned) handler(held);
          });
        };
        try {
          const std::unique_ptr<sqlite::Connection> reader = open_scan_reader(path);
          fill->complete = read_segments(
              reader->handle(), kFillSegmentRows,
              [&](Segment segment) {
                on_loop([this, done = std::make_shared<const Segment>(std::move(segment))](
                            const std::shared_ptr<Fill>&) { copy_.segments.push_back(done); });
              },
              &fill->stop);
        } catch (const std::exception& e) {
          fill->error = e.what();
        }
        on_loop([this](const std::shared_ptr<Fill>& held) { fill_finished(held); });
      });
}

void MemoryStore::fill_finished(const std::shared_ptr<Fill>& fill) {
  fill->thread.join();
  fill->abandoned = true;
  if (conn_ && fill->complete) {
    // As the file was when the fill began: a write since puts it out of
    // step, and the next search fills it anew.
    copy_.loaded = true;
    copy_.changes = fill->changes;
    copy_.data_version = fill->data_version;
  } else {
    drop_copy();
    if (!fill->error.empty())
      memory_log().warning("memory_copy_fill_failed", {{"error", fill->error}});
  }
  fill_.reset();
  fill->done.set();
}

void MemoryStore::abandon_fill() {
  const std::shared_ptr<Fill> fill = std::move(fill_);
  if (!fill) return;
  fill->abandoned = true;
  fill->stop = true;
  if (fill->thread.joinable()) fill->thread.join();
  drop_copy();
  fill->done.set();
}

asio::awaitable<void> MemoryStore::wait_for_fill() {
  // Held here: the fill may be let go while this waits. A search may start
  // the next one before this write's turn comes.
  while (const std::shared_ptr<Fill> fill = fill_) co_await fill->done.wait();
}

sqlite::Connection& MemoryStore::conn() const {
  if (!conn_) throw std::runtime_error(kNotConnected);
  return *conn_;
}

sqlite3_stmt* MemoryStore::statement(sqlite3_stmt*& slot, const char* sql) {
  sqlite3* db = conn().handle();
  if (slot == nullptr && sqlite3_prepare_v2(db, sql, -1, &slot, nullptr) != SQLITE_OK)
    throw_sqlite(db);
  sqlite3_reset(slot);
  sqlite3_clear_bindings(slot);
  return slot;
}

asio::awaitable<std::optional<std::vector<float>>> MemoryStore::embed(std::string text) {
  try {
    std::vector<float> v = co_await options_.embedder(pyfmt::head(text, EMBED_MAX_CHARS));
    if (v.empty()) co_return std::nullopt;
    co_return v;
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    memory_log().warning("embedding_failed", {{"error", e.what()}});
  }
  co_return std::nullopt;
}

asio::awaitable<Json> MemoryStore::remember(std::string content, std::string kind,
                                            std::optional<Json> metadata,
                                            std::optional<std::string> memory_id) {
  const std::string text(pyfmt::strip(content));
  if (text.empty()) co_return Json{{"ok", false}, {"error", "Empty memory content"}};
  if (pyfmt::codepoint_count(text) > MEMORY_MAX_CHARS) {
    co_return Json{
        {"ok", false},
        {"error", "Memory content too long: at most " + std::to_string(MEMORY_MAX_CHARS) +
                      " characters; store a short summary instead"}};
  }
  if (metadata && !metadata->is_null() && !metadata->is_object())
    co_return Json{{"ok", false}, {"error", "Memory metadata must be a JSON object"}};
  conn();  // refuse before the embedding request is made
  const std::string id = memory_id && !memory_id->empty() ? *memory_id : agent::uuid4();
  const std::string meta =
      metadata && metadata->is_object() ? pyfmt::dumps(*metadata) : std::string("{}");

  const std::optional<std::vector<float>> vector = co_await embed(kind + ": " + text);
  // The fill's reader would make the write fail as busy.
  co_await wait_for_fill();

  const async::Clock& clock = options_.clock ? *options_.clock : async::system_clock();
  const std::string now = pyfmt::isoformat(clock.now());
  sqlite3* db = conn().handle();  // the store may have been closed meanwhile
  const bool in_step = copy_in_step();
  const sqlite3_int64 last_rowid = sqlite3_last_insert_rowid(db);
  sqlite3_stmt* st = statement(upsert_, kUpsertSql);
  const std::string blob = vector ? pack_embedding(*vector) : std::string();
  const auto bind_text = [&](int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  bind_text(1, id);
  bind_text(2, kind);
  bind_text(3, text);
  bind_text(4, meta);
  if (vector)
    sqlite3_bind_blob(st, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(st, 5);
  bind_text(6, now);
  bind_text(7, now);
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) {
    drop_copy();
    throw_sqlite(db);
  }
  // An update in place leaves the last inserted rowid as it was.
  const sqlite3_int64 rowid = sqlite3_last_insert_rowid(db);
  if (rowid == last_rowid) {
    drop_copy();
  } else {
    RowText row;
    row.id = id;
    row.kind = kind;
    row.content = text;
    row.metadata = meta;
    row.created_at = now;
    row.updated_at = now;
    copy_written(in_step, rowid, row, blob, vector ? vector->size() : 0);
  }

  Json out = Json::object();
  out["ok"] = true;
  out["id"] = id;
  out["kind"] = kind;
  out["content"] = text;
  co_return out;
}

Json MemoryStore::forget(const std::string& id) {
  sqlite::Connection& c = conn();
  // A reader on another connection would make the delete fail as busy, and
  // the copy it fills would be thrown away.
  abandon_fill();
  c.execute("DELETE FROM memories WHERE id = ?", {id});
  const bool deleted = sqlite3_changes(c.handle()) > 0;
  if (deleted) drop_copy();
  return Json{{"ok", deleted}, {"id", id}};
}

Json MemoryStore::list_recent(int limit, std::optional<std::string> kind) {
  sqlite::Connection& c = conn();
  Json out = Json::array();
  if (limit <= 0) return out;
  const bool by_kind = kind && !kind->empty();
  const std::vector<sqlite::Row> rows =
      by_kind ? c.fetchall(
                    "SELECT id, kind, content, metadata, created_at, updated_at FROM memories "
                    "WHERE kind = ? ORDER BY updated_at DESC LIMIT ?",
                    {*kind, limit})
              : c.fetchall(
                    "SELECT id, kind, content, metadata, created_at, updated_at FROM memories "
                    "ORDER BY updated_at DESC LIMIT ?",
                    {limit});
  for (const sqlite::Row& r : rows) {
    const std::string id = r["id"].as_text(), kind = r["kind"].as_text(),
                      content = r["content"].as_text(), metadata = r["metadata"].as_text(),
                      created_at = r["created_at"].as_text(),
                      updated_at = r["updated_at"].as_text();
    RowText row;
    row.id = id;
    row.kind = kind;
    row.content = content;
    row.metadata = metadata;
    row.created_at = created_at;
    row.updated_at = updated_at;
    out.push_back(memory_item(row));
  }
  return out;
}

asio::awaitable<Json> MemoryStore::search(std::string query, int top_k, double min_score) {
  std::string q(pyfmt::strip(query));
  if (q.empty()) co_return Json::array();
  conn();
  std::optional<std::vector<float>> vector = co_await embed(q);
  SearchQuery ask{std::move(q), std::move(vector), top_k, min_score};
  conn();  // the store may have been closed meanwhile
  if (!copy_in_step()) fill_in_background(co_await asio::this_coro::executor);
  auto work = [segments = copy_.segments, ask = std::move(ask)] {
    return search_segments(segments, ask);
  };
  std::optional<Json> found = co_await async::off_loop(std::move(work));
  co_return std::move(*found);
}

std::shared_ptr<MemoryStore> ensure_memory_store(std::filesystem::path path) {
  auto store = std::make_shared<MemoryStore>(std::move(path));
  store->connect();
  return store;
}

}  // namespace selvarin::memory
