// The chat router: chats, their history and the pending trade approvals.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/agent/chat_history.hpp"
#include "engine/agent/openai_access.hpp"
#include "engine/agent/service.hpp"
#include "engine/agent/turn_checks.hpp"
#include "engine/api/routes/chat_models.hpp"
#include "engine/api/routes/route_support.hpp"
#include "engine/api/routes/routes.hpp"
#include "engine/core/refusal.hpp"
#include "engine/state/state.hpp"
#include "engine/team/chat_turn.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/http/server_sse.hpp"

namespace selvarin::api {

namespace asio = boost::asio;
using http::Json;
using http::Request;
using http::Response;

const validate::Schema<ChatRequest>& ChatRequest::schema() {
  static const auto s = validate::Schema<ChatRequest>()
                            .field("message", &ChatRequest::message, {.required = true})
                            .field("session_id", &ChatRequest::session_id);
  return s;
}

const validate::Schema<ApprovalRequest>& ApprovalRequest::schema() {
  static const auto s = validate::Schema<ApprovalRequest>()
                            .field("approval_id", &ApprovalRequest::approval_id, {.required = true})
                            .field("approve", &ApprovalRequest::approve, {.required = true});
  return s;
}

void require_held_openai_key() {
  if (!agent::holds_openai_key(state))
    throw http::HttpError(400, std::string(agent::NO_KEY_DETAIL));
}

namespace {

asio::awaitable<Response> chat(Request& req) {
  require_held_openai_key();
  const auto& body = req.body<ChatRequest>();
  Json answer;
  try {
    answer = co_await team::run_chat(agent::agent_service, body.message, body.session_id);
  } catch (const Refusal& e) {
    throw http::HttpError(403, std::string(e.what()));
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    throw http::HttpError(500, std::string(e.what()));
  }
  co_return Response::json(answer);
}

// Each event goes out as soon as the turn yields it. A failed turn ends with
// exactly one error frame and the stream ends normally: the turn's own when it
// sent one before failing, else the route's. A client that leaves cancels the
// turn at its next wait.
asio::awaitable<void> stream_turn(team::ChatTurnStream& turn, http::SseStream& sse) {
  bool failure_told = false;
  while (true) {
    std::optional<Json> event;
    std::optional<Json> failure;
    try {
      event = co_await turn.next();
    } catch (const Refusal& e) {
      failure = agent::turn_error_event("Chat archived", e.what());
    } catch (const std::exception& e) {
      if (async::is_cancellation(e) || sse.client_gone()) throw;
      failure = agent::turn_error_event(agent::AGENT_FAILED, e.what());
    }
    if (failure) {
      if (!failure_told) co_await sse.send(*failure);
      co_return;
    }
    if (!event) co_return;
    const auto type = event->is_object() ? event->find("type") : event->end();
    failure_told = type != event->end() && *type == "error";
    co_await sse.send(*event);
  }
}

asio::awaitable<Response> chat_stream(Request& req) {
  require_held_openai_key();
  const auto& body = req.body<ChatRequest>();
  auto turn = std::make_shared<team::ChatTurnStream>(
      team::run_chat_streamed(agent::agent_service, body.message, body.session_id));
  co_return Response::sse(
      [turn](http::SseStream& sse) -> asio::awaitable<void> { return stream_turn(*turn, sse); });
}

// The service's answer; a conversation store that cannot be read is named
// with its failure, so the user has a file to look at instead of "Internal
// Server Error". Callers name the call first: this coroutine throws, and g++ 12
// destroys a coroutine call's argument temporaries twice when it throws.
asio::awaitable<Json> reading_the_store(asio::awaitable<Json> call) {
  Json answer;
  try {
    answer = co_await std::move(call);
  } catch (const agent::ConversationStoreError& e) {
    throw http::HttpError(500, std::string("Conversation store unreadable: ") + e.what());
  }
  co_return answer;
}

// Lists are answered a page at a time. A client that asks for no page and
// whose list fits the default page gets the list's plain answer; `total` and
// `next_cursor` come when it asked for a page or when there is more to fetch.
constexpr std::int64_t DEFAULT_CHATS = 200;
constexpr std::int64_t DEFAULT_MESSAGES = 500;
constexpr std::int64_t DEFAULT_APPROVALS = 100;
constexpr std::int64_t MAX_PAGE = 1000;

struct Paging {
  agent::PageRequest page;
  bool asked = false;
};

Paging paging(const Request& req, std::int64_t default_limit) {
  Paging out;
  const Json& limit = req.query("limit");
  const Json& cursor = req.query("cursor");
  out.asked = !limit.is_null() || !cursor.is_null();
  out.page.limit = limit.is_null()
                       ? default_limit
                       : std::clamp<std::int64_t>(limit.get<std::int64_t>(), 1, MAX_PAGE);
  if (!cursor.is_null()) out.page.cursor = cursor.get<std::int64_t>();
  return out;
}

void keep_paging_when_needed(Json& answer, const Paging& paging) {
  if (paging.asked || !answer["next_cursor"].is_null()) return;
  answer.erase("total");
  answer.erase("next_cursor");
}

asio::awaitable<Response> list_sessions(Request& req) {
  const Paging asked = paging(req, DEFAULT_CHATS);
  asio::awaitable<Json> listing = agent::agent_service.list_sessions(asked.page);
  Json page = co_await reading_the_store(std::move(listing));
  Json answer = Json::object();
  answer["ok"] = true;
  answer["sessions"] = std::move(page["sessions"]);
  answer["total"] = page["total"];
  answer["next_cursor"] = page["next_cursor"];
  keep_paging_when_needed(answer, asked);
  co_return Response::json(answer);
}

asio::awaitable<Response> new_session(Request&) {
  asio::awaitable<Json> opening = agent::agent_service.new_session();
  const Json answer = co_await reading_the_store(std::move(opening));
  co_return Response::json(answer);
}

asio::awaitable<Response> get_history(Request& req) {
  const Paging asked = paging(req, DEFAULT_MESSAGES);
  asio::awaitable<Json> reading =
      agent::agent_service.get_history(req.query("session_id").get<std::string>(), asked.page);
  Json answer = co_await reading_the_store(std::move(reading));
  keep_paging_when_needed(answer, asked);
  co_return Response::json(answer);
}

asio::awaitable<Response> clear_session(Request& req) {
  const Json answer =
      co_await agent::agent_service.clear_session(req.path_param("session_id").get<std::string>());
  co_return Response::json(answer);
}

// Read every poll, so a page at a time.
asio::awaitable<Response> list_approvals(Request& req) {
  const Paging asked = paging(req, DEFAULT_APPROVALS);
  Json answer = co_await agent::agent_service.list_approvals(asked.page);
  keep_paging_when_needed(answer, asked);
  co_return Response::json(answer);
}

// Any text may come as the id: it is only ever a bound parameter of the lookup.
asio::awaitable<Response> get_approval(Request& req) {
  co_return Response::json(
      agent::agent_service.get_approval(req.path_param("approval_id").get<std::string>()));
}

asio::awaitable<Response> resolve_approval(Request& req) {
  const auto& body = req.body<ApprovalRequest>();
  Json answer;
  try {
    answer = co_await agent::agent_service.resolve_approval(body.approval_id, body.approve);
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    throw http::HttpError(500, std::string(e.what()));
  }
  co_return Response::json(answer);
}

}  // namespace

void register_chat_routes(http::Router& router) {
  router.post("").body<ChatRequest>(read_model<ChatRequest>).handle(chat);
  router.post("/stream").body<ChatRequest>(read_model<ChatRequest>).handle(chat_stream);
  router.get("/sessions")
      .query("limit", http::ParamType::clamped_integer)
      .query("cursor", http::ParamType::clamped_integer)
      .handle(list_sessions);
  router.post("/sessions/new").handle(new_session);
  router.get("/history")
      .query("session_id", http::ParamType::text, std::string(agent::MAIN_CHAT_ID))
      .query("limit", http::ParamType::clamped_integer)
      .query("cursor", http::ParamType::clamped_integer)
      .handle(get_history);
  router.del("/sessions/{session_id}").handle(clear_session);
  router.get("/approvals")
      .query("limit", http::ParamType::clamped_integer)
      .query("cursor", http::ParamType::clamped_integer)
      .handle(list_approvals);
  router.get("/approvals/{approval_id}").handle(get_approval);
  router.post("/approvals")
      .body<ApprovalRequest>(read_model<ApprovalRequest>)
      .handle(resolve_approval);
}

}  // namespace selvarin::api
