// The nine market-reading tools: account, markets, positions, technical
// analysis, the market clock, the symbol profile and the calendar.
//
// Only the account tool tests the terminal connection; the others call the
// client regardless and let what it raises go to the runtime, which reports it
// to the model. Every desk-marking tool marks as its last step, so a tool that
// failed leaves no mark.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/calendar.hpp"
#include "engine/analysis/indicators.hpp"
#include "engine/analysis/market_clock.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/tools/args.hpp"
#include "engine/tools/frame.hpp"
#include "engine/tools/tools.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::tools {
namespace {

using agents::function_tool;
using agents::nullable_param;
using agents::param;
using agents::ParamType;
using agents::RunContext;

// The match is exact and case-sensitive. An empty list allows no symbol, so the gated analysis
// tools refuse every symbol until markets are configured.
bool is_allowed(const AppSettings& settings, const std::string& symbol) {
  const auto& allowed = settings.allowed_symbols;
  return std::find(allowed.begin(), allowed.end(), symbol) != allowed.end();
}

// The refusal the gated analysis tools answer; for example, "EURUSD" gives the error "EURUSD not
// in allowed markets".
Json not_allowed(const std::string& symbol) {
  return Json{{"ok", false}, {"error", symbol + " not in allowed markets"}};
}

// Falls back to "high" for a non-string or unrecognised value, so the calendar always receives one
// of all, low, medium or high. For example, " Medium" becomes "medium" and "critical" becomes
// "high".
std::string normalize_impact(const Json& raw) {
  if (!raw.is_string()) return "high";
  std::string impact = text::ascii_lower(strip(raw.get<std::string>()));
  if (impact == "all" || impact == "low" || impact == "high" || impact == "medium") return impact;
  return "high";
}

}  // namespace

namespace builders {

agents::FunctionTool get_account_snapshot(const ToolEnv&) {
  return function_tool(
      "get_account_snapshot", "Get current MT5 account balance, equity, margin, and leverage.", {},
      [](RunContext& ctx, const Json&) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        auto client = st.ensure_mt5();
        // Here a disconnected client is answered with a refusal before account_info runs.
        if (!client->connected) {
          co_return tool_result({{"ok", false}, {"error", "MT5 not connected"}});
        }
        const auto account = client->account_info();
        // An absent account_info answers ok with a null account rather than an error.
        co_return tool_result(
            {{"ok", true}, {"account", account ? mt5::snapshot_dict(*account) : Json(nullptr)}});
      });
}

agents::FunctionTool list_allowed_markets(const ToolEnv&) {
  return function_tool(
      "list_allowed_markets",
      "Return the user's configured allowed trading symbols from Settings. Call this instead of "
      "asking the user which markets they trade.",
      {}, [](RunContext& ctx, const Json&) -> asio::awaitable<std::string> {
        const auto& symbols = _ctx_state(ctx).settings.allowed_symbols;
        Json out{{"ok", true}, {"allowed_symbols", symbols}, {"count", symbols.size()}};
        // The message steers the model: with an empty list it sends the user to Settings,
        // otherwise it forbids asking for a watchlist.
        out["message"] =
            symbols.empty()
                ? "No markets configured. Tell the user to add symbols in Settings \u2192 Markets."
                : "Analyze these symbols with tools. Do not ask the user for a watchlist.";
        co_return tool_result(out);
      });
}

agents::FunctionTool list_open_positions(const ToolEnv&) {
  return function_tool("list_open_positions",
                       "List open MT5 positions, optionally filtered by symbol.",
                       {nullable_param("symbol", ParamType::string, nullptr)},
                       [](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
                         AppState& st = _ctx_state(ctx);
                         auto client = st.ensure_mt5();
                         std::optional<std::string> symbol = opt_text(args, "symbol");
                         // An empty symbol string is treated like null, so the positions call gets
                         // no filter.
                         if (symbol && symbol->empty()) symbol.reset();
                         Json positions = Json::array();
                         // Each position is converted with snapshot_dict, in the order the client
                         // returns them.
                         for (const auto& p : client->positions(symbol))
                           positions.push_back(mt5::snapshot_dict(p));
                         co_return tool_result({{"ok", true}, {"positions", std::move(positions)}});
                       });
}

