// GET /ready, open without a token: whether the engine is up and what it holds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/http/server_app.hpp"

namespace selvarin {
struct AppState;
}

namespace selvarin::api {

// {ok: true, mt5_connected, db, auth_configured}. Never makes a terminal client:
// one that is not held counts as not connected.
http::Json ready_status(const AppState& app_state);

// The route's handler; it keeps its answer's text until what it shows changes.
http::Handler ready();

}  // namespace selvarin::api
