/*
 * Tests the application state's event broadcast, the bounded subscriber queues it feeds, the lazy
 * creation of the MT5 client and the approval-change flag. A broadcast turns each event into
 * compact JSON text for every subscribed queue. For an agent_activity event with an object
 * payload, while a running worker has a session id, it also hands the payload and that id to
 * activity_writer; the Broadcast fixture swaps in a writer that records into stored_ or throws on
 * demand. A queue is bounded by event count and by text bytes, though one oversized event still
 * fits an empty queue; a refused put closes the queue and frees what it held, and broadcast then
 * drops that queue. Coroutines run on a local io_context with a manual clock, so timed waits end
 * only when a test advances it.
 */
#include "engine/state/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/refusal.hpp"
#include "engine/store/db.hpp"

namespace selvarin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // The future holds the task's result, or its exception, which get rethrows. run processes work
  // until none is left, and restart is needed because an earlier run leaves the context stopped.
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// The tests set the running flag and session id directly to steer whether a broadcast stores
// activity.
struct FakeWorker : SessionWorkerView {
  bool is_running = false;
  std::string id;
  bool running() const override { return is_running; }
  std::string session_id() const override { return id; }
  nlohmann::ordered_json status() const override { return {{"running", is_running}}; }
};

struct StoredActivity {
  std::string session_id;
  Json payload;
};

class Broadcast : public ::testing::Test {
 protected:
  Broadcast() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("selvarin-state-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    // Never connected: the fake writer stands in for its storage.
    app_.db = std::make_shared<Database>(dir_ / "selvarin.db");
    // Instead of writing to storage, this writer records the session id and payload, or throws
    // when fail_writes_ is set to check that delivery survives a failed write.
    app_.activity_writer = [this](Database&, const std::string& sid, const Json& payload) {
      if (fail_writes_) throw std::runtime_error("database is closed");
      stored_.push_back({sid, payload});
    };
    worker_.is_running = true;
    worker_.id = "sess-1";
    app_.trading_worker = &worker_;
  }
  ~Broadcast() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void broadcast(Json event) { run(io_, app_.broadcast(std::move(event))); }

  std::vector<std::string> drain(SubscriberQueue& queue) {
    std::vector<std::string> texts;
    async::ManualClock clock;
    while (auto ev = run(io_, queue.next(clock, 0s))) texts.push_back((*ev)->text);
    return texts;
  }

  asio::io_context io_;
  fs::path dir_;
  AppState app_;
  FakeWorker worker_;
  std::vector<StoredActivity> stored_;
  bool fail_writes_ = false;
};

TEST_F(Broadcast, StoresAgentActivityOnlyWhileASessionRunsWithAnId) {
  const Json activity = make_event("agent_activity", {{"kind", "tool"}, {"label", "Reading"}});
  struct Row {
    const char* name;
    Json event;
    bool has_db;
    bool running;
    std::string id;
    bool stored;
  };
  // Only the first row stores; each of the other rows changes one condition from it.
  const Row rows[] = {
      {"running session", activity, true, true, "sess-1", true},
      {"no database", activity, false, true, "sess-1", false},
      {"worker stopped", activity, true, false, "sess-1", false},
      {"worker without id", activity, true, true, "", false},
      {"payload not an object", make_event("agent_activity", "text"), true, true, "sess-1", false},
      {"payload a list", make_event("agent_activity", Json::array({1})), true, true, "sess-1",
       false},
      {"other type", make_event("desk_status", {{"a", 1}}), true, true, "sess-1", false},
  };
  const auto db = app_.db;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stored_.clear();
    // The pointer is restored from the saved copy on every pass, because a row may have set it to
    // null.
    app_.db = row.has_db ? db : nullptr;
    worker_.is_running = row.running;
    worker_.id = row.id;
    const auto queue = app_.subscribe();
    broadcast(row.event);
    if (row.stored) {
      ASSERT_EQ(stored_.size(), 1u);
      EXPECT_EQ(stored_[0].session_id, row.id);
      EXPECT_EQ(stored_[0].payload, row.event["payload"]);
    } else {
      EXPECT_TRUE(stored_.empty());
    }
    // Delivery to the subscriber is the same whether or not the activity was stored.
    EXPECT_EQ(drain(*queue).size(), 1u) << "always delivered";
    // Unsubscribing keeps the queues of earlier rows from staying subscribed and collecting later
    // rows' events.
    app_.unsubscribe(queue);
  }
}

