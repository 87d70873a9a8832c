// What the database costs on the engine's loop: committed appends (each a real
// commit to the file on this disk, rated by wall time) and reading the settings
// row at start-up.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "engine/store/db.hpp"
#include "selvarin_test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A scratch database beside the build, on the same disk as a real data directory
// would be (tmpfs would flatter the commit rate).
class ScratchDb {
 public:
  ScratchDb() {
    std::random_device rd;
    dir_ = fs::path(SELVARIN_BINARY_DIR) / ("db-bench-" + std::to_string(rd()));
    fs::create_directories(dir_);
    db_ = std::make_unique<selvarin::Database>(dir_ / "selvarin.db");
    db_->connect();
  }
  ~ScratchDb() {
    db_->close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  selvarin::Database& db() { return *db_; }

 private:
  fs::path dir_;
  std::unique_ptr<selvarin::Database> db_;
};

// An order outcome as the trade tools journal it.
Json order_payload() {
  return {
      {"ok", true},
      {"blocked", false},
      {"reasons", Json::array()},
      {"warnings", {"Spread is wide"}},
      {"request",
       {{"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.1}, {"sl", 1.0712}, {"tp", 1.0855}}},
      {"result",
       {{"retcode", 10009},
        {"order", 123456789},
        {"price", 1.07654},
        {"comment", "Request executed"}}}};
}

// A tool step as the activity records carry it.
Json activity_payload() {
  return {{"type", "tool_call"},
          {"kind", "tool"},
          {"label", "Reading technical analysis"},
          {"detail", "EURUSD H1, 200 bars"},
          {"body", nullptr},
          {"status", "done"},
          {"tool", "get_technical_analysis"},
          {"arguments", {{"symbol", "EURUSD"}, {"timeframe", "H1"}, {"bars", 200}}}};
}

void BM_AddJournal(benchmark::State& state) {
  ScratchDb s;
  const Json payload = order_payload();
  for (auto _ : state) s.db().add_journal("order", payload, "EURUSD");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddJournal)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AddSessionActivity(benchmark::State& state) {
  ScratchDb s;
  const Json payload = activity_payload();
  const std::string session = "3f2c9a1e-5b7d-4c8e-9f01-23456789abcd";
  for (auto _ : state) s.db().add_session_activity(session, payload);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddSessionActivity)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Reading row 1, parsing it and validating it into AppSettings: the default
// document, and a settled user's with markets, overrides and own strategies.
void BM_LoadSettings(benchmark::State& state) {
  ScratchDb s;
  if (state.range(0) == 1) {
    selvarin::AppSettings busy;
    busy.onboarded = true;
    busy.allowed_symbols = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCAD", "USDCHF",
                            "NZDUSD", "EURJPY", "GBPJPY", "XAUUSD", "US30",   "BTCUSD"};
    for (const char* sym : {"XAUUSD", "US30", "BTCUSD", "GBPJPY"})
      busy.symbol_overrides[sym] = selvarin::SymbolOverride{0.25, "M15"};
    busy.mt5_login = 51234567;
    busy.mt5_server = "Broker-Live";
    for (int i = 0; i < 4; ++i) {
      busy.custom_strategies.push_back({"custom_" + std::to_string(i), "Strategy",
                                        std::string(200, 'd'), std::string(1200, 'r'), false});
    }
    s.db().save_settings(busy);
  }
  for (auto _ : state) {
    auto settings = s.db().load_settings();
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_LoadSettings)->Arg(0)->Arg(1)->ArgName("busy")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
