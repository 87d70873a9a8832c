/*
 * Tests the fundamental calendar end to end against an in-process fake HTTP feed, a manually
 * driven clock and a cache file in a fresh temporary directory. Free-standing tests cover the
 * helpers for symbol-to-currency mapping, event-time parsing, impact normalisation and float
 * parsing. Fixture tests build a calendar with make(), drive its coroutines to completion through
 * run(), and then inspect both the JSON verdicts and the fake feed's request log. Each calendar a
 * test makes shares the fixture's io_context, clock, feed and cache path, so request counts add up
 * across calendars within one test. Time only moves when a test advances or sets the clock.
 */
#include "engine/analysis/calendar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "tests/fakes/calendar/fake_feed_server.hpp"
#include "tests/fakes/tls/test_certs.hpp"

namespace {

namespace an = selvarin::analysis;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using an::Json;
using an::TimePoint;
using selvarin::async::ManualClock;
using selvarin::testing::FakeCalendarFeed;
using selvarin::testing::FeedReply;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Monday 2025-03-03 12:00:00 UTC.
const TimePoint kStart{seconds{1741003200}};

template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> aw) {
  // Lets synchronous test bodies call the calendar's coroutines by running the awaitable on the
  // shared io_context until it yields its value.
  return selvarin::async::run_until_done(ioc, std::move(aw));
}

// A feed item as the feed writes it: New York time with its offset.
Json feed_item(const std::string& title, const std::string& country, const std::string& impact,
               TimePoint t) {
  // isoformat of the instant shifted back five hours gives New York wall-clock text ending in the
  // UTC suffix, and the replace swaps those last six characters for -05:00, so the text still
  // names t; kStart plus 24 hours becomes 2025-03-04T07:00:00-05:00.
  std::string date = selvarin::pyfmt::isoformat(t - hours{5});
  date.replace(date.size() - 6, 6, "-05:00");
  // forecast is a fixed string and previous is null, so a test that compares a whole normalised
  // event knows both values in advance.
  return {{"title", title},   {"country", country}, {"date", date},
          {"impact", impact}, {"forecast", "1.2%"}, {"previous", nullptr}};
}

// Wraps a JSON payload as an HTTP 200 reply with no extra headers, the usual answer of the week
// endpoint.
FeedReply week(const Json& items) {
  return FeedReply{200, {}, items.dump()};
}

// Collects each element's title in list order, which is how tests compare orderings; each element
// must carry a string title.
std::vector<std::string> titles(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["title"]);
  return out;
}

class CalendarTest : public ::testing::Test {
 protected:
  // ioc_ is declared before feed_, so the io_context exists when the fake feed binds to it, and
  // one run loop then serves both the calendar client and the feed's server side.
  CalendarTest() : clock_(kStart), feed_(ioc_) {
    // mkdtemp fills in the X's in place, so the template must be a writable array rather than a
    // literal; the returned text is copied into dir_ before tmpl goes out of scope.
    char tmpl[] = "/tmp/selvarin-calendar-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // Removing the whole directory takes any cache file with it, so no test sees another test's
  // cache.
  ~CalendarTest() override { fs::remove_all(dir_); }

  // An empty origin selects the fixture's fake feed. Every calendar gets the same cache path, so a
  // later make() loads whatever an earlier calendar wrote there.
  std::unique_ptr<an::FundamentalCalendar> make(const std::string& origin = {}) {
    an::FundamentalCalendar::Options o;
    o.clock = &clock_;
    o.feed_origin = origin.empty() ? feed_.origin() : origin;
    o.cache_path = dir_ / "calendar_cache.json";
    return std::make_unique<an::FundamentalCalendar>(std::move(o));
  }
  Json blackout(an::FundamentalCalendar& cal, const std::string& symbol, int window = 30) {
    // Blocks until the verdict is ready; a window of 30 is used unless the test passes another.
    return run(ioc_, cal.check_blackout(symbol, window));
  }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before any make() that follows.
  void write_cache(const Json& doc) { std::ofstream(dir_ / "calendar_cache.json") << doc.dump(); }
  // A cache file holding one high-impact USD event a day ahead.
  Json cache_doc(std::optional<TimePoint> fetched_at) {
    // The stored event has the calendar's normalised shape, with lower-case impact and a UTC time
    // field, rather than the feed's date field.
    Json doc = {{"source", "forexfactory"},
                {"events",
                 {{{"title", "CPI"},
                   {"country", "USD"},
                   {"impact", "high"},
                   {"forecast", nullptr},
                   {"previous", nullptr},
                   {"time", selvarin::pyfmt::isoformat(kStart + hours{24})}}}}};
    // Leaving fetched_at out exercises the rule that an undated file counts as fetched at load
    // time.
    if (fetched_at) doc["fetched_at"] = selvarin::pyfmt::isoformat(*fetched_at);
    return doc;
  }
  // One high-impact USD item a day ahead is enough for a successful fetch, yet lies outside any
  // 30-minute blackout, so a verdict built on it is safe to trade.
  Json one_event() { return Json::array({feed_item("NFP", "USD", "High", kStart + hours{24})}); }

  asio::io_context ioc_;
  // Time moves only through advance or set, which makes the freshness and cool-down boundaries
  // exact.
  ManualClock clock_;
  // Records every request it receives; tests use its count to tell a real fetch from a list served
  // out of memory or cache.
  FakeCalendarFeed feed_;
  fs::path dir_;
};

TEST(CalendarHelpers, CurrenciesFromSymbol) {
  // The expected sets record the mapping rather than derive it: some quote currencies are kept
  // (USD, JPY) while others are dropped (BTC in ETHBTC, EUR in XAUEUR), USDT yields USD, case and
  // separators are ignored, and the index US30 maps to nothing.
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"EURUSD", {"EUR", "USD"}},
      {"XAUUSD", {"XAU", "USD"}},
      {"BTCUSDT", {"BTC", "USD"}},
      {"GER40", {"GER"}},
      {"US30", {}},
      {"DOGEUSD", {"DOGE", "USD"}},
      {"eur/usd.m", {"EUR", "USD"}},
      {"ETHBTC", {"ETH"}},
      {"XAUEUR", {"XAU"}},
      {"GBPJPYX", {"GBP", "JPY"}},
      {"", {}},
  };
  for (const auto& [symbol, expected] : cases) {
    EXPECT_EQ(an::currencies_from_symbol(symbol), expected) << symbol;
  }
}

