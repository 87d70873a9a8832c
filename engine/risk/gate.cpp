#include "engine/risk/gate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/analysis/calendar.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::risk {

namespace {

using pyfmt::member;

// float(acc.get(key) or 0).
double float_of(const Json& map, const char* key) {
  const Json& v = member(map, key);
  if (!pyfmt::truthy(v)) return 0.0;
  if (v.is_boolean()) return 1.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto parsed = analysis::parse_python_float(v.get_ref<const std::string&>())) return *parsed;
  }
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
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) {
      // Out-of-range values name no trade mode this gate acts on.
      if (std::fabs(d) >= 9.0e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(std::trunc(d));
    }
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
      s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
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
  return v.has_value() && *v != 0.0;
}

double lot_limit(const AppSettings& settings, const std::string& symbol) {
  const auto& overrides = settings.symbol_overrides;
  if (const auto it = overrides.find(symbol); it != overrides.end() && it->second.max_lot) {
    return *it->second.max_lot;
  }
  return settings.risk.max_lot;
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
  if (tick_size && *tick_size > 0.0) return distance / *tick_size * *tick_value * volume;
  if (point && *point > 0.0) return distance / *point * *tick_value * volume;
  return std::nullopt;
}

void RiskGate::reset_kill_switch() {
  kill_switch = false;
  blocked_until_manual_reset = false;
  last_reason_.clear();
}

void RiskGate::engage_kill_switch(std::string_view reason) {
  kill_switch = true;
  blocked_until_manual_reset = true;
  last_reason_ = std::string(reason);
}

Json RiskGate::snapshot() const {
  Json out = Json::object();
  out["kill_switch"] = kill_switch;
  out["blocked_until_manual_reset"] = blocked_until_manual_reset;
  out["day_start_equity"] = day_start_equity ? Json(*day_start_equity) : Json();
  out["day_key"] = day_key ? Json(*day_key) : Json();
  out["last_reason"] = last_reason_;
  return out;
}

void RiskGate::restore(const Json& payload) {
  if (!payload.is_object() || payload.empty()) return;
  kill_switch = pyfmt::truthy(member(payload, "kill_switch"));
  blocked_until_manual_reset = pyfmt::truthy(member(payload, "blocked_until_manual_reset"));

  const Json& equity = member(payload, "day_start_equity");
  if (equity.is_number()) {
    day_start_equity = equity.get<double>();
  } else if (equity.is_boolean()) {
    day_start_equity = equity.get<bool>() ? 1.0 : 0.0;
  } else if (equity.is_string()) {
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
  std::string key = pyfmt::date_isoformat(clock_->now());
  if (day_key != key) {
    day_key = std::move(key);
    day_start_equity = equity;
  }
}

RiskDecision RiskGate::evaluate_order(const AppSettings& settings, const OrderInputs& order) {
  const RiskLimits& limits = settings.risk;
  RiskDecision decision;
  auto& reasons = decision.reasons;

  if (kill_switch || blocked_until_manual_reset) reasons.emplace_back("Kill switch engaged");

  const auto& allowed = settings.allowed_symbols;
  if (std::find(allowed.begin(), allowed.end(), order.symbol) == allowed.end()) {
    reasons.push_back(order.symbol + " is not in allowed markets");
  }

  // Written as "not positive" so that a NaN volume is refused too.
  const double limit = lot_limit(settings, order.symbol);
  if (!(order.volume > 0.0)) reasons.emplace_back("Volume must be positive");
  if (order.volume > limit) {
    reasons.push_back("Volume " + repr(order.volume) + " exceeds max lot " + repr(limit));
  }

  const std::int64_t open_count = order.open_position_count;
  if (open_count >= limits.max_open_positions) {
    reasons.push_back("Open positions " + std::to_string(open_count) + " at max " +
                      std::to_string(limits.max_open_positions));
  }

  if (limits.require_stop_loss && !present_nonzero(order.sl)) {
    reasons.emplace_back("Stop loss required");
  }

  if (!order.news_safe) reasons.emplace_back("High-impact news blackout active");

  {
    std::string side = order.side;
    for (char& c : side)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (side != "buy" && side != "sell" && side != "long" && side != "short") {
      reasons.push_back("Invalid side: " + order.side);
    }
  }

  if (pyfmt::truthy(order.account) && order.account.is_object()) {
    const Json& account = order.account;
    if (int_of(account, "trade_mode") == ACCOUNT_TRADE_MODE_REAL) {
      if (!settings.live_trading_acknowledged) {
        reasons.emplace_back(
            "Live MT5 account blocked \u2014 complete live-trading acknowledgement during "
            "onboarding or Settings");
      } else if (!settings.allow_live_trading) {
        reasons.emplace_back(
            "Live MT5 account blocked \u2014 enable allow_live_trading in Settings after "
            "acknowledging risk");
      }
    }

    const double equity = float_of(account, "equity");
    _ensure_day(equity);

    if (day_start_equity && *day_start_equity > 0.0) {
      const double loss_pct = (*day_start_equity - equity) / *day_start_equity * 100.0;
      if (loss_pct >= limits.max_daily_loss_pct) {
        reasons.push_back("Daily loss " + two_decimals(loss_pct) + "% hit limit " +
                          repr(limits.max_daily_loss_pct) + "%");
        engage_kill_switch("daily_loss");
      }
    }

    if (present_nonzero(order.price) && present_nonzero(order.sl) && equity > 0.0) {
      const auto money = estimate_order_risk_money(order.volume, *order.price, *order.sl,
                                                   order.tick_value, order.tick_size, order.point);
      if (!money) {
        reasons.emplace_back(
            "Unable to estimate monetary risk \u2014 symbol tick value unavailable");
      } else if (*money > 0.0) {
        const double risk_pct = *money / equity * 100.0;
        if (risk_pct > limits.max_risk_per_trade_pct) {
          reasons.push_back("Estimated risk " + two_decimals(risk_pct) + "% exceeds max " +
                            repr(limits.max_risk_per_trade_pct) + "% per trade");
        }
      }
    }
  }

  if (present_nonzero(order.price) && present_nonzero(order.sl) && present_nonzero(order.tp) &&
      limits.min_risk_reward > 0.0) {
    const double risk = std::fabs(*order.price - *order.sl);
    const double reward = std::fabs(*order.tp - *order.price);
    if (risk > 0.0) {
      const double ratio = reward / risk;
      if (ratio < limits.min_risk_reward) {
        reasons.push_back("Risk/reward " + two_decimals(ratio) + " below minimum " +
                          repr(limits.min_risk_reward));
      }
    }
  }

  if (limits.max_spread_points && order.spread && *order.spread > *limits.max_spread_points) {
    reasons.push_back("Spread " + std::to_string(*order.spread) + " exceeds max " +
                      std::to_string(*limits.max_spread_points) + " points");
  }

  decision.allowed = reasons.empty();
  return decision;
}

ExecutionOutcome RiskGate::wrap_execution(const RiskDecision& decision,
                                          const std::function<mt5::OrderResult()>& execute) const {
  ExecutionOutcome outcome;
  outcome.risk = decision;
  if (!decision.allowed) {
    outcome.ok = false;
    outcome.blocked = true;
    return outcome;
  }
  outcome.result = execute();
  outcome.ok = outcome.result->ok;
  outcome.blocked = false;
  return outcome;
}

}  // namespace selvarin::risk
