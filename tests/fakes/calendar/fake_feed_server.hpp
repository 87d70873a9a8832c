// A stand-in for the weekly calendar feed, on 127.0.0.1 and an ephemeral port.
//
// Each path answers with the reply the test set for it (404 otherwise), over
// plain HTTP or, given a TLS context, HTTPS; every request is recorded so tests
// can tell whether the calendar asked at all. It runs on the test's own
// io_context, so it serves while the test awaits the calendar. Header-only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace selvarin::testing {

struct FeedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Read the request, then never answer (until the client goes away).
  bool hang = false;
};

struct FeedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names as sent
};

class FakeCalendarFeed {
 public:
  static constexpr const char* kWeekPath = "/ff_calendar_thisweek.json";

  explicit FakeCalendarFeed(boost::asio::io_context& ioc, boost::asio::ssl::context* tls = nullptr)
      : state_(std::make_shared<State>(ioc, tls)) {
    namespace ip = boost::asio::ip;
    auto& acc = state_->acceptor;
    acc.open(ip::tcp::v4());
    acc.set_option(ip::tcp::acceptor::reuse_address(true));
    acc.bind(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    acc.listen();
    boost::asio::co_spawn(ioc, accept_loop(state_), boost::asio::detached);
  }
  ~FakeCalendarFeed() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
  }
  FakeCalendarFeed(const FakeCalendarFeed&) = delete;
  FakeCalendarFeed& operator=(const FakeCalendarFeed&) = delete;

  // What `path` answers from now on.
  void set_reply(const std::string& path, FeedReply reply) {
    state_->replies[path] = std::move(reply);
  }
  void set_week(FeedReply reply) { set_reply(kWeekPath, std::move(reply)); }

  // "http://127.0.0.1:port" or "https://…", the calendar's feed origin.
  std::string origin() const {
    return std::string(state_->tls != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
  }

  const std::vector<FeedRequest>& requests() const { return state_->requests; }
  std::size_t request_count() const { return state_->requests.size(); }

 private:
  struct State {
    State(boost::asio::io_context& io, boost::asio::ssl::context* t)
        : ioc(io), acceptor(io), tls(t) {}
    boost::asio::io_context& ioc;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ssl::context* tls;
    std::map<std::string, FeedReply> replies;
    std::vector<FeedRequest> requests;
  };

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    for (;;) {
      auto [ec, socket] = co_await st->acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      // Head and body go out in separate writes; without this, Nagle's rule and
      // delayed acknowledgements hold the body back for 40 ms.
      boost::system::error_code ignored;
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      if (st->tls != nullptr) {
        boost::asio::co_spawn(st->ioc, serve_tls(st, std::move(socket)), boost::asio::detached);
      } else {
        boost::asio::co_spawn(st->ioc, serve(st, std::move(socket)), boost::asio::detached);
      }
    }
  }

  static boost::asio::awaitable<void> serve_tls(std::shared_ptr<State> st,
                                                boost::asio::ip::tcp::socket socket) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *st->tls);
    // A client that refuses the certificate ends the handshake; nothing to answer.
    auto [ec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                                as_tuple(use_awaitable));
    if (ec) co_return;
    co_await exchange(st, stream);
    auto [shut] = co_await stream.async_shutdown(as_tuple(use_awaitable));
    (void)shut;
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> st,
                                            boost::asio::ip::tcp::socket socket) {
    co_await exchange(st, socket);
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  template <class Stream>
  static boost::asio::awaitable<void> exchange(std::shared_ptr<State> st, Stream& stream) {
    namespace http = boost::beast::http;
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, read] = co_await http::async_read(stream, buffer, req, as_tuple(use_awaitable));
    (void)read;
    if (rec) co_return;
    FeedRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& f : req) seen.headers[std::string(f.name_string())] = std::string(f.value());
    st->requests.push_back(seen);

    FeedReply reply{404, {}, "not found"};
    if (auto it = st->replies.find(seen.target); it != st->replies.end()) reply = it->second;
    if (reply.hang) {
      char byte;
      for (;;) {
        auto [ec, n] =
            co_await stream.async_read_some(boost::asio::buffer(&byte, 1), as_tuple(use_awaitable));
        (void)n;
        if (ec) co_return;
      }
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.set(http::field::connection, "close");
    res.body() = reply.body;
    res.prepare_payload();
    auto [wec, written] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
    (void)wec;
    (void)written;
  }

  std::shared_ptr<State> state_;
};

}  // namespace selvarin::testing