TEST_F(Broadcast, WithoutAWorkerNothingIsStored) {
  // Even an agent_activity event with an object payload is not stored when there is no worker.
  app_.trading_worker = nullptr;
  broadcast(make_event("agent_activity", {{"a", 1}}));
  EXPECT_TRUE(stored_.empty());
}

TEST_F(Broadcast, AFailedWriteStillDeliversTheEvent) {
  fail_writes_ = true;
  const auto queue = app_.subscribe();
  broadcast(make_event("agent_activity", {{"a", 1}}));
  // run would rethrow anything that escaped broadcast, so reaching this check with the compact
  // text delivered shows the writer's exception was absorbed.
  EXPECT_EQ(drain(*queue),
            std::vector<std::string>{R"({"type":"agent_activity","payload":{"a":1}})"});
}

TEST_F(Broadcast, EverySubscriberGetsEveryEventInOrderAsCompactJson) {
  const auto a = app_.subscribe();
  const auto b = app_.subscribe();
  broadcast(make_event("order", {{"ok", true}, {"price", 1.0}}));
  broadcast(make_event("close", {{"text", "caf\xc3\xa9 \xff"}}));
  const std::vector<std::string> expected{
      R"({"type":"order","payload":{"ok":true,"price":1.0}})",
      "{\"type\":\"close\",\"payload\":{\"text\":\"caf\xc3\xa9 \xef\xbf\xbd\"}}"};
  // Both queues must hold the same two texts, in broadcast order, compared byte for byte.
  EXPECT_EQ(drain(*a), expected);
  EXPECT_EQ(drain(*b), expected);
}

TEST_F(Broadcast, AFailedPutDropsOnlyThatQueue) {
  const auto a = app_.subscribe();
  const auto full = app_.subscribe();
  const auto c = app_.subscribe();
  // Closing the queue makes its put fail, just as it does for a full queue. Broadcast then drops
  // only that queue, and the queues on either side keep their event and their order.
  full->close();
  broadcast(make_event("order", Json::object()));
  EXPECT_EQ(app_.event_subscribers, (std::vector<std::shared_ptr<SubscriberQueue>>{a, c}));
  EXPECT_EQ(a->size(), 1u);
  EXPECT_EQ(c->size(), 1u);
}

TEST_F(Broadcast, WithNothingToDoDoesNothing) {
  app_.trading_worker = nullptr;
  // A non-activity event with no worker and no subscribers stores nothing and leaves the
  // subscriber list empty.
  broadcast(make_event("session_tick", Json::object()));
  EXPECT_TRUE(stored_.empty());
  EXPECT_TRUE(app_.event_subscribers.empty());
}

// This test keeps the default activity_writer and a really connected database, where the fixture
// uses a fake writer.
TEST(BroadcastStorage, TheDefaultWriterStoresTheActivityInTheDatabase) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() /
                       ("selvarin-state-db-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  {
    asio::io_context io;
    AppState app;
    FakeWorker worker;
    worker.is_running = true;
    worker.id = "sess-9";
    app.trading_worker = &worker;
    app.db = std::make_shared<Database>(dir / "selvarin.db");
    app.db->connect();
    const auto queue = app.subscribe();

    run(io, app.broadcast(make_event("agent_activity", {{"label", "Reading EURUSD"}})));
    const auto items = app.db->list_session_activity("sess-9");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(queue->size(), 1u);

    // A closed database fails the write; the subscriber still receives the event.
    app.db->close();
    // Reaching the next line shows the failed write stayed inside broadcast, since run rethrows
    // whatever escapes.
    run(io, app.broadcast(make_event("agent_activity", {{"label", "again"}})));
    EXPECT_EQ(queue->size(), 2u);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(SubscriberQueue, AFullQueueRefusesThePutAndCloses) {
  SubscriberQueue queue;
  const QueuedEventPtr ev = share_event(make_event("ping", Json::object()));
  // The queue fills to exactly max_events. The next put is refused, closes the queue and empties
  // it, and every later put is refused as well.
  for (std::size_t i = 0; i < SubscriberQueue::max_events; ++i) ASSERT_TRUE(queue.put(ev)) << i;
  EXPECT_FALSE(queue.put(ev));
  EXPECT_TRUE(queue.closed());
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.put(ev));
}

