// WebSocket routes: the upgrade a handler accepts or refuses, and the accepted
// socket it writes to.
//
// The handler's sends and the framework's answers to ping and close share one
// writer. After accept the framework reads the socket in parallel: it discards
// data frames, answers ping and close frames and notices a vanished peer,
// whereupon the handler is cancelled at its next wait.
// When the handler returns, the socket is closed with `close_code` (normal unless
// set). The opening handshake has a time limit; an open socket has none.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/server_types.hpp"

namespace selvarin::http {

class Request;
struct WebSocketState;

class WebSocket {
 public:
  explicit WebSocket(std::shared_ptr<WebSocketState> state) : state_(std::move(state)) {}

  // Sends one text frame. Throws boost::system::system_error when the peer has gone.
  asio::awaitable<void> send_text(std::string_view text);
  // Sends several text frames, in order, in one write.
  asio::awaitable<void> send_texts(std::span<const std::string_view> texts);
  asio::awaitable<void> send_json(const Json& value);

  bool peer_gone() const;
  // Whether a write is in flight: a send, or the answer to a ping or a close.
  bool writing() const;
  // The close code sent when the handler returns (1000 by default; 1008 for a
  // policy violation, 1011 for a server failure).
  void set_close_code(std::uint16_t code);
  // Ends the connection now, without the close handshake: for a peer that has
  // stopped reading, where a close frame could never get through. A send in
  // flight fails.
  void abort();

 private:
  std::shared_ptr<WebSocketState> state_;
};

class WebSocketUpgrade {
 public:
  explicit WebSocketUpgrade(std::shared_ptr<WebSocketState> state) : state_(std::move(state)) {}
  WebSocketUpgrade(const WebSocketUpgrade&) = delete;
  WebSocketUpgrade& operator=(const WebSocketUpgrade&) = delete;

  // Completes the opening handshake (101). Throws boost::system::system_error when
  // it fails; the handler should then just return.
  asio::awaitable<WebSocket> accept();
  bool accepted() const;

 private:
  std::shared_ptr<WebSocketState> state_;
};

}  // namespace selvarin::http
