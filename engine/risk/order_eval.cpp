#include "engine/risk/order_eval.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "engine/analysis/calendar.hpp"

namespace selvarin::risk {

namespace {

std::optional<double> unless_zero(double v) {
  return v == 0.0 ? std::nullopt : std::optional<double>(v);
}

// Python's truth of the verdict's flag: anything but a true value is not safe.
bool safe_to_trade(const Json& verdict) {
  if (!verdict.is_object()) return false;
  const auto it = verdict.find("safe_to_trade");
  if (it == verdict.end()) return false;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

Json optional_number(const std::optional<double>& v) {
  return v ? Json(*v) : Json();
}

}  // namespace

Json SymbolRiskMeta::to_dict() const {
  Json out = Json::object();
  out["tick_value"] = optional_number(tick_value);
  out["tick_size"] = optional_number(tick_size);
  out["point"] = optional_number(point);
  out["spread"] = spread;
  return out;
}

std::optional<SymbolRiskMeta> symbol_risk_meta(mt5::MT5Client& client, const std::string& symbol) {
  const auto info = client.ensure_symbol(symbol);
  if (!info) return std::nullopt;
  return SymbolRiskMeta{
      .tick_value = unless_zero(info->trade_tick_value),
      .tick_size = unless_zero(info->trade_tick_size),
      .point = unless_zero(info->point),
      .spread = info->spread,
  };
}

std::optional<double> live_price(mt5::MT5Client& client, const std::string& symbol) {
  try {
    const auto bars = client.copy_rates(symbol, "M1", 2);
    if (bars.empty()) return std::nullopt;
    return bars.back().close;
  } catch (const std::exception&) {
    // No price only skips the per-trade and risk/reward rules; it never stops
    // the evaluation. Nothing is awaited here, so no cancellation is caught.
    return std::nullopt;
  }
}

boost::asio::awaitable<RiskDecision> evaluate_proposed_order(ProposedOrder order) {
  mt5::MT5Client& client = *order.client;

  const auto account = client.account_info();
  // Only their number is judged: counted where they are, not copied out.
  const std::size_t open_positions = client.positions_total();

  // A window beyond int minutes is as good as forever; clamping keeps it from
  // wrapping into a short one.
  const int window = static_cast<int>(
      std::clamp<std::int64_t>(order.settings.risk.news_blackout_minutes,
                               std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  // Two statements rather than one conditional expression: g++ 12 miscompiles
  // co_await inside the conditional operator.
  Json verdict;
  if (order.news)
    verdict = co_await order.news(order.symbol, window);
  else
    verdict = co_await analysis::calendar.check_blackout(order.symbol, window);

  const auto meta = symbol_risk_meta(client, order.symbol);
  const auto price = live_price(client, order.symbol);

  OrderInputs inputs{
      .symbol = order.symbol,
      .volume = order.volume,
      .side = order.side,
      .sl = order.sl,
      .tp = order.tp,
      .account = account ? mt5::snapshot_dict(*account) : Json(),
      .open_position_count = static_cast<std::int64_t>(open_positions),
      .news_safe = safe_to_trade(verdict),
      .price = price,
  };
  if (meta) {
    inputs.tick_value = meta->tick_value;
    inputs.tick_size = meta->tick_size;
    inputs.point = meta->point;
    inputs.spread = meta->spread;
  }
  co_return order.risk.evaluate_order(order.settings, inputs);
}

}  // namespace selvarin::risk
