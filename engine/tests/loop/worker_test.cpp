// The trading-session worker on a manual clock: a fake agent turn, the simulated
// terminal, SQLite in a temporary directory and a tap on the bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/core/refusal.hpp"
#include "engine/loop/prompts.hpp"
#include "engine/loop/worker.hpp"
#include "engine/mt5/client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/risk/order_lane.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/log/log.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "selvarin_test_paths.hpp"

namespace selvarin::loop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::run_until_done;

// Credentials for the simulated terminal; connect_terminal passes them directly, and the fixture
// also puts them into the settings and secrets.
constexpr std::int64_t kLogin = 7001;
constexpr const char* kPassword = "demo-password";
constexpr const char* kServer = "Selvarin-Demo";

// What the fake agent turn does with each call.
struct FakeAgent {
  // One record per turn, taken before any hold, so a turn that is still waiting, or is cancelled
  // by a stop, is already counted.
  struct Call {
    std::string prompt;
    std::string chat_id;
  };
  std::vector<Call> calls;
  // Answers the n-th call (0-based); by default a short reply.
  std::function<asio::awaitable<TurnReply>(std::size_t n)> answer;
  // When set, a turn waits on it (cancellable) before answering.
  async::AsyncEvent* hold = nullptr;

  // The returned runner captures this, so the agent must outlive the worker; the fixture declares
  // agent before worker, which destroys the worker first.
  TurnRunner runner() {
    return [this](std::string prompt, std::string chat_id,
                  std::shared_ptr<desk::TurnTrace>) -> asio::awaitable<TurnReply> {
      calls.push_back({std::move(prompt), std::move(chat_id)});
      // Index of this call, fixed before the wait; it picks the answer and numbers the default
      // reply, so call 0 says Tick 1 done.
      const std::size_t n = calls.size() - 1;
      if (hold != nullptr) co_await hold->wait();
      if (answer) {
        TurnReply r = co_await answer(n);
        co_return r;
      }
      TurnReply r;
      r.output = "Tick " + std::to_string(n + 1) + " done";
      r.result = Json{{"ok", true}, {"output", r.output}};
      co_return r;
    };
  }
};

class Worker : public ::testing::Test {
 protected:
  // gate is built from clock, which works only because clock is declared before gate among the
  // members below.
  Worker() : gate(clock) {
    // One directory per test, wiped first so a database left by an earlier run cannot carry
    // sessions or intents into this one.
    dir = std::filesystem::path(SELVARIN_BINARY_DIR) / "test-tmp" /
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    app.db = std::make_shared<Database>(dir / "selvarin.db", clock);
    app.db->connect();
    app.risk = &gate;
    app.settings.loop_interval_seconds = 5;
    app.settings.allowed_symbols = {"EURUSD", "XAUUSD"};
    app.settings.approval_mode = ApprovalMode::autonomous;
    app.settings.mt5_login = kLogin;
    app.settings.mt5_server = kServer;
    app.secrets.mt5_password = kPassword;
    mt5::install_mt5_factory(app, dir, clock);
    // The worker gets the fake agent's runner; its calls vector is how the tests see every turn.
    worker = std::make_unique<TradingSessionWorker>(app, clock, agent.runner());
    app.trading_worker = worker.get();
    // Subscribed after construction, so events() returns only what the tests cause.
    tap = app.subscribe();
  }
  ~Worker() override {
    // Stopping first lets the session row be written while the database is still open; settle then
    // lets the loop finish before the terminal and the database go away.
    if (worker->running()) run(worker->stop("test"));
    settle();
    mt5::set_terminal(nullptr);
    app.trading_worker = nullptr;
    app.db->close();
    std::filesystem::remove_all(dir);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return run_until_done(io, std::move(work));
  }
  void run(asio::awaitable<void> work) { run_until_done(io, std::move(work)); }

  // Runs everything that is ready, without moving the clock.
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      // poll leaves the context stopped once it runs out of work, so it is restarted each round;
      // the 1000-round bound keeps a handler that keeps re-posting itself from hanging the test.
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  void advance(async::Duration d) {
    clock.advance(d);
    settle();
  }

  void connect_terminal() {
    ASSERT_EQ(app.ensure_mt5()->connect(kLogin, kPassword, kServer)["ok"], true);
  }

  std::string start(std::string instruction = "Trade carefully") {
    const Json r = run(worker->start(std::move(instruction)));
    EXPECT_EQ(r["ok"], true);
    return worker->session_id();
  }

  // The events put on the bus since the last call.
  std::vector<Json> events() {
    std::vector<Json> out;
    while (tap->size() > 0) {
      // A zero wait reads only what is already queued, and size() is checked first so the loop
      // ends once the tap is empty.
      auto next = run(tap->next(clock, 0s));
      if (next) out.push_back((*next)->event);
    }
    return out;
  }
  static std::vector<Json> of_type(const std::vector<Json>& all, std::string_view type) {
    std::vector<Json> out;
    for (const auto& e : all)
      if (e["type"] == type) out.push_back(e["payload"]);
    return out;
  }

