/*
 * Assembles the agent's runtime context as one text of headed sections: settings and risk limits,
 * kill switch, account and positions, market clock, economic calendar, active strategy, retrieved
 * memories and a fixed memory policy. Each source is read by its own helper, which falls back to a
 * placeholder line when that source fails or is absent, so one broken source does not stop the
 * rest of the pack. Cancellation is the one failure every helper rethrows, so a cancelled caller
 * is not held up by the fallbacks. The account is read synchronously, then the memory search and
 * the calendar summary are awaited in turn.
 */
#include "engine/memory/context.hpp"

#include <exception>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/analysis/market_clock.hpp"
#include "engine/memory/store.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "engine/strategies/catalogue.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::memory {

namespace asio = boost::asio;

namespace {

// Passed to the memory search as the hit count and minimum score, and reused as the size of the
// recent-memories fallback.
constexpr int kMemoryHits = 5;
constexpr double kMemoryMinScore = 0.28;
// The calendar section lists at most this many upcoming high-impact events.
constexpr std::size_t kCalendarLines = 5;

// Booleans are spelt the Python way so every flag in the pack reads alike.
std::string py_bool(bool b) {
  return b ? "True" : "False";
}

// ", ".join(items), or "none" for an empty list.
std::string joined_or_none(const Json& list) {
  std::string out;
  if (list.is_array())
    for (const Json& v : list) {
      if (!out.empty()) out += ", ";
      out += pyfmt::str(v);
    }
  return out.empty() ? "none" : out;
}

// A missing key renders as a null value instead of throwing, so an incomplete event or memory
// still yields a line.
std::string value_text(const Json& event, const char* key) {
  const auto it = event.find(key);
  return pyfmt::str(it == event.end() ? Json(nullptr) : *it);
}

// An event with minutes_until 30 ends in "(in 30m)"; a null or missing minutes_until falls back to
// the event's own time field inside the brackets.
std::string fmt_event(const Json& event) {
  std::string out = value_text(event, "country") + " " + value_text(event, "impact") + " — " +
                    value_text(event, "title") + " (";
  const auto minutes = event.find("minutes_until");
  if (minutes != event.end() && !minutes->is_null())
    out += "in " + pyfmt::str(*minutes) + "m";
  else
    out += value_text(event, "time");
  out += ")";
  return out;
}

struct AccountLines {
  std::string account = "MT5 disconnected";
  std::string positions = "unknown";
};

AccountLines account_lines(AppState& state) {
  AccountLines lines;
  // The client is only read here; a missing or disconnected client leaves both default lines.
  const auto client = state.mt5;  // never made here
  if (!client || !client->connected) return lines;
  try {
    // Both values go into a temporary first, so a throw from either call leaves both defaults,
    // never a new account line beside an old positions line.
    AccountLines read;
    const auto account = client->account_info();
    const std::size_t open = client->positions_total();
    // When account_info returns nothing, the account line stays "MT5 disconnected" while the
    // positions line still shows the count.
    if (account)
      read.account = "login=" + std::to_string(account->login) +
                     " equity=" + pyfmt::fixed(account->equity, 2) +
                     " balance=" + pyfmt::fixed(account->balance, 2) +
                     " margin_free=" + pyfmt::fixed(account->free_margin, 2) +
                     " leverage=" + std::to_string(account->leverage);
    read.positions = std::to_string(open) + " open";
    lines = std::move(read);
  } catch (const std::exception& e) {
    // Other read errors are swallowed and the defaults stand.
    if (async::is_cancellation(e)) throw;
  }
  return lines;
}

std::string strategy_block(const AppSettings& settings) {
  const auto strategy =
      strategies::resolve_strategy(settings.active_strategy_id, settings.custom_strategies);
  // With no resolvable strategy the section says the agent trades discretionarily.
  if (!strategy) return "Discretionary (no fixed strategy).";
  return strategy->name + " [" + strategy->id + "]\nDescription: " + strategy->description +
         "\nRules:\n" + std::string(pyfmt::strip(strategy->rules));
}

asio::awaitable<std::vector<std::string>> memory_lines(AppState& state, const std::string& query) {
  std::vector<std::string> lines;
  const auto store = state.memory;
  if (!store) co_return lines;
  try {
    Json found = Json::array();
    bool scored = false;
    // A blank query skips the search; scores are shown only when the search found something, since
    // the recent-memories fallback carries no score.
    if (!pyfmt::strip(query).empty()) {
      found = co_await store->search(query, kMemoryHits, kMemoryMinScore);
      scored = !found.empty();
    }
    if (found.empty()) found = store->list_recent(kMemoryHits);
    for (const Json& m : found) {
      std::string line = "- [" + value_text(m, "kind") + "] ";
      if (scored) line += "(score=" + pyfmt::str(m.value("score", Json(nullptr))) + ") ";
      // What the store accepted is seen whole; only memories stored before
      // their content was limited are cut, to the same limit.
      const std::string content = value_text(m, "content");
      // With a limit of N, an older memory longer than N codepoints becomes its first N-1
      // codepoints plus an ellipsis, N in all.
      if (pyfmt::codepoint_count(content) > MEMORY_MAX_CHARS)
        line += pyfmt::head(content, MEMORY_MAX_CHARS - 1) + "…";
      else
        line += content;
      lines.push_back(std::move(line));
    }
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    // Lines already built are discarded too, so a failure partway shows "(none retrieved)" rather
    // than a partial list.
    lines.clear();
  }
  co_return lines;
}

struct CalendarLines {
  std::int64_t count = 0;
  std::vector<std::string> lines;
};

asio::awaitable<CalendarLines> calendar_lines(analysis::FundamentalCalendar* calendar) {
  CalendarLines out;
  try {
    // A missing calendar goes through the same fallback as a failing one.
    if (!calendar) throw std::runtime_error("calendar unavailable");
    const Json summary = co_await calendar->summary_for_context(24);
    const Json& count =
        summary.contains("high_impact_count") ? summary["high_impact_count"] : Json(0);
    // A count that is absent or not a number reads as 0.
    out.count = count.is_number() ? count.get<std::int64_t>() : 0;
    if (summary.contains("next_high_impact") && summary["next_high_impact"].is_array())
      for (const Json& e : summary["next_high_impact"]) {
        if (out.lines.size() == kCalendarLines) break;
        out.lines.push_back("- " + fmt_event(e));
      }
    // An empty or missing event list still leaves the section one explanatory line.
    if (out.lines.empty()) out.lines.push_back("- No high-impact events in the next 24h");
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    // On failure the header shows a count of 0 and the section says the calendar is unavailable.
    out = CalendarLines{0, {"- (calendar unavailable)"}};
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::string> build_context_pack(AppState& state, std::string query,
                                                ContextPackSources sources) {
  const AppSettings& s = state.settings;
  const RiskLimits& r = s.risk;
  // Without a risk gate the kill switch is reported as not engaged.
  const bool kill_switch = state.risk != nullptr && state.risk->kill_switch_engaged();
  const AccountLines account = account_lines(state);
  const std::string strategy = strategy_block(s);
  const std::vector<std::string> memories = co_await memory_lines(state, query);
  const Json clock = analysis::build_market_clock(sources.now, s.allowed_symbols);
  const CalendarLines calendar = co_await calendar_lines(sources.calendar);

  std::string allowed;
  for (const std::string& sym : s.allowed_symbols) {
    if (!allowed.empty()) allowed += ", ";
    allowed += sym;
  }
  // An empty symbol list is replaced by an instruction, so the agent does not make symbols up.
  if (allowed.empty())
    allowed = "(none — tell user to configure Settings → Markets; do not invent symbols)";

  std::vector<std::string> lines{
      "## Runtime context (authoritative — prefer over guesses)",
      "- Approval mode: " + std::string(to_string(s.approval_mode)),
      "- Allowed symbols: " + allowed,
      "- Risk: max_lot=" + pyfmt::float_repr(r.max_lot) +
          ", max_positions=" + std::to_string(r.max_open_positions) +
          ", max_daily_loss_pct=" + pyfmt::float_repr(r.max_daily_loss_pct) +
          ", max_risk_per_trade_pct=" + pyfmt::float_repr(r.max_risk_per_trade_pct) +
          ", news_blackout_min=" + std::to_string(r.news_blackout_minutes) +
          ", require_sl=" + py_bool(r.require_stop_loss),
      "- Kill switch: " + py_bool(kill_switch),
      "- Account: " + account.account,
      "- Positions: " + account.positions,
      "",
      "## Time & sessions (authoritative clock — do not invent the time)",
      "- UTC now: " + value_text(clock, "utc_now"),
      "- Weekday: " + value_text(clock, "weekday") +
          " | forex_market_open=" + py_bool(clock.value("forex_market_open", false)) +
          " | crypto_market_open=" + py_bool(clock.value("crypto_market_open", false)),
      "- Open FX sessions: " + joined_or_none(clock.value("open_sessions", Json::array())),
      "- Overlaps: " + joined_or_none(clock.value("session_overlaps", Json::array())),
      "- Tradable now: " + joined_or_none(clock.value("tradable_now", Json::array())),
      "- Paused now: " + joined_or_none(clock.value("paused_now", Json::array())),
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, split to fit
      "- forex_market_open=false does NOT pause crypto. Trade suitable symbols only after "
      "classify/research.",
      "- Heuristic hours are provisional. Use inspect_symbol_profile + "
      "run_market_hours_researcher when unsure.",
      "- Use hibernate_trading_session to sleep until a better window instead of empty ticks.",
      "",
      "## Economic calendar (next 24h high-impact: " + std::to_string(calendar.count) + ")",
  };
  // The event lines follow the header that already carries the high-impact count.
  lines.insert(lines.end(), calendar.lines.begin(), calendar.lines.end());
  lines.push_back(
      "- Use get_upcoming_events / check_news_blackout before entries; respect news blackout.");
  lines.push_back("");
  lines.push_back("## Active strategy");
  lines.push_back(strategy);
  lines.push_back("");
  lines.push_back("## Retrieved memories (RAG)");
  lines.push_back("Prefer these when relevant; do not invent conflicting user preferences.");
  // An empty result, whether nothing matched or the lookup failed, still leaves the section one
  // line.
  if (memories.empty())
    lines.push_back("- (none retrieved)");
  else
    lines.insert(lines.end(), memories.begin(), memories.end());
  lines.push_back("");
  lines.push_back("## Memory policy");
  lines.push_back(
      "- Use remember_memory for durable preferences, lessons, and trade notes the user wants "
      "kept.");
  lines.push_back(
      "- Use recall_memories before repeating past advice or when the user refers to prior "
      "decisions.");
  lines.push_back(
      "- Use list_allowed_markets for the tradable symbol list; never ask the user to restate "
      "it.");

  // The lines are joined with newlines and no trailing newline, and any whitespace left at either
  // end of the whole text is trimmed.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  co_return std::string(pyfmt::strip(out));
}

}  // namespace selvarin::memory
