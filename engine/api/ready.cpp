#include "engine/api/ready.hpp"

#include <memory>
#include <string>

#include "engine/api/routes/route_support.hpp"
#include "engine/state/state.hpp"

namespace selvarin::api {

namespace {

// What GET /ready shows, beside the text written from it.
struct ReadyInputs {
  bool mt5_connected = false;
  bool db = false;
  bool auth_configured = false;

  bool operator==(const ReadyInputs&) const = default;
};

ReadyInputs ready_inputs(const AppState& app_state) {
  return {.mt5_connected = terminal_connected(app_state),
          .db = app_state.db != nullptr,
          .auth_configured = !app_state.secrets.auth_token.empty()};
}

http::Json ready_body(const ReadyInputs& inputs) {
  http::Json body = http::Json::object();
  body["ok"] = true;
  body["mt5_connected"] = inputs.mt5_connected;
  body["db"] = inputs.db;
  body["auth_configured"] = inputs.auth_configured;
  return body;
}

}  // namespace

http::Json ready_status(const AppState& app_state) {
  return ready_body(ready_inputs(app_state));
}

http::Handler ready() {
  // The text is kept until one of the three values it shows changes: a client
  // waiting for the engine asks it in a tight loop.
  struct Kept {
    bool valid = false;
    ReadyInputs inputs;
    std::string text;
  };
  auto kept = std::make_shared<Kept>();
  return [kept](http::Request&) -> boost::asio::awaitable<http::Response> {
    const ReadyInputs now = ready_inputs(state);
    if (!kept->valid || !(kept->inputs == now)) {
      kept->text = http::Response::json(ready_body(now)).body;
      kept->inputs = now;
      kept->valid = true;
    }
    http::Response answer;
    answer.body = kept->text;
    co_return answer;
  };
}

}  // namespace selvarin::api