  // Every `session_stopped` is followed at once by `keep_awake` false.
  static void expect_each_stop_releases_keep_awake(const std::vector<Json>& all) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i]["type"] != "session_stopped") continue;
      // A stop that is the last event has no keep_awake after it and fails here rather than
      // reading past the end.
      ASSERT_LT(i + 1, all.size());
      EXPECT_EQ(all[i + 1], (Json{{"type", "keep_awake"}, {"payload", {{"enabled", false}}}}));
    }
  }

  // How many session rows say "running".
  std::int64_t running_rows() {
    const auto row =
        app.db->fetchone("SELECT COUNT(*) FROM trading_sessions WHERE status = 'running'");
    return (*row)[0].as_int();
  }

  std::vector<std::string> journal_kinds() {
    std::vector<std::string> kinds;
    for (const auto& e : app.db->list_journal(-1)) kinds.push_back(e.kind);
    return kinds;
  }

  std::filesystem::path dir;
  asio::io_context io;
  async::ManualClock clock{async::TimePoint{std::chrono::seconds{1'700'000'000}}};
  risk::RiskGate gate;
  AppState app;
  FakeAgent agent;
  std::unique_ptr<TradingSessionWorker> worker;
  std::shared_ptr<SubscriberQueue> tap;
};

// Every prompt is expected to say 15 s although the fixture sets 5, so the worker runs on at least
// 15 s here; notes, when present, sit between the instruction and the markets line.
std::string expected_prompt(const std::string& notes) {
  return "Continuous trading session tick (loop every 15s \u2014 not a chart timeframe).\n"
         "User standing instruction: Trade carefully\n" +
         notes +
         "Allowed markets: EURUSD, XAUUSD\n"
         "Approval mode: autonomous\n"
         "Operate as floor chief this tick:\n"
         "1) get_active_strategy then run_strategist (refresh or confirm the session gameplan)\n"
         "2) run_technical_analyst on tradable candidates\n"
         "3) run_research_analyst for timing/news (run_market_hours_researcher if hours "
         "unclear)\n"
         "4) Decide with tools: evaluate_trade_risk + place_market_order, or "
         "hibernate_trading_session\n"
         "Narration alone does not hibernate or trade \u2014 tool calls do.\n"
         "Keep the final user-facing reply short.";
}

TEST_F(Worker, ASessionTicksOnItsIntervalAndRecordsEachTick) {
  connect_terminal();
  const std::string id = start();
  // 36 characters with '4' at index 14 is the textual form of a version 4 UUID.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  settle();
  ASSERT_EQ(agent.calls.size(), 1u);
  // Each session's turns share one chat id made from loop- and the session id.
  EXPECT_EQ(agent.calls[0].chat_id, "loop-" + id);
  EXPECT_EQ(agent.calls[0].prompt, expected_prompt(""));
  worker->push_nudge("  close EURUSD before noon ");
  worker->push_nudge("no gold today");
  // Notes are trimmed and a blank one is dropped, so three pushes leave two pending.
  worker->push_nudge("   ");
  EXPECT_EQ(worker->status()["pending_nudges"], 2);
  // The interval setting changes mid-session: the running loop keeps its 15 s,
  // the status reads the setting.
  app.settings.loop_interval_seconds = 60;
  EXPECT_EQ(worker->status()["loop_interval_seconds"], 60);
  // The first tick ran at start; the second comes exactly 15 s later, not at 14.
  advance(14s);
  EXPECT_EQ(agent.calls.size(), 1u);
  advance(1s);
  ASSERT_EQ(agent.calls.size(), 2u);
  EXPECT_EQ(agent.calls[1].prompt,
            expected_prompt("\nHuman-in-the-loop notes (follow these for this tick):\n"
                            "- close EURUSD before noon\n- no gold today\n"));
  advance(15s);
  ASSERT_EQ(agent.calls.size(), 3u);
  // The notes went into tick 2's prompt and were used up, so tick 3 has none.
  EXPECT_EQ(agent.calls[2].prompt, expected_prompt(""));

  const auto all = events();
  const auto ticks = of_type(all, "session_tick");
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks[2]["output"], "Tick 3 done");
  EXPECT_TRUE(ticks[2]["pending"].is_null());
  EXPECT_EQ(ticks[2]["interval_seconds"], 15);
  EXPECT_EQ(ticks[2]["status"]["session_id"], id);
  EXPECT_EQ(of_type(all, "session_started").at(0),
            (Json{{"session_id", id}, {"instruction", "Trade carefully"}}));
  // One journal row per tick; list_journal(1) returns the newest, tick 3's reply.
  EXPECT_EQ(journal_kinds(),
            (std::vector<std::string>{"session_tick", "session_tick", "session_tick"}));
  EXPECT_EQ(app.db->list_journal(1).at(0).payload, (Json{{"ok", true}, {"output", "Tick 3 done"}}));
  const auto activity = app.db->list_session_activity(id);
  ASSERT_EQ(activity.size(), 3u);
  // Activity is listed oldest first, so entry 0 is tick 1.
  EXPECT_EQ(to_json(activity[0])["label"], "Session tick complete");
  EXPECT_EQ(to_json(activity[0])["detail"], "Tick 1 done");
  EXPECT_EQ(app.db->get_trading_session(id)->status, "running");

  const Json stopped = run(worker->stop());
  EXPECT_EQ(stopped, (Json{{"ok", true}, {"session_id", id}, {"reason", "user"}}));
  const auto row = app.db->get_trading_session(id);
  EXPECT_EQ(row->status, "stopped");
  EXPECT_EQ(row->meta, (Json{{"reason", "user"}}));
  const Json s = worker->status();
  EXPECT_EQ(s["running"], false);
  // After a stop the status drops the session id but keeps the last instruction; no sleeper is
  // left on the clock, and a further minute brings no tick.
  EXPECT_TRUE(s["session_id"].is_null());
  EXPECT_EQ(s["instruction"], "Trade carefully");
  EXPECT_EQ(clock.sleepers(), 0u);
  advance(60s);
  EXPECT_EQ(agent.calls.size(), 3u);
}

TEST_F(Worker, StatusKeysInOrder) {
  std::vector<std::string> keys;
  const Json status = worker->status();
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "running", "session_id", "instruction", "kill_switch", "pending_nudges",
                      "disconnect_streak", "hibernating", "hibernate_until", "hibernate_reason",
                      "hibernate_remaining_seconds", "loop_interval_seconds"}));
  // With the fixture's 5 s setting the status reads 15, yet 180 reads back as 180: values below 15
  // are raised, larger ones pass through.
  EXPECT_EQ(worker->status()["loop_interval_seconds"], 15);
  app.settings.loop_interval_seconds = 180;
  EXPECT_EQ(worker->status()["loop_interval_seconds"], 180);
}

