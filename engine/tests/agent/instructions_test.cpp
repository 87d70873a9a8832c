// The agents' instructions as the model receives them.
#include "engine/agent/instructions.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace selvarin::agent {
namespace {

// Splits on '\n' with getline, so a final newline adds no empty last line. The line counts below
// rely on this.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// BASE_INSTRUCTIONS starts with a newline, which substr(1) drops before splitting, and it ends
// with one, which adds no line. That leaves 34 lines. Selected lines are pinned word for word,
// including the blank second line and the indented sub-points.
TEST(Instructions, BaseTextLineByLine) {
  ASSERT_TRUE(BASE_INSTRUCTIONS.starts_with("\n"));
  ASSERT_TRUE(BASE_INSTRUCTIONS.ends_with("activity.\n"));
  const auto lines = lines_of(BASE_INSTRUCTIONS.substr(1));
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0],
            "You are Selvarin, the floor chief of an autonomous MetaTrader 5 trading desk.");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(
      lines[7],
      "   - If a strategy is selected, the strategist turns it into this session's gameplan.");
  EXPECT_EQ(
      lines[14],
      "   Saying you will hibernate or trade does nothing. Only tool calls change the session.");
  EXPECT_EQ(lines[18],
            "- Only trade allowed symbols. Forex closed ≠ crypto/metals/indices closed.");
  EXPECT_EQ(lines[25], "- In confirm mode, prepare complete orders; approval may pause execution.");
  EXPECT_EQ(lines[33], "- Prefer fewer high-conviction trades over constant activity.");
}

TEST(Instructions, SpecialistTexts) {
  // The technical text is one line and ends on "Do not place orders." with no newline after it.
  EXPECT_EQ(lines_of(TECHNICAL_INSTRUCTIONS).size(), 1u);
  EXPECT_TRUE(
      TECHNICAL_INSTRUCTIONS.ends_with("bias, invalidation, and levels. Do not place orders."));
  EXPECT_NE(RESEARCH_INSTRUCTIONS.find("vs other — never assume all markets share FX hours."),
            std::string_view::npos);
  const auto hours = lines_of(MARKET_HOURS_INSTRUCTIONS);
  ASSERT_EQ(hours.size(), 9u);
  // The market-hours text has no final newline, so its last line, hours[8], is the closing
  // sentence itself.
  EXPECT_FALSE(MARKET_HOURS_INSTRUCTIONS.ends_with("\n"));
  EXPECT_EQ(hours[8],
            "Never place orders. Heuristics are provisional — your research overrides them when "
            "evidence is strong.");
  const auto strategist = lines_of(STRATEGIST_INSTRUCTIONS);
  ASSERT_EQ(strategist.size(), 8u);
  EXPECT_EQ(strategist[5],
            "5) If discretionary, invent a coherent plan from conditions — do not output a rigid "
            "template; write naturally for this market state.");
}

// An active id that matches no strategy falls back to the discretionary block, which sends the
// model to run_strategist.
TEST(Instructions, StrategyBlock) {
  AppState app;
  app.settings.active_strategy_id = "no-such-strategy";
  EXPECT_EQ(strategy_block(app),
            "\nActive strategy: NONE — discretionary mode.\n"
            "Ask run_strategist to formulate / refresh a session gameplan from live conditions and "
            "risk limits.\n"
            "Follow that gameplan until you revise it with evidence.\n");

  StrategyDefinition mine;
  mine.id = "mine";
  mine.name = "Mine";
  mine.description = "Two lines of rules.";
  mine.rules = "1. Trend only.\n2. No Fridays.";
  app.settings.custom_strategies = {mine};
  app.settings.active_strategy_id = "mine";
  // build_instructions is BASE_INSTRUCTIONS followed directly by the block for the matching custom
  // strategy, which lists its ID, name, description and rules one per line and marks it as
  // binding.
  EXPECT_EQ(build_instructions(app),
            std::string(BASE_INSTRUCTIONS) +
                "\n\nActive strategy (binding — do not trade against it):\n"
                "ID: mine\nName: Mine\nDescription: Two lines of rules.\n"
                "Rules:\n1. Trend only.\n2. No Fridays.\n\n"
                "Call run_strategist to turn these rules into an operational gameplan for this "
                "session.\n"
                "If a setup conflicts with the strategy, stand aside and say so.\n");
}

}  // namespace
}  // namespace selvarin::agent
