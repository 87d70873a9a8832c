/*
 * Defines the validation table behind each settings record and routes every from_json and to_json
 * through it. Each schema() builds its table once, in a function-local static, listing the fields
 * in the order to_json writes them and attaching checks (positive, positive_int), required flags
 * or a transform. from_json hands the data to validate::parse with that table, and to_json hands
 * the record to validate::dump. dump_settings turns that JSON into compact text.
 */
#include "engine/core/settings.hpp"

#include "platform/pyfmt/pyfmt.hpp"
#include "platform/validate/schema.hpp"

namespace selvarin {

using Json = nlohmann::ordered_json;

// Anything other than autonomous prints as "confirm"; with two enumerators, that is exactly
// confirm.
std::string_view to_string(ApprovalMode mode) {
  return mode == ApprovalMode::autonomous ? "autonomous" : "confirm";
}

// An exact, case-sensitive match against the LiteralTraits names, so "Confirm" or " confirm" gives
// nullopt.
std::optional<ApprovalMode> parse_approval_mode(std::string_view text) {
  for (const auto& [name, value] : validate::LiteralTraits<ApprovalMode>::values)
    if (name == text) return value;
  return std::nullopt;
}

// Zero fails: 0.0 gives "must be positive" while 0.01 passes. NaN also fails, because NaN > 0 is
// false.
std::optional<std::string> positive(const double& value) {
  if (value > 0) return std::nullopt;
  return "must be positive";
}

// Unlike positive, zero passes here: 0 open positions or 0 blackout minutes is allowed, while -1
// gives "must be >= 0".
std::optional<std::string> positive_int(const std::int64_t& value) {
  if (value >= 0) return std::nullopt;
  return "must be >= 0";
}

// resolve_api_model never fails, so openai_model always ends up as a known id, an ft: name or the
// default. For example, "gpt4.1" matches its alias and becomes "gpt-4.1".
std::string resolve_model(std::string name) {
  return resolve_api_model(name);
}

const validate::Schema<RiskLimits>& RiskLimits::schema() {
  using R = RiskLimits;
  // Built once on first call, and this order is the stored key order. require_stop_loss and
  // max_spread_points carry no range check.
  static const auto s =
      validate::Schema<R>()
          .field("max_lot", &R::max_lot, {.checks = {positive}})
          .field("max_open_positions", &R::max_open_positions, {.checks = {positive_int}})
          .field("max_daily_loss_pct", &R::max_daily_loss_pct, {.checks = {positive}})
          .field("max_risk_per_trade_pct", &R::max_risk_per_trade_pct, {.checks = {positive}})
          .field("news_blackout_minutes", &R::news_blackout_minutes, {.checks = {positive_int}})
          .field("require_stop_loss", &R::require_stop_loss)
          .field("min_risk_reward", &R::min_risk_reward, {.checks = {positive}})
          .field("max_spread_points", &R::max_spread_points);
  return s;
}

const validate::Schema<SymbolOverride>& SymbolOverride::schema() {
  using R = SymbolOverride;
  // Unlike RiskLimits.max_lot, this max_lot has no positive check.
  static const auto s = validate::Schema<R>()
                            .field("max_lot", &R::max_lot)
                            .field("default_timeframe", &R::default_timeframe);
  return s;
}

const validate::Schema<StrategyDefinition>& StrategyDefinition::schema() {
  using R = StrategyDefinition;
  // The four text fields are required; builtin is optional.
  static const auto s = validate::Schema<R>()
                            .field("id", &R::id, {.required = true})
                            .field("name", &R::name, {.required = true})
                            .field("description", &R::description, {.required = true})
                            .field("rules", &R::rules, {.required = true})
                            .field("builtin", &R::builtin);
  return s;
}

const validate::Schema<AppSettings>& AppSettings::schema() {
  using R = AppSettings;
  // openai_model is the one transformed field, so the name a document holds is replaced by its
  // resolved id during parsing. loop_interval_seconds carries no range check.
  static const auto s = validate::Schema<R>()
                            .field("onboarded", &R::onboarded)
                            .field("approval_mode", &R::approval_mode)
                            .field("allowed_symbols", &R::allowed_symbols)
                            .field("symbol_overrides", &R::symbol_overrides)
                            .field("risk", &R::risk)
                            .field("mt5_login", &R::mt5_login)
                            .field("mt5_server", &R::mt5_server)
                            .field("mt5_path", &R::mt5_path)
                            .field("openai_model", &R::openai_model, {.transform = resolve_model})
                            .field("loop_interval_seconds", &R::loop_interval_seconds)
                            .field("live_trading_acknowledged", &R::live_trading_acknowledged)
                            .field("allow_live_trading", &R::allow_live_trading)
                            .field("active_strategy_id", &R::active_strategy_id)
                            .field("custom_strategies", &R::custom_strategies);
  return s;
}

const validate::Schema<RuntimeSecrets>& RuntimeSecrets::schema() {
  using R = RuntimeSecrets;
  // No field carries a check, a required flag or a transform.
  static const auto s = validate::Schema<R>()
                            .field("openai_api_key", &R::openai_api_key)
                            .field("mt5_password", &R::mt5_password)
                            .field("auth_token", &R::auth_token);
  return s;
}

RiskLimits RiskLimits::from_json(const Json& data) {
  return validate::parse<RiskLimits>(data);
}
Json RiskLimits::to_json() const {
  return validate::dump(*this);
}

SymbolOverride SymbolOverride::from_json(const Json& data) {
  return validate::parse<SymbolOverride>(data);
}
Json SymbolOverride::to_json() const {
  return validate::dump(*this);
}

StrategyDefinition StrategyDefinition::from_json(const Json& data) {
  return validate::parse<StrategyDefinition>(data);
}
Json StrategyDefinition::to_json() const {
  return validate::dump(*this);
}

AppSettings AppSettings::from_json(const Json& data) {
  return validate::parse<AppSettings>(data);
}
Json AppSettings::to_json() const {
  return validate::dump(*this);
}

RuntimeSecrets RuntimeSecrets::from_json(const Json& data) {
  return validate::parse<RuntimeSecrets>(data);
}
Json RuntimeSecrets::to_json() const {
  return validate::dump(*this);
}

// The stored text is the full to_json form, so every field is written, defaults included.
std::string dump_settings(const AppSettings& settings) {
  return pyfmt::dumps_compact(settings.to_json());
}

}  // namespace selvarin