TEST_F(Worker, AnUnreachableTerminalBacksOffAndStopsAtTwelve) {
  // No terminal interface at all: every cycle is a failed reconnect.
  mt5::set_terminal(nullptr);
  app.mt5 = nullptr;
  const std::string id = start();
  settle();
  // Back-off grows by 5 s per failure: at streak k the next try is 5k s away. Advancing 5k-1 s
  // leaves the streak at k and the last second raises it, checking the delay exactly. After k = 11
  // the total is 5+10+…+55 = 330 s and the twelfth failure stops the session.
  for (int k = 1; k <= 11; ++k) {
    EXPECT_TRUE(worker->running());
    EXPECT_EQ(worker->disconnect_streak(), k);
    advance(std::chrono::seconds(5 * k - 1));
    EXPECT_EQ(worker->disconnect_streak(), k);
    advance(1s);
  }
  const auto all = events();
  expect_each_stop_releases_keep_awake(all);
  EXPECT_EQ(of_type(all, "session_stopped").size(), 1u);
  const auto errors = of_type(all, "session_error");
  ASSERT_EQ(errors.size(), 12u);
  for (int k = 1; k <= 12; ++k) {
    EXPECT_EQ(errors[k - 1],
              (Json{{"error", "MT5 disconnected \u2014 retrying in " + std::to_string(5 * k) + "s"},
                    {"disconnect_streak", k}}));
  }
  EXPECT_FALSE(worker->running());
  // The stored reason is mt5_disconnect, no turn ran, and no timer is left behind.
  EXPECT_EQ(app.db->get_trading_session(id)->meta, (Json{{"reason", "mt5_disconnect"}}));
  EXPECT_TRUE(agent.calls.empty());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(Worker, AReconnectThatSucceedsTicksInTheSameCycle) {
  app.ensure_mt5();  // made, not connected
  start();
  settle();
  const auto all = events();
  // Reconnect and tick happen in the same cycle: one status message, one turn, and the streak back
  // at 0.
  EXPECT_EQ(of_type(all, "session_status").at(0), (Json{{"message", "MT5 reconnected"}}));
  EXPECT_EQ(agent.calls.size(), 1u);
  EXPECT_EQ(worker->disconnect_streak(), 0);
}

// An order whose outcome is not journalled yet (here: placed before the engine
// stopped, and then one whose journal write the disk refuses) keeps the session
// from ticking until it is settled: a reconnect settles it before the tick, and
// while it cannot be settled the session says so and waits.
TEST_F(Worker, NoTickRunsWhileAnOrderOfItsAccountIsOpen) {
  connect_terminal();
  // Places an order on the simulated terminal with the intent's comment, then writes an open
  // order_intents row for it by hand, as if the engine had stopped before journalling the outcome.
  auto open_order = [&](const std::string& key) {
    app.mt5->place_market("EURUSD", "buy", 0.1, 0.0, 0.0, 20,
                          risk::intent_comment(key, "Selvarin"));
    app.db->execute(
        "INSERT INTO order_intents (key, created_at, kind, symbol, payload, login, server, "
        "request) VALUES (?, ?, 'order', 'EURUSD', '{}', ?, ?, "
        "'{\"symbol\": \"EURUSD\", \"side\": \"buy\", \"volume\": 0.1}')",
        {key, pyfmt::isoformat(clock.now()), kLogin, kServer});
  };
  open_order("0a0b0c0d");
  // Disconnected so that start has to reconnect, which is where the open intent gets settled.
  app.mt5->disconnect();
  start();
  settle();
  std::vector<std::string> seen;
  for (const Json& e : events()) {
    if (e["type"] == "order") seen.push_back("order " + e["payload"]["settled"].get<std::string>());
    if (e["type"] == "session_status") seen.push_back(e["payload"]["message"]);
  }
  // Settled by the reconnect itself, before the session goes on.
  EXPECT_EQ(seen, (std::vector<std::string>{"order filled", "MT5 reconnected"}));
  EXPECT_EQ(agent.calls.size(), 1u);

  // From here every journal insert aborts, so the second order's outcome cannot be journalled and
  // its intent stays open.
  app.db->execute(
      "CREATE TRIGGER full BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  open_order("1a1b1c1d");
  // The tick at 15 s is withheld: the call count stays at 1 and the session reports one open
  // intent.
  advance(15s);
  EXPECT_EQ(agent.calls.size(), 1u);
  EXPECT_EQ(of_type(events(), "session_status").back(),
            (Json{{"message", std::string(INTENTS_OPEN_MESSAGE)}, {"open_intents", 1}}));
  app.db->execute("DROP TRIGGER full");
  // Once journal writes work again, one pause length later the intent is settled and the tick
  // runs.
  advance(std::chrono::seconds(INTENTS_OPEN_PAUSE_SECONDS));
  EXPECT_EQ(agent.calls.size(), 2u);
  EXPECT_TRUE(app.db->open_order_intents().empty());
  // The journal reads newest first: tick 2, the second order's outcome, tick 1, then the first
  // order's outcome written at the reconnect.
  EXPECT_EQ(journal_kinds(),
            (std::vector<std::string>{"session_tick", "order", "session_tick", "order"}));
}

TEST_F(Worker, ApprovalWaitWokenByADecisionOrAfterFifteenSeconds) {
  connect_terminal();
  // Only the first turn leaves an approval pending; later turns return plain replies.
  agent.answer = [this](std::size_t n) -> asio::awaitable<TurnReply> {
    TurnReply r;
    r.output = "placed";
    if (n == 0) {
      app.db->save_pending_approval("a-1", "place_market_order", Json{{"symbol", "EURUSD"}});
      r.pending_approvals = Json::array({Json{{"approval_id", "a-1"}}});
    }
    co_return r;
  };
  start();
  settle();
  auto waiting = of_type(events(), "session_status");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0], (Json{{"message", "Waiting for 1 trade approval(s) \u2014 ticks paused"},
                              {"pending_approvals", 1}}));
  // Without a decision the wait repeats after 15 s.
  advance(15s);
  EXPECT_EQ(of_type(events(), "session_status").size(), 1u);
  // A decision wakes it at once; the loop then sleeps the interval.
  app.db->resolve_approval("a-1", "approved");
  app.notify_approvals_changed();
  settle();
  EXPECT_TRUE(of_type(events(), "session_status").empty());
  // The decision ends the wait but starts no turn at once; the next turn comes one interval later.
  EXPECT_EQ(agent.calls.size(), 1u);
  advance(15s);
  EXPECT_EQ(agent.calls.size(), 2u);
}

