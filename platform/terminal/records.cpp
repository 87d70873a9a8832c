/*
 * Turns each terminal record into a JSON object whose keys are inserted in the record's declared
 * field order, and because Json is nlohmann::ordered_json that insertion order is the order the
 * keys are emitted in. Every field is copied as stored, with no conversion or rounding. The two
 * optional tick fields of SymbolInfo are the only keys that may be absent. Both reply records nest
 * their request through the TradeRequest overload, so a request looks the same standalone or
 * inside a reply.
 */
#include "platform/terminal/records.hpp"

namespace selvarin::terminal {

// Moving or inserting an assignment here changes the key order consumers see, since ordered_json
// keeps keys in the order they are first written.
Json as_dict(const AccountInfo& r) {
  Json j = Json::object();
  j["login"] = r.login;
  j["trade_mode"] = r.trade_mode;
  j["leverage"] = r.leverage;
  j["limit_orders"] = r.limit_orders;
  j["margin_so_mode"] = r.margin_so_mode;
  j["trade_allowed"] = r.trade_allowed;
  j["trade_expert"] = r.trade_expert;
  j["margin_mode"] = r.margin_mode;
  j["currency_digits"] = r.currency_digits;
  j["fifo_close"] = r.fifo_close;
  j["balance"] = r.balance;
  j["credit"] = r.credit;
  j["profit"] = r.profit;
  j["equity"] = r.equity;
  j["margin"] = r.margin;
  j["margin_free"] = r.margin_free;
  j["margin_level"] = r.margin_level;
  j["margin_so_call"] = r.margin_so_call;
  j["margin_so_so"] = r.margin_so_so;
  j["margin_initial"] = r.margin_initial;
  j["margin_maintenance"] = r.margin_maintenance;
  j["assets"] = r.assets;
  j["liabilities"] = r.liabilities;
  j["commission_blocked"] = r.commission_blocked;
  j["name"] = r.name;
  j["server"] = r.server;
  j["currency"] = r.currency;
  j["company"] = r.company;
  return j;
}

// The flags are written as JSON booleans and the counters as integers, exactly as typed in the
// struct; nothing is derived from other fields.
Json as_dict(const TerminalInfo& r) {
  Json j = Json::object();
  j["community_account"] = r.community_account;
  j["community_connection"] = r.community_connection;
  j["connected"] = r.connected;
  j["dlls_allowed"] = r.dlls_allowed;
  j["trade_allowed"] = r.trade_allowed;
  j["tradeapi_disabled"] = r.tradeapi_disabled;
  j["email_enabled"] = r.email_enabled;
  j["ftp_enabled"] = r.ftp_enabled;
  j["notifications_enabled"] = r.notifications_enabled;
  j["mqid"] = r.mqid;
  j["build"] = r.build;
  j["maxbars"] = r.maxbars;
  j["codepage"] = r.codepage;
  j["ping_last"] = r.ping_last;
  j["community_balance"] = r.community_balance;
  j["retransmission"] = r.retransmission;
  j["company"] = r.company;
  j["name"] = r.name;
  j["language"] = r.language;
  j["path"] = r.path;
  j["data_path"] = r.data_path;
  j["commondata_path"] = r.commondata_path;
  return j;
}

Json as_dict(const SymbolInfo& r) {
  Json j = Json::object();
  j["custom"] = r.custom;
  j["select"] = r.select;
  j["visible"] = r.visible;
  j["time"] = r.time;
  j["digits"] = r.digits;
  j["spread"] = r.spread;
  j["spread_float"] = r.spread_float;
  j["trade_calc_mode"] = r.trade_calc_mode;
  j["trade_mode"] = r.trade_mode;
  j["trade_stops_level"] = r.trade_stops_level;
  j["trade_freeze_level"] = r.trade_freeze_level;
  j["trade_exemode"] = r.trade_exemode;
  j["filling_mode"] = r.filling_mode;
  j["bid"] = r.bid;
  j["ask"] = r.ask;
  j["last"] = r.last;
  j["point"] = r.point;
  // An empty optional writes no key at all rather than a null. For example, with only
  // trade_tick_size set, the object goes point, trade_tick_size, trade_contract_size.
  if (r.trade_tick_value) j["trade_tick_value"] = *r.trade_tick_value;
  if (r.trade_tick_size) j["trade_tick_size"] = *r.trade_tick_size;
  j["trade_contract_size"] = r.trade_contract_size;
  j["volume_min"] = r.volume_min;
  j["volume_max"] = r.volume_max;
  j["volume_step"] = r.volume_step;
  j["volume_limit"] = r.volume_limit;
  j["swap_long"] = r.swap_long;
  j["swap_short"] = r.swap_short;
  j["currency_base"] = r.currency_base;
  j["currency_profit"] = r.currency_profit;
  j["currency_margin"] = r.currency_margin;
  j["description"] = r.description;
  j["name"] = r.name;
  j["path"] = r.path;
  return j;
}

// Both time (seconds) and time_msc (milliseconds) are passed through as stored; this function does
// not keep them consistent with each other.
Json as_dict(const Tick& r) {
  Json j = Json::object();
  j["time"] = r.time;
  j["bid"] = r.bid;
  j["ask"] = r.ask;
  j["last"] = r.last;
  j["volume"] = r.volume;
  j["time_msc"] = r.time_msc;
  j["flags"] = r.flags;
  j["volume_real"] = r.volume_real;
  return j;
}

// For bars built by PricePath::row, the prices are already rounded to the symbol's digits and time
// is already in seconds, so they are copied unchanged here.
Json as_dict(const RateRow& r) {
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

// Each position becomes a flat object; symbol, comment and external_id stay strings even when
// empty.
Json as_dict(const TradePosition& r) {
  Json j = Json::object();
  j["ticket"] = r.ticket;
  j["time"] = r.time;
  j["time_msc"] = r.time_msc;
  j["time_update"] = r.time_update;
  j["time_update_msc"] = r.time_update_msc;
  j["type"] = r.type;
  j["magic"] = r.magic;
  j["identifier"] = r.identifier;
  j["reason"] = r.reason;
  j["volume"] = r.volume;
  j["price_open"] = r.price_open;
  j["sl"] = r.sl;
  j["tp"] = r.tp;
  j["price_current"] = r.price_current;
  j["swap"] = r.swap;
  j["profit"] = r.profit;
  j["symbol"] = r.symbol;
  j["comment"] = r.comment;
  j["external_id"] = r.external_id;
  return j;
}

// This overload also serves the two reply overloads below, so a change to it changes the nested
// request of every reply.
Json as_dict(const TradeRequest& r) {
  Json j = Json::object();
  j["action"] = r.action;
  j["magic"] = r.magic;
  j["order"] = r.order;
  j["symbol"] = r.symbol;
  j["volume"] = r.volume;
  j["price"] = r.price;
  j["stoplimit"] = r.stoplimit;
  j["sl"] = r.sl;
  j["tp"] = r.tp;
  j["deviation"] = r.deviation;
  j["type"] = r.type;
  j["type_filling"] = r.type_filling;
  j["type_time"] = r.type_time;
  j["expiration"] = r.expiration;
  j["comment"] = r.comment;
  j["position"] = r.position;
  j["position_by"] = r.position_by;
  return j;
}

Json as_dict(const OrderCheckResult& r) {
  Json j = Json::object();
  j["retcode"] = r.retcode;
  j["balance"] = r.balance;
  j["equity"] = r.equity;
  j["profit"] = r.profit;
  j["margin"] = r.margin;
  j["margin_free"] = r.margin_free;
  j["margin_level"] = r.margin_level;
  j["comment"] = r.comment;
  // The recursive call makes request a nested object placed last, matching its position in
  // OrderCheckResult.
  j["request"] = as_dict(r.request);
  return j;
}

Json as_dict(const OrderSendResult& r) {
  Json j = Json::object();
  j["retcode"] = r.retcode;
  j["deal"] = r.deal;
  j["order"] = r.order;
  j["volume"] = r.volume;
  j["price"] = r.price;
  j["bid"] = r.bid;
  j["ask"] = r.ask;
  j["comment"] = r.comment;
  j["request_id"] = r.request_id;
  j["retcode_external"] = r.retcode_external;
  // The request is nested here in the same way as in the check reply, after retcode_external.
  j["request"] = as_dict(r.request);
  return j;
}

}  // namespace selvarin::terminal
