// What building the tool lists costs, and what a tool call costs the engine's
// one event loop: a market tool through the runtime's argument check and body
// on the simulated terminal, the calculator, the page cleaning (linear in the
// page, hostile pages included) and a whole headless-browser page read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "engine/mt5/client.hpp"
#include "engine/research/page_browser.hpp"
#include "engine/research/page_text.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "engine/tools/calculator.hpp"
#include "engine/tools/tools.hpp"
#include "platform/agents/tool_arguments.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/terminal/simulated_terminal.hpp"
#include "tests/fakes/web/fake_web_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace selvarin;
using Json = nlohmann::ordered_json;

const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

// Exact name match over the full list; an unknown name aborts the process, so a renamed tool halts
// the benchmark instead of timing something else.
const agents::FunctionTool& find(const tools::ToolLists& lists, std::string_view name) {
  for (const auto& t : lists.all) {
    if (t.name == name) return t;
  }
  std::abort();
}

void BM_AccountSnapshotThroughTheToolInterface(benchmark::State& bench) {
  asio::io_context ioc;
  async::ManualClock clock(kNoon);
  auto sim = std::make_shared<terminal::SimulatedTerminal>(clock);
  auto client = std::make_shared<mt5::LiveMT5Client>(sim);
  client->connect(1001, "demo-pass", "Selvarin-Demo");
  AppState st;
  st.mt5 = client;
  tools::ToolEnv env;
  env.clock = &clock;
  // The client reaches the tool only through st, wrapped in the RunContext below; env supplies
  // just the clock.
  const tools::ToolLists lists = tools::make_tool_lists(env);
  const agents::FunctionTool& tool = find(lists, "get_account_snapshot");
  agents::RunContext ctx = agents::RunContext::of(st);
  for (auto _ : bench) {
    // Each iteration times the argument check of the empty object and the tool body, run to
    // completion on ioc.
    const agents::CheckedArguments checked = agents::check_arguments(tool, "{}");
    std::string out = async::run_until_done(ioc, tool.invoke(ctx, *checked.args));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AccountSnapshotThroughTheToolInterface);

// The engine builds its lists once at load; tests and the fuzz target build
// theirs from their own services.
void BM_BuildToolLists(benchmark::State& bench) {
  // A default ToolEnv with no services set.
  const tools::ToolEnv env;
  for (auto _ : bench) {
    tools::ToolLists lists = tools::make_tool_lists(env);
    benchmark::DoNotOptimize(lists);
  }
}
BENCHMARK(BM_BuildToolLists)->Unit(benchmark::kMicrosecond);

// Ten binary operators (+ * - / + % - ** + *) and one parenthesised group over integers and
// decimals.
const char* kTenOperators = "(1.5 + 2) * 3 - 4 / 2 + 7 % 3 - 2 ** 3 + 10 * 0.5";

void BM_CalculatorTenOperators(benchmark::State& bench) {
  for (auto _ : bench) {
    tools::CalcResult r = tools::calculate(kTenOperators);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CalculatorTenOperators);

// The same expression passed as the tool's JSON arguments, so the gap to the bare calculator is
// the argument check and the invocation.
void BM_CalculatorToolTenOperators(benchmark::State& bench) {
  asio::io_context ioc;
  AppState st;
  const tools::ToolLists lists = tools::make_tool_lists(tools::ToolEnv{});
  const agents::FunctionTool& tool = find(lists, "run_math_calculation");
  agents::RunContext ctx = agents::RunContext::of(st);
  const std::string args = Json{{"expression", kTenOperators}}.dump();
  for (auto _ : bench) {
    const agents::CheckedArguments checked = agents::check_arguments(tool, args);
    std::string out = async::run_until_done(ioc, tool.invoke(ctx, *checked.args));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CalculatorToolTenOperators);

// A page of ordinary markup of about `bytes`.
std::string ordinary_page(std::size_t bytes) {
  // Each block holds an entity, inline tags, a script with a quoted tag inside, a style rule, a
  // link and a run of spaces.
  const std::string block =
      "<div class=\"row\"><p>EUR/USD &amp; rates <b>1.0850</b></p>\n"
      "<script>var x = '<b>' + 1;\n</script><style>p { color: red }</style>"
      "<a href=\"/x\">Next   page</a></div>\n";
  std::string page = "<html><body>";
  while (page.size() < bytes) page += block;
  return page + "</body></html>";
}

void BM_CleanOrdinaryPage(benchmark::State& bench) {
  // range(0) is in MiB: shifting left by 20 multiplies by 1048576, so Arg(5) builds a page of
  // about 5 MiB.
  const std::string page = ordinary_page(static_cast<std::size_t>(bench.range(0)) << 20);
  for (auto _ : bench) {
    std::string text = research::clean_page_text(page);
    benchmark::DoNotOptimize(text);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * page.size()));
}
BENCHMARK(BM_CleanOrdinaryPage)->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_CleanUnclosedScripts(benchmark::State& bench) {
  std::string page;
  // range(0) copies of a never-closed script tag, nine bytes each: 580000 copies make 5220000
  // bytes.
  for (std::int64_t i = 0; i < bench.range(0); ++i) page += "<script>x";
  for (auto _ : bench) {
    std::string text = research::clean_page_text(page);
    benchmark::DoNotOptimize(text);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * page.size()));
}
BENCHMARK(BM_CleanUnclosedScripts)
    ->Arg(25'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(580'000)  // about 5 MiB
    ->Unit(benchmark::kMillisecond);

void BM_BrowsePageNoWait(benchmark::State& bench) {
  research::PageBrowserOptions options;
  // The default options name the browser binary; when it is absent the run is marked with an error
  // and nothing is timed.
  if (!std::filesystem::exists(options.chromium)) {
    bench.SkipWithError("no Chromium here");
    return;
  }
  asio::io_context ioc;
  testing::FakeWebServer site(ioc);
  site.set_page("/", {200, {{"Content-Type", "text/html"}}, "<title>t</title><body>Hello</body>"});
  // The address filter passes loopback addresses and refuses all others.
  options.allow = [](const asio::ip::address& a) { return a.is_loopback(); };
  research::PageBrowser browser(options);
  for (auto _ : bench) {
    // A reply whose ok field is not true marks the run as failed, with the reply as the message.
    Json out = async::run_until_done(ioc, browser.browse_page(site.url("/"), 12000, 0));
    if (out["ok"] != true) bench.SkipWithError(out.dump().c_str());
    benchmark::DoNotOptimize(out);
  }
}
// Capped at five iterations, each a whole headless page load.
BENCHMARK(BM_BrowsePageNoWait)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
