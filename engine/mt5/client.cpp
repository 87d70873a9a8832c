/*
 * Adapts the terminal layer to the engine's MT5Client interface. Each operation forwards to the
 * shared TerminalApi and converts the reply into the engine's records, keeping nothing between
 * calls. A process-wide slot holds the terminal: set_terminal fills it, create_mt5_client binds
 * each new client to what it holds, and install_mt5_factory fills it with a simulated terminal and
 * registers that factory in AppState. Trade requests are built as JSON maps. place_market runs
 * order_check before order_send, while close_position and modify_sl_tp send directly. Terminal
 * failures come back as null, empty lists, failed OrderResults or ClientError, depending on the
 * operation.
 */
#include "engine/mt5/client.hpp"

#include <cctype>
#include <utility>

#include "engine/core/logging_setup.hpp"
#include "engine/core/refusal.hpp"
#include "engine/state/state.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/terminal/constants.hpp"
#include "platform/terminal/simulated_terminal.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::mt5 {

namespace t = selvarin::terminal;

namespace {

using text::ascii_lower;
using text::ascii_upper;

// The terminal's order comments hold at most 31 characters.
constexpr std::size_t kCommentLength = 31;

// Builds a failed OrderResult for refusals the client decides itself. Order, deal, volume, price,
// request_id and raw stay empty unless the caller fills them, so snapshot_dict shows them as null.
OrderResult own_failure(int retcode, std::string comment) {
  OrderResult r;
  r.ok = false;
  r.retcode = retcode;
  r.comment = std::move(comment);
  return r;
}

SymbolInfo to_symbol(const t::SymbolInfo& s) {
  SymbolInfo r;
  r.name = s.name;
  r.description = s.description;
  r.path = s.path;
  r.digits = s.digits;
  r.point = s.point;
  r.volume_min = s.volume_min;
  r.volume_max = s.volume_max;
  r.volume_step = s.volume_step;
  r.trade_mode = s.trade_mode;
  r.spread = s.spread;
  r.filling_mode = s.filling_mode;
  // A missing tick value or size becomes 0.0 so the record carries plain doubles, and a reader
  // cannot tell 0.0 from absent.
  r.trade_tick_value = s.trade_tick_value.value_or(0.0);
  r.trade_tick_size = s.trade_tick_size.value_or(0.0);
  return r;
}

Position to_position(const t::TradePosition& p) {
  Position r;
  r.ticket = p.ticket;
  r.symbol = p.symbol;
  r.type = p.type;
  r.volume = p.volume;
  r.price_open = p.price_open;
  r.sl = p.sl;
  r.tp = p.tp;
  r.price_current = p.price_current;
  r.profit = p.profit;
  r.magic = p.magic;
  r.comment = p.comment;
  return r;
}

// A function-local static, so the slot exists on first use whatever the static initialisation
// order. It is returned by reference so set_terminal can replace it.
std::shared_ptr<t::TerminalApi>& installed_terminal() {
  static std::shared_ptr<t::TerminalApi> terminal;
  return terminal;
}

}  // namespace

LiveMT5Client::LiveMT5Client(std::shared_ptr<t::TerminalApi> terminal)
    : terminal_(std::move(terminal)) {
  // A null terminal is refused once here, so no method below needs to test terminal_ before using
  // it.
  if (!terminal_) throw Refusal(TERMINAL_UNAVAILABLE_MESSAGE);
}

// str() of the terminal's (code, text) tuple, as error messages carry it.
std::string LiveMT5Client::last_error_text() const {
  // Reports whatever error the terminal holds when called, which is why every caller invokes it
  // directly after the failed terminal call.
  const t::LastError e = terminal_->last_error();
  return "(" + std::to_string(e.code) + ", " + pyfmt::repr(e.message) + ")";
}

