// The agent's function tools: one table that registers each of them, the name
// lists derived from it, and the tools as the engine builds them.
//
// A tool's row gives its name, the list that offers it (`analysis` tools place
// no trade; `execution` are the trade tools), the specialists that get it
// besides the orchestrator, the approval rule it asks before it runs, and its
// builder. Its label in the activity feed is the `agent::FUNCTION_TOOL_LABELS`
// entry of that name: the feed sits below the tools, so the label table stays
// there and no row repeats it; a row without one does not compile, and a
// builder whose tool carries another name does not start (`build_tool`). The rows are in the
// order the tools are offered, and every list derived from them keeps it.
//
// `ALL_TOOLS` is `ANALYSIS_TOOLS` followed by `EXECUTION_TOOLS`. The
// orchestrator offers `ALL_TOOLS` and gives each specialist the tools of its
// `SPECIALIST_TOOL_NAMES`. The engine's lists are built once, from its own
// services.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent/activity.hpp"
#include "engine/desk/specialists.hpp"
#include "engine/tools/frame.hpp"

namespace selvarin::tools {

// The list that offers a tool.
enum class Offer { analysis, execution };

// The team's specialists (engine/desk/specialists.hpp), as a tool's row names
// the ones that get it.
using desk::Specialist;

class Specialists {
 public:
  constexpr Specialists() = default;
  constexpr Specialists(std::initializer_list<Specialist> members) {
    for (Specialist s : members) bits_ |= 1u << static_cast<unsigned>(s);
  }
  constexpr bool contains(Specialist s) const {
    return ((bits_ >> static_cast<unsigned>(s)) & 1u) != 0;
  }
  constexpr bool empty() const { return bits_ == 0; }

 private:
  unsigned bits_ = 0;
};

// What a tool asks before each call whether the user must approve it.
using ApprovalRule = bool (*)(agents::RunContext& ctx, const Json& args,
                              const std::string& call_id);

// Builds one tool; the tool it builds carries the row's name.
using ToolBuilder = agents::FunctionTool (*)(const ToolEnv& env);

// A row's builder. It has no default and no null, so a row without one does
// not compile. The table's checks never compare a function's address with
// null: g++ does not take that for a constant under -fsanitize=null.
class Builder {
 public:
  // Implicit, so that a row names its function as it is.
  constexpr Builder(ToolBuilder build) : build_(build) {}
  Builder(std::nullptr_t) = delete;
  agents::FunctionTool operator()(const ToolEnv& env) const { return build_(env); }