TEST(CalendarHelpers, ParseEventTimeAndNormalizeImpact) {
  // Results are compared through isoformat, so each accepted form is checked by the UTC instant it
  // denotes: an offset is subtracted, a bare date means midnight, a space may stand in for T, and
  // a fraction keeps microseconds.
  const std::vector<std::pair<std::string, std::optional<std::string>>> times = {
      {"2025-03-03T08:30:00-05:00", "2025-03-03T13:30:00+00:00"},
      {"2025-03-03T13:30:00Z", "2025-03-03T13:30:00+00:00"},
      {"2025-03-03T13:30:00", "2025-03-03T13:30:00+00:00"},  // no offset: UTC
      {"2025-03-03", "2025-03-03T00:00:00+00:00"},
      {"2025-03-03 23:30:00.25+01:00", "2025-03-03T22:30:00.250000+00:00"},
      {"Tentative", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : times) {
    const auto t = an::_parse_event_time(text);
    // ASSERT ends the test on a mismatch, because dereferencing expected below would be undefined
    // when only t has a value.
    ASSERT_EQ(t.has_value(), expected.has_value()) << text;
    if (t) {
      EXPECT_EQ(selvarin::pyfmt::isoformat(*t), *expected) << text;
    }
  }

  // Impacts arrive as strings or as numbers; the cases fix the accepted synonyms, including colour
  // names, 3 in either type, holidays counted as low, and null or empty as unknown.
  const std::vector<std::pair<Json, std::string>> impacts = {
      {"High", "high"},
      {" RED ", "high"},
      {"3", "high"},
      {3, "high"},
      {"Medium", "medium"},
      {"med", "medium"},
      {"orange", "medium"},
      {"Low", "low"},
      {"HOLIDAY", "low"},
      {"Holiday", "low"},
      {"green", "low"},
      {"yellow", "low"},
      {"Non-Economic", "non-economic"},
      {"", "unknown"},
      {nullptr, "unknown"},
  };
  for (const auto& [raw, expected] : impacts) {
    EXPECT_EQ(an::_normalize_impact(raw), expected) << raw.dump();
  }
}

TEST(CalendarHelpers, PythonFloatForms) {
  // The accepted forms follow Python's float(): surrounding spaces, single underscores between
  // digits, signs, exponents, and leading or trailing dots; doubled or leading underscores, hex
  // and HTTP dates give nullopt.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"5", 5.0},           {" 3600 ", 3600.0},
      {"1_000", 1000.0},    {"+2.5e2", 250.0},
      {".5", 0.5},          {"7.", 7.0},
      {"-1", -1.0},         {"1__0", std::nullopt},
      {"_1", std::nullopt}, {"0x10", std::nullopt},
      {"", std::nullopt},   {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(an::parse_python_float(text), expected) << text;
  }
  // NaN never equals itself, so infinity and nan are checked by classification rather than through
  // the table.
  EXPECT_TRUE(std::isinf(*an::parse_python_float("Infinity")));
  EXPECT_TRUE(std::isnan(*an::parse_python_float("nan")));
}

TEST_F(CalendarTest, FetchSendsTheFeedRequestAndNormalisesEvents) {
  // The list mixes a lower-case country, an item that will lose its forecast, a non-object, an
  // item with no date and one whose date does not parse; only the first two survive normalisation.
  Json items = Json::array({feed_item("Later", "usd", "High", kStart + hours{30}),
                            feed_item("Sooner", "EUR", "Medium", kStart + hours{2}),
                            "not an object", Json{{"title", "No date"}, {"country", "USD"}},
                            Json{{"title", "Bad date"}, {"date", "soon"}}});
  // Dropping forecast checks that a missing field comes back as null rather than being left out.
  items[0].erase("forecast");
  feed_.set_week(week(items));
  auto cal = make();
  const Json list = run(ioc_, cal->refresh());

  // Exactly one GET to the this-week path, carrying the User-Agent and Accept headers that the
  // calendar sets.
  ASSERT_EQ(feed_.request_count(), 1u);
  const auto& req = feed_.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/ff_calendar_thisweek.json");
  EXPECT_EQ(req.headers.at("User-Agent"), "Selvarin/0.1 (+local trading agent; economic calendar)");
  EXPECT_EQ(req.headers.at("Accept"), "application/json");

  EXPECT_EQ(titles(list), (std::vector<std::string>{"Sooner", "Later"}));  // sorted by time
  // dump compares the exact text, so this pins the key order, the upper-cased country, the
  // lower-cased impact and the date rewritten as a UTC time: kStart plus 30 hours is 18:00 UTC the
  // next day.
  EXPECT_EQ(list[1].dump(), R"({"title":"Later","country":"USD","impact":"high","forecast":null,)"
                            R"("previous":null,"time":"2025-03-04T18:00:00+00:00"})");
  EXPECT_EQ(cal->source(), "forexfactory");
  // A successful fetch leaves no error recorded.
  EXPECT_FALSE(cal->last_error());
}

TEST_F(CalendarTest, FreshListIsServedWithoutAskingTheFeed) {
  feed_.set_week(week(one_event()));
  auto cal = make();
  blackout(*cal, "EURUSD");
  // At 14 minutes 59 seconds the list is still fresh, so both the blackout check and upcoming()
  // reuse it without a request.
  clock_.advance(minutes{14} + seconds{59});
  EXPECT_EQ(blackout(*cal, "EURUSD")["calendar_source"], "forexfactory");
  run(ioc_, cal->upcoming());
  EXPECT_EQ(feed_.request_count(), 1u);
  clock_.advance(seconds{1});  // 15 minutes old: no longer fresh
  blackout(*cal, "EURUSD");
  EXPECT_EQ(feed_.request_count(), 2u);
}

TEST_F(CalendarTest, CallersThatComeDuringAFetchWaitForItInsteadOfAskingAgain) {
  struct Case {
    const char* name;
    FeedReply reply;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"answered", week(one_event()), "forexfactory"},
      {"failed", {500, {}, "oops"}, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "calendar_cache.json");  // the last case's answer
    feed_.set_week(c.reply);
    auto cal = make();
    const std::size_t before = feed_.request_count();
    std::vector<Json> answers;
    for (int i = 0; i < 5; ++i) {
      // All five coroutines are spawned before the loop runs, so each of them reaches the calendar
      // while the first fetch is still outstanding.
      asio::co_spawn(ioc_, cal->check_blackout("EURUSD"), [&](std::exception_ptr e, Json v) {
        ASSERT_FALSE(e);
        answers.push_back(std::move(v));
      });
    }
    // restart clears the stopped state that earlier runs of the same io_context leave behind;
    // without it run_one would return at once.
    ioc_.restart();
    while (answers.size() < 5) ioc_.run_one();
    // A single request served all five callers, whether the feed answered or failed.
    EXPECT_EQ(feed_.request_count(), before + 1);
    for (const Json& v : answers) EXPECT_EQ(v["calendar_source"], c.source);
    // Once that fetch is over, a failure is asked about again as before.
    blackout(*cal, "EURUSD");
    // A success is fresh, so the follow-up is served from memory; a failure leaves nothing to
    // serve, so the follow-up asks the feed a second time.
    EXPECT_EQ(feed_.request_count(), before + (c.source == "unavailable" ? 2 : 1));
  }
}

