// One chat turn of the trading agent: the team built afresh, run streamed on the
// user's message against the chat's conversation store, every runtime event
// turned into an activity record for the caller and the bus, paused trade calls
// kept as pending approvals, the usage counted, and a final event with the reply.
//
// The turn lives here rather than in the agent service because it needs the
// orchestrator; `install_chat_turns` hands the service the resume step it needs.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/agent/service.hpp"
#include "engine/store/db.hpp"
#include "engine/team/orchestrator.hpp"
#include "platform/agents/runner.hpp"

namespace selvarin::team {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view NO_RESULT_ERROR = "Chat produced no result";

// How the engine's turns build their team; tests swap the tools and the context.
TeamOptions& turn_team_options();

// The events of one turn, pulled one at a time: nothing happens before the first
// `next()`. A refusal (no key, archived chat) comes out of the first `next()`
// before any event; a failure of the run comes after its error event, once.
// Dropping the stream mid-turn ends the turn where it stands.
//
// The turn's consultations go on `trace` when one is given (a tick's, which its
// follow-up turn carries on), else on a trace of its own; the state's desk
// shows it from the turn's start.
class ChatTurnStream {
 public:
  ChatTurnStream(agent::AgentService& service, std::string message, std::string chat_id,
                 std::shared_ptr<desk::TurnTrace> trace = nullptr);
  ChatTurnStream(ChatTurnStream&&) noexcept = default;
  ChatTurnStream& operator=(ChatTurnStream&&) = delete;
  ~ChatTurnStream();

  boost::asio::awaitable<std::optional<Json>> next();

 private:
  boost::asio::awaitable<std::optional<Json>> begin();
  boost::asio::awaitable<std::optional<Json>> step();
  boost::asio::awaitable<Json> finish();
  void end_query();
  // The notes this turn carried count as told once it has run through.
  void mark_notes_delivered();

  enum class Phase { fresh, running, failed, done };

  agent::AgentService* service_;
  std::string message_;
  std::string chat_id_;
  Phase phase_ = Phase::fresh;
  bool query_set_ = false;
  std::string model_;
  agents::AgentPtr orchestrator_;
  std::shared_ptr<agents::OpenAIClient> client_;
  std::optional<agents::RunStream> run_;
  std::shared_ptr<desk::TurnTrace> trace_;
  std::exception_ptr failure_;
  std::vector<ConversationNote> notes_;
};

ChatTurnStream run_chat_streamed(agent::AgentService& service, std::string message,
                                 std::string chat_id = "main",
                                 std::shared_ptr<desk::TurnTrace> trace = nullptr);

// Drains a turn: its final event as {ok, output, pending_approvals, session_id,
// usage}, or {ok: false, error: NO_RESULT_ERROR, session_id}.
boost::asio::awaitable<Json> run_chat(agent::AgentService& service, std::string message,
                                      std::string chat_id = "main",
                                      std::shared_ptr<desk::TurnTrace> trace = nullptr);

// Gives `service` the step that resumes a decided run state with a freshly
// built team.
void install_chat_turns(agent::AgentService& service);

}  // namespace selvarin::team
