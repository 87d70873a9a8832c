/*
 * Checks AppSettings and its nested records. from_json validates a JSON document and reports every
 * problem at once as a validate::ValidationError listing type, location path and message, and
 * to_json and dump_settings write the stored document. The tests pin the exact compact text of the
 * defaults, the full error list for bad input in field order, and the boundary values the numeric
 * rules allow. They also cover model-name resolution on reading and a round trip that keeps
 * override order and float formatting.
 */
#include "engine/core/settings.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "platform/validate/schema.hpp"

namespace selvarin {
namespace {

using Json = nlohmann::ordered_json;

// The exact compact text dump_settings must produce for default settings: no spaces, fields in
// declaration order, floats written with '.0' and unset optional values as null.
constexpr const char* kDefaultDocument =
    R"({"onboarded":false,"approval_mode":"confirm","allowed_symbols":[],"symbol_overrides":{},)"
    R"("risk":{"max_lot":1.0,"max_open_positions":5,"max_daily_loss_pct":3.0,)"
    R"("max_risk_per_trade_pct":1.0,"news_blackout_minutes":30,"require_stop_loss":true,)"
    R"("min_risk_reward":1.5,"max_spread_points":null},"mt5_login":null,"mt5_server":"",)"
    R"("mt5_path":"","openai_model":"gpt-4.1","loop_interval_seconds":180,)"
    R"("live_trading_acknowledged":false,"allow_live_trading":false,"active_strategy_id":null,)"
    R"("custom_strategies":[]})";

// Turns the errors of a failed from_json into a JSON array of type/loc/msg objects in report
// order, or an empty array if the data was accepted, so a test compares whole lists with one
// EXPECT_EQ.
Json errors_of(const Json& data) {
  try {
    AppSettings::from_json(data);
  } catch (const validate::ValidationError& e) {
    Json out = Json::array();
    for (const auto& item : e.errors())
      out.push_back(Json{{"type", item.type}, {"loc", item.loc}, {"msg", item.msg}});
    return out;
  }
  return Json::array();
}

// A strategy entry holding all four required text fields; builtin is left out so its default can
// be checked.
Json strategy(std::string id) {
  return Json{{"id", id}, {"name", "N"}, {"description", "D"}, {"rules", "R"}};
}

TEST(SettingsDefaults, StoredDocumentOfTheDefaultsByteForByte) {
  EXPECT_EQ(dump_settings(AppSettings{}), kDefaultDocument);
}

TEST(SettingsDefaults, EmptyObjectReadsAsTheDefaults) {
  EXPECT_EQ(AppSettings::from_json(Json::object()), AppSettings{});
  EXPECT_EQ(RuntimeSecrets::from_json(Json::object()), RuntimeSecrets{});
}

TEST(SettingsDefaults, DefaultsAreNotValidated) {
  // A record built without data is not run through the rules: assigning a value the
  // rules would refuse also goes through.
  AppSettings s;
  EXPECT_EQ(s.openai_model, "gpt-4.1");
  s.openai_model = "gpt-4o-2024-08-06";
  s.risk.max_lot = 0;
  EXPECT_EQ(s.openai_model, "gpt-4o-2024-08-06");
  // to_json writes the model name as stored, without resolving the dated snapshot to its base id.
  EXPECT_EQ(s.to_json()["openai_model"], "gpt-4o-2024-08-06");
}

struct FailureCase {
  const char* name;
  Json data;
  Json errors;  // the whole list, in order
};

// Type checks are strict: text, a bool or null is refused where a number, string or boolean is
// expected. A number with a fractional part is refused for an integer, and NaN or infinity for any
// number. Array positions appear in loc as integers and map keys by name. With several faults,
// errors follow the record's field order rather than the document's key order (approval_mode,
// allowed_symbols, risk, custom_strategies).
TEST(SettingsValidation, FailuresNameTheFieldPathMessageAndType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto err = [](const char* type, Json loc, const char* msg) {
    return Json{{"type", type}, {"loc", std::move(loc)}, {"msg", msg}};
  };
  const char* const positive = "Value error, must be positive";
  const char* const non_negative = "Value error, must be >= 0";
  const FailureCase cases[] = {
      {"max_lot zero",
       {{"risk", {{"max_lot", 0}}}},
       {err("value_error", {"risk", "max_lot"}, positive)}},
      {"loss pct negative",
       {{"risk", {{"max_daily_loss_pct", -0.5}}}},
       {err("value_error", {"risk", "max_daily_loss_pct"}, positive)}},
      {"risk per trade zero",
       {{"risk", {{"max_risk_per_trade_pct", 0.0}}}},
       {err("value_error", {"risk", "max_risk_per_trade_pct"}, positive)}},
      {"min rr zero",
       {{"risk", {{"min_risk_reward", 0}}}},
       {err("value_error", {"risk", "min_risk_reward"}, positive)}},
      {"blackout -1",
       {{"risk", {{"news_blackout_minutes", -1}}}},
       {err("value_error", {"risk", "news_blackout_minutes"}, non_negative)}},
      {"open positions -1",
       {{"risk", {{"max_open_positions", -1}}}},
       {err("value_error", {"risk", "max_open_positions"}, non_negative)}},
      {"text for an int",
       {{"loop_interval_seconds", "180"}},
       {err("int_type", {"loop_interval_seconds"}, "Input should be a valid integer")}},
      {"fraction for an int",
       {{"mt5_login", 1.5}},
       {err("int_from_float", {"mt5_login"},
            "Input should be a valid integer, got a number with a fractional part")}},
      {"bool for an int",
       {{"risk", {{"max_open_positions", true}}}},
       {err("int_type", {"risk", "max_open_positions"}, "Input should be a valid integer")}},
      {"null for a text",
       {{"mt5_server", nullptr}},
       {err("string_type", {"mt5_server"}, "Input should be a valid string")}},
      {"null for a bool",
       {{"onboarded", nullptr}},
       {err("bool_type", {"onboarded"}, "Input should be a valid boolean")}},
      {"null for the model",
       {{"openai_model", nullptr}},
       {err("string_type", {"openai_model"}, "Input should be a valid string")}},
      {"unknown approval mode",
       {{"approval_mode", "manual"}},
       {err("literal_error", {"approval_mode"}, "Input should be 'autonomous' or 'confirm'")}},
      {"strategy without rules",
       {{"custom_strategies", {{{"id", "a"}, {"name", "A"}, {"description", "D"}}}}},
       {err("missing", {"custom_strategies", 0, "rules"}, "Field required")}},
      {"override lot as text",
       {{"symbol_overrides", {{"EURUSD", {{"max_lot", "big"}}}}}},
       {err("float_type", {"symbol_overrides", "EURUSD", "max_lot"},
            "Input should be a valid number")}},
      {"NaN given as a double",
       {{"risk", {{"max_lot", nan}}}},
       {err("finite_number", {"risk", "max_lot"}, "Input should be a finite number")}},
      {"inf given as a double",
       {{"symbol_overrides", {{"X", {{"max_lot", inf}}}}}},
       {err("finite_number", {"symbol_overrides", "X", "max_lot"},
            "Input should be a finite number")}},
      {"not an object",
       Json::array({1}),
       {err("model_type", Json::array(),
            "Input should be a valid dictionary or object to extract fields from")}},
      {"risk not an object",
       {{"risk", 5}},
       {err("model_type", {"risk"},
            "Input should be a valid dictionary or object to extract fields from")}},
      {"several at once, in field order",
       Json::parse(R"({"custom_strategies": [{"id":"a","name":"A","description":"D","rules":"R"},
                                              {"name": 1}],
                       "risk": {"min_risk_reward": 0, "max_lot": -1},
                       "approval_mode": null,
                       "allowed_symbols": "EURUSD"})"),
       {err("literal_error", {"approval_mode"}, "Input should be 'autonomous' or 'confirm'"),
        err("list_type", {"allowed_symbols"}, "Input should be a valid list"),
        err("value_error", {"risk", "max_lot"}, positive),
        err("value_error", {"risk", "min_risk_reward"}, positive),
        err("missing", {"custom_strategies", 1, "id"}, "Field required"),
        err("string_type", {"custom_strategies", 1, "name"}, "Input should be a valid string"),
        err("missing", {"custom_strategies", 1, "description"}, "Field required"),
        err("missing", {"custom_strategies", 1, "rules"}, "Field required")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errors_of(c.data), c.errors);
  }
}

// Zero passes for the non-negative counts and 0.01 for max_lot, and max_spread_points has no sign
// rule (-5 passes). A whole float 12345678.0 becomes the integer login, and active_strategy_id
// need not name an existing strategy.
TEST(SettingsValidation, BoundaryValuesPass) {
  const AppSettings s = AppSettings::from_json(Json::parse(R"({
    "risk": {"max_open_positions": 0, "news_blackout_minutes": 0, "max_lot": 0.01,
             "max_spread_points": -5},
    "mt5_login": 12345678.0, "approval_mode": "autonomous", "active_strategy_id": "nowhere"})"));
  EXPECT_EQ(s.risk.max_open_positions, 0);
  EXPECT_EQ(s.risk.news_blackout_minutes, 0);
  EXPECT_EQ(s.risk.max_spread_points, -5);
  EXPECT_EQ(s.mt5_login, 12345678);
  EXPECT_EQ(s.approval_mode, ApprovalMode::autonomous);
  EXPECT_EQ(s.active_strategy_id, "nowhere");
}

// Reading resolves the model name: empty gives the default, a dated snapshot is cut to its base
// id, and a fine-tuned name is kept unchanged.
TEST(SettingsValidation, ModelNameIsResolvedWhenRead) {
  EXPECT_EQ(AppSettings::from_json({{"openai_model", ""}}).openai_model, "gpt-4.1");
  EXPECT_EQ(AppSettings::from_json({{"openai_model", "gpt-4o-2024-08-06"}}).openai_model, "gpt-4o");
  EXPECT_EQ(AppSettings::from_json({{"openai_model", "ft:gpt-4o:Acme::x1"}}).openai_model,
            "ft:gpt-4o:Acme::x1");
}

// builtin defaults to false when absent, and a missing name, description or rules makes from_json
// throw.
TEST(SettingsValidation, StrategyRequiredFieldsAndBuiltinDefault) {
  const auto d = StrategyDefinition::from_json(strategy("trend"));
  EXPECT_FALSE(d.builtin);
  EXPECT_EQ(d.id, "trend");
  EXPECT_THROW(StrategyDefinition::from_json({{"id", "a"}}), validate::ValidationError);
}

// Sets every field to a non-default value, including non-ASCII text and a newline in a strategy.
// The read-back record and its re-dumped text must both equal the originals.
TEST(SettingsDocument, StoredDocumentRoundTrips) {
  AppSettings s;
  s.onboarded = true;
  s.approval_mode = ApprovalMode::autonomous;
  s.allowed_symbols = {"EURUSD", "XAUUSD"};
  // XAUUSD is inserted first, and the check below expects it first in the text, so the map keeps
  // insertion order, not key order.
  s.symbol_overrides["XAUUSD"] = SymbolOverride{0.5, "M15"};
  // A default SymbolOverride writes max_lot as null and the timeframe as H1.
  s.symbol_overrides["EURUSD"] = SymbolOverride{};
  s.risk.max_lot = 2.0;
  s.risk.max_spread_points = 30;
  s.mt5_login = 5012345;
  s.mt5_server = "Broker-Demo";
  s.mt5_path = "C:\\Program Files\\MT5\\terminal64.exe";
  s.openai_model = "gpt-5-mini";
  s.loop_interval_seconds = 60;
  s.live_trading_acknowledged = true;
  s.active_strategy_id = "mine";
  s.custom_strategies = {StrategyDefinition{"mine", "Mine", "Désc", "Rules\nline 2", false}};

  const std::string text = dump_settings(s);
  const AppSettings back = AppSettings::from_json(Json::parse(text));
  EXPECT_EQ(back, s);
  EXPECT_EQ(dump_settings(back), text);
  // The user's override order survives, and whole numbers of the number type stay floats.
  EXPECT_NE(text.find(R"("symbol_overrides":{"XAUUSD":{"max_lot":0.5,"default_timeframe":"M15"},)"
                      R"("EURUSD":{"max_lot":null,"default_timeframe":"H1"}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("max_lot":2.0,)"), std::string::npos);
}

// Unknown keys at both levels are dropped and missing fields (a whole list and one risk value)
// take their defaults, so re-dumping gives exactly the default document.
TEST(SettingsDocument, ExtraKeysVanishAndMissingFieldsTakeDefaults) {
  Json stored = Json::parse(kDefaultDocument);
  stored.erase("custom_strategies");
  stored["risk"].erase("min_risk_reward");
  stored["use_mock_mt5"] = true;
  stored["risk"]["legacy"] = 1;
  EXPECT_EQ(dump_settings(AppSettings::from_json(stored)), kDefaultDocument);
}

// Integer JSON is accepted for number fields and written back as float text: 3 becomes 3.0.
TEST(SettingsDocument, WholeNumbersAreAcceptedForNumberFields) {
  const auto r = RiskLimits::from_json({{"max_lot", 2}, {"min_risk_reward", 3}});
  EXPECT_EQ(r.max_lot, 2.0);
  EXPECT_EQ(r.to_json()["min_risk_reward"].dump(), "3.0");
}

// to_string and parse_approval_mode invert each other for both modes, and parsing is
// case-sensitive, so 'Confirm' gives nullopt.
TEST(ApprovalModeText, NamesBothWays) {
  for (auto mode : {ApprovalMode::autonomous, ApprovalMode::confirm})
    EXPECT_EQ(parse_approval_mode(to_string(mode)), mode);
  EXPECT_EQ(parse_approval_mode("Confirm"), std::nullopt);
}

}  // namespace
}  // namespace selvarin
