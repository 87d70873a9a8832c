/*
 * Fetches an economic-calendar feed over HTTP, turns its events into a common form, and answers
 * three things: lists of upcoming events, a trading blackout verdict for a symbol, and a summary
 * for the agent's context. Every answer takes its events from refresh_list. That call serves the
 * list in memory while it is fresh. While the feed is throttled or after a failed fetch, it serves
 * an older list or an empty one marked unavailable. Otherwise it fetches under a mutex, so callers
 * waiting together share one fetch. A successful fetch replaces events_, fetched_at_ and source_
 * and is written to a cache file, which the constructor and configure read back. make_event_list
 * also indexes high-impact dated events by country and time for check_blackout's range lookups.
 */
#include "engine/analysis/calendar.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/files/private_file.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::analysis {

namespace {

using pyfmt::member;
using text::ascii_lower;
using text::ascii_upper;

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A blackout verdict lists at most eight near events, and each summary list holds at most five.
// upcoming() takes 0 hours as 48 and clamps the rest to 1..168, which is one week.
constexpr std::size_t kNearLimit = 8;
constexpr std::size_t kSummaryLimit = 5;
constexpr int kDefaultHours = 48;
constexpr int kMaxHours = 168;

// str(value or ""): the text a feed field stands for.
std::string text_of(const Json& v) {
  // A value pyfmt::truthy rejects becomes empty text. A string is taken as it is, and any other
  // value goes through pyfmt::str.
  if (!pyfmt::truthy(v)) return {};
  if (v.is_string()) return v.get<std::string>();
  return pyfmt::str(v);
}

std::string iso(TimePoint t) {
  return pyfmt::isoformat(t);
}

Json iso_or_null(const std::optional<TimePoint>& t) {
  return t ? Json(iso(*t)) : Json(nullptr);
}

Json text_or_null(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

// Python's `//` on a time difference in seconds: floor toward minus infinity.
std::int64_t floor_minutes(TimePoint::duration d) {
  // Converts to microseconds first and then floors to minutes, so -30 seconds gives -1, not 0.
  return floor<minutes>(duration_cast<microseconds>(d)).count();
}

// `to - from`, saturated: a feed may date an event centuries away, and the
// difference of two such times overflows the clock's nanoseconds. Never the
// most negative duration, so that it can be negated.
TimePoint::duration time_between(TimePoint from, TimePoint to) {
  using D = TimePoint::duration;
  // The nanosecond counts are subtracted with an overflow check. On overflow, the order of the two
  // times picks max or its negative.
  D::rep out = 0;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &out))
    return to > from ? D::max() : -D::max();
  // D::min() has no positive counterpart, so it is lifted to -max.
  return out == D::min().count() ? -D::max() : D{out};
}

// floor_minutes(to - from), right also where the difference is saturated.
std::int64_t minutes_between(TimePoint from, TimePoint to) {
  const TimePoint::duration d = time_between(from, to);
  // A difference that did not saturate goes straight to floor_minutes. A saturated one is redone
  // in microseconds since the epoch: that range is a thousand times wider, so the difference fits
  // there.
  if (d != TimePoint::duration::max() && d != -TimePoint::duration::max()) return floor_minutes(d);
  return floor<minutes>(duration_cast<microseconds>(to.time_since_epoch()) -
                        duration_cast<microseconds>(from.time_since_epoch()))
      .count();
}

// The window as a clock duration. Minutes beyond what the clock's nanoseconds
// hold (about 292 years) saturate, so a huge window blocks every event instead
// of wrapping into a short or negative one.
TimePoint::duration blackout_window(std::int64_t blackout_minutes) {
  using D = TimePoint::duration;
  // max_minutes is the largest whole number of minutes the nanosecond duration holds. Beyond it
  // the window is max, and below its negative it is min.
  constexpr std::int64_t max_minutes = std::chrono::duration_cast<minutes>(D::max()).count();
  if (blackout_minutes > max_minutes) return D::max();
  if (blackout_minutes < -max_minutes) return D::min();
  return minutes{blackout_minutes};
}

// `t + d`, held at the clock's ends instead of wrapping.
TimePoint saturating_add(TimePoint t, TimePoint::duration d) {
  // The overflow check catches a wrap, and the sign of d decides which end of the clock to hold
  // at.
  TimePoint::rep out = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out))
    return d > TimePoint::duration::zero() ? TimePoint::max() : TimePoint::min();
  return TimePoint{TimePoint::duration{out}};
}

