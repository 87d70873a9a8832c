#include "engine/memory/store.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "engine/agent/ids.hpp"
#include "engine/agent/openai_access.hpp"
#include "engine/core/logging_setup.hpp"
#include "engine/memory/tokens.hpp"
#include "platform/async/async_event.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/pyfmt/json_parse.hpp"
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
// What a memory containing the whole query scores at least.
constexpr double kSubstringScore = 0.55;

// The row keeps its rowid, and so its place in the table's order, and its
// created_at; a REPLACE would delete and re-insert it.
constexpr const char* kUpsertSql =
    "INSERT INTO memories (id, kind, content, metadata, embedding, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, content = excluded.content, "
    "metadata = excluded.metadata, embedding = excluded.embedding, "
    "updated_at = excluded.updated_at";

// What scoring reads of every row; the other columns are read for the hits.
constexpr const char* kScanSql = "SELECT rowid, kind, content, NULL, embedding FROM memories";
// Cheap upper bounds for sizing the copy without a pass over the rows: the
// largest rowid (one descent of the table's tree) and the file's size, which
// the vectors cannot exceed together.
constexpr const char* kBoundsSql =
    "SELECT coalesce((SELECT max(rowid) FROM memories), 0), "
    "(SELECT page_count FROM pragma_page_count()) * (SELECT page_size FROM pragma_page_size())";
constexpr const char* kHitSql =
    "SELECT id, metadata, created_at, updated_at FROM memories WHERE rowid = ?";

const Logger& memory_log() {
  static const Logger log = get_logger("memory");
  return log;
}

[[noreturn]] void throw_sqlite(sqlite3* db) {
  throw sqlite::Error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

std::string_view column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string_view();
}

// An empty, unreadable or non-object text reads as {}: one damaged row must not
// hide every other memory.
Json parse_metadata(std::string_view text) {
  if (text.empty()) return Json::object();
  auto parsed = pyfmt::parse_json_bounded(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

Json item_from(std::string_view id, std::string_view kind, std::string_view content,
               std::string_view metadata, std::string_view created_at,
               std::string_view updated_at) {
  Json item = Json::object();
  item["id"] = id;
  item["kind"] = kind;
  item["content"] = content;
  item["metadata"] = parse_metadata(metadata);
  item["created_at"] = created_at;
  item["updated_at"] = updated_at;
  return item;
}

// Whether str.lower() of `text` contains `needle` (already lower-cased);
// `scratch` holds the lowered text.
bool contains_lowered(std::string_view text, std::string_view needle, std::string& scratch) {
  lower_into(text, scratch);
  return scratch.find(needle) != std::string::npos;
}

// round(x, 4) as Python does it.
double round4(double x) {
  const std::string text = pyfmt::fixed(x, 4);
  double out = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

// Dot product and the squared norm of `row` over 32-bit floats, with
// independent partial sums so the loop runs in vector lanes. `row` is the
// BLOB's bytes (little-endian floats), read in blocks without a copy of its
// own.
struct DotNorm {
  float dot;
  float row_sq;
};

// Twenty-four lanes (element index modulo 24), each summed on its own and
// then added up in lane order: enough independent sums to keep the adder
// busy, few enough to stay in registers. The 4-float and the 8-float forms
// below add the same numbers in the same order, so they give the same bits.
constexpr std::size_t kLanes = 24;

// The lane sums and the elements after the last whole block of lanes.
DotNorm finish(const float (&dot)[kLanes], const float (&sq)[kLanes], const float* q,
               const char* row, std::size_t from, std::size_t n) {
  float d = 0.0f, s = 0.0f;
  for (std::size_t k = 0; k < kLanes; ++k) {
    d += dot[k];
    s += sq[k];
  }
  for (std::size_t i = from; i < n; ++i) {
    float x;
    if constexpr (std::endian::native == std::endian::little)
      std::memcpy(&x, row + i * 4, 4);
    else
      x = unpack_embedding(std::string_view(row + i * 4, 4))[0];
    d += q[i] * x;
    s += x * x;
  }
  return {d, s};
}

// The lanes held in vectors of `Width` floats. Always inlined, so that it is
// built for the instruction set of the function that calls it.
template <std::size_t Width>
[[gnu::always_inline]] inline DotNorm dot_norm_lanes(const float* q, const char* row,
                                                     std::size_t n) {
  typedef float vec __attribute__((vector_size(4 * Width)));
  constexpr std::size_t kVectors = kLanes / Width;
  vec dot[kVectors] = {};
  vec sq[kVectors] = {};
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + kLanes <= n; i += kLanes) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kVectors; ++j) {
        vec a, b;
        std::memcpy(&a, q + i + Width * j, sizeof a);
        std::memcpy(&b, row + (i + Width * j) * 4, sizeof b);
        dot[j] += a * b;
        sq[j] += b * b;
      }
    }
  }
  float dot_lanes[kLanes], sq_lanes[kLanes];
  std::memcpy(dot_lanes, dot, sizeof dot_lanes);
  std::memcpy(sq_lanes, sq, sizeof sq_lanes);
  return finish(dot_lanes, sq_lanes, q, row, i, n);
}

