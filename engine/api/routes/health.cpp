#include "engine/api/routes/health.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/api/auth.hpp"
#include "engine/api/routes/route_support.hpp"
#include "engine/api/routes/routes.hpp"
#include "engine/desk/floor.hpp"
#include "engine/loop/worker.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "platform/pyfmt/json_text.hpp"

namespace selvarin::api {

namespace {

bool kill_switch_engaged(const AppState& app_state) {
  return app_state.risk != nullptr && app_state.risk->kill_switch_engaged();
}

}  // namespace

namespace {

void write_idle_worker_status(pyfmt::JsonText& out, const AppState& app_state) {
  out.begin_object();
  out.key("running").value(false);
  out.key("session_id").value(nullptr);
  out.key("instruction").value("");
  out.key("kill_switch").value(kill_switch_engaged(app_state));
  out.key("pending_nudges").value(0);
  out.key("disconnect_streak").value(0);
  out.key("hibernating").value(false);
  out.key("hibernate_until").value(nullptr);
  out.key("hibernate_reason").value(nullptr);
  out.key("hibernate_remaining_seconds").value(nullptr);
  out.key("loop_interval_seconds")
      .value(std::max<std::int64_t>(15, app_state.settings.loop_interval_seconds));
  out.end_object();
}

}  // namespace

http::Json idle_worker_status(const AppState& app_state) {
  pyfmt::JsonText out;
  write_idle_worker_status(out, app_state);
  return http::Json::parse(out.text());
}

std::string health_text(const AppState& app_state) {
  const AppSettings& settings = app_state.settings;
  pyfmt::JsonText out;
  out.begin_object();
  out.key("ok").value(true);
  out.key("version").value(ENGINE_VERSION);
  out.key("mt5_connected").value(terminal_connected(app_state));
  out.key("onboarded").value(settings.onboarded);
  out.key("approval_mode").value(to_string(settings.approval_mode));
  out.key("allowed_symbols").begin_array();
  for (const std::string& symbol : settings.allowed_symbols) out.value(symbol);
  out.end_array();
  out.key("kill_switch").value(kill_switch_engaged(app_state));
  out.key("session");
  if (const auto* worker =
          dynamic_cast<const loop::TradingSessionWorker*>(app_state.trading_worker))
    worker->write_status(out);
  else if (app_state.trading_worker != nullptr)
    out.value(app_state.trading_worker->status());
  else
    write_idle_worker_status(out, app_state);
  out.key("desk");
  if (app_state.desk)
    app_state.desk->write_snapshot(out);
  else
    desk::TurnTrace().write_snapshot(out);
  out.key("terminal_state_unreadable").value(app_state.terminal_state_unreadable);
  // Only when it is so, which the record otherwise leaves out.
  if (app_state.secrets_unreadable) out.key("secrets_unreadable").value(true);
  out.end_object();
  return out.take();
}

http::Json health_record(const AppState& app_state) {
  return http::Json::parse(health_text(app_state));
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
    // Asked every few seconds by the shell and the page: written as text
    // straight away, the same bytes as the record's compact dump.
    http::Response answer;
    answer.body = health_text(state);
    co_return answer;
  });
}

}  // namespace selvarin::api
