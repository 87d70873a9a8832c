// The engine's application on a loopback port with the state start-up would
// give it: a database in a temporary data directory, the simulated terminal on
// a fixed clock, the risk gate, a fresh turn trace, and the calendar pointed at
// a local feed that lists no events. Requests carry the token unless told not to.
// Plain C++ so that benchmarks can serve the routes the way the tests do;
// `RouteTest` (route_fixture.hpp) is the test fixture around it.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/analysis/calendar.hpp"
#include "engine/api/app.hpp"
#include "engine/desk/floor.hpp"
#include "engine/mt5/client.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "platform/http/tests/server/server_test_support.hpp"
#include "tests/fakes/calendar/fake_feed_server.hpp"

namespace selvarin::api::testing {

using namespace http::testing;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr const char* TOKEN = "route-test-token";

// A week feed whose one event (low impact, yen, three days ahead) blocks nothing.
inline std::string quiet_week() {
  const std::time_t t = std::time(nullptr) + 3 * 24 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return Json::array({{{"title", "Tertiary Industry Activity"},
                       {"country", "JPY"},
                       {"date", date},
                       {"impact", "Low"},
                       {"forecast", ""},
                       {"previous", ""}}})
      .dump();
}

class RouteHarness {
 public:
  RouteHarness() : app_(create_app()), server_(*app_) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("selvarin-routes-" + std::to_string(rd()));
    fs::create_directories(dir_);
    server_.on_io([this] {
      feed_ = std::make_unique<selvarin::testing::FakeCalendarFeed>(server_.io());
      feed_->set_week({200, {{"Content-Type", "application/json"}}, quiet_week()});
      analysis::calendar.configure(dir_);
      analysis::calendar.set_feed_origin(feed_->origin());
      state.secrets = RuntimeSecrets{};
      state.secrets.auth_token = TOKEN;
      state.settings = AppSettings{};
      auto db = std::make_shared<Database>(dir_ / "selvarin.db");
      db->connect();
      state.db = db;
      risk::risk_gate.reset_kill_switch();
      state.risk = &risk::risk_gate;
      state.desk = std::make_shared<desk::TurnTrace>();
      state.mt5 = nullptr;
      mt5::install_mt5_factory(state, dir_, clock_);
      bus_ = state.subscribe();
    });
  }

  ~RouteHarness() {
    server_.on_io([this] {
      if (state.db) state.db->close();
      state.db = nullptr;
      state.mt5 = nullptr;
      state.mt5_factory = nullptr;
      mt5::set_terminal(nullptr);
      state.trading_worker = nullptr;
      state.settings = AppSettings{};
      state.secrets = RuntimeSecrets{};
      state.event_subscribers.clear();
      risk::risk_gate.reset_kill_switch();
      feed_.reset();
    });
    server_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  RouteHarness(const RouteHarness&) = delete;
  RouteHarness& operator=(const RouteHarness&) = delete;

  Reply call(bhttp::verb method, const std::string& target, const std::string& body = {},
             bool with_token = true) {
    Client client(server_.port());
    bhttp::request<bhttp::string_body> req(method, target, 11);
    if (with_token) req.set("X-Selvarin-Token", TOKEN);
    if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
    return client.send(std::move(req));
  }
  Reply get(const std::string& target) { return call(bhttp::verb::get, target); }
  Reply post(const std::string& target, const std::string& body = "{}") {
    return call(bhttp::verb::post, target, body);
  }
  Reply put(const std::string& target, const std::string& body) {
    return call(bhttp::verb::put, target, body);
  }

  // Runs `f` on the engine's thread, where the state lives.
  template <class F>
  auto on_io(F f) {
    return server_.on_io(std::move(f));
  }

  // How many bus events have been sent since the harness subscribed.
  std::size_t event_count() {
    return on_io([this] { return bus_->size(); });
  }

  // The bus events since the last call.
  std::vector<Json> drain() {
    auto q = bus_;
    auto drained = boost::asio::co_spawn(
        server_.io(),
        [q, this]() -> boost::asio::awaitable<std::vector<Json>> {
          std::vector<Json> out;
          while (q->size() > 0) {
            auto next = co_await q->next(clock_, std::chrono::seconds(0));
            if (!next) break;
            out.push_back((*next)->event);
          }
          co_return out;
        },
        boost::asio::use_future);
    return drained.get();
  }
  std::vector<JournalEntry> journal() {
    return on_io([] { return state.db->list_journal(-1); });
  }

  // A Tuesday evening in UTC, while every market of the simulator is open.
  async::ManualClock clock_{async::TimePoint{std::chrono::seconds{1'700'000'000}}};
  std::unique_ptr<http::App> app_;
  ServerThread server_;
  fs::path dir_;
  std::unique_ptr<selvarin::testing::FakeCalendarFeed> feed_;
  std::shared_ptr<SubscriberQueue> bus_;
};

}  // namespace selvarin::api::testing
