/*
 * Judges a proposed market order and holds the kill switch and the daily equity record.
 * `evaluate_order` passes each rule function's answer through a local `check` lambda, which
 * appends every denial, so one call reports all failures, and `allowed` is set only after the last
 * rule. When the order carries an account map, its trade mode and equity are read with
 * Python-style coercion, `_ensure_day` records the day-start equity on the first evaluation of a
 * new clock date, and a daily-loss hit engages the kill switch. `wrap_execution` reads the switch
 * once more before calling the executor, and `snapshot` and `restore` carry the switch, its reason
 * and the day record in and out of a JSON map.
 */
#include "engine/risk/gate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/analysis/calendar.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::risk {

namespace {

using pyfmt::member;

// float(acc.get(key) or 0).
double float_of(const Json& map, const char* key) {
  const Json& v = member(map, key);
  // A falsy value gives 0.0, as `or 0` does; true passes this test and becomes 1.0 on the next
  // line.
  if (!pyfmt::truthy(v)) return 0.0;
  if (v.is_boolean()) return 1.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto parsed = analysis::parse_python_float(v.get_ref<const std::string&>())) return *parsed;
  }
  // Any other truthy value, such as a text `parse_python_float` rejects, ends here;
  // `evaluate_order` lets the exception out to its caller.
  throw std::invalid_argument(std::string("account ") + key + " is not a number");
}

// int(acc.get(key) or 0): floats truncate toward zero, texts must be whole numbers.
std::int64_t int_of(const Json& map, const char* key) {
  const Json& v = member(map, key);
  if (!pyfmt::truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // An unsigned value above the int64 maximum is clamped, so 2^63 reads as 9223372036854775807
    // rather than wrapping negative.
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) {
      // Out-of-range values name no trade mode this gate acts on.
      if (std::fabs(d) >= 9.0e18) return std::numeric_limits<std::int64_t>::min();
      // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and infinity skip this branch
      // and reach the throw.
      return static_cast<std::int64_t>(std::trunc(d));
    }
  }
  if (v.is_string()) {
    std::string_view s = text::ascii_strip(v.get_ref<const std::string&>());
    // `from_chars` accepts a leading minus but not a plus, so one plus is dropped: " +2 " strips
    // to "2". A text like "2.0" stops parsing at the dot and fails the full-length test.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // A number beyond int64 makes `from_chars` report out of range, so it throws instead of
    // saturating.
    if (!s.empty() && ec == std::errc{} && end == s.data() + s.size()) return out;
  }
  throw std::invalid_argument(std::string("account ") + key + " is not a number");
}

std::string repr(double x) {
  return pyfmt::float_repr(x);
}

std::string two_decimals(double x) {
  return pyfmt::fixed(x, 2);
}

bool present_nonzero(const std::optional<double>& v) {
  // Absent and 0.0 both mean not set, so a stop loss of 0.0 counts as none.
  return v.has_value() && *v != 0.0;
}

double lot_limit(const AppSettings& settings, const std::string& symbol) {
  const auto& overrides = settings.symbol_overrides;
  // A symbol override wins only when it sets `max_lot`; an override without one falls back to the
  // global limit.
  if (const auto it = overrides.find(symbol); it != overrides.end() && it->second.max_lot) {
    return *it->second.max_lot;
  }
  return settings.risk.max_lot;
}

// ---- the rules ---------------------------------------------------------------------
//
// One function per rule, in the order `evaluate_order` checks them. Each gives
// its denial's exact reason, or nothing when the order passes it.

using Denial = std::optional<std::string>;

Denial kill_switch_rule(bool engaged) {
  if (engaged) return std::string(KILL_SWITCH_ENGAGED);
  return std::nullopt;
}

Denial allowed_market_rule(const AppSettings& settings, const std::string& symbol) {
  const auto& allowed = settings.allowed_symbols;
  // The match is exact and case-sensitive.
  if (std::find(allowed.begin(), allowed.end(), symbol) == allowed.end()) {
    return symbol + " is not in allowed markets";
  }
  return std::nullopt;
}

Denial positive_volume_rule(double volume) {
  // Written as "not positive" so that a NaN volume is refused too.
  if (!(volume > 0.0)) return "Volume must be positive";
  return std::nullopt;
}

