// The tools that steer the autonomous session and read the desk and the
// strategy catalogue.
//
// The session tools act on the one session worker whatever turn calls them, so
// a chat turn can hibernate or wake a running session. Only a successful
// hibernation marks the desk; the hibernate tool also makes the wake time
// durable at once, since the worker itself keeps it in memory until the tick
// ends.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/agent/activity.hpp"
#include "engine/core/logging_setup.hpp"
#include "engine/desk/floor.hpp"
#include "engine/loop/worker.hpp"
#include "engine/risk/gate.hpp"
#include "engine/store/db.hpp"
#include "engine/strategies/catalogue.hpp"
#include "engine/tools/args.hpp"
#include "engine/tools/frame.hpp"
#include "engine/tools/tools.hpp"

namespace selvarin::tools {
namespace {

using agents::function_tool;
using agents::param;
using agents::ParamType;
using agents::RunContext;

// A function-local static, built on first use and shared by every call in this file.
const Logger& logger() {
  static const Logger l("selvarin.tools");
  return l;
}

// The function held in env is invoked afresh on every tool call, so the worker it returns may
// differ from one call to the next.
loop::TradingSessionWorker& worker_of(const ToolEnv& env) {
  return env.session_worker ? env.session_worker() : loop::trading_worker();
}

}  // namespace

namespace builders {

agents::FunctionTool hibernate_trading_session(const ToolEnv& env) {
  return function_tool(
      "hibernate_trading_session",
      "Pause session ticks until wake time (overrides loop interval temporarily). Use when "
      "waiting for FX open, better liquidity, or after news. Max 720 minutes. Session stays "
      "running. Requires strategist + technical + research consultation this tick.",
      {param("minutes", ParamType::integer), param("reason", ParamType::string, "")},
      [env](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        // Whether or not a session runs: a chat turn may hibernate one too.
        std::optional<std::string> refused = consultation_refusal(
            ctx, "Hibernate blocked until required floor consultations complete this tick");
        if (refused) co_return std::move(*refused);

        loop::TradingSessionWorker& worker = worker_of(env);
        // No range check happens here; minutes goes to the worker as a double, and whatever the
        // worker refuses comes back with ok not true.
        const std::int64_t minutes = integer(args, "minutes");
        const Json result = worker.hibernate(static_cast<double>(minutes), text(args, "reason"));
        // A result whose ok is anything other than true is answered as is, with no desk mark,
        // database write or broadcast.
        if (result.at("ok") != true) co_return tool_result(result);

        co_await _desk_mark(ctx, "hibernate_trading_session", result);
        // The worker hibernates from here on whatever the write does, so the
        // model and the page are told so; a failed write only costs the wake
        // time's surviving a restart (the loop writes it again after the tick).
        if (st.db) {
          // The update starts from the risk snapshot when a risk gate exists, so the merged
          // runtime state carries it alongside the hibernate fields.
          Json updates = st.risk != nullptr ? st.risk->snapshot() : Json::object();
          updates["hibernate_until"] = result.at("hibernate_until");
          updates["hibernate_reason"] = result.at("reason");
          const auto& session_id = worker.current_session_id();
          // A missing session id is written as an explicit null rather than being left out.
          updates["hibernate_session_id"] = session_id ? Json(*session_id) : Json(nullptr);
          try {
            st.db->merge_runtime_state(updates);
          } catch (const std::exception& e) {
            // The failure is logged and swallowed; the broadcasts and the answer below still go
            // out.
            logger().error("runtime_state_write_failed",
                           {{"tool", "hibernate_trading_session"}, {"error", e.what()}});
          }
        }
        co_await st.broadcast(make_event("session_hibernate", result));
        Json activity{{"type", "status"},
                      {"kind", "session"},
                      {"label", "Hibernating " +
                                    std::to_string(result.at("minutes").get<std::int64_t>()) + "m"},
                      {"detail", agent::summarize_output(result)},
                      {"body", agent::format_output_body(result)},
                      {"status", "running"}};
        co_await st.broadcast(make_event("agent_activity", std::move(activity)));
        co_return tool_result(result);
      });
}

agents::FunctionTool wake_trading_session(const ToolEnv& env) {
  return function_tool(
      "wake_trading_session",
      "Cancel hibernate early and resume the normal session loop on the next cycle.", {},
      [env](RunContext& ctx, const Json&) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        // Waking is neither gated on consultations nor marked on the desk; the result is broadcast
        // and answered whatever its ok value.
        const Json result = worker_of(env).wake_from_hibernate("agent_wake");
        co_await st.broadcast(make_event("session_wake", result));
        // Unlike the hibernate activity, this one has no detail or body and is reported as done.
        Json activity{{"type", "status"},
                      {"kind", "session"},
                      {"label", "Wake from hibernate"},
                      {"status", "done"}};
        co_await st.broadcast(make_event("agent_activity", std::move(activity)));
        co_return tool_result(result);
      });
}

agents::FunctionTool list_trading_strategies(const ToolEnv&) {
  return function_tool(
      "list_trading_strategies",
      "List built-in and custom trading strategies available to the user.", {},
      [](RunContext& ctx, const Json&) -> asio::awaitable<std::string> {
        const AppSettings& settings = _ctx_state(ctx).settings;
        // An entry is flagged active only when an id is set and equals the entry's id exactly.
        // With no id, every entry is inactive and active_strategy_id is null.
        const std::optional<std::string>& active = settings.active_strategy_id;
        Json strategies = Json::array();
        // The custom strategies from settings are passed to list_strategies, and its order is kept
        // in the answer.
        for (const auto& s : strategies::list_strategies(settings.custom_strategies)) {
          strategies.push_back({{"id", s.id},
                                {"name", s.name},
                                {"description", s.description},
                                {"builtin", s.builtin},
                                {"active", active.has_value() && s.id == *active}});
        }
        co_return tool_result({{"ok", true},
                               {"active_strategy_id", active ? Json(*active) : Json(nullptr)},
                               {"strategies", std::move(strategies)}});
      });
}

agents::FunctionTool get_active_strategy(const ToolEnv&) {
  return function_tool(
      "get_active_strategy",
      "Get the currently selected strategy rules the agent must follow, or discretionary mode.", {},
      [](RunContext& ctx, const Json&) -> asio::awaitable<std::string> {
        const AppSettings& settings = _ctx_state(ctx).settings;
        const auto strategy =
            strategies::resolve_strategy(settings.active_strategy_id, settings.custom_strategies);
        // Whenever resolve_strategy yields nothing, the answer is discretionary mode with ok true,
        // not an error.
        if (!strategy) {
          co_return tool_result(
              {{"ok", true},
               {"mode", "discretionary"},
               {"message", "No strategy selected. Trade based on analysis and risk rules only."}});
        }
        co_return tool_result({{"ok", true},
                               {"mode", "strategy"},
                               {"id", strategy->id},
                               {"name", strategy->name},
                               {"description", strategy->description},
                               {"rules", strategy->rules}});
      });
}

agents::FunctionTool get_floor_status(const ToolEnv&) {
  return function_tool(
      "get_floor_status",
      "See which specialists/tools were consulted this turn (telemetry only \u2014 not a trading "
      "gate).",
      {}, [](RunContext& ctx, const Json&) -> asio::awaitable<std::string> {
        const std::shared_ptr<desk::TurnTrace> trace = _run_trace(ctx);
        // Without a trace, a default TurnTrace's snapshot is reported, just as
        // consultation_refusal falls back for its missing list.
        const Json snapshot = trace ? trace->snapshot() : desk::TurnTrace().snapshot();
        Json out{{"ok", true}};
        // Each snapshot key is copied after ok, and because Json is ordered the snapshot's key
        // order is kept.
        for (auto it = snapshot.begin(); it != snapshot.end(); ++it) out[it.key()] = it.value();
        co_return tool_result(out);
      });
}

}  // namespace builders

}  // namespace selvarin::tools
