/*
 * Tells where the trading week stands in UTC and what kind of market a symbol is. Fixed hour
 * windows decide which of the four FX sessions are open, and a weekday-and-minute rule decides the
 * FX weekend. Substring tokens sort symbol names and terminal paths into asset classes. Each
 * public builder first floors its instant to microseconds and takes every flag from that one
 * instant. Local clock texts use IANA zones looked up once into a function-local static, which
 * load_market_zones fills at start-up, and every result is an ordered JSON map built field by
 * field.
 */
#include "engine/analysis/market_clock.hpp"

#include <exception>

#include <date/date.h>
#include <date/tz.h>

#include "platform/async/clock.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::analysis {

namespace {

using text::ascii_upper;

using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Indexed by the weekday from utc_parts, whose 0 is Sunday, so the order must start with Sunday.
constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

struct UtcParts {
  unsigned weekday;  // 0 = Sunday
  int minute_of_day;
};

// Takes the UTC weekday and the whole minutes since midnight, with seconds dropped: 21:30:45 on a
// Friday gives weekday 5 and minute 1290.
UtcParts utc_parts(TimePoint t) {
  const auto day = floor<date::days>(t);
  const auto since_midnight = floor<minutes>(t - day);
  return {date::weekday(day).c_encoding(), static_cast<int>(since_midnight.count())};
}

// Python's datetime carries microseconds; so does every instant here.
TimePoint normalise(std::optional<TimePoint> t) {
  // An absent instant reads the process clock at call time, and a given one is only floored. A
  // value that is already whole microseconds comes back unchanged.
  return floor<microseconds>(t ? *t : async::system_clock().now());
}

// Hours compared in whole minutes: hour + minute / 60 >= o exactly when the minute
// of the day is at least 60 * o, and seconds never count.
bool window_open(int open_hour, int close_hour, int minute_of_day) {
  const int o = open_hour * 60;
  const int c = close_hour * 60;
  // Equal open and close hours make a window that never closes.
  if (o == c) return true;
  // A daytime window is half-open: open at the opening minute, closed from the closing minute on.
  if (o < c) return o <= minute_of_day && minute_of_day < c;
  // A window that crosses midnight, such as Sydney 21 to 6, gives o=1260 and c=360. So 23:00
  // (1380) and 05:59 (359) are open, and 06:00 (360) is not.
  return minute_of_day >= o || minute_of_day < c;
}

bool forex_open_at(const UtcParts& p) {
  // Friday 20:59 is minute 1259, which is open, while 21:00 is closed until Sunday 21:00. Monday
  // to Thursday is open at every minute.
  constexpr int kCutoff = 21 * 60;
  if (p.weekday == 6) return false;                                // Saturday
  if (p.weekday == 0 && p.minute_of_day < kCutoff) return false;   // Sunday before 21:00
  if (p.weekday == 5 && p.minute_of_day >= kCutoff) return false;  // Friday from 21:00
  return true;
}

// The zones are looked up once; the database does not change while we run.
const date::time_zone* zone(std::string_view name) {
  // locate_zone throws when the name is missing from the database, and the exception passes out
  // through zones().
  return date::locate_zone(std::string(name));
}

struct Zones {
  // sessions[i] holds the zone of FOREX_SESSIONS[i].
  const date::time_zone* sessions[4];
  const date::time_zone* new_york;
  const date::time_zone* london;
  const date::time_zone* tokyo;
};

const Zones& zones() {
  // A function-local static is built once, even under concurrent first calls. If the lambda
  // throws, nothing is stored and the next call tries again, which is why load_market_zones can
  // swallow a failure.
  static const Zones z = [] {
    Zones out{};
    for (std::size_t i = 0; i < FOREX_SESSIONS.size(); ++i) {
      out.sessions[i] = zone(FOREX_SESSIONS[i].tz_name);
    }
    out.new_york = zone("America/New_York");
    out.london = zone("Europe/London");
    out.tokyo = zone("Asia/Tokyo");
    return out;
  }();
  return z;
}

// Writes exactly `width` digits, zero-padded on the left: 7 at width 2 gives "07". Digits above
// the width are dropped, so 123 at width 2 gives "23". The width must not exceed the buffer's 8.
void put_digits(std::string& out, unsigned value, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// "YYYY-MM-DD HH:MM[:SS] <abbreviation>" in the zone (or UTC when none), as
// strftime's %Y-%m-%d %H:%M[:%S] %Z prints it. The clock is asked for on every
// agent turn, so the digits are written directly.
std::string local_text(TimePoint t, const date::time_zone* z, bool with_seconds) {
  // Seconds are dropped before the lookup, so the offset and abbreviation are those in force at
  // that whole second.
  const auto secs = floor<seconds>(t);
  // With no zone the offset stays zero and the abbreviation stays "UTC".
  std::string abbrev = "UTC";
  auto local = secs;
  if (z != nullptr) {
    const date::sys_info info = z->get_info(secs);
    // The offset turns the UTC time into wall-clock time, and the date is taken afterwards: 20:00
    // UTC with a +9 hour offset prints 05:00 of the next day.
    local += info.offset;
    abbrev = info.abbrev;
  }
  const auto day = floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> hms{local - day};
  std::string out;
  out.reserve(32);
  put_digits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back(' ');
  put_digits(out, static_cast<unsigned>(hms.hours().count()), 2);
  out.push_back(':');
  put_digits(out, static_cast<unsigned>(hms.minutes().count()), 2);
  if (with_seconds) {
    out.push_back(':');
    put_digits(out, static_cast<unsigned>(hms.seconds().count()), 2);
  }
  out.push_back(' ');
  out += abbrev;
  return out;
}

// 7 gives "07:00".
std::string hour_text(int hour) {
  std::string out;
  put_digits(out, static_cast<unsigned>(hour), 2);
  out += ":00";
  return out;
}

// Explicit ASCII ranges, so the result does not depend on the locale.
bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& tokens) {
  // Plain substring search in array order. A match anywhere counts, so both "SOLUSD" and "XSOLX"
  // hit "SOL".
  for (std::string_view t : tokens) {
    if (s.find(t) != std::string_view::npos) return true;
  }
  return false;
}

Json list_of(std::initializer_list<const char*> items) {
  Json out = Json::array();
  for (const char* s : items) out.push_back(s);
  return out;
}

// Crypto is always tradable. Forex, metal, index and other all follow fx_open.
Json market_status(std::string_view symbol, AssetClass c, bool fx_open) {
  Json s = Json::object();
  s["symbol"] = symbol;
  s["asset_class"] = to_string(c);
  if (c == AssetClass::crypto) {
    s["tradable_now"] = true;
    s["reason"] = "Crypto typically trades 24/7 — do not skip because forex is closed";
  } else {
    s["tradable_now"] = fx_open;
    s["reason"] = fx_open ? "FX/cash-session market open"
                          : "Weekend / outside typical FX cash session — skip this symbol, not "
                            "all markets";
  }
  return s;
}

std::string text_field(const Json& info, const char* key) {
  // A null map, an error-only map, a missing key and a non-string value all give empty text.
  // build_symbol_profile prints empty text as "n/a".
  if (!info.is_object()) return {};
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string_view to_string(AssetClass c) {
  // Any value without its own case ends at the final return of "other".
  switch (c) {
    case AssetClass::forex:
      return "forex";
    case AssetClass::crypto:
      return "crypto";
    case AssetClass::metal:
      return "metal";
    case AssetClass::index:
      return "index";
    case AssetClass::other:
      break;
  }
  return "other";
}

bool forex_market_open(TimePoint t) {
  return forex_open_at(utc_parts(t));
}

AssetClass classify_symbol(std::string_view symbol) {
  std::string s;
  s.reserve(symbol.size());
  // Punctuation and suffix separators are dropped and letters upper-cased: "btc/usd" becomes
  // "BTCUSD".
  for (char ch : symbol) {
    if (ascii_letter(ch) || ascii_digit(ch)) s.push_back(ascii_upper(ch));
  }
  // The groups are tried crypto, metal, index, so "XAUUSD" is metal and "BTCUSD" is crypto even
  // though each has six letters.
  if (contains_any(s, CRYPTO_TOKENS)) return AssetClass::crypto;
  if (contains_any(s, METAL_TOKENS)) return AssetClass::metal;
  if (contains_any(s, INDEX_TOKENS)) return AssetClass::index;
  // Six letters at the front, or six anywhere: the first implies the second.
  std::size_t letters = 0;
  for (char ch : s) letters += ascii_letter(ch) ? 1 : 0;
  // "EURUSD.m" cleans to "EURUSDM", seven letters, so it is forex. "AB12" has only two letters and
  // is other.
  if (letters >= 6) return AssetClass::forex;
  return AssetClass::other;
}

std::optional<AssetClass> classify_from_mt5_path(std::string_view path,
                                                 std::string_view description) {
  std::string blob;
  blob.reserve(path.size() + description.size() + 1);
  for (char ch : path) blob.push_back(ascii_upper(ch));
  // The blank keeps a token from spanning the join of path and description.
  blob.push_back(' ');
  for (char ch : description) blob.push_back(ascii_upper(ch));
  // Tried crypto, metal, index, forex. A path like "Forex\Majors\EURUSD" upper-cases to contain
  // "FOREX". No match gives nullopt, so the caller falls back to the name.
  if (contains_any(blob, CRYPTO_PATH_TOKENS)) return AssetClass::crypto;
  if (contains_any(blob, METAL_PATH_TOKENS)) return AssetClass::metal;
  if (contains_any(blob, INDEX_PATH_TOKENS)) return AssetClass::index;
  if (contains_any(blob, FOREX_PATH_TOKENS)) return AssetClass::forex;
  return std::nullopt;
}

Json baseline_hours_hint(AssetClass c) {
  Json windows = Json::array();
  Json peaks = Json::array();
  const char* summary = "";
  switch (c) {
    case AssetClass::crypto:
      windows = list_of({"00:00-24:00"});
      peaks = list_of({"13:00-21:00"});
      summary =
          "Crypto CFDs/spot usually quote 24/7; liquidity still peaks with US hours. Confirm with "
          "broker symbol path and research.";
      break;
    case AssetClass::forex:
      windows = list_of({"Sun 21:00 – Fri 21:00"});
      peaks = list_of({"07:00-16:00 London", "12:00-16:00 London–NY overlap"});
      summary =
          "FX cash session is roughly Sun evening–Fri evening UTC. Heuristic only — research "
          "broker hours.";
      break;
    case AssetClass::metal:
      windows = list_of({"Sun 22:00 – Fri 21:00 (broker-dependent)"});
      peaks = list_of({"08:00-17:00", "13:00-20:00"});
      summary =
          "Gold/silver often follow FX-like sessions but brokers differ. Research before assuming "
          "weekend closed.";
      break;
    case AssetClass::index:
      windows = list_of({"Mon–Fri cash + extended (broker-dependent)"});
      peaks = list_of({"13:30-20:00 US cash open for US indices"});
      summary =
          "Index CFDs may offer extended hours; cash session liquidity differs. Research the "
          "specific contract.";
      break;
    case AssetClass::other:
      // Other leaves both lists as empty arrays.
      summary =
          "Unknown asset class — use inspect_symbol_profile + research subagent before trading or "
          "hibernating.";
      break;
  }
  Json hint = Json::object();
  // Every hint is marked provisional, whatever the class.
  hint["provisional"] = true;
  hint["typical_windows_utc"] = std::move(windows);
  hint["liquidity_peaks_utc"] = std::move(peaks);
  hint["summary"] = summary;
  return hint;
}

Json symbol_market_status(std::string_view symbol, std::optional<TimePoint> now) {
  const TimePoint t = normalise(now);
  // Classifies by the name alone; terminal data is never read here.
  return market_status(symbol, classify_symbol(symbol), forex_market_open(t));
}

Json build_symbol_profile(std::string_view symbol, const Json& mt5_info,
                          std::optional<TimePoint> now) {
  const TimePoint t = normalise(now);
  const std::string path = text_field(mt5_info, "path");
  const std::string description = text_field(mt5_info, "description");
  const std::optional<AssetClass> from_path = classify_from_mt5_path(path, description);
  const AssetClass from_name = classify_symbol(symbol);
  // A class from the path wins over the class from the name.
  const AssetClass chosen = from_path.value_or(from_name);

  Json status = symbol_market_status(symbol, t);
  // The status is rewritten only when the path's class differs from the name's. When they agree,
  // or the path gives nothing, the name-based status stands.
  if (from_path && *from_path != from_name) {
    status["asset_class"] = to_string(*from_path);
    if (*from_path == AssetClass::crypto) {
      status["tradable_now"] = true;
      status["reason"] = "MT5 path suggests crypto — typically 24/7; confirm via research";
    } else {
      // A non-crypto path class follows the same FX weekend rule as the name-based status; only
      // the reason text differs.
      const bool open = forex_market_open(t);
      status["tradable_now"] = open;
      status["reason"] = open ? "Heuristic cash-session open"
                              : "Heuristic cash-session closed — research may still find "
                                "extended hours";
    }
  }

  Json sources = Json::object();
  sources["symbol_name"] = to_string(from_name);
  // JSON null when the path and description gave no class.
  sources["mt5_path"] = from_path ? Json(to_string(*from_path)) : Json(nullptr);
  sources["chosen"] = to_string(chosen);

  std::string prompt = "Identify what ";
  prompt += symbol;
  prompt +=
      " is (forex/crypto/metal/index/stock/energy/other), typical liquid sessions in UTC, whether "
      "it trades on weekends, and when to stand aside. MT5 path=";
  prompt += path.empty() ? "n/a" : path;
  prompt += "; description=";
  prompt += description.empty() ? "n/a" : description;
  prompt += ".";

  Json profile = Json::object();
  profile["ok"] = true;
  profile["symbol"] = symbol;
  profile["asset_class"] = to_string(chosen);
  profile["classification_sources"] = std::move(sources);
  // Copied as given, including null or an error-only map.
  profile["mt5"] = mt5_info;
  profile["heuristic_status"] = std::move(status);
  profile["baseline_hours"] = baseline_hours_hint(chosen);
  profile["research_required"] = true;
  profile["research_prompt"] = std::move(prompt);
  profile["notes"] = list_of({
      "Heuristic hours are provisional starting points only.",
      "Call run_market_hours_researcher or run_research_analyst to confirm asset type and "
      "suitable hours.",
      "Persist durable findings with remember_memory(kind='market_hours').",
  });
  return profile;
}

Json build_market_clock(std::optional<TimePoint> now,
                        const std::optional<std::vector<std::string>>& symbols) {
  const TimePoint t = normalise(now);
  const UtcParts parts = utc_parts(t);
  const Zones& z = zones();

  Json sessions = Json::array();
  Json open_sessions = Json::array();
  // Filled in FOREX_SESSIONS order.
  bool is_open[FOREX_SESSIONS.size()];
  for (std::size_t i = 0; i < FOREX_SESSIONS.size(); ++i) {
    const SessionWindow& w = FOREX_SESSIONS[i];
    // Only the minute of the day counts, not the weekday. On a Saturday the sessions still report
    // their hour windows while forex_market_open is false.
    is_open[i] = window_open(w.open_hour_utc, w.close_hour_utc, parts.minute_of_day);
    Json s = Json::object();
    s["name"] = w.name;
    s["city"] = w.city;
    s["open"] = is_open[i];
    s["open_utc"] = hour_text(w.open_hour_utc);
    s["close_utc"] = hour_text(w.close_hour_utc);
    s["local_time"] = local_text(t, z.sessions[i], false);
    sessions.push_back(std::move(s));
    if (is_open[i]) open_sessions.push_back(w.name);
  }
  // This mapping holds only while FOREX_SESSIONS keeps the order sydney, tokyo, london, new_york.
  const bool sydney = is_open[0], tokyo = is_open[1], london = is_open[2], new_york = is_open[3];
  Json overlaps = Json::array();
  // At 13:00 (minute 780), London [420,960) and New York [720,1260) are both open, giving
  // london_new_york. At 08:00, Tokyo [0,540) and London give tokyo_london.
  if (london && new_york) overlaps.push_back("london_new_york");
  if (tokyo && london) overlaps.push_back("tokyo_london");
  if (sydney && tokyo) overlaps.push_back("sydney_tokyo");

  Json clocks = Json::array();
  // Captures t and clocks by reference; it is called only within this function.
  const auto clock_entry = [&](const char* label, const date::time_zone* tz) {
    Json c = Json::object();
    c["label"] = label;
    c["time"] = local_text(t, tz, true);
    clocks.push_back(std::move(c));
  };
  clock_entry("UTC", nullptr);
  clock_entry("New York", z.new_york);
  clock_entry("London", z.london);
  clock_entry("Tokyo", z.tokyo);

  // Worked out once and shared by every symbol below.
  const bool fx_open = forex_open_at(parts);
  Json statuses = Json::array();
  Json tradable = Json::array();
  Json paused = Json::array();
  if (symbols) {
    for (const std::string& sym : *symbols) {
      Json s = market_status(sym, classify_symbol(sym), fx_open);
      (s["tradable_now"].get<bool>() ? tradable : paused).push_back(sym);
      statuses.push_back(std::move(s));
    }
  }

  Json clock = Json::object();
  clock["ok"] = true;
  clock["utc_now"] = pyfmt::isoformat(t);
  // Whole seconds since the epoch.
  clock["unix"] = static_cast<std::int64_t>(floor<seconds>(t).time_since_epoch().count());
  clock["weekday"] = kWeekdayNames[parts.weekday];
  // All of Saturday and Sunday count as weekend, including Sunday after the 21:00 reopening.
  clock["is_weekend"] = parts.weekday == 6 || parts.weekday == 0;
  clock["forex_market_open"] = fx_open;
  clock["crypto_market_open"] = true;
  clock["open_sessions"] = std::move(open_sessions);
  clock["session_overlaps"] = std::move(overlaps);
  clock["sessions"] = std::move(sessions);
  clock["clocks"] = std::move(clocks);
  clock["symbols"] = std::move(statuses);
  clock["tradable_now"] = std::move(tradable);
  clock["paused_now"] = std::move(paused);
  clock["notes"] = list_of({
      "forex_market_open applies to FX/metals/indices — NOT crypto.",
      "If EURUSD is closed on Sunday but BTCUSD is allowed, analyze and trade BTC.",
      "Never treat forex_market_open=false as a blanket halt for all allowed markets.",
      "London–New York overlap (12:00–16:00 UTC) is typically highest FX liquidity.",
      "Use hibernate_trading_session to sleep until a better window instead of empty ticks.",
  });
  return clock;
}

// Building one clock runs zones() and reads every zone's rules. If that throws, the static stays
// unset, so each later clock retries the lookup.
void load_market_zones() {
  // A clock for now reads every zone's rules, not only its name. Without a
  // zone database the clocks that need it fail, as they would have, and
  // start-up goes on.
  try {
    (void)build_market_clock();
  } catch (const std::exception&) {
  }
}

}  // namespace selvarin::analysis
