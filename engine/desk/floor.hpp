// The turn trace: which tools and specialist agents one agent run (a chat turn
// or a session tick) has consulted.
//
// It is the gate that the order tool (during a trading session) and the
// hibernate tool read before they act: they refuse until the strategist,
// technical and research consultations of their own run are complete. Each run
// has its own trace, carried in its run context (see engine/tools/frame.hpp),
// so a turn that starts meanwhile never touches another's; a tick's follow-up
// turn carries on the tick's, and a paused run's trace is kept with its pending
// approvals, so an approved call is judged on the run it came from. The desk the
// user interface shows is `desk` of AppState: the trace that changed last.
// Traces are never persisted and are touched only from the engine's one event
// loop, so they have no lock.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/desk/specialists.hpp"
#include "platform/pyfmt/json_text.hpp"

namespace selvarin::desk {

using Json = nlohmann::ordered_json;

// Whether `name` is the tool of one of the specialists (SPECIALIST_ROLES).
// Exact comparison, case included.
bool is_specialist_tool(std::string_view name);

// The longest strategist note kept, in code points.
inline constexpr std::size_t NOTE_MAX_CHARS = 280;

class TurnTrace {
 public:
  // Every name marked this turn, specialist tools included.
  std::set<std::string, std::less<>> tools_used;
  // The marked names that are specialist tools.
  std::set<std::string, std::less<>> specialists;
  // Strategist briefs of the turn in order of marking, each cut to
  // NOTE_MAX_CHARS; the list itself grows without bound until the next reset.
  std::vector<std::string> notes;

  // Forgets everything consulted.
  void reset_turn();

  // Records that a tool was consulted. The name is trimmed (Python's notion of
  // white space); an empty or null name changes nothing. Marking
  // `run_strategist` with a JSON object adds its `brief` (or, when that is
  // blank, its `gameplan`) as a note.
  void mark(std::optional<std::string_view> tool, const Json& payload = Json());

  bool consulted_technical() const;
  bool consulted_research() const;
  // Only the strategist agent itself counts.
  bool consulted_strategist() const;

  // "consulted_strategist", "consulted_technical", "consulted_research": the
  // missing ones, always in that order.
  std::vector<std::string> missing_required_consultations() const;

  // The desk snapshot: `tools_used` and `specialists` sorted, the last three
  // notes oldest first, the three consultations and `missing_required`.
  Json snapshot() const;
  // The same snapshot written as text.
  void write_snapshot(pyfmt::JsonText& out) const;
};

// The name under which the shared state declares its `desk`.
using DeskFloor = TurnTrace;

}  // namespace selvarin::desk