// With no filter, an empty one or "all", every impact passes. "high" passes only high, and
// "medium" passes medium or high. Any other filter, once lowercased, must equal the impact
// exactly, so "LOW" passes only low.
bool impact_passes(const std::optional<std::string>& want, const std::string& impact) {
  if (!want || want->empty() || *want == "all") return true;
  const std::string w = ascii_lower(*want);
  if (w == "high") return impact == "high";
  if (w == "medium") return impact == "high" || impact == "medium";
  return impact == w;
}

// Where in the list the high-impact events of these currencies dated from
// `first` to `last` (both included) stand, in list order.
std::vector<std::size_t> dated_between(const FundamentalCalendar::EventSet& set,
                                       const std::set<std::string>& currencies, TimePoint first,
                                       TimePoint last) {
  using Dated = FundamentalCalendar::EventSet::Dated;
  // A key for searching the sorted index without building a Dated. It holds the currency by
  // reference for the length of one search.
  struct Key {
    const std::string& country;
    TimePoint time;
  };
  // Both argument orders are needed: lower_bound compares element to key, and upper_bound compares
  // key to element.
  struct Order {
    bool operator()(const Dated& d, const Key& k) const {
      return std::tie(d.country, d.time) < std::tie(k.country, k.time);
    }
    bool operator()(const Key& k, const Dated& d) const {
      return std::tie(k.country, k.time) < std::tie(d.country, d.time);
    }
  };
  std::vector<std::size_t> out;
  // The index is sorted by country and then time, so one currency's events from first to last form
  // one run, found by two binary searches.
  for (const std::string& currency : currencies) {
    const auto from = std::lower_bound(set.high_impact.begin(), set.high_impact.end(),
                                       Key{currency, first}, Order{});
    const auto to = std::upper_bound(from, set.high_impact.end(), Key{currency, last}, Order{});
    for (auto it = from; it != to; ++it) out.push_back(it->index);
  }
  // Sorting the positions puts events of different currencies back into the list's own order.
  std::sort(out.begin(), out.end());
  return out;
}

// Derives the country (uppercased), the normalized impact and the parsed time from the fields, and
// keeps the fields themselves for output. A time that is not a string, or does not parse, leaves
// time empty. Such an event is never indexed and never matched by time.
FundamentalCalendar::StoredEvent stored(Json fields) {
  FundamentalCalendar::StoredEvent e;
  e.country = ascii_upper(text_of(member(fields, "country")));
  e.impact = _normalize_impact(member(fields, "impact"));
  const Json& t = member(fields, "time");
  if (t.is_string()) e.time = _parse_event_time(t.get_ref<const std::string&>());
  e.fields = std::move(fields);
  return e;
}

Json to_list(const FundamentalCalendar::EventList& events) {
  Json out = Json::array();
  // A null list gives an empty array.
  if (events) {
    for (const auto& e : events->events) out.push_back(e.fields);
  }
  return out;
}

// SELVARIN_DATA_DIR wins when it is set and not empty. Otherwise the directory is .selvarin under
// HOME, or under the current directory when HOME is unset.
std::filesystem::path default_data_dir() {
  const char* env = std::getenv("SELVARIN_DATA_DIR");
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".selvarin";
}

// A digit run where single underscores may separate digits, as Python's float()
// accepts it.
bool digit_run(std::string_view s, std::size_t& pos, std::string& out) {
  // Only digits are appended to out; underscores are dropped. An underscore counts only between
  // two digits: "1_000" gives "1000", while "1__0" stops at the first underscore. Returns whether
  // anything was consumed.
  const std::size_t start = pos;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c >= '0' && c <= '9') {
      out.push_back(c);
      ++pos;
    } else if (c == '_' && pos > start && pos + 1 < s.size() && s[pos - 1] != '_' &&
               s[pos + 1] >= '0' && s[pos + 1] <= '9') {
      ++pos;
    } else {
      break;
    }
  }
  return pos > start;
}

// The largest horizon, which also marks a reach with no bound in check_blackout.
constexpr std::int64_t kMaxHorizon = std::numeric_limits<std::int64_t>::max();

