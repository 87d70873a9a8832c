// A scripted HTTP(S) server on 127.0.0.1 for the client's tests: each accepted
// connection reads one request (unless told not to), then hands the raw
// connection to the test's handler, which writes whatever bytes the case needs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/async/run_until_done.hpp"
#include "platform/http/client.hpp"

namespace selvarin::http::loopback {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

struct SeenRequest {
  std::string method;
  std::string target;
  HeaderFields headers;
  std::string body;
  std::string sni;  // the server name the client asked for over TLS
};

// One accepted connection as the handler sees it.
class ServerSide {
 public:
  virtual ~ServerSide() = default;
  virtual asio::awaitable<void> write(std::string data) = 0;
  // Reads until the client closes the connection (or it fails).
  virtual asio::awaitable<void> wait_closed() = 0;
  // Over TLS, sends the close_notify that marks a clean end; nothing on plain TCP.
  virtual asio::awaitable<void> close_notify() = 0;
  // Reads the next request on the same connection into `request` (and the
  // server's list), for a client that keeps its connection.
  virtual asio::awaitable<void> read_next_request() = 0;
  SeenRequest request;
};

using Handler = std::function<asio::awaitable<void>(ServerSide&)>;

class LoopbackServer {
 public:
  // With `tls`, connections speak TLS with that context. `read_request` false
  // hands the connection over before anything is read (a peer that never
  // answers, or never speaks TLS at all).
  LoopbackServer(asio::io_context& ioc, Handler handler, ssl::context* tls = nullptr,
                 bool read_request = true)
      : state_(std::make_shared<State>(ioc, std::move(handler), tls, read_request)) {
    state_->acceptor.open(tcp::v4());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    state_->acceptor.listen();
    asio::co_spawn(ioc, accept_loop(state_), asio::detached);
  }
  ~LoopbackServer() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
  }

  std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(state_->tls ? "https" : "http") + "://" + host + ":" +
           std::to_string(port()) + path;
  }
  const std::vector<SeenRequest>& requests() const { return state_->requests; }
  // Connections whose `wait_closed` saw the client go away.
  int peer_closes() const { return state_->peer_closes; }
  int connections() const { return state_->connections; }

 private:
  struct State {
    State(asio::io_context& ioc, Handler h, ssl::context* t, bool r)
        : acceptor(ioc), handler(std::move(h)), tls(t), read_request(r) {}
    tcp::acceptor acceptor;
    Handler handler;
    ssl::context* tls;
    bool read_request;
    std::vector<SeenRequest> requests;
    int peer_closes = 0;
    int connections = 0;
  };

  template <class Stream>
  class Side final : public ServerSide {
   public:
    Side(Stream& stream, State& state) : stream_(stream), state_(state) {}
    asio::awaitable<void> write(std::string data) override {
      co_await asio::async_write(stream_, asio::buffer(data), asio::use_awaitable);
    }
    asio::awaitable<void> wait_closed() override {
      char scratch[512];
      for (;;) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch),
                                                        asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
      }
      ++state_.peer_closes;
    }
    asio::awaitable<void> close_notify() override {
      if constexpr (requires { stream_.async_shutdown(asio::use_awaitable); }) {
        // Completes when the client answers or drops the connection.
        auto [ec] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
      co_return;
    }
    asio::awaitable<void> read_next_request() override {
      request = SeenRequest{};
      co_await read_request();
      state_.requests.push_back(request);
    }

    asio::awaitable<void> read_request() {
      namespace bhttp = boost::beast::http;
      bhttp::request<bhttp::string_body> req;
      co_await bhttp::async_read(stream_, buffer_, req, asio::use_awaitable);
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& f : req)
        request.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      request.body = req.body();
    }

   private:
    Stream& stream_;
    State& state_;
    boost::beast::flat_buffer buffer_;
  };

  template <class Stream>
  static asio::awaitable<void> serve(std::shared_ptr<State> state, Stream& stream,
                                     std::string sni) {
    Side<Stream> side(stream, *state);
    side.request.sni = std::move(sni);
    if (state->read_request) {
      // NOLINTNEXTLINE(bugprone-use-after-move): clang-tidy 14 misreads a coroutine's co_await
      co_await side.read_request();
      state->requests.push_back(side.request);
    }
    co_await state->handler(side);
  }

  static asio::awaitable<void> connection(std::shared_ptr<State> state, tcp::socket socket) {
    try {
      if (state->tls) {
        ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
        co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        co_await serve(state, stream, name ? name : "");
        boost::system::error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      } else {
        co_await serve(state, socket, "");
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
      }
    } catch (const std::exception&) {
      // A client that fails the handshake or goes away mid-answer is part of
      // what these tests provoke.
    }
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] =
          co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++state->connections;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(state->acceptor.get_executor(), connection(state, std::move(socket)),
                     asio::detached);
    }
  }

  std::shared_ptr<State> state_;
};

// Runs `work` on `ioc` until it completes and hands back its result or failure.
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> work) {
  return ::selvarin::async::run_until_done(ioc, std::move(work));
}

}  // namespace selvarin::http::loopback
