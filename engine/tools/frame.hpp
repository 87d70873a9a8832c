// The frame every agent function tool shares: where a tool finds the engine's
// state and the services it reads, how it writes its result, how it marks the
// desk, and the approval predicate of the trade tools.
//
// A tool is an `agents::FunctionTool` whose body takes the `AppState` from its
// run context (`_ctx_state`) and answers one JSON object as Python's json.dumps
// writes it (`tool_result`). The tools are built from a `ToolEnv`, which names
// the calendar, the clock and the page readers they use; the lists in
// engine/tools/tools.hpp are built from the engine's own (`default_tool_env`),
// tests build theirs from fakes. Which tools there are, and in which order they
// are offered, is the table in engine/tools/tools.hpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/state/state.hpp"
#include "platform/agents/agent.hpp"
#include "platform/agents/context.hpp"
#include "platform/async/clock.hpp"

namespace selvarin::analysis {
class FundamentalCalendar;
}
namespace selvarin::research {
class PageFetcher;
class PageBrowser;
}  // namespace selvarin::research
namespace selvarin::loop {
class TradingSessionWorker;
}
namespace selvarin::desk {
class TurnTrace;
}

namespace selvarin::tools {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Searches the memory store for (query, top_k, min_score), answering the hits.
using MemorySearch = std::function<asio::awaitable<Json>(AppState& st, std::string query, int top_k,
                                                         double min_score)>;

// What the tools use besides the state of their run context.
struct ToolEnv {
  analysis::FundamentalCalendar* calendar = nullptr;
  async::Clock* clock = nullptr;
  std::shared_ptr<research::PageFetcher> fetcher;
  std::shared_ptr<research::PageBrowser> browser;
  // How the symbol profile searches the memory store; empty: it does not.
  MemorySearch memory_search;
  // The session worker the session tools steer, looked up at each call;
  // empty: the engine's one worker.
  std::function<loop::TradingSessionWorker&()> session_worker;
};

// The engine's calendar, clock and session worker, and page readers that read
// public pages only.
ToolEnv default_tool_env();

// The state that the run context carries.
AppState& _ctx_state(const agents::RunContext& ctx);

// The JSON text a tool answers: json.dumps of the object, non-ASCII escaped.
std::string tool_result(const Json& result);

// A run context for the run whose consultations `trace` records: every run of
// the agent (a chat turn, a tick, a resumed run) is given its own this way.
agents::RunContext run_context(AppState& st, std::shared_ptr<desk::TurnTrace> trace);

// The trace of the run a tool is called from; null for a context given none.
std::shared_ptr<desk::TurnTrace> _run_trace(const agents::RunContext& ctx);

// Marks `tool` on the trace of the calling run (with the payload when it is an
// object), makes that trace the desk the state shows and broadcasts
// "desk_status" with its snapshot. A context without a trace marks nothing.
asio::awaitable<void> _desk_mark(const agents::RunContext& ctx, std::string_view tool,
                                 const Json& payload);

// The refusal a gated tool answers while the calling run still misses required
// consultations ("error": `blocked`, "missing": the names); nullopt when none is
// missing. A run that marked nothing yet, or has no trace, misses them all.
std::optional<std::string> consultation_refusal(const agents::RunContext& ctx,
                                                std::string_view blocked);

// True exactly while the approval mode of the current settings is "confirm".
bool _needs_trade_approval(agents::RunContext& ctx, const Json& args, const std::string& call_id);

}  // namespace selvarin::tools
