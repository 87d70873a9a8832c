// The user's control over autonomous trading sessions and the kill switch.
#include <exception>
#include <string>
#include <string_view>

#include "engine/api/routes/route_support.hpp"
#include "engine/api/routes/routes.hpp"
#include "engine/core/logging_setup.hpp"
#include "engine/loop/worker.hpp"
#include "engine/risk/gate.hpp"
#include "engine/risk/runtime_state.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/validate/schema.hpp"

namespace selvarin::api {

namespace {

using http::Json;
using http::Request;
using http::Response;
namespace asio = boost::asio;

// This default is used when the body omits instruction.
struct StartSessionRequest {
  std::string instruction =
      "Monitor allowed markets, manage risk, and trade high-confidence setups.";
  static const validate::Schema<StartSessionRequest>& schema() {
    static const auto s = validate::Schema<StartSessionRequest>().field(
        "instruction", &StartSessionRequest::instruction);
    return s;
  }
};

// Required, so a body without instruction is answered 422 before the handler runs.
struct InstructionUpdate {
  std::string instruction;
  static const validate::Schema<InstructionUpdate>& schema() {
    static const auto s = validate::Schema<InstructionUpdate>().field(
        "instruction", &InstructionUpdate::instruction, {.required = true});
    return s;
  }
};

// Required; an empty or whitespace-only message passes the schema but is refused with 400 in the
// handler.
struct NudgeRequest {
  std::string message;
  static const validate::Schema<NudgeRequest>& schema() {
    static const auto s = validate::Schema<NudgeRequest>().field("message", &NudgeRequest::message,
                                                                 {.required = true});
    return s;
  }
};

// A session's activity view shows what it did last: its newest rows, oldest first.
constexpr std::int64_t kActivityRows = 500;

// Asks the database for at most kActivityRows rows of the session and converts each to JSON in the
// order returned.
Json latest_activity(Database& db, std::string_view session_id) {
  Json out = Json::array();
  for (const auto& item : db.latest_session_activity(session_id, kActivityRows)) {
    out.push_back(to_json(item));
  }
  return out;
}

// The trimmed text, cut to 180 characters with an ellipsis when longer.
std::string short_detail(std::string_view trimmed) {
  // Counts code points, not bytes. For example, a 200-code-point note becomes its first 180 code
  // points plus the ellipsis.
  if (pyfmt::codepoint_count(trimmed) <= 180) return std::string(trimmed);
  return pyfmt::head(trimmed, 180) + "\u2026";
}

// Broadcasts the event through the shared state; awaited, so the route answers only after the
// broadcast.
asio::awaitable<void> send(std::string_view type, Json payload) {
  co_await state.broadcast(make_event(type, std::move(payload)));
}

// Created once, on first use, and reused by every route.
const Logger& api_log() {
  static const Logger log = get_logger("api");
  return log;
}

// Returns false after logging, so the caller can add "persisted": false while the in-memory change
// stays.
bool persist_hibernate_or_log(loop::TradingSessionWorker& worker) {
  try {
    worker.persist_hibernate();
    return true;
  } catch (const std::exception& e) {
    api_log().error("hibernate_not_stored", {{"error", e.what()}});
    return false;
  }
}

// Does nothing without a database or risk state, so the kill switch routes still work in memory.
void merge_risk_snapshot() {
  if (state.db && state.risk != nullptr) risk::save_risk_state(*state.risk, *state.db);
}

// "active" is null without a database or when no session row is active; the worker's status is
// always included.
asio::awaitable<Response> session_status(Request&) {
  auto& worker = loop::trading_worker();
  Json active = nullptr;
  if (state.db) {
    if (auto row = state.db->get_active_session()) active = to_json(*row);
  }
  Json body = Json{{"ok", true}, {"worker", worker.status()}, {"active", active}};
  co_return Response::json(body);
}

asio::awaitable<Response> list_session_history(Request&) {
  auto& worker = loop::trading_worker();
  // Without a database the list is empty and active_id is not sent at all.
  if (!state.db) {
    Json empty = Json{{"ok", true}, {"sessions", Json::array()}};
    co_return Response::json(empty);
  }
  Json sessions = Json::array();
  // At most 50 sessions, as the database orders them.
  for (const auto& row : state.db->list_trading_sessions(50)) sessions.push_back(to_json(row));
  Json body = Json{{"ok", true}, {"sessions", sessions}};
  // Null when the worker holds no current session.
  body["active_id"] = worker.current_session_id() ? Json(*worker.current_session_id()) : Json();
  co_return Response::json(body);
}

asio::awaitable<Response> get_session_history(Request& req) {
  auto& worker = loop::trading_worker();
  // 503 when there is no database, checked before the id lookup; an unknown id answers 404.
  if (!state.db) throw http::HttpError(503, "Database unavailable");
  const std::string id = req.path_param("session_id").get<std::string>();
  const auto row = state.db->get_trading_session(id);
  if (!row) throw http::HttpError(404, "Session not found");
  Json body = Json::object();
  body["ok"] = true;
  body["session"] = to_json(*row);
  body["activity"] = latest_activity(*state.db, id);
  body["writable"] = false;
  // True only while the worker runs this exact session; writable and can_resume are always false
  // here.
  body["live"] = worker.running() && worker.session_id() == id;
  body["can_resume"] = false;
  co_return Response::json(body);
}

asio::awaitable<Response> start_session(Request& req) {
  auto& worker = loop::trading_worker();
  const std::string instruction = req.body<StartSessionRequest>().instruction;
  Json result = co_await worker.start(instruction);
  // The keep-awake and activity events are sent only when the worker reports ok; the result is
  // returned as the worker gave it either way.
  if (result.value("ok", false)) {
    Json awake = Json{{"enabled", true}};
    co_await send("keep_awake", std::move(awake));
    Json activity = Json{{"type", "status"},
                         {"kind", "session"},
                         {"label", "Trading session started"},
                         {"detail", pyfmt::head(instruction, 160)},
                         {"status", "running"}};
    co_await send("agent_activity", std::move(activity));
  }
  co_return Response::json(result);
}

asio::awaitable<Response> stop_session(Request&) {
  auto& worker = loop::trading_worker();
  // The worker announces the end, `keep_awake` false included, whether or not
  // a session was running.
  Json result = co_await worker.stop("user");
  // Sent whatever the stop returned, so the activity view records the request even when nothing
  // was running.
  Json activity = Json{{"type", "status"},
                       {"kind", "session"},
                       {"label", "Trading session stopped"},
                       {"status", "done"}};
  co_await send("agent_activity", std::move(activity));
  co_return Response::json(result);
}

asio::awaitable<Response> update_instruction(Request& req) {
  auto& worker = loop::trading_worker();
  const std::string trimmed(pyfmt::strip(req.body<InstructionUpdate>().instruction));
  // Checked after trimming, so whitespace-only text is refused with 400 and the worker is left
  // unchanged.
  if (trimmed.empty()) throw http::HttpError(400, "Instruction cannot be empty");
  worker.set_instruction(trimmed);
  Json activity = Json{{"type", "status"},
                       {"kind", "human"},
                       {"label", "Standing instruction updated"},
                       {"detail", short_detail(trimmed)},
                       {"body", trimmed},
                       {"status", "done"}};
  co_await send("agent_activity", std::move(activity));
  Json body = Json{{"ok", true}, {"status", worker.status()}};
  co_return Response::json(body);
}

asio::awaitable<Response> nudge_agent(Request& req) {
  auto& worker = loop::trading_worker();
  const std::string trimmed(pyfmt::strip(req.body<NudgeRequest>().message));
  if (trimmed.empty()) throw http::HttpError(400, "Message cannot be empty");
  // A note is refused with 400 when no session is running, so it never waits for a later session.
  if (!worker.running())
    throw http::HttpError(400, "Start a trading session before sending agent notes");
  worker.push_nudge(trimmed);
  // The note is queued whatever the disk says; the answer tells when the
  // hibernation it cleared could not be cleared in the record too.
  const bool persisted = persist_hibernate_or_log(worker);
  Json activity = Json{{"type", "status"},
                       {"kind", "human"},
                       {"label", "Human note queued"},
                       {"detail", short_detail(trimmed)},
                       {"body", trimmed},
                       {"status", "done"}};
  co_await send("agent_activity", std::move(activity));
  Json body = Json{{"ok", true}, {"status", worker.status()}};
  if (!persisted) body["persisted"] = false;
  co_return Response::json(body);
}

asio::awaitable<Response> wake_session(Request&) {
  auto& worker = loop::trading_worker();
  if (!worker.running()) throw http::HttpError(400, "No trading session running");
  // The worker's result is both broadcast as session_wake and merged into the answer.
  Json result = worker.clear_hibernate("user_wake");
  const bool persisted = persist_hibernate_or_log(worker);
  co_await send("session_wake", result);
  Json activity = Json{{"type", "status"},
                       {"kind", "human"},
                       {"label", "Woke session from hibernate"},
                       {"status", "done"}};
  co_await send("agent_activity", std::move(activity));
  Json body = Json{{"ok", true}, {"status", worker.status()}};
  // Keys from the wake result overwrite "ok" and "status" when they share those names.
  for (auto it = result.begin(); it != result.end(); ++it) body[it.key()] = it.value();
  if (!persisted) body["persisted"] = false;
  co_return Response::json(body);
}

// The user's last resort: it holds in memory, stops the session and is
// announced whatever the disk does; the answer tells when it could not be
// stored.
asio::awaitable<Response> engage_kill(Request&) {
  auto& worker = loop::trading_worker();
  // Engaged in memory first, so trading is refused even if the stores below fail.
  if (state.risk != nullptr) state.risk->engage_kill_switch("manual");
  bool persisted = true;
  try {
    merge_risk_snapshot();
  } catch (const std::exception& e) {
    persisted = false;
    api_log().error("kill_switch_not_stored", {{"error", e.what()}});
  }
  try {
    // The worker ends the session in memory whatever its row write does.
    const Json stopped = co_await worker.stop_if_running("kill_switch");
    // A "persisted": false from the worker marks the answer as not stored; a missing key counts as
    // stored.
    if (stopped.is_object() && stopped.value("persisted", true) == false) persisted = false;
  } catch (const std::exception& e) {
    // Cancellation is rethrown; any other failure still lets the switch be announced.
    if (async::is_cancellation(e)) throw;
    persisted = false;
    api_log().error("kill_switch_session_stop_not_stored", {{"error", e.what()}});
  }
  // Both announcements go out whether or not the state was stored; keep_awake false lets the
  // machine sleep.
  Json engaged = Json{{"engaged", true}};
  co_await send("kill_switch", std::move(engaged));
  Json awake = Json{{"enabled", false}};
  co_await send("keep_awake", std::move(awake));
  Json body = Json{{"ok", true}, {"kill_switch", true}};
  if (!persisted) body["persisted"] = false;
  co_return Response::json(body);
}

// Trading resumes only once the disk knows: a reset that cannot be stored
// leaves the kill switch engaged.
asio::awaitable<Response> reset_kill(Request&) {
  // Without risk state nothing is reset in memory; the route only announces the kill switch as
  // off.
  if (state.risk != nullptr) {
    // A snapshot taken before the reset, so a failed store can bring back the engaged state
    // exactly.
    const Json before = state.risk->snapshot();
    state.risk->reset_kill_switch();
    try {
      merge_risk_snapshot();
    } catch (const std::exception& e) {
      // Restored before answering 500, so the kill switch stays engaged in memory and no reset is
      // announced.
      state.risk->restore(before);
      throw http::HttpError(500, std::string("Could not store the kill switch reset: ") + e.what());
    }
  }
  Json engaged = Json{{"engaged", false}};
  co_await send("kill_switch", std::move(engaged));
  Json body = Json{{"ok", true}, {"kill_switch", false}};
  co_return Response::json(body);
}

}  // namespace

// Paths are relative to the /session prefix; the "" route answers at the prefix itself.
void register_session_routes(http::Router& router) {
  router.get("").handle(session_status);
  router.get("/history").handle(list_session_history);
  router.get("/history/{session_id}").handle(get_session_history);
  router.post("/start")
      .body<StartSessionRequest>(read_model<StartSessionRequest>)
      .handle(start_session);
  router.post("/stop").handle(stop_session);
  router.put("/instruction")
      .body<InstructionUpdate>(read_model<InstructionUpdate>)
      .handle(update_instruction);
  router.post("/nudge").body<NudgeRequest>(read_model<NudgeRequest>).handle(nudge_agent);
  router.post("/wake").handle(wake_session);
  // Takes no body; each call engages again and stops any running session.
  router.post("/kill-switch").handle(engage_kill);
  router.post("/kill-switch/reset").handle(reset_kill);
}

}  // namespace selvarin::api