TEST_F(CalendarTest, FailedFetchesWithoutCacheAreUnavailableAndNeverSafe) {
  struct Case {
    const char* name;
    FeedReply reply;
    std::string error_start;
  };
  // Each kind of bad answer must end the same way, as an unavailable, unsafe verdict; the not-JSON
  // case checks only the prefix, because the parser's own message follows it.
  const std::vector<Case> cases = {
      {"server error", {500, {}, "oops"}, "Calendar fetch failed: HTTP 500 Internal Server Error"},
      {"not JSON", {200, {}, "<html>maintenance</html>"}, "Calendar fetch failed: "},
      {"JSON object", {200, {}, R"({"events": []})"}, "Calendar payload was not a list"},
      {"no parseable event",
       {200, {}, R"([{"title": "x", "date": "soon"}, 5])"},
       "Calendar feed returned zero parseable events"},
      {"empty list", {200, {}, "[]"}, "Calendar feed returned zero parseable events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed_.set_week(c.reply);
    auto cal = make();
    const std::size_t before = feed_.request_count();
    const Json v = blackout(*cal, "EURUSD");
    EXPECT_EQ(v["safe_to_trade"], false);
    EXPECT_EQ(v["calendar_source"], "unavailable");
    EXPECT_THAT(v["calendar_error"].get<std::string>(), StartsWith(c.error_start));
    // The note repeats the error text, so a caller reading only the note still sees why the
    // verdict is unsafe.
    EXPECT_EQ(v["note"], v["calendar_error"]);
    EXPECT_TRUE(v["calendar_retry_after"].is_null());
    EXPECT_EQ(v["calendar_event_count"], 0);
    // No cool-down: the next question asks the feed again.
    blackout(*cal, "EURUSD");
    EXPECT_EQ(feed_.request_count(), before + 2);
  }
}

// 200,000 levels of nesting inside an otherwise sound event.
std::string deeply_nested_event(const std::string& time_key, const std::string& time) {
  // The forecast value is 200,000 opening brackets followed by as many closing ones, so the item
  // is otherwise valid and only its nesting depth can fail it; time_key lets the same text serve
  // as a feed item (date) or as a cache event (time).
  return R"([{"title": "x", "country": "USD", "impact": "High", ")" + time_key + R"(": ")" + time +
         R"(", "forecast": )" + std::string(200'000, '[') + std::string(200'000, ']') + "}]";
}

TEST_F(CalendarTest, ADeeplyNestedFeedAnswerIsAnOrdinaryFetchFailure) {
  feed_.set_week(FeedReply{200, {}, deeply_nested_event("date", "2025-03-04T12:00:00Z")});
  auto cal = make();
  const Json v = blackout(*cal, "EURUSD");
  EXPECT_EQ(v["safe_to_trade"], false);
  EXPECT_EQ(v["calendar_source"], "unavailable");
  EXPECT_EQ(v["calendar_error"], "Calendar fetch failed: the answer is nested too deeply");
  // Nothing is cached from the rejected answer.
  EXPECT_FALSE(fs::exists(dir_ / "calendar_cache.json"));

  // The same nesting in the cache file reads as no cache.
  std::string doc = deeply_nested_event("time", "2025-03-04T12:00:00+00:00");
  // Wrapping the list under events gives it the cache-file shape; loading it must leave the source
  // none rather than fail the constructor.
  std::ofstream(dir_ / "calendar_cache.json") << R"({"events": )" + doc + "}";
  EXPECT_EQ(make()->source(), "none");
}