agents::FunctionTool analyze_symbol_technical(const ToolEnv&) {
  return function_tool(
      "analyze_symbol_technical",
      "Run deterministic technical analysis (EMA, RSI, MACD, ATR, Bollinger, Stochastic, ADX, "
      "Fibonacci, structure).",
      {param("symbol", ParamType::string), param("timeframe", ParamType::string, "H1")},
      [](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        const std::string symbol = text(args, "symbol");
        const std::string timeframe = text(args, "timeframe");
        // The allowed-symbols check comes before any terminal call, so a refused symbol neither
        // reaches the client nor marks the desk.
        if (!is_allowed(st.settings, symbol)) co_return tool_result(not_allowed(symbol));
        auto client = st.ensure_mt5();
        // 250 bars of the requested timeframe feed the analysis; the timeframe defaults to "H1"
        // when the model omits it.
        const auto bars = client->copy_rates(symbol, timeframe, 250);
        // The same analysis JSON is the mark payload and the answer, so the desk records exactly
        // what the model sees.
        const Json analysis = analysis::analyze_rates(bars, symbol, timeframe);
        co_await _desk_mark(ctx, "analyze_symbol_technical", analysis);
        co_return tool_result(analysis);
      });
}

agents::FunctionTool analyze_multi_timeframe(const ToolEnv&) {
  return function_tool(
      "analyze_multi_timeframe", "Analyze M15, H1, and H4 technical structure for trend alignment.",
      {param("symbol", ParamType::string)},
      [](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        const std::string symbol = text(args, "symbol");
        if (!is_allowed(st.settings, symbol)) co_return tool_result(not_allowed(symbol));
        auto client = st.ensure_mt5();
        // Binds the client so that multi_timeframe_summary can fetch bars itself by symbol,
        // timeframe and count.
        auto fetch = [&client](const std::string& s, const std::string& tf, int count) {
          return client->copy_rates(s, tf, count);
        };
        const Json summary = analysis::multi_timeframe_summary(fetch, symbol, std::nullopt);
        co_await _desk_mark(ctx, "analyze_multi_timeframe", summary);
        co_return tool_result(summary);
      });
}

agents::FunctionTool get_market_clock(const ToolEnv& env) {
  // The clock pointer is copied out of env when the tool is built, so env need not outlive the
  // tool, but the clock must.
  async::Clock* clock = env.clock;
  return function_tool(
      "get_market_clock",
      "Return current time, FX vs crypto hours, and per-symbol tradable_now for allowed markets. "
      "Heuristics only \u2014 research confirms asset hours.",
      {}, [clock](RunContext& ctx, const Json&) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        const Json market_clock =
            analysis::build_market_clock(clock->now(), st.settings.allowed_symbols);
        co_await _desk_mark(ctx, "get_market_clock", market_clock);
        co_return tool_result(market_clock);
      });
}

