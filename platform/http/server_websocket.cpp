// The server side of WebSocket on the connection's socket: the opening
// handshake's answer, one writer (the handler's frames, a batch per write, and
// the answers to ping and close) and a reader that discards data frames. Owning
// both directions is what lets a batch of frames go out in one write.
#include "platform/http/server_websocket.hpp"

#include <array>
#include <cstring>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http/server_app.hpp"
#include "platform/http/server_internal.hpp"

namespace selvarin::http {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

enum Opcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10
};

void append_frame(std::string& out, Opcode opcode, std::string_view payload) {
  out.push_back(static_cast<char>(0x80 | opcode));  // FIN, never fragmented, never masked
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
}

std::string close_payload(std::uint16_t code) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  return p;
}

// Waits until no other write is in flight, then holds the writer.
asio::awaitable<void> acquire_writer(WebSocketState& st) {
  while (st.writing) {
    st.write_idle.clear();
    co_await st.write_idle.wait();
  }
  st.writing = true;
}

void release_writer(WebSocketState& st) {
  st.writing = false;
  st.write_idle.set();
}

// Writes `st.out` whole while holding the writer; throws when the peer has gone.
asio::awaitable<void> flush(std::shared_ptr<WebSocketState> st) {
  error_code ec;
  co_await asio::async_write(st->socket(), asio::buffer(st->out),
                             asio::redirect_error(asio::use_awaitable, ec));
  st->out.clear();
  // A large batch leaves no large buffer behind on a socket that stays open.
  if (st->out.capacity() > 64 * 1024) std::string().swap(st->out);
  release_writer(*st);
  if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> send_control(std::shared_ptr<WebSocketState> st, Opcode opcode,
                                   std::string payload) {
  co_await acquire_writer(*st);
  append_frame(st->out, opcode, payload);
  co_await flush(st);
}

// The 101 answer to a valid opening handshake (written here, so that it carries
// no Server header); throws HttpError 426 for another protocol version and 400
// for anything else that is not a handshake.
std::string handshake_answer(const WebSocketState::UpgradeRequest& req) {
  if (req[beast::http::field::sec_websocket_version] != "13") {
    throw HttpError(426, "Upgrade Required");
  }
  const std::string_view key = req[beast::http::field::sec_websocket_key];
  // A key is 16 random bytes in base64: 24 characters ending in "==".
  if (req.version() != 11 || !websocket::is_upgrade(req) || key.size() != 24 ||
      !key.ends_with("==")) {
    throw HttpError(400, "Bad Request");
  }
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha1(), nullptr);
  std::array<unsigned char, 64> encoded{};
  const int encoded_size =
      EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  answer.append(reinterpret_cast<const char*>(encoded.data()),
                static_cast<std::size_t>(encoded_size));
  answer += "\r\n\r\n";
  return answer;
}

struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  bool reserved_bits = false;
  std::uint64_t length = 0;
  std::size_t header_size = 0;
  std::array<std::uint8_t, 4> mask{};
};

// The header at the front of `data`, or nullopt when more bytes are needed.
std::optional<FrameHeader> parse_header(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (data[0] & 0x80) != 0;
  h.reserved_bits = (data[0] & 0x70) != 0;
  h.opcode = data[0] & 0x0F;
  h.masked = (data[1] & 0x80) != 0;
  std::size_t at = 2;
  std::uint64_t length = data[1] & 0x7F;
  if (length == 126 || length == 127) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    if (size < at + bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | data[at + i];
    at += bytes;
  }
  if (h.masked) {
    if (size < at + 4) return std::nullopt;
    std::memcpy(h.mask.data(), data + at, 4);
    at += 4;
  }
  h.length = length;
  h.header_size = at;
  return h;
}

// Whether a peer may put `code` in a close frame: the defined codes other
// than those reserved for local use (1005, 1006, 1015), and the ranges for
// libraries and applications.
bool sendable_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

