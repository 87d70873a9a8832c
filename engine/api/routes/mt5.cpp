/*
 * Serves the /mt5 router: connecting the terminal client and keeping the connection details that
 * worked, reading the account, symbols and positions, and placing manual orders and closes through
 * the risk layer. Every route except /disconnect and /prerequisites is wrapped in naming_failures,
 * which lets HTTP errors and cancellation through and turns any other exception into a 500
 * carrying its message. The read routes get the client through connected_client, so a missing or
 * disconnected terminal answers 400. The two trading routes check the approval mode, then the kill
 * switch, and only then the terminal. They hand the work to risk::place_order or
 * risk::change_position. All routes read and write the shared engine state.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "engine/api/routes/route_support.hpp"
#include "engine/api/routes/routes.hpp"
#include "engine/core/logging_setup.hpp"
#include "engine/mt5/client.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/risk/order_eval.hpp"
#include "engine/risk/order_lane.hpp"
#include "engine/risk/reconcile.hpp"
#include "engine/risk/runtime_state.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::api {

namespace {

using text::ascii_lower;

// Every field optional: what is missing is filled from what the engine holds.
struct ConnectRequest {
  // When absent, connect falls back to the stored settings' login; a login that is sent, even 0,
  // is used for the attempt.
  std::optional<std::int64_t> login;
  std::optional<std::string> password;
  std::optional<std::string> server;
  std::optional<std::string> path;

  // Built once, on the first call, as a function-local static; no field is required, so an empty
  // object is a valid body.
  static const validate::Schema<ConnectRequest>& schema() {
    using R = ConnectRequest;
    static const auto s = validate::Schema<R>()
                              .field("login", &R::login)
                              .field("password", &R::password)
                              .field("server", &R::server)
                              .field("path", &R::path);
    return s;
  }
};

// Numbers must be finite; the side is the risk gate's and the terminal's to judge.
struct ManualOrderRequest {
  // Required with side and volume; a body missing any of them is refused by the framework with 422
  // before the handler runs.
  std::string symbol;
  std::string side;
  double volume = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  // Used when the body has no comment; sl and tp stay 0.0 when omitted.
  std::string comment = "Selvarin manual";

  static const validate::Schema<ManualOrderRequest>& schema() {
    using R = ManualOrderRequest;
    static const auto s = validate::Schema<R>()
                              .field("symbol", &R::symbol, {.required = true})
                              .field("side", &R::side, {.required = true})
                              .field("volume", &R::volume, {.required = true})
                              .field("sl", &R::sl)
                              .field("tp", &R::tp)
                              .field("comment", &R::comment);
    return s;
  }
};

// What the route did not expect is answered 500 with its cause, as the other
// routers answer theirs; a terminal that acted meanwhile is answered by the
// trade paths themselves, never here.
template <asio::awaitable<http::Response> (*Handler)(http::Request&)>
asio::awaitable<http::Response> naming_failures(http::Request& req) {
  // Forwards the handler's response unchanged when it returns normally.
  try {
    co_return co_await Handler(req);
  } catch (const http::HttpError&) {
    // Rethrown as is, so the 400 from connected_client or the 403 from the approval check keeps
    // its status instead of becoming 500.
    throw;
  } catch (const std::exception& e) {
    // Cancellation must propagate so the coroutine unwinds; answering it as a 500 would swallow
    // the cancel.
    if (async::is_cancellation(e)) throw;
    throw http::HttpError(500, std::string(e.what()));
  }
}

// The gate is asked before the terminal is: a stopped desk answers even
// while disconnected.
std::optional<risk::RiskDecision> kill_switch_refusal() {
  // With no risk state there is nothing to refuse, so the route goes on to the terminal.
  if (state.risk == nullptr) return std::nullopt;
  return state.risk->kill_switch_refusal();
}

// Chosen at compile time from the target's predefined macros; reported by /prerequisites.
const char* platform_name() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

asio::awaitable<http::Response> connect(http::Request& req) {
  const auto& body = req.body<ConnectRequest>();
  // A fresh client every time; the old one is dropped as it stands.
  state.mt5 = nullptr;
  auto client = client_or_400();

  // Each missing field is taken from the held settings or secrets. For example, a body with only
  // server uses the stored login, password and path.
  const std::optional<std::int64_t> login = body.login ? body.login : state.settings.mt5_login;
  const std::string password = body.password.value_or(state.secrets.mt5_password);
  const std::string server = body.server.value_or(state.settings.mt5_server);
  const std::string path = body.path.value_or(state.settings.mt5_path);

  http::Json result =
      co_await risk::connect_and_settle(state, client, login, password, server, path);
  // Only a connection that worked is remembered; a refused one changes nothing.
  if (result.value("ok", false)) {
    // A copy, so the live settings change only through store_and_hold, after the disk write.
    AppSettings settings = state.settings;
    // A login of 0 is tried but not stored, which keeps the previous login.
    if (login && *login != 0) settings.mt5_login = login;
    settings.mt5_server = server;
    settings.mt5_path = path;
    // Left empty unless a non-empty password was sent, so store_and_hold leaves the secrets file
    // alone otherwise.
    std::optional<RuntimeSecrets> secrets;
    if (body.password && !body.password->empty()) {
      secrets = state.secrets;
      secrets->mt5_password = *body.password;
    }
    try {
      store_and_hold(std::move(settings), std::move(secrets));
    } catch (const StoreFailure& e) {
      // The terminal is connected whatever the disk says; what could not be
      // stored is not held either, and the answer says so.
      get_logger("api").error("mt5_connect_not_stored", {{"error", e.what()}});
      // The flag is added only when the connect result is a JSON object.
      if (result.is_object()) result["persisted"] = false;
    }
  }
  co_return http::Response::json(result);
}

asio::awaitable<http::Response> account(http::Request&) {
  auto client = connected_client();
  const auto info = client->account_info();
  http::Json body = http::Json::object();
  body["ok"] = true;
  // When the client returns no account info, "account" is null while "ok" stays true.
  body["account"] = info ? mt5::snapshot_dict(*info) : http::Json(nullptr);
  body["terminal"] = client->terminal_info();
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> symbols(http::Request& req) {
  auto client = connected_client();
  // The registered default is "", which keeps every symbol. Otherwise the match is a
  // case-insensitive ASCII substring of the name or description; for example, "eur" keeps EURUSD.
  const std::string q = ascii_lower(req.query("q").get<std::string>());
  http::Json list = http::Json::array();
  for (const mt5::SymbolInfo& s : client->symbols("*")) {
    if (!q.empty() && ascii_lower(s.name).find(q) == std::string::npos &&
        ascii_lower(s.description).find(q) == std::string::npos)
      continue;
    list.push_back(mt5::snapshot_dict(s));
  }
  http::Json body = http::Json::object();
  body["ok"] = true;
  // Read before the move, because the moved-from list would no longer hold the count; it is the
  // filtered count, not all symbols.
  const std::size_t total = list.size();
  body["symbols"] = std::move(list);
  body["total"] = total;
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> positions(http::Request& req) {
  auto client = connected_client();
  const http::Json& symbol = req.query("symbol");
  std::optional<std::string> filter;
  // An absent or empty symbol leaves filter unset, so every open position is listed.
  if (symbol.is_string() && !symbol.get_ref<const std::string&>().empty())
    filter = symbol.get<std::string>();
  http::Json list = http::Json::array();
  for (const mt5::Position& p : client->positions(filter)) list.push_back(mt5::snapshot_dict(p));
  http::Json body = http::Json::object();
  body["ok"] = true;
  body["positions"] = std::move(list);
  co_return http::Response::json(body);
}

// The order as the risk gate judges it, judged, placed and journalled in the
// engine's order lane. Not a coroutine itself: the proposal is built outside any
// coroutine frame, which g++ 12 would otherwise mishandle.
asio::awaitable<http::Json> place_manual(std::shared_ptr<mt5::MT5Client> client,
                                         const ManualOrderRequest& order) {
  // The risk state and settings are passed by reference from the shared state; only the client
  // handle is moved in.
  risk::OrderPlacement placement{.order = {.risk = *state.risk,
                                           .settings = state.settings,
                                           .client = std::move(client),
                                           .symbol = order.symbol,
                                           .side = order.side,
                                           .volume = order.volume,
                                           .sl = order.sl,
                                           .tp = order.tp},
                                 .comment = order.comment,
                                 .journal_kind = "manual_order",
                                 .journal_request = false};
  // Returns the awaitable without awaiting it; the caller's co_await runs the placement.
  return risk::place_order(state, std::move(placement));
}

asio::awaitable<http::Response> manual_order(http::Request& req) {
  // The approval check comes first: in confirm mode the answer is 403 even when the kill switch is
  // engaged or the terminal is down.
  if (state.settings.approval_mode == ApprovalMode::confirm)
    throw http::HttpError(403,
                          "Manual REST market orders are disabled while approval mode is "
                          "confirm. Use chat approvals or switch to autonomous in Settings.");
  if (auto stopped = kill_switch_refusal()) {
    // A stopped desk answers 200 with an execution outcome whose risk decision is the refusal, not
    // an HTTP error.
    co_return http::Response::json(risk::ExecutionOutcome{.risk = std::move(*stopped)}.to_dict());
  }
  // Checked only after the kill switch, so a refusal never needs a connected terminal.
  auto client = connected_client();
  const auto& order = req.body<ManualOrderRequest>();
  co_return http::Response::json(co_await place_manual(client, order));
}

asio::awaitable<http::Response> close_position(http::Request& req) {
  if (state.settings.approval_mode == ApprovalMode::confirm)
    throw http::HttpError(
        403, "Manual REST closes are disabled while approval mode is confirm. Use chat approvals.");
  if (auto stopped = kill_switch_refusal()) {
    // The refusal's reasons go back in the same shape as any blocked position change.
    co_return http::Response::json(risk::blocked_change(stopped->reasons));
  }
  auto client = connected_client();
  // The path pattern's int type is what lets the ticket be read as int64.
  risk::PositionChange change{.client = std::move(client),
                              .ticket = req.path_param("ticket").get<std::int64_t>(),
                              .journal_kind = "manual_close"};
  co_return http::Response::json(co_await risk::change_position(state, std::move(change)));
}

asio::awaitable<http::Response> prerequisites(http::Request&) {
  // Never creates a client; a missing or disconnected client reports connected false and
  // trade_allowed false.
  const bool connected = terminal_connected(state);
  bool trade_allowed = false;
  if (connected) {
    const http::Json terminal = state.mt5->terminal_info();
    if (terminal.is_object()) {
      const auto it = terminal.find("trade_allowed");
      // True only when terminal info has the key and it holds the boolean true; a missing key or a
      // non-boolean counts as false.
      trade_allowed = it != terminal.end() && it->is_boolean() && it->get<bool>();
    }
  }
  http::Json body = http::Json::object();
  body["ok"] = true;
  body["platform"] = platform_name();
  // Reports whether a terminal implementation is available, independent of any connection.
  body["mt5_package_available"] = mt5::current_terminal() != nullptr;
  body["connected"] = connected;
  body["trade_allowed"] = trade_allowed;
  body["notes"] = http::Json::array({
      "MetaTrader 5 must be installed on Windows",
      "Enable Tools → Options → Expert Advisors → Allow Algorithmic Trading",
      "This engine trades on its built-in simulated paper-trading terminal; a live account "
      "needs the MetaTrader 5 terminal and its client interface for the engine on the same "
      "machine",
  });
  co_return http::Response::json(body);
}

}  // namespace

// Paths are relative to the /mt5 prefix and token check that the caller set on the router.
void register_mt5_routes(http::Router& router) {
  router.post("/connect")
      .body<ConnectRequest>(read_model<ConnectRequest>)
      .handle(naming_failures<connect>);
  // Creates no client. With none held it still answers ok, and the client stays held after
  // disconnecting.
  router.post("/disconnect").handle([](http::Request&) -> asio::awaitable<http::Response> {
    if (state.mt5) state.mt5->disconnect();
    co_return http::Response::json({{"ok", true}});
  });
  router.get("/account").handle(naming_failures<account>);
  // The "" default lets the symbols handler read q without checking for a missing value.
  router.get("/symbols").query("q", http::ParamType::text, "").handle(naming_failures<symbols>);
  router.get("/positions")
      .query("symbol", http::ParamType::text)
      .handle(naming_failures<positions>);
  router.post("/order")
      .body<ManualOrderRequest>(read_model<ManualOrderRequest>)
      .handle(naming_failures<manual_order>);
  router.post("/positions/{ticket:int}/close").handle(naming_failures<close_position>);
  // Not wrapped: this handler only reads held state, so any exception reaches the framework
  // unnamed.
  router.get("/prerequisites").handle(prerequisites);
}

}  // namespace selvarin::api
