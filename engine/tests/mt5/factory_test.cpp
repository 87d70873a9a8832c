// How the engine gets its client: the factory in AppState over the simulated terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/core/refusal.hpp"
#include "engine/mt5/client.hpp"
#include "engine/state/state.hpp"
#include "platform/async/clock.hpp"
#include "selvarin_test_paths.hpp"

namespace selvarin::mt5 {
namespace {

TEST(CreateClient, RefusedWithoutATerminal) {
  // With no terminal set, create_mt5_client throws a Refusal carrying
  // TERMINAL_UNAVAILABLE_MESSAGE.
  set_terminal(nullptr);
  try {
    create_mt5_client();
    FAIL() << "no refusal";
  } catch (const Refusal& e) {
    EXPECT_STREQ(e.what(), TERMINAL_UNAVAILABLE_MESSAGE);
  }
  AppState state;
  state.mt5_factory = [] { return std::shared_ptr<MT5Client>(create_mt5_client()); };
  // When the factory refuses, ensure_mt5 lets the Refusal through and leaves state.mt5 null rather
  // than holding a failed client.
  EXPECT_THROW(state.ensure_mt5(), Refusal);
  EXPECT_EQ(state.mt5, nullptr);
}

TEST(CreateClient, EnsureMt5HoldsAConnectedClientOverTheSimulatedTerminal) {
  const auto dir = std::filesystem::path(SELVARIN_BINARY_DIR) / "test-tmp" / "mt5-factory";
  // The directory is emptied first so that no state file from an earlier run already holds an
  // account.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  async::ManualClock clock;
  AppState state;
  install_mt5_factory(state, dir, clock);

  auto client = state.ensure_mt5();
  ASSERT_NE(client, nullptr);
  // ensure_mt5 builds a client once and keeps returning that same one until state.mt5 is cleared.
  EXPECT_EQ(state.ensure_mt5(), client);
  EXPECT_FALSE(client->connected);
  const auto connected = client->connect(7001, "demo-password", "Selvarin-Demo");
  EXPECT_EQ(connected["ok"], true);
  EXPECT_TRUE(client->connected);
  EXPECT_EQ(client->account_info()->trade_mode, 0);  // a demo account

  // A new client (as the connect route makes) reaches the same terminal and account.
  state.mt5 = nullptr;
  auto next = state.ensure_mt5();
  EXPECT_NE(next, client);
  // A connect with no arguments reaches the account the shared terminal is already on.
  EXPECT_EQ(next->connect()["login"], 7001);

  // The terminal's saved state names the login but never holds the password text.
  std::ifstream in(dir / SIMULATED_TERMINAL_STATE_FILE);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("7001"), std::string::npos);
  EXPECT_EQ(text.str().find("demo-password"), std::string::npos);
  // Cleared so that later tests start without a terminal, as RefusedWithoutATerminal expects.
  set_terminal(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace selvarin::mt5