// Reads the peer's frames until the connection ends: data is dropped, a ping
// answered with a pong, a close answered with a close (unless this side sent one
// first), a protocol error answered with close 1002.
asio::awaitable<void> read_loop(std::shared_ptr<WebSocketState> st) {
  beast::flat_buffer buffer;
  std::uint64_t skip = 0;  // payload bytes of a data frame still to drop
  std::uint16_t reply_code = 0;
  bool peer_closed = false;
  error_code ec;
  while (!peer_closed) {
    if (skip > 0 && buffer.size() > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, buffer.size()));
      buffer.consume(n);
      skip -= n;
    }
    std::optional<FrameHeader> header;
    if (skip == 0) {
      const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
      header = parse_header(data, buffer.size());
    }
    const bool control = header && header->opcode >= 8;
    // Judged as soon as the header is in, before any of a payload is kept: a
    // control frame declares at most 125 bytes.
    if (header && (!header->masked || header->reserved_bits ||
                   (control && (header->length > 125 || !header->fin)) ||
                   (header->opcode > binary && !control) || header->opcode > pong)) {
      reply_code = websocket::close_code::protocol_error;
      break;
    }
    const bool need_payload = control && buffer.size() < header->header_size + header->length;
    if (!header || need_payload) {
      const std::size_t n = co_await st->socket().async_read_some(
          buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
      continue;
    }
    const FrameHeader& h = *header;
    if (!control) {
      buffer.consume(h.header_size);
      skip = h.length;
      continue;
    }
    std::string payload(static_cast<const char*>(buffer.cdata().data()) + h.header_size,
                        static_cast<std::size_t>(h.length));
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ h.mask[i % 4]);
    buffer.consume(h.header_size + static_cast<std::size_t>(h.length));
    if (h.opcode == ping) {
      bool failed = false;
      try {
        co_await send_control(st, pong, std::move(payload));
      } catch (const boost::system::system_error&) {
        failed = true;
      }
      if (failed) break;
    } else if (h.opcode == close) {
      peer_closed = true;
      reply_code = static_cast<std::uint16_t>(websocket::close_code::normal);
      if (payload.size() == 1) {
        reply_code = websocket::close_code::protocol_error;
      } else if (payload.size() >= 2) {
        const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                     static_cast<std::uint8_t>(payload[1]));
        reply_code = sendable_close_code(code)
                         ? code
                         : static_cast<std::uint16_t>(websocket::close_code::protocol_error);
      }
    }
  }
  // Answer the peer's close (or report a protocol error) unless a close went out
  // already; then the connection ends here.
  st->peer_gone.set();
  if (reply_code != 0 && !st->close_sent && st->socket().is_open()) {
    st->close_sent = true;
    try {
      co_await send_control(st, close, close_payload(reply_code));
    } catch (const boost::system::system_error&) {
    }
  }
  st->reading = false;
  st->read_done.set();
}

}  // namespace

asio::awaitable<void> WebSocket::send_text(std::string_view text) {
  const std::array<std::string_view, 1> one{text};
  co_await send_texts(one);
}

asio::awaitable<void> WebSocket::send_texts(std::span<const std::string_view> texts) {
  if (state_->peer_gone.is_set() || state_->close_sent)
    throw boost::system::system_error(asio::error::connection_reset);
  co_await acquire_writer(*state_);
  for (auto t : texts) append_frame(state_->out, text, t);
  co_await flush(state_);
}

asio::awaitable<void> WebSocket::send_json(const Json& value) {
  const std::string body = dump_compact(value);
  co_await send_text(body);
}

bool WebSocket::peer_gone() const {
  return state_->peer_gone.is_set();
}

bool WebSocket::writing() const {
  return state_->writing;
}

void WebSocket::set_close_code(std::uint16_t code) {
  state_->close_code = code;
}

void WebSocket::abort() {
  // Whatever follows a frame cut short would be read as part of it.
  state_->close_sent = true;
  state_->handle->expire();
}

bool WebSocketUpgrade::accepted() const {
  return state_->accepted;
}

asio::awaitable<WebSocket> WebSocketUpgrade::accept() {
  WebSocketState& st = *state_;
  if (st.accepted) co_return WebSocket(state_);
  // A request that is no valid opening handshake is refused like any other.
  const std::string answer = handshake_answer(*st.request);
  st.sock.emplace(std::move(*st.source));
  st.source = nullptr;
  st.on_moved(st.socket());
  st.handle->deadline = std::chrono::steady_clock::now() + st.options->websocket_handshake_timeout;
  boost::system::error_code ec;
  co_await asio::async_write(st.socket(), asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, ec));
  st.handle->deadline = std::chrono::steady_clock::time_point::max();
  if (ec) throw boost::system::system_error(ec);
  st.accepted = true;
  st.reading = true;
  st.write_idle.set();
  asio::co_spawn(st.socket().get_executor(), read_loop(state_), asio::detached);
  co_return WebSocket(state_);
}

void say_going_away(WebSocketState& st) {
  if (!st.accepted || st.close_sent || st.writing || !st.sock || !st.socket().is_open()) return;
  std::string frame;
  append_frame(frame, close, close_payload(websocket::close_code::going_away));
  error_code ec;
  // The socket does not block: a full one just gets no goodbye.
  st.socket().write_some(asio::buffer(frame), ec);
  st.close_sent = true;
}

asio::awaitable<void> close_websocket(std::shared_ptr<WebSocketState> state) {
  if (!state->accepted || state->close_sent || state->peer_gone.is_set()) co_return;
  state->close_sent = true;
  try {
    co_await send_control(state, close, close_payload(state->close_code));
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace selvarin::http
