// Two orders proposed at the same time, with the calendar's wait between reading
// the positions and placing: inside the lane (`place_order`, the road every order
// takes) the second is judged on the account the first left.
#include "engine/risk/order_lane.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/mt5/client.hpp"
#include "engine/store/db.hpp"
#include "platform/async/clock.hpp"
#include "platform/terminal/simulated_terminal.hpp"
#include "platform/terminal/tests/delegating_terminal.hpp"

namespace selvarin::risk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// 2023-11-14 12:00:00 UTC, a Tuesday: forex is open.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

// The simulated terminal, whose order_send can be made to throw as a terminal
// layer that breaks would.
class BreakingTerminal final : public terminal::testing::DelegatingTerminal {
 public:
  using DelegatingTerminal::DelegatingTerminal;
  std::optional<terminal::OrderSendResult> order_send(const Json& r) override {
    if (breaks > 0) {
      --breaks;
      throw std::runtime_error("boom");
    }
    return DelegatingTerminal::order_send(r);
  }
  int breaks = 0;  // how many sends to come throw
};

class OrderLaneTest : public ::testing::Test {
 protected:
  ~OrderLaneTest() override {
    st.db->close();
    fs::remove_all(dir);
  }
  OrderLaneTest()
      : terminal(std::make_shared<terminal::SimulatedTerminal>(clock)),
        breaking(std::make_shared<BreakingTerminal>(terminal)),
        client(std::make_shared<mt5::LiveMT5Client>(breaking)) {
    settings.allowed_symbols = {"EURUSD"};
    settings.risk.max_open_positions = 1;
    EXPECT_EQ(client->connect(1001, "demo-pass", "Selvarin-Demo")["ok"], true);
    std::random_device rd;
    dir = fs::temp_directory_path() / ("selvarin-lane-" + std::to_string(rd()));
    fs::create_directories(dir);
    st.db = std::make_shared<Database>(dir / "selvarin.db", clock);
    st.db->connect();
    st.risk = &gate;
    st.mt5 = client;
  }

  ProposedOrder proposal() {
    const double price = client->copy_rates("EURUSD", "M1", 2).back().close;
    // The calendar's refresh, which may take up to its 20 s time-out.
    BlackoutCheck slow_news = [this](std::string, int) -> asio::awaitable<Json> {
      co_await clock.sleep_for(20s);
      co_return Json{{"safe_to_trade", true}};
    };
    return {.risk = gate,
            .settings = settings,
            .client = client,
            .symbol = "EURUSD",
            .side = "buy",
            .volume = 0.1,
            .sl = price - 0.0020,
            .tp = price + 0.0040,
            .news = slow_news};
  }

  // Spawns the order on the road every order takes; its answer lands in `slot`.
  void spawn_order(std::optional<Json>& slot) {
    asio::co_spawn(ioc, place_order(st, OrderPlacement{.order = proposal()}),
                   [&slot](std::exception_ptr e, Json out) {
                     if (e) std::rethrow_exception(e);
                     slot = std::move(out);
                   });
  }

  // Runs the spawned orders to their end, moving the clock whenever every one
  // of them is waiting on it.
  void drive(const std::function<bool()>& all_done) {
    while (!all_done()) {
      ioc.restart();
      ioc.poll();
      if (!all_done()) {
        ASSERT_GT(clock.sleepers(), 0u) << "an order is stuck";
        clock.advance(20s);
      }
    }
  }

  asio::io_context ioc;
  async::ManualClock clock{kNoon};
  std::shared_ptr<terminal::SimulatedTerminal> terminal;
  std::shared_ptr<BreakingTerminal> breaking;
  std::shared_ptr<mt5::LiveMT5Client> client;
  RiskGate gate{clock};
  AppSettings settings;
  fs::path dir;
  AppState st;
};

