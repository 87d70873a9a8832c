// The session routes over real sockets: answers, refusals and the events each
// route puts on the bus, with the worker on a manual clock and a fake agent turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/api/app.hpp"
#include "engine/loop/worker.hpp"
#include "engine/mt5/client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "platform/async/async_event.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/tests/server/server_test_support.hpp"
#include "selvarin_test_paths.hpp"

namespace selvarin::api {
namespace {

using namespace http::testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Each test gets the engine's application on a loopback server, with a database in a per-test
// directory, a risk gate and a worker on one manual clock, autonomous approval, a connected
// simulated terminal and a turn runner that answers at once. The engine's state is global, so
// setup and teardown touch it only inside `server.on_io`, on the engine's thread.
class SessionRoutes : public ::testing::Test {
 protected:
  // Members are built in declaration order, so `clock` exists before `gate` takes it and `server`
  // has a port before `client` connects to it.
  SessionRoutes() : gate(clock), app(create_app()), server(*app), client(server.port()) {
    // The directory is named after the running test and wiped first, so a test never starts on an
    // earlier run's database.
    dir = std::filesystem::path(SELVARIN_BINARY_DIR) / "test-tmp" /
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    server.on_io([this] {
      state.secrets.auth_token = "tok";
      // The database shares the manual clock, so the times it records follow the test's clock
      // rather than the wall clock.
      state.db = std::make_shared<Database>(dir / "selvarin.db", clock);
      state.db->connect();
      state.risk = &gate;
      state.settings.approval_mode = ApprovalMode::autonomous;
      mt5::install_mt5_factory(state, dir, clock);
      // Connecting here gives every test a logged-in demo terminal before any route is called.
      state.ensure_mt5()->connect(7001, "demo-password", "Selvarin-Demo");
      // The worker comes from `loop::trading_worker()`, not from this fixture, so its clock and
      // runner are set again on every construction; one test swaps in a runner that blocks.
      auto& worker = loop::trading_worker();
      worker.set_clock(clock);
      // The fake turn never waits, so a tick completes as soon as the loop runs it and records the
      // "Session tick complete" activity.
      worker.set_turn_runner(
          [](std::string, std::string,
             std::shared_ptr<desk::TurnTrace>) -> asio::awaitable<loop::TurnReply> {
            loop::TurnReply r;
            r.output = "Tick done";
            co_return r;
          });
      // The subscription is made before any request, so `route_events` sees every event a route
      // emits.
      tap = state.subscribe();
    });
  }
  // The session is stopped through the route first, so the worker is no longer ticking when the
  // database and terminal are taken away below.
  ~SessionRoutes() override {
    request(bhttp::verb::post, "/session/stop");
    server.on_io([] {
      // The lambda captures nothing, so it reaches the queue through the static slot instead of
      // the member.
      state.unsubscribe(tap_of());
      state.db->close();
      state.db = nullptr;
      state.risk = nullptr;
      state.mt5 = nullptr;
      state.mt5_factory = nullptr;
      state.secrets = RuntimeSecrets{};
    });
    server.stop();
    // The terminal is cleared only after the server has stopped.
    mt5::set_terminal(nullptr);
    std::filesystem::remove_all(dir);
  }
  // A static slot that `tap` is bound to, so capture-less code can reach the current test's
  // subscription; each fixture overwrites it in its constructor.
  static std::shared_ptr<SubscriberQueue>& tap_of() {
    static std::shared_ptr<SubscriberQueue> q;
    return q;
  }

  // Opens a fresh connection per call and always sends the token and a JSON content type, even
  // with an empty body.
  Reply request(bhttp::verb method, const std::string& target, std::string body = {}) {
    Client c(server.port());
    return c.request(method, target, std::move(body),
                     {{"X-Selvarin-Token", "tok"}, {"Content-Type", "application/json"}});
  }
  // The status is a non-fatal expectation, so the body is still parsed and returned when it
  // differs; a body that is not JSON makes `Json::parse` throw.
  Json json(bhttp::verb method, const std::string& target, std::string body = {},
            unsigned expected_status = 200) {
    const Reply r = request(method, target, std::move(body));
    EXPECT_EQ(r.status, expected_status) << r.body;
    return Json::parse(r.body);
  }

