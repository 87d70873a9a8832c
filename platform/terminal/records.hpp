// The terminal's own records, with its field names and in its field order.
//
// These are what the terminal answers; the engine maps them into its broker
// records. `as_dict` gives a record as a map of all its fields in the terminal's
// order, which is what the engine passes through where it hands on a record whole
// (the terminal status, an order reply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace selvarin::terminal {

using Json = nlohmann::ordered_json;

// The terminal's last error: a result code and its text, e.g.
// (-6, "Terminal: Authorization failed").
struct LastError {
  int code = 1;
  std::string message = "Success";
  bool operator==(const LastError&) const = default;
};

struct AccountInfo {
  std::int64_t login = 0;
  int trade_mode = 0;
  std::int64_t leverage = 0;
  int limit_orders = 0;
  int margin_so_mode = 0;
  bool trade_allowed = false;
  bool trade_expert = false;
  int margin_mode = 0;
  int currency_digits = 2;
  bool fifo_close = false;
  double balance = 0.0;
  double credit = 0.0;
  double profit = 0.0;
  double equity = 0.0;
  double margin = 0.0;
  double margin_free = 0.0;
  double margin_level = 0.0;
  double margin_so_call = 0.0;
  double margin_so_so = 0.0;
  double margin_initial = 0.0;
  double margin_maintenance = 0.0;
  double assets = 0.0;
  double liabilities = 0.0;
  double commission_blocked = 0.0;
  std::string name;
  std::string server;
  std::string currency;
  std::string company;
};

struct TerminalInfo {
  bool community_account = false;
  bool community_connection = false;
  bool connected = false;
  bool dlls_allowed = false;
  bool trade_allowed = false;
  bool tradeapi_disabled = false;
  bool email_enabled = false;
  bool ftp_enabled = false;
  bool notifications_enabled = false;
  bool mqid = false;
  int build = 0;
  int maxbars = 0;
  int codepage = 0;
  int ping_last = 0;
  double community_balance = 0.0;
  double retransmission = 0.0;
  std::string company;
  std::string name;
  std::string language;
  std::string path;
  std::string data_path;
  std::string commondata_path;
};

// The symbol record, limited to the fields this terminal layer serves. The tick
// value and size are optional because a terminal may leave them out.
struct SymbolInfo {
  bool custom = false;
  bool select = false;
  bool visible = false;
  std::int64_t time = 0;
  int digits = 0;
  int spread = 0;
  bool spread_float = false;
  int trade_calc_mode = 0;
  int trade_mode = 0;
  int trade_stops_level = 0;
  int trade_freeze_level = 0;
  int trade_exemode = 0;
  int filling_mode = 0;
  double bid = 0.0;
  double ask = 0.0;
  double last = 0.0;
  double point = 0.0;
  std::optional<double> trade_tick_value;
  std::optional<double> trade_tick_size;
  double trade_contract_size = 0.0;
  double volume_min = 0.0;
  double volume_max = 0.0;
  double volume_step = 0.0;
  double volume_limit = 0.0;
  double swap_long = 0.0;
  double swap_short = 0.0;
  std::string currency_base;
  std::string currency_profit;
  std::string currency_margin;
  std::string description;
  std::string name;
  std::string path;
};

struct Tick {
  std::int64_t time = 0;  // seconds since 1970, UTC
  double bid = 0.0;
  double ask = 0.0;
  double last = 0.0;
  std::int64_t volume = 0;
  std::int64_t time_msc = 0;
  int flags = 0;
  double volume_real = 0.0;
};

// One bar row of copy_rates_from_pos.
struct RateRow {
  std::int64_t time = 0;  // bar open time, seconds since 1970, UTC
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  std::int64_t tick_volume = 0;
  int spread = 0;
  std::int64_t real_volume = 0;
  bool operator==(const RateRow&) const = default;
};

struct TradePosition {
  std::int64_t ticket = 0;
  std::int64_t time = 0;
  std::int64_t time_msc = 0;
  std::int64_t time_update = 0;
  std::int64_t time_update_msc = 0;
  int type = 0;
  std::int64_t magic = 0;
  std::int64_t identifier = 0;
  int reason = 0;
  double volume = 0.0;
  double price_open = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  double price_current = 0.0;
  double swap = 0.0;
  double profit = 0.0;
  std::string symbol;
  std::string comment;
  std::string external_id;
};

// A trade request as the terminal read it; replies carry it back.
struct TradeRequest {
  int action = 0;
  std::int64_t magic = 0;
  std::int64_t order = 0;
  std::string symbol;
  double volume = 0.0;
  double price = 0.0;
  double stoplimit = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  std::int64_t deviation = 0;
  int type = 0;
  int type_filling = 0;
  int type_time = 0;
  std::int64_t expiration = 0;
  std::string comment;
  std::int64_t position = 0;
  std::int64_t position_by = 0;
};

struct OrderCheckResult {
  int retcode = 0;
  double balance = 0.0;
  double equity = 0.0;
  double profit = 0.0;
  double margin = 0.0;
  double margin_free = 0.0;
  double margin_level = 0.0;
  std::string comment;
  TradeRequest request;
};

struct OrderSendResult {
  int retcode = 0;
  std::int64_t deal = 0;
  std::int64_t order = 0;
  double volume = 0.0;
  double price = 0.0;
  double bid = 0.0;
  double ask = 0.0;
  std::string comment;
  std::int64_t request_id = 0;
  int retcode_external = 0;
  TradeRequest request;
};

// Each record as a map of its fields in the terminal's order; an absent optional
// field is left out. A reply's `request` is a nested map.
Json as_dict(const AccountInfo& r);
Json as_dict(const TerminalInfo& r);
Json as_dict(const SymbolInfo& r);
Json as_dict(const Tick& r);
Json as_dict(const RateRow& r);
Json as_dict(const TradePosition& r);
Json as_dict(const TradeRequest& r);
Json as_dict(const OrderCheckResult& r);
Json as_dict(const OrderSendResult& r);

}  // namespace selvarin::terminal
