// Reading the stored settings document: what start-up and every settings route pay.
#include <benchmark/benchmark.h>

#include "engine/core/settings.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::string defaults_document() {
  // The document a default-constructed AppSettings dumps to.
  return selvarin::dump_settings(selvarin::AppSettings{});
}

// A settled user's document: a dozen markets, a few overrides and own strategies.
std::string busy_document() {
  selvarin::AppSettings s;
  s.onboarded = true;
  s.allowed_symbols = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCAD", "USDCHF",
                       "NZDUSD", "EURJPY", "GBPJPY", "XAUUSD", "US30",   "BTCUSD"};
  // Four of the twelve symbols get the same override, 0.25 and "M15".
  for (const char* sym : {"XAUUSD", "US30", "BTCUSD", "GBPJPY"})
    s.symbol_overrides[sym] = selvarin::SymbolOverride{0.25, "M15"};
  s.risk.max_spread_points = 40;
  s.mt5_login = 51234567;
  s.mt5_server = "Broker-Live";
  s.mt5_path = "C:\\Program Files\\MetaTrader 5\\terminal64.exe";
  s.openai_model = "gpt-4.1-mini";
  for (int i = 0; i < 4; ++i) {
    const std::string id = "custom_" + std::to_string(i);
    // Filler strings of 200 and 1,200 characters, so four strategies add about 5,600 characters of
    // text.
    s.custom_strategies.push_back({id, "Strategy " + std::to_string(i), std::string(200, 'd'),
                                   std::string(1200, 'r'), false});
  }
  // Points at one of the strategies added above.
  s.active_strategy_id = "custom_1";
  return selvarin::dump_settings(s);
}

void parse_and_validate(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Times the parse and the validation together. SetBytesProcessed below turns this into a
    // throughput figure over the document's length.
    auto settings = selvarin::AppSettings::from_json(Json::parse(text));
    benchmark::DoNotOptimize(settings);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LoadDefaults(benchmark::State& state) {
  parse_and_validate(state, defaults_document());
}
void BM_LoadBusy(benchmark::State& state) {
  parse_and_validate(state, busy_document());
}

void BM_ValidateOnlyBusy(benchmark::State& state) {
  // Parsed once, before the loop, so only `from_json` is timed.
  const Json doc = Json::parse(busy_document());
  for (auto _ : state) {
    auto settings = selvarin::AppSettings::from_json(doc);
    benchmark::DoNotOptimize(settings);
  }
}

void BM_DumpBusy(benchmark::State& state) {
  // The settings are built once by a round trip through parse and `from_json`, so only the dump is
  // timed.
  const auto settings = selvarin::AppSettings::from_json(Json::parse(busy_document()));
  for (auto _ : state) {
    auto text = selvarin::dump_settings(settings);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_LoadDefaults);
BENCHMARK(BM_LoadBusy);
BENCHMARK(BM_ValidateOnlyBusy);
BENCHMARK(BM_DumpBusy);

}  // namespace

BENCHMARK_MAIN();
