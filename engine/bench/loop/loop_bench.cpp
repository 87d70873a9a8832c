// The worker's own cost per tick, the agent turn being a fake that answers at
// once: prompt, events, tick record, journal row and runtime-state write on real
// SQLite, and the sleep on a manual clock. The second figure runs 1,000 ticks and
// reports the growth of the resident set across them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "engine/loop/worker.hpp"
#include "engine/mt5/client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace selvarin;
using namespace std::chrono_literals;

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Rig {
  fs::path dir = fs::temp_directory_path() / ("selvarin-loop-bench-" + std::to_string(getpid()));
  asio::io_context io;
  async::ManualClock clock;
  risk::RiskGate gate{clock};
  AppState app;
  std::unique_ptr<loop::TradingSessionWorker> worker;
  std::int64_t turns = 0;

  Rig() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    app.db = std::make_shared<Database>(dir / "selvarin.db", clock);
    app.db->connect();
    app.risk = &gate;
    app.settings.allowed_symbols = {"EURUSD", "XAUUSD"};
    mt5::install_mt5_factory(app, dir, clock);
    app.ensure_mt5()->connect(7001, "demo-password", "Selvarin-Demo");
    worker = std::make_unique<loop::TradingSessionWorker>(
        app, clock,
        [this](std::string, std::string,
               std::shared_ptr<desk::TurnTrace>) -> asio::awaitable<loop::TurnReply> {
          ++turns;
          loop::TurnReply r;
          r.output = "Checked EURUSD and XAUUSD; no setup worth the risk this tick.";
          r.result = loop::Json{{"ok", true}, {"output", r.output}};
          co_return r;
        });
    app.trading_worker = worker.get();
    async::run_until_done(io, worker->start("Trade carefully"));
    settle();
  }
  ~Rig() {
    async::run_until_done(io, worker->stop());
    settle();
    mt5::set_terminal(nullptr);
    app.trading_worker = nullptr;
    app.db->close();
    fs::remove_all(dir);
  }
  void settle() {
    for (;;) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  // One interval passes: exactly one tick.
  void tick() {
    clock.advance(std::chrono::seconds(worker->configured_interval()));
    settle();
  }
};

void BM_WorkerCostPerTick(benchmark::State& st) {
  Rig rig;
  for (auto _ : st) rig.tick();
  st.counters["ticks"] = static_cast<double>(rig.turns);
}
BENCHMARK(BM_WorkerCostPerTick)->Unit(benchmark::kMicrosecond);

void BM_ThousandTicksMemory(benchmark::State& st) {
  for (auto _ : st) {
    Rig rig;
    for (int i = 0; i < 100; ++i) rig.tick();  // warm up caches and the database
    const long before = rss_kib();
    for (int i = 0; i < 1000; ++i) rig.tick();
    st.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - before);
  }
}
BENCHMARK(BM_ThousandTicksMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
