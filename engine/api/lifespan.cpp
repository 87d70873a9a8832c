#include "engine/api/lifespan.hpp"

#include "engine/config.hpp"
#include "engine/logging_setup.hpp"
#include "engine/state.hpp"

namespace selvarin::api {

boost::asio::awaitable<void> startup() {
  // A second reading on purpose: the token the routes check is this one, so a
  // token drawn here (none in the environment) is known to no client.
  const EnvConfig env = load_env();
  configure_logging(env.log_level, env.data_dir / "logs");

  RuntimeSecrets secrets;
  secrets.openai_api_key = env.openai_api_key;
  secrets.mt5_password = env.mt5_password;
  secrets.auth_token = env.auth_token;
  state.secrets = std::move(secrets);

  state.mt5 = nullptr;

  Logger::Json named = Logger::Json::object();
  named["host"] = env.host;
  named["port"] = env.port;
  named["environment"] = env.environment;
  get_logger("api").info("sidecar_started", std::move(named));
  co_return;
}

boost::asio::awaitable<void> shutdown() {
  get_logger("api").info("sidecar_stopped");
  co_return;
}

}  // namespace selvarin::api
