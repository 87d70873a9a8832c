// The kill switch pressed while orders queue for the terminal: it is served
// before the next order, and no order reaches the terminal once it is engaged.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/mt5/client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "engine/tests/api/route_fixture.hpp"
#include "platform/terminal/tests/delegating_terminal.hpp"

namespace selvarin::api::testing {
namespace {

namespace asio = boost::asio;

// A terminal whose order sends can be held: while held, a send blocks the
// engine's loop inside the call, as a slow terminal does, until released. Each
// send notes whether the kill switch was engaged when it reached the terminal.
class HeldTerminal final : public terminal::testing::DelegatingTerminal {
 public:
  using DelegatingTerminal::DelegatingTerminal;

  std::optional<terminal::OrderSendResult> order_send(const terminal::Json& r) override {
    std::unique_lock lock(mutex_);
    sends_.push_back(risk::risk_gate.kill_switch_engaged());
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    lock.unlock();
    return DelegatingTerminal::order_send(r);
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void wait_for_sends(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sends_.size() >= n; });
  }
  // For each send, whether the kill switch was engaged then.
  std::vector<bool> sends() {
    std::lock_guard lock(mutex_);
    return sends_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<bool> sends_;
};

// A request written whole before anything is read back, so a test knows it is
// waiting at the engine; its answer is read later.
class Sent {
 public:
  Sent(std::uint16_t port, const std::string& target, const std::string& body) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string request =
        "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Selvarin-Token: " + TOKEN +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    asio::write(socket_, asio::buffer(request));
  }
  // The answer's body.
  Json answer() {
    const std::string raw = read_for(socket_, std::chrono::seconds(60));
    const auto at = raw.find("\r\n\r\n");
    return at == std::string::npos ? Json() : Json::parse(raw.substr(at + 4), nullptr, false);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

class KillSwitchTest : public RouteTest {
 protected:
  void SetUp() override {
    on_io([this] {
      state.settings.approval_mode = ApprovalMode::autonomous;
      state.settings.allowed_symbols = {"EURUSD"};
      state.settings.risk.require_stop_loss = false;
      state.settings.risk.max_open_positions = 100;
      terminal_ = std::make_shared<HeldTerminal>(mt5::current_terminal());
      mt5::set_terminal(terminal_);
    });
    connect_terminal();
  }

  std::shared_ptr<HeldTerminal> terminal_;
};

TEST_F(KillSwitchTest, PressedWhileOrdersQueueItIsServedBeforeTheNextOrderAndStopsThemAll) {
  const std::string order = R"({"symbol":"EURUSD","side":"buy","volume":0.01})";
  // The calendar's first read, so that no order below waits for the feed.
  ASSERT_EQ(post("/mt5/order", order).json()["ok"], true);

  // The first order blocks the engine inside the terminal; four more and then
  // the kill switch arrive meanwhile.
  terminal_->hold();
  Sent first(server_.port(), "/mt5/order", order);
  terminal_->wait_for_sends(2);
  std::vector<std::unique_ptr<Sent>> queued;
  for (int i = 0; i < 4; ++i)
    queued.push_back(std::make_unique<Sent>(server_.port(), "/mt5/order", order));
  Sent kill(server_.port(), "/session/kill-switch", "");
  terminal_->release();

  EXPECT_EQ(kill.answer(), (Json{{"ok", true}, {"kill_switch", true}}));
  EXPECT_EQ(first.answer()["ok"], true);
  for (auto& sent : queued) {
    const Json answer = sent->answer();
    EXPECT_EQ(answer["blocked"], true) << answer.dump();
    EXPECT_EQ(answer["risk"]["reasons"], Json::array({"Kill switch engaged"})) << answer.dump();
  }
  // The warm-up and the first order, both before the switch; nothing after it.
  EXPECT_EQ(terminal_->sends(), (std::vector<bool>{false, false}));
  EXPECT_EQ(get("/mt5/positions").json()["positions"].size(), 2u);
}

}  // namespace
}  // namespace selvarin::api::testing
