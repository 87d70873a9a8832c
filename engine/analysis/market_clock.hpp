// The market clock: which foreign-exchange sessions are open, the FX weekend
// pause, local times in the financial centres, and a symbol's asset class with
// provisional trading-hours hints.
//
// Everything here is a fixed heuristic in UTC; no broker calendar is consulted.
// The session hours do not move with daylight saving, only the local clocks do
// (from the system's IANA time-zone database). The maps go to the agent, the
// context pack and the clock route unchanged.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace selvarin::analysis {

using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

enum class AssetClass { forex, crypto, metal, index, other };

// "forex", "crypto", "metal", "index", "other".
std::string_view to_string(AssetClass c);

struct SessionWindow {
  std::string_view name;
  std::string_view city;
  int open_hour_utc;
  int close_hour_utc;
  std::string_view tz_name;
};

inline constexpr std::array<SessionWindow, 4> FOREX_SESSIONS = {{
    {"sydney", "Sydney", 21, 6, "Australia/Sydney"},
    {"tokyo", "Tokyo", 0, 9, "Asia/Tokyo"},
    {"london", "London", 7, 16, "Europe/London"},
    {"new_york", "New York", 12, 21, "America/New_York"},
}};

// Substrings of the cleaned symbol name.
inline constexpr std::array<std::string_view, 10> CRYPTO_TOKENS = {
    "BTC", "ETH", "XRP", "LTC", "SOL", "ADA", "DOGE", "BNB", "DOT", "AVAX"};
inline constexpr std::array<std::string_view, 4> METAL_TOKENS = {"XAU", "XAG", "GOLD", "SILVER"};
inline constexpr std::array<std::string_view, 10> INDEX_TOKENS = {
    "US500", "US30", "NAS100", "NASDAQ", "SPX", "SP500", "GER40", "UK100", "JP225", "DJ30"};

// Substrings of the upper-cased terminal path and description.
inline constexpr std::array<std::string_view, 5> CRYPTO_PATH_TOKENS = {"CRYPTO", "BITCOIN",
                                                                       "ETHEREUM", "BTC", "ETH"};
inline constexpr std::array<std::string_view, 5> METAL_PATH_TOKENS = {"METAL", "GOLD", "SILVER",
                                                                      "XAU", "XAG"};
inline constexpr std::array<std::string_view, 6> INDEX_PATH_TOKENS = {
    "INDEX", "INDICES", "CFD\\INDICES", "US500", "NASDAQ", "DOW"};
inline constexpr std::array<std::string_view, 5> FOREX_PATH_TOKENS = {"FOREX", "FX\\", "MAJOR",
                                                                      "MINOR", "EXOTIC"};

// Closed from Friday 21:00 to Sunday 21:00 UTC.
bool forex_market_open(TimePoint t);

AssetClass classify_symbol(std::string_view symbol);

// The class the terminal's path and description point to, or nullopt.
std::optional<AssetClass> classify_from_mt5_path(std::string_view path,
                                                 std::string_view description = {});

// `HoursHint` of a class.
Json baseline_hours_hint(AssetClass c);

// `SymbolMarketStatus`; no instant means now.
Json symbol_market_status(std::string_view symbol, std::optional<TimePoint> now = std::nullopt);

// `SymbolProfile`. `mt5_info` is the terminal's symbol map, a map with only
// `error` when reading it failed, or null.
Json build_symbol_profile(std::string_view symbol, const Json& mt5_info = nullptr,
                          std::optional<TimePoint> now = std::nullopt);

// `MarketClock`; no instant means now, no symbols means empty symbol lists.
Json build_market_clock(std::optional<TimePoint> now = std::nullopt,
                        const std::optional<std::vector<std::string>>& symbols = std::nullopt);

// Reads the sessions' time zones from the system's zone database, which the
// first market clock would otherwise do while its turn waits (milliseconds of
// file reads); start-up runs it before anything is served.
void load_market_zones();

}  // namespace selvarin::analysis
