// Web pages for the page readers' tests, on a loopback address of the test's
// choosing and an ephemeral port.
//
// Each path answers with the page the test set for it (404 otherwise). A page
// may hang after the request, or send its body forever, to show time-outs and
// caps. Every request is recorded. It runs on the test's own io_context, so it
// serves while the test awaits the reader. Header-only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace selvarin::testing {

// Serves scripted HTTP/1.1 pages from a listener bound in the constructor, answering on the
// io_context it was given. The constructor spawns an accept coroutine, and that coroutine spawns
// one serve coroutine for each connection. All of them share a State by shared_ptr, so the pages,
// recorded targets and headers stay alive while coroutines run, even after the server object is
// gone. Each request is recorded before its page is looked up, so 404s and hanging pages are
// recorded too. Destroying the server ends the accept loop, but connections that are already open
// keep serving until the peer or an error ends them.
struct WebPage {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/html; charset=utf-8"}};
  std::string body = {};
  // Read the request, then never answer.
  bool hang = false;
  // Send the head, then body bytes without end.
  bool endless = false;
};

class FakeWebServer {
 public:
  // Port 0: an ephemeral one.
  explicit FakeWebServer(boost::asio::io_context& ioc, const std::string& address = "127.0.0.1",
                         unsigned short port = 0)
      : state_(std::make_shared<State>(ioc)) {
    namespace ip = boost::asio::ip;
    auto& acc = state_->acceptor;
    // With port 0 the system picks the port; origin() and port() read the bound endpoint to report
    // it.
    const ip::tcp::endpoint ep(ip::make_address(address), port);
    acc.open(ep.protocol());
    acc.set_option(ip::tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    // The coroutine gets its own copy of the shared state pointer.
    boost::asio::co_spawn(ioc, accept_loop(state_), boost::asio::detached);
  }
  ~FakeWebServer() {
    boost::system::error_code ignored;
    // Closing the acceptor makes the pending accept fail, which ends accept_loop; the error code
    // form keeps the destructor from throwing.
    state_->acceptor.close(ignored);
  }
  FakeWebServer(const FakeWebServer&) = delete;
  FakeWebServer& operator=(const FakeWebServer&) = delete;

  void set_page(const std::string& path, WebPage page) { state_->pages[path] = std::move(page); }
  // A redirect from `path` to `location`.
  void set_redirect(const std::string& path, const std::string& location, int status = 302) {
    // The header list is replaced, so a redirect carries only Location, with no Content-Type and
    // an empty body.
    set_page(path, WebPage{status, {{"Location", location}}, ""});
  }

  // "http://<address>:<port>"
  std::string origin() const {
    const auto ep = state_->acceptor.local_endpoint();
    return "http://" + ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  std::string url(const std::string& path) const { return origin() + path; }
  unsigned short port() const { return state_->acceptor.local_endpoint().port(); }

  // Request targets in the order received.
  const std::vector<std::string>& requests() const { return state_->requests; }
  const std::vector<std::map<std::string, std::string>>& request_headers() const {
    return state_->headers;
  }

 private:
  struct State {
    explicit State(boost::asio::io_context& io) : ioc(io), acceptor(io) {}
    boost::asio::io_context& ioc;
    boost::asio::ip::tcp::acceptor acceptor;
    std::map<std::string, WebPage> pages;
    std::vector<std::string> requests;
    std::vector<std::map<std::string, std::string>> headers;
  };

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    for (;;) {
      // as_tuple hands back errors instead of throwing, and any accept error stops accepting for
      // good.
      auto [ec, socket] = co_await st->acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      boost::system::error_code ignored;
      // Turning off Nagle's delay keeps small responses from waiting in the kernel.
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      boost::asio::co_spawn(st->ioc, serve(st, std::move(socket)), boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> st,
                                            boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    boost::beast::flat_buffer buffer;
    // One connection can carry many keep-alive requests; the buffer carries bytes read ahead from
    // one request into the next read.
    for (;;) {
      http::request<http::string_body> req;
      auto [rec, read] = co_await http::async_read(socket, buffer, req, as_tuple(use_awaitable));
      (void)read;
      if (rec) co_return;
      std::string target(req.target());
      st->requests.push_back(target);
      std::map<std::string, std::string> seen;
      // If a header name repeats, the last value wins in the map.
      for (const auto& f : req) seen[std::string(f.name_string())] = std::string(f.value());
      st->headers.push_back(std::move(seen));
      const auto q = target.find('?');
      // The query is dropped only for the lookup: "/a?x=1" serves the page for "/a", while
      // requests() keeps the full target.
      const std::string path = q == std::string::npos ? target : target.substr(0, q);

      WebPage page{404, {{"Content-Type", "text/html"}}, "<html><body>Not here</body></html>"};
      if (auto it = st->pages.find(path); it != st->pages.end()) page = it->second;
      if (page.hang) {
        char byte;
        // The loop reads and discards bytes until the peer closes or an error occurs, so nothing
        // is ever sent back.
        for (;;) {
          auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(&byte, 1),
                                                         as_tuple(use_awaitable));
          (void)n;
          if (ec) co_return;
        }
      }
      if (page.endless) {
        // This fixed head has no Content-Length and says Connection: close, so the body runs until
        // the connection ends; the page's status and headers are ignored.
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
        auto [hec, hn] = co_await boost::asio::async_write(socket, boost::asio::buffer(head),
                                                           as_tuple(use_awaitable));
        (void)hn;
        if (hec) co_return;
        std::string chunk;
        // Each write sends 64 lines of 1000 bytes, 64000 bytes in all, and writing repeats until a
        // write fails.
        for (int i = 0; i < 64; ++i) chunk += std::string(999, 'a') + "\n";
        for (;;) {
          auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(chunk),
                                                           as_tuple(use_awaitable));
          (void)n;
          if (ec) co_return;
        }
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(page.status));
      for (const auto& [name, value] : page.headers) res.set(name, value);
      res.keep_alive(req.keep_alive());
      res.body() = page.body;
      // This sets Content-Length from the body, for example 0 for a redirect.
      res.prepare_payload();
      auto [wec, written] = co_await http::async_write(socket, res, as_tuple(use_awaitable));
      (void)written;
      if (wec || !req.keep_alive()) {
        boost::system::error_code ignored;
        // Shutting down the send half tells the client the response is over; the socket closes
        // when the coroutine returns.
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace selvarin::testing
