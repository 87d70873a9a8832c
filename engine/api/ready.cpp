#include "engine/api/ready.hpp"

#include "engine/api/routes/route_support.hpp"
#include "engine/state/state.hpp"

namespace selvarin::api {

http::Json ready_status(const AppState& app_state) {
  http::Json body = http::Json::object();
  body["ok"] = true;
  body["mt5_connected"] = terminal_connected(app_state);
  body["db"] = app_state.db != nullptr;
  body["auth_configured"] = !app_state.secrets.auth_token.empty();
  return body;
}

boost::asio::awaitable<http::Response> ready(http::Request&) {
  co_return http::Response::json(ready_status(state));
}

}  // namespace selvarin::api
