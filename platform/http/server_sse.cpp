/*
 * Frames each server-sent event as one HTTP chunk and writes it to the connection's socket. send
 * turns a JSON value into compact text for send_data, which builds the chunk in the reused chunk_
 * buffer. After one failed write, write_failed_ stays set, so every later send throws broken_pipe
 * without touching the socket.
 */
#include "platform/http/server_sse.hpp"

#include <array>
#include <charconv>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace selvarin::http {

asio::awaitable<void> SseStream::send(const Json& event) {
  co_await send_data(dump_compact(event));
}

asio::awaitable<void> SseStream::send_data(std::string_view json_text) {
  if (write_failed_) throw boost::system::system_error(asio::error::broken_pipe);
  // One chunk: "<hex size>\r\n" "data: " text "\n\n" "\r\n".
  const std::size_t size = 6 + json_text.size() + 2;
  std::array<char, 20> hex{};
  // The chunk size counts the 6 bytes of "data: " and the two closing newlines: a 10-byte text
  // gives 18, written as hex "12".
  auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), size, 16);
  (void)ec;
  chunk_.clear();
  chunk_.append(hex.data(), end);
  chunk_.append("\r\ndata: ");
  chunk_.append(json_text);
  chunk_.append("\n\n\r\n");
  boost::system::error_code error;
  co_await asio::async_write(socket_, asio::buffer(chunk_),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    write_failed_ = true;
    throw boost::system::system_error(error);
  }
}

}  // namespace selvarin::http
