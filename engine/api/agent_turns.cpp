/*
 * Adapts the team chat turn to the trading-session worker. loop_turn runs team::run_chat on the
 * shared agent service and repacks its JSON, and install_agent_turns registers the chat turns
 * before handing loop_turn to the worker.
 */
#include "engine/api/agent_turns.hpp"

#include <memory>
#include <string>
#include <utility>

#include "engine/agent/service.hpp"
#include "engine/loop/worker.hpp"
#include "engine/team/chat_turn.hpp"

namespace selvarin::api {

namespace {

boost::asio::awaitable<loop::TurnReply> loop_turn(std::string prompt, std::string chat_id,
                                                  std::shared_ptr<desk::TurnTrace> trace) {
  nlohmann::ordered_json result = co_await team::run_chat(agent::agent_service, std::move(prompt),
                                                          std::move(chat_id), std::move(trace));
  loop::TurnReply reply;
  // A missing key gives JSON null here, not an exception.
  reply.output = result.value("output", nlohmann::ordered_json());
  reply.pending_approvals = result.value("pending_approvals", nlohmann::ordered_json());
  reply.result = std::move(result);
  co_return reply;
}

}  // namespace

void install_agent_turns(loop::TradingSessionWorker& worker) {
  team::install_chat_turns(agent::agent_service);
  worker.set_turn_runner(loop_turn);
}

}  // namespace selvarin::api
