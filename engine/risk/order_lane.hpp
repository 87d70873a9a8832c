// One order at a time: the evaluation, the placement and the journal of a
// proposed market order, inside the engine's order lane.
//
// `evaluate_proposed_order` waits for the calendar (up to its 20 s time-out), so
// two orders evaluated side by side would both read the open positions before
// either is placed, and both could pass `max_open_positions`. Every path that
// places an order (the agent's order tool, the manual-order route) therefore
// goes through `place_order`, which holds the lane (`state.order_lane`) from the
// start of the evaluation to the journal row of the outcome, so the next order is
// judged on the account this one left.
//
// An order is sent at most once and never forgotten: before the terminal is
// called an order intent is stored (and the approval being carried out, if any,
// marked as executing, in the same transaction); the order's comment starts with
// the intent's key; the outcome's journal row closes the intent. An engine that
// stopped in between finds the order again at start-up by that key among the
// terminal's positions (`reconcile_order_intents`).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/risk/gate.hpp"
#include "engine/risk/order_eval.hpp"
#include "engine/state/state.hpp"
#include "platform/async/async_mutex.hpp"

namespace selvarin::risk {

// Waits for `lane`, evaluates `order` and hands the decision and `execute` (the
// order action, e.g. `place_market` of the client) to `wrap_execution` of
// `order.risk`, then releases the lane. `execute` runs only when the decision
// allows the order. Failures of the evaluation or of `execute`, and cancellation
// while waiting for the lane, pass to the caller; the lane is released in every
// case. `place_order` is this step with the order's intent and journal around it.
boost::asio::awaitable<ExecutionOutcome> execute_in_lane(async::AsyncMutex& lane,
                                                         ProposedOrder order,
                                                         std::function<mt5::OrderResult()> execute);

// What `place_order` judges, sends and journals.
struct OrderPlacement {
  ProposedOrder order;
  std::string comment = "Selvarin";
  // The outcome's journal row: its kind, and whether its payload starts with the
  // request ({"request": {symbol, side, volume, sl, tp}}); the comment is not kept.
  std::string journal_kind = "order";
  bool journal_request = true;
  // The approval whose decided call places this order.
  std::optional<std::string> approval_id = std::nullopt;
};

// Judges and places the order in `state.order_lane` and journals the outcome (a
// refusal of the risk gate included) when the database is present, then stores
// the risk gate's snapshot. The answer is the `ExecutionOutcome`'s dict. A failure
// before the terminal is called (evaluation, the journal of a refusal, the
// intent's write) passes to the caller: nothing was sent. Once the terminal has
// acted its outcome is the answer whatever the disk does: a journal write that
// fails then is logged and flagged as `"persisted": false`, and the intent stays
// open for the next start-up to settle.
boost::asio::awaitable<Json> place_order(AppState& st, OrderPlacement placement);

// The comment an order with intent `key` carries: the key first, so that a
// terminal that cuts comments short keeps it.
std::string intent_comment(const std::string& key, const std::string& comment);

// Settles every open intent against the terminal's positions: a position whose
// comment carries the intent's key is the order, journalled as filled with the
// position and its approval approved; without one the order is journalled as
// failed with "interrupted before the terminal answered" and its approval failed.
// Nothing happens while the terminal is not connected. Returns how many it settled.
std::size_t reconcile_order_intents(AppState& st);

inline constexpr std::string_view INTERRUPTED_ORDER = "interrupted before the terminal answered";

}  // namespace selvarin::risk
