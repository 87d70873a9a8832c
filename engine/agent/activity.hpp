// Activity records: one step of agent or session work as the user interface
// shows it (a tool being called, its result, the agent thinking or writing, a
// session event, a note from the user), and the mapping from the agent
// runtime's stream events to them.
//
// A record is a JSON object whose keys are present only where its kind has
// them; `body` is null where it is empty. All lengths and cuts count code
// points, and the ellipsis is the single character "…".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/desk/specialists.hpp"
#include "platform/agents/items.hpp"

namespace selvarin::agent {

using Json = nlohmann::ordered_json;

// {type, kind, label, detail, body, status, tool, arguments}: see the mapping
// below for which keys each record carries.
using ActivityRecord = Json;

using ToolLabel = std::pair<std::string_view, std::string_view>;

// function tool name -> the label the user interface shows for it. The one
// place a function tool's label is kept: the tool table
// (engine/tools/tools.hpp) does not build without a label here for each of its
// rows. The specialists' tools have theirs in desk::SPECIALIST_ROLES.
inline constexpr auto FUNCTION_TOOL_LABELS = std::to_array<ToolLabel>({
    {"list_allowed_markets", "Reading allowed markets"},
    {"get_account_snapshot", "Fetching account snapshot"},
    {"list_open_positions", "Listing open positions"},
    {"analyze_symbol_technical", "Running technical analysis"},
    {"analyze_multi_timeframe", "Scanning multi-timeframe structure"},
    {"check_news_blackout", "Checking news blackout"},
    {"get_upcoming_events", "Loading economic calendar"},
    {"get_market_clock", "Reading market clock / sessions"},
    {"inspect_symbol_profile", "Inspecting symbol asset profile"},
    {"hibernate_trading_session", "Hibernating trading session"},
    {"wake_trading_session", "Waking trading session"},
    {"calculate_position_size", "Calculating position size"},
    {"calculate_risk_reward", "Calculating risk/reward"},
    {"run_math_calculation", "Running calculation"},
    {"fetch_url_text", "Fetching web page"},
    {"browse_with_headless_browser", "Browsing with a headless browser"},
    {"list_trading_strategies", "Listing strategies"},
    {"get_active_strategy", "Loading active strategy"},
    {"evaluate_trade_risk", "Evaluating trade risk"},
    {"get_floor_status", "Checking floor status"},
    {"remember_memory", "Saving memory"},
    {"recall_memories", "Recalling memories"},
    {"list_recent_memories", "Listing recent memories"},
    {"place_market_order", "Preparing market order"},
    {"close_position_tool", "Closing position"},
    {"modify_position_sl_tp", "Updating stop/take profit"},
});

namespace detail {
constexpr auto every_tool_label() {
  std::array<ToolLabel, FUNCTION_TOOL_LABELS.size() + desk::SPECIALIST_ROLES.size()> out{};
  std::size_t i = 0;
  for (const ToolLabel& entry : FUNCTION_TOOL_LABELS) out[i++] = entry;
  for (const desk::SpecialistRole& role : desk::SPECIALIST_ROLES)
    out[i++] = {role.tool, role.label};
  return out;
}
}  // namespace detail

// tool name -> its label: the function tools' and the specialists' tools'.
inline constexpr auto TOOL_LABELS = detail::every_tool_label();

inline constexpr std::size_t SUMMARY_LIMIT = 180;
inline constexpr std::size_t BODY_LIMIT = 100000;

// The TOOL_LABELS entry; otherwise the name with "_" as blanks, trimmed, its
// first character upper case and the rest lower case; "Tool" when that leaves
// nothing.
std::string tool_label(std::string_view tool);

// Readers of a framework item given as a mapping: the raw item is its
// `raw_item` when it has one, else the mapping itself.
// The first non-empty text of `name` and `tool_name`, else "tool".
std::string tool_name_from_item(const Json& item);
// `arguments`: a JSON object text gives the object, any other JSON value or an
// unparsable text gives {"raw": text}, an object is taken as it is, anything
// else (or none) gives {}.
Json tool_args_from_item(const Json& item);
// The item's own `output` when not null, else the raw item's first non-null
// `output`, `result`, `content`; null when there is none.
Json tool_output_from_item(const Json& item);

// The same over the runtime's run items: the raw item is read first, and the
// run item's own tool name and output stand in where the wire form has none
// (a function_call_output item carries no name).
std::string tool_name_from_item(const agents::RunItem& item);
Json tool_args_from_item(const agents::RunItem& item);
Json tool_output_from_item(const agents::RunItem& item);

// The detail of a call: "symbol=EURUSD, side=buy, volume=0.1" from the known
// keys, else from the first three scalar entries; "" for no arguments.
std::string summarize_args(const Json& arguments);

// One line: null gives "", objects and arrays as json.dumps, other values as
// their text; white-space runs collapsed, cut to `limit` with "…".
std::string summarize_output(const Json& value, std::size_t limit = SUMMARY_LIMIT);

// The long form: a JSON text or value indented by two blanks with Unicode kept,
// other values as their text; cut to `limit` with "…".
std::string format_output_body(const Json& value, std::size_t limit = BODY_LIMIT);

// The record for one stream event, or nothing for events the user interface
// does not show.
std::optional<ActivityRecord> map_stream_event(const agents::StreamEvent& event);

}  // namespace selvarin::agent
