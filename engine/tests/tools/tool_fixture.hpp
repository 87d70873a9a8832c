// A shared-state world for calling the agent's tools the way the runtime does:
// a simulated terminal behind the live client, a calendar on a local fake feed,
// a temporary database, the risk gate, a desk (the trace of the one run every
// call belongs to) and one event subscriber.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "engine/analysis/calendar.hpp"
#include "engine/desk/floor.hpp"
#include "engine/mt5/client.hpp"
#include "engine/research/page_browser.hpp"
#include "engine/research/page_fetcher.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "engine/tools/tools.hpp"
#include "platform/agents/tool_arguments.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/terminal/simulated_terminal.hpp"
#include "tests/fakes/calendar/fake_feed_server.hpp"

namespace selvarin::tools::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// 2023-11-14 12:00:00 UTC, a Tuesday: forex is open.
inline const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

// A worker view whose running state is a plain flag. It reports the session id "s1" only while
// running, and an empty status object.
class FakeWorker : public SessionWorkerView {
 public:
  bool is_running = false;
  bool running() const override { return is_running; }
  std::string session_id() const override { return is_running ? "s1" : ""; }
  nlohmann::ordered_json status() const override { return nlohmann::ordered_json::object(); }
};

class ToolWorld : public ::testing::Test {
 protected:
  // Members are built in declaration order: ioc and clock before feed(ioc) and gate(clock).
  ToolWorld() : clock(kNoon), feed(ioc), gate(clock) {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/selvarin-tools-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // One low-impact event two days on: the calendar is up and nothing blocks.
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

    terminal::SimulatedTerminalOptions topts;
    // Calls are recorded so tests can inspect them. The login's calls are cleared right after
    // connecting, so tests see only their own.
    topts.record_calls = true;
    sim = std::make_shared<terminal::SimulatedTerminal>(clock, topts);
    client = std::make_shared<mt5::LiveMT5Client>(sim);
    EXPECT_EQ(client->connect(1001, "demo-pass", "Selvarin-Demo")["ok"], true);
    sim->clear_calls();

    analysis::FundamentalCalendar::Options copts;
    copts.clock = &clock;
    copts.feed_origin = feed.origin();
    // The calendar cache sits in the temporary directory and goes with it.
    copts.cache_path = dir / "calendar_cache.json";
    calendar = std::make_unique<analysis::FundamentalCalendar>(std::move(copts));

    st.settings.allowed_symbols = {"EURUSD", "GBPJPY", "BTCUSD"};
    st.mt5 = client;
    st.risk = &gate;
    // call_text runs every call against this same desk, so the marks a test makes are the run's
    // own.
    st.desk = std::make_shared<desk::TurnTrace>();
    st.db = std::make_shared<Database>(dir / "selvarin.db", clock);
    st.db->connect();
    // The queue holds only events broadcast after this subscription.
    events = st.subscribe();

    env.calendar = calendar.get();
    env.clock = &clock;
    env.fetcher = std::make_shared<research::PageFetcher>();
    env.browser = std::make_shared<research::PageBrowser>();
    // The lists take env as it stands here. Later changes need the lists to be made again.
    lists = make_tool_lists(env);
  }
  ~ToolWorld() override {
    // The database is released before its directory is removed.
    st.db.reset();
    fs::remove_all(dir);
  }

  // A linear search over the built tools. An unknown name throws.
  const agents::FunctionTool& tool(std::string_view name) const {
    for (const auto& t : lists.all) {
      if (t.name == name) return t;
    }
    throw std::logic_error("no tool " + std::string(name));
  }

  // The tool's text through the runtime's argument check and body.
  std::string call_text(std::string_view name, const std::string& arguments = "{}",
                        const std::string& call_id = "call_1") {
    const agents::FunctionTool& t = tool(name);
    const agents::CheckedArguments checked = agents::check_arguments(t, arguments);
    // Arguments that fail the runtime's check throw with the checker's error instead of reaching
    // the tool.
    if (!checked.args) throw std::invalid_argument(checked.error);
    // One run throughout: the desk the test marks is the run's own trace.
    agents::RunContext ctx = run_context(st, st.desk).for_call(call_id);
    const Json args = *checked.args;
    return async::run_until_done(ioc, t.invoke(ctx, args));
  }
  Json call(std::string_view name, const std::string& arguments = "{}",
            const std::string& call_id = "call_1") {
    const std::string text = call_text(name, arguments, call_id);
    // The tool's text must parse as JSON, or the call throws with the text attached.
    auto parsed = pyfmt::parse_json_bounded<Json>(text);
    if (!parsed) throw std::runtime_error("not JSON: " + text);
    return *parsed;
  }

  // The types of the events broadcast since the last look.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    while (events->size() > 0) {
      // Takes each queued event with a zero wait. An empty result ends the loop.
      auto e = async::run_until_done(ioc, events->next(clock, std::chrono::seconds{0}));
      if (!e) break;
      out.push_back((*e)->event["type"]);
      // last_events is never cleared here, so indices count from the first event kept since the
      // last clear.
      last_events.push_back((*e)->event);
    }
    return out;
  }

  double m1_close(const std::string& symbol = "EURUSD") {
    // Reads the last two M1 bars and returns the close of the later one.
    const double close = client->copy_rates(symbol, "M1", 2).back().close;
    // Clears the recorded calls so this read does not show up in later call checks.
    sim->clear_calls();
    return close;
  }

  std::vector<std::string> terminal_functions() const {
    std::vector<std::string> out;
    for (const auto& c : sim->calls()) out.push_back(c.function);
    return out;
  }

  // Declared first, so it exists before the feed that is given it and outlives the members that
  // use it.
  asio::io_context ioc;
  async::ManualClock clock;
  fs::path dir;
  selvarin::testing::FakeCalendarFeed feed;
  risk::RiskGate gate;
  std::shared_ptr<terminal::SimulatedTerminal> sim;
  std::shared_ptr<mt5::LiveMT5Client> client;
  std::unique_ptr<analysis::FundamentalCalendar> calendar;
  AppState st;
  std::shared_ptr<SubscriberQueue> events;
  // Every event read by event_types, in order, until a test clears it.
  std::vector<Json> last_events;
  ToolEnv env;
  ToolLists lists;
};

}  // namespace selvarin::tools::testing
