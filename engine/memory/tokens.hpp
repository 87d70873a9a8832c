// The word rules of memory search: Unicode letters and digits, lower-cased,
// everything else a separator, and only words longer than two characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace selvarin::memory {

// str.lower() of the whole text (full Unicode case mapping, final sigma
// included). Invalid UTF-8 is replaced.
std::string lower_text(std::string_view text);
// The same into `out`, whose storage is reused.
void lower_into(std::string_view text, std::string& out);

// The distinct tokens of a text, in order of first appearance.
std::vector<std::string> distinct_tokens(std::string_view text);

// The distinct tokens of a text, each followed by one blank, in no particular
// order: what TokenOverlap::of_list reads, made once per memory instead of at
// every search. Its storage is reused from one text to the next.
class TokenList {
 public:
  // Of `text`, a blank and `more`; valid until the next call.
  std::string_view of(std::string_view text, std::string_view more);

 private:
  std::string all_, out_, token_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

// Share of the query's distinct tokens that occur among the text's tokens; 0
// when either has none.
class TokenOverlap {
 public:
  explicit TokenOverlap(std::string_view query);
  bool empty() const { return query_.empty(); }
  // Of `text`, or of `text`, a blank and `more` when `more` is given.
  double of(std::string_view text, std::string_view more = {});
  // Of the text whose TokenList is `list`: the same share, without reading
  // the text itself again.
  double of_list(std::string_view list);

 private:
  void scan(std::string_view text, std::size_t& matched);
  void match(std::string_view word, std::size_t& matched);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>()(s);
    }
  };
  // Up to this many tokens a word is compared with each; a longer query looks
  // its words up, so that a row costs its words, not its words times the
  // query's.
  static constexpr std::size_t LINEAR_TOKENS = 8;

  std::vector<std::string> query_;
  // Each query token's place in `query_`, for a query over LINEAR_TOKENS.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> places_;
  std::vector<char> seen_;
  std::uint64_t lengths_ = 0;  // bit n: a query token of n bytes (bit 63: 63 and more)
  std::string scratch_;
};

}  // namespace selvarin::memory
