// The terminal's symbol group masks.
//
// A group is a comma-separated list of masks; `*` stands for any run of
// characters, letter case does not matter. Masks are applied in order: a plain
// mask adds the symbols it matches, a mask starting with `!` removes them. So
// "*,!*JPY*" is everything but the yen pairs, and "!EURUSD,EUR*" still holds
// EURUSD. An empty group selects everything.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace selvarin::terminal {

bool mask_matches(std::string_view mask, std::string_view name);

// The indexes of the names the group selects, in the order of `names`.
std::vector<std::size_t> select_group(std::string_view group,
                                      const std::vector<std::string>& names);

}  // namespace selvarin::terminal
