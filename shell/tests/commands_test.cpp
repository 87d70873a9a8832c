/*
 * Drives the shell's IPC commands end to end. Each test passes a JSON message to
 * desktop::handle_ipc_message with invoke_handler and a managed StateStore. It pumps the glib main
 * loop until the reply arrives, then compares the exact reply text. The fixture manages a
 * SidecarState with token "tok" on a free port, a MemoryStore, a Supervisor whose engine is the
 * fake sidecar, a SidecarService and a KeepAwake. Tests cover the secret commands and their
 * argument checks, store errors, the engine's start, restart, stop, single automatic restart and
 * adoption, and keep-awake.
 */
#include "shell/src/lib/commands.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <glib.h>

#include "shell/src/lib/keep_awake.hpp"
#include "shell/src/lib/sidecar_service.hpp"
#include "shell/src/lib/supervisor.hpp"
#include "shell/tests/memory_store.hpp"
#include "shell/tests/sidecar_fixture.hpp"

namespace selvarin::shell {
namespace {

class CommandsTest : public ::testing::Test {
 protected:
  // The variables are set before any engine starts, so each child inherits them.
  // FAKE_SIDECAR_RECORD is empty, so the fake records nothing and installs no SIGTERM handler.
  CommandsTest() {
    ::setenv("FAKE_SIDECAR_MODE", "healthy", 1);
    ::setenv("FAKE_SIDECAR_RECORD", "", 1);
    SupervisorEnv env;
    env.resolve_sidecar = [] {
      return std::variant<std::string, std::string>(std::in_place_index<0>, SELVARIN_FAKE_SIDECAR);
    };
    // Diagnostic lines are collected so tests can search them and print them when a wait fails.
    env.diagnostic = [this](const std::string& line) { diagnostics += line + "\n"; };
    states.manage(state);
    states.manage<CredentialStore>(store);
    // The Supervisor is built from `*state` and `*store`, so state and store must already be
    // initialised here.
    use_supervisor(env);
    states.manage(std::make_shared<KeepAwake>());
  }
  // Kills any engine child left running, so no engine outlives the test.
  ~CommandsTest() override { state->kill_child(); }

  // Also called by a test that needs a different SupervisorEnv; it builds a new Supervisor and a
  // SidecarService over the same state and store.
  void use_supervisor(const SupervisorEnv& env) {
    auto supervisor = std::make_shared<Supervisor>(*state, *store, env);
    states.manage(supervisor);
    states.manage(std::make_shared<SidecarService>(state, supervisor, store, env.diagnostic));
  }

  // The commands answer from the service's thread, through the main loop.
  std::string call(const std::string& message) {
    // The reply slot is shared with the callback, so a reply that arrives after pump_until gave up
    // still writes to live memory.
    auto reply = std::make_shared<std::optional<std::string>>();
    desktop::handle_ipc_message(message, &invoke_handler, states,
                                [reply](std::string text) { *reply = std::move(text); });
    // The reply is posted through the main loop, so without pumping it would never arrive.
    pump_until([&] { return reply->has_value(); });
    return reply->value_or("no reply");
  }
  // Returns false when `limit` passes first. The generous default only ends a test that has
  // already failed.
  static bool pump_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // One non-blocking iteration, followed by a 1 ms sleep, keeps the loop from spinning at full
      // CPU.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Builds the exact get_sidecar_info reply, with keys in alphabetical order. `last_error` is
  // inserted as raw JSON, so callers pass a quoted string; for example, `info(true, false,
  // "\"x\"")` yields `"lastError":"x"`. No tray is built here, so "tray" is false.
  std::string info(bool managed, bool ready, const std::string& last_error = "null") {
    return R"({"ok":true,"value":{"authToken":"tok","baseUrl":"http://127.0.0.1:)" +
           std::to_string(port) + R"(","environment":"production","lastError":)" + last_error +
           R"(,"managed":)" + (managed ? "true" : "false") + R"(,"port":)" + std::to_string(port) +
           R"(,"ready":)" + (ready ? "true" : "false") + R"(,"tray":false}})";
  }

