// The engine's start-up in this process, with the worker threads held so that
// the terminal's connect cannot finish until the test lets it: what the probes
// and the trade routes say meanwhile, and what follows the connect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/api/app.hpp"
#include "engine/api/lifespan.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "engine/store/secrets_store.hpp"
#include "platform/async/off_loop.hpp"
#include "platform/http/tests/server/server_test_support.hpp"

namespace selvarin::api {
namespace {

using namespace http::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kToken = "startup-token";

// Both threads of the pool busy until `release`: work handed to it waits.
class HeldPool {
 public:
  HeldPool() : running_(2), released_(release_.get_future().share()) {
    for (int i = 0; i < 2; ++i) {
      asio::post(async::off_loop_pool(), [this, released = released_] {
        running_.count_down();
        released.wait();
      });
    }
    running_.wait();
  }
  ~HeldPool() { release(); }
  void release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::latch running_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool done_ = false;
};

TEST(StartUp, ProbesAnswerWhileTheTerminalConnectsAndNothingTradesBeforeItIsSettled) {
  std::random_device rd;
  const fs::path data = fs::temp_directory_path() / ("selvarin-startup-" + std::to_string(rd()));
  fs::create_directories(data);
  {
    Database db(data / "selvarin.db");
    db.connect();
    AppSettings settings;
    settings.onboarded = true;
    settings.mt5_login = 5001;
    settings.mt5_server = "Sim-Demo";
    settings.approval_mode = ApprovalMode::autonomous;
    db.save_settings(settings);
    // An order the last engine sent and never journalled: nothing may trade
    // before it is settled.
    db.open_order_intent(OrderIntentRow{
        .key = "feedf00d",
        .kind = "manual_order",
        .symbol = "EURUSD",
        .payload = DbJson::object(),
        .login = 5001,
        .server = "Sim-Demo",
        .request = DbJson{
            {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.1}, {"sl", 0.0}, {"tp", 0.0}}});
    db.close();
  }
  RuntimeSecrets stored;
  stored.mt5_password = "pw";
  save_persisted_secrets(data, stored);
  ::setenv("SELVARIN_DATA_DIR", data.c_str(), 1);
  ::setenv("SELVARIN_AUTH_TOKEN", kToken, 1);
  ::unsetenv("SELVARIN_MT5_PASSWORD");

  const auto app = create_app();
  ServerThread server(*app);
  HeldPool pool;
  ::testing::internal::CaptureStdout();
  asio::co_spawn(server.io(), startup(), asio::use_future).get();

  Client client(server.port());
  const Json ready = client.get("/ready").json();
  EXPECT_EQ(ready["ok"], true);
  EXPECT_EQ(ready["mt5_connected"], false);
  EXPECT_EQ(ready["db"], true);
  const Json health = client.get("/health").json();
  EXPECT_EQ(health["mt5_connected"], false);
  EXPECT_EQ(health["onboarded"], true);
  const auto order = client.request(bhttp::verb::post, "/mt5/order",
                                    R"({"symbol": "EURUSD", "side": "buy", "volume": 0.1})",
                                    {{"X-Selvarin-Token", kToken}});
  EXPECT_EQ(order.status, 400) << order.body;
  EXPECT_NE(order.body.find("MT5 not connected"), std::string::npos) << order.body;
  EXPECT_EQ(server.on_io([] { return state.db->open_order_intents().size(); }), 1u);
  const std::string held = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(held.find("mt5_auto_reconnect"), std::string::npos) << held;
  EXPECT_EQ(held.find("sidecar_started"), std::string::npos) << held;

  ::testing::internal::CaptureStdout();
  pool.release();
  EXPECT_TRUE(eventually([&] {
    return server.on_io([] { return state.db->open_order_intents().empty(); }) &&
           client.get("/health").json()["mt5_connected"] == true;
  }));
  asio::co_spawn(server.io(), shutdown(), asio::use_future).get();
  // Only a connected terminal shows that no position carries the intent's key,
  // so its settlement proves it was settled with the connection, before the
  // start-up went on.
  const std::string text = ::testing::internal::GetCapturedStdout();
  const auto settled = text.find("order_intent_reconciled");
  ASSERT_NE(settled, std::string::npos) << text;
  EXPECT_LT(settled, text.find("mt5_auto_reconnect"));
  EXPECT_LT(text.find("mt5_auto_reconnect"), text.find("sidecar_started"));
  EXPECT_LT(text.find("sidecar_started"), text.find("sidecar_stopped"));
  fs::remove_all(data);
}

}  // namespace
}  // namespace selvarin::api
