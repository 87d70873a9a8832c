#include "platform/terminal/symbol_group.hpp"

#include <gtest/gtest.h>

namespace selvarin::terminal {
namespace {

// Maps the indices that select_group returns back onto a fixed list of five names, so each case
// can state the names it expects, in the order of that list.
std::vector<std::string> selected(std::string_view group) {
  static const std::vector<std::string> names = {"EURUSD", "USDJPY", "EURJPY", "XAUUSD", "BTCUSD"};
  std::vector<std::string> out;
  for (std::size_t i : select_group(group, names)) out.push_back(names[i]);
  return out;
}

// Each row is a group string and the names it must select. A mask is matched ignoring case, *
// stands for any run of characters, and a leading ! removes names. The masks run left to right,
// and each acts only on the selection built so far. Spaces after a comma are ignored. An empty
// group selects everything. Results keep the order of the list, not the order of the masks.
TEST(SymbolGroup, MasksApplyInOrder) {
  struct Case {
    const char* group;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"*", {"EURUSD", "USDJPY", "EURJPY", "XAUUSD", "BTCUSD"}},
      {"", {"EURUSD", "USDJPY", "EURJPY", "XAUUSD", "BTCUSD"}},
      {"EUR*", {"EURUSD", "EURJPY"}},
      {"eur*", {"EURUSD", "EURJPY"}},
      {"*USD", {"EURUSD", "XAUUSD", "BTCUSD"}},
      {"*,!*JPY*", {"EURUSD", "XAUUSD", "BTCUSD"}},
      {"*JPY*, XAU*", {"USDJPY", "EURJPY", "XAUUSD"}},
      // Order matters: an exclusion removes only what was added before it.
      {"!EURUSD,EUR*", {"EURUSD", "EURJPY"}},
      {"EUR*,!EURUSD", {"EURJPY"}},
      {"!*", {}},
      {"GBP*", {}},
      {"EURUSD", {"EURUSD"}},
      {"E*R*D", {"EURUSD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(selected(c.group), c.expected);
  }
}

// "*A*A*B" against nine A's and a B forces the matcher to try later split points after an early A
// match fails. "**" matches the empty name, while a literal cannot.
TEST(SymbolGroup, WildcardBacktracks) {
  EXPECT_TRUE(mask_matches("*A*A*B", "AAAAAAAAAB"));
  EXPECT_FALSE(mask_matches("*A*A*B", "AAAAAAAAAC"));
  EXPECT_TRUE(mask_matches("**", ""));
  EXPECT_FALSE(mask_matches("A", ""));
}

}  // namespace
}  // namespace selvarin::terminal
