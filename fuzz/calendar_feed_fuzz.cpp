// The economic calendar's outside bytes: the week feed's body, and the cache
// file it keeps in the data directory. The first byte picks which one the rest
// is: even, the feed answers it (200, JSON); odd, it is the cache file and the
// feed answers 503, so the calendar falls back to it. Then every question the
// engine asks of the calendar: the blackout verdict before an order, the
// upcoming events and the agent's summary. None of them may throw; a feed or
// a file it cannot read is a verdict, not a failure.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "engine/analysis/calendar.hpp"
#include "fuzz/scratch_dir.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/calendar/fake_feed_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace selvarin;

// 2023-11-14 12:00:00 UTC, a Tuesday.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

fs::path data_dir() {
  return fuzzing::scratch_dir();
}

asio::awaitable<void> ask(analysis::FundamentalCalendar& calendar, std::uint8_t pick) {
  co_await calendar.check_blackout("EURUSD", 30);
  co_await calendar.check_blackout(pick & 2 ? "XAUUSD" : "US30", pick % 200);
  co_await calendar.upcoming(pick & 4 ? 168 : 0,
                             pick & 8 ? std::optional<std::string>("high") : std::nullopt);
  co_await calendar.upcoming(24, std::nullopt, "usd", "GBPJPY");
  co_await calendar.summary_for_context(24);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_stdout_capture([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  analysis::parse_python_float(rest);
  analysis::_parse_event_time(rest);

  asio::io_context io;
  async::ManualClock clock(kNoon);
  testing::FakeCalendarFeed feed(io);
  const fs::path cache = data_dir() / "calendar_cache.json";
  std::error_code ec;
  fs::remove(cache, ec);
  if (data[0] % 2 == 0) {
    feed.set_week({200, {{"Content-Type", "application/json"}}, rest});
  } else {
    feed.set_week({503, {}, "busy"});
    std::ofstream(cache, std::ios::binary)
        .write(rest.data(), static_cast<std::streamsize>(rest.size()));
  }
  analysis::FundamentalCalendar::Options options;
  options.clock = &clock;
  options.feed_origin = feed.origin();
  options.cache_path = cache;
  analysis::FundamentalCalendar calendar(std::move(options));
  async::run_until_done(io, ask(calendar, data[0]));
  return 0;
}
