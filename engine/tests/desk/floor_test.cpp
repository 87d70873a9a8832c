/*
 * Checks the per-turn trace of tool calls that the desk keeps. mark trims a name, ignores blank
 * ones and records each name once, and snapshot lists names sorted whatever order they came in.
 * Three consultation flags (strategist, technical, research) are set only by exact lowercase tool
 * names, and any flag not set is reported in missing_required. A strategist call can also carry a
 * payload whose brief, or else gameplan, becomes a note cut to 280 code points, and the snapshot
 * shows only the last three notes. reset_turn must clear marks and notes so the next turn starts
 * with all three consultations missing.
 */
#include "engine/desk/floor.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace selvarin::desk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Order used by missing_required: strategist, technical, research. The snapshot's boolean keys
// come in a different order (technical, research, strategist), so the two orders must not be
// confused when editing expectations.
const std::vector<std::string> kAllMissing{"consulted_strategist", "consulted_technical",
                                           "consulted_research"};

TEST(TurnTraceSnapshot, FreshTraceHasEveryKeyInOrderAndAllConsultationsMissing) {
  TurnTrace trace;
  // Compared as a dumped string, so key order is checked as well as values; a reordered snapshot
  // fails here even with equal content.
  EXPECT_EQ(trace.snapshot().dump(),
            R"({"tools_used":[],"specialists":[],"notes":[],"consulted_technical":false,)"
            R"("consulted_research":false,"consulted_strategist":false,)"
            R"("missing_required":["consulted_strategist","consulted_technical",)"
            R"("consulted_research"]})");
}

TEST(TurnTraceSnapshot, ListsAreSortedWhateverTheMarkingOrderAndHoldEachNameOnce) {
  TurnTrace trace;
  // Six marks with two repeats: get_market_clock and run_technical_analyst collapse to one entry
  // each, leaving four tools, and the two run_*_analyst names are the only specialists.
  for (const char* name : {"run_technical_analyst", "get_market_clock", "analyze_symbol_technical",
                           "run_research_analyst", "get_market_clock", "run_technical_analyst"}) {
    trace.mark(name);
  }
  const Json snap = trace.snapshot();
  EXPECT_EQ(snap["tools_used"], Json({"analyze_symbol_technical", "get_market_clock",
                                      "run_research_analyst", "run_technical_analyst"}));
  EXPECT_EQ(snap["specialists"], Json({"run_research_analyst", "run_technical_analyst"}));
  // run_technical_analyst satisfies technical and run_research_analyst satisfies research, so only
  // the strategist is still missing.
  EXPECT_EQ(snap["missing_required"], Json({"consulted_strategist"}));
}

TEST(TurnTraceMark, BlankNamesChangeNothingAndNamesAreTrimmed) {
  TurnTrace trace;
  // A missing name is accepted and counts as blank.
  trace.mark(std::nullopt);
  trace.mark("");
  trace.mark(" \t\n");
  trace.mark("\u00a0\u3000");  // Python counts these as white space too
  EXPECT_THAT(trace.tools_used, IsEmpty());

  // Both the leading ASCII spaces and the trailing no-break space are trimmed before matching, so
  // the name still counts as the strategist.
  trace.mark("  run_strategist\u00a0");
  EXPECT_THAT(trace.tools_used, ElementsAre("run_strategist"));
  EXPECT_THAT(trace.specialists, ElementsAre("run_strategist"));
  EXPECT_TRUE(trace.consulted_strategist());
}

TEST(TurnTraceMark, OtherCapitalsAreRecordedButCountTowardNothing) {
  TurnTrace trace;
  // Matching is case-sensitive and done after trimming: the three capitalised names go into
  // tools_used but satisfy nothing, while the last one loses its trailing space and counts as
  // research.
  for (const char* name : {"Run_Strategist", "RUN_TECHNICAL_ANALYST", "Analyze_Symbol_Technical",
                           "run_research_analyst "}) {
    trace.mark(name);
  }
  EXPECT_THAT(trace.specialists, ElementsAre("run_research_analyst"));
  // All four distinct raw names are kept, capitals included.
  EXPECT_EQ(trace.tools_used.size(), 4u);
  EXPECT_EQ(trace.missing_required_consultations(),
            (std::vector<std::string>{"consulted_strategist", "consulted_technical"}));
}

