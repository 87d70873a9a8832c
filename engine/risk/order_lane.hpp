// One order at a time: the evaluation and the placement of a proposed market
// order, inside the engine's order lane.
//
// `evaluate_proposed_order` waits for the calendar (up to its 20 s time-out), so
// two orders evaluated side by side would both read the open positions before
// either is placed, and both could pass `max_open_positions`. Every path that
// places an order (the agent's order tool, the manual-order route) therefore
// goes through `execute_in_lane`, which holds the lane (`state.order_lane`) from
// the start of the evaluation to the end of the placement, so the next order is
// judged on the account this one left.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "engine/risk/gate.hpp"
#include "engine/risk/order_eval.hpp"
#include "platform/async/async_mutex.hpp"

namespace selvarin::risk {

// Waits for `lane`, evaluates `order` and hands the decision and `execute` (the
// order action, e.g. `place_market` of the client) to `wrap_execution` of
// `order.risk`, then releases the lane. `execute` runs only when the decision
// allows the order. The outcome's `risk` is the decision, so callers journal and
// broadcast from it as from `wrap_execution`. Failures of the evaluation or of
// `execute`, and cancellation while waiting for the lane, pass to the caller;
// the lane is released in every case.
boost::asio::awaitable<ExecutionOutcome> execute_in_lane(async::AsyncMutex& lane,
                                                         ProposedOrder order,
                                                         std::function<mt5::OrderResult()> execute);

}  // namespace selvarin::risk