TEST_F(Worker, AHibernationClaimWithoutTheToolGetsOneFollowUp) {
  connect_terminal();
  // Call 0 claims hibernation without calling the tool, call 1 answers the follow-up, and every
  // later call uses the third text.
  std::vector<std::string> outputs = {"Nothing to do, I will hibernate for 30 minutes.", "ok",
                                      "Sleeping markets, no trade."};
  agent.answer = [&](std::size_t n) -> asio::awaitable<TurnReply> {
    TurnReply r;
    r.output = outputs.at(std::min<std::size_t>(n, outputs.size() - 1));
    co_return r;
  };
  const std::string id = start();
  settle();
  // The follow-up is sent at once in the same chat, so start alone produces two calls.
  ASSERT_EQ(agent.calls.size(), 2u);
  EXPECT_EQ(agent.calls[1].prompt, FOLLOW_UP_PROMPT);
  EXPECT_EQ(agent.calls[1].chat_id, "loop-" + id);
  advance(15s);
  EXPECT_EQ(agent.calls.size(), 3u);  // "Sleeping" is no claim
}

TEST_F(Worker, HibernateThenWakeByNudgeRouteAndElapse) {
  connect_terminal();
  // Every turn hibernates for 30 minutes, so after each wake the session goes straight back to
  // sleep.
  agent.answer = [this](std::size_t) -> asio::awaitable<TurnReply> {
    const Json h = worker->hibernate(30, "  waiting for NFP ");
    EXPECT_EQ(h["ok"], true);
    TurnReply r;
    r.output = "Hibernated.";
    co_return r;
  };
  const std::string id = start();
  settle();
  EXPECT_TRUE(worker->hibernating());
  // The reason is trimmed before it is stored and reported.
  EXPECT_EQ(worker->hibernate_reason(), "waiting for NFP");
  auto all = events();
  auto status = of_type(all, "session_status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["message"], "Hibernating for ~30m \u2014 ticks paused until wake");
  EXPECT_EQ(status[0]["hibernate_reason"], "waiting for NFP");
  // The hibernation is persisted in the runtime-state record with its session id and the
  // kill-switch flag.
  const auto stored = app.db->load_runtime_state();
  EXPECT_EQ((*stored)["hibernate_reason"], "waiting for NFP");
  EXPECT_EQ((*stored)["hibernate_session_id"], id);
  EXPECT_EQ((*stored)["kill_switch"], false);
  // 30 minutes with no time passed: 30 × 60 = 1800 s remain.
  EXPECT_EQ(worker->status()["hibernate_remaining_seconds"], 1800);

  // By a note: the wait ends at once and the next cycle ticks with the note.
  worker->push_nudge("wake up");
  // The nudge ends the wait without advancing the clock; the new tick's prompt carries it, and
  // that turn hibernates again.
  settle();
  ASSERT_EQ(agent.calls.size(), 2u);
  EXPECT_NE(agent.calls[1].prompt.find("- wake up\n"), std::string::npos);
  EXPECT_TRUE(of_type(events(), "session_status").size() == 1u);  // hibernating again

  // By the wake operation, persisted, without the elapsed events.
  const Json woke = worker->wake_from_hibernate("user_wake");
  EXPECT_EQ(
      woke,
      (Json{
          {"ok", true}, {"cleared", true}, {"reason", "user_wake"}, {"hibernate_until", nullptr}}));
  EXPECT_TRUE((*app.db->load_runtime_state())["hibernate_until"].is_null());
  settle();
  EXPECT_EQ(agent.calls.size(), 3u);
  for (const auto& s : of_type(events(), "session_status")) {
    EXPECT_NE(s["message"], "Hibernate ended \u2014 waking for next tick");
  }

  // By elapse: noticed at the wake time.
  advance(30min - 1s);
  EXPECT_EQ(agent.calls.size(), 3u);
  advance(1s);
  EXPECT_EQ(agent.calls.size(), 4u);
  const auto ended = of_type(events(), "session_status");
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended[0]["message"], "Hibernate ended \u2014 waking for next tick");
}

