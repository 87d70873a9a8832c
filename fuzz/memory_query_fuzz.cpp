// A chat message as the memory search reads it: the words of the query and
// how much of it a stored memory covers. The input's first line is the query,
// the rest a memory's text. Any text, however many distinct words it holds,
// is taken apart in time linear in its size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/memory/tokens.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selvarin::memory;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string_view query = input.substr(0, eol);
  const std::string_view text = eol == std::string_view::npos ? "" : input.substr(eol + 1);

  lower_text(input);
  const std::vector<std::string> tokens = distinct_tokens(query);
  if (std::unordered_set<std::string>(tokens.begin(), tokens.end()).size() != tokens.size())
    std::abort();
  TokenOverlap overlap(query);
  const double share = overlap.of(text, query.substr(0, query.size() / 2));
  if (!(share >= 0.0 && share <= 1.0)) std::abort();
  if (!overlap.empty() && overlap.of(query) != 1.0) std::abort();
  return 0;
}