// How far ahead a blackout check lists the events near: eight times the window,
// at least 360 minutes; worked out without multiplying a window so large, or so
// negative, that the product would not fit.
std::int64_t near_horizon(std::int64_t blackout_minutes) {
  // Comparing with max/8 first keeps the multiplication from overflowing. Windows under 45
  // minutes, negative ones included, get 360, since 45 × 8 = 360. For example, 30 gives 360 and 60
  // gives 480.
  if (blackout_minutes > kMaxHorizon / 8) return kMaxHorizon;
  if (blackout_minutes < 45) return 360;
  return blackout_minutes * 8;
}

// The verdict's note: why the calendar may not be current, or, with nothing
// blocking or near, which of the symbol's currencies were looked for.
Json blackout_note(const std::string& source, const std::optional<std::string>& last_error,
                   const std::set<std::string>& currencies, bool quiet, std::int64_t horizon) {
  // An unavailable calendar gives the last error when there is one.
  if (source == "unavailable") {
    if (last_error) return *last_error;
    return "Economic calendar unavailable — treat news risk as unknown, not clear";
  }
  if (source == "cache" || source == "disk" || source == "disk_stale") {
    return "Using cached calendar (feed cooldown or recent successful pull)";
  }
  // Only a verdict with nothing blocking and nothing near gets the coverage note; otherwise the
  // note is null.
  if (!quiet) return nullptr;
  // The feed's note leaves these codes out. BTCUSD yields "No high-impact USD events…", and BTC
  // alone yields "mapped", because no code remains.
  static const std::set<std::string> kNotCovered = {"ADA", "BTC", "ETH", "LTC",
                                                    "SOL", "XAU", "XRP", "DOGE"};
  std::string codes;
  for (const std::string& c : currencies) {
    if (kNotCovered.count(c) != 0) continue;
    if (!codes.empty()) codes += ", ";
    codes += c;
  }
  if (codes.empty()) codes = "mapped";
  return "No high-impact " + codes + " events in the next " + std::to_string(horizon) +
         " minutes on the Forex Factory week feed. Crypto-specific headlines are not covered "
         "by this calendar.";
}

}  // namespace

// Keeps only letters, uppercased, so "eur/usd" becomes "EURUSD" and gives {EUR, USD}. Gold and the
// listed crypto codes match only as a prefix, and they add USD when USD appears anywhere: "ETHEUR"
// gives {ETH}. Any other symbol gives its first two groups of three letters, only the first group
// for three to five letters, and nothing under three.
std::set<std::string> currencies_from_symbol(std::string_view symbol) {
  std::string cleaned;
  for (char c : symbol) {
    const char u = ascii_upper(c);
    if (u >= 'A' && u <= 'Z') cleaned.push_back(u);
  }
  const auto starts_with = [&](std::string_view p) { return cleaned.rfind(p, 0) == 0; };
  const bool has_usd = cleaned.find("USD") != std::string::npos;
  if (starts_with("XAU"))
    return has_usd ? std::set<std::string>{"XAU", "USD"} : std::set<std::string>{"XAU"};
  for (std::string_view code : {"BTC", "ETH", "XRP", "SOL", "ADA", "LTC", "DOGE"}) {
    if (starts_with(code)) {
      std::set<std::string> out{std::string(code)};
      if (has_usd) out.insert("USD");
      return out;
    }
  }
  if (cleaned.size() >= 6) return {cleaned.substr(0, 3), cleaned.substr(3, 3)};
  if (cleaned.size() >= 3) return {cleaned.substr(0, 3)};
  return {};
}

// Each 'Z' becomes "+00:00", so a UTC suffix reaches the ISO parser as an offset.
std::optional<TimePoint> _parse_event_time(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 8);
  for (char c : text) {
    if (c == 'Z') {
      s += "+00:00";
    } else {
      s.push_back(c);
    }
  }
  return pyfmt::parse_isoformat(s);
}

// Maps the feed's words, colours and levels 1–3 onto high, medium and low. Empty text becomes
// "unknown", and any other text passes through lowercased: "Holiday" becomes low, and "NONE"
// becomes "none".
std::string _normalize_impact(const Json& raw) {
  std::string v = ascii_lower(text::ascii_strip(text_of(raw)));
  if (v == "high" || v == "red" || v == "3") return "high";
  if (v == "medium" || v == "orange" || v == "med" || v == "2") return "medium";
  if (v == "low" || v == "yellow" || v == "green" || v == "1" || v == "holiday") return "low";
  if (v.empty()) return "unknown";
  return v;
}

