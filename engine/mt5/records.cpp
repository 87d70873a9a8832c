/*
 * Implements the timeframe lookup and the JSON forms of the broker records. timeframe_code scans
 * TIMEFRAMES. Each snapshot_dict overload writes fields into an ordered JSON object, so keys come
 * out in the order they are written.
 */
#include "engine/mt5/records.hpp"

namespace selvarin::mt5 {

namespace {
// An absent optional becomes explicit null, so an empty field keeps its key instead of being
// dropped.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

// An exact, case-sensitive linear scan: "M5" finds its code but "m5" gives null, which is why
// copy_rates upper-cases first.
std::optional<int> timeframe_code(std::string_view name) {
  for (const auto& [n, code] : TIMEFRAMES) {
    if (n == name) return code;
  }
  return std::nullopt;
}

Json snapshot_dict(const AccountSnapshot& r) {
  Json j = Json::object();
  j["login"] = r.login;
  j["balance"] = r.balance;
  j["equity"] = r.equity;
  j["margin"] = r.margin;
  j["free_margin"] = r.free_margin;
  j["leverage"] = r.leverage;
  j["currency"] = r.currency;
  j["trade_mode"] = r.trade_mode;
  j["name"] = r.name;
  j["server"] = r.server;
  j["company"] = r.company;
  return j;
}

Json snapshot_dict(const SymbolInfo& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["description"] = r.description;
  j["path"] = r.path;
  j["digits"] = r.digits;
  j["point"] = r.point;
  j["volume_min"] = r.volume_min;
  j["volume_max"] = r.volume_max;
  j["volume_step"] = r.volume_step;
  j["trade_mode"] = r.trade_mode;
  j["spread"] = r.spread;
  j["filling_mode"] = r.filling_mode;
  j["trade_tick_value"] = r.trade_tick_value;
  j["trade_tick_size"] = r.trade_tick_size;
  return j;
}

Json snapshot_dict(const RateBar& r) {
  Json j = Json::object();
  j["time"] = r.time;
  j["open"] = r.open;
  j["high"] = r.high;
  j["low"] = r.low;
  j["close"] = r.close;
  j["tick_volume"] = r.tick_volume;
  j["spread"] = r.spread;
  j["real_volume"] = r.real_volume;
  return j;
}

Json snapshot_dict(const Position& r) {
  Json j = Json::object();
  j["ticket"] = r.ticket;
  j["symbol"] = r.symbol;
  j["type"] = r.type;
  j["volume"] = r.volume;
  j["price_open"] = r.price_open;
  j["sl"] = r.sl;
  j["tp"] = r.tp;
  j["price_current"] = r.price_current;
  j["profit"] = r.profit;
  j["magic"] = r.magic;
  j["comment"] = r.comment;
  return j;
}

// Every key is written even when empty, so readers always see the same nine keys.
Json snapshot_dict(const OrderResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["retcode"] = r.retcode;
  j["comment"] = r.comment;
  j["order"] = or_null(r.order);
  j["deal"] = or_null(r.deal);
  j["volume"] = or_null(r.volume);
  j["price"] = or_null(r.price);
  j["request_id"] = or_null(r.request_id);
  j["raw"] = or_null(r.raw);
  return j;
}

// Returns the value unchanged, so JSON replies pass through the same overload set as records.
Json snapshot_dict(const Json& value) {
  return value;
}

}  // namespace selvarin::mt5
