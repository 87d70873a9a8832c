/*
 * Checks resolve_api_model, which turns a free-form model name into an id from KNOWN_API_MODELS or
 * an alias target, falling back to gpt-4.1 when nothing matches. The table covers blanks including
 * non-ASCII spaces, case and separators, aliases, bracketed text, long-context suffixes and dated
 * snapshots. It also covers fine-tuned names, which are only trimmed.
 */
#include "engine/core/model_names.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace selvarin {
namespace {

// A name that is absent (nullopt) is distinct from an empty string, though both resolve to the
// default.
struct Case {
  std::optional<std::string_view> name;
  std::string_view expected;
};

TEST(ResolveApiModel, MapsEverySpellingToAKnownIdOrTheDefault) {
  // A date suffix must be complete to be dropped: 'gpt-4o-202' and 'gpt-4o-latest' fall to the
  // default, while 'o3-2025' shows a year alone is enough. An unclosed bracket is not stripped.
  const Case cases[] = {
      // nothing and blanks
      {std::nullopt, "gpt-4.1"},
      {"", "gpt-4.1"},
      {" \t\n ", "gpt-4.1"},
      {"\xC2\xA0gpt-4o\xE3\x80\x80", "gpt-4o"},  // no-break and ideographic spaces
      // known ids, case and separators
      {"gpt-4o-mini", "gpt-4o-mini"},
      {"GPT_4o_Mini", "gpt-4o-mini"},
      {"  O3-Mini  ", "o3-mini"},
      {"gpt 5 mini", "gpt-5-mini"},
      // aliases, by the cleaned and the compact form
      {"4.1-nano", "gpt-4.1-nano"},
      {"4.1", "gpt-4.1"},
      {"GPT4.1", "gpt-4.1"},
      {"4.1 mini", "gpt-4.1-mini"},
      {"gpt-4.1   long\tcontext", "gpt-4.1"},
      // brackets
      {"GPT-4.1 (long context)", "gpt-4.1"},
      {"gpt-4o (preview) mini", "gpt-4o-mini"},
      {"gpt-4o (unclosed", "gpt-4.1"},
      // long-context spellings: the longest known prefix
      {"gpt-4.1-mini-long", "gpt-4.1-mini"},
      {"gpt-4o-mini-long-context", "gpt-4o-mini"},
      {"o3 mini long context", "o3-mini"},
      {"claude-long", "gpt-4.1"},
      // dated snapshots
      {"gpt-4o-2024-08-06", "gpt-4o"},
      {"gpt-4o-mini-2024-07-18", "gpt-4o-mini"},
      {"GPT-4.1-NANO-2025-04-14", "gpt-4.1-nano"},
      {"o3-2025", "o3"},
      {"gpt-4o-202", "gpt-4.1"},
      {"gpt-4o-latest", "gpt-4.1"},
      // listed by the catalogue but not known
      {"gpt-5-nano", "gpt-4.1"},
      {"o1", "gpt-4.1"},
      {"gpt-4", "gpt-4.1"},
      // fine-tuned names keep their case and text (trimmed)
      {"ft:gpt-4o-mini-2024-07-18:Acme:Desk_Bot:AbC123",
       "ft:gpt-4o-mini-2024-07-18:Acme:Desk_Bot:AbC123"},
      {"  FT:gpt-4o:Org::x  ", "FT:gpt-4o:Org::x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? std::string(*c.name) : "<none>");
    EXPECT_EQ(resolve_api_model(c.name), c.expected);
  }
}

// Feeding any result back in yields the same id, so resolving an already stored name again never
// changes it.
TEST(ResolveApiModel, ResultsAreFixedPoints) {
  for (const auto id : KNOWN_API_MODELS) EXPECT_EQ(resolve_api_model(id), id);
  for (const auto& [alias, model] : MODEL_ALIASES) EXPECT_EQ(resolve_api_model(alias), model);
}

// KNOWN_API_MODELS_LONGEST_FIRST must equal KNOWN_API_MODELS stable-sorted by decreasing length,
// so ids of equal length keep their catalogue order. Longer ids first is what lets
// 'gpt-4.1-mini-long' match gpt-4.1-mini rather than gpt-4.1.
TEST(KnownApiModels, LongestFirstIsAStableSortByLength) {
  std::vector<std::string_view> sorted(KNOWN_API_MODELS.begin(), KNOWN_API_MODELS.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto a, auto b) { return a.size() > b.size(); });
  EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), KNOWN_API_MODELS_LONGEST_FIRST.begin(),
                         KNOWN_API_MODELS_LONGEST_FIRST.end()));
}

}  // namespace
}  // namespace selvarin
