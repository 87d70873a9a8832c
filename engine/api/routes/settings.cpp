/*
 * Serves the settings API: reading and changing the app settings, listing models and strategies,
 * adding or deleting custom strategies, storing secrets, and completing onboarding. Each route's
 * body is parsed by the schema reader registered next to it. Every change builds a whole next
 * AppSettings or RuntimeSecrets from the shared `state` and passes it to commit_or_500, and
 * answers read `state` afterwards. GET keeps its serialised answer in a function-local static. The
 * answer is rebuilt when settings_changed clears it, or when the stored settings or the presence
 * of either secret no longer match it.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "engine/agent/models.hpp"
#include "engine/api/routes/route_support.hpp"
#include "engine/api/routes/routes.hpp"
#include "engine/core/model_names.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/reconcile.hpp"
#include "engine/state/state.hpp"
#include "engine/strategies/catalogue.hpp"
#include "platform/http/server_params.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::api {

namespace {

// Used by both update_settings and complete_onboarding when the approval mode is rejected, so the
// two routes give the same 400 text.
constexpr const char* APPROVAL_MODE_MESSAGE = "approval_mode must be autonomous or confirm";

// The fields the body names, read as `validate::Schema::read_update` reads them
// (null and an approval mode's text taken, judged here), beside which they are.
struct SettingsUpdateBody {
  // The fields as the schema read them; a named field's value is kept here even when it is null.
  http::Json values;
  // Which fields the body named, so a PUT touches only those and leaves every other stored field
  // alone.
  validate::Presence given;
};

// Collects every field error before throwing, so one ValidationError reports all problems at once
// instead of stopping at the first.
SettingsUpdateBody read_settings_update(const http::Json& json) {
  SettingsUpdateBody body;
  validate::Errors errors;
  body.values = AppSettings::schema().read_update(json, validate::Path{}, errors, body.given);
  if (!errors.empty()) throw validate::ValidationError(std::move(errors));
  return body;
}

// Both fields are optional, so a body may carry either secret, both or neither.
struct SecretsUpdate {
  std::optional<std::string> openai_api_key;
  std::optional<std::string> mt5_password;

  static const validate::Schema<SecretsUpdate>& schema() {
    using R = SecretsUpdate;
    static const auto s = validate::Schema<R>()
                              .field("openai_api_key", &R::openai_api_key)
                              .field("mt5_password", &R::mt5_password);
    return s;
  }
};

// The id is optional; when absent or empty, upsert_custom_strategy derives one from the name.
// Name, description and rules are required.
struct CustomStrategyPayload {
  std::optional<std::string> id;
  std::string name;
  std::string description;
  std::string rules;

  static const validate::Schema<CustomStrategyPayload>& schema() {
    using R = CustomStrategyPayload;
    static const auto s = validate::Schema<R>()
                              .field("id", &R::id)
                              .field("name", &R::name, {.required = true})
                              .field("description", &R::description, {.required = true})
                              .field("rules", &R::rules, {.required = true});
    return s;
  }
};

// Only the key, login, password and server are required. A body that leaves out
// live_trading_acknowledged keeps its false default, which complete_onboarding refuses.
struct OnboardingPayload {
  std::string openai_api_key;
  std::int64_t mt5_login = 0;
  std::string mt5_password;
  std::string mt5_server;
  std::string mt5_path;
  std::vector<std::string> allowed_symbols;
  std::string approval_mode = "confirm";
  RiskLimits risk;
  bool live_trading_acknowledged = false;
  std::string openai_model = std::string(DEFAULT_API_MODEL);

  static const validate::Schema<OnboardingPayload>& schema() {
    using R = OnboardingPayload;
    static const auto s = validate::Schema<R>()
                              .field("openai_api_key", &R::openai_api_key, {.required = true})
                              .field("mt5_login", &R::mt5_login, {.required = true})
                              .field("mt5_password", &R::mt5_password, {.required = true})
                              .field("mt5_server", &R::mt5_server, {.required = true})
                              .field("mt5_path", &R::mt5_path)
                              .field("allowed_symbols", &R::allowed_symbols)
                              .field("approval_mode", &R::approval_mode)
                              .field("risk", &R::risk)
                              .field("live_trading_acknowledged", &R::live_trading_acknowledged)
                              .field("openai_model", &R::openai_model);
    return s;
  }
};

// Adds only two presence booleans, so no secret value ever reaches an answer built through here.
http::Json secrets_flags(http::Json body) {
  body["has_openai_key"] = !state.secrets.openai_api_key.empty();
  body["has_mt5_password"] = !state.secrets.mt5_password.empty();
  return body;
}

// Reads state.settings when called, so a caller after a commit gets the committed settings.
http::Json ok_with_settings() {
  http::Json body = http::Json::object();
  body["ok"] = true;
  body["settings"] = state.settings.to_json();
  return body;
}

// A missing value and one that strips to nothing are both blank.
bool is_blank(const std::optional<std::string>& text) {
  return !text || pyfmt::strip(*text).empty();
}

// Four secure random bytes are written as two lowercase hex digits each, high nibble first; byte
// 0x3c becomes "3c", for 8 characters in all. A failing RAND_bytes throws rather than returning
// weaker text.
std::string random_hex8() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("the secure random source failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Lower case, every run of characters outside a-z and 0-9 one "_", no "_" at
// either end; "custom_" and 8 random hexadecimal digits when nothing is left.
std::string strategy_id_from_name(std::string_view name) {
  std::string id;
  bool in_run = false;
  for (char c : name) {
    // Only ASCII letters are lowered. Any other byte, non-ASCII ones included, counts as outside
    // and joins a run.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      id += c;
      in_run = false;
    } else if (!in_run) {
      id += '_';
      in_run = true;
    }
  }
  // npos means the id is empty or all underscores, as from "" or "!!!".
  const auto first = id.find_first_not_of('_');
  if (first == std::string::npos) return "custom_" + random_hex8();
  // The length runs from the first to the last kept character, so "_ab_" yields "ab".
  return id.substr(first, id.find_last_not_of('_') - first + 1);
}

// Among the given custom strategies, then the built-in ones.
bool strategy_known(const std::string& id, const std::vector<StrategyDefinition>& customs) {
  return strategies::resolve_strategy(id, customs).has_value();
}

// The text of GET /settings and what it was written from. Comparing the
// settings costs a fraction of building their JSON tree and dumping it.
struct SettingsAnswer {
  // False until the first build, and cleared again by settings_changed.
  bool valid = false;
  AppSettings settings;
  bool has_openai_key = false;
  bool has_mt5_password = false;
  std::string text;

  // Compares only whether each secret is held, because only that presence appears in the cached
  // text.
  bool matches(const AppState& app) const {
    return valid && has_openai_key == !app.secrets.openai_api_key.empty() &&
           has_mt5_password == !app.secrets.mt5_password.empty() && settings == app.settings;
  }
};

// One cache for every request, created on first use.
SettingsAnswer& settings_answer() {
  static SettingsAnswer answer;
  return answer;
}

// The text is rebuilt only when the cache no longer matches state; otherwise every call copies the
// kept body into a new response.
asio::awaitable<http::Response> get_settings(http::Request&) {
  SettingsAnswer& kept = settings_answer();
  if (!kept.matches(state)) {
    http::Json body = http::Json::object();
    body["settings"] = state.settings.to_json();
    http::Response fresh = http::Response::json(secrets_flags(std::move(body)));
    // The snapshot is taken from the same state the text was just built from, so matches() stays
    // true until the settings or secrets change.
    kept.settings = state.settings;
    kept.has_openai_key = !state.secrets.openai_api_key.empty();
    kept.has_mt5_password = !state.secrets.mt5_password.empty();
    kept.text = std::move(fresh.body);
    kept.valid = true;
  }
  http::Response answer;
  answer.body = kept.text;
  co_return answer;
}

asio::awaitable<http::Response> list_models(http::Request&) {
  std::optional<std::string> key;
  // An empty held key is passed as nullopt rather than as an empty string.
  if (!state.secrets.openai_api_key.empty()) key = state.secrets.openai_api_key;
  const http::Json models = co_await agent::list_tool_models(std::move(key));
  co_return http::Response::json(models);
}

asio::awaitable<http::Response> get_strategies(http::Request&) {
  http::Json list = http::Json::array();
  for (const StrategyDefinition& s : strategies::list_strategies(state.settings.custom_strategies))
    list.push_back(s.to_json());
  http::Json body = http::Json::object();
  body["ok"] = true;
  // An unset active strategy is sent as JSON null.
  body["active_strategy_id"] = state.settings.active_strategy_id
                                   ? http::Json(*state.settings.active_strategy_id)
                                   : http::Json(nullptr);
  body["strategies"] = std::move(list);
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> update_settings(http::Request& req) {
  const auto& [values, given] = req.body<SettingsUpdateBody>();
  // A given approval_mode must be a string that parse_approval_mode accepts; null or any other
  // type gets a 400.
  if (given.has("approval_mode")) {
    const http::Json& mode = values.at("approval_mode");
    if (!(mode.is_string() && parse_approval_mode(mode.get_ref<const std::string&>())))
      throw http::HttpError(400, APPROVAL_MODE_MESSAGE);
  }
  const http::Json* strategy_id =
      given.has("active_strategy_id") ? &values.at("active_strategy_id") : nullptr;
  // Only a non-empty string id is checked; a null or empty id goes on to from_json unchecked here.
  if (strategy_id && strategy_id->is_string() &&
      !strategy_id->get_ref<const std::string&>().empty()) {
    // The body's own strategies when it gives them (they were read above).
    const bool customs_given =
        given.has("custom_strategies") && !values.at("custom_strategies").is_null();
    // A body that replaces the custom list and picks one of its new strategies in the same request
    // is checked against that new list.
    const std::vector<StrategyDefinition> customs =
        customs_given
            ? validate::parse<std::vector<StrategyDefinition>>(values.at("custom_strategies"))
            : state.settings.custom_strategies;
    if (!strategy_known(strategy_id->get_ref<const std::string&>(), customs))
      throw http::HttpError(400, "Unknown strategy id");
  }

  // A given field replaces the stored value whole: a nested record the body
  // gives in part takes its defaults for the rest.
  http::Json merged = state.settings.to_json();
  // Each named field overwrites the stored JSON at the top level; unnamed fields keep their stored
  // values.
  for (const std::string& field : given.fields()) merged[field] = values.at(field);
  AppSettings next;
  try {
    next = AppSettings::from_json(merged);  // also normalises the model name
  } catch (const validate::ValidationError& e) {
    // Field errors are prefixed with "body" and answered as 422 before anything is committed.
    validate::Errors errors = e.errors();
    http::prefix_locs(errors, "body");
    co_return http::Response::json(http::validation_error_body(errors), 422);
  }
  // Runs only after every check above has passed, so a rejected body changes nothing.
  commit_or_500(std::move(next));
  co_return http::Response::json(ok_with_settings());
}

asio::awaitable<http::Response> upsert_custom_strategy(http::Request& req) {
  const auto& body = req.body<CustomStrategyPayload>();
  // Whatever id the body gives is used unchanged; only a missing or empty one is derived, from the
  // unstripped name.
  const std::string id = body.id && !body.id->empty() ? *body.id : strategy_id_from_name(body.name);
  StrategyDefinition strategy{id, std::string(pyfmt::strip(body.name)),
                              std::string(pyfmt::strip(body.description)),
                              std::string(pyfmt::strip(body.rules)), false};
  // A replaced strategy moves to the end of the list.
  AppSettings next = state.settings;
  // Removing any entry with the same id before appending keeps ids unique in the list.
  std::erase_if(next.custom_strategies, [&](const StrategyDefinition& s) { return s.id == id; });
  next.custom_strategies.push_back(strategy);
  commit_or_500(std::move(next));
  http::Json answer = http::Json::object();
  answer["ok"] = true;
  answer["strategy"] = strategy.to_json();
  // Read after the commit, so it shows the list with this strategy at its end.
  answer["settings"] = state.settings.to_json();
  co_return http::Response::json(answer);
}

asio::awaitable<http::Response> delete_custom_strategy(http::Request& req) {
  const std::string id = req.path_param("strategy_id").get<std::string>();
  AppSettings next = state.settings;
  // erase_if returns the number removed. Zero means no custom strategy has this id, so built-in
  // strategies cannot be deleted here and give a 404.
  if (std::erase_if(next.custom_strategies,
                    [&](const StrategyDefinition& s) { return s.id == id; }) == 0)
    throw http::HttpError(404, "Custom strategy not found");
  // Clears the active choice when it named the deleted strategy.
  if (next.active_strategy_id == id) next.active_strategy_id.reset();
  commit_or_500(std::move(next));
  co_return http::Response::json(ok_with_settings());
}

// The engine reads the key from its own holder, so the process environment is
// left alone; a blank value never clears a held secret.
asio::awaitable<http::Response> update_secrets(http::Request& req) {
  const auto& body = req.body<SecretsUpdate>();
  RuntimeSecrets next = state.secrets;
  // The OpenAI key is stored stripped. The MT5 password is stored exactly as given, surrounding
  // spaces included.
  if (!is_blank(body.openai_api_key))
    next.openai_api_key = std::string(pyfmt::strip(*body.openai_api_key));
  if (!is_blank(body.mt5_password)) next.mt5_password = *body.mt5_password;
  // No settings are passed, only the secrets.
  commit_or_500(std::nullopt, std::move(next));
  http::Json answer = http::Json::object();
  answer["ok"] = true;
  co_return http::Response::json(secrets_flags(std::move(answer)));
}

asio::awaitable<http::Response> complete_onboarding(http::Request& req) {
  const auto& body = req.body<OnboardingPayload>();
  // The checks run in this order, and all come before anything is saved: approval mode, then
  // symbols, then acknowledgement.
  const auto mode = parse_approval_mode(body.approval_mode);
  if (!mode) throw http::HttpError(400, APPROVAL_MODE_MESSAGE);
  if (body.allowed_symbols.empty()) throw http::HttpError(400, "Select at least one market symbol");
  if (!body.live_trading_acknowledged)
    throw http::HttpError(400, "Live trading acknowledgement is required");

  // Unlike update_secrets, both secrets are replaced with no blank check.
  RuntimeSecrets secrets = state.secrets;
  secrets.openai_api_key = body.openai_api_key;
  secrets.mt5_password = body.mt5_password;

  // A fresh start: whatever was set before and is not in the wizard is dropped.
  AppSettings next;
  // The settings start from defaults, so any stored field outside the wizard, custom strategies
  // included, takes its default.
  next.onboarded = true;
  next.approval_mode = *mode;
  next.allowed_symbols = body.allowed_symbols;
  next.risk = body.risk;
  next.mt5_login = body.mt5_login;
  next.mt5_server = body.mt5_server;
  next.mt5_path = body.mt5_path;
  next.live_trading_acknowledged = body.live_trading_acknowledged;
  // The requested model name goes through resolve_api_model before it is stored.
  next.openai_model = resolve_api_model(body.openai_model);
  commit_or_500(std::move(next), std::move(secrets));

  // A client that cannot be made is refused here, after the settings were saved.
  state.mt5 = nullptr;
  auto client = client_or_400();
  http::Json result = co_await risk::connect_and_settle(
      state, client, body.mt5_login, body.mt5_password, body.mt5_server, body.mt5_path);
  http::Json answer = http::Json::object();
  // Only an object result whose "ok" is true counts as success; any other result gives false, and
  // the result itself is still returned under "connect".
  answer["ok"] = result.is_object() && result.value("ok", false);
  answer["connect"] = std::move(result);
  answer["settings"] = state.settings.to_json();
  co_return http::Response::json(answer);
}

}  // namespace

// The next GET rebuilds its text from the current state.
void settings_changed() {
  settings_answer().valid = false;
}

// Paths are relative to the router's own prefix.
void register_settings_routes(http::Router& router) {
  router.get("").handle(get_settings);
  router.get("/models").handle(list_models);
  // PUT uses read_settings_update so the handler learns which fields were named; the other bodies
  // go through read_model.
  router.put("").body<SettingsUpdateBody>(read_settings_update).handle(update_settings);
  router.get("/strategies").handle(get_strategies);
  router.post("/strategies")
      .body<CustomStrategyPayload>(read_model<CustomStrategyPayload>)
      .handle(upsert_custom_strategy);
  router.del("/strategies/{strategy_id}").handle(delete_custom_strategy);
  router.put("/secrets").body<SecretsUpdate>(read_model<SecretsUpdate>).handle(update_secrets);
  router.post("/onboarding")
      .body<OnboardingPayload>(read_model<OnboardingPayload>)
      .handle(complete_onboarding);
}

}  // namespace selvarin::api
