// Building the team, as every chat turn, restored run and decided trade call
// does: the orchestrator with every tool and the four specialists.
#include <benchmark/benchmark.h>

#include "engine/team/orchestrator.hpp"

namespace {

void BM_BuildOrchestrator(benchmark::State& state) {
  for (auto _ : state) {
    auto team = selvarin::team::build_orchestrator("gpt-4.1");
    benchmark::DoNotOptimize(team);
  }
}
BENCHMARK(BM_BuildOrchestrator)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
