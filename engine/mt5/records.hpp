// The broker records: what the terminal reports (account, symbol, bar, position)
// and what an order request returned, as the engine carries them.
//
// The terminal client fills them; everyone else reads them. Fields are in their
// published order, which is also the key order of their JSON form
// (`snapshot_dict`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace selvarin::mt5 {

using Json = nlohmann::ordered_json;

struct AccountSnapshot {
  std::int64_t login = 0;
  double balance = 0.0;
  double equity = 0.0;
  double margin = 0.0;
  double free_margin = 0.0;
  std::int64_t leverage = 0;
  std::string currency;
  int trade_mode = 0;  // 0 demo, 1 contest, 2 real
  std::string name;
  std::string server;
  std::string company;
};

struct SymbolInfo {
  std::string name;
  std::string description;
  std::string path;
  int digits = 0;
  double point = 0.0;
  double volume_min = 0.0;
  double volume_max = 0.0;
  double volume_step = 0.0;
  int trade_mode = 0;
  int spread = 0;
  int filling_mode = 0;           // bit 1 fill-or-kill, bit 2 immediate-or-cancel
  double trade_tick_value = 0.0;  // 0.0 when the terminal gives none
  double trade_tick_size = 0.0;   // 0.0 when the terminal gives none
};

struct RateBar {
  std::int64_t time = 0;  // seconds since 1970, UTC
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;  // for the bar still forming: the latest price
  std::int64_t tick_volume = 0;
  int spread = 0;
  std::int64_t real_volume = 0;
};

struct Position {
  std::int64_t ticket = 0;
  std::string symbol;
  int type = 0;  // POSITION_TYPE_BUY is a buy; any other value a sell
  double volume = 0.0;
  double price_open = 0.0;
  double sl = 0.0;  // 0 when none
  double tp = 0.0;  // 0 when none
  double price_current = 0.0;
  double profit = 0.0;
  std::int64_t magic = 0;
  std::string comment;
};

struct OrderResult {
  bool ok = false;  // true only for TRADE_RETCODE_DONE
  int retcode = 0;  // the terminal's code, or the engine's own 10013, 10019, -1
  std::string comment;
  std::optional<std::int64_t> order = std::nullopt;
  std::optional<std::int64_t> deal = std::nullopt;
  std::optional<double> volume = std::nullopt;
  std::optional<double> price = std::nullopt;
  std::optional<std::int64_t> request_id = std::nullopt;
  std::optional<Json> raw = std::nullopt;  // the terminal's whole reply, send or check
};

// The nine timeframe names the engine accepts, in order, with the terminal's codes.
inline constexpr std::array<std::pair<std::string_view, int>, 9> TIMEFRAMES{{
    {"M1", 1},
    {"M5", 5},
    {"M15", 15},
    {"M30", 30},
    {"H1", 16385},
    {"H4", 16388},
    {"D1", 16408},
    {"W1", 32769},
    {"MN1", 49153},
}};

// The terminal code of a timeframe name as the table spells it (upper case).
std::optional<int> timeframe_code(std::string_view name);

// A record as the JSON object of all its fields in declaration order; absent
// optional fields are null, floats stay floats. Any other value is copied.
Json snapshot_dict(const AccountSnapshot& r);
Json snapshot_dict(const SymbolInfo& r);
Json snapshot_dict(const RateBar& r);
Json snapshot_dict(const Position& r);
Json snapshot_dict(const OrderResult& r);
Json snapshot_dict(const Json& value);

}  // namespace selvarin::mt5
