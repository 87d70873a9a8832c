// The tools over the agent's durable memory: store one, search them, list the
// latest.
//
// Every one refuses plainly while the engine runs without a memory store; what
// a store that is there raises goes to the runtime like any other failure.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/memory/store.hpp"
#include "engine/memory/tokens.hpp"
#include "engine/tools/args.hpp"
#include "engine/tools/frame.hpp"
#include "engine/tools/tools.hpp"

namespace selvarin::tools {
namespace {

using agents::function_tool;
using agents::nullable_param;
using agents::param;
using agents::ParamType;
using agents::RunContext;

// Upper bound, in characters, on a stored kind after it is trimmed and lowercased.
constexpr std::size_t KIND_MAX_CHARS = 40;

Json unavailable() {
  return Json{{"ok", false}, {"error", "Memory store unavailable"}};
}

// 0 or null mean `fallback`; the rest is clamped to lo..hi.
int count_arg(const Json& args, const char* name, int fallback, int lo, int hi) {
  const Json& v = args.at(name);
  const std::int64_t given = v.is_null() ? 0 : v.get<std::int64_t>();
  // For example, with fallback 6 and range 1..12, top_k 0 gives 6, 20 gives 12 and -3 gives 1. The
  // clamp is done in int64 before narrowing, so huge values cannot overflow int.
  const std::int64_t n = given == 0 ? fallback : given;
  return static_cast<int>(std::clamp<std::int64_t>(n, lo, hi));
}

std::string normalise_kind(const Json& kind) {
  const std::string given = kind.is_string() ? kind.get<std::string>() : std::string();
  // An empty or non-string kind becomes "note"; any other is stripped, lowercased and cut to 40
  // characters, so "  Lesson " becomes "lesson". One that is blank after stripping also falls back
  // to "note".
  const std::string cut =
      pyfmt::head(memory::lower_text(pyfmt::strip(given.empty() ? "note" : given)), KIND_MAX_CHARS);
  return cut.empty() ? "note" : cut;
}

// The count is taken before the array is moved into the result.
Json listed(Json memories) {
  const std::size_t count = memories.size();
  return Json{{"ok", true}, {"memories", std::move(memories)}, {"count", count}};
}

}  // namespace

namespace builders {

agents::FunctionTool remember_memory(const ToolEnv&) {
  return function_tool(
      "remember_memory",
      "Persist a durable memory: user preference, trading lesson, or decision note. Use for facts "
      "that should survive across chat turns.",
      {param("content", ParamType::string), param("kind", ParamType::string, "note")},
      [](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        if (!st.memory) co_return tool_result(unavailable());
        // Only the kind is normalised; the content is passed to the store as given.
        const std::string kind = normalise_kind(args.at("kind"));
        // The store's answer is returned unchanged as the tool's result.
        const Json stored = co_await st.memory->remember(text(args, "content"), kind);
        co_return tool_result(stored);
      });
}

agents::FunctionTool recall_memories(const ToolEnv&) {
  return function_tool(
      "recall_memories",
      "Semantic search over durable memories. Call when the user refers to past preferences, "
      "lessons, or prior decisions.",
      {param("query", ParamType::string), param("top_k", ParamType::integer, 6)},
      [](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        if (!st.memory) co_return tool_result(unavailable());
        const int top_k = count_arg(args, "top_k", 6, 1, 12);
        // Recall uses a fixed minimum score of 0.25, the same threshold the symbol profile's
        // search uses.
        Json hits = co_await st.memory->search(text(args, "query"), top_k, 0.25);
        co_return tool_result(listed(std::move(hits)));
      });
}

agents::FunctionTool list_recent_memories(const ToolEnv&) {
  return function_tool(
      "list_recent_memories",
      "List recent durable memories, optionally filtered by kind (preference, lesson, trade_note, "
      "note).",
      {param("limit", ParamType::integer, 10), nullable_param("kind", ParamType::string, nullptr)},
      [](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        if (!st.memory) co_return tool_result(unavailable());
        // 0 or null gives 10, and any other value is held to 1..50.
        const int limit = count_arg(args, "limit", 10, 1, 50);
        // Compared exactly as given: only what was stored under this very kind.
        std::optional<std::string> kind = opt_text(args, "kind");
        // An empty kind means no filter, as with the symbol in list_open_positions.
        if (kind && kind->empty()) kind.reset();
        // list_recent is called without co_await, unlike remember and search.
        co_return tool_result(listed(st.memory->list_recent(limit, kind)));
      });
}

}  // namespace builders

}  // namespace selvarin::tools
