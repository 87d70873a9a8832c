#include "platform/http/server.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <exception>
#include <string>
#include <utility>

#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/alloc/slab_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/server_internal.hpp"
#include "platform/log/log.hpp"

namespace selvarin::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

Server::Server(asio::io_context& io, const App& app, ServerOptions options)
    : io_(io), app_(app), options_(options), acceptor_(io), sweep_timer_(io) {
  drained_.set();
}

Server::~Server() {
  error_code ec;
  acceptor_.close(ec);
  sweep_timer_.cancel();
}

error_code Server::listen(const std::string& host, std::uint16_t port) {
  error_code ec;
  tcp::endpoint endpoint;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, port);
  } else {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return ec;
    if (results.empty()) return asio::error::host_not_found;
    endpoint = results.begin()->endpoint();
  }
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // The accepts after the first of a turn only take what is waiting.
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

std::uint16_t Server::port() const {
  error_code ec;
  const auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::start() {
  if (accepting_ || stopping_ || !acceptor_.is_open()) return;
  max_connections_ = options_.max_connections;
  if (max_connections_ == 0) {
    rlimit limit{};
    std::size_t descriptors = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      descriptors = static_cast<std::size_t>(limit.rlim_cur);
    else if (limit.rlim_cur == RLIM_INFINITY)
      descriptors = 1 << 20;
    const std::size_t reserve = options_.descriptor_reserve;
    max_connections_ = descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
  }
  accepting_ = true;
  asio::co_spawn(io_, accept_loop(), asio::detached);
  asio::co_spawn(io_, sweep_loop(), asio::detached);
}

// One timer for all connections instead of one per read and write: every tick
// closes the sockets whose read or write has overrun its deadline.
asio::awaitable<void> Server::sweep_loop() {
  const auto interval = std::clamp<std::chrono::steady_clock::duration>(
      options_.keep_alive_timeout / 4, std::chrono::milliseconds(10),
      std::chrono::milliseconds(250));
  while (!stopping_) {
    sweep_timer_.expires_after(interval);
    error_code ec;
    co_await sweep_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_) break;
    const auto now = std::chrono::steady_clock::now();
    std::size_t begun = 0;
    for (auto& connection : connections_) {
      if (connection.deadline <= now) connection.expire();
      begun += std::exchange(connection.begun, 0);
    }
    give_back_memory(begun);
  }
}

// What a burst freed stays with the allocator, and would keep the process
// large long after the burst has passed: the heap's high-water mark of many
// requests served at once, or of many connections. Once a burst of requests
// has died down, or most of the connections of a burst have gone, the
// allocator returns its free pages. A steady load trims nothing.
void Server::give_back_memory(std::size_t requests_begun) {
  constexpr std::size_t burst = 64;
  bool trim = false;
  if (requests_begun >= burst) {
    requests_burst_ = true;
  } else if (requests_burst_ && requests_begun < burst / 8) {
    requests_burst_ = false;
    trim = true;
  }
  peak_connections_ = std::max(peak_connections_, connections_.size());
  if (peak_connections_ >= burst && connections_.size() * 2 <= peak_connections_) {
    peak_connections_ = connections_.size();
    trim = true;
  }
  if (!trim) return;
  alloc::connection_pool().trim();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

bool Server::make_room() {
  ConnectionHandle* oldest = nullptr;
  for (auto& connection : connections_) {
    if (connection.waiting_since == std::chrono::steady_clock::time_point::max()) continue;
    if (oldest == nullptr || connection.waiting_since < oldest->waiting_since) oldest = &connection;
  }
  if (oldest == nullptr) return false;
  oldest->waiting_since = std::chrono::steady_clock::time_point::max();
  // Its descriptor is closed now; the connection itself ends a little later.
  oldest->counted = false;
  --counted_connections_;
  oldest->expire();
  return true;
}

asio::awaitable<void> Server::accept_loop() {
  while (!stopping_) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_ || !acceptor_.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: let the open connections finish first.
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    open_connection(std::move(socket));
    // The others that are waiting are taken in the same turn. One accept a
    // turn would leave a request that came while the loop was busy (a terminal
    // call blocks it) a turn behind each connection queued before it, and a turn
    // can hold an order.
    for (;;) {
      tcp::socket next(io_);
      acceptor_.accept(next, ec);
      if (ec) break;
      open_connection(std::move(next));
    }
  }
  accepting_ = false;
}

void Server::open_connection(tcp::socket socket) {
  error_code ec;
  if (counted_connections_ >= max_connections_ && !make_room()) {
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto it = connections_.emplace(connections_.end());
  ++counted_connections_;
  peak_connections_ = std::max(peak_connections_, connections_.size());
  drained_.clear();
  run_connection(std::move(socket), app_, options_, *it, [this, it] {
    // Erased on a later turn: the coroutine of the last request may still be
    // using the handle's cancellation slot while this runs.
    if (it->counted) --counted_connections_;
    it->counted = false;
    asio::post(io_, [this, it] {
      connections_.erase(it);
      if (connections_.empty()) drained_.set();
    });
  });
}

asio::awaitable<void> Server::stop() {
  stopping_ = true;
  error_code ec;
  acceptor_.close(ec);
  sweep_timer_.cancel();
  for (auto& connection : connections_) connection.close();
  if (!connections_.empty()) {
    const auto grace = std::chrono::duration_cast<async::Duration>(options_.stop_grace);
    co_await drained_.wait_for(async::system_clock(), grace);
  }
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int serve(asio::io_context& io, App& app, const std::string& host, std::uint16_t port,
          ServerOptions options) {
  raise_open_file_limit();
  Server server(io, app, options);
  if (const error_code ec = server.listen(host, port)) {
    std::string reason = ec.message();
    for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    log::plain_log(log::Level::error, "error while attempting to bind on address ('" + host +
                                          "', " + std::to_string(port) + "): " + reason);
    return 1;
  }
  app.set_listening_port(server.port());

  // Registered before start-up so that a signal during start-up is not lost.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  int exit_code = 0;
  auto run = [&]() -> asio::awaitable<void> {
    std::string failure;
    try {
      if (app.startup()) co_await app.startup()();
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown error";
    } catch (...) {
      failure = "unknown error";
    }
    if (!failure.empty()) {
      log::plain_log(log::Level::error, "Application startup failed. Exiting.", failure);
      exit_code = 1;
      co_return;
    }
    server.start();
    error_code ec;
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await server.stop();
    try {
      if (app.shutdown()) co_await app.shutdown()();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (!failure.empty()) {
      log::plain_log(log::Level::error, "Application shutdown failed.", failure);
      exit_code = 1;
    }
  };
  asio::co_spawn(io, run(), [&](std::exception_ptr e) {
    if (e) exit_code = 1;
    io.stop();
  });
  io.run();
  return exit_code;
}

}  // namespace selvarin::http