agents::FunctionTool inspect_symbol_profile(const ToolEnv& env) {
  async::Clock* clock = env.clock;
  // The search callback is copied into the tool; an empty one skips memory retrieval altogether.
  MemorySearch search = env.memory_search;
  return function_tool(
      "inspect_symbol_profile",
      "Classify a symbol using MT5 metadata + heuristics and return provisional session hours. "
      "Follow with run_market_hours_researcher for confirmation.",
      {param("symbol", ParamType::string)},
      [clock, search](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        const std::string symbol = text(args, "symbol");
        Json metadata = nullptr;
        // Metadata stays null when the terminal is disconnected or ensure_symbol yields nothing,
        // and becomes {"error": message} when the client throws. The profile is still built in
        // each of these cases.
        try {
          auto client = st.ensure_mt5();
          if (client->connected) {
            if (auto info = client->ensure_symbol(symbol)) metadata = mt5::snapshot_dict(*info);
          }
        } catch (const std::exception& e) {
          metadata = Json{{"error", e.what()}};
        }
        Json profile = analysis::build_symbol_profile(symbol, metadata, clock->now());
        // Retrieval runs only when both a memory store and a search callback exist; otherwise the
        // profile carries no retrieved_market_hours_memories key at all.
        if (st.memory && search) {
          Json hits = Json::array();
          try {
            // Asks for up to 4 hits scoring at least 0.25 for a fixed query naming the symbol. A
            // non-array answer is discarded and an empty list is kept.
            Json found = co_await search(st, "market hours asset class " + symbol, 4, 0.25);
            if (found.is_array()) hits = std::move(found);
          } catch (const boost::system::system_error& e) {
            // Cancellation is rethrown, so an aborted coroutine stops instead of being swallowed
            // like the other search errors.
            if (e.code() == asio::error::operation_aborted) throw;
          } catch (const std::exception&) {
            // A failing search leaves the profile without memories, not failed.
          }
          profile["retrieved_market_hours_memories"] = std::move(hits);
        }
        co_await _desk_mark(ctx, "inspect_symbol_profile", profile);
        co_return tool_result(profile);
      });
}

agents::FunctionTool check_news_blackout(const ToolEnv& env) {
  analysis::FundamentalCalendar* calendar = env.calendar;
  return function_tool(
      "check_news_blackout",
      "Check whether high-impact economic news blocks trading for this symbol right now.",
      {param("symbol", ParamType::string)},
      [calendar](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        const std::string symbol = text(args, "symbol");
        // The blackout window comes from the risk settings current at call time, not from env.
        const std::int64_t minutes = st.settings.risk.news_blackout_minutes;
        Json verdict = co_await calendar->check_blackout(symbol, minutes);
        // The requested symbol is written into the verdict, replacing any symbol key the calendar
        // returned.
        verdict["symbol"] = symbol;
        co_await _desk_mark(ctx, "check_news_blackout", verdict);
        co_return tool_result(verdict);
      });
}

agents::FunctionTool get_upcoming_events(const ToolEnv& env) {
  analysis::FundamentalCalendar* calendar = env.calendar;
  async::Clock* clock = env.clock;
  return function_tool(
      "get_upcoming_events",
      "Get upcoming economic calendar events. impact: high | medium | low | all. Optionally filter "
      "by currency (USD) or symbol (EURUSD).",
      {param("hours", ParamType::integer, 48), param("impact", ParamType::string, "high"),
       nullable_param("currency", ParamType::string, nullptr),
       nullable_param("symbol", ParamType::string, nullptr)},
      [calendar, clock](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        const std::int64_t hours = args.at("hours").get<std::int64_t>();
        const std::string impact = normalize_impact(args.at("impact"));
        const auto currency = opt_text(args, "currency");
        const auto symbol = opt_text(args, "symbol");
        // The int64 hours is clamped into int range only for the calendar call, while the
        // unclamped value is echoed back. For example, 5000000000 reaches the calendar as
        // 2147483647 but is reported as 5000000000.
        const int asked = static_cast<int>(std::clamp<std::int64_t>(hours, INT_MIN, INT_MAX));
        Json events = co_await calendar->upcoming(asked, impact, currency, symbol);
        // Only utc_now is taken from this market-clock reading, which is built without symbols.
        const Json reading = analysis::build_market_clock(clock->now());
        // currency and symbol are echoed as the raw arguments, null included, rather than as the
        // optional strings passed to the calendar.
        Json out{{"ok", true},
                 {"hours", hours},
                 {"impact", impact},
                 {"currency", args.at("currency")},
                 {"symbol", args.at("symbol")},
                 {"count", events.size()},
                 {"events", std::move(events)},
                 {"utc_now", reading.at("utc_now")},
                 {"safe_to_trade", true}};
        co_await _desk_mark(ctx, "get_upcoming_events", out);
        co_return tool_result(out);
      });
}

}  // namespace builders

}  // namespace selvarin::tools
