// Pieces shared by the server's own translation units; not for route code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/async/async_event.hpp"
#include "platform/http/server.hpp"

namespace selvarin::http {

struct WebSocketState;

// The server's hold on one open connection, so that `stop` can reach it.
struct ConnectionHandle {
  asio::cancellation_signal cancel;
  // The socket the connection uses now (it moves into a WebSocket on upgrade).
  asio::ip::tcp::socket* socket = nullptr;
  // When the current read or write must have finished; the server's sweep
  // closes the socket of a connection past it.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Since when the connection waits for the client's next request or for the
  // body of the current one (max while it serves one, streams or holds a
  // WebSocket): the oldest waiter gives way when the server is full.
  std::chrono::steady_clock::time_point waiting_since =
      std::chrono::steady_clock::time_point::max();
  // Counted among the server's open connections.
  bool counted = true;
  // Requests begun since the server's last sweep.
  std::uint32_t begun = 0;
  // The WebSocket the connection has become, so that a stop can say goodbye.
  std::weak_ptr<WebSocketState> websocket;

  // Cancels whatever the connection awaits and closes its socket; an open
  // WebSocket is sent close 1001 (going away) first.
  void close();
  // Closes the socket, so that the pending read or write fails.
  void expire();
};

// One WebSocket from its upgrade request to its end; shared by the connection,
// the handler's WebSocket and the read loop, whichever ends last.
struct WebSocketState : std::enable_shared_from_this<WebSocketState> {
  using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

  WebSocketState(asio::ip::tcp::socket& source, const UpgradeRequest& request,
                 const ServerOptions& options, ConnectionHandle& handle,
                 std::function<void(asio::ip::tcp::socket&)> on_moved)
      : source(&source),
        request(&request),
        options(&options),
        handle(&handle),
        on_moved(std::move(on_moved)) {}

  asio::ip::tcp::socket* source;
  const UpgradeRequest* request;
  const ServerOptions* options;
  ConnectionHandle* handle;
  // Tells the connection that its stream now lives in `ws`.
  std::function<void(asio::ip::tcp::socket&)> on_moved;

  // The socket once the upgrade has taken it over.
  std::optional<asio::ip::tcp::socket> sock;
  asio::ip::tcp::socket& socket() { return *sock; }
  bool accepted = false;
  bool reading = false;
  bool close_sent = false;
  std::uint16_t close_code = 1000;
  // The one writer: frames of the current write, and who holds it.
  std::string out;
  bool writing = false;
  async::AsyncEvent write_idle;
  // Set when the peer closed, vanished or broke the protocol.
  async::AsyncEvent peer_gone;
  // Set when the read loop has ended; nothing touches the socket after it.
  async::AsyncEvent read_done;
};

// Sends the close frame with `close_code` once; the read loop then waits for the
// peer's answer.
asio::awaitable<void> close_websocket(std::shared_ptr<WebSocketState> state);

// Sends close 1001 (going away) now, without waiting, when the socket is open,
// no close went out yet and no other write is in flight: the server is
// stopping and closes the socket next.
void say_going_away(WebSocketState& state);

// Serves one accepted connection until it closes, then calls `ended` on the
// loop. Between its requests the connection holds no coroutine; each request is
// served by one spawned with `handle`'s cancellation slot.
void run_connection(asio::ip::tcp::socket socket, const App& app, const ServerOptions& options,
                    ConnectionHandle& handle, std::function<void()> ended);

// One line on the plain log channel for a request that failed unexpectedly.
void log_request_failure(const Request& req);

}  // namespace selvarin::http
