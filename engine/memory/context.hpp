// The context pack: a Markdown text of what is true now (approval mode, allowed
// markets, risk limits, kill switch, account and positions, the market clock,
// the next high-impact calendar events, the active strategy, the memories
// retrieved for the current request, the memory policy), which the
// orchestrator's instructions carry so that the model does not guess the time,
// the symbols, the limits or the user's preferences.
//
// Built afresh from the shared state each time it is asked for; nothing of it
// is stored. The terminal reads, the memory retrieval and the calendar summary
// each fall back on their own failure; the strategy lookup and the market clock
// do not, and their failure fails the build.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/analysis/calendar.hpp"

namespace selvarin {
struct AppState;
}

namespace selvarin::memory {

// Where the pack takes the outside world from: the engine's calendar and the
// real time, unless a test gives its own. A null calendar counts as one whose
// summary failed.
struct ContextPackSources {
  analysis::FundamentalCalendar* calendar = &analysis::calendar;
  std::optional<std::chrono::system_clock::time_point> now;
};

// `query` (the running request's text) only steers which memories are
// retrieved: up to 5 search hits at 0.28, else the 5 most recent memories.
boost::asio::awaitable<std::string> build_context_pack(AppState& state, std::string query = "",
                                                       ContextPackSources sources = {});

}  // namespace selvarin::memory