Denial lot_limit_rule(const AppSettings& settings, const OrderInputs& order) {
  const double limit = lot_limit(settings, order.symbol);
  // A volume equal to the limit passes.
  if (order.volume > limit) {
    return "Volume " + repr(order.volume) + " exceeds max lot " + repr(limit);
  }
  return std::nullopt;
}

Denial open_positions_rule(const RiskLimits& limits, std::int64_t open_count) {
  // The new order would add one, so with a maximum of 5, a count of 5 is already refused.
  if (open_count >= limits.max_open_positions) {
    return "Open positions " + std::to_string(open_count) + " at max " +
           std::to_string(limits.max_open_positions);
  }
  return std::nullopt;
}

Denial stop_loss_rule(const RiskLimits& limits, const std::optional<double>& sl) {
  if (limits.require_stop_loss && !present_nonzero(sl)) return "Stop loss required";
  return std::nullopt;
}

Denial news_rule(bool news_safe) {
  if (!news_safe) return "High-impact news blackout active";
  return std::nullopt;
}

Denial side_rule(const std::string& given) {
  const std::string side = text::ascii_lower(given);
  // The side is compared in lower case, but the reason quotes it as given.
  if (side != "buy" && side != "sell" && side != "long" && side != "short") {
    return "Invalid side: " + given;
  }
  return std::nullopt;
}

Denial live_account_rule(const AppSettings& settings, std::int64_t trade_mode) {
  if (trade_mode != ACCOUNT_TRADE_MODE_REAL) return std::nullopt;
  // The acknowledgement is checked before the allow flag, so an unacknowledged account gets only
  // the first reason.
  if (!settings.live_trading_acknowledged) {
    return "Live MT5 account blocked \u2014 complete live-trading acknowledgement during "
           "onboarding or Settings";
  }
  if (!settings.allow_live_trading) {
    return "Live MT5 account blocked \u2014 enable allow_live_trading in Settings after "
           "acknowledging risk";
  }
  return std::nullopt;
}

Denial daily_loss_rule(const RiskLimits& limits, const std::optional<double>& day_start_equity,
                       double equity) {
  // Without a positive day-start equity, NaN included, there is no base to measure loss against.
  if (!day_start_equity || !(*day_start_equity > 0.0)) return std::nullopt;
  // Start 10000 and equity 9700 give (300 / 10000) * 100 = 3.0; with a limit of 3 that is a hit,
  // since the test is >=. A gain gives a negative loss.
  const double loss_pct = (*day_start_equity - equity) / *day_start_equity * 100.0;
  if (loss_pct >= limits.max_daily_loss_pct) {
    return "Daily loss " + two_decimals(loss_pct) + "% hit limit " +
           repr(limits.max_daily_loss_pct) + "%";
  }
  return std::nullopt;
}

Denial risk_per_trade_rule(const RiskLimits& limits, const OrderInputs& order, double equity) {
  if (!present_nonzero(order.price) || !present_nonzero(order.sl) || !(equity > 0.0)) {
    return std::nullopt;
  }
  const auto money = RiskGate::estimate_order_risk_money(
      order.volume, *order.price, *order.sl, order.tick_value, order.tick_size, order.point);
  // An estimate that cannot be made is a denial, not a skip, once price, stop and equity are all
  // present.
  if (!money) return "Unable to estimate monetary risk \u2014 symbol tick value unavailable";
  if (!(*money > 0.0)) return std::nullopt;
  // Money 150 on equity 10000 gives 1.5; against a maximum of 1 the reason reads "Estimated risk
  // 1.50%".
  const double risk_pct = *money / equity * 100.0;
  if (risk_pct > limits.max_risk_per_trade_pct) {
    return "Estimated risk " + two_decimals(risk_pct) + "% exceeds max " +
           repr(limits.max_risk_per_trade_pct) + "% per trade";
  }
  return std::nullopt;
}

