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

boost::asio::awaitable<http::Response> ready(http::Request& req);

}  // namespace selvarin::api