TEST_F(Worker, HibernateRefusals) {
  // Refused before any session exists.
  EXPECT_EQ(worker->hibernate(5)["error"], "No trading session running");
  connect_terminal();
  agent.hold = nullptr;
  start();
  // Minutes must lie within 1..720, and 1.9 is truncated to 1 rather than rounded.
  EXPECT_EQ(worker->hibernate(0)["error"], "minutes must be >= 1");
  EXPECT_EQ(worker->hibernate(721)["error"], "minutes must be <= 720");
  EXPECT_EQ(worker->hibernate(1.9)["minutes"], 1);
  EXPECT_EQ(worker->hibernate(720)["ok"], true);
  // An empty reason gets the default text, but a whitespace-only one is trimmed to empty instead;
  // a long reason is cut to 4000 code points.
  EXPECT_EQ(worker->hibernate(5, "")["reason"], "Agent hibernate");
  EXPECT_EQ(worker->hibernate(5, "   ")["reason"], "");
  EXPECT_EQ(pyfmt::codepoint_count(
                worker->hibernate(5, std::string(5000, 'r'))["reason"].get<std::string>()),
            4000u);
  // Clearing reports whether a hibernation was there, so a second clear says false.
  EXPECT_EQ(worker->clear_hibernate("user_wake")["cleared"], true);
  EXPECT_EQ(worker->clear_hibernate("user_wake")["cleared"], false);
}

TEST_F(Worker, StopEndsEveryWaitAtOnce) {
  // Each kind of wait the loop can be in when stop arrives: the interval sleep, a turn in
  // progress, an approval wait, a hibernation and reconnect back-off.
  enum class Wait { sleep, turn, approval, hibernation, reconnect };
  for (Wait w : {Wait::sleep, Wait::turn, Wait::approval, Wait::hibernation, Wait::reconnect}) {
    SCOPED_TRACE(static_cast<int>(w));
    async::AsyncEvent hold;
    agent.calls.clear();
    // Only the turn case parks the agent on hold, which is never set, so that turn can end only
    // through the stop.
    agent.hold = w == Wait::turn ? &hold : nullptr;
    agent.answer = [&](std::size_t) -> asio::awaitable<TurnReply> {
      TurnReply r;
      r.output = "done";
      if (w == Wait::approval) {
        app.db->save_pending_approval("a-stop", "place_market_order", Json::object());
        r.pending_approvals = Json::array({"a-stop"});
      }
      if (w == Wait::hibernation) worker->hibernate(60);
      co_return r;
    };
    if (w == Wait::reconnect) {
      // With no client and no password the reconnect fails every cycle, so no turn runs in this
      // case.
      app.mt5 = nullptr;
      app.secrets.mt5_password.clear();
    } else {
      app.secrets.mt5_password = kPassword;
      connect_terminal();
    }
    const std::string id = start();
    settle();
    events();
    const Json stopped = run(worker->stop());
    EXPECT_EQ(stopped["session_id"], id);
    EXPECT_FALSE(worker->running());
    // Whatever the wait, stop returns with no timer left on the clock, and two more hours bring no
    // further turn.
    EXPECT_EQ(clock.sleepers(), 0u);
    const auto all = events();
    if (w == Wait::turn) {
      // A turn cut short by the stop posts no tick event.
      EXPECT_TRUE(of_type(all, "session_tick").empty());
    }
    EXPECT_EQ(of_type(all, "session_stopped").size(), 1u);
    advance(2h);
    EXPECT_EQ(agent.calls.size(), w == Wait::reconnect ? 0u : 1u);
    // Resolved so this pending approval does not carry over into the next case.
    if (w == Wait::approval) app.db->resolve_approval("a-stop", "rejected");
  }
}

TEST_F(Worker, AFailedTickPausesAndTheSessionGoesOn) {
  connect_terminal();
  agent.answer = [](std::size_t n) -> asio::awaitable<TurnReply> {
    // The second turn fails with a message carrying a retry time.
    if (n == 1) throw std::runtime_error("Rate limit reached: Please try again in 20.5s.");
    TurnReply r;
    r.output = "fine";
    co_return r;
  };
  start();
  settle();
  worker->push_nudge("one note");
  events();
  advance(15s);
  ASSERT_EQ(agent.calls.size(), 2u);
  // The note went into the failed turn's prompt.
  ASSERT_NE(agent.calls[1].prompt.find("one note"), std::string::npos);
  const auto errors = of_type(events(), "session_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (Json{{"error", "Rate limit reached: Please try again in 20.5s."},
                             {"retry_in_seconds", 22}}));
  EXPECT_EQ(journal_kinds(), std::vector<std::string>{"session_tick"});
  // No turn 21 s after the failure; the next comes at 22 s.
  advance(21s);
  EXPECT_EQ(agent.calls.size(), 2u);
  advance(1s);
  ASSERT_EQ(agent.calls.size(), 3u);
  EXPECT_EQ(agent.calls[2].prompt.find("one note"),
            std::string::npos);  // consumed by the failed tick
}

TEST_F(Worker, TheKillSwitchStopsTheSessionAtTheNextCycle) {
  connect_terminal();
  const std::string id = start();
  settle();
  // Engaged between ticks: nothing happens until the next cycle, which posts the error and stops
  // with kill_switch instead of running a turn.
  gate.engage_kill_switch("manual");
  advance(15s);
  const auto all = events();
  EXPECT_EQ(of_type(all, "session_error").at(0), (Json{{"error", "Kill switch engaged"}}));
  EXPECT_EQ(of_type(all, "session_stopped").at(0),
            (Json{{"session_id", id}, {"reason", "kill_switch"}}));
  EXPECT_FALSE(worker->running());
  expect_each_stop_releases_keep_awake(all);
  EXPECT_EQ(app.db->get_trading_session(id)->meta, (Json{{"reason", "kill_switch"}}));
  EXPECT_EQ(agent.calls.size(), 1u);
}

