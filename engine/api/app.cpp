/*
 * Builds the engine's HTTP application: lifespan hooks, CORS and host policies, an unprotected
 * health router and six prefixed routers with verify_token as their dependency, then /ready and
 * the /ws feed. app() keeps one instance, built on first use with default options.
 */
#include "engine/api/app.hpp"

#include <string>

#include "engine/api/auth.hpp"
#include "engine/api/feed.hpp"
#include "engine/api/lifespan.hpp"
#include "engine/api/ready.hpp"
#include "engine/api/routes/routes.hpp"
#include "platform/desktop/origins.hpp"

namespace selvarin::api {

http::CorsPolicy cors_policy() {
  http::CorsPolicy policy;
  for (auto origin : desktop::WEBVIEW_ORIGINS) policy.origins.emplace_back(origin);
  for (const char* origin : {"http://localhost:1420", "http://127.0.0.1:1420",
                             "http://localhost:5173", "http://127.0.0.1:5173"})
    policy.origins.emplace_back(origin);
  policy.pattern_hosts = {"localhost", "127.0.0.1", std::string(desktop::PSEUDO_HOST)};
  policy.allow_credentials = true;
  return policy;
}

http::HostPolicy host_policy() {
  return http::HostPolicy{{"localhost", std::string(desktop::PSEUDO_HOST)}};
}

std::unique_ptr<http::App> create_app(const AppOptions& options) {
  auto app = std::make_unique<http::App>(APP_TITLE, APP_VERSION);
  app->set_lifespan(startup, shutdown);
  app->set_cors(cors_policy());
  app->set_hosts(host_policy());

  const std::vector<http::Dependency> token = {verify_token};
  http::Router health = app->include_router("");
  register_health_routes(health);
  http::Router settings = app->include_router("/settings", token);
  register_settings_routes(settings);
  http::Router mt5 = app->include_router("/mt5", token);
  register_mt5_routes(mt5);
  http::Router analysis = app->include_router("/analysis", token);
  register_analysis_routes(analysis);
  http::Router chat = app->include_router("/chat", token);
  register_chat_routes(chat);
  http::Router session = app->include_router("/session", token);
  register_session_routes(session);
  http::Router trades = app->include_router("/journal", token);
  register_trades_routes(trades);

  app->get("/ready").handle(ready());
  // A null options.clock falls back to the process clock. The /ws handler keeps the pointer, so a
  // supplied clock must outlive the app.
  async::Clock* clock = options.clock != nullptr ? options.clock : &async::system_clock();
  app->websocket("/ws", [clock](http::Request& req, http::WebSocketUpgrade& upgrade) {
    return websocket_endpoint(*clock, req, upgrade);
  });
  return app;
}

http::App& app() {
  // Built once, even under concurrent first calls, with default options, so this instance's feed
  // pings on the system clock.
  static const std::unique_ptr<http::App> instance = create_app();
  return *instance;
}

}  // namespace selvarin::api