DotNorm dot_norm_4(const float* q, const char* row, std::size_t n) {
  return dot_norm_lanes<4>(q, row, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Processors with AVX2 take twice the lanes per instruction; only this
// function is built for them, and only they call it.
__attribute__((target("avx2"))) DotNorm dot_norm_8(const float* q, const char* row, std::size_t n) {
  return dot_norm_lanes<8>(q, row, n);
}

DotNorm dot_norm(const float* q, const char* row, std::size_t n) {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide ? dot_norm_8(q, row, n) : dot_norm_4(q, row, n);
}
#else
DotNorm dot_norm(const float* q, const char* row, std::size_t n) {
  return dot_norm_4(q, row, n);
}
#endif

float squared_norm(const std::vector<float>& v) {
  return dot_norm(v.data(), pack_embedding(v).data(), v.size()).row_sq;
}

// The best rows so far, best first, equal scores in the order they were read:
// what a stable sort of every kept row would put first, without building an
// item for rows that cannot make it.
struct TopRows {
  struct Row {
    double score;
    std::int64_t rowid;
    std::string kind, content;
  };
  std::size_t limit;
  std::vector<Row> rows;

  bool admits(double score) const {
    return limit > 0 && (rows.size() < limit || score > rows.back().score);
  }
  void add(Row row) {
    auto at = std::upper_bound(rows.begin(), rows.end(), row.score,
                               [](double s, const Row& r) { return s > r.score; });
    rows.insert(at, std::move(row));
    if (rows.size() > limit) rows.pop_back();
  }
};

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

namespace {

// The little-endian floats of `blob` (its whole 4-byte groups) written to `out`.
void unpack_embedding_into(std::string_view blob, float* out) {
  const std::size_t n = blob.size() / 4;
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(out, blob.data(), n * 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t bits = 0;
      for (int k = 0; k < 4; ++k)
        bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i * 4 + k])) << (8 * k);
      out[i] = std::bit_cast<float>(bits);
    }
  }
}

}  // namespace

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
    // A search reads every row; mapping the file saves a copy through the page
    // cache for each of them.
    conn->exec("PRAGMA mmap_size = 1073741824;");
    conn_ = std::move(conn);
  } catch (const sqlite::Error& e) {
    // SQLite's words ("file is not a database") do not say which file.
    throw sqlite::Error(e.code(), path_.string() + ": " + e.what());
  }
}

void MemoryStore::finalize_statements() {
  for (sqlite3_stmt** st : {&upsert_, &hit_, &version_}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
}

void MemoryStore::close() {
  abandon_fill();
  finalize_statements();
  conn_.reset();
  index_ = ScanIndex{};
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

bool MemoryStore::index_in_step() {
  // Another connection's commit changes the data version; a write on this
  // connection that did not pass through the store changes its change count.
  return index_.loaded && index_.changes == sqlite3_total_changes64(conn().handle()) &&
         index_.data_version == data_version();
}

bool MemoryStore::read_rows(sqlite3* db, ScanIndex& out, const std::atomic<bool>* stop) {
  struct Statement {
    sqlite3_stmt* st = nullptr;
    ~Statement() { sqlite3_finalize(st); }
  } bounds, scan;
  if (sqlite3_prepare_v2(db, kBoundsSql, -1, &bounds.st, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kScanSql, -1, &scan.st, nullptr) != SQLITE_OK)
    throw_sqlite(db);
  std::size_t max_rows = 0;
  std::size_t max_floats = 0;
  if (sqlite3_step(bounds.st) == SQLITE_ROW) {
    max_rows =
        static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(bounds.st, 0)));
    max_floats =
        static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(bounds.st, 1))) /
        4;
  }
  // Rows take some tens of bytes of the file at least.
  out.rows.reserve(std::min(max_rows, max_floats / 8 + 1));
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(scan.st)) == SQLITE_ROW) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    ScanRow row{sqlite3_column_int64(scan.st, 0), std::string(column_text(scan.st, 1)),
                std::string(column_text(scan.st, 2)), out.vectors.size(), 0};
    if (sqlite3_column_type(scan.st, 4) == SQLITE_BLOB) {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(scan.st, 4));
      const std::size_t bytes = static_cast<std::size_t>(sqlite3_column_bytes(scan.st, 4));
      row.dims = bytes / 4;
      // Sized once at the first vector, as if every row had one of its
      // length: grown row by row, the copy of 10,000 vectors was moved a
      // dozen times into fresh pages. Pages never written are never taken.
      if (out.vectors.capacity() == 0)
        out.vectors.reserve(
            std::min(max_floats, std::max(max_rows, out.rows.size() + 1) * row.dims));
      out.vectors.resize(row.offset + row.dims);
      unpack_embedding_into(std::string_view(blob, row.dims * 4), out.vectors.data() + row.offset);
    }
    out.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) throw_sqlite(db);
  return true;
}

