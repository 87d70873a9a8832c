// How a memory search scores the stored memories, whatever thread it runs
// on: the store's in-memory copy as segments that never change once made, the
// text of each memory prepared once for scoring as it is copied, and the scan
// that ranks the rows of a copy.
//
// A row's score starts at 0: the cosine of the query's vector and the row's,
// when both exist and have the same length; at least 0.2 + 0.6 × the share of
// the query's distinct tokens among the row's (its kind and its content), when
// that share is above 0; at least 0.55 when the lower-cased query occurs in
// the lower-cased content or kind. Rows scoring at least the minimum are kept,
// best first, equal scores in table order, at most `top_k`, each as a
// `MemoryItem` with its score rounded to 4 decimals.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/memory/tokens.hpp"
#include "platform/alloc/large_pages.hpp"

struct sqlite3;

namespace selvarin::sqlite {
class Connection;
}

namespace selvarin::memory {

using Json = nlohmann::ordered_json;

// One memory as a search reads it: the lower-cased texts and the tokens are
// what scoring compares, the rest is what a hit shows.
struct RowText {
  std::string_view id, kind, content, metadata, created_at, updated_at;
  std::string_view lowered_kind, lowered_content;
  std::string_view tokens;  // TokenList of kind and content
};

// The `MemoryItem` of a row, without a score: its `metadata` parsed, an empty,
// unreadable or non-object text read as {} (one damaged row must not hide every
// other memory).
Json memory_item(const RowText& row);

// Fills the lower-cased texts and the tokens of rows from their kind and
// content, in storage of its own that the next row reuses.
class RowPreparer {
 public:
  void prepare(RowText& row);

 private:
  std::string kind_, content_;
  TokenList tokens_;
};

// Memories in table order, with their vectors in one contiguous array and
// their texts in one buffer. A segment handed to a search is never changed
// again: the search reads it on another thread while the loop goes on.
class Segment {
 public:
  void reserve_rows(std::size_t rows) { rows_.reserve(rows); }
  void reserve_floats(std::size_t floats) { vectors_.reserve(floats); }
  std::size_t float_capacity() const { return vectors_.capacity(); }

  // Adds a prepared row; `vector` holds `dims` little-endian floats.
  void add(std::int64_t rowid, const RowText& row, const char* vector, std::size_t dims);
  // Adds every row of `other`, in its order.
  void append(const Segment& other);

  std::size_t size() const { return rows_.size(); }
  std::int64_t rowid(std::size_t i) const { return rows_[i].rowid; }
  RowText text(std::size_t i) const;
  // The row's vector as consecutive floats (as bytes), and its length; 0 for none.
  const char* vector(std::size_t i) const {
    return reinterpret_cast<const char*>(vectors_.data() + rows_[i].vector);
  }
  std::size_t dims(std::size_t i) const { return rows_[i].dims; }

 private:
  static constexpr std::size_t kFields = 9;
  struct Row {
    std::int64_t rowid;
    std::size_t text;    // into `text_`, where its fields lie back to back
    std::size_t vector;  // into `vectors_`
    std::size_t dims;
    std::uint32_t lengths[kFields];
  };
  void add_floats(const char* vector, std::size_t dims, bool native);

  std::vector<Row> rows_;
  std::string text_;
  std::vector<float, alloc::LargePages<float>> vectors_;
};

// The store's copy of every memory: segments in table order.
using Segments = std::vector<std::shared_ptr<const Segment>>;

// Adds a one-row segment at the end, merging the last segments while the
// older is no larger than the newer and both are small, so that rows added
// one by one make few segments and an added row copies little.
void append_segment(Segments& segments, std::shared_ptr<const Segment> segment);

// What a search asks: the trimmed query and its vector, when one could be had.
struct SearchQuery {
  std::string text;
  std::optional<std::vector<float>> vector;
  int top_k = 6;
  double min_score = 0.25;
};

// The hits of `query` among the rows of `segments`.
Json search_segments(const Segments& segments, const SearchQuery& query);

// A read-only connection to the file for reading all of its rows: it maps the
// file instead of copying each page through SQLite's own cache.
std::unique_ptr<sqlite::Connection> open_scan_reader(const std::filesystem::path& path);

// Every row of the file open on `db`, in one read transaction and in table
// order, handed to `add` in segments of `rows_per_segment` rows (the last one
// may hold fewer); false when `stop` was set meanwhile. Throws sqlite::Error.
bool read_segments(sqlite3* db, std::size_t rows_per_segment,
                   const std::function<void(Segment)>& add, const std::atomic<bool>* stop);

// The little-endian floats of `blob` (its whole 4-byte groups) written to `out`.
void unpack_embedding_into(std::string_view blob, float* out);

}  // namespace selvarin::memory