// Events as large as a long standing instruction: the count bound alone would
// let a reader that never reads pin gigabytes.
TEST(SubscriberQueue, TheBytesOfQueuedEventsAreBoundedToo) {
  const QueuedEventPtr mib =
      share_event(make_event("agent_activity", {{"body", std::string(1 << 20, 'x')}}));
  // The body is 1 MiB and the JSON around it adds a few bytes, so integer division counts whole
  // events. At least two are required, so the bound is tested on a queue holding several events.
  const std::size_t fit = SubscriberQueue::max_bytes / mib->text.size();
  ASSERT_GE(fit, 2u);
  SubscriberQueue queue;
  for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(queue.put(mib)) << i;
  // bytes is the sum of the text lengths of the queued events.
  EXPECT_EQ(queue.bytes(), fit * mib->text.size());
  EXPECT_FALSE(queue.put(mib));
  EXPECT_TRUE(queue.closed());
  EXPECT_EQ(queue.bytes(), 0u);
  // A use_count of 1 means only this local still holds the event, so closing released every
  // reference the queue had.
  EXPECT_EQ(mib.use_count(), 1) << "a closed queue holds no event";

  // One event beyond the bound still reaches a reader that keeps up; taking it
  // gives its bytes back.
  asio::io_context io;
  async::ManualClock clock;
  SubscriberQueue live;
  const QueuedEventPtr huge =
      share_event(make_event("agent_activity", {{"body", std::string(5 << 20, 'y')}}));
  // Taken as one event beyond the byte bound, it is still accepted because the queue is empty.
  ASSERT_TRUE(live.put(huge));
  const auto taken = run(io, live.next(clock, 20s));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, huge);
  EXPECT_EQ(live.bytes(), 0u);
  EXPECT_TRUE(live.put(mib));
  // With mib queued, huge no longer fits: the allowance holds only for an empty queue, and this
  // refused put closes live.
  EXPECT_FALSE(live.put(huge)) << "not behind another event";
}

TEST_F(Broadcast, AReaderThatStallsIsDroppedAtItsByteBoundAndTheOthersGetEverything) {
  const auto stalled = app_.subscribe();
  const auto live = app_.subscribe();
  std::size_t received = 0;
  // Each event is about 1 MiB. live is drained after every broadcast, so it holds at most one,
  // while stalled keeps growing until its byte bound closes it and broadcast removes it.
  for (int i = 0; i < 20; ++i) {
    broadcast(make_event("session_tick", {{"n", i}, {"body", std::string(1 << 20, 'x')}}));
    received += drain(*live).size();
  }
  EXPECT_EQ(received, 20u);
  EXPECT_TRUE(stalled->closed());
  EXPECT_EQ(app_.event_subscribers, (std::vector<std::shared_ptr<SubscriberQueue>>{live}));
}

TEST(SubscriberQueue, NextWaitsForAPutOrTimesOut) {
  asio::io_context io;
  async::ManualClock clock;
  SubscriberQueue queue;
  std::vector<std::string> got;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          // Each call to next starts its own 20 s wait.
          auto ev = co_await queue.next(clock, 20s);
          if (!ev) break;
          got.push_back((*ev)->event["type"]);
        }
        finished = true;
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(clock.sleepers(), 1u) << "waiting";
  queue.put(share_event(make_event("a", Json::object())));
  queue.put(share_event(make_event("b", Json::object())));
  io.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(finished);
  // 19 s after the last event is not enough; the further 1 s completes a full 20 s wait. next then
  // yields empty and the loop ends while the queue stays open, so a timeout is not a close.
  clock.advance(19s);
  io.poll();
  EXPECT_FALSE(finished) << "the wait starts again after every event";
  clock.advance(1s);
  io.poll();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queue.closed());
}

