// The user's persisted settings and the secrets held beside them in memory.
//
// Each record is a plain struct whose member initialisers are its defaults: a record
// built without data holds them unvalidated, and assigning a field checks nothing
// (routes that change one field rely on that). Building from data (`from_json`)
// validates everything and either gives a whole record or throws
// validate::ValidationError listing every offending field. `to_json` gives the
// stored form: every field in table order, nested records in full, null for absent
// values, numbers of the number type as doubles.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/model_names.hpp"
#include "platform/validate/error.hpp"
#include "platform/validate/ordered_map.hpp"

namespace selvarin::validate {
template <class T>
class Schema;
template <class E>
struct LiteralTraits;
}  // namespace selvarin::validate

namespace selvarin {

// In "confirm" every trade-executing agent tool waits for the user's approval.
enum class ApprovalMode { autonomous, confirm };

// "autonomous" or "confirm".
std::string_view to_string(ApprovalMode mode);
// The mode a text names, or nullopt.
std::optional<ApprovalMode> parse_approval_mode(std::string_view text);

struct RiskLimits {
  double max_lot = 1.0;
  std::int64_t max_open_positions = 5;
  double max_daily_loss_pct = 3.0;
  double max_risk_per_trade_pct = 1.0;
  std::int64_t news_blackout_minutes = 30;
  bool require_stop_loss = true;
  double min_risk_reward = 1.5;
  std::optional<std::int64_t> max_spread_points;  // nullopt: no limit

  static RiskLimits from_json(const nlohmann::ordered_json& data);
  nlohmann::ordered_json to_json() const;
  static const validate::Schema<RiskLimits>& schema();
  bool operator==(const RiskLimits&) const = default;
};

struct SymbolOverride {
  std::optional<double> max_lot;  // replaces the risk limit for this symbol when set
  std::string default_timeframe = "H1";

  static SymbolOverride from_json(const nlohmann::ordered_json& data);
  nlohmann::ordered_json to_json() const;
  static const validate::Schema<SymbolOverride>& schema();
  bool operator==(const SymbolOverride&) const = default;
};

struct StrategyDefinition {
  std::string id;  // required, as are name, description and rules
  std::string name;
  std::string description;
  std::string rules;
  bool builtin = false;

  static StrategyDefinition from_json(const nlohmann::ordered_json& data);
  nlohmann::ordered_json to_json() const;
  static const validate::Schema<StrategyDefinition>& schema();
  bool operator==(const StrategyDefinition&) const = default;
};

struct AppSettings {
  bool onboarded = false;
  ApprovalMode approval_mode = ApprovalMode::confirm;
  std::vector<std::string> allowed_symbols;
  validate::OrderedMap<SymbolOverride> symbol_overrides;
  RiskLimits risk;
  std::optional<std::int64_t> mt5_login;
  std::string mt5_server;
  std::string mt5_path;  // empty lets the terminal client find the terminal
  std::string openai_model = std::string(DEFAULT_API_MODEL);
  std::int64_t loop_interval_seconds = 180;
  bool live_trading_acknowledged = false;
  bool allow_live_trading = false;
  std::optional<std::string> active_strategy_id;  // nullopt: discretionary trading
  std::vector<StrategyDefinition> custom_strategies;

  static AppSettings from_json(const nlohmann::ordered_json& data);
  nlohmann::ordered_json to_json() const;
  static const validate::Schema<AppSettings>& schema();
  bool operator==(const AppSettings&) const = default;
};

// Held in memory only; the token is never stored anywhere. Its JSON form holds the
// secrets in the clear: it is for tests and hand-overs, never for a log or an answer.
struct RuntimeSecrets {
  std::string openai_api_key;
  std::string mt5_password;
  std::string auth_token;

  static RuntimeSecrets from_json(const nlohmann::ordered_json& data);
  nlohmann::ordered_json to_json() const;
  static const validate::Schema<RuntimeSecrets>& schema();
  bool operator==(const RuntimeSecrets&) const = default;
};

// The settings document as stored: compact JSON text, UTF-8, floats with a fraction.
std::string dump_settings(const AppSettings& settings);

// The field rules, for request models that carry the same fields.
std::optional<std::string> positive(const double& value);            // "must be positive"
std::optional<std::string> positive_int(const std::int64_t& value);  // "must be >= 0"
std::string resolve_model(std::string name);                         // never fails

}  // namespace selvarin

template <>
struct selvarin::validate::LiteralTraits<selvarin::ApprovalMode> {
  static constexpr std::array<std::pair<std::string_view, selvarin::ApprovalMode>, 2> values{{
      {"autonomous", selvarin::ApprovalMode::autonomous},
      {"confirm", selvarin::ApprovalMode::confirm},
  }};
};