// Accepts the strings Python's float() accepts: an optional sign, inf, infinity or nan in any
// case, digits with single underscores, and an optional fraction and exponent. Surrounding ASCII
// whitespace is stripped. Anything else gives nullopt.
std::optional<double> parse_python_float(std::string_view text) {
  const std::string_view s = text::ascii_strip(text);
  std::size_t pos = 0;
  std::string clean;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) clean.push_back(s[pos++]);
  const std::string word = ascii_lower(s.substr(pos));
  if (word == "inf" || word == "infinity") {
    return clean == "-" ? -HUGE_VAL : HUGE_VAL;
  }
  if (word == "nan") return std::nan("");
  const bool int_part = digit_run(s, pos, clean);
  bool frac_part = false;
  if (pos < s.size() && s[pos] == '.') {
    clean.push_back('.');
    ++pos;
    frac_part = digit_run(s, pos, clean);
  }
  // At least one side of the point must hold digits: "." alone fails, while "5." and ".5" pass.
  if (!int_part && !frac_part) return std::nullopt;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    clean.push_back('e');
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) clean.push_back(s[pos++]);
    // An exponent mark with no digits after it, as in "1e", fails.
    if (!digit_run(s, pos, clean)) return std::nullopt;
  }
  // Any text left over, as in "1.5x", rejects the whole string.
  if (pos != s.size()) return std::nullopt;
  double value = 0.0;
  const char* first = clean.data();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  const auto [end, ec] = std::from_chars(first, clean.data() + clean.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Python rounds overflow to infinity and underflow to zero.
    const bool negative = clean.front() == '-';
    // When from_chars reports the value out of range, a negative exponent is read as underflow and
    // gives a signed zero. Otherwise the result is a signed infinity, so "1e400" gives infinity.
    const bool tiny = clean.find("e-") != std::string::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  return value;
}

FundamentalCalendar::EventList FundamentalCalendar::make_event_list(
    std::vector<StoredEvent> events) {
  // The set is shared and not changed once built. The index is sorted by country, then time, then
  // list position, so equal keys keep list order for dated_between.
  auto set = std::make_shared<EventSet>();
  set->events = std::move(events);
  for (std::size_t i = 0; i < set->events.size(); ++i) {
    const StoredEvent& e = set->events[i];
    if (e.impact == "high" && e.time) set->high_impact.push_back({e.country, *e.time, i});
  }
  std::sort(set->high_impact.begin(), set->high_impact.end(),
            [](const EventSet::Dated& a, const EventSet::Dated& b) {
              return std::tie(a.country, a.time, a.index) < std::tie(b.country, b.time, b.index);
            });
  return set;
}

// The engine-wide calendar. Its constructor runs at static initialization and reads the cache file
// at the default path then.
FundamentalCalendar calendar;

FundamentalCalendar::FundamentalCalendar() : FundamentalCalendar(Options{}) {}

// Without a clock the system clock is used. Without a cache path, calendar_cache.json in the
// default data directory is used. events_ starts as an empty list, so it is never null, and the
// cache file may then fill it.
FundamentalCalendar::FundamentalCalendar(Options options)
    : clock_(options.clock != nullptr ? options.clock : &async::system_clock()),
      feed_origin_(std::move(options.feed_origin)),
      client_options_(std::move(options.client)),
      cache_path_(options.cache_path ? *options.cache_path
                                     : default_data_dir() / "calendar_cache.json"),
      events_(make_event_list({})) {
  load_cache_file();
}

void FundamentalCalendar::configure(const std::filesystem::path& data_dir) {
  cache_path_ = data_dir / "calendar_cache.json";
  // Only an empty list is reloaded from the new directory; events already fetched or loaded are
  // kept.
  if (events_->events.empty()) load_cache_file();
}

void FundamentalCalendar::set_feed_origin(std::string origin) {
  feed_origin_ = std::move(origin);
}

void FundamentalCalendar::set_client_options(http::ClientOptions options) {
  client_options_ = std::move(options);
}

TimePoint FundamentalCalendar::now() const {
  // Every time the calendar takes or compares is floored to microseconds.
  return floor<microseconds>(clock_->now());
}

asio::awaitable<Json> FundamentalCalendar::refresh() {
  co_return to_list(co_await refresh_list());
}

