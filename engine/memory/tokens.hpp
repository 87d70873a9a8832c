// The word rules of memory search: Unicode letters and digits, lower-cased,
// everything else a separator, and only words longer than two characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace selvarin::memory {

// str.lower() of the whole text (full Unicode case mapping, final sigma
// included). Invalid UTF-8 is replaced.
std::string lower_text(std::string_view text);

// The distinct tokens of a text, in order of first appearance.
std::vector<std::string> distinct_tokens(std::string_view text);

// Share of the query's distinct tokens that occur among the text's tokens; 0
// when either has none.
class TokenOverlap {
 public:
  explicit TokenOverlap(std::string_view query);
  bool empty() const { return query_.empty(); }
  double of(std::string_view text);

 private:
  std::vector<std::string> query_;
  std::vector<char> seen_;
  std::string scratch_;
};

}  // namespace selvarin::memory
