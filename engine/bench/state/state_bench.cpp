// Fan-out of the event bus: one producer broadcasting agent activity to N open
// feeds, each drained by its own consumer coroutine as the WebSocket writer does.
// Items processed = frames delivered to subscribers.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/state/state.hpp"

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

Json activity_payload(std::int64_t i) {
  return Json{{"type", "tool"},
              {"kind", "market"},
              {"label", "Reading EURUSD H1"},
              {"detail", "200 bars"},
              {"body", ""},
              {"status", "done"},
              {"tool", "get_rates"},
              {"arguments", Json{{"symbol", "EURUSD"}, {"count", i}}}};
}

// range(0): subscribers; range(1): broadcasts between two yields to the consumers
// (1 = the consumers run after every event).
void BM_BroadcastFanOut(benchmark::State& st) {
  const auto subscribers = static_cast<int>(st.range(0));
  const auto batch = st.range(1);
  asio::io_context io;
  selvarin::AppState app;
  std::int64_t delivered = 0;
  std::int64_t broadcasts = 0;

  for (int i = 0; i < subscribers; ++i) {
    auto queue = app.subscribe();
    asio::co_spawn(
        io,
        [queue, &delivered]() -> asio::awaitable<void> {
          auto& clock = selvarin::async::system_clock();
          for (;;) {
            auto ev = co_await queue->next(clock, 20s);
            if (!ev) break;
            benchmark::DoNotOptimize((*ev)->text.data());
            ++delivered;
          }
        },
        asio::detached);
  }
  io.poll();

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (auto _ : st) {
          co_await app.broadcast(
              selvarin::make_event("agent_activity", activity_payload(broadcasts)));
          if (++broadcasts % batch == 0) co_await asio::post(ex, asio::use_awaitable);
        }
        // Let the consumers take what is left, then end them.
        while (delivered < broadcasts * subscribers) co_await asio::post(ex, asio::use_awaitable);
        for (auto& q : app.event_subscribers) q->close();
      },
      asio::detached);
  io.run();

  if (delivered != broadcasts * subscribers) st.SkipWithError("frames lost");
  st.SetItemsProcessed(delivered);
  st.counters["events/s"] =
      benchmark::Counter(static_cast<double>(broadcasts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BroadcastFanOut)->Args({100, 1})->Args({100, 100})->Args({1, 1})->UseRealTime();

// The put alone: one shared event on 100 queues, no consumers (queues emptied
// outside the timing).
void BM_PutOnHundredQueues(benchmark::State& st) {
  std::vector<std::shared_ptr<selvarin::SubscriberQueue>> queues;
  for (int i = 0; i < 100; ++i) queues.push_back(std::make_shared<selvarin::SubscriberQueue>());
  const auto ev =
      selvarin::share_event(selvarin::make_event("agent_activity", activity_payload(1)));
  std::int64_t n = 0;
  for (auto _ : st) {
    for (auto& q : queues) benchmark::DoNotOptimize(q->put(ev));
    if (++n % 5000 == 0) {
      st.PauseTiming();
      for (auto& q : queues) {
        q = std::make_shared<selvarin::SubscriberQueue>();
      }
      st.ResumeTiming();
    }
  }
  st.SetItemsProcessed(n * 100);
}
BENCHMARK(BM_PutOnHundredQueues);

}  // namespace

BENCHMARK_MAIN();
