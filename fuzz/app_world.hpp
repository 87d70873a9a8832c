// The engine's whole app with the state start-up gives it, for fuzz targets that
// speak to it as a local client: a database in a temporary directory, the
// simulated terminal on a manual clock, the calendar on a local feed that lists
// no events, no OpenAI key and the OpenAI address pointed at a closed loopback
// port.
//
// A connection runs over a socket pair on this thread's io_context, so no port
// is opened and every input is served the same way; the client writes the
// input, ends its side and reads until the connection closes. An input that
// keeps a stream open is cut after a moment by closing the connection.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/analysis/calendar.hpp"
#include "engine/api/app.hpp"
#include "engine/desk/floor.hpp"
#include "engine/mt5/client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "fuzz/scratch_dir.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/server_internal.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/calendar/fake_feed_server.hpp"

namespace selvarin::fuzzing {

inline constexpr const char* APP_TOKEN = "fuzz-token";

struct AppWorld {
  boost::asio::io_context io;
  async::ManualClock clock{async::TimePoint{std::chrono::seconds{1'700'000'000}}};
  std::unique_ptr<http::App> app;
  http::ServerOptions options;
  std::filesystem::path dir;
  std::unique_ptr<testing::FakeCalendarFeed> feed;

  AppWorld() {
    ::setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1", 1);
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("SELVARIN_OPENAI_API_KEY");
    log::set_stdout_capture([](std::string_view) {});
    dir = scratch_dir();
    api::AppOptions app_options;
    app_options.clock = &clock;
    app = api::create_app(app_options);
    feed = std::make_unique<testing::FakeCalendarFeed>(io);
    feed->set_week({200, {{"Content-Type", "application/json"}}, "[]"});
    analysis::calendar.configure(dir);
    analysis::calendar.set_feed_origin(feed->origin());
    state.secrets = RuntimeSecrets{};
    state.secrets.auth_token = APP_TOKEN;
    state.settings = AppSettings{};
    auto db = std::make_shared<Database>(dir / "selvarin.db");
    db->connect();
    state.db = db;
    risk::risk_gate.reset_kill_switch();
    state.risk = &risk::risk_gate;
    state.desk = std::make_shared<desk::TurnTrace>();
    state.mt5 = nullptr;
    mt5::install_mt5_factory(state, dir, clock);
  }

  // Serves `input` on one connection and answers what the client read.
  std::string serve(std::string input) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    using local = asio::local::stream_protocol;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    tcp::socket server_side(io);
    server_side.assign(tcp::v4(), fds[0]);
    local::socket client_side(io);
    client_side.assign(local(), fds[1]);

    // The handle outlives the connection: it is dropped only once the
    // connection has ended.
    auto handle = std::make_shared<http::ConnectionHandle>();
    bool served = false, read = false;
    std::string answer;
    http::run_connection(std::move(server_side), *app, options, *handle,
                         [&served, handle] { served = true; });
    asio::co_spawn(
        io,
        [](local::socket sock, std::string in, std::string& out,
           bool& done) -> asio::awaitable<void> {
          boost::system::error_code ec;
          co_await asio::async_write(sock, asio::buffer(in),
                                     asio::redirect_error(asio::use_awaitable, ec));
          sock.shutdown(local::socket::shutdown_send, ec);
          auto buf = asio::dynamic_buffer(out);
          co_await asio::async_read(sock, buf, asio::redirect_error(asio::use_awaitable, ec));
          done = true;
        }(std::move(client_side), std::move(input), answer, read),
        asio::detached);

    const auto cut_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    bool cut = false;
    io.restart();
    while (!(served && read)) {
      io.run_one_for(std::chrono::milliseconds(20));
      if (!cut && std::chrono::steady_clock::now() > cut_at) {
        handle->close();
        cut = true;
      }
    }
    // Work the answers left behind (broadcasts, a turn's ending) before the next input.
    while (io.poll() != 0) {
    }
    return answer;
  }
};

inline AppWorld& app_world() {
  static AppWorld* w = new AppWorld();  // lives to the end, as the engine's state does
  return *w;
}

}  // namespace selvarin::fuzzing
