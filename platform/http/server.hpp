// The HTTP server that runs an App: HTTP/1.1 with keep-alive, server-sent
// events and WebSocket upgrades, on the caller's io_context.
//
// Binding and accepting are separate steps so that a program can find out that
// its port is taken before it touches any state, then run its start-up, and only
// then accept the first request:
//
//   Server server(io, app);
//   if (auto ec = server.listen("127.0.0.1", 8765)) ...  // e.g. address in use
//   co_await app.startup()();
//   server.start();
//   ...
//   co_await server.stop();   // stop accepting, close sockets, cancel streams
//
// `serve` does all of that for a program's entry, with SIGINT and SIGTERM.
//
// Every exception a handler lets escape is answered with 500 {"detail":"Internal
// Server Error"} and one line on the plain log channel naming the method and the
// path (never the query, a header or the body); the server keeps serving.
// Responses carry no Server header; forwarded-address headers are ignored.
//
// The time limits are deadlines that one sweep per server checks (every quarter
// of the keep-alive time, at most every 250 ms), so waiting costs no timer per
// read or write and a limit may be overrun by up to one sweep. The Server must
// outlive the running of its io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/alloc/slab_pool.hpp"
#include "platform/async/async_event.hpp"
#include "platform/http/server_app.hpp"

namespace selvarin::http {

struct ServerOptions {
  // How long an open connection may wait for its next request.
  std::chrono::steady_clock::duration keep_alive_timeout = std::chrono::seconds(5);
  // Time limits for reading a body and for writing an answer.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration websocket_handshake_timeout = std::chrono::seconds(30);
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 1024 * 1024;
  // How long `stop` waits for connections to wind up after cancelling them.
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(5);
  // Open connections at most; 0 means the descriptor limit less
  // `descriptor_reserve`, which is kept for the program's own files and
  // outgoing connections. A connection beyond it makes the one that has waited
  // longest for its next request or for a body give way, so that a flood of
  // idle or slow connections cannot lock out a new one.
  std::size_t max_connections = 0;
  std::size_t descriptor_reserve = 128;
};

struct ConnectionHandle;

class Server {
 public:
  Server(asio::io_context& io, const App& app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; nothing is accepted yet. Port 0 picks a free port.
  boost::system::error_code listen(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;

  // Starts accepting connections (after `listen`).
  void start();

  // Stops accepting, cancels every open request, stream and socket and closes
  // the connections; completes when they have ended or `stop_grace` has passed.
  asio::awaitable<void> stop();

  std::size_t open_connections() const { return connections_.size(); }
  // The cap in force (after `start`).
  std::size_t max_connections() const { return max_connections_; }
  const ServerOptions& options() const { return options_; }

 private:
  asio::awaitable<void> accept_loop();
  // Starts serving an accepted connection, making room for it when the server
  // is full (or closing it when there is none).
  void open_connection(asio::ip::tcp::socket socket);
  asio::awaitable<void> sweep_loop();
  // Closes the connection that has waited longest for a request or a body;
  // false when every connection is busy.
  bool make_room();
  void give_back_memory(std::size_t requests_begun);

  asio::io_context& io_;
  const App& app_;
  ServerOptions options_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer sweep_timer_;
  // From the connections' pool, which gives back what a burst held.
  std::list<ConnectionHandle, alloc::PoolAllocator<ConnectionHandle>> connections_;
  async::AsyncEvent drained_;
  std::size_t max_connections_ = 0;
  std::size_t peak_connections_ = 0;
  // A sweep interval saw a burst of requests, and none has been trimmed since.
  bool requests_burst_ = false;
  // Open connections whose descriptor is not yet closed by `make_room`.
  std::size_t counted_connections_ = 0;
  bool stopping_ = false;
  bool accepting_ = false;
};

// Raises the soft limit on open descriptors to the hard limit: the inherited
// soft limit is often 1024, far below what the system allows.
void raise_open_file_limit();

// Runs `app` for a program's entry: raises the descriptor limit, binds and
// listens on host:port (a failure, such as a port in use, is logged and gives 1
// before start-up runs), records the bound port in the app, runs the app's
// start-up (a failure is logged and gives 1), accepts until SIGINT or SIGTERM,
// stops the server, runs the shutdown and gives 0. Runs `io` itself.
int serve(asio::io_context& io, App& app, const std::string& host, std::uint16_t port,
          ServerOptions options = {});

}  // namespace selvarin::http
