#include "engine/memory/scan.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

#include <sqlite3.h>

#include "engine/memory/store.hpp"
#include "engine/store/reader.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace selvarin::memory {

namespace {

// What a memory containing the whole query scores at least.
constexpr double kSubstringScore = 0.55;
// Segments up to this many rows are merged as rows are added one by one: a
// merge copies at most this many rows on the loop.
constexpr std::size_t kMergeRows = 1024;

// What the copy holds of every row.
constexpr const char* kCopySql =
    "SELECT rowid, id, kind, content, metadata, created_at, updated_at, embedding FROM memories";
// Cheap upper bounds for sizing the copy without a pass over the rows: the
// largest rowid (one descent of the table's tree) and the file's size, which
// the vectors cannot exceed together.
constexpr const char* kBoundsSql =
    "SELECT coalesce((SELECT max(rowid) FROM memories), 0), "
    "(SELECT page_count FROM pragma_page_count()) * (SELECT page_size FROM pragma_page_size())";

[[noreturn]] void throw_sqlite(sqlite3* db) {
  throw sqlite::Error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

struct Statement {
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw_sqlite(db);
  }
  ~Statement() { sqlite3_finalize(st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* st = nullptr;
};

std::string_view column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string_view();
}

// The column's BLOB as bytes and its count of floats; none for any other type.
std::pair<const char*, std::size_t> column_vector(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_BLOB) return {nullptr, 0};
  const auto* blob = static_cast<const char*>(sqlite3_column_blob(st, i));
  return {blob, static_cast<std::size_t>(sqlite3_column_bytes(st, i)) / 4};
}

// An empty, unreadable or non-object text reads as {}: one damaged row must not
// hide every other memory.
Json parse_metadata(std::string_view text) {
  if (text.empty()) return Json::object();
  auto parsed = pyfmt::parse_json_bounded(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// round(x, 4) as Python does it.
double round4(double x) {
  const std::string text = pyfmt::fixed(x, 4);
  double out = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

Json hit_item(const RowText& row, double score) {
  Json item = memory_item(row);
  item["score"] = round4(score);
  return item;
}

// Dot product and the squared norm of `row` over 32-bit floats, with
// independent partial sums so the loop runs in vector lanes. `row` is the
// vector's bytes (little-endian floats), read in blocks without a copy of its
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
    unpack_embedding_into(std::string_view(row + i * 4, 4), &x);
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

// Scores rows one by one and keeps the best so far, best first, equal scores
// in the order they were offered: what a stable sort of every kept row would
// put first, without an item for rows that cannot make it. A row is offered in
// two steps, so that a row its words could not lift among the best is never
// read further than its vector.
class Ranking {
 public:
  struct Hit {
    double score;
    std::size_t place;  // the caller's handle of the row
  };

  explicit Ranking(const SearchQuery& query)
      : vector_(query.vector ? query.vector->data() : nullptr),
        dims_(query.vector ? query.vector->size() : 0),
        query_norm_(query.vector ? std::sqrt(squared_norm(*query.vector)) : 0.0f),
        lowered_query_(lower_text(query.text)),
        // Only the query's head is scored by its words, as only its head is
        // embedded: every word of every row is looked up among the words kept.
        overlap_(pyfmt::head(query.text, EMBED_MAX_CHARS)),
        // The highest score words and substrings can give: a whole-query
        // substring, or every query token shared (the same expression as
        // below, so the same double).
        word_ceiling_(overlap_.empty() ? kSubstringScore : 0.2 + 0.6 * 1.0),
        min_score_(query.min_score),
        limit_(query.top_k > 0 ? static_cast<std::size_t>(query.top_k) : 0) {}

  // The row's score by its vector, or nullopt when not even its words could
  // bring it among the best.
  std::optional<double> by_vector(const char* vector, std::size_t dims) const {
    double score = 0.0;
    // A vector of another length (another embedding model) cannot be
    // compared; the row is still scored by its words.
    if (dims_ > 0 && dims == dims_) {
      const DotNorm dn = dot_norm(vector_, vector, dims_);
      const double denom = static_cast<double>(query_norm_) * std::sqrt(dn.row_sq);
      score = denom <= 1e-12 ? 0.0 : static_cast<double>(dn.dot) / denom;
    }
    const double bound = std::max(score, word_ceiling_);
    if (bound < min_score_ || !admits(bound)) return std::nullopt;
    return score;
  }

  // Lifts the score by the row's words and keeps the row when it is among the best.
  void by_words(double score, std::size_t place, const RowText& row) {
    if (!overlap_.empty()) {
      const double ov = overlap_.of_list(row.tokens);
      if (ov > 0) score = std::max(score, 0.2 + 0.6 * ov);
    }
    if (score < kSubstringScore && (row.lowered_content.find(lowered_query_) != std::string::npos ||
                                    row.lowered_kind.find(lowered_query_) != std::string::npos))
      score = kSubstringScore;
    keep(score, place);
  }

  const std::vector<Hit>& hits() const { return hits_; }

 private:
  bool admits(double score) const {
    return limit_ > 0 && (hits_.size() < limit_ || score > hits_.back().score);
  }

  void keep(double score, std::size_t place) {
    if (score < min_score_ || !admits(score)) return;
    const auto at = std::upper_bound(hits_.begin(), hits_.end(), score,
                                     [](double s, const Hit& h) { return s > h.score; });
    hits_.insert(at, Hit{score, place});
    if (hits_.size() > limit_) hits_.pop_back();
  }

  const float* vector_;
  std::size_t dims_;
  float query_norm_;
  std::string lowered_query_;
  TokenOverlap overlap_;
  double word_ceiling_;
  double min_score_;
  std::size_t limit_;
  std::vector<Hit> hits_;
};

// Ends the read transaction however the read ends.
struct ReadTransaction {
  explicit ReadTransaction(sqlite3* db) : db(db) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) throw_sqlite(db);
  }
  ~ReadTransaction() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  sqlite3* db;
};

}  // namespace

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

Json memory_item(const RowText& row) {
  Json item = Json::object();
  item["id"] = row.id;
  item["kind"] = row.kind;
  item["content"] = row.content;
  item["metadata"] = parse_metadata(row.metadata);
  item["created_at"] = row.created_at;
  item["updated_at"] = row.updated_at;
  return item;
}

void RowPreparer::prepare(RowText& row) {
  lower_into(row.kind, kind_);
  lower_into(row.content, content_);
  row.lowered_kind = kind_;
  row.lowered_content = content_;
  row.tokens = tokens_.of(row.kind, row.content);
}

void Segment::add(std::int64_t rowid, const RowText& row, const char* vector, std::size_t dims) {
  Row r{rowid, text_.size(), vectors_.size(), dims, {}};
  const std::string_view fields[kFields] = {
      row.id,         row.kind,         row.content,         row.metadata, row.created_at,
      row.updated_at, row.lowered_kind, row.lowered_content, row.tokens};
  for (std::size_t k = 0; k < kFields; ++k) {
    r.lengths[k] = static_cast<std::uint32_t>(fields[k].size());
    text_ += fields[k];
  }
  if (dims > 0) {
    vectors_.resize(r.vector + dims);
    unpack_embedding_into(std::string_view(vector, dims * 4), vectors_.data() + r.vector);
  }
  rows_.push_back(r);
}

void Segment::append(const Segment& other) {
  const std::size_t text_base = text_.size();
  const std::size_t vector_base = vectors_.size();
  text_ += other.text_;
  vectors_.insert(vectors_.end(), other.vectors_.begin(), other.vectors_.end());
  for (Row r : other.rows_) {
    r.text += text_base;
    r.vector += vector_base;
    rows_.push_back(r);
  }
}

RowText Segment::text(std::size_t i) const {
  const Row& r = rows_[i];
  std::string_view fields[kFields];
  std::size_t at = r.text;
  for (std::size_t k = 0; k < kFields; ++k) {
    fields[k] = std::string_view(text_).substr(at, r.lengths[k]);
    at += r.lengths[k];
  }
  return RowText{fields[0], fields[1], fields[2], fields[3], fields[4],
                 fields[5], fields[6], fields[7], fields[8]};
}

void append_segment(Segments& segments, std::shared_ptr<const Segment> segment) {
  segments.push_back(std::move(segment));
  while (segments.size() >= 2) {
    const Segment& older = *segments[segments.size() - 2];
    const Segment& newer = *segments.back();
    if (older.size() > newer.size() || older.size() + newer.size() > kMergeRows) break;
    auto merged = std::make_shared<Segment>();
    merged->reserve_rows(older.size() + newer.size());
    merged->append(older);
    merged->append(newer);
    segments.pop_back();
    segments.back() = std::move(merged);
  }
}

Json search_segments(const Segments& segments, const SearchQuery& query) {
  Ranking ranking(query);
  std::size_t place = 0;
  for (const auto& segment : segments) {
    for (std::size_t i = 0; i < segment->size(); ++i, ++place) {
      const std::optional<double> score = ranking.by_vector(segment->vector(i), segment->dims(i));
      if (score) ranking.by_words(*score, place, segment->text(i));
    }
  }
  Json out = Json::array();
  for (const Ranking::Hit& hit : ranking.hits()) {
    std::size_t at = hit.place;
    for (const auto& segment : segments) {
      if (at < segment->size()) {
        out.push_back(hit_item(segment->text(at), hit.score));
        break;
      }
      at -= segment->size();
    }
  }
  return out;
}

std::unique_ptr<sqlite::Connection> open_scan_reader(const std::filesystem::path& path) {
  std::unique_ptr<sqlite::Connection> conn = open_reader(path);
  conn->exec("PRAGMA mmap_size = 1073741824;");
  return conn;
}

bool read_segments(sqlite3* db, std::size_t rows_per_segment,
                   const std::function<void(Segment)>& add, const std::atomic<bool>* stop) {
  const ReadTransaction read(db);
  std::size_t max_rows = 0;
  std::size_t max_floats = 0;
  {
    const Statement bounds(db, kBoundsSql);
    if (sqlite3_step(bounds.st) == SQLITE_ROW) {
      max_rows =
          static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(bounds.st, 0)));
      max_floats =
          static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(bounds.st, 1))) /
          4;
    }
  }
  // Rows take some tens of bytes of the file at least.
  const std::size_t rows = std::min({max_rows, max_floats / 8 + 1, rows_per_segment});
  const Statement scan(db, kCopySql);
  RowPreparer preparer;
  Segment out;
  out.reserve_rows(rows);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(scan.st)) == SQLITE_ROW) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    RowText row;
    row.id = column_text(scan.st, 1);
    row.kind = column_text(scan.st, 2);
    row.content = column_text(scan.st, 3);
    row.metadata = column_text(scan.st, 4);
    row.created_at = column_text(scan.st, 5);
    row.updated_at = column_text(scan.st, 6);
    preparer.prepare(row);
    const auto [vector, dims] = column_vector(scan.st, 7);
    // Sized once at the segment's first vector, as if every row had one of
    // its length: grown row by row, the copy of 10,000 vectors was moved a
    // dozen times into fresh pages. Pages never written are never taken.
    if (dims > 0 && out.float_capacity() == 0)
      out.reserve_floats(std::min(max_floats, rows * dims));
    out.add(sqlite3_column_int64(scan.st, 0), row, vector, dims);
    if (out.size() == rows_per_segment) {
      add(std::move(out));
      out = Segment();
      out.reserve_rows(rows);
    }
  }
  if (rc != SQLITE_DONE) throw_sqlite(db);
  if (out.size() > 0) add(std::move(out));
  return true;
}

}  // namespace selvarin::memory
