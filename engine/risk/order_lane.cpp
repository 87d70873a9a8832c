#include "engine/risk/order_lane.hpp"

#include <utility>

namespace selvarin::risk {

boost::asio::awaitable<ExecutionOutcome> execute_in_lane(
    async::AsyncMutex& lane, ProposedOrder order, std::function<mt5::OrderResult()> execute) {
  async::AsyncMutex::Guard held = co_await lane.lock();
  RiskGate& gate = order.risk;
  const RiskDecision decision = co_await evaluate_proposed_order(std::move(order));
  co_return gate.wrap_execution(decision, execute);
}

}  // namespace selvarin::risk