  // The route events put on the bus since the last call, the loop's own left out.
  std::vector<Json> route_events() {
    // The drain runs as a coroutine on the engine's thread, where the queue lives, and the test
    // thread blocks on the future for its result.
    auto q = tap;
    auto drained = asio::co_spawn(
        server.io(),
        [q, this]() -> asio::awaitable<std::vector<Json>> {
          std::vector<Json> out;
          while (q->size() > 0) {
            // A zero timeout means the wait never holds the loop; the size check before it and the
            // empty result both end the drain.
            auto next = co_await q->next(clock, 0s);
            if (!next) break;
            const Json& e = (*next)->event;
            const std::string type = e["type"];
            // These are the types the loop emits on its own schedule; leaving them out keeps the
            // expected lists independent of when ticks happen.
            if (type == "session_tick" || type == "desk_status" || type == "session_status" ||
                type == "session_error")
              continue;
            // Only type and payload are kept, the same shape `event` builds.
            out.push_back(Json{{"type", type}, {"payload", e["payload"]}});
          }
          co_return out;
        },
        asio::use_future);
    return drained.get();
  }

  std::filesystem::path dir;
  async::ManualClock clock;
  risk::RiskGate gate;
  std::unique_ptr<http::App> app;
  ServerThread server;
  Client client;
  // Bound to the static slot, so the assignment in the constructor fills the slot that the
  // destructor unsubscribes.
  std::shared_ptr<SubscriberQueue>& tap = tap_of();
  // Never set: what a tick waiting on the model waits for.
  async::AsyncEvent model_;
};

Json event(const char* type, Json payload) {
  return Json{{"type", type}, {"payload", std::move(payload)}};
}

TEST_F(SessionRoutes, StartAndStopWithTheirEvents) {
  // The session_started event carries all 200 characters, while the activity detail below is cut
  // to 160.
  const std::string instruction(200, 'i');
  const Json started =
      json(bhttp::verb::post, "/session/start", Json{{"instruction", instruction}}.dump());
  ASSERT_EQ(started["ok"], true);
  const std::string id = started["status"]["session_id"];
  EXPECT_EQ(route_events(),
            (std::vector<Json>{
                event("session_started", {{"session_id", id}, {"instruction", instruction}}),
                event("keep_awake", {{"enabled", true}}),
                event("agent_activity", {{"type", "status"},
                                         {"kind", "session"},
                                         {"label", "Trading session started"},
                                         {"detail", std::string(160, 'i')},
                                         {"status", "running"}})}));

  // A second start is refused softly, without events.
  const Json again = json(bhttp::verb::post, "/session/start", "{}");
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["error"], "Session already running");
  EXPECT_TRUE(route_events().empty());

  // While running, the status and history both name the new session as the active one.
  const Json status = json(bhttp::verb::get, "/session");
  EXPECT_EQ(status["worker"]["running"], true);
  EXPECT_EQ(status["active"]["id"], id);
  const Json history = json(bhttp::verb::get, "/session/history");
  EXPECT_EQ(history["active_id"], id);
  EXPECT_EQ(history["sessions"].size(), 1u);
  // A live session is shown as neither writable nor resumable.
  const Json one = json(bhttp::verb::get, "/session/history/" + id);
  EXPECT_EQ(one["live"], true);
  EXPECT_EQ(one["writable"], false);
  EXPECT_EQ(one["can_resume"], false);
  // The start activity is stored under the running session, then the tick record.
  ASSERT_EQ(one["activity"].size(), 2u);
  EXPECT_EQ(one["activity"][0]["label"], "Trading session started");
  EXPECT_EQ(one["activity"][1]["label"], "Session tick complete");

