#include "engine/api/ready.hpp"

#include "engine/mt5/mt5_client.hpp"
#include "engine/state.hpp"

namespace selvarin::api {

http::Json ready_status(const AppState& app_state) {
  http::Json body = http::Json::object();
  body["ok"] = true;
  body["mt5_connected"] = app_state.mt5 != nullptr && app_state.mt5->connected;
  body["db"] = app_state.db != nullptr;
  body["auth_configured"] = !app_state.secrets.auth_token.empty();
  return body;
}

boost::asio::awaitable<http::Response> ready(http::Request&) {
  co_return http::Response::json(ready_status(state));
}

}  // namespace selvarin::api