const MemoryStore::ScanIndex& MemoryStore::scan_index() {
  if (index_in_step()) return index_;
  sqlite3* db = conn().handle();
  ScanIndex fresh;
  read_rows(db, fresh, nullptr);
  fresh.loaded = true;
  fresh.changes = sqlite3_total_changes64(db);
  fresh.data_version = data_version();
  index_ = std::move(fresh);
  return index_;
}

struct MemoryStore::Fill {
  std::atomic<bool> stop{false};
  // Written by the thread, read on the loop once it has been joined.
  ScanIndex index;
  bool complete = false;
  std::string error;
  // The loop's connection when the fill began: the copy matches the file
  // when both are still the same at its end.
  std::int64_t changes = 0;
  std::int64_t data_version = 0;
  std::thread thread;
  // On the loop only: set when the store let the fill go (it may be gone
  // itself by the time the thread's handler runs), and the fill's end.
  bool abandoned = false;
  async::AsyncEvent done;
};

void MemoryStore::fill_in_background(asio::any_io_executor executor) {
  if (!conn_ || fill_ || index_in_step()) return;
  auto fill = std::make_shared<Fill>();
  fill->changes = sqlite3_total_changes64(conn_->handle());
  fill->data_version = data_version();
  fill_ = fill;
  const std::string path = path_.string();
  fill->thread =
      std::thread([fill = fill.get(), weak = std::weak_ptr<Fill>(fill), path, executor, this] {
        sqlite3* db = nullptr;
        try {
          if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                              nullptr) != SQLITE_OK)
            throw_sqlite(db);
          sqlite3_exec(db, "PRAGMA mmap_size = 1073741824;", nullptr, nullptr, nullptr);
          fill->complete = read_rows(db, fill->index, &fill->stop);
        } catch (const std::exception& e) {
          fill->error = e.what();
        }
        sqlite3_close(db);
        // A store lets its fill go (marking it) before it goes itself, so a
        // fill not let go at this handler's turn belongs to a live store.
        asio::post(executor, [weak, this] {
          if (const auto held = weak.lock(); held && !held->abandoned) fill_finished(held);
        });
      });
}

void MemoryStore::fill_finished(const std::shared_ptr<Fill>& fill) {
  fill->thread.join();
  fill->abandoned = true;
  const bool unchanged = conn_ && fill->complete &&
                         fill->changes == sqlite3_total_changes64(conn_->handle()) &&
                         fill->data_version == data_version();
  if (unchanged) {
    index_ = std::move(fill->index);
    index_.loaded = true;
    index_.changes = fill->changes;
    index_.data_version = fill->data_version;
  } else if (!fill->error.empty()) {
    // The next search reads the file itself and meets the failure there.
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
  fill->done.set();
}

asio::awaitable<void> MemoryStore::wait_for_fill() {
  // Held here: the fill may be let go while this waits.
  if (const std::shared_ptr<Fill> fill = fill_) co_await fill->done.wait();
}

void MemoryStore::index_written(bool was_in_step, std::optional<ScanRow> appended,
                                const std::vector<float>* vector) {
  // Only a new row after the last one is followed here; any other write (an
  // update in place, a rowid reused between others) reads the copy anew.
  if (!was_in_step || !appended ||
      (!index_.rows.empty() && appended->rowid <= index_.rows.back().rowid)) {
    index_.loaded = false;
    return;
  }
  appended->offset = index_.vectors.size();
  appended->dims = vector ? vector->size() : 0;
  if (vector) index_.vectors.insert(index_.vectors.end(), vector->begin(), vector->end());
  index_.rows.push_back(std::move(*appended));
  index_.changes = sqlite3_total_changes64(conn().handle());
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
  const bool in_step = index_in_step();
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
    index_.loaded = false;
    throw_sqlite(db);
  }
  // An update in place leaves the last inserted rowid as it was.
  const sqlite3_int64 rowid = sqlite3_last_insert_rowid(db);
  std::optional<ScanRow> appended;
  if (rowid != last_rowid) appended = ScanRow{rowid, kind, text, 0, 0};
  index_written(in_step, std::move(appended), vector ? &*vector : nullptr);

  Json out = Json::object();
  out["ok"] = true;
  out["id"] = id;
  out["kind"] = kind;
  out["content"] = text;
  co_return out;
}