ConnectResult LiveMT5Client::connect(std::optional<std::int64_t> login, const std::string& password,
                                     const std::string& server, const std::string& path) {
  // The error is captured when the failure is built, so on a failed login it is read before
  // shutdown can make another terminal call.
  auto failure = [&](const char* message) {
    const t::LastError e = terminal_->last_error();
    ConnectResult r = ConnectResult::object();
    r["ok"] = false;
    r["error"] = Json::array({e.code, e.message});
    r["message"] = message;
    return r;
  };

  // Only non-empty arguments are set, so an empty string or absent login leaves that
  // InitializeArgs field unset rather than blank.
  t::InitializeArgs args;
  if (!path.empty()) args.path = path;
  if (login) args.login = *login;
  if (!password.empty()) args.password = password;
  if (!server.empty()) args.server = server;
  if (!terminal_->initialize(args)) return failure("MT5 initialize failed");

  // An explicit login runs only when login, password and server are all given. For example, login
  // 12345 with an empty server skips it and keeps the session that initialize opened.
  if (login && !password.empty() && !server.empty()) {
    if (!terminal_->login(*login, password, server)) {
      ConnectResult r = failure("MT5 login failed");
      terminal_->shutdown();
      // The terminal is shut down now, whatever this client held before.
      connected = false;
      return r;
    }
  }

  // Account info is read after any login so the answer names the account actually reached. When
  // the terminal gives none, the arguments passed in are echoed, with a null login if none was
  // given.
  const auto account = terminal_->account_info();
  ConnectResult r = ConnectResult::object();
  r["ok"] = true;
  r["mode"] = "live";
  if (account) {
    r["login"] = account->login;
    r["server"] = account->server;
  } else {
    r["login"] = login ? Json(*login) : Json(nullptr);
    r["server"] = server;
  }
  r["message"] = "Connected to MetaTrader 5";
  // Last: from here on other callers may use the terminal.
  connected = true;
  return r;
}

void LiveMT5Client::disconnect() {
  // Shuts down only if this client is marked connected, so disconnecting an unconnected client
  // leaves the shared terminal alone, and a second call does nothing.
  if (connected) terminal_->shutdown();
  connected = false;
}

std::optional<AccountSnapshot> LiveMT5Client::account_info() {
  const auto a = terminal_->account_info();
  if (!a) return std::nullopt;
  AccountSnapshot r;
  r.login = a->login;
  r.balance = a->balance;
  r.equity = a->equity;
  r.margin = a->margin;
  // Copied field by field; the terminal's margin_free becomes free_margin.
  r.free_margin = a->margin_free;
  r.leverage = a->leverage;
  r.currency = a->currency;
  r.trade_mode = a->trade_mode;
  r.name = a->name;
  r.server = a->server;
  r.company = a->company;
  return r;
}

Json LiveMT5Client::terminal_info() {
  const auto info = terminal_->terminal_info();
  // A missing record still yields a map, so callers can index the result without testing for null.
  if (!info) return Json{{"connected", false}};
  return t::as_dict(*info);
}

std::vector<SymbolInfo> LiveMT5Client::symbols(const std::string& group) {
  std::vector<SymbolInfo> out;
  const auto list = terminal_->symbols_get(group);
  // A null answer and an empty list both give an empty vector.
  if (!list) return out;
  out.reserve(list->size());
  for (const auto& s : *list) out.push_back(to_symbol(s));
  return out;
}

std::optional<SymbolInfo> LiveMT5Client::ensure_symbol(const std::string& symbol) {
  // Selection comes first so the symbol is visible before its info is asked for; a failed
  // selection stops before the info call.
  if (!terminal_->symbol_select(symbol, true)) return std::nullopt;
  const auto info = terminal_->symbol_info(symbol);
  if (!info) return std::nullopt;
  return to_symbol(*info);
}

std::vector<RateBar> LiveMT5Client::copy_rates(const std::string& symbol,
                                               const std::string& timeframe, int count) {
  // The name is upper-cased before the table lookup, so "h1" and "H1" give the same code. An
  // unknown name throws before the terminal is touched.
  const auto code = timeframe_code(ascii_upper(timeframe));
  if (!code) throw ClientError("Unknown timeframe: " + timeframe);
  if (!ensure_symbol(symbol)) throw ClientError("Cannot select symbol: " + symbol);
  // Starts at position 0, the newest bar, and asks for count bars back from it; count is passed
  // unchecked.
  const auto rows = terminal_->copy_rates_from_pos(symbol, *code, 0, count);
  if (!rows) throw ClientError("Failed to copy rates: " + last_error_text());
  std::vector<RateBar> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    out.push_back(RateBar{row.time, row.open, row.high, row.low, row.close, row.tick_volume,
                          row.spread, row.real_volume});
  }
  return out;
}

std::vector<Position> LiveMT5Client::positions(const std::optional<std::string>& symbol) {
  t::PositionsFilter filter;
  // An empty string is treated like no symbol, leaving the filter open to all symbols.
  if (symbol && !symbol->empty()) filter.symbol = *symbol;
  std::vector<Position> out;
  const auto list = terminal_->positions_get(filter);
  // Here a null answer looks the same as no positions; read_positions is the call that tells the
  // two apart.
  if (!list) return out;
  out.reserve(list->size());
  for (const auto& p : *list) out.push_back(to_position(p));
  return out;
}

