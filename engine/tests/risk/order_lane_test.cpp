// Two orders proposed at the same time, with the calendar's wait between reading
// the positions and placing: inside the lane the second is judged on the account
// the first left.
#include "engine/risk/order_lane.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/mt5/client.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/clock.hpp"
#include "platform/terminal/simulated_terminal.hpp"

namespace selvarin::risk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// 2023-11-14 12:00:00 UTC, a Tuesday: forex is open.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

class OrderLaneTest : public ::testing::Test {
 protected:
  OrderLaneTest()
      : terminal(std::make_shared<terminal::SimulatedTerminal>(clock)),
        client(std::make_shared<mt5::LiveMT5Client>(terminal)) {
    settings.allowed_symbols = {"EURUSD"};
    settings.risk.max_open_positions = 1;
    EXPECT_EQ(client->connect(1001, "demo-pass", "Selvarin-Demo")["ok"], true);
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

  std::function<mt5::OrderResult()> place(const ProposedOrder& p) {
    return
        [this, sl = p.sl, tp = p.tp] { return client->place_market("EURUSD", "buy", 0.1, sl, tp); };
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
  std::shared_ptr<mt5::LiveMT5Client> client;
  RiskGate gate{clock};
  AppSettings settings;
};

TEST_F(OrderLaneTest, InTheLaneTheSecondOfTwoConcurrentOrdersSeesTheFirstAtTheLimit) {
  async::AsyncMutex lane;
  std::vector<std::optional<ExecutionOutcome>> outcomes(2);
  for (auto& slot : outcomes) {
    ProposedOrder p = proposal();
    auto action = place(p);
    asio::co_spawn(ioc, execute_in_lane(lane, std::move(p), std::move(action)),
                   [&slot](std::exception_ptr e, ExecutionOutcome out) {
                     if (e) std::rethrow_exception(e);
                     slot = std::move(out);
                   });
  }
  ioc.poll();
  // The second order waits for the lane, not for the calendar.
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_TRUE(lane.locked());
  drive([&] { return outcomes[0] && outcomes[1]; });

  EXPECT_TRUE(outcomes[0]->ok);
  EXPECT_FALSE(outcomes[1]->ok);
  EXPECT_TRUE(outcomes[1]->blocked);
  EXPECT_FALSE(outcomes[1]->result);
  EXPECT_THAT(outcomes[1]->risk.reasons, ElementsAre("Open positions 1 at max 1"));
  EXPECT_EQ(client->positions().size(), 1u);
  EXPECT_FALSE(lane.locked());
}

// The contrast that makes the lane necessary: the same two orders evaluated side
// by side both read zero positions and both go through.
TEST_F(OrderLaneTest, OutsideTheLaneBothOrdersPassTheLimit) {
  std::vector<std::optional<ExecutionOutcome>> outcomes(2);
  for (auto& slot : outcomes) {
    ProposedOrder p = proposal();
    auto action = place(p);
    auto unlaned =
        [](ProposedOrder p,
           std::function<mt5::OrderResult()> action) -> asio::awaitable<ExecutionOutcome> {
      RiskGate& gate = p.risk;
      const RiskDecision d = co_await evaluate_proposed_order(std::move(p));
      co_return gate.wrap_execution(d, action);
    };
    asio::co_spawn(ioc, unlaned(std::move(p), std::move(action)),
                   [&slot](std::exception_ptr e, ExecutionOutcome out) {
                     if (e) std::rethrow_exception(e);
                     slot = std::move(out);
                   });
  }
  drive([&] { return outcomes[0] && outcomes[1]; });
  EXPECT_TRUE(outcomes[0]->ok);
  EXPECT_TRUE(outcomes[1]->ok);
  EXPECT_EQ(client->positions().size(), 2u);
}

TEST_F(OrderLaneTest, AFailureInsideTheLaneReleasesIt) {
  async::AsyncMutex lane;
  ProposedOrder p = proposal();
  std::optional<ExecutionOutcome> second;
  bool failed = false;
  asio::co_spawn(ioc,
                 execute_in_lane(lane, proposal(),
                                 []() -> mt5::OrderResult { throw std::runtime_error("boom"); }),
                 [&](std::exception_ptr e, const ExecutionOutcome&) { failed = e != nullptr; });
  auto action = place(p);
  asio::co_spawn(ioc, execute_in_lane(lane, std::move(p), std::move(action)),
                 [&](std::exception_ptr e, ExecutionOutcome out) {
                   if (e) std::rethrow_exception(e);
                   second = std::move(out);
                 });
  drive([&] { return second.has_value(); });
  EXPECT_TRUE(failed);
  EXPECT_TRUE(second->ok);
  EXPECT_FALSE(lane.locked());
}

}  // namespace
}  // namespace selvarin::risk
