// The agent's only way to judge and change the user's positions: the risk
// question, and the three trade tools, which the tool table has ask for
// approval.
//
// Every check runs when the body runs, which for an approved call is the moment
// of approval. An order passes one at a time through the order lane
// (`risk::place_order`) from its evaluation to its journal row, so two concurrent
// turns cannot both pass the open-positions limit. Once the terminal has acted,
// the terminal's outcome is what a tool answers: a journal or runtime-state write
// that fails afterwards is logged and the event still goes out, so the model is
// never told that a filled order failed and never sends it again.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/calendar.hpp"
#include "engine/desk/floor.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/risk/order_eval.hpp"
#include "engine/risk/order_lane.hpp"
#include "engine/risk/runtime_state.hpp"
#include "engine/store/db.hpp"
#include "engine/tools/args.hpp"
#include "engine/tools/frame.hpp"
#include "engine/tools/tools.hpp"

namespace selvarin::tools {
namespace {

using agents::function_tool;
using agents::param;
using agents::ParamType;
using agents::RunContext;

risk::RiskGate& gate_of(AppState& st) {
  if (st.risk == nullptr) throw std::runtime_error("Risk gate unavailable");
  return *st.risk;
}

risk::BlackoutCheck news_from(analysis::FundamentalCalendar* calendar) {
  return [calendar](std::string symbol, int minutes) {
    return calendar->check_blackout(std::move(symbol), minutes);
  };
}

struct OrderArgs {
  std::string symbol;
  std::string side;
  double volume;
  double sl;
  double tp;
};

OrderArgs order_args(const Json& args) {
  return {text(args, "symbol"), text(args, "side"), number(args, "volume"), number(args, "sl"),
          number(args, "tp")};
}

risk::ProposedOrder proposal(AppState& st, const ToolEnv& env,
                             std::shared_ptr<mt5::MT5Client> client, const OrderArgs& o) {
  return risk::ProposedOrder{.risk = gate_of(st),
                             .settings = st.settings,
                             .client = std::move(client),
                             .symbol = o.symbol,
                             .side = o.side,
                             .volume = o.volume,
                             .sl = o.sl,
                             .tp = o.tp,
                             .news = news_from(env.calendar)};
}

asio::awaitable<risk::RiskDecision> evaluate(AppState& st, const ToolEnv& env,
                                             std::shared_ptr<mt5::MT5Client> client,
                                             const OrderArgs& o) {
  const risk::RiskDecision decision =
      co_await risk::evaluate_proposed_order(proposal(st, env, std::move(client), o));
  co_return decision;
}

// The approval whose decided call this body runs, if it runs one.
std::optional<std::string> approval_of(const AppState& st, const RunContext& ctx) {
  return st.approval_of_call(ctx.call_id());
}

// The chat whose run calls this body, to be told what became of the call when
// the run cannot be, and the call's id there, by which its output tells it instead.
std::optional<std::string> conversation_of(const RunContext& ctx) {
  if (ctx.conversation().empty()) return std::nullopt;
  return ctx.conversation();
}
std::optional<std::string> call_of(const RunContext& ctx) {
  if (ctx.conversation().empty() || ctx.call_id().empty()) return std::nullopt;
  return ctx.call_id();
}

// Judged, placed and journalled in the order lane, then told as an `order` event.
asio::awaitable<Json> place(AppState& st, const ToolEnv& env, const RunContext& ctx,
                            const OrderArgs& o, std::string comment) {
  // Named first: g++ 12 mishandles a braced argument inside a co_await.
  risk::OrderPlacement placement{.order = proposal(st, env, st.ensure_mt5(), o),
                                 .comment = std::move(comment),
                                 .journal_kind = "order",
                                 .journal_request = true,
                                 .approval_id = approval_of(st, ctx),
                                 .conversation = conversation_of(ctx),
                                 .call_id = call_of(ctx)};
  const Json result = co_await risk::place_order(st, std::move(placement));
  co_await st.broadcast(make_event("order", result));
  co_return result;
}

// Closed or changed in the order lane, with an intent around the terminal call,
// journalled, then told as a `close` or `modify` event.
asio::awaitable<Json> change(AppState& st, const RunContext& ctx, risk::PositionChange c) {
  c.client = st.ensure_mt5();
  c.approval_id = approval_of(st, ctx);
  c.conversation = conversation_of(ctx);
  c.call_id = call_of(ctx);
  const std::string kind = c.journal_kind;
  const Json result = co_await risk::change_position(st, std::move(c));
  co_await st.broadcast(make_event(kind, result));
  co_return result;
}

const std::vector<agents::Param> order_params() {
  return {param("symbol", ParamType::string), param("side", ParamType::string),
          param("volume", ParamType::number), param("sl", ParamType::number, 0.0),
          param("tp", ParamType::number, 0.0)};
}

}  // namespace

namespace builders {

agents::FunctionTool evaluate_trade_risk(const ToolEnv& env) {
  return function_tool(
      "evaluate_trade_risk",
      "Evaluate whether a proposed trade passes account risk limits from Settings.", order_params(),
      [env](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        auto client = st.ensure_mt5();
        const risk::RiskDecision decision = co_await evaluate(st, env, client, order_args(args));
        co_return tool_result(decision.to_dict());
      });
}

agents::FunctionTool place_market_order(const ToolEnv& env) {
  std::vector<agents::Param> params = order_params();
  params.push_back(param("comment", ParamType::string, "Selvarin"));
  return function_tool(
      "place_market_order",
      "Place a market order after Settings risk checks. Requires approval when confirm mode is "
      "enabled.",
      std::move(params), [env](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        const OrderArgs o = order_args(args);

        if (st.trading_worker != nullptr && st.trading_worker->running()) {
          std::optional<std::string> refused = consultation_refusal(
              ctx, "Order blocked until required floor consultations complete this tick");
          if (refused) co_return std::move(*refused);
        }

        co_return tool_result(co_await place(st, env, ctx, o, text(args, "comment")));
      });
}

agents::FunctionTool close_position_tool(const ToolEnv&) {
  return function_tool(
      "close_position_tool",
      "Close an open position by ticket. Requires approval when confirm mode is enabled.",
      {param("ticket", ParamType::integer)},
      [](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        if (auto stopped = gate_of(st).kill_switch_refusal()) {
          co_return tool_result(risk::blocked_change(stopped->reasons));
        }
        risk::PositionChange close{.ticket = integer(args, "ticket"), .journal_kind = "close"};
        co_return tool_result(co_await change(st, ctx, std::move(close)));
      });
}

agents::FunctionTool modify_position_sl_tp(const ToolEnv&) {
  return function_tool(
      "modify_position_sl_tp",
      "Modify stop loss and take profit on an open position. Requires approval in confirm mode.",
      {param("ticket", ParamType::integer), param("sl", ParamType::number),
       param("tp", ParamType::number)},
      [](RunContext& ctx, const Json& args) -> asio::awaitable<std::string> {
        AppState& st = _ctx_state(ctx);
        if (auto stopped = gate_of(st).kill_switch_refusal()) {
          co_return tool_result(risk::blocked_change(stopped->reasons));
        }
        const double sl = number(args, "sl");
        if (st.settings.risk.require_stop_loss && sl == 0.0) {
          co_return tool_result(risk::blocked_change({"Stop loss required"}));
        }
        risk::PositionChange modify{.ticket = integer(args, "ticket"),
                                    .sl = sl,
                                    .tp = number(args, "tp"),
                                    .journal_kind = "modify"};
        co_return tool_result(co_await change(st, ctx, std::move(modify)));
      });
}

}  // namespace builders

}  // namespace selvarin::tools