PositionsRead LiveMT5Client::read_positions() {
  PositionsRead read;
  const auto list = terminal_->positions_get({});
  // A null answer is reported as a failure with the terminal's error text, and ok stays false.
  if (!list) {
    read.error = last_error_text();
    return read;
  }
  read.ok = true;
  read.positions.reserve(list->size());
  for (const auto& p : *list) read.positions.push_back(OpenPosition{to_position(p), p.time});
  return read;
}

std::size_t LiveMT5Client::positions_total() {
  const auto count = terminal_->positions_total();
  // A null or non-positive count gives 0; only a positive count is cast, so the unsigned result
  // cannot wrap.
  return count && *count > 0 ? static_cast<std::size_t>(*count) : 0;
}

Json LiveMT5Client::order_check(const Json& request) {
  const auto reply = terminal_->order_check(request);
  // A missing reply becomes retcode -1, which place_market rejects because it is neither the
  // check-ok code nor the done code.
  if (!reply) return Json{{"retcode", -1}, {"comment", last_error_text()}};
  return t::as_dict(*reply);
}

OrderResult LiveMT5Client::order_send(const Json& request) {
  const auto reply = terminal_->order_send(request);
  if (!reply) return own_failure(-1, last_error_text());
  OrderResult r;
  // Only TRADE_RETCODE_DONE sets ok. With any other retcode the rest of the reply is still copied,
  // and raw keeps the whole reply.
  r.ok = reply->retcode == t::TRADE_RETCODE_DONE;
  r.retcode = reply->retcode;
  r.comment = reply->comment;
  r.order = reply->order;
  r.deal = reply->deal;
  r.volume = reply->volume;
  r.price = reply->price;
  r.request_id = reply->request_id;
  r.raw = t::as_dict(*reply);
  return r;
}

// Immediate-or-cancel wins when a symbol allows both; with neither bit only
// the return policy is left.
int LiveMT5Client::filling_type(const std::string& symbol) {
  const auto info = terminal_->symbol_info(symbol);
  // With no symbol record, immediate-or-cancel is assumed.
  if (!info) return t::ORDER_FILLING_IOC;
  if (info->filling_mode & t::SYMBOL_FILLING_IOC) return t::ORDER_FILLING_IOC;
  if (info->filling_mode & t::SYMBOL_FILLING_FOK) return t::ORDER_FILLING_FOK;
  return t::ORDER_FILLING_RETURN;
}

OrderResult LiveMT5Client::place_market(const std::string& symbol, const std::string& side,
                                        double volume, double sl, double tp, int deviation,
                                        const std::string& comment, std::int64_t magic) {
  // Selecting the symbol first makes it visible before its tick is read. 10013 and 10019 are the
  // client's own failure codes.
  if (!ensure_symbol(symbol)) return own_failure(10013, "Invalid symbol");
  const auto tick = terminal_->symbol_info_tick(symbol);
  if (!tick) return own_failure(10019, "No tick data");

  // Any side other than buy or long sells, including an empty or misspelt one.
  const std::string s = ascii_lower(side);
  const bool buy = s == "buy" || s == "long";
  Json request = Json::object();
  request["action"] = t::TRADE_ACTION_DEAL;
  request["symbol"] = symbol;
  request["volume"] = volume;
  request["type"] = buy ? t::ORDER_TYPE_BUY : t::ORDER_TYPE_SELL;
  // A buy is priced at the ask and a sell at the bid of the tick just read.
  request["price"] = buy ? tick->ask : tick->bid;
  request["sl"] = sl;
  request["tp"] = tp;
  request["deviation"] = deviation;
  request["magic"] = magic;
  request["comment"] = pyfmt::head(comment, kCommentLength);
  request["type_time"] = t::ORDER_TIME_GTC;
  request["type_filling"] = filling_type(symbol);

  // A reply without a numeric retcode counts as -1.
  Json check = order_check(request);
  const auto code_it = check.find("retcode");
  const int code = (code_it != check.end() && code_it->is_number()) ? code_it->get<int>() : -1;
  // Only CHECK_OK and DONE pass. Anything else, -1 included, returns the check's retcode and
  // comment with the whole check reply in raw, and nothing is sent.
  if (code != t::TRADE_RETCODE_CHECK_OK && code != t::TRADE_RETCODE_DONE) {
    const auto comment_it = check.find("comment");
    std::string text = "order_check failed";
    // The default text is used only when the key is absent; a present comment of any JSON type is
    // stringified.
    if (comment_it != check.end()) text = pyfmt::str(*comment_it);
    OrderResult r = own_failure(code, std::move(text));
    r.raw = std::move(check);
    return r;
  }
  return order_send(request);
}

