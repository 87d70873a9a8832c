// Exact trading arithmetic for the agent: lot size from risk, the risk-reward
// ratio of a planned trade, and the closed calculator.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/mt5/mt5_client.hpp"
#include "engine/tools/args.hpp"
#include "engine/tools/calculator.hpp"
#include "engine/tools/frame.hpp"
#include "engine/tools/tools.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::tools {
namespace {

using agents::function_tool;
using agents::nullable_param;
using agents::param;
using agents::ParamType;
using agents::RunContext;

// round(x, n): to nearest, ties to even, on the exact binary value.
double round_to(double x, int decimals) {
  // NaN and the infinities come back unchanged before any formatting; every finite value is
  // written with `decimals` digits after the point and read back with strtod, so the result is the
  // double nearest that decimal text.
  if (!std::isfinite(x)) return x;
  return std::strtod(pyfmt::fixed(x, decimals).c_str(), nullptr);
}

// The failure shape every tool below answers with, {"ok": false, "error": ...}, built before any
// figures are computed.
Json refusal(const char* error) {
  return Json{{"ok", false}, {"error", error}};
}

}  // namespace

namespace builders {

// The lot size is the money at risk divided by what one lot loses over the stop. For example,
// equity 10000 at 1% gives 100; entry 1.1000 with stop 1.0950 is 0.0050, which is 500 ticks of
// 0.00001. At a tick value of 1 that is 500 per lot, so raw_lots is 0.2, and a step of 0.01 keeps
// it at 0.2.
agents::FunctionTool calculate_position_size(const ToolEnv&) {
  return function_tool(
      "calculate_position_size",
      "Calculate lot size from account equity, risk %, and stop distance for a symbol.",
      {param("symbol", ParamType::string), param("entry", ParamType::number),
       param("stop_loss", ParamType::number),
       nullable_param("risk_pct", ParamType::number, nullptr)},
      [](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        auto client = st.ensure_mt5();
        // Checked before the account or symbol is read, so a dead connection answers with its own
        // error and not "unavailable".
        if (!client->connected) co_return tool_result(refusal("MT5 not connected"));
        const std::string symbol = text(args, "symbol");
        const auto account = client->account_info();
        const auto info = client->ensure_symbol(symbol);
        if (!account || !info) co_return tool_result(refusal("Account or symbol unavailable"));

        const RiskLimits& limits = st.settings.risk;
        // A null risk_pct takes the per-trade maximum from the risk settings, so an omitted
        // percentage always sizes at that limit.
        const double pct = opt_number(args, "risk_pct").value_or(limits.max_risk_per_trade_pct);
        const double equity = account->equity;
        const double risk_amount = equity * (pct / 100.0);
        // The absolute difference makes the distance the same for a buy or a sell, whichever side
        // of the entry the stop is on.
        const double stop_distance = std::fabs(number(args, "entry") - number(args, "stop_loss"));
        // Written as !(x > 0) so that a NaN distance is refused along with zero.
        if (!(stop_distance > 0.0))
          co_return tool_result(refusal("Stop distance must be positive"));

        // Zero falls through to the next source: the symbol's tick size, then its point, then
        // 0.0001.
        const double tick_size = info->trade_tick_size != 0.0 ? info->trade_tick_size
                                 : info->point != 0.0         ? info->point
                                                              : 0.0001;
        // A tick value that is zero or negative is replaced by tick_size * 100000; a tick size of
        // 0.0001 gives 10.
        const double tick_value =
            info->trade_tick_value > 0.0 ? info->trade_tick_value : tick_size * 100000.0;
        const double ticks = stop_distance / tick_size;
        // The floor of 1e-9 keeps the divisor from reaching zero when ticks * tick_value is zero.
        const double raw_lots = risk_amount / std::max(ticks * tick_value, 0.000000001);
        const double step = info->volume_step != 0.0 ? info->volume_step : 0.01;
        // Floored, not rounded, so the step count never rounds up past raw_lots.
        double lots = std::floor(raw_lots / step) * step;
        // volume_min is applied last, so it wins over both volume_max and the max_lot setting when
        // they disagree.
        lots = std::max(info->volume_min, std::min({lots, info->volume_max, limits.max_lot}));

        // Only risk_amount and suggested_lots are rounded to two places; the other figures go out
        // as computed.
        co_return tool_result({{"ok", true},
                               {"symbol", symbol},
                               {"equity", equity},
                               {"risk_pct", pct},
                               {"risk_amount", round_to(risk_amount, 2)},
                               {"stop_distance", stop_distance},
                               {"suggested_lots", round_to(lots, 2)},
                               {"tick_value", tick_value},
                               {"tick_size", tick_size},
                               {"volume_min", info->volume_min},
                               {"volume_max", info->volume_max},
                               {"volume_step", info->volume_step}});
      });
}

// Both distances are absolute, so the direction of the trade does not matter: entry 100, stop 98
// and target 104 give risk 2, reward 4 and ratio 2.0, which meets both the 1.5R and 2R marks.
agents::FunctionTool calculate_risk_reward(const ToolEnv&) {
  return function_tool("calculate_risk_reward",
                       "Calculate risk/reward ratio and R-multiples for an entry, SL, and TP.",
                       {param("entry", ParamType::number), param("stop_loss", ParamType::number),
                        param("take_profit", ParamType::number)},
                       [](RunContext&, const Json& args) -> asio::awaitable<std::string> {
                         const double entry = number(args, "entry");
                         const double risk = std::fabs(entry - number(args, "stop_loss"));
                         const double reward = std::fabs(number(args, "take_profit") - entry);
                         // A zero or NaN risk leaves the ratio undefined, so it is refused before
                         // the division.
                         if (!(risk > 0.0))
                           co_return tool_result(refusal("Risk distance must be positive"));
                         const double ratio = reward / risk;
                         co_return tool_result({{"ok", true},
                                                {"risk", risk},
                                                {"reward", reward},
                                                {"risk_reward", round_to(ratio, 3)},
                                                {"meets_1_5r", ratio >= 1.5},
                                                {"meets_2r", ratio >= 2.0}});
                       });
}

agents::FunctionTool run_math_calculation(const ToolEnv&) {
  return function_tool(
      "run_math_calculation",
      "Evaluate a safe arithmetic/math expression for trading math (no imports or attribute "
      "access).",
      {param("expression", ParamType::string)},
      [](RunContext&, const Json& args) -> asio::awaitable<std::string> {
        const std::string expression = text(args, "expression");
        const CalcResult r = calculate(expression);
        // The calculator's one-line failure text is passed on unchanged.
        if (!r.ok) co_return tool_result({{"ok", false}, {"error", r.error}});
        // A whole result stays a JSON integer, so "2**10" answers 1024 and not 1024.0.
        Json value = std::holds_alternative<std::int64_t>(r.value)
                         ? Json(std::get<std::int64_t>(r.value))
                         : Json(std::get<double>(r.value));
        co_return tool_result(
            {{"ok", true}, {"expression", expression}, {"result", std::move(value)}});
      });
}

}  // namespace builders

}  // namespace selvarin::tools
