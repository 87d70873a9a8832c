// Every fact the engine keeps about each function tool, pinned in one table:
// the label the activity feed shows, the list it is offered in and its place
// there, the specialists that also get it, and whether it asks for approval.
// The model sees these lists in this order in every request, so any change to
// them shows here first.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/agent/activity.hpp"
#include "engine/team/orchestrator.hpp"
#include "engine/tools/tools.hpp"

namespace selvarin::team {
namespace {

using ::testing::ElementsAreArray;

enum List { analysis, execution };
// The specialists, as bits.
constexpr unsigned T = 1;  // technical_analyst
constexpr unsigned R = 2;  // research_analyst
constexpr unsigned H = 4;  // market_hours_researcher
constexpr unsigned S = 8;  // strategist

struct Row {
  std::string_view name;
  std::string_view label;
  List list;
  unsigned specialists;
  bool asks_approval;
};

// In the order the orchestrator is offered them.
constexpr Row kTools[] = {
    {"get_account_snapshot", "Fetching account snapshot", analysis, S, false},
    {"list_allowed_markets", "Reading allowed markets", analysis, T | R | H | S, false},
    {"list_open_positions", "Listing open positions", analysis, S, false},
    {"get_market_clock", "Reading market clock / sessions", analysis, R | H | S, false},
    {"inspect_symbol_profile", "Inspecting symbol asset profile", analysis, R | H, false},
    {"hibernate_trading_session", "Hibernating trading session", analysis, 0, false},
    {"wake_trading_session", "Waking trading session", analysis, 0, false},
    {"analyze_symbol_technical", "Running technical analysis", analysis, T, false},
    {"analyze_multi_timeframe", "Scanning multi-timeframe structure", analysis, T, false},
    {"check_news_blackout", "Checking news blackout", analysis, R, false},
    {"get_upcoming_events", "Loading economic calendar", analysis, R | H, false},
    {"calculate_position_size", "Calculating position size", analysis, 0, false},
    {"calculate_risk_reward", "Calculating risk/reward", analysis, T, false},
    {"run_math_calculation", "Running calculation", analysis, T, false},
    {"fetch_url_text", "Fetching web page", analysis, R | H, false},
    {"browse_with_headless_browser", "Browsing with a headless browser", analysis, R | H, false},
    {"list_trading_strategies", "Listing strategies", analysis, R | S, false},
    {"get_active_strategy", "Loading active strategy", analysis, R | S, false},
    {"get_floor_status", "Checking floor status", analysis, 0, false},
    {"evaluate_trade_risk", "Evaluating trade risk", analysis, 0, false},
    {"remember_memory", "Saving memory", analysis, R | H | S, false},
    {"recall_memories", "Recalling memories", analysis, R | H | S, false},
    {"list_recent_memories", "Listing recent memories", analysis, R | H | S, false},
    {"place_market_order", "Preparing market order", execution, 0, true},
    {"close_position_tool", "Closing position", execution, 0, true},
    {"modify_position_sl_tp", "Updating stop/take profit", execution, 0, true},
};

// The specialists as the orchestrator lists them, with their bit and the label
// of the tool it calls them by.
struct SpecialistRow {
  std::string_view agent;
  unsigned bit;
  std::string_view tool;
  std::string_view label;
};
constexpr SpecialistRow kSpecialists[] = {
    {"technical_analyst", T, "run_technical_analyst", "Delegating to technical analyst"},
    {"research_analyst", R, "run_research_analyst", "Delegating to research analyst"},
    {"market_hours_researcher", H, "run_market_hours_researcher",
     "Researching asset class & market hours"},
    {"strategist", S, "run_strategist", "Delegating to strategist"},
};

template <class Keep>
std::vector<std::string> names_where(Keep keep) {
  std::vector<std::string> out;
  for (const Row& row : kTools) {
    if (keep(row)) out.emplace_back(row.name);
  }
  return out;
}

template <class Range>
std::vector<std::string> as_strings(const Range& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

TEST(ToolTable, OfferedListsKeepTheirNamesAndOrder) {
  const auto in = [](List list) { return [list](const Row& r) { return r.list == list; }; };
  EXPECT_THAT(as_strings(tools::ANALYSIS_TOOL_NAMES), ElementsAreArray(names_where(in(analysis))));
  EXPECT_THAT(as_strings(tools::EXECUTION_TOOL_NAMES),
              ElementsAreArray(names_where(in(execution))));

  // The engine's own tools: analysis then execution, and only the trade tools
  // ask for approval.
  std::vector<std::string> built;
  for (const agents::FunctionTool& t : tools::ALL_TOOLS) built.push_back(t.name);
  std::vector<std::string> expected = names_where(in(analysis));
  for (const std::string& n : names_where(in(execution))) expected.push_back(n);
  EXPECT_THAT(built, ElementsAreArray(expected));
  std::map<std::string, bool> asks;
  for (const Row& row : kTools) asks[std::string(row.name)] = row.asks_approval;
  for (const agents::FunctionTool& t : tools::ALL_TOOLS) {
    EXPECT_EQ(static_cast<bool>(t.needs_approval), asks.at(t.name)) << t.name;
  }
}

TEST(ToolTable, EachSpecialistKeepsItsToolsInTheOfferedOrder) {
  ASSERT_EQ(SPECIALISTS.size(), std::size(kSpecialists));
  for (std::size_t i = 0; i < SPECIALISTS.size(); ++i) {
    const SpecialistRow& want = kSpecialists[i];
    SCOPED_TRACE(std::string(want.agent));
    EXPECT_EQ(SPECIALISTS[i].name, want.agent);
    EXPECT_EQ(SPECIALISTS[i].tool_name, want.tool);
    const auto given = names_where([&](const Row& r) { return (r.specialists & want.bit) != 0; });
    EXPECT_THAT(as_strings(SPECIALISTS[i].tools), ElementsAreArray(given));
  }
}

TEST(ToolTable, EveryToolAndSpecialistHasItsLabelAndNoOtherNameHasOne) {
  std::set<std::string_view> named;
  for (const Row& row : kTools) {
    EXPECT_EQ(agent::tool_label(row.name), row.label) << row.name;
    named.insert(row.name);
  }
  for (const SpecialistRow& s : kSpecialists) {
    EXPECT_EQ(agent::tool_label(s.tool), s.label) << s.tool;
    named.insert(s.tool);
  }
  std::set<std::string_view> labelled;
  for (const auto& [name, label] : agent::TOOL_LABELS) labelled.insert(name);
  EXPECT_THAT(labelled, ElementsAreArray(named));
}

}  // namespace
}  // namespace selvarin::team