  // The answer names the session that ended and why.
  const Json stopped = json(bhttp::verb::post, "/session/stop");
  EXPECT_EQ(stopped, (Json{{"ok", true}, {"session_id", id}, {"reason", "user"}}));
  const Json stop_activity = {{"type", "status"},
                              {"kind", "session"},
                              {"label", "Trading session stopped"},
                              {"status", "done"}};
  EXPECT_EQ(route_events(),
            (std::vector<Json>{event("session_stopped", {{"session_id", id}, {"reason", "user"}}),
                               event("keep_awake", {{"enabled", false}}),
                               event("agent_activity", stop_activity)}));
  // Stopping again still answers and announces.
  EXPECT_TRUE(json(bhttp::verb::post, "/session/stop")["session_id"].is_null());
  // A stop with no session still emits three events.
  EXPECT_EQ(route_events().size(), 3u);
  EXPECT_EQ(json(bhttp::verb::get, "/session/history/" + id)["live"], false);
  // The stopped session's stored activity keeps its two earlier rows and gains none from the stop.
  EXPECT_EQ(json(bhttp::verb::get, "/session/history/" + id)["activity"].size(), 2u);
}

TEST_F(SessionRoutes, InstructionNoteAndWake) {
  struct Case {
    bhttp::verb method;
    const char* target;
    std::string body;
    unsigned status;
    const char* detail;
  };
  // Whitespace-only text counts as empty; a non-empty note is still refused without a session, as
  // is a wake; an unknown session id is 404 rather than 400.
  const Case refusals[] = {
      {bhttp::verb::put, "/session/instruction", R"({"instruction":"  "})", 400,
       "Instruction cannot be empty"},
      {bhttp::verb::post, "/session/nudge", R"({"message":" \n "})", 400,
       "Message cannot be empty"},
      {bhttp::verb::post, "/session/nudge", R"({"message":"hello"})", 400,
       "Start a trading session before sending agent notes"},
      {bhttp::verb::post, "/session/wake", "", 400, "No trading session running"},
      {bhttp::verb::get, "/session/history/nope", "", 404, "Session not found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.target + c.body);
    const Reply r = request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Json::parse(r.body), (Json{{"detail", c.detail}}));
  }
  // A missing field or one of the wrong type gives 422, apart from the 400 refusals above.
  EXPECT_EQ(request(bhttp::verb::put, "/session/instruction", "{}").status, 422u);
  EXPECT_EQ(request(bhttp::verb::post, "/session/nudge", R"({"message":5})").status, 422u);
  // Drained so that the next check sees only the update's events.
  route_events();

  const std::string long_text = std::string(179, 'a') + "\u00e9\u00e9";  // 181 characters
  const Json updated = json(bhttp::verb::put, "/session/instruction",
                            Json{{"instruction", "  " + long_text + " "}}.dump());
  // Surrounding spaces are trimmed from the stored instruction.
  EXPECT_EQ(updated["status"]["instruction"], long_text);
  // The detail keeps 180 characters and appends an ellipsis: 179 'a' plus the first é, then the
  // ellipsis; the cut is by characters, so the two-byte é is not split, and `body` keeps the whole
  // trimmed text.
  EXPECT_EQ(route_events(),
            (std::vector<Json>{
                event("agent_activity", {{"type", "status"},
                                         {"kind", "human"},
                                         {"label", "Standing instruction updated"},
                                         {"detail", std::string(179, 'a') + "\u00e9\u2026"},
                                         {"body", long_text},
                                         {"status", "done"}})}));

  // A running session is needed for notes to be accepted; its start events are drained.
  json(bhttp::verb::post, "/session/start", "{}");
  route_events();
  // The note is trimmed and counted as pending until a tick takes it.
  const Json noted = json(bhttp::verb::post, "/session/nudge", R"({"message":" buy the dip "})");
  EXPECT_EQ(noted["status"]["pending_nudges"], 1);
  EXPECT_EQ(route_events(),
            (std::vector<Json>{event("agent_activity", {{"type", "status"},
                                                        {"kind", "human"},
                                                        {"label", "Human note queued"},
                                                        {"detail", "buy the dip"},
                                                        {"body", "buy the dip"},
                                                        {"status", "done"}})}));

  // Waking a session that is not hibernating still answers ok, with nothing cleared and no
  // hibernation end.
  const Json woke = json(bhttp::verb::post, "/session/wake");
  EXPECT_EQ(woke["ok"], true);
  EXPECT_EQ(woke["cleared"], false);
  EXPECT_EQ(woke["reason"], "user_wake");
  EXPECT_TRUE(woke["hibernate_until"].is_null());
  EXPECT_EQ(woke["status"]["hibernating"], false);
  const auto events = route_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], event("session_wake", {{"ok", true},
                                              {"cleared", false},
                                              {"reason", "user_wake"},
                                              {"hibernate_until", nullptr}}));
  EXPECT_EQ(events[1]["payload"]["label"], "Woke session from hibernate");
}

