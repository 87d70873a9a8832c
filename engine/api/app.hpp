// The engine's HTTP application: the cross-origin policy, the seven routers in
// their order (all but `health` behind the token check), GET /ready and the
// WebSocket event feed /ws.
#pragma once

#include <memory>

#include "platform/async/clock.hpp"
#include "platform/http/server_app.hpp"
#include "platform/http/server_cors.hpp"

namespace selvarin::api {

inline constexpr const char* APP_TITLE = "Selvarin Sidecar";
inline constexpr const char* APP_VERSION = "0.1.0";

struct AppOptions {
  // The clock of the feed's ping; the real clock when null.
  async::Clock* clock = nullptr;
};

// The desktop webview's origins, the loopback development servers, and any
// http(s) origin on localhost, 127.0.0.1 or the webview's pseudo-host.
http::CorsPolicy cors_policy();

// Loopback addresses, localhost and the webview's pseudo-host, with any port.
http::HostPolicy host_policy();

std::unique_ptr<http::App> create_app(const AppOptions& options = {});

// The application the engine serves, built on first use.
http::App& app();

}  // namespace selvarin::api
