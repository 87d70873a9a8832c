// The strategy catalogue: built-in texts, lookup and listing with custom
// strategies laid over the built-in ones.
#include "engine/strategies/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace selvarin::strategies {
namespace {

// Builds a record whose description and rules are the fixed texts "d" and "r". The builtin flag
// defaults to true, so a test can tell whether a returned record kept its stored flag or had it
// set to false.
StrategyDefinition custom(std::string id, std::string name, bool builtin = true) {
  return StrategyDefinition{std::move(id), std::move(name), "d", "r", builtin};
}

// Reduces a list to its ids, so that order checks become one vector comparison.
std::vector<std::string> ids(const std::vector<StrategyDefinition>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(BuiltinStrategies, SixInOrderWithSevenLineRules) {
  // With no custom strategies, the listing is exactly the built-ins in their declared order.
  EXPECT_EQ(ids(list_strategies({})),
            (std::vector<std::string>{"trend_following", "mean_reversion", "breakout",
                                      "mtf_momentum", "pullback_continuation", "news_fade"}));
  for (const StrategyDefinition& s : BUILTIN_STRATEGIES) {
    SCOPED_TRACE(s.id);
    EXPECT_TRUE(s.builtin);
    // A rules text such as "\nFollow …\n1. …\n…6. …\n" has seven text lines. That makes eight line
    // breaks: the leading one plus one ending each line, which is what the count below checks.
    EXPECT_EQ(s.rules.front(), '\n');
    EXPECT_EQ(s.rules.back(), '\n');
    EXPECT_EQ(std::count(s.rules.begin(), s.rules.end(), '\n'), 8);
    EXPECT_TRUE(s.rules.starts_with("\nFollow "));
    EXPECT_NE(s.rules.find("\n6. "), std::string::npos);
    // The by-id map holds a record equal to the listed one for every built-in id.
    EXPECT_EQ(builtin_by_id().at(s.id), s);
  }
  EXPECT_EQ(builtin_by_id().at("news_fade").name, "Post-news fade (cautious)");
  // The search is a byte search, so the rules must contain these exact non-ASCII characters
  // (tilde, en dash and multiplication sign).
  EXPECT_NE(builtin_by_id().at("trend_following").rules.find("~1–1.5× ATR14"), std::string::npos);
}

TEST(ResolveStrategy, CustomShadowsBuiltinFirstMatchWins) {
  const std::vector<StrategyDefinition> customs{
      custom("breakout", "Mine"), custom("scalp", "First"), custom("scalp", "Second")};
  // No id, an empty id, an unknown id and an id differing only in case all resolve to nothing.
  EXPECT_FALSE(resolve_strategy(std::nullopt, customs));
  EXPECT_FALSE(resolve_strategy("", customs));
  EXPECT_FALSE(resolve_strategy("unknown", customs));
  EXPECT_FALSE(resolve_strategy("Breakout", customs));  // exact comparison
  const auto breakout = resolve_strategy("breakout", customs);
  ASSERT_TRUE(breakout);
  EXPECT_EQ(breakout->name, "Mine");
  // Resolving returns the custom record unchanged, so its true builtin flag survives even though
  // it shadows a built-in.
  EXPECT_TRUE(breakout->builtin);  // returned as stored
  // When two custom records share an id, resolving picks the earlier one.
  EXPECT_EQ(resolve_strategy("scalp", customs)->name, "First");
  // With no custom strategies, built-in ids still resolve.
  EXPECT_EQ(resolve_strategy("news_fade", {})->name, "Post-news fade (cautious)");
}

TEST(ListStrategies, CustomReplacesInPlaceOrAppendsLastDuplicateShows) {
  const std::vector<StrategyDefinition> customs{
      custom("scalp", "First"), custom("breakout", "Mine"), custom("swing", "Swing"),
      custom("scalp", "Second")};
  const auto list = list_strategies(customs);
  // A custom id equal to a built-in takes that built-in's slot. New ids are appended in the order
  // they first appear, and a repeated id appears only once.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"trend_following", "mean_reversion", "breakout",
                                                 "mtf_momentum", "pullback_continuation",
                                                 "news_fade", "scalp", "swing"}));
  // Unlike resolving, listing marks every custom entry as not built-in.
  EXPECT_EQ(list[2].name, "Mine");
  EXPECT_FALSE(list[2].builtin);
  // The repeated "scalp" keeps the position of its first appearance but shows the content of its
  // last record, "Second".
  EXPECT_EQ(list[6].name, "Second");
  EXPECT_FALSE(list[6].builtin);
  EXPECT_TRUE(list[0].builtin);
  // Listing flags copies, so the caller's vector keeps its original flags.
  EXPECT_TRUE(customs[1].builtin);  // the stored records stay as they were
}

}  // namespace
}  // namespace selvarin::strategies