TEST_F(SessionRoutes, KillSwitchStopsTheSessionAndResetLeavesItStopped) {
  const std::string id = json(bhttp::verb::post, "/session/start", "{}")["status"]["session_id"];
  route_events();
  // Engaging the switch stops the running session with reason kill_switch; keep_awake false is
  // emitted twice, once by the stop and once after the kill_switch event.
  EXPECT_EQ(json(bhttp::verb::post, "/session/kill-switch"),
            (Json{{"ok", true}, {"kill_switch", true}}));
  EXPECT_EQ(
      route_events(),
      (std::vector<Json>{event("session_stopped", {{"session_id", id}, {"reason", "kill_switch"}}),
                         event("keep_awake", {{"enabled", false}}),
                         event("kill_switch", {{"engaged", true}}),
                         event("keep_awake", {{"enabled", false}})}));
  // The stored runtime state marks the switch engaged and blocks trading until a manual reset.
  server.on_io([] {
    const auto record = state.db->load_runtime_state();
    EXPECT_EQ((*record)["kill_switch"], true);
    EXPECT_EQ((*record)["blocked_until_manual_reset"], true);
  });
  EXPECT_EQ(json(bhttp::verb::get, "/session")["worker"]["kill_switch"], true);

  // A reset emits only the kill_switch event and leaves the session stopped.
  EXPECT_EQ(json(bhttp::verb::post, "/session/kill-switch/reset"),
            (Json{{"ok", true}, {"kill_switch", false}}));
  EXPECT_EQ(route_events(), (std::vector<Json>{event("kill_switch", {{"engaged", false}})}));
  server.on_io([] { EXPECT_EQ((*state.db->load_runtime_state())["kill_switch"], false); });
  EXPECT_EQ(json(bhttp::verb::get, "/session")["worker"]["running"], false);
}

// A disk that refuses writes: notes and wakes take effect and say they were not
// stored; the kill switch still stops trading, is announced, and says so; a
// reset that cannot be stored leaves it engaged.
TEST_F(SessionRoutes, OnADiskThatRefusesWritesTheKillSwitchStillStopsTrading) {
  const std::string id = json(bhttp::verb::post, "/session/start", "{}")["status"]["session_id"];
  // The first tick is done once the loop sleeps until the next one.
  while (server.on_io([this] { return clock.sleepers(); }) == 0) std::this_thread::yield();
  route_events();
  server.on_io([] { state.db->execute("PRAGMA query_only = 1"); });

  // The note is still queued in memory and the answer reports that it was not stored.
  const Json nudged = json(bhttp::verb::post, "/session/nudge", R"({"message":"hold EURUSD"})");
  EXPECT_EQ(nudged["persisted"], false);
  EXPECT_EQ(nudged["status"]["pending_nudges"], 1);
  const Json woken = json(bhttp::verb::post, "/session/wake");
  EXPECT_EQ(woken["ok"], true);
  EXPECT_EQ(woken["persisted"], false);
  route_events();

  EXPECT_EQ(json(bhttp::verb::post, "/session/kill-switch"),
            (Json{{"ok", true}, {"kill_switch", true}, {"persisted", false}}));
  const auto events = route_events();
  // Only the first and the last two events are checked, so events in between do not fail the test.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            event("session_stopped", {{"session_id", id}, {"reason", "kill_switch"}}));
  EXPECT_EQ(events[events.size() - 2], event("kill_switch", {{"engaged", true}}));
  EXPECT_EQ(events.back(), event("keep_awake", {{"enabled", false}}));
  const Json worker = json(bhttp::verb::get, "/session")["worker"];
  EXPECT_EQ(worker["running"], false);
  EXPECT_EQ(worker["kill_switch"], true);

  // A reset it cannot store answers 500, emits nothing and leaves the switch engaged.
  const Reply reset = request(bhttp::verb::post, "/session/kill-switch/reset");
  EXPECT_EQ(reset.status, 500u) << reset.body;
  EXPECT_EQ(route_events(), std::vector<Json>{});
  EXPECT_EQ(json(bhttp::verb::get, "/session")["worker"]["kill_switch"], true);

  // With writes allowed again the same reset succeeds and is stored.
  server.on_io([] { state.db->execute("PRAGMA query_only = 0"); });
  EXPECT_EQ(json(bhttp::verb::post, "/session/kill-switch/reset")["kill_switch"], false);
  server.on_io([] { EXPECT_EQ((*state.db->load_runtime_state())["kill_switch"], false); });
}

