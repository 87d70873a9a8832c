// An outside server's answer to the engine's HTTP client, as raw bytes: a
// server on loopback in this process reads the request and writes the input
// back as its answer, then closes. The first byte picks how the client reads
// it: whole (`request`), line by line (`open` and `next_line`, as the model
// stream is read) or as the rest of the body (`read_all`, as pages are read),
// and how large a body it takes. Every bad answer is a ClientError; nothing
// else may escape. Redirects are not followed: a Location could name any host.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/client.hpp"
#include "platform/log/log.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace selvarin;

struct World {
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  int served = 0;

  // A new port now and then, so that the closed connections waiting out their
  // time on one port never run the client out of local ports.
  tcp::acceptor& listener() {
    if (!acceptor || ++served % 500 == 0) {
      acceptor = std::make_unique<tcp::acceptor>(
          io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    return *acceptor;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string answer) {
  tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
  boost::system::error_code ec;
  std::string head;
  co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ec));
  co_await asio::async_write(sock, asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, ec));
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

// GCC 12 takes the coroutine frame's own operator delete for a mismatch with
// the operator new that made it; a false alarm of that version.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> ask(std::uint16_t port, std::uint8_t mode) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(2000);
  options.read_timeout = std::chrono::milliseconds(2000);
  options.max_body_bytes = (mode & 4) ? 1024 : 1024 * 1024;
  http::Client client(co_await asio::this_coro::executor, options);
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/responses?x=1";
  req.method = (mode & 8) ? "POST" : "GET";
  req.body = (mode & 8) ? "{}" : "";
  req.follow_redirects = false;
  try {
    switch (mode % 3) {
      case 0: {
        const http::ClientResponse r = co_await client.request(std::move(req));
        r.header("content-type");
        break;
      }
      case 1: {
        http::StreamedResponse r = co_await client.open(std::move(req));
        r.header("content-type");
        while (co_await r.next_line()) {
        }
        break;
      }
      default: {
        http::StreamedResponse r = co_await client.open(std::move(req));
        co_await r.next_line();
        co_await r.read_all();
        break;
      }
    }
  } catch (const http::ClientError&) {
  }
}
#pragma GCC diagnostic pop

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_stdout_capture([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  tcp::acceptor& acceptor = w.listener();
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(w.io,
                 serve(acceptor, std::string(reinterpret_cast<const char*>(data) + 1, size - 1)),
                 asio::detached);
  asio::co_spawn(w.io, ask(port, data[0]), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  w.io.restart();
  while (!done) w.io.run_one();
  while (w.io.poll() != 0) {
  }
  if (failure) std::rethrow_exception(failure);
  return 0;
}
