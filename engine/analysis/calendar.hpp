// The economic calendar: the week's events from the Forex Factory feed, kept in
// memory and in `calendar_cache.json`, and the news-blackout verdict the risk gate
// reads before every order.
//
// The calendar fails closed: when no data can be had, the verdict says it is not
// safe to trade. It also respects the feed's rate limiting (429 with Retry-After)
// with a cool-down of 60 to 900 seconds. No failure here reaches a caller as an
// exception; everything is reported through the source, the last error and the
// verdict's note. Cancellation of an awaiting caller is passed on, never caught.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/async_mutex.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/client.hpp"

namespace selvarin::analysis {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::chrono::minutes FRESH_TTL{15};
inline constexpr std::chrono::hours STALE_TTL{6};
inline constexpr std::chrono::hours DISK_TTL{12};
inline constexpr std::chrono::seconds MIN_RETRY_AFTER{60};
inline constexpr std::chrono::seconds MAX_RETRY_AFTER{15 * 60};

// Where the week feed lives: the public feed's origin by default; tests point it
// at a local server.
inline constexpr std::string_view DEFAULT_FEED_ORIGIN = "https://nfs.faireconomy.media";
inline constexpr std::string_view FEED_PATH = "/ff_calendar_thisweek.json";
inline constexpr std::string_view FEED_USER_AGENT =
    "Selvarin/0.1 (+local trading agent; economic calendar)";
inline constexpr std::chrono::seconds FEED_TIMEOUT{20};

// The currency codes a symbol's news depends on, sorted ("EURUSD" → EUR, USD;
// "XAUUSD" → USD, XAU; "GER40" → GER; "US30" → none).
std::set<std::string> currencies_from_symbol(std::string_view symbol);

// An ISO 8601 date or date-time ("Z" or an offset, or none for UTC) as a UTC
// instant; nullopt when unreadable.
std::optional<TimePoint> _parse_event_time(std::string_view text);

// The feed's impact word: "high", "medium", "low", another word trimmed and
// lower-cased, or "unknown" when empty or absent.
std::string _normalize_impact(const Json& raw);

// Python's float() of a text (whitespace, sign, "_" between digits, exponent,
// inf and nan); nullopt when it would raise.
std::optional<double> parse_python_float(std::string_view text);

class FundamentalCalendar {
 public:
  struct Options {
    // The clock every time window is measured with; the real clock when null.
    async::Clock* clock = nullptr;
    // Scheme, host and port of the feed; the path is always FEED_PATH.
    std::string feed_origin = std::string(DEFAULT_FEED_ORIGIN);
    // Extra trust (a test CA) and limits for the feed's HTTP client.
    http::ClientOptions client;
    // The cache file; by default `calendar_cache.json` in SELVARIN_DATA_DIR, or
    // in `.selvarin` under the home directory.
    std::optional<std::filesystem::path> cache_path;
  };

  // Reads the cache file at its default place.
  FundamentalCalendar();
  explicit FundamentalCalendar(Options options);
  FundamentalCalendar(const FundamentalCalendar&) = delete;
  FundamentalCalendar& operator=(const FundamentalCalendar&) = delete;

  // Points the cache at the data directory, and reads it there while the list is
  // still empty. Called once by the start-up sequence.
  void configure(const std::filesystem::path& data_dir);

  // The feed's origin ("https://host[:port]").
  void set_feed_origin(std::string origin);
  void set_client_options(http::ClientOptions options);

  // The event list (possibly empty): fresh from memory, from the feed, or the
  // cache after a failed or throttled fetch.
  asio::awaitable<Json> refresh();

  // Events within the next `hours` (48 when 0; 1 to 168), with `minutes_until`
  // and `hours_until`.
  asio::awaitable<Json> upcoming(int hours = 48, std::optional<std::string> impact = "high",
                                 std::optional<std::string> currency = std::nullopt,
                                 std::optional<std::string> symbol = std::nullopt);

  // `BlackoutVerdict` for the symbol and a window in minutes, which the verdict
  // echoes whole; a horizon beyond int64 minutes is held at its bound.
  asio::awaitable<Json> check_blackout(std::string symbol, std::int64_t blackout_minutes = 30);

  // `CalendarSummary` for the agent's context.
  asio::awaitable<Json> summary_for_context(int hours = 24);

  // Read-only views of the state.
  const std::string& source() const { return source_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  std::optional<TimePoint> fetched_at() const { return fetched_at_; }
  std::optional<TimePoint> retry_after() const { return retry_after_; }
  const std::filesystem::path& cache_path() const { return cache_path_; }

  // One event as held in memory: its map and what every question asks of it.
  struct StoredEvent {
    Json fields;
    std::optional<TimePoint> time;
    std::string country;  // upper-cased
    std::string impact;   // normalised
  };
  // The list as the feed or the cache file gave it, and, built once when the list
  // is made, its dated high-impact events ordered by country, then time, then
  // place in the list: the blackout check finds the few inside its reach by
  // binary search instead of reading the whole week.
  struct EventSet {
    struct Dated {
      std::string country;
      TimePoint time;
      std::size_t index;  // into `events`
    };
    std::vector<StoredEvent> events;
    std::vector<Dated> high_impact;
  };
  using EventList = std::shared_ptr<const EventSet>;
  static EventList make_event_list(std::vector<StoredEvent> events);

 private:
  struct FetchResult {
    EventList events;
    std::optional<std::string> error;
    std::optional<std::string> retry_after_value;
    bool rate_limited = false;
  };

  TimePoint now() const;
  asio::awaitable<EventList> refresh_list();
  // What the list is at `t` when the feed is not to be asked (fresh, or
  // cooling down); nullopt when it is to be asked.
  std::optional<EventList> without_fetch(TimePoint t);
  // What a failed fetch leaves: the cache when it may stand in, else nothing.
  EventList after_failed_fetch(TimePoint t);
  asio::awaitable<FetchResult> fetch();
  static FetchResult read_feed_answer(const std::optional<std::string>& failure,
                                      const http::ClientResponse& resp);
  bool serve_cache(TimePoint now);
  void set_retry_after(const std::optional<std::string>& value);
  void load_cache_file();
  void write_cache_file() const;

  async::Clock* clock_;
  std::string feed_origin_;
  http::ClientOptions client_options_;
  std::filesystem::path cache_path_;

  // Each field is replaced as a whole, never edited in place, so a caller that
  // holds the list keeps a consistent one while another refresh runs.
  EventList events_;
  std::optional<TimePoint> fetched_at_;
  std::string source_ = "none";
  std::optional<std::string> last_error_;
  std::optional<TimePoint> retry_after_;
  // One fetch at a time: callers that come while one is under way wait for it
  // and take what it left instead of asking the feed again.
  async::AsyncMutex fetching_;
  std::uint64_t fetches_ = 0;  // finished ones
};

// The engine's one calendar.
extern FundamentalCalendar calendar;

}  // namespace selvarin::analysis