TEST_F(SessionRoutes, ASessionThatEndsByItselfReleasesTheKeepAwake) {
  // With the kill switch engaged a start succeeds, and the first cycle ends it.
  EXPECT_EQ(json(bhttp::verb::post, "/session/kill-switch")["kill_switch"], true);
  route_events();
  const std::string id = json(bhttp::verb::post, "/session/start", "{}")["status"]["session_id"];
  const auto events = route_events();
  // Start's three events are followed by the stop the first cycle makes and the keep-awake
  // release.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["type"], "session_started");
  EXPECT_EQ(events[1], event("keep_awake", {{"enabled", true}}));
  EXPECT_EQ(events[2]["payload"]["label"], "Trading session started");
  EXPECT_EQ(events[3], event("session_stopped", {{"session_id", id}, {"reason", "kill_switch"}}));
  EXPECT_EQ(events[4], event("keep_awake", {{"enabled", false}}));
  // Leaves the switch disengaged for the worker that later tests use.
  EXPECT_EQ(json(bhttp::verb::post, "/session/kill-switch/reset")["kill_switch"], false);
}

// Requests written on connections that are already open, all in one go while
// the engine's thread is held, so that the engine reads them together.
class Together {
 public:
  // All connections are opened up front, so connecting is not part of the window in which the
  // engine is held.
  Together(ServerThread& server, std::size_t n) : server_(server) {
    for (std::size_t i = 0; i < n; ++i) clients_.push_back(std::make_unique<Client>(server.port()));
  }
  // The posted task blocks the engine's thread on `go`; the test waits for `held` so the block is
  // in place before it writes, then writes every request and releases the engine, which finds them
  // all readable at once. `targets` must have no more entries than the clients made.
  std::vector<Json> send(const std::vector<std::string>& targets) {
    std::promise<void> written;
    std::shared_future<void> go = written.get_future().share();
    std::promise<void> held;
    asio::post(server_.io(), [go, &held] {
      held.set_value();
      go.wait();
    });
    held.get_future().wait();
    for (std::size_t i = 0; i < targets.size(); ++i) {
      bhttp::request<bhttp::string_body> req(bhttp::verb::post, targets[i], 11);
      req.set(bhttp::field::host, "127.0.0.1");
      req.set("X-Selvarin-Token", "tok");
      req.set(bhttp::field::content_type, "application/json");
      req.body() = "{}";
      // The request is written to the socket directly, so Content-Length has to be set here.
      req.prepare_payload();
      bhttp::write(clients_[i]->socket(), req);
    }
    written.set_value();
    std::vector<Json> answers;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // Replies are read per connection in the order the targets were given.
      const Reply r = clients_[i]->read_reply();
      EXPECT_EQ(r.status, 200u) << targets[i] << ": " << r.body;
      answers.push_back(Json::parse(r.body));
    }
    return answers;
  }

 private:
  ServerThread& server_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(SessionRoutes, StopStartAndKillSwitchWrittenTogetherLeaveOneSessionRunning) {
  // Every tick waits on the model until its session stops.
  server.on_io([this] {
    loop::trading_worker().set_turn_runner(
        [this](std::string, std::string,
               std::shared_ptr<desk::TurnTrace>) -> asio::awaitable<loop::TurnReply> {
          // `model_` is never set, so each tick stays suspended until its session stops.
          co_await model_.wait();
          co_return loop::TurnReply{};
        });
  });
  ASSERT_EQ(json(bhttp::verb::post, "/session/start", "{}")["ok"], true);
  // Three orderings of stop, start and kill switch, cycled over 20 rounds.
  const std::vector<std::vector<std::string>> rounds = {
      {"/session/stop", "/session/start", "/session/start"},
      {"/session/start", "/session/stop", "/session/start"},
      {"/session/kill-switch", "/session/start", "/session/stop"},
  };
  std::set<std::string> stopped_by_user;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto& targets = rounds[round % rounds.size()];
    // Taken before the round so a stop can be matched against the session that was running.
    const Json before = json(bhttp::verb::get, "/session")["worker"];
    Together together(server, targets.size());
    const std::vector<Json> answers = together.send(targets);

    std::set<std::string> started;
    Json stopped = nullptr;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // Only starts that answered ok made a session; a refused start names none.
      if (targets[i] == "/session/start" && answers[i]["ok"] == true)
        started.insert(answers[i]["status"]["session_id"].get<std::string>());
      if (targets[i] == "/session/stop") stopped = answers[i]["session_id"];
    }
    // The stop names a session that ran: the one before the round or one that a
    // start of this round made, and that session is over.
    if (!stopped.is_null()) {
      const std::string id = stopped;
      EXPECT_TRUE(id == before["session_id"] || started.count(id)) << id;
      stopped_by_user.insert(id);
    }
    const Json now = json(bhttp::verb::get, "/session");
    const Json& worker = now["worker"];
    // The worker's running flag agrees with whether it names a session.
    EXPECT_EQ(worker["running"], !worker["session_id"].is_null());
    // At most one row runs, and it is the worker's.
    server.on_io([&] {
      std::size_t running = 0;
      for (const auto& row : state.db->list_trading_sessions(50)) {
        if (row.status != "running") continue;
        ++running;
        EXPECT_EQ(Json(row.id), worker["session_id"]);
      }
      EXPECT_EQ(running, worker["running"] == true ? 1u : 0u);
      // Every session stopped by a user in any round stays stopped with reason user; nothing in
      // later rounds rewrites it.
      for (const auto& id : stopped_by_user) {
        const auto row = state.db->get_trading_session(id);
        EXPECT_EQ(row->status, "stopped");
        EXPECT_EQ(row->meta, (Json{{"reason", "user"}}));
      }
    });
    // What a restart would resume is the running session, never a stopped one.
    EXPECT_EQ(now["active"].is_null() ? Json() : now["active"]["id"], worker["session_id"]);
    // Each round starts again from a running session and a disengaged switch.
    if (worker["kill_switch"] == true) json(bhttp::verb::post, "/session/kill-switch/reset");
    if (worker["running"] != true) json(bhttp::verb::post, "/session/start", "{}");
  }
}