Json MemoryStore::forget(const std::string& id) {
  sqlite::Connection& c = conn();
  // A reader on another connection would make the delete fail as busy.
  abandon_fill();
  c.execute("DELETE FROM memories WHERE id = ?", {id});
  const bool deleted = sqlite3_changes(c.handle()) > 0;
  if (deleted) index_.loaded = false;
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
  for (const sqlite::Row& r : rows)
    out.push_back(item_from(r["id"].as_text(), r["kind"].as_text(), r["content"].as_text(),
                            r["metadata"].as_text(), r["created_at"].as_text(),
                            r["updated_at"].as_text()));
  return out;
}

asio::awaitable<Json> MemoryStore::search(std::string query, int top_k, double min_score) {
  const std::string q(pyfmt::strip(query));
  if (q.empty()) co_return Json::array();
  conn();
  const std::optional<std::vector<float>> vector = co_await embed(q);
  co_await wait_for_fill();
  co_return score_rows(q, vector, top_k, min_score);
}

Json MemoryStore::score_rows(const std::string& query,
                             const std::optional<std::vector<float>>& vector, int top_k,
                             double min_score) {
  sqlite3* db = conn().handle();
  const ScanIndex& index = scan_index();

  const std::string lowered_query = lower_text(query);
  // Only the query's head is scored by its words, as only its head is
  // embedded: every word of every row is looked up among the words kept.
  TokenOverlap overlap(pyfmt::head(query, EMBED_MAX_CHARS));
  const std::size_t dims = vector ? vector->size() : 0;
  const float query_norm = vector ? std::sqrt(squared_norm(*vector)) : 0.0f;
  std::string lowered;
  TopRows top{top_k > 0 ? static_cast<std::size_t>(top_k) : 0, {}};
  // The highest score words and substrings can give: a whole-query substring,
  // or every query token shared (the same expression as below, so the same
  // double).
  const double word_ceiling = overlap.empty() ? kSubstringScore : 0.2 + 0.6 * 1.0;

  for (const ScanRow& row : index.rows) {
    double score = 0.0;
    // A vector of another length (another embedding model) cannot be
    // compared; the row is still scored by its words.
    if (dims > 0 && row.dims == dims) {
      const DotNorm dn = dot_norm(
          vector->data(), reinterpret_cast<const char*>(index.vectors.data() + row.offset), dims);
      const double denom = static_cast<double>(query_norm) * std::sqrt(dn.row_sq);
      score = denom <= 1e-12 ? 0.0 : static_cast<double>(dn.dot) / denom;
    }
    // The words can lift a score to `word_ceiling` at most; a row that could
    // not be kept even then is not read further.
    const double bound = std::max(score, word_ceiling);
    if (bound < min_score || !top.admits(bound)) continue;
    const std::string_view kind = row.kind;
    const std::string_view content = row.content;
    if (!overlap.empty()) {
      const double ov = overlap.of(kind, content);
      if (ov > 0) score = std::max(score, 0.2 + 0.6 * ov);
    }
    if (score < kSubstringScore && (contains_lowered(content, lowered_query, lowered) ||
                                    contains_lowered(kind, lowered_query, lowered)))
      score = kSubstringScore;
    if (score < min_score || !top.admits(score)) continue;
    top.add({score, row.rowid, std::string(kind), std::string(content)});
  }

  // Nothing runs between the scan and these reads, so the rows are the same.
  Json out = Json::array();
  for (const TopRows::Row& r : top.rows) {
    sqlite3_stmt* hit = statement(hit_, kHitSql);
    sqlite3_bind_int64(hit, 1, r.rowid);
    if (sqlite3_step(hit) != SQLITE_ROW) {
      sqlite3_reset(hit);
      throw_sqlite(db);
    }
    Json item = item_from(column_text(hit, 0), r.kind, r.content, column_text(hit, 1),
                          column_text(hit, 2), column_text(hit, 3));
    sqlite3_reset(hit);
    item["score"] = round4(r.score);
    out.push_back(std::move(item));
  }
  return out;
}

std::shared_ptr<MemoryStore> ensure_memory_store(std::filesystem::path path) {
  auto store = std::make_shared<MemoryStore>(std::move(path));
  store->connect();
  return store;
}

}  // namespace selvarin::memory