// Answers without asking the feed. It returns a fresh list from a servable source. While a
// retry-after lies ahead, it returns whatever serve_cache allows, or an empty list marked
// unavailable. nullopt means a fetch is due.
std::optional<FundamentalCalendar::EventList> FundamentalCalendar::without_fetch(TimePoint t) {
  // "disk_stale" and "unavailable" are not servable here, so a stale file loaded at start leads to
  // a fetch.
  const bool servable_source = source_ == "disk" || source_ == "cache" || source_ == "forexfactory";
  // A fetch time in the future (the clock moved back, a damaged file) is never
  // fresh: otherwise the feed would not be asked again until that time comes.
  if (!events_->events.empty() && fetched_at_ && t >= *fetched_at_ &&
      time_between(*fetched_at_, t) < FRESH_TTL && servable_source) {
    return events_;
  }
  if (retry_after_ && *retry_after_ > t) {
    if (serve_cache(t)) {
      last_error_ = "Calendar feed throttled until " + iso(*retry_after_);
      return events_;
    }
    source_ = "unavailable";
    last_error_ = "Calendar feed rate-limited; retry after " + iso(*retry_after_);
    return make_event_list({});
  }
  return std::nullopt;
}

FundamentalCalendar::EventList FundamentalCalendar::after_failed_fetch(TimePoint t) {
  if (serve_cache(t)) return events_;
  source_ = "unavailable";
  return make_event_list({});
}

asio::awaitable<FundamentalCalendar::EventList> FundamentalCalendar::refresh_list() {
  if (std::optional<EventList> ready = without_fetch(now())) co_return *ready;
  // Twenty chat turns starting together would otherwise ask the feed twenty
  // times and write its cache as often.
  const std::uint64_t fetches_before = fetches_;
  const async::AsyncMutex::Guard one_at_a_time = co_await fetching_.lock();
  const TimePoint t = now();
  if (fetches_ != fetches_before) {
    // Another caller's fetch ended while this one waited: its outcome stands,
    // a failure included (the next caller asks again, as after any failure).
    if (std::optional<EventList> ready = without_fetch(t)) co_return *ready;
    co_return after_failed_fetch(t);
  }
  // Checked again with the time read after taking the lock.
  if (std::optional<EventList> ready = without_fetch(t)) co_return *ready;

  FetchResult result = co_await fetch();
  // Counted even on failure, so callers waiting behind this one take its outcome instead of
  // fetching again.
  ++fetches_;
  // A success resets the error and the cool-down and writes the cache.
  if (result.events && !result.events->events.empty()) {
    events_ = std::move(result.events);
    fetched_at_ = t;
    source_ = "forexfactory";
    last_error_.reset();
    retry_after_.reset();
    write_cache_file();
    co_return events_;
  }
  last_error_ = result.error;
  // Only a rate-limited answer starts the cool-down; a failure whose text merely
  // holds the digits 429 (a port in a connection error) does not.
  if (result.rate_limited) set_retry_after(result.retry_after_value);
  co_return after_failed_fetch(t);
}

// Checks a transport failure, the status, the nesting depth, JSON validity and the list shape, in
// that order. Each check that fails gives error text and no events.
FundamentalCalendar::FetchResult FundamentalCalendar::read_feed_answer(
    const std::optional<std::string>& failure, const http::ClientResponse& resp) {
  FetchResult r;
  if (failure) {
    r.error = "Calendar fetch failed: " + *failure;
    return r;
  }

  if (resp.status == 429) {
    r.error = "Forex Factory calendar rate-limited (HTTP 429)";
    // The Retry-After header is kept as text; set_retry_after reads it.
    r.retry_after_value = resp.header("Retry-After");
    r.rate_limited = true;
    return r;
  }
  if (resp.status < 200 || resp.status > 299) {
    std::string what = "HTTP " + std::to_string(resp.status);
    if (!resp.reason.empty()) what += " " + pyfmt::sanitize_utf8(resp.reason);
    r.error = "Calendar fetch failed: " + what;
    return r;
  }
  if (!pyfmt::json_nesting_within(resp.body)) {
    r.error = "Calendar fetch failed: the answer is nested too deeply";
    return r;
  }
  const std::optional<Json> parsed = pyfmt::parse_json_bounded<Json>(resp.body);
  if (!parsed) {
    r.error = "Calendar fetch failed: the answer is not valid JSON";
    return r;
  }
  const Json& body = *parsed;
  if (!body.is_array()) {
    r.error = "Calendar payload was not a list";
    return r;
  }

  std::vector<StoredEvent> events;
  for (const Json& item : body) {
    // Items are skipped without notice when they are not objects or when their date is not a
    // string or does not parse.
    if (!item.is_object()) continue;
    const Json& date = member(item, "date");
    if (!date.is_string()) continue;
    const std::optional<TimePoint> when = _parse_event_time(date.get_ref<const std::string&>());
    if (!when) continue;
    // Each kept event is rebuilt with these six fields only. Its time is rewritten by iso(), and
    // the stable sort below compares those texts, keeping feed order for equal ones.
    Json e = Json::object();
    const Json& title = member(item, "title");
    e["title"] = title.is_string() ? title : Json(text_of(title));
    e["country"] = ascii_upper(text_of(member(item, "country")));
    e["impact"] = _normalize_impact(member(item, "impact"));
    e["forecast"] = member(item, "forecast");
    e["previous"] = member(item, "previous");
    e["time"] = iso(*when);
    events.push_back(stored(std::move(e)));
  }
  std::stable_sort(events.begin(), events.end(), [](const StoredEvent& a, const StoredEvent& b) {
    return a.fields["time"].get_ref<const std::string&>() <
           b.fields["time"].get_ref<const std::string&>();
  });
  // A list with no usable event counts as a failure, so it neither replaces the events nor clears
  // the cool-down.
  if (events.empty()) {
    r.error = "Calendar feed returned zero parseable events";
    return r;
  }
  r.events = make_event_list(std::move(events));
  return r;
}

