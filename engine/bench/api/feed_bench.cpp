// Broadcast fan-out through the event feed: 100 open WebSockets, every event to
// every socket once and in order, counted as frames per second received. And
// what readers that stop reading cost: 50 of them beside one live reader while
// 300 events of 1 MB go out, the resident memory at its peak and once the
// stalled readers have closed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>

#include "engine/api/app.hpp"
#include "engine/state/state.hpp"
#include "platform/http/tests/server/server_test_support.hpp"

namespace selvarin::api {
namespace {

namespace asio = boost::asio;
using namespace http::testing;

// Each iteration sends 500 events to all 100 sockets, so one iteration counts 50,000 frames.
constexpr int SOCKETS = 100;
constexpr int EVENTS_PER_ROUND = 500;
// The readers run on threads of their own so that the clients do not limit the
// engine's side.
constexpr int CLIENT_THREADS = 4;

// One per socket. Only the reader coroutine writes received, while the benchmark thread polls it,
// so it is atomic; next belongs to the coroutine alone.
struct FeedClient {
  explicit FeedClient(asio::io_context& io) : ws(io) {}
  websocket::stream<tcp::socket> ws;
  std::atomic<long> received{0};
  std::atomic<bool> in_order{true};
  long next = 0;
};

// Reads frames and checks that their "n" counts up from 0 without a gap.
asio::awaitable<void> read_frames(FeedClient& c) {
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await c.ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // Any read error, including the one caused by closing the socket at teardown, ends the reader
    // quietly.
    if (ec) co_return;
    const auto data = buffer.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    // Parses the digits after the first "n":. If the key is missing or unparsable, n stays -1 and
    // cannot equal next, which flags the socket.
    const auto at = text.find("\"n\":");
    long n = -1;
    if (at != std::string_view::npos)
      std::from_chars(text.data() + at + 4, text.data() + text.size(), n);
    if (n != c.next) c.in_order = false;
    // next counts frames, not values, so a gap also fails. For example, receiving 0 then 2
    // compares 2 with 1.
    ++c.next;
    // Emptying the buffer keeps cdata limited to the next frame alone.
    buffer.consume(buffer.size());
    c.received.fetch_add(1, std::memory_order_release);
  }
}

// Each broadcast is awaited before the next is built, so events first to first+499 leave in n
// order.
asio::awaitable<void> broadcast_round(long first) {
  for (long n = first; n < first + EVENTS_PER_ROUND; ++n) {
    nlohmann::ordered_json payload = {{"n", n}};
    BusEvent event = make_event("bench", std::move(payload));
    co_await state.broadcast(std::move(event));
  }
}

void BM_FeedFanOut(benchmark::State& st) {
  auto app = create_app();
  ServerThread server(*app);
  server.on_io([] { state.secrets.auth_token = "bench"; });

  std::vector<std::unique_ptr<asio::io_context>> client_ios;
  for (int i = 0; i < CLIENT_THREADS; ++i)
    client_ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::unique_ptr<FeedClient>> clients;
  for (int i = 0; i < SOCKETS; ++i) {
    // Sockets are dealt round-robin, 25 to each of the 4 contexts.
    auto c = std::make_unique<FeedClient>(*client_ios[i % CLIENT_THREADS]);
    beast::get_lowest_layer(c->ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    // The handshake and the greeting read happen synchronously before any reader is spawned, so
    // the first frame read_frames sees is n=0.
    c->ws.handshake("127.0.0.1", "/ws?token=bench");
    beast::flat_buffer connected;
    c->ws.read(connected);  // {"type":"connected",...}
    clients.push_back(std::move(c));
  }
  for (auto& c : clients) asio::co_spawn(c->ws.get_executor(), read_frames(*c), asio::detached);
  std::vector<std::thread> client_threads;
  // Each context stays busy because every socket has a pending read.
  for (auto& io : client_ios) client_threads.emplace_back([&io] { io->run(); });

  long sent = 0;
  for (auto _ : st) {
    const long first = sent;
    server.on_io([&] {
      asio::co_spawn(server.io(), broadcast_round(first), asio::detached);
      return 0;
    });
    // After the second iteration, sent is 1000, and the loop below spins until every socket has
    // counted 1000.
    sent += EVENTS_PER_ROUND;
    for (auto& c : clients) {
      while (c->received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
  }
  // Three iterations, for example, give 1500 × 100 = 150,000 frames.
  st.SetItemsProcessed(sent * SOCKETS);
  st.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(sent * SOCKETS), benchmark::Counter::kIsRate);

  for (auto& c : clients) {
    // The count must equal sent exactly, since a higher count means a repeated event.
    if (!c->in_order || c->received != sent)
      st.SkipWithError("a socket missed, repeated or reordered an event");
    boost::system::error_code ec;
    // Closing the raw socket aborts each pending read, which lets its coroutine return.
    beast::get_lowest_layer(c->ws).close(ec);
  }
  for (auto& io : client_ios) io->stop();
  for (auto& t : client_threads) t.join();
  server.stop();
  // The subscriber list lives in process-wide state, so it is emptied before the next benchmark.
  state.event_subscribers.clear();
}

BENCHMARK(BM_FeedFanOut)->Unit(benchmark::kMillisecond)->UseRealTime();

// VmRSS is reported in kB. Given "VmRSS:   204800 kB", stod skips the spaces, stops at " kB" and
// returns 200.0 MiB. If the line is absent, the result is 0.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_FeedStalledReaders(benchmark::State& st) {
  constexpr int STALLED = 50;
  constexpr int EVENTS = 300;
  auto app = create_app();
  ServerThread server(*app);
  server.on_io([] { state.secrets.auth_token = "bench"; });
  const auto subscribers = [&] {
    return server.on_io([] { return state.event_subscribers.size(); });
  };
  const std::string body(1'000'000, 'x');

  for (auto _ : st) {
    // All figures are differences from this baseline.
    const double before = resident_mib();
    std::vector<std::unique_ptr<WsClient>> stalled;
    for (int i = 0; i < STALLED; ++i) {
      stalled.push_back(std::make_unique<WsClient>());
      auto& raw = beast::get_lowest_layer(stalled.back()->stream());
      // The socket is opened first so that the 4096-byte receive buffer is set before connecting.
      // The kernel then takes little data, and the server's writes back up.
      raw.open(tcp::v4());
      raw.set_option(asio::socket_base::receive_buffer_size(4096));
      stalled.back()->connect(server.port(), "/ws?token=bench");
      stalled.back()->read();  // connected; nothing more is read
    }
    WsClient live;
    live.connect(server.port(), "/ws?token=bench");
    live.read();
    double peak = 0;
    for (int n = 0; n < EVENTS; ++n) {
      server.on_io([&] {
        nlohmann::ordered_json payload = {{"n", n}, {"instruction", body}};
        asio::co_spawn(server.io(), state.broadcast(make_event("session_started", payload)),
                       asio::detached);
      });
      if (!live.read()) st.SkipWithError("the live reader lost the feed");
      // Sampled after the live reader receives each event, so the peak is the maximum of 300
      // samples.
      peak = std::max(peak, resident_mib() - before);
    }
    // Read before any stalled reader is dropped.
    const std::size_t left = subscribers();
    for (auto& c : stalled) c->drop();
    while (subscribers() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The sweep gives memory back on its next tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    st.counters["rss_peak_mib"] = peak;
    st.counters["rss_after_close_mib"] = resident_mib() - before;
    st.counters["subscribers_at_end"] = static_cast<double>(left);
    live.close();
  }
  server.stop();
  state.event_subscribers.clear();
}

// A single run, since each one pushes 300 events of 1 MB to 51 readers.
BENCHMARK(BM_FeedStalledReaders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace selvarin::api

// Generates the main function that runs both registered benchmarks.
BENCHMARK_MAIN();