TEST_F(OrderLaneTest, InTheLaneTheSecondOfTwoConcurrentOrdersSeesTheFirstAtTheLimit) {
  std::vector<std::optional<Json>> outcomes(2);
  for (auto& slot : outcomes) spawn_order(slot);
  ioc.poll();
  // The second order waits for the lane, not for the calendar.
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_TRUE(st.order_lane.locked());
  drive([&] { return outcomes[0] && outcomes[1]; });

  EXPECT_EQ((*outcomes[0])["ok"], true);
  EXPECT_EQ((*outcomes[1])["ok"], false);
  EXPECT_EQ((*outcomes[1])["blocked"], true);
  EXPECT_FALSE(outcomes[1]->contains("result"));
  EXPECT_EQ((*outcomes[1])["risk"]["reasons"], Json::array({"Open positions 1 at max 1"}));
  EXPECT_EQ(client->positions().size(), 1u);
  EXPECT_FALSE(st.order_lane.locked());
  // Both outcomes are journalled, the refusal too, and no intent is left open.
  EXPECT_EQ(st.db->list_journal().size(), 2u);
  EXPECT_TRUE(st.db->open_order_intents().empty());
}

// The contrast that makes the lane necessary: the same two orders evaluated side
// by side both read zero positions and both go through.
TEST_F(OrderLaneTest, OutsideTheLaneBothOrdersPassTheLimit) {
  std::vector<std::optional<ExecutionOutcome>> outcomes(2);
  for (auto& slot : outcomes) {
    ProposedOrder p = proposal();
    auto unlaned = [this](ProposedOrder p) -> asio::awaitable<ExecutionOutcome> {
      RiskGate& g = p.risk;
      const RiskDecision d = co_await evaluate_proposed_order(p);
      co_return g.wrap_execution(
          d, [this, &p] { return client->place_market("EURUSD", "buy", 0.1, p.sl, p.tp); });
    };
    asio::co_spawn(ioc, unlaned(std::move(p)), [&slot](std::exception_ptr e, ExecutionOutcome out) {
      if (e) std::rethrow_exception(e);
      slot = std::move(out);
    });
  }
  drive([&] { return outcomes[0] && outcomes[1]; });
  EXPECT_TRUE(outcomes[0]->ok);
  EXPECT_TRUE(outcomes[1]->ok);
  EXPECT_EQ(client->positions().size(), 2u);
}

// A terminal layer that throws inside the send: the failure reaches the caller,
// the intent stays open for the next connection to settle, and the lane is free
// for the next order, which is judged on its own.
TEST_F(OrderLaneTest, AFailureInsideTheLaneReleasesIt) {
  breaking->breaks = 1;
  bool failed = false;
  asio::co_spawn(ioc, place_order(st, OrderPlacement{.order = proposal()}),
                 [&](std::exception_ptr e, const Json&) { failed = e != nullptr; });
  std::optional<Json> second;
  spawn_order(second);
  drive([&] { return second.has_value(); });
  EXPECT_TRUE(failed);
  EXPECT_EQ((*second)["ok"], true);
  EXPECT_FALSE(st.order_lane.locked());
  EXPECT_EQ(st.db->open_order_intents().size(), 1u);
}

// A close waiting for the lane behind an order when the user engages the kill
// switch: both are refused by the gate once their turn comes, and the terminal
// hears of neither.
TEST_F(OrderLaneTest, TheKillSwitchEngagedWhileAChangeWaitsRefusesIt) {
  std::optional<Json> order;
  spawn_order(order);
  std::optional<Json> close;
  asio::co_spawn(ioc, change_position(st, PositionChange{.client = client, .ticket = 1}),
                 [&close](std::exception_ptr e, Json out) {
                   if (e) std::rethrow_exception(e);
                   close = std::move(out);
                 });
  ioc.poll();
  ASSERT_TRUE(st.order_lane.locked());
  gate.engage_kill_switch("manual");
  drive([&] { return order && close; });

  EXPECT_EQ((*order)["risk"]["reasons"], Json::array({"Kill switch engaged"}));
  EXPECT_EQ(close->dump(), R"({"ok":false,"blocked":true,"reasons":["Kill switch engaged"]})");
  EXPECT_TRUE(client->positions().empty());
  EXPECT_EQ(st.db->list_journal().size(), 1u);
  EXPECT_TRUE(st.db->open_order_intents().empty());
}

}  // namespace
}  // namespace selvarin::risk
