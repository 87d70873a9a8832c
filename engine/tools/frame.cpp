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
  env.fetcher = std::make_shared<research::PageFetcher>();
  env.browser = std::make_shared<research::PageBrowser>();
  env.memory_search = memory_store_search();
  env.session_worker = []() -> loop::TradingSessionWorker& { return loop::trading_worker(); };
  return env;
}

AppState& _ctx_state(agents::RunContext& ctx) {
  return ctx.get<AppState>();
}

std::string tool_result(const Json& result) {
  return pyfmt::dumps(result);
}

std::optional<std::string> consultation_refusal(const AppState& st, std::string_view blocked) {
  const std::vector<std::string> missing = st.desk
                                               ? st.desk->missing_required_consultations()
                                               : desk::TurnTrace().missing_required_consultations();
  if (missing.empty()) return std::nullopt;
  return tool_result({{"ok", false}, {"error", blocked}, {"missing", missing}});
}

asio::awaitable<void> _desk_mark(AppState& st, std::string_view tool, const Json& payload) {
  if (!st.desk) st.desk = std::make_shared<desk::TurnTrace>();
  if (payload.is_object()) {
    st.desk->mark(tool, payload);
  } else {
    st.desk->mark(tool);
  }
  co_await st.broadcast(make_event("desk_status", st.desk->snapshot()));
}

bool _needs_trade_approval(agents::RunContext& ctx, const Json&, const std::string&) {
  return _ctx_state(ctx).settings.approval_mode == ApprovalMode::confirm;
}

}  // namespace selvarin::tools