// Which marks satisfy which consultation, one row per combination of the three.
TEST(TurnTraceConsultations, MissingRequiredForEachCombination) {
  struct Row {
    std::vector<const char*> marks;
    std::vector<std::string> missing;
  };
  // The second row shows that other desk tools, even research-sounding ones such as
  // run_market_hours_researcher, satisfy no consultation.
  const std::vector<Row> rows{
      {{}, kAllMissing},
      {{"run_market_hours_researcher", "get_market_clock", "inspect_symbol_profile",
        "hibernate_trading_session"},
       kAllMissing},
      {{"run_strategist"}, {"consulted_technical", "consulted_research"}},
      {{"analyze_symbol_technical"}, {"consulted_strategist", "consulted_research"}},
      {{"analyze_multi_timeframe"}, {"consulted_strategist", "consulted_research"}},
      {{"run_technical_analyst"}, {"consulted_strategist", "consulted_research"}},
      {{"get_upcoming_events"}, {"consulted_strategist", "consulted_technical"}},
      {{"check_news_blackout"}, {"consulted_strategist", "consulted_technical"}},
      {{"run_research_analyst"}, {"consulted_strategist", "consulted_technical"}},
      {{"run_strategist", "analyze_multi_timeframe"}, {"consulted_research"}},
      {{"run_strategist", "check_news_blackout"}, {"consulted_technical"}},
      {{"run_technical_analyst", "get_upcoming_events"}, {"consulted_strategist"}},
      {{"run_strategist", "run_technical_analyst", "run_research_analyst"}, {}},
      {{"run_strategist", "analyze_symbol_technical", "check_news_blackout"}, {}},
  };
  for (const auto& row : rows) {
    std::string label;
    // Builds the SCOPED_TRACE label so a failing row names its marks.
    for (const char* m : row.marks) label += std::string(m) + " ";
    SCOPED_TRACE(label);
    TurnTrace trace;
    for (const char* m : row.marks) trace.mark(m);
    EXPECT_EQ(trace.missing_required_consultations(), row.missing);
    const Json snap = trace.snapshot();
    EXPECT_EQ(snap["missing_required"], Json(row.missing));
    // Each snapshot flag must be the exact negation of its key's presence in the missing list,
    // tying the booleans to missing_required.
    auto missing = [&](const char* key) {
      return std::find(row.missing.begin(), row.missing.end(), key) != row.missing.end();
    };
    EXPECT_EQ(snap["consulted_strategist"], !missing("consulted_strategist"));
    EXPECT_EQ(snap["consulted_technical"], !missing("consulted_technical"));
    EXPECT_EQ(snap["consulted_research"], !missing("consulted_research"));
  }
}

TEST(TurnTraceNotes, StrategistBriefOrGameplanBecomesANote) {
  struct Row {
    const char* label;
    Json payload;
    std::vector<std::string> notes;
  };
  // Rows traced: the brief wins when it has text; an empty string, false, 0 or null counts as
  // blank and falls back to gameplan; a number is printed as Python prints it (2.0 gives "2.0");
  // and a payload that is not an object adds nothing.
  const std::vector<Row> rows{
      {"brief wins", {{"gameplan", "plan"}, {"brief", "  fade the open  "}}, {"fade the open"}},
      {"empty brief falls back",
       {{"brief", ""}, {"gameplan", "wait for London"}},
       {"wait for London"}},
      {"false and zero are blank", {{"brief", false}, {"gameplan", 0}}, {}},
      {"null brief falls back", {{"brief", nullptr}, {"gameplan", "x"}}, {"x"}},
      {"non-text brief as Python prints it", {{"brief", 2.0}}, {"2.0"}},
      {"blank text adds nothing", {{"brief", "   "}}, {}},
      {"not an object", Json::array({"brief", "x"}), {}},
      {"text payload", "brief", {}},
      {"no payload", Json(), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TurnTrace trace;
    trace.mark("run_strategist", row.payload);
    EXPECT_EQ(trace.notes, row.notes);
  }
}

TEST(TurnTraceNotes, OnlyTheStrategistAddsNotes) {
  TurnTrace trace;
  trace.mark("run_technical_analyst", {{"brief", "not a strategist note"}});
  // The same brief key on a differently capitalised name: notes come only from the exact
  // run_strategist name.
  trace.mark("Run_Strategist", {{"brief", "wrong case"}});
  EXPECT_THAT(trace.notes, IsEmpty());
}

TEST(TurnTraceNotes, LongBriefIsCutTo280CodePoints) {
  std::string brief;
  for (int i = 0; i < 300; ++i) brief += "\u00e9";  // two bytes each
  TurnTrace trace;
  trace.mark("run_strategist", {{"brief", brief}});
  ASSERT_EQ(trace.notes.size(), 1u);
  // 300 two-byte characters are cut at 280 code points, which is 560 bytes; a cut counted in bytes
  // would keep only 140 characters, and one at an odd byte would split a character.
  EXPECT_EQ(trace.notes[0], brief.substr(0, 2 * 280));
}

TEST(TurnTraceNotes, SnapshotShowsTheLastThreeOldestFirst) {
  TurnTrace trace;
  for (int i = 1; i <= 5; ++i)
    trace.mark("run_strategist", {{"brief", "note " + std::to_string(i)}});
  // All five notes stay on the trace; only the snapshot limits them, to the newest three in the
  // order they were added.
  EXPECT_EQ(trace.notes.size(), 5u);
  EXPECT_EQ(trace.snapshot()["notes"], Json({"note 3", "note 4", "note 5"}));
}

TEST(TurnTraceReset, ClearsMarksAndNotes) {
  TurnTrace trace;
  trace.mark("run_strategist", {{"brief", "b"}});
  trace.mark("analyze_symbol_technical");
  trace.mark("check_news_blackout");
  // Precondition: all three consultations are satisfied first, so getting kAllMissing back after
  // reset_turn shows the reset cleared them.
  ASSERT_THAT(trace.missing_required_consultations(), IsEmpty());

  trace.reset_turn();
  EXPECT_THAT(trace.tools_used, IsEmpty());
  EXPECT_THAT(trace.specialists, IsEmpty());
  EXPECT_THAT(trace.notes, IsEmpty());
  EXPECT_EQ(trace.missing_required_consultations(), kAllMissing);
}

}  // namespace
}  // namespace selvarin::desk