TEST(SubscriberQueue, CloseWakesAWaitingNext) {
  asio::io_context io;
  async::ManualClock clock;
  SubscriberQueue queue;
  // The outer optional records that next returned at all; the inner one is next's own result,
  // which is empty when the queue closes.
  std::optional<std::optional<QueuedEventPtr>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await queue.next(clock, 20s); },
      asio::detached);
  io.poll();
  ASSERT_FALSE(result);
  queue.close();
  io.poll();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(queue.closed());
}

// Only identity matters to ensure_mt5, so the test clients are opaque handles.
std::shared_ptr<mt5::MT5Client> fake_client() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<mt5::MT5Client>(owner, reinterpret_cast<mt5::MT5Client*>(owner.get()));
}

TEST(EnsureMt5, MakesTheClientOnceAndAgainAfterItIsDropped) {
  AppState app;
  int made = 0;
  // ensure_mt5 calls the factory only while app.mt5 is null and caches the result there, so
  // clearing app.mt5 makes the next call build a new client.
  app.mt5_factory = [&] {
    ++made;
    return fake_client();
  };
  const auto first = app.ensure_mt5();
  EXPECT_EQ(app.ensure_mt5(), first);
  EXPECT_EQ(app.mt5, first);
  EXPECT_EQ(made, 1);
  app.mt5 = nullptr;
  const auto second = app.ensure_mt5();
  EXPECT_NE(second, first);
  EXPECT_EQ(made, 2);
}

TEST(EnsureMt5, FailsEveryTimeAndLeavesTheClientNull) {
  AppState app;
  // With no factory set, every call throws the same Refusal and leaves mt5 null; the second pass
  // shows a failure is not remembered.
  for (int i = 0; i < 2; ++i) {
    try {
      app.ensure_mt5();
      ADD_FAILURE() << "no factory, yet a client";
    } catch (const Refusal& e) {
      EXPECT_STREQ(e.what(),
                   "MetaTrader 5 terminal interface unavailable. Install MetaTrader 5 and its "
                   "client package on Windows.");
    }
    EXPECT_EQ(app.mt5, nullptr);
  }

  int calls = 0;
  // A throwing factory is called again on every ensure_mt5, so calls reaches 2. Its exception
  // comes out as the same std::runtime_error rather than a Refusal, and mt5 stays null.
  app.mt5_factory = [&]() -> std::shared_ptr<mt5::MT5Client> {
    ++calls;
    throw std::runtime_error("terminal package missing");
  };
  for (int i = 0; i < 2; ++i) {
    try {
      app.ensure_mt5();
      ADD_FAILURE() << "factory failed, yet a client";
    } catch (const Refusal&) {
      ADD_FAILURE() << "the factory's failure must pass unchanged";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "terminal package missing");
    }
    EXPECT_EQ(app.mt5, nullptr);
  }
  EXPECT_EQ(calls, 2);
}

TEST(NotifyApprovalsChanged, StaysSetWithoutAWaiter) {
  asio::io_context io;
  AppState app;
  // The flag is set even though nothing is waiting; a later wait returns at once and does not
  // clear it.
  app.notify_approvals_changed();
  EXPECT_TRUE(app.approval_changed.is_set());
  bool returned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await app.approval_changed.wait();
        returned = true;
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(app.approval_changed.is_set()) << "until someone clears it";
}

TEST(AppStateDefaults, TheSingletonStartsEmpty) {
  // These checks read the global state instance; activity_writer is the one member set by default.
  EXPECT_EQ(state.db, nullptr);
  EXPECT_EQ(state.memory, nullptr);
  EXPECT_EQ(state.mt5, nullptr);
  EXPECT_EQ(state.trading_worker, nullptr);
  EXPECT_TRUE(state.event_subscribers.empty());
  EXPECT_TRUE(state.pending_run_states.empty());
  EXPECT_EQ(state.secrets.auth_token, "");
  EXPECT_FALSE(state.approval_changed.is_set());
  EXPECT_TRUE(state.activity_writer) << "broadcast stores through the database by default";
}

}  // namespace
}  // namespace selvarin