// Sends one GET that follows redirects, with the same timeout for connecting, reading and the
// whole request. Errors of the transport become failure text, and read_feed_answer reads the
// outcome.
asio::awaitable<FundamentalCalendar::FetchResult> FundamentalCalendar::fetch() {
  http::ClientRequest req;
  req.method = "GET";
  req.url = feed_origin_ + std::string(FEED_PATH);
  req.headers = {{"User-Agent", std::string(FEED_USER_AGENT)}, {"Accept", "application/json"}};
  req.connect_timeout = FEED_TIMEOUT;
  req.read_timeout = FEED_TIMEOUT;
  req.total_timeout = FEED_TIMEOUT;
  req.follow_redirects = true;

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  http::ClientResponse resp;
  std::optional<std::string> failure;
  try {
    // A new client is made for each fetch with the options current at that moment.
    http::Client client(executor, client_options_);
    resp = co_await client.request(std::move(req));
  } catch (const http::ClientError& e) {
    failure = e.what();
  } catch (const boost::system::system_error& e) {
    // A cancelled caller must see its cancellation.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return read_feed_answer(failure, resp);
}

bool FundamentalCalendar::serve_cache(TimePoint t) {
  // An empty list, or one that was never fetched or loaded, is never served.
  if (events_->events.empty() || !fetched_at_) return false;
  // A fetch time in the future says nothing about the list's real age: it is
  // stale, and a stale list is not served.
  if (t < *fetched_at_) return false;
  const auto age = time_between(*fetched_at_, t);
  // Age tiers: within FRESH_TTL, a servable source keeps "forexfactory" or becomes "cache". Within
  // STALE_TTL the source becomes "cache", and within DISK_TTL it becomes "disk". An older list is
  // not served.
  if (age <= FRESH_TTL && (source_ == "disk" || source_ == "cache" || source_ == "forexfactory")) {
    if (source_ != "forexfactory") source_ = "cache";
    return true;
  }
  if (age <= STALE_TTL) {
    source_ = "cache";
    return true;
  }
  if (age <= DISK_TTL) {
    source_ = "disk";
    return true;
  }
  return false;
}

void FundamentalCalendar::set_retry_after(const std::optional<std::string>& value) {
  // Retry-After is read as seconds. The value is truncated and used only when it is finite and at
  // least 1, then clamped to MIN_RETRY_AFTER..MAX_RETRY_AFTER. "0.5", a date or a missing header
  // all give the minimum.
  double secs = static_cast<double>(MIN_RETRY_AFTER.count());
  if (value) {
    const std::optional<double> parsed = parse_python_float(*value);
    if (parsed && std::isfinite(*parsed) && std::trunc(*parsed) > 0.0) secs = std::trunc(*parsed);
  }
  secs = std::clamp(secs, static_cast<double>(MIN_RETRY_AFTER.count()),
                    static_cast<double>(MAX_RETRY_AFTER.count()));
  retry_after_ = now() + seconds{static_cast<std::int64_t>(secs)};
}

void FundamentalCalendar::load_cache_file() {
  std::ifstream in(cache_path_, std::ios::binary);
  // A missing or unreadable file, text that is not a JSON object, or a file with no event holding
  // a truthy time leaves the state untouched.
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<Json> parsed = pyfmt::parse_json_bounded<Json>(text);
  if (!parsed || !parsed->is_object()) return;
  const Json& doc = *parsed;
  const Json& list = member(doc, "events");
  if (!list.is_array() || list.empty()) return;
  std::vector<StoredEvent> kept;
  for (const Json& item : list) {
    if (item.is_object() && pyfmt::truthy(member(item, "time"))) kept.push_back(stored(item));
  }
  if (kept.empty()) return;
  const TimePoint t = now();
  std::optional<TimePoint> fetched;
  const Json& at = member(doc, "fetched_at");
  if (at.is_string()) fetched = _parse_event_time(at.get_ref<const std::string&>());
  // A missing or unparseable fetched_at counts as now. The list is then "disk" and fresh, so
  // without_fetch serves it without asking the feed.
  if (!fetched) fetched = t;
  events_ = make_event_list(std::move(kept));
  fetched_at_ = fetched;
  // A fetch time in the future, or one older than DISK_TTL, marks the list disk_stale, so the next
  // refresh fetches.
  source_ = (t >= *fetched && time_between(*fetched, t) <= DISK_TTL) ? "disk" : "disk_stale";
}

void FundamentalCalendar::write_cache_file() const {
  Json doc = Json::object();
  doc["fetched_at"] = iso_or_null(fetched_at_);
  doc["source"] = "forexfactory";
  doc["events"] = to_list(events_);
  const std::string text = pyfmt::dumps(doc);

  std::filesystem::path tmp = cache_path_;
  // calendar_cache.json is written through calendar_cache.tmp.
  tmp.replace_extension(".tmp");
  // Written beside the cache and renamed over it, so a reader never sees half a
  // file and a failed write leaves the old cache in place. The cache is only a
  // convenience: a failure to write it is no failure of the refresh.
  try {
    if (cache_path_.has_parent_path()) files::create_private_directory(cache_path_.parent_path());
    files::replace_file(cache_path_, text, tmp);
  } catch (const std::exception&) {
  }
}

asio::awaitable<Json> FundamentalCalendar::upcoming(int hours, std::optional<std::string> impact,
                                                    std::optional<std::string> currency,
                                                    std::optional<std::string> symbol) {
  const EventList events = co_await refresh_list();
  const TimePoint t = now();
  // Only 0 means the default. Other values are clamped, so -5 becomes 1 and 500 becomes 168.
  int horizon = hours == 0 ? kDefaultHours : hours;
  horizon = std::clamp(horizon, 1, kMaxHours);
  const TimePoint end = t + std::chrono::hours{horizon};

  std::set<std::string> currencies;
  // A symbol, when given, wins over a currency.
  if (symbol && !symbol->empty()) {
    currencies = currencies_from_symbol(*symbol);
  } else if (currency && !currency->empty()) {
    currencies = {ascii_upper(text::ascii_strip(*currency))};
  }

  Json out = Json::array();
  for (const StoredEvent& e : events->events) {
    // Only events from now up to the end of the horizon count; past events and those without a
    // time are left out.
    if (!e.time || *e.time < t || *e.time > end) continue;
    if (!impact_passes(impact, e.impact)) continue;
    if (!currencies.empty() && currencies.count(e.country) == 0) continue;
    const std::int64_t mins = floor_minutes(*e.time - t);
    Json item = e.fields;
    item["minutes_until"] = mins;
    // Rounded to two decimals: 95 minutes gives 1.58.
    item["hours_until"] = std::round(static_cast<double>(mins) / 60.0 * 100.0) / 100.0;
    out.push_back(std::move(item));
  }
  co_return out;
}

asio::awaitable<Json> FundamentalCalendar::check_blackout(std::string symbol,
                                                          std::int64_t blackout_minutes) {
  const std::set<std::string> currencies = currencies_from_symbol(symbol);
  const EventList events = co_await refresh_list();
  const TimePoint t = now();
  const TimePoint::duration window = blackout_window(blackout_minutes);
  const std::int64_t horizon = near_horizon(blackout_minutes);

  // Only events between the window's start and the farther of its end and the
  // near horizon's can block or be near; they are judged in list order, as the
  // verdict lists them. A reach at the clock's limit has no bound at all: the
  // distance to an event further off than the clock spans is held at that
  // limit, and so is still inside it.
  const TimePoint::duration near_reach =
      blackout_window(horizon < kMaxHorizon ? horizon + 1 : horizon);
  // A negative window reaches no time back.
  const TimePoint::duration reach_back = std::max(window, TimePoint::duration::zero());
  const TimePoint::duration reach_ahead = std::max(window, near_reach);
  const TimePoint first =
      reach_back == TimePoint::duration::max() ? TimePoint::min() : saturating_add(t, -reach_back);
  const TimePoint last =
      reach_ahead == TimePoint::duration::max() ? TimePoint::max() : saturating_add(t, reach_ahead);
  const std::vector<std::size_t> within = dated_between(*events, currencies, first, last);

  Json blocking = Json::array();
  std::vector<std::pair<std::int64_t, const StoredEvent*>> near;
  for (const std::size_t index : within) {
    const StoredEvent& e = events->events[index];
    if (currencies.count(e.country) == 0) continue;
    if (e.impact != "high") continue;
    if (!e.time) continue;
    const auto delta = time_between(t, *e.time);
    const std::int64_t mins = minutes_between(t, *e.time);
    const auto magnitude = delta < TimePoint::duration::zero() ? -delta : delta;
    // An event blocks when it is within the window on either side of now. With a 30-minute window,
    // an event 20 minutes ago blocks with minutes_until -20.
    if (magnitude <= window) {
      Json item = e.fields;
      item["minutes_until"] = mins;
      blocking.push_back(std::move(item));
    } else if (mins >= 0 && mins <= horizon) {
      near.emplace_back(mins, &e);
    }
  }
  // The stable sort orders near events by minutes and keeps list order for ties; the list is then
  // capped at eight.
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json near_list = Json::array();
  for (std::size_t i = 0; i < near.size() && i < kNearLimit; ++i) {
    Json item = near[i].second->fields;
    item["minutes_until"] = near[i].first;
    near_list.push_back(std::move(item));
  }

  Json retry_in = nullptr;
  if (retry_after_ && *retry_after_ > t) {
    // Whole seconds left until the feed may be asked again, truncated.
    retry_in = static_cast<std::int64_t>(duration_cast<seconds>(*retry_after_ - t).count());
  }

  Json note = blackout_note(source_, last_error_, currencies, blocking.empty() && near_list.empty(),
                            horizon);

  Json currency_list = Json::array();
  for (const std::string& c : currencies) currency_list.push_back(c);

  Json v = Json::object();
  v["symbol"] = symbol;
  v["currencies"] = std::move(currency_list);
  // An unavailable calendar is never safe to trade, even with nothing blocking.
  v["safe_to_trade"] = blocking.empty() && source_ != "unavailable";
  v["blackout_minutes"] = blackout_minutes;
  v["blocking_events"] = std::move(blocking);
  v["upcoming_near"] = std::move(near_list);
  v["upcoming_horizon_minutes"] = horizon;
  v["calendar_source"] = source_;
  v["calendar_error"] = text_or_null(last_error_);
  v["calendar_event_count"] = static_cast<std::int64_t>(events->events.size());
  v["calendar_fetched_at"] = iso_or_null(fetched_at_);
  v["calendar_retry_after"] = iso_or_null(retry_after_);
  v["calendar_retry_in_seconds"] = std::move(retry_in);
  v["note"] = std::move(note);
  v["utc_now"] = iso(t);
  co_return v;
}

asio::awaitable<Json> FundamentalCalendar::summary_for_context(int hours) {
  // Refreshes once first, so both upcoming() calls below find the list already refreshed.
  co_await refresh_list();
  Json high = co_await upcoming(hours, "high");
  // The medium filter passes high events too. This list looks at most twelve hours ahead.
  Json medium = co_await upcoming(std::min(hours, 12), "medium");
  const auto first = [](const Json& list) {
    Json out = Json::array();
    for (std::size_t i = 0; i < list.size() && i < kSummaryLimit; ++i) out.push_back(list[i]);
    return out;
  };
  Json s = Json::object();
  s["utc_now"] = iso(now());
  s["calendar_source"] = source_;
  s["calendar_error"] = text_or_null(last_error_);
  s["calendar_retry_after"] = iso_or_null(retry_after_);
  s["high_impact_next_hours"] = hours;
  // The count is of every high-impact event found, before the list is cut to five.
  s["high_impact_count"] = static_cast<std::int64_t>(high.size());
  s["next_high_impact"] = first(high);
  s["medium_or_high_next_12h"] = first(medium);
  co_return s;
}

}  // namespace selvarin::analysis
