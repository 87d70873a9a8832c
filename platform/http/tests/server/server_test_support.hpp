// Running an App on a loopback port in a background thread, and small blocking
// clients (HTTP, raw bytes, WebSocket) for tests that talk to it over sockets.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/http/server.hpp"

namespace selvarin::http::testing {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The app's server on 127.0.0.1 with a free port, its io_context on its own
// thread. Code that touches what the handlers touch runs through `on_io`.
class ServerThread {
 public:
  explicit ServerThread(const App& app, ServerOptions options = {})
      : work_(asio::make_work_guard(io_)), server_(io_, app, options) {
    if (auto ec = server_.listen("127.0.0.1", 0)) throw boost::system::system_error(ec);
    server_.start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() { stop(); }

  std::uint16_t port() const { return server_.port(); }
  asio::io_context& io() { return io_; }
  Server& server() { return server_; }

  // Runs `f` on the server's thread and returns its result.
  template <class F>
  auto on_io(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Runs the server's graceful stop and ends the thread.
  void stop() {
    if (!thread_.joinable()) return;
    std::promise<void> done;
    asio::co_spawn(io_, server_.stop(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Server server_;
  std::thread thread_;
};

struct Reply {
  unsigned status = 0;
  std::string body;
  bhttp::fields headers;

  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
};

// A blocking HTTP/1.1 client on one connection; requests go one after another.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  Reply send(bhttp::request<bhttp::string_body> req) {
    req.version(11);
    if (req.find(bhttp::field::host) == req.end()) req.set(bhttp::field::host, "127.0.0.1");
    if (!req.chunked() && (!req.body().empty() || req.method() == bhttp::verb::post ||
                           req.method() == bhttp::verb::put))
      req.prepare_payload();
    bhttp::write(socket_, req);
    return read_reply();
  }

  Reply request(bhttp::verb method, const std::string& target, std::string body = {},
                std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    bhttp::request<bhttp::string_body> req(method, target, 11);
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = std::move(body);
    return send(std::move(req));
  }

  Reply get(const std::string& target,
            std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    return request(bhttp::verb::get, target, {}, headers);
  }

  Reply read_reply() {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    bhttp::read(socket_, buffer_, parser);
    Reply r;
    r.status = parser.get().result_int();
    r.body = parser.get().body();
    r.headers = parser.get().base();
    return r;
  }

  // True when the server has closed the connection (reads end of file).
  bool closed_by_server() {
    boost::system::error_code ec;
    char c;
    if (buffer_.size() > 0) return false;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Reads what the server sends on `socket` until it closes the connection,
// `at_most` bytes have come or `limit` passes without a byte, so that a server
// that never answers fails the test instead of hanging it.
inline std::string read_for(tcp::socket& socket, std::chrono::milliseconds limit,
                            std::size_t at_most = std::string::npos) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char chunk[4096];
  while (out.size() < at_most) {
    const std::size_t want = std::min(sizeof chunk, at_most - out.size());
    const ssize_t n = ::recv(socket.native_handle(), chunk, want, 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// Writes `bytes` on a fresh connection and returns everything the server sends
// until it closes the connection (or until `limit` without a byte passes).
inline std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
  return read_for(socket, limit);
}

// A blocking WebSocket client; `connect` reports the handshake's HTTP answer.
class WsClient {
 public:
  WsClient() : ws_(io_) {}

  // The status of the handshake's answer: 101 when the socket was accepted.
  // A non-empty `origin` is sent as the Origin header, as a browser does.
  unsigned connect(std::uint16_t port, const std::string& target, const std::string& origin = {}) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(bhttp::field::origin, origin); }));
    }
    websocket::response_type res;
    boost::system::error_code ec;
    ws_.handshake(res, "127.0.0.1", target, ec);
    handshake_ = res;
    return res.result_int();
  }

  const websocket::response_type& handshake_response() const { return handshake_; }

  // The next text frame, or nullopt when the socket closed (the close reason is
  // then in `close_code`).
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  std::uint16_t close_code() const { return ws_.reason().code; }
  void close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  // Drops the connection without a close frame, as a vanished peer would.
  void drop() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }
  websocket::stream<tcp::socket>& stream() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type handshake_;
};

// Polls `done` until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace selvarin::http::testing
