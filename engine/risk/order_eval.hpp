// Gathering what the risk gate judges a proposed market order on: the account,
// the number of open positions, the news-blackout verdict, the symbol's tick data and
// spread, and the current price.
//
// Used by the agent's risk and order tools and by the manual-order route before
// `wrap_execution`. The price judged is the close of the newest M1 bar, not the
// ask or bid the order later fills at; the spread enters only through the spread
// rule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/core/settings.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/gate.hpp"

namespace selvarin::risk {

// The symbol's data that the per-trade and spread rules need. Tick value, tick
// size and point are null where the terminal reports 0.
struct SymbolRiskMeta {
  std::optional<double> tick_value;
  std::optional<double> tick_size;
  std::optional<double> point;
  std::int64_t spread = 0;

  // {tick_value, tick_size, point, spread}
  Json to_dict() const;
};

// Null when the terminal cannot select the symbol. Errors of the terminal layer
// pass to the caller.
std::optional<SymbolRiskMeta> symbol_risk_meta(mt5::MT5Client& client, const std::string& symbol);

// The close of the newest of the symbol's last two M1 bars; null when there are
// no bars or reading them fails in any way.
std::optional<double> live_price(mt5::MT5Client& client, const std::string& symbol);

// The news verdict for a symbol and a window in minutes (a BlackoutVerdict map);
// only its `safe_to_trade` is read.
using BlackoutCheck =
    std::function<boost::asio::awaitable<Json>(std::string symbol, int blackout_minutes)>;

// The arguments of `evaluate_proposed_order`, meant to be written with
// designated initialisers as named arguments. `risk` is the gate; the risk
// limits are `risk` inside `settings`, which is copied so that a settings change
// during the calendar wait cannot tear the inputs of one decision.
struct ProposedOrder {
  RiskGate& risk;
  AppSettings settings = {};
  std::shared_ptr<mt5::MT5Client> client = {};
  std::string symbol = {};
  std::string side = {};
  double volume = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  // Where the news verdict comes from; empty asks the engine's calendar.
  BlackoutCheck news = {};
};

// In this order: the account, the number of open positions (whatever their
// symbol and whoever opened them), the news verdict for the settings' blackout
// window (the only wait), the symbol's risk data, the price; then the gate's
// decision.
// Errors of the terminal layer while reading the account, the positions or the
// symbol pass to the caller; a calendar that cannot be read gives a verdict that
// is not safe, so the order is refused.
boost::asio::awaitable<RiskDecision> evaluate_proposed_order(ProposedOrder order);

}  // namespace selvarin::risk
