#include "engine/api/routes/health.hpp"

#include <algorithm>

#include "engine/api/auth.hpp"
#include "engine/api/routes/route_support.hpp"
#include "engine/api/routes/routes.hpp"
#include "engine/desk/floor.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state.hpp"

namespace selvarin::api {

namespace {

bool kill_switch_engaged(const AppState& app_state) {
  return app_state.risk != nullptr && app_state.risk->kill_switch;
}

}  // namespace

http::Json idle_worker_status(const AppState& app_state) {
  http::Json s = http::Json::object();
  s["running"] = false;
  s["session_id"] = nullptr;
  s["instruction"] = "";
  s["kill_switch"] = kill_switch_engaged(app_state);
  s["pending_nudges"] = 0;
  s["disconnect_streak"] = 0;
  s["hibernating"] = false;
  s["hibernate_until"] = nullptr;
  s["hibernate_reason"] = nullptr;
  s["hibernate_remaining_seconds"] = nullptr;
  s["loop_interval_seconds"] = std::max<std::int64_t>(15, app_state.settings.loop_interval_seconds);
  return s;
}

http::Json health_record(const AppState& app_state) {
  const AppSettings& settings = app_state.settings;
  http::Json h = http::Json::object();
  h["ok"] = true;
  h["version"] = ENGINE_VERSION;
  h["mt5_connected"] = terminal_connected(app_state);
  h["onboarded"] = settings.onboarded;
  h["approval_mode"] = std::string(to_string(settings.approval_mode));
  h["allowed_symbols"] = settings.allowed_symbols;
  h["kill_switch"] = kill_switch_engaged(app_state);
  h["session"] = app_state.trading_worker != nullptr ? app_state.trading_worker->status()
                                                     : idle_worker_status(app_state);
  h["desk"] = app_state.desk ? app_state.desk->snapshot() : desk::TurnTrace().snapshot();
  return h;
}

void register_health_routes(http::Router& router) {
  router.get("/health").handle([](http::Request& req) -> asio::awaitable<http::Response> {
    // Open to a probe without a token, but a token that is sent must be ours:
    // another engine on this port must not pass for this one. An engine that
    // has no token has nothing to compare with and stays open to every probe.
    const std::string_view token = req.header("X-Selvarin-Token");
    const std::string& expected = state.secrets.auth_token;
    if (!token.empty() && !expected.empty() && !tokens_equal(token, expected))
      throw http::HttpError(401, "Unauthorized");
    co_return http::Response::json(health_record(state));
  });
}

}  // namespace selvarin::api
