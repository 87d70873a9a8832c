// map_stream_event per event, for the events a turn produces most: a tool
// call with arguments and its JSON result.
#include <benchmark/benchmark.h>

#include "engine/agent/activity.hpp"

namespace {

using selvarin::agent::Json;
using namespace selvarin;

// The arguments sit in the raw item as a JSON-encoded string inside the JSON, so the timing covers
// whatever the mapping does with that nested string.
agents::RunItemEvent call_event() {
  agents::RunItem item;
  item.type = agents::RunItemType::tool_call;
  item.tool_name = "place_market_order";
  item.raw_item = Json::parse(
      R"({"type":"function_call","call_id":"call_1","name":"place_market_order",)"
      R"("arguments":"{\"symbol\":\"EURUSD\",\"side\":\"buy\",\"volume\":0.1,\"sl\":1.0812,\"tp\":1.0950}"})");
  return {"tool_called", item};
}

// The output text appears twice: in item.output and in the raw item's "output" field.
agents::RunItemEvent output_event() {
  agents::RunItem item;
  item.type = agents::RunItemType::tool_call_output;
  item.tool_name = "get_account_snapshot";
  item.output =
      R"({"ok": true, "login": 5001234, "balance": 10000.0, "equity": 10234.5, "margin": 120.0,)"
      R"( "free_margin": 10114.5, "leverage": 100, "currency": "USD", "server": "Demo"})";
  item.raw_item =
      Json{{"type", "function_call_output"}, {"call_id", "call_2"}, {"output", item.output}};
  return {"tool_output", item};
}

// The event is built once, outside the loop, so only map_stream_event is timed. DoNotOptimize
// keeps its result from being discarded.
void BM_MapStreamEventToolCall(benchmark::State& st) {
  const agents::StreamEvent event = call_event();
  for (auto _ : st) benchmark::DoNotOptimize(agent::map_stream_event(event));
}
BENCHMARK(BM_MapStreamEventToolCall);

void BM_MapStreamEventToolOutput(benchmark::State& st) {
  const agents::StreamEvent event = output_event();
  for (auto _ : st) benchmark::DoNotOptimize(agent::map_stream_event(event));
}
BENCHMARK(BM_MapStreamEventToolOutput);

// A default-constructed item with no tool name or payload, for comparison with the two tool
// events.
void BM_MapStreamEventReasoning(benchmark::State& st) {
  const agents::StreamEvent event = agents::RunItemEvent{"reasoning_item_created", {}};
  for (auto _ : st) benchmark::DoNotOptimize(agent::map_stream_event(event));
}
BENCHMARK(BM_MapStreamEventReasoning);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