TEST_F(Worker, AStartThatFailsLeavesTheWorkerIdle) {
  // With the database closed start throws, and the worker must be left idle so a later start can
  // succeed.
  app.db->close();
  EXPECT_THROW(run(worker->start("x")), std::exception);
  EXPECT_FALSE(worker->running());
  EXPECT_TRUE(worker->status()["session_id"].is_null());
  app.db->connect();
  connect_terminal();
  EXPECT_EQ(run(worker->start("again"))["ok"], true);
  // A second start while one runs is answered with an error, not a throw.
  EXPECT_EQ(run(worker->start("twice"))["error"], "Session already running");
}

TEST_F(Worker, AStartWhoseLaterWriteFailsLeavesNoRunningRow) {
  connect_terminal();
  // The session row is written, the runtime-state record after it is not.
  app.db->execute(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON runtime_state "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  app.db->execute(
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON runtime_state "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(run(worker->start("x")), std::exception);
  settle();
  EXPECT_FALSE(worker->running());
  EXPECT_TRUE(worker->status()["session_id"].is_null());
  // The session row exists but is marked stopped with start_failed, so no row is left running.
  const auto rows = app.db->list_trading_sessions(50);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "stopped");
  EXPECT_EQ(rows[0].meta, (Json{{"reason", "start_failed"}}));
  // So the next start-up has nothing to resume.
  EXPECT_FALSE(app.db->get_active_session().has_value());
  // Nothing was announced and no turn ran.
  EXPECT_TRUE(of_type(events(), "session_started").empty());
  EXPECT_TRUE(agent.calls.empty());

  app.db->execute("DROP TRIGGER refuse_insert");
  app.db->execute("DROP TRIGGER refuse_update");
  EXPECT_EQ(run(worker->start("again"))["ok"], true);
}

TEST_F(Worker, NotesQueuedInOneSessionDoNotReachTheNext) {
  connect_terminal();
  async::AsyncEvent hold;
  // The first session's turn is held so the note stays pending when stop arrives.
  agent.hold = &hold;
  start();
  settle();
  worker->push_nudge("sell the gold position");
  EXPECT_EQ(worker->status()["pending_nudges"], 1);
  run(worker->stop());
  agent.hold = nullptr;
  start();
  // The new session starts with no pending notes, and its first prompt, the second call overall
  // after the held one, has no notes block.
  EXPECT_EQ(worker->status()["pending_nudges"], 0);
  settle();
  ASSERT_EQ(agent.calls.size(), 2u);
  EXPECT_EQ(agent.calls[1].prompt, expected_prompt(""));
}

// The lifecycle requests a user can make, made as the routes make them.
enum class Op { start, stop, kill };

TEST_F(Worker, StartStopAndKillSwitchArrivingTogetherTakeEffectOneAtATime) {
  connect_terminal();
  async::AsyncEvent hold;  // every tick waits on the model until its session stops
  agent.hold = &hold;
  // Issues each request the way a route would; kill engages the switch before asking to stop, and
  // stop_if_running answers null Json when no session runs.
  const auto request = [this](Op op) -> asio::awaitable<Json> {
    switch (op) {
      // Arguments named first: g++ 12 destroys a temporary inside a co_await
      // expression twice.
      case Op::start: {
        std::string instruction = "Trade carefully";
        Json started = co_await worker->start(std::move(instruction));
        co_return started;
      }
      case Op::stop: {
        std::string reason = "user";
        Json stopped = co_await worker->stop(std::move(reason));
        co_return stopped;
      }
      case Op::kill: {
        gate.engage_kill_switch("manual");
        std::string reason = "kill_switch";
        Json stopped = co_await worker->stop_if_running(std::move(reason));
        co_return stopped;
      }
    }
    co_return Json();
  };
  struct Case {
    std::vector<Op> ops;
    // Handlers run between two arrivals: 0 puts every request on its way before
    // the first is served.
    int gap;
  };
  std::vector<Case> cases;
  const std::vector<std::vector<Op>> orders = {
      {Op::stop, Op::start, Op::start},           {Op::start, Op::stop, Op::start},
      {Op::start, Op::start, Op::stop},           {Op::stop, Op::stop, Op::start, Op::start},
      {Op::stop, Op::start, Op::stop, Op::start},
  };
  // Every order is tried with six gaps; the kill cases use gap 0 only, with every request under
  // way before the first is served.
  for (const auto& ops : orders)
    for (int gap : {0, 1, 2, 3, 5, 8}) cases.push_back({ops, gap});
  cases.push_back({{Op::kill, Op::start, Op::stop}, 0});
  cases.push_back({{Op::start, Op::kill, Op::start}, 0});
  cases.push_back({{Op::stop, Op::start, Op::kill, Op::start}, 0});

  for (const auto& c : cases) {
    std::string trace = "gap " + std::to_string(c.gap) + ":";
    for (Op op : c.ops) trace += op == Op::start ? " start" : op == Op::stop ? " stop" : " kill";
    SCOPED_TRACE(trace);
    // Each case starts from a cleared switch and a fresh session whose first turn is held.
    gate.reset_kill_switch();
    std::optional<std::string> current = start();
    settle();  // its first tick waits on the model

    std::vector<std::optional<Json>> answers(c.ops.size());
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      // The handler stores each answer by position; no request may end in an exception.
      asio::co_spawn(io, request(c.ops[i]), [&answers, i](std::exception_ptr e, Json answer) {
        EXPECT_FALSE(e);
        answers[i] = std::move(answer);
      });
      // restart is needed because an earlier poll may have stopped the context; the gap polls let
      // that many handlers run before the next request arrives.
      io.restart();
      for (int k = 0; k < c.gap; ++k) io.poll_one();
    }
    settle();

    // Each request is served as if it had come alone, in the order they came.
    std::map<std::string, std::string> ended;
    bool killed = false;
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      ASSERT_TRUE(answers[i].has_value()) << i;
      const Json& answer = *answers[i];
      switch (c.ops[i]) {
        // A stop ends whatever is current and reports its id, or null when nothing runs.
        case Op::stop:
          EXPECT_EQ(answer["session_id"], current ? Json(*current) : Json()) << i;
          if (current) ended[*current] = "user";
          current.reset();
          break;
        case Op::start:
          // A start succeeds only when nothing is running; its new id comes from the status in the
          // answer.
          if (current) {
            EXPECT_EQ(answer["error"], "Session already running") << i;
          } else {
            ASSERT_EQ(answer["ok"], true) << i;
            current = answer["status"]["session_id"].get<std::string>();
          }
          break;
        // A kill returns the stop answer for the current session, or null Json when none runs.
        case Op::kill:
          killed = true;
          EXPECT_EQ(answer,
                    current
                        ? Json({{"ok", true}, {"session_id", *current}, {"reason", "kill_switch"}})
                        : Json())
              << i;
          if (current) ended[*current] = "kill_switch";
          current.reset();
          break;
      }
    }
    // A session started after the kill switch ends at its first cycle.
    if (killed && current) {
      ended[*current] = "kill_switch";
      current.reset();
    }
    // Worker, running flag, running-row count and the database's active session must all agree
    // with the model.
    EXPECT_EQ(worker->current_session_id(), current);
    EXPECT_EQ(worker->running(), current.has_value());
    EXPECT_EQ(running_rows(), current ? 1 : 0);
    const auto active = app.db->get_active_session();
    EXPECT_EQ(active ? std::optional<std::string>(active->id) : std::nullopt, current);
    for (const auto& [id, reason] : ended) {
      const auto row = app.db->get_trading_session(id);
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->status, "stopped");
      EXPECT_EQ(row->meta, (Json{{"reason", reason}}));
    }
    const auto all = events();
    expect_each_stop_releases_keep_awake(all);
    // Stop events without a session id are left out, so the count matches the sessions that
    // actually ended.
    std::size_t sessions_stopped = 0;
    for (const auto& e : of_type(all, "session_stopped"))
      sessions_stopped += e["session_id"].is_null() ? 0 : 1;
    EXPECT_EQ(sessions_stopped, ended.size());

    // Stops any survivor and drains events so the next case starts clean.
    if (worker->running()) run(worker->stop("test"));
    settle();
    events();
  }
}

