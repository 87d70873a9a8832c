/*
 * Selects symbols by group mask: `mask_matches` tests one mask against one name, and
 * `select_group` runs each non-empty comma-separated mask over every name in order, each later
 * mask overwriting the verdict of earlier ones.
 */
#include "platform/terminal/symbol_group.hpp"

#include "platform/text/ascii.hpp"

namespace selvarin::terminal {

bool mask_matches(std::string_view mask, std::string_view name) {
  // Greedy wildcard matching with one backtrack point: linear in practice and
  // never exponential.
  std::size_t m = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && text::ascii_upper(mask[m]) == text::ascii_upper(name[n])) {
      ++m;
      ++n;
    } else if (star != std::string_view::npos) {
      // After a mismatch, the star takes one more character of the name and the mask after it is
      // tried again from there. Only the latest star is kept as the backtrack point.
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

std::vector<std::size_t> select_group(std::string_view group,
                                      const std::vector<std::string>& names) {
  std::vector<bool> chosen(names.size(), false);
  bool any_mask = false;
  while (true) {
    const std::size_t comma = group.find(',');
    std::string_view mask = text::ascii_strip(group.substr(0, comma));
    if (!mask.empty()) {
      any_mask = true;
      const bool exclude = mask.front() == '!';
      if (exclude) mask.remove_prefix(1);
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (mask_matches(mask, names[i])) chosen[i] = !exclude;
      }
    }
    if (comma == std::string_view::npos) break;
    group.remove_prefix(comma + 1);
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // When there is no non-empty mask (as in "" or " , "), every name is selected. An exclusion
    // alone, such as "!EURUSD", selects nothing, since names start unchosen.
    if (chosen[i] || !any_mask) out.push_back(i);
  }
  return out;
}

}  // namespace selvarin::terminal
