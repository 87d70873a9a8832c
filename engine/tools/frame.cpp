/*
 * Builds the engine's default tool environment and the small helpers every tool relies on: reading
 * the AppState and the TurnTrace scope back out of a run context, serialising a tool's answer,
 * refusing while consultations are missing, and marking the desk. run_context attaches a trace as
 * the context's scope and _run_trace reads it back, so consultation_refusal and _desk_mark see
 * only what run_context put there.
 */
#include "engine/tools/frame.hpp"

#include <utility>

#include "engine/analysis/calendar.hpp"
#include "engine/desk/floor.hpp"
#include "engine/loop/worker.hpp"
#include "engine/research/page_browser.hpp"
#include "engine/research/page_fetcher.hpp"
#include "engine/tools/memory_search.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::tools {

ToolEnv default_tool_env() {
  ToolEnv env;
  env.calendar = &analysis::calendar;
  env.clock = &async::system_clock();
  // Each call of default_tool_env creates its own fetcher and browser instances.
  env.fetcher = std::make_shared<research::PageFetcher>();
  env.browser = std::make_shared<research::PageBrowser>();
  env.memory_search = memory_store_search();
  env.session_worker = []() -> loop::TradingSessionWorker& { return loop::trading_worker(); };
  return env;
}

AppState& _ctx_state(const agents::RunContext& ctx) {
  return ctx.get<AppState>();
}

std::string tool_result(const Json& result) {
  return pyfmt::dumps(result);
}

agents::RunContext run_context(AppState& st, std::shared_ptr<desk::TurnTrace> trace) {
  return agents::RunContext::of(st).with_scope(std::move(trace));
}

std::shared_ptr<desk::TurnTrace> _run_trace(const agents::RunContext& ctx) {
  return ctx.scope<desk::TurnTrace>();
}

std::optional<std::string> consultation_refusal(const agents::RunContext& ctx,
                                                std::string_view blocked) {
  const std::shared_ptr<desk::TurnTrace> trace = _run_trace(ctx);
  // Without a trace, a fresh default TurnTrace stands in, so its full list of missing
  // consultations is reported instead of an empty one.
  const std::vector<std::string> missing = trace
                                               ? trace->missing_required_consultations()
                                               : desk::TurnTrace().missing_required_consultations();
  if (missing.empty()) return std::nullopt;
  return tool_result({{"ok", false}, {"error", blocked}, {"missing", missing}});
}

asio::awaitable<void> _desk_mark(const agents::RunContext& ctx, std::string_view tool,
                                 const Json& payload) {
  const std::shared_ptr<desk::TurnTrace> trace = _run_trace(ctx);
  if (!trace) co_return;
  if (payload.is_object()) {
    trace->mark(tool, payload);
  } else {
    trace->mark(tool);
  }
  AppState& st = _ctx_state(ctx);
  // The state's desk is set to this trace before the broadcast, so the state and the "desk_status"
  // event show the same trace.
  st.desk = trace;
  co_await st.broadcast(make_event("desk_status", trace->snapshot()));
}

bool _needs_trade_approval(agents::RunContext& ctx, const Json&, const std::string&) {
  return _ctx_state(ctx).settings.approval_mode == ApprovalMode::confirm;
}

}  // namespace selvarin::tools