Denial risk_reward_rule(const RiskLimits& limits, const OrderInputs& order) {
  // Needs a price, a stop, a target and a positive minimum; any one missing or zero skips the
  // rule.
  if (!present_nonzero(order.price) || !present_nonzero(order.sl) || !present_nonzero(order.tp) ||
      !(limits.min_risk_reward > 0.0)) {
    return std::nullopt;
  }
  const double risk = std::fabs(*order.price - *order.sl);
  const double reward = std::fabs(*order.tp - *order.price);
  if (!(risk > 0.0)) return std::nullopt;
  // Price 1.1000, stop 1.0950 and target 1.1100 give risk 0.0050, reward 0.0100 and a ratio of
  // 2.0.
  const double ratio = reward / risk;
  if (ratio < limits.min_risk_reward) {
    return "Risk/reward " + two_decimals(ratio) + " below minimum " + repr(limits.min_risk_reward);
  }
  return std::nullopt;
}

Denial spread_rule(const RiskLimits& limits, const std::optional<std::int64_t>& spread) {
  // Skipped unless both the limit and the spread are known; a spread equal to the limit passes.
  if (limits.max_spread_points && spread && *spread > *limits.max_spread_points) {
    return "Spread " + std::to_string(*spread) + " exceeds max " +
           std::to_string(*limits.max_spread_points) + " points";
  }
  return std::nullopt;
}

}  // namespace

RiskGate risk_gate;

Json RiskDecision::to_dict() const {
  Json out = Json::object();
  out["allowed"] = allowed;
  out["reasons"] = reasons;
  out["warnings"] = warnings;
  return out;
}

Json ExecutionOutcome::to_dict() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["blocked"] = blocked;
  out["risk"] = risk.to_dict();
  // `result` is written only when the order was sent.
  if (result) out["result"] = mt5::snapshot_dict(*result);
  return out;
}

RiskGate::RiskGate(async::Clock& clock) : clock_(&clock) {}

std::optional<double> RiskGate::estimate_order_risk_money(double volume, double price, double sl,
                                                          std::optional<double> tick_value,
                                                          std::optional<double> tick_size,
                                                          std::optional<double> point) {
  const double distance = std::fabs(price - sl);
  if (distance <= 0.0 || volume <= 0.0) return std::nullopt;
  // A tick value of zero or below counts as unavailable: a negative one would
  // give a negative risk, which the per-trade rule would then skip silently.
  if (!tick_value || *tick_value <= 0.0) return std::nullopt;
  // Distance 0.0050, tick size 0.00001, tick value 1.0 and volume 0.1 give 500 ticks * 1.0 * 0.1 =
  // 50.
  if (tick_size && *tick_size > 0.0) return distance / *tick_size * *tick_value * volume;
  // Points are used only when the tick size is absent or not positive.
  if (point && *point > 0.0) return distance / *point * *tick_value * volume;
  return std::nullopt;
}

void RiskGate::reset_kill_switch() {
  kill_switch_engaged_ = false;
  last_reason_.clear();
}

void RiskGate::engage_kill_switch(std::string_view reason) {
  kill_switch_engaged_ = true;
  last_reason_ = std::string(reason);
}

Json RiskGate::snapshot() const {
  Json out = Json::object();
  out["kill_switch"] = kill_switch_engaged_;
  // Both keys carry the same flag; `restore` engages the switch if either is truthy.
  out["blocked_until_manual_reset"] = kill_switch_engaged_;
  out["day_start_equity"] = day_start_equity ? Json(*day_start_equity) : Json();
  out["day_key"] = day_key ? Json(*day_key) : Json();
  out["last_reason"] = last_reason_;
  return out;
}

void RiskGate::restore(const Json& payload) {
  // Past this guard every field is overwritten, so a key absent from a non-empty payload resets
  // its field.
  if (!payload.is_object() || payload.empty()) return;
  kill_switch_engaged_ = pyfmt::truthy(member(payload, "kill_switch")) ||
                         pyfmt::truthy(member(payload, "blocked_until_manual_reset"));

  const Json& equity = member(payload, "day_start_equity");
  if (equity.is_number()) {
    day_start_equity = equity.get<double>();
  } else if (equity.is_boolean()) {
    // A boolean equity becomes 1.0 or 0.0.
    day_start_equity = equity.get<bool>() ? 1.0 : 0.0;
  } else if (equity.is_string()) {
    // A text that does not parse leaves the record empty, just as null does.
    day_start_equity = analysis::parse_python_float(equity.get_ref<const std::string&>());
  } else {
    day_start_equity.reset();
  }

  // Only a text can equal a day key; anything else starts a new day record at
  // the next evaluation, as null does.
  const Json& key = member(payload, "day_key");
  day_key = key.is_string() ? std::optional<std::string>(key.get<std::string>()) : std::nullopt;

  const Json& reason = member(payload, "last_reason");
  if (reason.is_null())
    last_reason_.clear();
  else
    last_reason_ = reason.is_string() ? reason.get<std::string>() : pyfmt::str(reason);
}

