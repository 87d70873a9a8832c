// A function call from the model: the first byte picks one of the agent's
// tools, the rest is the call's arguments text. The arguments go through the
// runtime's check exactly as a turn sends them; checked arguments then run the
// tool's body against a world of its own (the simulated terminal on a manual
// clock, a temporary database, the risk gate, the calendar on a local feed, a
// session worker whose turns end at once). The check never throws: every
// failure goes back to the model as an invalid-arguments answer. A body may
// throw (the runner turns that into the call's output), but must not crash.
// The two page readers' bodies are left out: their address is the model's to
// choose, and their decoding has its own target (page_text).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "engine/analysis/calendar.hpp"
#include "engine/desk/floor.hpp"
#include "engine/loop/worker.hpp"
#include "engine/mt5/client.hpp"
#include "engine/research/page_browser.hpp"
#include "engine/research/page_fetcher.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "engine/tools/tools.hpp"
#include "fuzz/scratch_dir.hpp"
#include "platform/agents/tool_arguments.hpp"
#include "platform/agents/wire.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/log/log.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/terminal/simulated_terminal.hpp"
#include "tests/fakes/calendar/fake_feed_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace selvarin;
using Json = nlohmann::ordered_json;

// 2023-11-14 12:00:00 UTC, a Tuesday: forex is open.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

struct World {
  asio::io_context ioc;
  async::ManualClock clock{kNoon};
  fs::path dir;
  testing::FakeCalendarFeed feed{ioc};
  risk::RiskGate gate{clock};
  std::shared_ptr<terminal::SimulatedTerminal> sim;
  std::shared_ptr<mt5::LiveMT5Client> client;
  std::unique_ptr<analysis::FundamentalCalendar> calendar;
  AppState st;
  std::unique_ptr<loop::TradingSessionWorker> worker;
  tools::ToolEnv env;
  tools::ToolLists lists;

  World() {
    dir = fuzzing::scratch_dir();
    std::string date = pyfmt::isoformat(kNoon + std::chrono::hours{48 - 5});
    date.replace(date.size() - 6, 6, "-05:00");
    feed.set_week({200,
                   {},
                   Json::array({{{"title", "Bank Holiday"},
                                 {"country", "JPY"},
                                 {"date", date},
                                 {"impact", "Low"},
                                 {"forecast", ""},
                                 {"previous", ""}}})
                       .dump()});
    sim = std::make_shared<terminal::SimulatedTerminal>(clock);
    client = std::make_shared<mt5::LiveMT5Client>(sim);
    client->connect(1001, "demo-pass", "Selvarin-Demo");

    analysis::FundamentalCalendar::Options copts;
    copts.clock = &clock;
    copts.feed_origin = feed.origin();
    copts.cache_path = dir / "calendar_cache.json";
    calendar = std::make_unique<analysis::FundamentalCalendar>(std::move(copts));

    st.settings.allowed_symbols = {"EURUSD", "GBPJPY", "BTCUSD"};
    st.mt5 = client;
    st.risk = &gate;
    st.desk = std::make_shared<desk::TurnTrace>();
    st.db = std::make_shared<Database>(dir / "selvarin.db", clock);
    st.db->connect();
    worker = std::make_unique<loop::TradingSessionWorker>(
        st, clock,
        [](std::string, std::string, std::shared_ptr<desk::TurnTrace>)
            -> asio::awaitable<loop::TurnReply> { co_return loop::TurnReply{}; });
    st.trading_worker = worker.get();

    env.calendar = calendar.get();
    env.clock = &clock;
    env.fetcher = std::make_shared<research::PageFetcher>();
    env.browser = std::make_shared<research::PageBrowser>();
    env.session_worker = [this]() -> loop::TradingSessionWorker& { return *worker; };
    lists = tools::make_tool_lists(env);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

asio::awaitable<std::string> run_body(const agents::FunctionTool& tool, agents::RunContext& ctx,
                                      const Json& args) {
  try {
    co_return co_await tool.invoke(ctx, args);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1", 1);
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("SELVARIN_OPENAI_API_KEY");
  log::set_stdout_capture([](std::string_view) {});
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const agents::FunctionTool& tool = w.lists.all[data[0] % w.lists.all.size()];
  const std::string_view arguments(reinterpret_cast<const char*>(data) + 1, size - 1);
  const agents::CheckedArguments checked = agents::check_arguments(tool, arguments);
  if (!checked.args) {
    if (checked.error.empty()) std::abort();
    return 0;
  }
  if (tool.name == "fetch_url_text" || tool.name == "browse_with_headless_browser" || !tool.invoke)
    return 0;
  agents::RunContext ctx = tools::run_context(w.st, w.st.desk);
  const std::string output = async::run_until_done(w.ioc, run_body(tool, ctx, *checked.args));
  agents::cut_tool_output(output);
  // A session the call started stops again, so that every input starts alike.
  if (w.worker->running()) async::run_until_done(w.ioc, w.worker->stop("fuzz"));
  w.ioc.restart();
  while (w.ioc.poll() != 0) {
  }
  return 0;
}