// Closing the database makes the stop's write fail; the stop still goes through and reports
// persisted false.
TEST_F(Worker, AFailedStopWriteStillStopsAndSaysItWasNotStored) {
  connect_terminal();
  start();
  settle();
  app.db->close();
  const Json stopped = run(worker->stop());
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_EQ(stopped["persisted"], false);
  EXPECT_FALSE(worker->running());
  EXPECT_TRUE(worker->status()["session_id"].is_null());
  EXPECT_EQ(clock.sleepers(), 0u);
  // Reopened so the fixture's teardown can close it.
  app.db->connect();
}

TEST_F(Worker, AFailureOutsideTheTickEndsTheSessionInsteadOfTheLoopAlone) {
  connect_terminal();
  agent.answer = [this](std::size_t) -> asio::awaitable<TurnReply> {
    // A one-minute hibernation, so the next thing to happen is its elapse.
    worker->hibernate(1);
    TurnReply r;
    co_return r;
  };
  start();
  settle();
  ASSERT_TRUE(worker->hibernating());
  events();
  // The elapsed hibernation cannot be persisted: the session ends with a reason.
  app.db->close();
  advance(1min);
  EXPECT_FALSE(worker->running());
  EXPECT_TRUE(worker->status()["session_id"].is_null());
  const auto all = events();
  expect_each_stop_releases_keep_awake(all);
  const auto stopped = of_type(all, "session_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  // The session ends with reason loop_error rather than the loop dying alone, and still releases
  // keep-awake.
  EXPECT_EQ(stopped[0]["reason"], "loop_error");
  EXPECT_EQ(clock.sleepers(), 0u);
  app.db->connect();
}

TEST_F(Worker, ResumeRestoresOnlyAMatchingFutureHibernation) {
  connect_terminal();
  // Wake times relative to the manual clock: one in the future, one already past, and the future
  // one without its trailing six-character offset.
  const std::string future = pyfmt::isoformat(clock.now() + 10min);
  const std::string past = pyfmt::isoformat(clock.now() - 1min);
  const std::string no_offset = future.substr(0, future.size() - 6);
  struct Case {
    Json record;
    bool restored;
    bool warned = false;  // a wake time that is there but cannot be read is logged
  };
  // Restored only when the wake time reads as a future time and the stored session id is s-1 or
  // null; a value that is present but unreadable (free text, an out-of-range date or a number)
  // logs one warning, while null, an empty string or a non-object record are skipped silently.
  const Case cases[] = {
      {Json{{"hibernate_until", future},
            {"hibernate_reason", "NFP"},
            {"hibernate_session_id", "s-1"}},
       true},
      {Json{{"hibernate_until", future}, {"hibernate_session_id", "other"}}, false},
      {Json{{"hibernate_until", past}, {"hibernate_session_id", "s-1"}}, false},
      {Json{{"hibernate_until", no_offset}, {"hibernate_session_id", nullptr}}, true},
      {Json{{"hibernate_until", "soon-ish"}}, false, true},
      // A real date, but past what the clock can hold.
      {Json{{"hibernate_until", "9999-12-31T23:59:59+00:00"}}, false, true},
      {Json{{"hibernate_until", 12}}, false, true},
      {Json{{"hibernate_until", nullptr}}, false},
      {Json{{"hibernate_until", ""}}, false},
      {Json::array({1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    app.db->save_runtime_state(c.record);
    std::vector<std::string> lines;
    // Log lines are captured only around start; a warning counts when a line has both the event
    // name and warning.
    log::set_stdout_capture([&](std::string_view line) { lines.emplace_back(line); });
    // Starting with an existing id resumes that session, which is when the stored hibernation is
    // read.
    const Json started = run(worker->start("resume", std::string("s-1")));
    log::set_stdout_capture({});
    ASSERT_EQ(started["ok"], true);
    std::size_t warnings = 0;
    for (const auto& line : lines)
      warnings += line.find("session_hibernate_unreadable") != std::string::npos &&
                  line.find("warning") != std::string::npos;
    EXPECT_EQ(warnings, c.warned ? 1u : 0u) << ::testing::PrintToString(lines);
    EXPECT_EQ(worker->hibernating(), c.restored);
    if (c.restored) {
      // The offset-less value reads back equal to the value with offset, so it is read in the
      // offset isoformat writes.
      EXPECT_EQ(pyfmt::isoformat(*worker->hibernate_until()), future);
      EXPECT_EQ(worker->hibernate_reason(),
                c.record.contains("hibernate_reason") ? "NFP" : "Restored hibernate");
    }
    settle();
    // Each case is stopped so the next start is a fresh resume.
    run(worker->stop());
  }
}

TEST(TickRules, RateLimitPauses) {
  struct Case {
    std::string message;
    std::int64_t interval;
    std::int64_t pause;
  };
  // Rules traced by these rows: a number after try again in, optional whitespace and s gives its
  // whole seconds plus 2, at least the interval (20.5 gives 22, 33.25 gives 35, 7 gives 15); a
  // rate-limit message without such a number pauses 60 s; another error pauses 15 s at a 15 s
  // interval and 30 s at 180. Minutes, milliseconds, 12. and .5 do not read as seconds.
  const Case cases[] = {
      {"Rate limit: try again in 20.5s", 15, 22},
      {"Rate limit: try again in 20.5s", 180, 180},
      {"TPM exceeded. Try Again In 7 s", 15, 15},
      {"tokens per min reached", 15, 60},
      {"rate limit, try again in 1m30s", 15, 60},
      {"rate limit, try again in 120ms", 15, 60},
      {"connection reset", 15, 15},
      {"connection reset", 180, 30},
      // The first place where the whole pattern follows counts.
      {"rate limit: try again in 2m, or try again in 40s", 15, 42},
      {"rate limit: try again in\t\n 33.25 \t s", 15, 35},
      {"rate limit: try again in 12.s", 15, 60},
      {"rate limit: try again in.5s", 15, 60},
      {"rate limit: try again in 5", 15, 60},
      {"rate limit: try again in 99999999999999999999s", 15, 9'999'999'999 + 2},
      // Outside text of any length is read in one pass.
      {"rate limit: try again in" + std::string(300'000, ' ') + "9s", 15, 15},
      {"rate limit: try again in 3" + std::string(300'000, '0') + "x", 15, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    // Only the first 80 characters go into the trace, as two messages are over 300,000 characters
    // long; the oversized number is held to 9,999,999,999 before the 2 s are added.
    EXPECT_EQ(rate_limit_wait_seconds(c.message, c.interval), c.pause);
  }
}

TEST(TickRules, HibernationClaims) {
  const std::string blanks(300'000, ' ');
  // Claims traced: any word starting with hibernat, including re-hibernate and a 30,000-letter
  // one; sleep as its own word; pause then session, with the or any run of whitespace between;
  // stand aside; reassess later. Case is ignored and negation is not, so should not hibernate
  // still counts.
  const std::vector<std::string> claims = {"I will hibernate for 30 minutes",
                                           "HIBERNATING now",
                                           "pause the session",
                                           "Pause   session",
                                           "sleep for an hour",
                                           "time to sleep",
                                           "stand aside",
                                           "Reassess later",
                                           "The session should not hibernate",
                                           "re-hibernate.",
                                           "Sleep.",
                                           "stand\t\naside!",
                                           "(reassess later)",
                                           "I'll \u201csleep\u201d now",
                                           "pause\nthe\nsession",
                                           "I will sleep" + blanks + "now.",
                                           "hibernat" + std::string(30'000, 'e'),
                                           "pause" + blanks + "session",
                                           "pause the" + blanks + "session"};
  for (const auto& yes : claims) EXPECT_TRUE(detect_hibernate_intent(yes)) << yes.substr(0, 60);
  // Near misses: letters or a digit glued on (asleep, Sleeping, sleep_mode, unhibernated, pauses,
  // sessions, aside2), missing or wrong separators (thesession, standaside, a comma) and reassess
  // without later; the long inputs cover huge whitespace runs and text with no match at all.
  const std::vector<std::string> none = {"Sleeping markets",
                                         "placed an order",
                                         "   ",
                                         "",
                                         "pauses sessions",
                                         "asleep",
                                         "sleep_mode",
                                         "unhibernated",
                                         "pause thesession",
                                         "pause the sessions",
                                         "standaside",
                                         "stand aside2",
                                         "pause, session",
                                         "reassess" + blanks + "now",
                                         "pause" + blanks + "the" + blanks + "sessionx",
                                         std::string(300'000, 'w')};
  for (const auto& no : none) EXPECT_FALSE(detect_hibernate_intent(no)) << no.substr(0, 60);
  // A missing reply is no claim.
  EXPECT_FALSE(detect_hibernate_intent(std::nullopt));
}

TEST(TickRules, PromptWithoutSymbols) {
  // With no allowed symbols the markets line stays, with nothing after its colon.
  const std::string p = build_tick_prompt(15, "x", "", {}, "confirm");
  EXPECT_NE(p.find("\nAllowed markets: \nApproval mode: confirm\n"), std::string::npos);
}

}  // namespace
}  // namespace selvarin::loop