void RiskGate::restore(const std::optional<Json>& payload) {
  if (payload) restore(*payload);
}

void RiskGate::_ensure_day(double equity) {
  // A restored key with today's date keeps the restored start equity; only a change of date
  // replaces it.
  std::string key = pyfmt::date_isoformat(clock_->now());
  if (day_key != key) {
    day_key = std::move(key);
    day_start_equity = equity;
  }
}

RiskDecision RiskGate::evaluate_order(const AppSettings& settings, const OrderInputs& order) {
  const RiskLimits& limits = settings.risk;
  RiskDecision decision;
  // Records the reason of a rule that fails; true when it failed.
  const auto check = [&decision](Denial denial) {
    if (!denial) return false;
    decision.reasons.push_back(std::move(*denial));
    return true;
  };

  // Only the daily-loss result is used; the other rules only add their reasons.
  check(kill_switch_rule(kill_switch_engaged_));
  check(allowed_market_rule(settings, order.symbol));
  check(positive_volume_rule(order.volume));
  check(lot_limit_rule(settings, order));
  check(open_positions_rule(limits, order.open_position_count));
  check(stop_loss_rule(limits, order.sl));
  check(news_rule(order.news_safe));
  check(side_rule(order.side));

  // A null or empty account map skips the live, daily-loss and per-trade rules entirely.
  if (pyfmt::truthy(order.account) && order.account.is_object()) {
    // The trade mode is read first: it is the field named when both are not numbers.
    check(live_account_rule(settings, int_of(order.account, "trade_mode")));
    const double equity = float_of(order.account, "equity");
    // Must run before the daily-loss rule: the first evaluation of a day records the current
    // equity, so it sees a loss of 0%.
    _ensure_day(equity);
    const bool daily_loss_hit = check(daily_loss_rule(limits, day_start_equity, equity));
    // The kill switch rule already ran, so this decision lists only the daily-loss reason; later
    // evaluations and `wrap_execution` are refused by the switch.
    if (daily_loss_hit) engage_kill_switch("daily_loss");
    check(risk_per_trade_rule(limits, order, equity));
  }

  check(risk_reward_rule(limits, order));
  check(spread_rule(limits, order.spread));

  decision.allowed = decision.reasons.empty();
  return decision;
}

ExecutionOutcome RiskGate::wrap_execution(const RiskDecision& decision,
                                          const std::function<mt5::OrderResult()>& execute) const {
  ExecutionOutcome outcome;
  outcome.risk = decision;
  // A refused decision returns before `execute` is ever called.
  if (!decision.allowed) {
    outcome.ok = false;
    outcome.blocked = true;
    return outcome;
  }
  // The decision may be older than the switch: its evaluation waited (for the
  // calendar) while the user engaged it. Read once more at the last moment.
  if (auto stopped = kill_switch_refusal()) {
    outcome.risk = std::move(*stopped);
    outcome.ok = false;
    outcome.blocked = true;
    return outcome;
  }
  // An exception from `execute` leaves this function with no outcome built.
  outcome.result = execute();
  outcome.ok = outcome.result->ok;
  outcome.blocked = false;
  return outcome;
}

std::optional<RiskDecision> RiskGate::kill_switch_refusal() const {
  if (Denial stopped = kill_switch_rule(kill_switch_engaged_)) {
    // The refusal carries just the one reason, with no warnings.
    return RiskDecision{.allowed = false, .reasons = {std::move(*stopped)}};
  }
  return std::nullopt;
}

Json blocked_change(const std::vector<std::string>& reasons) {
  Json out = Json::object();
  out["ok"] = false;
  out["blocked"] = true;
  out["reasons"] = reasons;
  return out;
}

}  // namespace selvarin::risk
