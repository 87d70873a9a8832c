// The whole road of one allowed market order, as the agent's order tool takes
// it: the order lane, the gathering of the gate's inputs (news from a calendar
// served from its fresh cache), the gate, the simulated terminal's fill, the
// intent and journal rows in a real database and the `order` event to one
// subscriber. The argument is the number of positions already open, which every
// order reads back from the terminal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/analysis/calendar.hpp"
#include "engine/mt5/client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/risk/order_lane.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "platform/async/clock.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/terminal/simulated_terminal.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace selvarin;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// 2023-11-14 12:00:00 UTC, a Tuesday: forex is open.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

// A week of 150 events around noon, a few of them high-impact USD news, as the
// feed left it a moment ago; the nearest is 45 minutes off, so none blocks.
void write_calendar_cache(const fs::path& path) {
  Json events = Json::array();
  const char* countries[] = {"USD", "EUR", "GBP", "JPY", "AUD", "CAD"};
  const char* impacts[] = {"High", "Medium", "Low"};
  for (int i = 0; i < 150; ++i) {
    events.push_back({{"title", "Event " + std::to_string(i)},
                      {"country", countries[i % 6]},
                      {"impact", impacts[i % 3]},
                      {"forecast", nullptr},
                      {"previous", nullptr},
                      {"time", pyfmt::isoformat(kNoon - 72h + 45min + std::chrono::hours(i))}});
  }
  std::ofstream(path) << Json{
      {"fetched_at", pyfmt::isoformat(kNoon)},
      {"source", "forexfactory"},
      {"events", events}}.dump();
}

asio::awaitable<void> place_and_tell(AppState& app, risk::OrderPlacement placement, Json& out) {
  out = co_await risk::place_order(app, std::move(placement));
  co_await app.broadcast(make_event("order", out));
}

void BM_PlaceOrderPath(benchmark::State& st) {
  const auto open = static_cast<int>(st.range(0));
  char tmpl[] = "/tmp/selvarin-order-path-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    async::ManualClock clock(kNoon);
    terminal::SimulatedTerminalOptions options;
    // Room for a thousand positions' margin.
    options.initial_balance = 1e9;
    auto terminal = std::make_shared<terminal::SimulatedTerminal>(clock, options);
    auto client = std::make_shared<mt5::LiveMT5Client>(terminal);
    client->connect(1001, "bench-pass", "Selvarin-Demo");
    // Without stops, so that none of them closes while the bench runs.
    const char* held[] = {"GBPUSD", "USDJPY", "AUDUSD", "USDCAD", "EURGBP"};
    for (int i = 0; i < open; ++i) client->place_market(held[i % 5], "buy", 0.01);

    write_calendar_cache(dir / "calendar_cache.json");
    analysis::FundamentalCalendar::Options calendar_options;
    calendar_options.clock = &clock;
    calendar_options.feed_origin = "http://127.0.0.1:9";  // never asked: the list is fresh
    calendar_options.cache_path = dir / "calendar_cache.json";
    analysis::FundamentalCalendar calendar(std::move(calendar_options));

    risk::RiskGate gate(clock);
    AppState app;
    app.settings.allowed_symbols = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCAD", "EURGBP"};
    app.settings.risk.max_open_positions = open + 1;
    app.mt5 = client;
    app.risk = &gate;
    app.db = std::make_shared<Database>(dir / "selvarin.db", clock);
    app.db->connect();
    std::shared_ptr<SubscriberQueue> feed = app.subscribe();

    const double price = client->copy_rates("EURUSD", "M1", 2).back().close;
    asio::io_context io;
    for (auto _ : st) {
      Json answer;
      risk::OrderPlacement placement{
          .order = {.risk = gate,
                    .settings = app.settings,
                    .client = client,
                    .symbol = "EURUSD",
                    .side = "buy",
                    .volume = 0.1,
                    .sl = price - 0.0020,
                    .tp = price + 0.0040,
                    .news = [&calendar](std::string symbol, int minutes) {
                      return calendar.check_blackout(std::move(symbol), minutes);
                    }}};
      asio::co_spawn(io, place_and_tell(app, std::move(placement), answer),
                     [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                     });
      io.restart();
      io.run();
      benchmark::DoNotOptimize(answer);

      // Back to `open` positions and an empty feed queue for the next order.
      st.PauseTiming();
      if (answer["ok"] != true) {
        st.SkipWithError(("the order was not placed: " + answer.dump()).c_str());
        break;
      }
      const std::vector<mt5::Position> now_open = client->positions();
      client->close_position(now_open.back().ticket);
      if (feed->size() > 1000) {
        app.unsubscribe(feed);
        feed = app.subscribe();
      }
      st.ResumeTiming();
    }
    st.counters["open_positions"] = open;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PlaceOrderPath)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
