// The agent's durable memory: one row per memory in `agent_memory.db`, each
// with an embedding vector when one could be had, searched with a hybrid score
// of embedding similarity, word overlap and plain substring matching, so that
// memories are still found by their words without any embedding.
//
// Table `memories` (id TEXT PRIMARY KEY, kind, content, metadata JSON text,
// embedding BLOB or NULL, created_at, updated_at) with indexes on kind and
// updated_at. An embedding is stored as consecutive little-endian 32-bit floats
// without a header. Time stamps are isoformat UTC to the microsecond.
//
// Every value reaches SQL as a bound parameter. Operations on a store that is
// not connected throw std::runtime_error "Memory store not connected"; SQLite
// failures pass to the caller as sqlite::Error. Embedding failures never fail
// an operation: they are logged as the warning `embedding_failed` on the
// "memory" logger and the operation goes on without a vector.
//
// It runs on the engine's one event loop: every write runs inline and is
// committed at once; the embedding request is awaited, and a search's scoring
// runs off the loop (see `search`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/memory/scan.hpp"
#include "platform/async/clock.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace selvarin::sqlite {
class Connection;
}

namespace selvarin::memory {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view EMBED_MODEL = "text-embedding-3-small";
// The longest text sent for an embedding, in code points.
inline constexpr std::size_t EMBED_MAX_CHARS = 8000;
// The longest memory content stored, in code points after trimming: every
// model call carries memories in its instructions, so a memory is a note, not
// a document.
inline constexpr std::size_t MEMORY_MAX_CHARS = 2000;

// The table and its two indexes, each created only when missing.
extern const char* const MEMORY_SCHEMA;

// Gives the embedding of a text, or throws; the store turns a failure into
// `embedding_failed` and no vector.
using Embedder = std::function<asio::awaitable<std::vector<float>>(std::string text)>;

// The embedding model's requests through the OpenAI API with the engine's key.
Embedder openai_embedder();

// The BLOB form of a vector, and back (a trailing partial float is ignored).
std::string pack_embedding(const std::vector<float>& vector);
std::vector<float> unpack_embedding(std::string_view blob);

struct MemoryStoreOptions {
  Embedder embedder;              // openai_embedder() when empty
  async::Clock* clock = nullptr;  // the system clock when null
};

class MemoryStore {
 public:
  // Creates the path's parent directory when missing; no connection yet.
  explicit MemoryStore(std::filesystem::path path, MemoryStoreOptions options = {});
  ~MemoryStore();
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Opens the file (creating it when missing) and creates the schema. A file
  // that is no SQLite database, or cannot be opened, throws and leaves the
  // store unconnected and the file as it was.
  void connect();
  void close();
  bool connected() const { return conn_ != nullptr; }
  // The open connection; throws "Memory store not connected" when there is none.
  sqlite::Connection& conn() const;

  // Stores a memory: {"ok": true, "id", "kind", "content" (trimmed)}, or
  // {"ok": false, "error": "Empty memory content"} for blank content, a refusal
  // naming the limit for content longer than MEMORY_MAX_CHARS (nothing is
  // stored or sent then), and one for metadata that is no JSON object. A given id that exists
  // updates that row in place and keeps its `created_at`; no id (or an empty
  // one) adds a row with a new version-4 UUID.
  asio::awaitable<Json> remember(std::string content, std::string kind = "note",
                                 std::optional<Json> metadata = std::nullopt,
                                 std::optional<std::string> memory_id = std::nullopt);

  // {"ok": whether a row was deleted, "id"}.
  Json forget(const std::string& id);

  // The most recently written memories first, at most `limit` (none for a limit
  // of 0 or below); only those of `kind` when it is non-empty.
  Json list_recent(int limit = 20, std::optional<std::string> kind = std::nullopt);

  // The memories scoring at least `min_score` for the query, best first (equal
  // scores in table order), at most `top_k`, each with its `score` rounded to 4
  // decimals. A blank query gives [] without any request or read.
  //
  // It scores the in-memory copy, on a thread of the off-loop pool, never on
  // the loop, and shows the memories as the copy held them when the scoring
  // began: a memory written meanwhile is in none of its hits, and whole in the
  // next search's. While the copy is being filled (after start-up, or after a
  // write the copy could not follow) it scores the rows copied so far and
  // does not wait for the rest; it starts the fill itself when none runs, on
  // the loop it runs on, which must outlive the store.
  asio::awaitable<Json> search(std::string query, int top_k = 6, double min_score = 0.25);

  // Reads the in-memory copy on a thread of its own, through a read-only
  // connection of its own, and hands it to the store on `executor` (the loop
  // the store runs on, which must outlive the store or see it closed first) in
  // segments as they are read; the copy counts as filled once the last one is
  // there and the file did not change meanwhile, else it is filled anew. A
  // `remember` that comes meanwhile waits for the fill (the loop serves
  // others); `forget` and `close` stop it. Nothing happens when the copy is
  // there or a fill runs.
  void fill_in_background(asio::any_io_executor executor);

  // Whether the copy is filled and matches the file.
  bool copy_filled();

 private:
  asio::awaitable<std::optional<std::vector<float>>> embed(std::string text);
  sqlite3_stmt* statement(sqlite3_stmt*& slot, const char* sql);
  void finalize_statements();

  // What scoring reads of every row, in table order (scan.hpp). The file stays
  // the store of record: the copy is filled anew whenever the file changed in
  // any other way than a row added by the store, which the copy follows.
  struct Copy {
    Segments segments;  // every row once `loaded`, the rows copied so far while a fill runs
    bool loaded = false;
    // The connection's change count and the file's data version when the copy
    // was last known to match the file.
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
  };
  std::int64_t data_version();
  bool copy_in_step();
  // Drops the copy: the next search starts filling it anew.
  void drop_copy();
  // After one of the store's own writes: the copy follows a row added after
  // its last one when it was in step before, and is dropped otherwise.
  void copy_written(bool was_in_step, std::int64_t rowid, const RowText& row,
                    const std::string& vector_bytes, std::size_t dims);

  // The background fill, when one runs; `abandon_fill` stops and forgets it
  // at once.
  struct Fill;
  asio::awaitable<void> wait_for_fill();
  void fill_finished(const std::shared_ptr<Fill>& fill);
  void abandon_fill();

  std::filesystem::path path_;
  MemoryStoreOptions options_;
  std::unique_ptr<sqlite::Connection> conn_;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* version_ = nullptr;
  Copy copy_;
  std::shared_ptr<Fill> fill_;
};

// A store for the file, connected.
std::shared_ptr<MemoryStore> ensure_memory_store(std::filesystem::path path);

}  // namespace selvarin::memory
