#include <benchmark/benchmark.h>

#include <bit>
#include <random>

#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace {

using selvarin::pyfmt::Json;

std::vector<double> sample_doubles() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> price(0.5, 2000.0);
  std::vector<double> xs;
  for (int i = 0; i < 1024; ++i) {
    // Mostly prices and money amounts, with some arbitrary bit patterns.
    xs.push_back(i % 4 == 3 ? std::bit_cast<double>(rng()) : price(rng));
  }
  return xs;
}

// About 1 KB of dumps output, shaped like a journal row: nested objects, a list
// of positions, prices, a non-ASCII comment.
Json sample_document() {
  Json positions = Json::array();
  for (int i = 0; i < 5; ++i) {
    positions.push_back({{"ticket", 100200300 + i},
                         {"symbol", i % 2 ? "EURUSD" : "XAUUSD"},
                         {"type", "buy"},
                         {"volume", 0.1 * (i + 1)},
                         {"price_open", 1.08523 + i * 0.0001},
                         {"sl", 1.08},
                         {"tp", 1.095},
                         {"profit", -12.34 + i}});
  }
  return {{"kind", "order"},
          {"ts", "2024-03-05T10:20:30.123456+00:00"},
          {"ok", true},
          {"comment", "Stop moved to break-even \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9"},
          {"account", {{"balance", 10000.0}, {"equity", 9987.66}, {"margin_free", 9500.5}}},
          {"positions", positions},
          {"note", nullptr}};
}

void BM_FloatRepr(benchmark::State& state) {
  const auto xs = sample_doubles();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(selvarin::pyfmt::float_repr(xs[i++ & 1023]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloatRepr);

void BM_Dumps1K(benchmark::State& state) {
  const Json doc = sample_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = selvarin::pyfmt::dumps(doc);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["doc_bytes"] = static_cast<double>(selvarin::pyfmt::dumps(doc).size());
}
BENCHMARK(BM_Dumps1K);

void BM_DumpsCompact1K(benchmark::State& state) {
  const Json doc = sample_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = selvarin::pyfmt::dumps_compact(doc);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpsCompact1K);

// For scale: nlohmann's own dump of the same document.
void BM_NlohmannDump1K(benchmark::State& state) {
  const Json doc = sample_document();
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc.dump(-1, ' ', true, Json::error_handler_t::replace));
  }
}
BENCHMARK(BM_NlohmannDump1K);

}  // namespace
// Outside JSON with one wide object (a feed event or a request body of many
// keys), parsed by the engine's parser and by nlohmann's own: the first stays
// linear in the number of keys, the second searches the keys so far on each.
std::string wide_object(std::int64_t keys) {
  std::string text = "{";
  for (std::int64_t i = 0; i < keys; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = wide_object(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(selvarin::pyfmt::parse_json_bounded(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideObject)->Arg(1'000)->Arg(60'000)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseWideObject(benchmark::State& state) {
  const std::string text = wide_object(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseWideObject)->Arg(1'000)->Arg(60'000)->Unit(benchmark::kMillisecond);

// The usual case: a document of about 1 KB with small objects.
void BM_Parse1K(benchmark::State& state) {
  const std::string text = sample_document().dump();
  for (auto _ : state) benchmark::DoNotOptimize(selvarin::pyfmt::parse_json_bounded(text));
}
BENCHMARK(BM_Parse1K);

void BM_NlohmannParse1K(benchmark::State& state) {
  const std::string text = sample_document().dump();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}
BENCHMARK(BM_NlohmannParse1K);

BENCHMARK_MAIN();