TEST_F(CalendarTest, AHugeBlackoutWindowBlocksEveryEventInsteadOfWrapping) {
  // One event six days ahead and one three days back; a fetched list is sorted by time, so Fed
  // comes before NFP in the blocking list.
  feed_.set_week(week(Json::array({feed_item("NFP", "USD", "High", kStart + hours{24 * 6}),
                                   feed_item("Fed", "USD", "High", kStart - hours{24 * 3})})));
  auto cal = make();
  // 153,722,867 minutes is the last window a signed 64-bit count of nanoseconds holds.
  for (const int window :
       {153'722'867, 153'722'868, 153'722'869, 1'000'000'000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(window);
    const Json v = blackout(*cal, "EURUSD", window);
    EXPECT_EQ(v["safe_to_trade"], false);
    EXPECT_THAT(titles(v["blocking_events"]), ElementsAre("Fed", "NFP"));
    // The verdict reports the requested window unchanged, even at values far beyond what the clock
    // can hold.
    EXPECT_EQ(v["blackout_minutes"], window);
  }
}

// A date three centuries back is further from now than the clock's
// nanoseconds reach; it is still judged, and counted, in whole minutes.
TEST_F(CalendarTest, AnEventCenturiesAwayIsJudgedWithoutOverflow) {
  // The impact 3 counts as high and a bare date means midnight UTC; with the default window the
  // event lies far in the past, so it neither blocks nor spoils the verdict, yet it is still
  // counted.
  feed_.set_week(FeedReply{200, {}, R"([{"country":"USD","date":"1724-11-10","impact":3}])"});
  auto cal = make();
  const Json near = blackout(*cal, "EURUSD");
  EXPECT_EQ(near["safe_to_trade"], true);
  EXPECT_EQ(near["blocking_events"], Json::array());
  EXPECT_EQ(near["calendar_event_count"], 1);

  // The largest int window reaches three centuries back, so this time the old event blocks.
  const Json v = blackout(*cal, "EURUSD", std::numeric_limits<int>::max());
  EXPECT_EQ(v["safe_to_trade"], false);
  ASSERT_EQ(v["blocking_events"].size(), 1u);
  EXPECT_EQ(v["blocking_events"][0]["minutes_until"], -157'948'560);  // Python's answer

  // The same date as a cache file's fetch time is just old.
  write_cache(cache_doc(TimePoint{seconds{-7'800'000'000}}));  // 1722
  // A fetch time this far in the past loads as stale rather than failing on overflow.
  EXPECT_EQ(make()->source(), "disk_stale");
}

TEST_F(CalendarTest, RateLimitCoolDownFollowsRetryAfter) {
  struct Case {
    std::optional<std::string> retry_after;
    int seconds;
  };
  // The cases show the cool-down rule: 5 and -5 are raised to 60 seconds, 3600 is lowered to 900,
  // 120.9 truncates to 120, and an HTTP date, nan or a missing header fall back to 60.
  const std::vector<Case> cases = {
      {"5", 60},          {"3600", 900},  {"Wed, 21 Oct 2015 07:28:00 GMT", 60},
      {std::nullopt, 60}, {"120.9", 120}, {"-5", 60},
      {"nan", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after.value_or("(none)"));
    FeedReply r{429, {}, "slow down"};
    if (c.retry_after) r.headers.emplace_back("Retry-After", *c.retry_after);
    feed_.set_week(r);
    auto cal = make();
    const Json v = blackout(*cal, "EURUSD");
    EXPECT_EQ(v["calendar_retry_in_seconds"], c.seconds);
    ASSERT_TRUE(cal->retry_after());
    // The cool-down ends at the clock's current time plus those seconds; the clock does not move
    // during the fetch.
    EXPECT_EQ(*cal->retry_after(), kStart + seconds{c.seconds});
    EXPECT_EQ(v["calendar_error"], "Forex Factory calendar rate-limited (HTTP 429)");
    EXPECT_EQ(v["safe_to_trade"], false);
  }
}

TEST_F(CalendarTest, ThrottledCalendarAsksNothingUntilTheCoolDownEnds) {
  feed_.set_week(week(one_event()));
  auto cal = make();
  blackout(*cal, "EURUSD");
  // Twenty minutes on, the list is no longer fresh, so the next check fetches again and gets a 429
  // with a 120-second Retry-After.
  clock_.advance(minutes{20});
  feed_.set_week(FeedReply{429, {{"Retry-After", "120"}}, ""});
  Json v = blackout(*cal, "EURUSD");
  EXPECT_EQ(v["calendar_source"], "cache");  // 20 minutes old
  EXPECT_EQ(v["safe_to_trade"], true);
  EXPECT_EQ(v["note"], "Using cached calendar (feed cooldown or recent successful pull)");
  // The 429 was the second request, so the 120-second cool-down runs from 12:20 to 12:22.
  EXPECT_EQ(feed_.request_count(), 2u);

  clock_.advance(seconds{30});
  v = blackout(*cal, "EURUSD");
  EXPECT_EQ(feed_.request_count(), 2u);
  EXPECT_EQ(v["calendar_error"], "Calendar feed throttled until 2025-03-03T12:22:00+00:00");
  // 90 seconds remain: the 120 seconds of the cool-down minus the 30 just advanced.
  EXPECT_EQ(v["calendar_retry_in_seconds"], 90);

  clock_.advance(seconds{90});  // the cool-down is over
  feed_.set_week(week(one_event()));
  v = blackout(*cal, "EURUSD");
  // Once the clock reaches the end of the cool-down the feed is asked again, and a success clears
  // both the error and the retry time.
  EXPECT_EQ(feed_.request_count(), 3u);
  EXPECT_EQ(v["calendar_source"], "forexfactory");
  EXPECT_TRUE(v["calendar_error"].is_null());
  EXPECT_TRUE(v["calendar_retry_after"].is_null());
}

TEST_F(CalendarTest, ThrottledWithoutCacheIsUnavailable) {
  feed_.set_week(FeedReply{429, {}, ""});
  auto cal = make();
  // With no list in memory and no file on disk, this first 429 sets a 60-second cool-down counted
  // from 12:00.
  blackout(*cal, "EURUSD");
  clock_.advance(seconds{10});
  const Json v = blackout(*cal, "EURUSD");
  // Ten seconds into the cool-down the calendar neither asks the feed nor has anything to serve.
  EXPECT_EQ(feed_.request_count(), 1u);
  EXPECT_EQ(v["calendar_source"], "unavailable");
  EXPECT_EQ(v["calendar_error"],
            "Calendar feed rate-limited; retry after 2025-03-03T12:01:00+00:00");
  EXPECT_EQ(v["safe_to_trade"], false);
}

TEST_F(CalendarTest, SourceMovesThroughEveryStateAsTheListAges) {
  feed_.set_week(week(one_event()));
  auto cal = make();
  EXPECT_EQ(cal->source(), "none");
  EXPECT_EQ(blackout(*cal, "EURUSD")["calendar_source"], "forexfactory");
  // A successful fetch writes the cache file and leaves no calendar_cache.tmp behind.
  ASSERT_TRUE(fs::exists(dir_ / "calendar_cache.json"));
  EXPECT_FALSE(fs::exists(dir_ / "calendar_cache.tmp"));

  // From here on every fetch fails, so the source reflects only how old the first list has become.
  feed_.set_week(FeedReply{500, {}, ""});
  clock_.advance(minutes{15});  // not fresh, yet within the 15 minutes a feed list keeps its name
  EXPECT_EQ(blackout(*cal, "EURUSD")["calendar_source"], "forexfactory");
  clock_.advance(minutes{1});
  Json v = blackout(*cal, "EURUSD");
  EXPECT_EQ(v["calendar_source"], "cache");
  EXPECT_EQ(v["safe_to_trade"], true);
  // Past 15 minutes the failed fetch's error is reported alongside the cached list, and the
  // verdict is still safe.
  EXPECT_EQ(v["calendar_error"], "Calendar fetch failed: HTTP 500 Internal Server Error");
  clock_.advance(hours{5});  // 5 h 16 min
  EXPECT_EQ(blackout(*cal, "EURUSD")["calendar_source"], "cache");
  clock_.advance(hours{3});  // 8 h 16 min
  EXPECT_EQ(blackout(*cal, "EURUSD")["calendar_source"], "disk");
  clock_.advance(hours{5});  // 13 h 16 min: too old to serve
  v = blackout(*cal, "EURUSD");
  EXPECT_EQ(v["calendar_source"], "unavailable");
  EXPECT_EQ(v["safe_to_trade"], false);

  // The file written by the first fetch, now 13 hours old, loads as stale.
  auto reloaded = make();
  EXPECT_EQ(reloaded->source(), "disk_stale");
  // Every fetch still fails here, and a stale load is never served, so the verdict is unavailable.
  EXPECT_EQ(blackout(*reloaded, "EURUSD")["calendar_source"], "unavailable");
}

TEST_F(CalendarTest, CacheFileIsReadAtCreationAndByConfigure) {
  write_cache(cache_doc(kStart - hours{2}));
  auto cal = make();
  EXPECT_EQ(cal->source(), "disk");
  // fetched_at is taken from the file rather than from the moment of loading.
  EXPECT_EQ(*cal->fetched_at(), kStart - hours{2});

  // Without fetched_at the file counts as fetched at load: fresh for 15 minutes.
  write_cache(cache_doc(std::nullopt));
  auto undated = make();
  EXPECT_EQ(undated->source(), "disk");
  clock_.advance(minutes{14});
  const Json v = blackout(*undated, "EURUSD");
  // At 14 minutes the undated file is still fresh, so the calendar makes no request.
  EXPECT_EQ(feed_.request_count(), 0u);
  EXPECT_EQ(v["calendar_event_count"], 1);
  EXPECT_EQ(v["note"], "Using cached calendar (feed cooldown or recent successful pull)");

  // configure reads the new place while the list is still empty.
  an::FundamentalCalendar::Options o;
  o.clock = &clock_;
  o.cache_path = dir_ / "elsewhere" / "calendar_cache.json";
  // The cache path points into a directory that does not exist, so this calendar starts with
  // nothing loaded.
  an::FundamentalCalendar empty(std::move(o));
  EXPECT_EQ(empty.source(), "none");
  // The file now in dir_ is the undated one written above, which is why the source becomes disk.
  empty.configure(dir_);
  EXPECT_EQ(empty.cache_path(), dir_ / "calendar_cache.json");
  EXPECT_EQ(empty.source(), "disk");

  // Malformed files change nothing.
  for (const std::string bad :
       {"not json", "[]", R"({"events": []})", R"({"events": [{"title": "no time"}, 3]})"}) {
    // Each bad file replaces the last; unparseable text, a bare list, an empty events list and
    // events without a parseable time all load as nothing.
    std::ofstream(dir_ / "calendar_cache.json") << bad;
    EXPECT_EQ(make()->source(), "none") << bad;
  }
}

TEST_F(CalendarTest, CacheFetchedInTheFutureIsStaleNotFresh) {
  write_cache(cache_doc(kStart + hours{1}));
  feed_.set_week(FeedReply{500, {}, ""});
  auto cal = make();
  // A fetch time an hour ahead of the clock is not trusted as fresh, so the calendar asks the feed
  // straight away.
  EXPECT_EQ(cal->source(), "disk_stale");
  const Json v = blackout(*cal, "EURUSD");
  EXPECT_EQ(feed_.request_count(), 1u);  // asked, not served from memory
  EXPECT_EQ(v["calendar_source"], "unavailable");
  EXPECT_EQ(v["safe_to_trade"], false);

  // The same after the clock moves back behind a feed list held in memory.
  feed_.set_week(week(one_event()));
  // Two hours on, the fetch stamps the list 14:00; setting the clock back to 12:00 then puts that
  // stamp in the future.
  clock_.advance(hours{2});
  blackout(*cal, "EURUSD");
  clock_.set(kStart);
  feed_.set_week(FeedReply{500, {}, ""});
  EXPECT_EQ(blackout(*cal, "EURUSD")["calendar_source"], "unavailable");
  // Three requests in all: the first failure, the success, and the one made after the clock moved
  // back.
  EXPECT_EQ(feed_.request_count(), 3u);
}

TEST_F(CalendarTest, RedirectIsFollowed) {
  // The week path answers 302; the calendar has to request the Location path and use that answer.
  feed_.set_week(FeedReply{302, {{"Location", "/moved/week.json"}}, ""});
  feed_.set_reply("/moved/week.json", week(one_event()));
  auto cal = make();
  const Json v = blackout(*cal, "EURUSD");
  EXPECT_EQ(v["calendar_source"], "forexfactory");
  EXPECT_EQ(v["calendar_event_count"], 1);
}

TEST_F(CalendarTest, FeedOverTlsIsVerified) {
  selvarin::testing::TestCertificateAuthority ca("Calendar Test CA");
  // Builds a server TLS context from a leaf certificate and key issued by the test authority.
  const auto serve_with = [&](const selvarin::testing::CertificateAndKey& leaf) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(leaf.cert_pem));
    ctx->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    return ctx;
  };
  // Runs one blackout check against a TLS-serving fake feed whose client trusts the test
  // authority, so a correctly named certificate verifies.
  const auto verdict_from = [&](asio::ssl::context& tls) {
    FakeCalendarFeed secure(ioc_, &tls);
    secure.set_week(week(one_event()));
    an::FundamentalCalendar::Options o;
    o.clock = &clock_;
    o.feed_origin = secure.origin();
    o.client.extra_ca_pem = ca.cert_pem();
    // A separate cache file keeps these calendars clear of the fixture's cache file.
    o.cache_path = dir_ / "tls_cache.json";
    an::FundamentalCalendar cal(std::move(o));
    return blackout(cal, "EURUSD");
  };

  auto good = serve_with(ca.issue({"localhost"}, {"127.0.0.1"}));
  EXPECT_EQ(verdict_from(*good)["calendar_source"], "forexfactory");
  // Removing the file makes the second calendar fetch instead of loading the first calendar's
  // answer.
  fs::remove(dir_ / "tls_cache.json");

  // A certificate for another host: a forged feed could hide a blackout.
  auto wrong = serve_with(ca.issue({"wrong.example"}, {}));
  const Json v = verdict_from(*wrong);
  EXPECT_EQ(v["calendar_source"], "unavailable");
  EXPECT_EQ(v["safe_to_trade"], false);
  EXPECT_THAT(v["calendar_error"].get<std::string>(), StartsWith("Calendar fetch failed: "));
}

TEST_F(CalendarTest, CancellationOfTheCallerIsPassedOn) {
  // The reply is marked hang, so the request stays open until the caller is cancelled.
  feed_.set_week(FeedReply{200, {}, "", /*hang=*/true});
  auto cal = make();
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(
      ioc_, cal->check_blackout("EURUSD"),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, const Json&) {
        error = e;
        done = true;
      }));
  ioc_.restart();
  while (feed_.request_count() == 0) ioc_.run_one();
  // Terminal cancellation of the caller must reach the in-flight request and end the coroutine
  // with operation_aborted.
  cancel.emit(asio::cancellation_type::terminal);
  while (!done) ioc_.run_one();
  ASSERT_TRUE(error);
  // Any other exception type escapes the test body, and gtest reports that as a failure.
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Nothing was decided from a request that never finished.
  EXPECT_EQ(cal->source(), "none");
  EXPECT_FALSE(cal->last_error());
}

TEST_F(CalendarTest, BlackoutWindowIsInclusiveBothWaysAndNearEventsAreCapped) {
  Json items = Json::array({
      feed_item("past 20", "USD", "High", kStart - minutes{20}),
      feed_item("past 30 exactly", "USD", "High", kStart - minutes{30}),
      feed_item("past 31", "USD", "High", kStart - minutes{31}),
      feed_item("ahead 30 exactly", "EUR", "High", kStart + minutes{30}),
      feed_item("half a minute ago", "EUR", "High", kStart - seconds{30}),
      feed_item("ahead 31", "USD", "High", kStart + minutes{31}),
      feed_item("medium soon", "USD", "Medium", kStart + minutes{5}),
      feed_item("yen soon", "JPY", "High", kStart + minutes{5}),
      feed_item("beyond horizon", "USD", "High", kStart + minutes{361}),
  });
  // Nine more high USD events, from 50 to 130 minutes ahead, added latest first so that the
  // fetch's sort has to reorder them.
  for (int i = 9; i >= 1; --i) {  // nine near events, listed latest first
    items.push_back(
        feed_item("near " + std::to_string(i), "USD", "High", kStart + minutes{40 + 10 * i}));
  }
  feed_.set_week(week(items));
  auto cal = make();
  const Json v = blackout(*cal, "EURUSD");

  // Blocking needs high impact, one of the symbol's currencies and an offset within the window in
  // either direction; events 31 minutes away on either side, the JPY event and the medium one all
  // stay out.
  EXPECT_THAT(titles(v["blocking_events"]),
              ElementsAre("past 30 exactly", "past 20", "half a minute ago", "ahead 30 exactly"));
  std::vector<std::int64_t> mins;
  for (const auto& e : v["blocking_events"]) mins.push_back(e["minutes_until"]);
  EXPECT_THAT(mins, ElementsAre(-30, -20, -1, 30));  // floored toward the past
  // Near events lie beyond the window up to the horizon, soonest first and capped at eight, so
  // near 8, near 9 and the event 361 minutes ahead are left out.
  EXPECT_THAT(titles(v["upcoming_near"]), ElementsAre("ahead 31", "near 1", "near 2", "near 3",
                                                      "near 4", "near 5", "near 6", "near 7"));
  EXPECT_EQ(v["safe_to_trade"], false);
  EXPECT_EQ(v["upcoming_horizon_minutes"], 360);
  EXPECT_EQ(v["currencies"], Json::array({"EUR", "USD"}));
  // All 18 items are counted, whatever their currency or impact.
  EXPECT_EQ(v["calendar_event_count"], 18);
  // With a fresh fetch and a blocked verdict, the note is null.
  EXPECT_TRUE(v["note"].is_null());

  std::vector<std::string> keys;
  for (const auto& [k, x] : v.items()) keys.push_back(k);
  // The test fixes the order of the verdict's keys, not just which keys are present.
  EXPECT_THAT(keys, ElementsAre("symbol", "currencies", "safe_to_trade", "blackout_minutes",
                                "blocking_events", "upcoming_near", "upcoming_horizon_minutes",
                                "calendar_source", "calendar_error", "calendar_event_count",
                                "calendar_fetched_at", "calendar_retry_after",
                                "calendar_retry_in_seconds", "note", "utc_now"));
  // The fetch happened at kStart because the clock never moved.
  EXPECT_EQ(v["calendar_fetched_at"], "2025-03-03T12:00:00+00:00");
  EXPECT_EQ(v["utc_now"], "2025-03-03T12:00:00+00:00");

  // Window 0: only an event at this very instant blocks; the horizon stays 360.
  // Window 60: the horizon is 480.
  const Json zero = blackout(*cal, "USDJPY", 0);
  EXPECT_EQ(zero["upcoming_horizon_minutes"], 360);
  EXPECT_TRUE(zero["blocking_events"].empty());
  EXPECT_EQ(blackout(*cal, "EURUSD", 60)["upcoming_horizon_minutes"], 480);
}

// Verdicts over a cache file as another writer may have left it: events in no
// particular order, instants written with other offsets, several at one instant,
// times that do not parse. Blocking events keep the list's order, near ones are
// soonest first with ties in list order; every event handed out is the stored
// map plus `minutes_until`.
TEST_F(CalendarTest, BlackoutVerdictsOverAnUnsortedCachedList) {
  struct Ev {
    std::string title;
    std::string country;
    std::string impact;
    Json time;
  };
  using Listed = std::vector<std::pair<std::string, std::int64_t>>;
  struct Row {
    const char* name;
    std::string symbol;
    std::int64_t window;
    std::vector<Ev> events;
    Listed blocking;
    Listed near;
  };
  // Writes an instant relative to kStart as UTC isoformat text, the shape the cache stores.
  const auto at = [](TimePoint::duration d) {
    return Json(selvarin::pyfmt::isoformat(kStart + d));
  };
  // The rows show that blocking compares exact times while minutes are floored: 30 minutes 1
  // second ahead does not block yet is listed as 30, 30 seconds ago is listed as -1, and near
  // events keep their floored minute within the horizon, so 480 minutes 59 seconds is still near
  // when the window is 60.
  const std::vector<Row> rows = {
      {"around and at the edges of the window",
       "EURUSD",
       30,
       {{"after", "USD", "high", at(minutes{31})},
        {"edge ahead", "USD", "high", at(minutes{30})},
        {"inside behind", "USD", "high", at(-minutes{20})},
        {"edge behind", "EUR", "high", at(-minutes{30})},
        {"before", "USD", "high", at(-minutes{31})},
        {"past the edge behind", "USD", "high", at(-minutes{30} - seconds{1})},
        {"past the edge ahead", "USD", "high", at(minutes{30} + seconds{1})},
        {"now", "EUR", "high", at(minutes{0})},
        {"half a minute ago", "USD", "high", at(-seconds{30})}},
       {{"edge ahead", 30},
        {"inside behind", -20},
        {"edge behind", -30},
        {"now", 0},
        {"half a minute ago", -1}},
       {{"past the edge ahead", 30}, {"after", 31}}},
      {"one instant written three ways, and ties among the near",
       "EURUSD",
       30,
       {{"late tie a", "USD", "high", at(minutes{90})},
        {"utc", "USD", "high", Json("2025-03-03T12:10:00Z")},
        {"plus one", "EUR", "high", Json("2025-03-03T13:10:00+01:00")},
        {"new york", "USD", "high", Json("2025-03-03T07:10:00-05:00")},
        {"early", "USD", "high", at(minutes{45})},
        {"late tie b", "EUR", "high", at(minutes{90} + seconds{20})}},
       {{"utc", 10}, {"plus one", 10}, {"new york", 10}},
       {{"early", 45}, {"late tie a", 90}, {"late tie b", 90}}},
      {"other currencies and impacts",
       "USDJPY",
       30,
       {{"euro", "EUR", "high", at(minutes{5})},
        {"yen", "JPY", "high", at(minutes{6})},
        {"low dollar", "USD", "low", at(minutes{7})},
        {"medium dollar", "USD", "medium", at(minutes{8})},
        {"lower-cased", "usd", "high", at(minutes{9})},
        {"red", "USD", "Red", at(minutes{60})},
        {"three", "JPY", "3", at(minutes{61})},
        {"holiday", "JPY", "holiday", at(minutes{62})}},
       {{"yen", 6}, {"lower-cased", 9}},
       {{"red", 60}, {"three", 61}}},
      {"times that do not parse are passed over",
       "EURUSD",
       30,
       {{"tentative", "USD", "high", Json("Tentative")},
        {"a number", "USD", "high", Json(5)},
        {"dated", "USD", "high", at(minutes{2})}},
       {{"dated", 2}},
       {}},
      {"the cap of eight, soonest first",
       "EURUSD",
       30,
       {{"n7", "USD", "high", at(minutes{160})},
        {"n9", "USD", "high", at(minutes{180})},
        {"n2", "USD", "high", at(minutes{110})},
        {"beyond", "USD", "high", at(minutes{361})},
        {"n5", "USD", "high", at(minutes{140})},
        {"n1", "USD", "high", at(minutes{100})},
        {"n8", "USD", "high", at(minutes{170})},
        {"n3", "USD", "high", at(minutes{120})},
        {"long ago", "USD", "high", at(-hours{5})},
        {"n6", "USD", "high", at(minutes{150})},
        {"n4", "USD", "high", at(minutes{130})}},
       {},
       {{"n1", 100},
        {"n2", 110},
        {"n3", 120},
        {"n4", 130},
        {"n5", 140},
        {"n6", 150},
        {"n7", 160},
        {"n8", 170}}},
      {"a window of 60 reaches 480 minutes ahead",
       "EURUSD",
       60,
       {{"beyond", "USD", "high", at(minutes{481})},
        {"end and a bit", "USD", "high", at(minutes{480} + seconds{59})},
        {"end", "USD", "high", at(minutes{480})},
        {"edge behind", "USD", "high", at(-minutes{60})},
        {"behind", "USD", "high", at(-minutes{61})}},
       {{"edge behind", -60}},
       {{"end and a bit", 480}, {"end", 480}}},
      {"window 0: only this very instant blocks",
       "EURUSD",
       0,
       {{"a second ahead", "USD", "high", at(seconds{1})},
        {"now", "USD", "high", at(minutes{0})},
        {"a second ago", "USD", "high", at(-seconds{1})}},
       {{"now", 0}},
       {{"a second ahead", 0}}},
      {"a negative window blocks nothing",
       "EURUSD",
       -5,
       {{"now", "USD", "high", at(minutes{0})}, {"soon", "USD", "high", at(minutes{3})}},
       {},
       {{"now", 0}, {"soon", 3}}},
      {"nor does the most negative one",
       "EURUSD",
       std::numeric_limits<std::int64_t>::min(),
       {{"now", "USD", "high", at(minutes{0})}, {"soon", "USD", "high", at(minutes{3})}},
       {},
       {{"now", 0}, {"soon", 3}}},
      {"a window beyond the clock blocks every dated event, in list order",
       "EURUSD",
       std::numeric_limits<std::int64_t>::max(),
       {{"next week", "USD", "high", at(hours{24 * 7})},
        {"centuries ago", "EUR", "high", Json("1724-11-10T00:00:00+00:00")},
        {"yesterday", "USD", "high", at(-hours{24})},
        {"yen", "JPY", "high", at(minutes{1})},
        {"undated", "USD", "high", Json("soon")}},
       {{"next week", 10080}, {"centuries ago", -157'948'560}, {"yesterday", -1440}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json events = Json::array();
    for (const Ev& e : row.events) {
      events.push_back({{"title", e.title},
                        {"country", e.country},
                        {"impact", e.impact},
                        {"forecast", "0.3%"},
                        {"previous", nullptr},
                        {"time", e.time}});
    }
    // A fetched_at equal to the clock makes the file fresh, so each verdict is built from it
    // without a request.
    write_cache({{"fetched_at", selvarin::pyfmt::isoformat(kStart)},
                 {"source", "forexfactory"},
                 {"events", events}});
    auto cal = make();
    // Called directly rather than through blackout(), because these windows need the full 64-bit
    // range that blackout()'s int parameter cannot carry.
    const Json v = run(ioc_, cal->check_blackout(row.symbol, row.window));
    EXPECT_EQ(feed_.request_count(), 0u);

    // Records the title and minutes of each event handed out, and checks that without
    // minutes_until it equals the stored event of the same title, so no field is added, dropped or
    // rewritten.
    const auto listed = [&](const Json& list) {
      Listed out;
      for (const Json& item : list) {
        out.emplace_back(item["title"], item["minutes_until"]);
        Json stored = item;
        stored.erase("minutes_until");
        const auto same = std::find_if(events.begin(), events.end(),
                                       [&](const Json& e) { return e["title"] == item["title"]; });
        EXPECT_TRUE(same != events.end() && *same == stored) << item.dump();
      }
      return out;
    };
    EXPECT_EQ(listed(v["blocking_events"]), row.blocking);
    EXPECT_EQ(listed(v["upcoming_near"]), row.near);
    // The verdict is safe exactly when nothing blocks.
    EXPECT_EQ(v["safe_to_trade"], row.blocking.empty());
    EXPECT_EQ(v["blackout_minutes"], row.window);
    // Events whose times do not parse still count toward the total.
    EXPECT_EQ(v["calendar_event_count"], events.size());
    EXPECT_EQ(v["calendar_source"], "disk");
    EXPECT_EQ(v["note"], "Using cached calendar (feed cooldown or recent successful pull)");
  }
}

TEST_F(CalendarTest, BlackoutNotesNameTheCoveredCurrencies) {
  // The only event is CAD, so none of these symbols is blocked, and each verdict carries the note
  // naming the currencies it covers.
  feed_.set_week(week(Json::array({feed_item("GDP", "CAD", "High", kStart + hours{30})})));
  auto cal = make();
  const std::string tail =
      " events in the next 360 minutes on the Forex Factory week feed. Crypto-specific headlines "
      "are not covered by this calendar.";
  EXPECT_EQ(blackout(*cal, "EURUSD")["note"], "No high-impact EUR, USD" + tail);
  // BTC and XAU are mapped from their symbols, yet the note names only USD for both.
  EXPECT_EQ(blackout(*cal, "BTCUSD")["note"], "No high-impact USD" + tail);
  EXPECT_EQ(blackout(*cal, "XAUUSD")["note"], "No high-impact USD" + tail);
  const Json index = blackout(*cal, "US30");
  // With no mapped currency the note says mapped, and nothing can block.
  EXPECT_EQ(index["note"], "No high-impact mapped" + tail);
  EXPECT_EQ(index["safe_to_trade"], true);
  EXPECT_EQ(index["currencies"], Json::array());
}

TEST_F(CalendarTest, UpcomingFiltersAndHorizon) {
  feed_.set_week(week(Json::array({
      feed_item("now", "USD", "High", kStart),
      feed_item("past", "USD", "High", kStart - minutes{1}),
      feed_item("eur medium", "EUR", "Medium", kStart + minutes{100}),
      feed_item("usd low", "USD", "Low", kStart + hours{3}),
      feed_item("bank holiday", "GBP", "Holiday", kStart + hours{4}),
      feed_item("at 48h", "USD", "High", kStart + hours{48}),
      feed_item("at 167h", "JPY", "High", kStart + hours{167}),
      feed_item("at 169h", "USD", "High", kStart + hours{169}),
  })));
  auto cal = make();
  // Calls upcoming(hours, impact, currency, symbol) and keeps only the titles, in order.
  const auto up = [&](int hours, std::optional<std::string> impact,
                      std::optional<std::string> currency = std::nullopt,
                      std::optional<std::string> symbol = std::nullopt) {
    return titles(
        run(ioc_, cal->upcoming(hours, std::move(impact), std::move(currency), std::move(symbol))));
  };
  EXPECT_THAT(up(48, "high"), ElementsAre("now", "at 48h"));              // both ends inclusive
  EXPECT_THAT(up(0, "high"), ElementsAre("now", "at 48h"));               // 0 means 48
  EXPECT_THAT(up(500, "high"), ElementsAre("now", "at 48h", "at 167h"));  // at most 168
  EXPECT_THAT(up(-3, "all"), ElementsAre("now"));                         // at least 1
  // Impact filters ignore case: medium includes high, low covers low and holiday, and nullopt lets
  // every impact through; the past event never appears.
  EXPECT_THAT(up(12, "MEDIUM"), ElementsAre("now", "eur medium"));
  EXPECT_THAT(up(12, "low"), ElementsAre("usd low", "bank holiday"));
  EXPECT_THAT(up(12, std::nullopt), ElementsAre("now", "eur medium", "usd low", "bank holiday"));
  // A padded, lower-case currency still matches the USD events.
  EXPECT_THAT(up(12, "all", " usd "), ElementsAre("now", "usd low"));
  // A symbol restricts the list to its currencies, here USD and JPY, so the JPY event at 167 hours
  // is included.
  EXPECT_THAT(up(168, "high", std::nullopt, "USDJPY"), ElementsAre("now", "at 48h", "at 167h"));
  EXPECT_THAT(up(12, "all", std::nullopt, "US30"),  // no currency: no filter at all
              ElementsAre("now", "eur medium", "usd low", "bank holiday"));

  const Json medium = run(ioc_, cal->upcoming(12, "medium", "EUR"));
  ASSERT_EQ(medium.size(), 1u);
  EXPECT_EQ(medium[0]["minutes_until"], 100);
  // 100 minutes is 1.666… hours, which comes back rounded to two places as 1.67.
  EXPECT_EQ(medium[0]["hours_until"].get<double>(), 1.67);
}

TEST_F(CalendarTest, SummaryForContext) {
  Json items = Json::array();
  for (int i = 1; i <= 7; ++i) {
    // Seven high USD events, one to seven hours ahead, plus medium EUR events at 30 minutes and at
    // 13 hours.
    items.push_back(feed_item("high " + std::to_string(i), "USD", "High", kStart + hours{i}));
  }
  items.push_back(feed_item("medium", "EUR", "Medium", kStart + minutes{30}));
  items.push_back(feed_item("medium late", "EUR", "Medium", kStart + hours{13}));
  feed_.set_week(week(items));
  auto cal = make();
  const Json s = run(ioc_, cal->summary_for_context());
  std::vector<std::string> keys;
  for (const auto& [k, x] : s.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ElementsAre("utc_now", "calendar_source", "calendar_error", "calendar_retry_after",
                          "high_impact_next_hours", "high_impact_count", "next_high_impact",
                          "medium_or_high_next_12h"));
  // All seven high events fall inside 24 hours, while next_high_impact keeps only the first five.
  EXPECT_EQ(s["high_impact_next_hours"], 24);
  EXPECT_EQ(s["high_impact_count"], 7);
  EXPECT_THAT(titles(s["next_high_impact"]),
              ElementsAre("high 1", "high 2", "high 3", "high 4", "high 5"));
  // The 12-hour list mixes medium and high events in time order, capped at five; the medium event
  // at 13 hours lies outside it.
  EXPECT_THAT(titles(s["medium_or_high_next_12h"]),
              ElementsAre("medium", "high 1", "high 2", "high 3", "high 4"));
  EXPECT_EQ(s["calendar_source"], "forexfactory");
  // Building the summary took a single fetch.
  EXPECT_EQ(feed_.request_count(), 1u);
}

}  // namespace
