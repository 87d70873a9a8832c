// The WebSocket event feed /ws?token=: every bus event as one JSON text frame,
// and a ping after 20 s of silence.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/async/clock.hpp"
#include "platform/http/server_app.hpp"
#include "platform/http/server_websocket.hpp"

namespace selvarin::api {

inline constexpr std::string_view CONNECTED_FRAME = R"({"type":"connected","payload":{"ok":true}})";
inline constexpr std::string_view PING_FRAME = R"({"type":"ping","payload":{}})";
inline constexpr async::Duration PING_AFTER = std::chrono::seconds(20);

// A wrong or missing `token`, or none configured, refuses the upgrade (HTTP 403,
// nothing accepted). Otherwise the socket's queue joins `state.event_subscribers`
// until the socket ends, however it ends; a queue closed by overflow ends the
// socket, and the client reconnects.
boost::asio::awaitable<void> websocket_endpoint(async::Clock& clock, http::Request& req,
                                                http::WebSocketUpgrade& upgrade);

}  // namespace selvarin::api
