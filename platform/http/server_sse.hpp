// The writer side of a server-sent-event stream, handed to a route's producer.
//
// Each event is one chunk "data: <compact JSON>\n\n", written at once; nothing
// is sent between events. While the stream is open the framework reads the
// socket, so it learns at once when the client goes away: the producer is then
// cancelled at its next wait, and `client_gone` / `client_gone_event` say so to
// code that prefers to poll or await.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/async/async_event.hpp"
#include "platform/http/server_types.hpp"

namespace selvarin::http {

class SseStream {
 public:
  explicit SseStream(asio::ip::tcp::socket& socket) : socket_(socket) {}
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;

  // Sends one event. Throws boost::system::system_error when the client has gone.
  asio::awaitable<void> send(const Json& event);
  // The same for an event that is already compact JSON text on one line.
  asio::awaitable<void> send_data(std::string_view json_text);

  bool client_gone() const { return gone_.is_set(); }
  async::AsyncEvent& client_gone_event() { return gone_; }

  // Used by the framework.
  void mark_client_gone() { gone_.set(); }
  bool write_failed() const { return write_failed_; }

 private:
  asio::ip::tcp::socket& socket_;
  std::string chunk_;
  async::AsyncEvent gone_;
  bool write_failed_ = false;
};

}  // namespace selvarin::http