OrderResult LiveMT5Client::close_position(std::int64_t ticket, int deviation) {
  // The position is looked up by ticket alone, and only the first match is used.
  const auto found = terminal_->positions_get(t::PositionsFilter{.symbol = {}, .ticket = ticket});
  if (!found || found->empty()) return own_failure(10013, "Position not found");
  const t::TradePosition& p = found->front();
  const auto tick = terminal_->symbol_info_tick(p.symbol);
  if (!tick) return own_failure(10019, "No tick data");

  // A close takes the opposite side. A buy position is closed by a sell at the bid, any other type
  // by a buy at the ask; a 0.10-lot buy is closed by a 0.10-lot sell.
  const int type = p.type == t::POSITION_TYPE_BUY ? t::ORDER_TYPE_SELL : t::ORDER_TYPE_BUY;
  Json request = Json::object();
  request["action"] = t::TRADE_ACTION_DEAL;
  request["symbol"] = p.symbol;
  request["volume"] = p.volume;
  request["type"] = type;
  request["position"] = ticket;
  request["price"] = type == t::ORDER_TYPE_SELL ? tick->bid : tick->ask;
  request["deviation"] = deviation;
  // The close carries the position's own magic, not ENGINE_MAGIC.
  request["magic"] = p.magic;
  request["comment"] = "Selvarin close";
  request["type_time"] = t::ORDER_TIME_GTC;
  request["type_filling"] = filling_type(p.symbol);
  // Sent directly, without the order_check that place_market runs.
  return order_send(request);
}

OrderResult LiveMT5Client::modify_sl_tp(std::int64_t ticket, double sl, double tp) {
  // The position is looked up only for the symbol the SL/TP request needs.
  const auto found = terminal_->positions_get(t::PositionsFilter{.symbol = {}, .ticket = ticket});
  if (!found || found->empty()) return own_failure(10013, "Position not found");
  Json request = Json::object();
  request["action"] = t::TRADE_ACTION_SLTP;
  request["symbol"] = found->front().symbol;
  request["position"] = ticket;
  request["sl"] = sl;
  // Both levels are always sent, so a caller changing one must pass the other's current value.
  request["tp"] = tp;
  return order_send(request);
}

void set_terminal(std::shared_ptr<t::TerminalApi> terminal) {
  // Clients made earlier keep the terminal they hold; only clients created afterwards see the new
  // one.
  installed_terminal() = std::move(terminal);
}

std::shared_ptr<t::TerminalApi> current_terminal() {
  // Returns a copy of the pointer, so the caller keeps the terminal alive even if the slot is
  // cleared later.
  return installed_terminal();
}

std::shared_ptr<LiveMT5Client> create_mt5_client() {
  // The pointer is copied out of the slot before the test, so the client gets exactly the terminal
  // that was checked.
  auto terminal = installed_terminal();
  if (!terminal) throw Refusal(TERMINAL_UNAVAILABLE_MESSAGE);
  return std::make_shared<LiveMT5Client>(std::move(terminal));
}

void install_mt5_factory(AppState& state, const std::filesystem::path& data_dir,
                         async::Clock& clock) {
  t::SimulatedTerminalOptions options;
  options.state_file = data_dir / SIMULATED_TERMINAL_STATE_FILE;
  auto terminal = std::make_shared<t::SimulatedTerminal>(clock, options);
  // The flag is always written, so a true from an earlier install is overwritten.
  state.terminal_state_unreadable = terminal->state_was_reset();
  if (terminal->state_was_reset()) {
    const auto& aside = terminal->state_kept_as();
    get_logger().warning("simulated_terminal_state_reset",
                         {{"path", options.state_file.string()},
                          {"kept_as", aside ? Json(aside->string()) : Json(nullptr)}});
  }
  // The terminal is installed before the factory is set, so the first client made finds it.
  set_terminal(std::move(terminal));
  // The factory reads the slot on each call, so a later set_terminal changes what new clients bind
  // to.
  state.mt5_factory = []() -> std::shared_ptr<MT5Client> { return create_mt5_client(); };
}

}  // namespace selvarin::mt5
