/*
 * Records, for one agent run, which tools were called and which of them were specialist agents,
 * and keeps short strategist notes. Calls to mark fill two sorted name sets and a notes list, and
 * reset_turn empties all three. The consultation checks read only those sets. The snapshot is
 * written as JSON text and then parsed, so the Json value and the written text carry the same
 * fields in the same order.
 */
#include "engine/desk/floor.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::desk {

namespace {

// Strings are taken unquoted; any other value is rendered by pyfmt::str, so a numeric brief still
// yields a note.
std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : pyfmt::str(v);
}

bool contains(const std::set<std::string, std::less<>>& set, std::string_view name) {
  return set.find(name) != set.end();
}

constexpr std::string_view tool_of(Specialist who) {
  return specialist_role(who).tool;
}

}  // namespace

bool is_specialist_tool(std::string_view name) {
  return std::any_of(SPECIALIST_ROLES.begin(), SPECIALIST_ROLES.end(),
                     [name](const SpecialistRole& role) { return role.tool == name; });
}

void TurnTrace::reset_turn() {
  tools_used.clear();
  specialists.clear();
  notes.clear();
}

void TurnTrace::mark(std::optional<std::string_view> tool, const Json& payload) {
  const std::string_view name = pyfmt::strip(tool.value_or(std::string_view{}));
  if (name.empty()) return;
  tools_used.emplace(name);
  if (is_specialist_tool(name)) specialists.emplace(name);
  // Only a strategist call with an object payload can add a note; every other call stops once the
  // sets are updated.
  if (name != tool_of(Specialist::strategist) || !payload.is_object()) return;

  std::string note;
  // The first key that is present and truthy wins: {"brief": "", "gameplan": "Fade rallies"} gives
  // the note "Fade rallies", while a brief of only spaces is truthy, stops the search and leaves
  // no note.
  for (const char* key : {"brief", "gameplan"}) {
    const auto it = payload.find(key);
    if (it != payload.end() && pyfmt::truthy(*it)) {
      note = std::string(pyfmt::strip(text_of(*it)));
      break;
    }
  }
  if (!note.empty()) notes.push_back(pyfmt::head(note, NOTE_MAX_CHARS));
}

bool TurnTrace::consulted_technical() const {
  return contains(specialists, tool_of(Specialist::technical)) ||
         contains(tools_used, "analyze_multi_timeframe") ||
         contains(tools_used, "analyze_symbol_technical");
}

bool TurnTrace::consulted_research() const {
  return contains(specialists, tool_of(Specialist::research)) ||
         contains(tools_used, "check_news_blackout") || contains(tools_used, "get_upcoming_events");
}

bool TurnTrace::consulted_strategist() const {
  return contains(specialists, tool_of(Specialist::strategist));
}

std::vector<std::string> TurnTrace::missing_required_consultations() const {
  std::vector<std::string> missing;
  if (!consulted_strategist()) missing.emplace_back("consulted_strategist");
  if (!consulted_technical()) missing.emplace_back("consulted_technical");
  if (!consulted_research()) missing.emplace_back("consulted_research");
  return missing;
}

Json TurnTrace::snapshot() const {
  pyfmt::JsonText out;
  write_snapshot(out);
  return Json::parse(out.text());
}

void TurnTrace::write_snapshot(pyfmt::JsonText& out) const {
  const auto list = [&out](const auto& names) {
    // A std::set of UTF-8 texts is already in code-point order, as Python sorts.
    out.begin_array();
    for (const auto& name : names) out.value(name);
    out.end_array();
  };
  out.begin_object();
  out.key("tools_used");
  list(tools_used);
  out.key("specialists");
  list(specialists);
  out.key("notes").begin_array();
  // Only the last three notes are written: with five notes, first is 2 and notes 2 to 4 are
  // written.
  const std::size_t first = notes.size() > 3 ? notes.size() - 3 : 0;
  for (std::size_t i = first; i < notes.size(); ++i) out.value(notes[i]);
  out.end_array();
  out.key("consulted_technical").value(consulted_technical());
  out.key("consulted_research").value(consulted_research());
  out.key("consulted_strategist").value(consulted_strategist());
  out.key("missing_required");
  list(missing_required_consultations());
  out.end_object();
}

}  // namespace selvarin::desk
