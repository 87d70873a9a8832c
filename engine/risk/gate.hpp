// The risk gate: the one place where a proposed market order is judged against
// the user's risk limits and the account's state, and where the kill switch
// lives.
//
// `evaluate_order` runs every rule and keeps every reason, in rule order, so the
// agent and the user see all that is wrong at once; the kill switch comes first
// but does not cut the list short. The gate tracks the equity at the first
// evaluation of each UTC day for the daily-loss limit and engages the kill switch
// itself when that limit is hit. `wrap_execution` is the only road from a
// decision to the terminal: a refused order never reaches it.
//
// The gate never writes its state; callers merge `snapshot` into the
// runtime-state record after each order attempt and kill-switch change, and
// start-up `restore`s it from there (engine/risk/runtime_state.hpp). There is no
// switch, in code or configuration, that bypasses the gate.
//
// One instance, `risk_gate`, serves the whole engine; it is used only from the
// engine's one event loop, so it has no lock.
//
// A refusal reaches callers in one of two wire shapes, each built in one place:
// an order's is `ExecutionOutcome::to_dict` ({ok, blocked, risk}), a change of
// an open position's is `blocked_change` ({ok, blocked, reasons}).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/settings.hpp"
#include "engine/mt5/records.hpp"
#include "platform/async/clock.hpp"

namespace selvarin::risk {

using Json = nlohmann::ordered_json;

// The account `trade_mode` of a real-money account; demo (0) and contest (1)
// accounts are not acted on.
inline constexpr std::int64_t ACCOUNT_TRADE_MODE_REAL = 2;

// The reason every refusal of the kill switch gives.
inline constexpr std::string_view KILL_SWITCH_ENGAGED = "Kill switch engaged";

// The answer of `evaluate_order`: `allowed` exactly when there are no reasons.
struct RiskDecision {
  bool allowed = true;
  std::vector<std::string> reasons = {};
  std::vector<std::string> warnings = {};  // always empty

  // {allowed, reasons, warnings}: what the agent's risk tool returns.
  Json to_dict() const;
};

// The answer of `wrap_execution`. `result` is set only when the order was sent.
struct ExecutionOutcome {
  bool ok = false;
  bool blocked = true;
  RiskDecision risk = {};
  std::optional<mt5::OrderResult> result = {};

  // {ok, blocked, risk} when blocked, with `result` (the OrderResult's
  // snapshot_dict) when the order was sent.
  Json to_dict() const;
};

// What an order is judged on. Absent optional values skip the rules that need
// them (see `evaluate_order`).
struct OrderInputs {
  std::string symbol = {};
  double volume = 0.0;
  std::string side = {};
  std::optional<double> sl = {};
  std::optional<double> tp = {};
  // snapshot_dict of the AccountSnapshot, or null when the terminal gave none.
  Json account = nullptr;
  // How many positions the account has open, whatever their symbol.
  std::int64_t open_position_count = 0;
  bool news_safe = false;
  std::optional<double> price = {};
  std::optional<double> tick_value = {};
  std::optional<double> tick_size = {};
  std::optional<double> point = {};
  std::optional<std::int64_t> spread = {};
};

class RiskGate {
 public:
  // The clock decides the UTC day of the daily-loss record.
  explicit RiskGate(async::Clock& clock = async::system_clock());

  // Equity at the first account-carrying evaluation of `day_key`'s UTC day.
  std::optional<double> day_start_equity;
  // That day as "YYYY-MM-DD".
  std::optional<std::string> day_key;

  // Trading stopped by the user or by the daily-loss limit, until a manual reset.
  bool kill_switch_engaged() const { return kill_switch_engaged_; }

  // Money at risk between `price` and `sl` for `volume` lots, from the tick value
  // per tick size or, failing that, per point; null when it cannot be estimated
  // (no distance, no volume, or no positive tick value).
  static std::optional<double> estimate_order_risk_money(
      double volume, double price, double sl, std::optional<double> tick_value = std::nullopt,
      std::optional<double> tick_size = std::nullopt, std::optional<double> point = std::nullopt);

  // Clears the switch and the reason; the day record stays.
  void reset_kill_switch();
  // "manual" from the kill-switch route, "daily_loss" from `evaluate_order`.
  // Engaging again replaces the reason.
  void engage_kill_switch(std::string_view reason = "manual");

  // {kill_switch, blocked_until_manual_reset, day_start_equity, day_key,
  // last_reason}: the risk keys of the runtime-state record. The first two both
  // carry the one switch; the record has always held both.
  Json snapshot() const;
  // The state a snapshot recorded; null or an empty object changes nothing.
  // Absent keys take their initial values; either of the two switch keys set
  // engages the switch.
  void restore(const Json& payload);
  void restore(const std::optional<Json>& payload);

  // Starts a new day record when the clock's UTC date differs from `day_key`.
  void _ensure_day(double equity);

  // Judges the order. Every rule runs and adds its exact reason text when it
  // fails, in this order: kill switch, allowed market, positive volume, lot
  // limit, open positions, stop loss, news blackout, side; with an account,
  // live trading, daily loss and risk per trade; then risk/reward and spread.
  // May start a new day record and, at the daily-loss limit, engage the kill
  // switch ("daily_loss"); nothing is persisted here. Throws
  // std::invalid_argument only for an account map whose `equity` or
  // `trade_mode` is not a number.
  RiskDecision evaluate_order(const AppSettings& settings, const OrderInputs& order);

  // Calls `execute` once, and only when the decision allows the order and the
  // kill switch is still off (a decision made before it was engaged is blocked
  // with its reason). An error raised by `execute` passes to the caller
  // unchanged.
  ExecutionOutcome wrap_execution(const RiskDecision& decision,
                                  const std::function<mt5::OrderResult()>& execute) const;

  // The kill switch's refusal, or nothing while it is off: what a close or a
  // change of stops is refused with (only the switch stops those), and a manual
  // order before the terminal is asked for its inputs.
  std::optional<RiskDecision> kill_switch_refusal() const;

  // Why the kill switch was last engaged; empty after a reset.
  const std::string& last_reason() const { return last_reason_; }

 private:
  async::Clock* clock_;
  bool kill_switch_engaged_ = false;
  std::string last_reason_;
};

// {ok: false, blocked: true, reasons}: the refusal of a close or a change of
// stops.
Json blocked_change(const std::vector<std::string>& reasons);

// The engine's one risk gate, `risk` of AppState.
extern RiskGate risk_gate;

}  // namespace selvarin::risk