 private:
  ToolBuilder build_;
};

// A row's approval rule, or none: whether it asks is a flag of its own, for the
// same reason.
struct Approval {
  constexpr Approval() = default;
  constexpr Approval(ApprovalRule given) : rule(given), asks(true) {}
  Approval(std::nullptr_t) = delete;
  ApprovalRule rule = nullptr;
  bool asks = false;
};

struct ToolRegistration {
  std::string_view name;
  Offer offer = Offer::analysis;
  // Only the orchestrator when empty.
  Specialists specialists = {};
  // None: the tool runs without asking.
  Approval approval = {};
  Builder build;
};

// The builders, each defined in its family's file.
namespace builders {
// market_tools.cpp
agents::FunctionTool get_account_snapshot(const ToolEnv& env);
agents::FunctionTool list_allowed_markets(const ToolEnv& env);
agents::FunctionTool list_open_positions(const ToolEnv& env);
agents::FunctionTool get_market_clock(const ToolEnv& env);
agents::FunctionTool inspect_symbol_profile(const ToolEnv& env);
agents::FunctionTool analyze_symbol_technical(const ToolEnv& env);
agents::FunctionTool analyze_multi_timeframe(const ToolEnv& env);
agents::FunctionTool check_news_blackout(const ToolEnv& env);
agents::FunctionTool get_upcoming_events(const ToolEnv& env);
// session_tools.cpp
agents::FunctionTool hibernate_trading_session(const ToolEnv& env);
agents::FunctionTool wake_trading_session(const ToolEnv& env);
agents::FunctionTool list_trading_strategies(const ToolEnv& env);
agents::FunctionTool get_active_strategy(const ToolEnv& env);
agents::FunctionTool get_floor_status(const ToolEnv& env);
// calc_tools.cpp
agents::FunctionTool calculate_position_size(const ToolEnv& env);
agents::FunctionTool calculate_risk_reward(const ToolEnv& env);
agents::FunctionTool run_math_calculation(const ToolEnv& env);
// web_tools.cpp
agents::FunctionTool fetch_url_text(const ToolEnv& env);
agents::FunctionTool browse_with_headless_browser(const ToolEnv& env);
// memory_tools.cpp
agents::FunctionTool remember_memory(const ToolEnv& env);
agents::FunctionTool recall_memories(const ToolEnv& env);
agents::FunctionTool list_recent_memories(const ToolEnv& env);
// execution_tools.cpp
agents::FunctionTool evaluate_trade_risk(const ToolEnv& env);
agents::FunctionTool place_market_order(const ToolEnv& env);
agents::FunctionTool close_position_tool(const ToolEnv& env);
agents::FunctionTool modify_position_sl_tp(const ToolEnv& env);
}  // namespace builders

// Every function tool, in the order it is offered.
inline constexpr auto TOOL_TABLE = std::to_array<ToolRegistration>({
    {.name = "get_account_snapshot",
     .specialists = {Specialist::strategist},
     .build = builders::get_account_snapshot},
    {.name = "list_allowed_markets",
     .specialists = {Specialist::technical, Specialist::research, Specialist::market_hours,
                     Specialist::strategist},
     .build = builders::list_allowed_markets},
    {.name = "list_open_positions",
     .specialists = {Specialist::strategist},
     .build = builders::list_open_positions},
    {.name = "get_market_clock",
     .specialists = {Specialist::research, Specialist::market_hours, Specialist::strategist},
     .build = builders::get_market_clock},
    {.name = "inspect_symbol_profile",
     .specialists = {Specialist::research, Specialist::market_hours},
     .build = builders::inspect_symbol_profile},
    {.name = "hibernate_trading_session", .build = builders::hibernate_trading_session},
    {.name = "wake_trading_session", .build = builders::wake_trading_session},
    {.name = "analyze_symbol_technical",
     .specialists = {Specialist::technical},
     .build = builders::analyze_symbol_technical},
    {.name = "analyze_multi_timeframe",
     .specialists = {Specialist::technical},
     .build = builders::analyze_multi_timeframe},
    {.name = "check_news_blackout",
     .specialists = {Specialist::research},
     .build = builders::check_news_blackout},
    {.name = "get_upcoming_events",
     .specialists = {Specialist::research, Specialist::market_hours},
     .build = builders::get_upcoming_events},
    {.name = "calculate_position_size", .build = builders::calculate_position_size},
    {.name = "calculate_risk_reward",
     .specialists = {Specialist::technical},
     .build = builders::calculate_risk_reward},
    {.name = "run_math_calculation",
     .specialists = {Specialist::technical},
     .build = builders::run_math_calculation},
    {.name = "fetch_url_text",
     .specialists = {Specialist::research, Specialist::market_hours},
     .build = builders::fetch_url_text},
    {.name = "browse_with_headless_browser",
     .specialists = {Specialist::research, Specialist::market_hours},
     .build = builders::browse_with_headless_browser},
    {.name = "list_trading_strategies",
     .specialists = {Specialist::research, Specialist::strategist},
     .build = builders::list_trading_strategies},
    {.name = "get_active_strategy",
     .specialists = {Specialist::research, Specialist::strategist},
     .build = builders::get_active_strategy},
    {.name = "get_floor_status", .build = builders::get_floor_status},
    {.name = "evaluate_trade_risk", .build = builders::evaluate_trade_risk},
    {.name = "remember_memory",
     .specialists = {Specialist::research, Specialist::market_hours, Specialist::strategist},
     .build = builders::remember_memory},
    {.name = "recall_memories",
     .specialists = {Specialist::research, Specialist::market_hours, Specialist::strategist},
     .build = builders::recall_memories},
    {.name = "list_recent_memories",
     .specialists = {Specialist::research, Specialist::market_hours, Specialist::strategist},
     .build = builders::list_recent_memories},
    {.name = "place_market_order",
     .offer = Offer::execution,
     .approval = _needs_trade_approval,
     .build = builders::place_market_order},
    {.name = "close_position_tool",
     .offer = Offer::execution,
     .approval = _needs_trade_approval,
     .build = builders::close_position_tool},
    {.name = "modify_position_sl_tp",
     .offer = Offer::execution,
     .approval = _needs_trade_approval,
     .build = builders::modify_position_sl_tp},
});

namespace detail {

constexpr bool has_label(const ToolRegistration& row) {
  for (const auto& entry : agent::FUNCTION_TOOL_LABELS) {
    if (entry.first == row.name) return true;
  }
  return false;
}

constexpr bool not_a_specialists_name(const ToolRegistration& row) {
  for (const desk::SpecialistRole& role : desk::SPECIALIST_ROLES) {
    if (role.tool == row.name) return false;
  }
  return true;
}

constexpr bool named_once(const ToolRegistration& row) {
  std::size_t n = 0;
  for (const ToolRegistration& other : TOOL_TABLE) n += other.name == row.name ? 1 : 0;
  return !row.name.empty() && n == 1;
}

constexpr bool kept_by_the_orchestrator_when_approved(const ToolRegistration& row) {
  return !row.approval.asks || row.specialists.empty();
}

template <class Check>
constexpr bool every_row(Check check) {
  for (const ToolRegistration& row : TOOL_TABLE) {
    if (!check(row)) return false;
  }
  return true;
}

static_assert(every_row(named_once), "each tool has one row, under its own name");
static_assert(every_row(has_label), "each tool has its label in agent::FUNCTION_TOOL_LABELS");
static_assert(every_row(not_a_specialists_name), "no tool takes the name of a specialist's tool");
// A specialist runs as a tool, and the runtime fails any call of its that asks
// for approval: the tools that ask stay with the orchestrator.
static_assert(every_row(kept_by_the_orchestrator_when_approved),
              "no specialist gets a tool that asks for approval");

template <class Keep>
constexpr std::size_t count_rows(Keep keep) {
  std::size_t n = 0;
  for (const ToolRegistration& row : TOOL_TABLE) n += keep(row) ? 1 : 0;
  return n;
}

template <std::size_t N, class Keep>
constexpr std::array<std::string_view, N> names_of(Keep keep) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0;
  for (const ToolRegistration& row : TOOL_TABLE) {
    if (keep(row)) out[i++] = row.name;
  }
  return out;
}

template <Offer offer>
constexpr auto offered() {
  constexpr auto keep = [](const ToolRegistration& row) { return row.offer == offer; };
  return names_of<count_rows(keep)>(keep);
}

template <Specialist who>
constexpr auto given_to() {
  constexpr auto keep = [](const ToolRegistration& row) { return row.specialists.contains(who); };
  return names_of<count_rows(keep)>(keep);
}

}  // namespace detail

// The names of the tools in the order they are offered to the agent.
inline constexpr auto ANALYSIS_TOOL_NAMES = detail::offered<Offer::analysis>();
inline constexpr auto EXECUTION_TOOL_NAMES = detail::offered<Offer::execution>();

// The names of the tools a specialist gets, in the offered order.
template <Specialist who>
inline constexpr auto SPECIALIST_TOOL_NAMES = detail::given_to<who>();

struct ToolLists {
  std::vector<agents::FunctionTool> analysis;
  std::vector<agents::FunctionTool> execution;
  std::vector<agents::FunctionTool> all;
};

// The row's tool, built from `env`, with its approval rule. Throws
// std::logic_error when the builder's tool carries another name than the row:
// the engine's lists are made at start-up, so such a table does not start.
agents::FunctionTool build_tool(const ToolRegistration& row, const ToolEnv& env);

// Every tool of the table, built by `build_tool`.
ToolLists make_tool_lists(const ToolEnv& env);

extern const std::vector<agents::FunctionTool> ANALYSIS_TOOLS;
extern const std::vector<agents::FunctionTool> EXECUTION_TOOLS;
extern const std::vector<agents::FunctionTool> ALL_TOOLS;

}  // namespace selvarin::tools