  // port is declared before state, so it already holds the free port when state is constructed
  // with it.
  std::uint16_t port = testing::free_port();
  std::shared_ptr<SidecarState> state = std::make_shared<SidecarState>("tok", port);
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  desktop::StateStore states;
  std::string diagnostics;
};

// Rows run in order against one store, so later rows see earlier writes. Storing "" makes
// has_secret true and read_secret return "", so an empty value still counts as stored. " sk-1\n"
// comes back untrimmed. Only openai_api_key and mt5_password are accepted.
TEST_F(CommandsTest, SecretCommandsTable) {
  struct Row {
    std::string message;
    std::string reply;
  } rows[] = {
      {R"({"cmd":"has_secret","args":{"key":"openai_api_key"}})", R"({"ok":true,"value":false})"},
      {R"({"cmd":"read_secret","args":{"key":"openai_api_key"}})", R"({"ok":true,"value":null})"},
      {R"({"cmd":"delete_secret","args":{"key":"openai_api_key"}})", R"({"ok":true,"value":null})"},
      {R"({"cmd":"store_secret","args":{"key":"mt5_password","value":""}})",
       R"({"ok":true,"value":null})"},
      {R"({"cmd":"has_secret","args":{"key":"mt5_password"}})", R"({"ok":true,"value":true})"},
      {R"({"cmd":"read_secret","args":{"key":"mt5_password"}})", R"({"ok":true,"value":""})"},
      {R"({"cmd":"store_secret","args":{"key":"openai_api_key","value":" sk-1\n"}})",
       R"({"ok":true,"value":null})"},
      {R"({"cmd":"read_secret","args":{"key":"openai_api_key"}})",
       R"({"ok":true,"value":" sk-1\n"})"},
      {R"({"cmd":"delete_secret","args":{"key":"openai_api_key"}})", R"({"ok":true,"value":null})"},
      {R"({"cmd":"has_secret","args":{"key":"openai_api_key"}})", R"({"ok":true,"value":false})"},
      {R"({"cmd":"read_secret","args":{"key":"sidecar_auth_token"}})",
       R"({"ok":false,"error":"unsupported secret key"})"},
      {R"({"cmd":"store_secret","args":{"key":"","value":"x"}})",
       R"({"ok":false,"error":"unsupported secret key"})"},
      {R"({"cmd":"store_secret","args":{"key":"mt5_password"}})",
       R"({"ok":false,"error":"command store_secret missing required key value"})"},
      {R"({"cmd":"has_secret","args":{"key":null}})",
       R"({"ok":false,"error":"invalid args `key` for command `has_secret`: expected a string"})"},
      {R"({"cmd":"set_keep_awake","args":{"enabled":1}})",
       R"({"ok":false,"error":"invalid args `enabled` for command `set_keep_awake`: expected a boolean"})"},
      {R"({"cmd":"get_sidecar_inf","args":{}})",
       R"({"ok":false,"error":"Command get_sidecar_inf not found"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(call(r.message), r.reply);
  }
  // The token is planted directly in the store to show that delete_secret refuses it and leaves
  // the entry in place.
  store->entries["sidecar_auth_token"] = "tok";
  EXPECT_EQ(call(R"({"cmd":"delete_secret","args":{"key":"sidecar_auth_token"}})"),
            R"({"ok":false,"error":"unsupported secret key"})");
  EXPECT_EQ(store->entries.count("sidecar_auth_token"), 1u);
}

TEST_F(CommandsTest, StoreFailuresPassTheirTextOn) {
  // The store's message becomes the command's error text unchanged, for writes and for reads
  // alike.
  store->write_error = StoreError{"Cannot create an item in a locked collection", false};
  EXPECT_EQ(call(R"({"cmd":"store_secret","args":{"key":"mt5_password","value":"x"}})"),
            R"({"ok":false,"error":"Cannot create an item in a locked collection"})");
  store->read_error = StoreError{"No such secret collection at path: /", true};
  EXPECT_EQ(call(R"({"cmd":"has_secret","args":{"key":"mt5_password"}})"),
            R"({"ok":false,"error":"No such secret collection at path: /"})");
}

TEST_F(CommandsTest, SidecarLifecycleThroughTheCommands) {
  // Before ensure_sidecar nothing is managed or ready. Restart yields a new pid and ends the first
  // one, and a second stop is still a success.
  EXPECT_EQ(call(R"({"cmd":"get_sidecar_info"})"), info(false, false));
  EXPECT_EQ(call(R"({"cmd":"ensure_sidecar"})"), info(true, true));
  pid_t first = static_cast<pid_t>(state->child_pid());
  EXPECT_EQ(call(R"({"cmd":"restart_sidecar","args":{}})"), info(true, true));
  EXPECT_NE(state->child_pid(), first);
  EXPECT_TRUE(testing::not_running(first));
  EXPECT_EQ(call(R"({"cmd":"stop_sidecar"})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(call(R"({"cmd":"stop_sidecar"})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(call(R"({"cmd":"get_sidecar_info"})"), info(false, false));
}

TEST_F(CommandsTest, AnEngineThatEndsByItselfIsStartedAgainOnceThenItsEndIsTheLastError) {
  EXPECT_EQ(call(R"({"cmd":"ensure_sidecar"})"), info(true, true));
  pid_t first = static_cast<pid_t>(state->child_pid());
  ::kill(first, SIGKILL);
  // Waits for a new pid that answers the health probe with the shared token, which shows the
  // automatic restart.
  ASSERT_TRUE(pump_until([&] {
    return state->child_pid() != first && probe_sidecar_health(port, "tok");
  })) << diagnostics;
  EXPECT_NE(diagnostics.find("exited with signal 9 (Killed); starting it again"), std::string::npos)
      << diagnostics;
  EXPECT_EQ(call(R"({"cmd":"get_sidecar_info"})"), info(true, true));

  // The second end is left for the page to show: the child stays managed,
  // its end is the last error.
  pid_t second = static_cast<pid_t>(state->child_pid());
  ::kill(second, SIGKILL);
  // The second end is not restarted, so the test waits for last_error instead of a new pid.
  ASSERT_TRUE(pump_until([&] { return state->last_error().has_value(); }));
  EXPECT_EQ(state->child_pid(), second);
  std::string ended =
      "Trading engine on port " + std::to_string(port) + " exited with signal 9 (Killed)";
  EXPECT_EQ(call(R"({"cmd":"get_sidecar_info"})"), info(true, false, "\"" + ended + "\""));

  // A start the user asks for that succeeds gives the one restart back.
  EXPECT_EQ(call(R"({"cmd":"restart_sidecar"})"), info(true, true));
  // After restart_sidecar succeeds, killing the third engine again leads to an automatic restart.
  pid_t third = static_cast<pid_t>(state->child_pid());
  ::kill(third, SIGKILL);
  EXPECT_TRUE(pump_until([&] {
    return state->child_pid() != third && probe_sidecar_health(port, "tok");
  })) << diagnostics;
}

TEST_F(CommandsTest, RestartWhileAnAdoptedEngineAnswersStopsNothingAndAdoptsItAgain) {
  // An engine the test starts on the shell's port with the same token. restart_sidecar adopts it
  // (managed false) and leaves it running, so the test kills it itself.
  auto engine = testing::start_foreign_engine(port, "tok", "healthy");
  ASSERT_TRUE(engine);
  EXPECT_EQ(call(R"({"cmd":"restart_sidecar"})"), info(false, true));
  EXPECT_FALSE(testing::not_running(engine->pid()));
  engine->kill();
}

TEST_F(CommandsTest, EnsureFailuresAreTheSupervisorsTextAndStayInLastError) {
  SupervisorEnv env;
  // resolve_sidecar returns alternative 1, the reason there is no executable. The reply carries it
  // after "bundled sidecar: ", and the same text appears as lastError.
  env.resolve_sidecar = [] {
    return std::variant<std::string, std::string>(std::in_place_index<1>, "no engine here");
  };
  use_supervisor(env);
  EXPECT_EQ(call(R"({"cmd":"ensure_sidecar"})"),
            R"({"ok":false,"error":"bundled sidecar: no engine here"})");
  EXPECT_EQ(call(R"({"cmd":"get_sidecar_info"})"),
            info(false, false, R"("bundled sidecar: no engine here")"));
}

TEST_F(CommandsTest, KeepAwakeRecordsTheLastValue) {
  // The value passed is recorded in SidecarState; a later false overwrites an earlier true.
  EXPECT_EQ(call(R"({"cmd":"set_keep_awake","args":{"enabled":true}})"),
            R"({"ok":true,"value":null})");
  EXPECT_TRUE(state->keep_awake());
  EXPECT_EQ(call(R"({"cmd":"set_keep_awake","args":{"enabled":false}})"),
            R"({"ok":true,"value":null})");
  EXPECT_FALSE(state->keep_awake());
}

}  // namespace
}  // namespace selvarin::shell