TEST_F(SessionRoutes, HistoryShowsTheNewestFiveHundredOldestFirst) {
  server.on_io([] {
    state.db->upsert_session("s-long", "stopped", "x");
    // 510 rows, so the route returns rows 10 to 509: the newest 500, oldest first.
    for (int i = 0; i < 510; ++i)
      state.db->add_session_activity("s-long", Json{{"label", "row " + std::to_string(i)}});
  });
  const Json one = json(bhttp::verb::get, "/session/history/s-long");
  ASSERT_EQ(one["activity"].size(), 500u);
  EXPECT_EQ(one["activity"][0]["label"], "row 10");
  EXPECT_EQ(one["activity"][499]["label"], "row 509");

  // Closing and then swapping the database out leaves `state.db` null while `held` keeps the
  // object alive.
  server.on_io([] { state.db->close(); });
  auto held = std::shared_ptr<Database>();
  server.on_io([&] { held.swap(state.db); });
  // The single-session route answers 503, while the list and the status answer with an empty list
  // and no active session.
  const Reply r = request(bhttp::verb::get, "/session/history/s-long");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"detail":"Database unavailable"})");
  EXPECT_EQ(json(bhttp::verb::get, "/session/history"),
            (Json{{"ok", true}, {"sessions", Json::array()}}));
  EXPECT_TRUE(json(bhttp::verb::get, "/session")["active"].is_null());
  // The database is reconnected and put back so that the destructor can close it.
  server.on_io([&] {
    held->connect();
    state.db = held;
  });
}

}  // namespace
}  // namespace selvarin::api
