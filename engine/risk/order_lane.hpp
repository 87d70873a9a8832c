// One trade action at a time: the evaluation, the placement and the journal of a
// proposed market order, and the close or change of stops of a position, inside
// the engine's order lane.
//
// `evaluate_proposed_order` waits for the calendar (up to its 20 s time-out), so
// two orders evaluated side by side would both read the open positions before
// either is placed, and both could pass `max_open_positions`. Every path that
// places an order (the agent's order tool, the manual-order route) therefore
// goes through `place_order`, which holds the lane (`state.order_lane`) from the
// start of the evaluation to the journal row of the outcome, so the next order is
// judged on the account this one left. Closes and changes of stops take the
// lane too, so that settling at a connection (engine/risk/reconcile.hpp), which
// holds it, never meets an action halfway.
//
// An action is sent at most once and never forgotten: before the terminal is
// called an intent is stored (with the account it goes to, the conversation it
// comes from and what is sent; the approval being carried out, if any, is marked
// as executing in the same transaction); an order's comment starts with the
// intent's key; the outcome's journal row closes the intent. When that row cannot
// be written the terminal's answer is kept with the intent (in memory too, for a
// disk that refuses even that), and it becomes the row when the intent is
// settled. An engine that stopped in between settles the intent by what the
// terminal shows at its next connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/risk/gate.hpp"
#include "engine/risk/order_eval.hpp"
#include "engine/state/state.hpp"

namespace selvarin::risk {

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
  // The chat whose call this is, and the call's id in it; none for the routes.
  std::optional<std::string> conversation = std::nullopt;
  std::optional<std::string> call_id = std::nullopt;
};

// Judges and places the order in `state.order_lane` and journals the outcome (a
// refusal of the risk gate included) when the database is present, then stores
// the risk gate's snapshot. The answer is the `ExecutionOutcome`'s dict. A failure
// before the terminal is called (evaluation, the journal of a refusal, the
// intent's write) passes to the caller: nothing was sent. Once the terminal has
// acted its outcome is the answer whatever the disk does: a journal write that
// fails then is logged and flagged as `"persisted": false`, the answer is kept
// with the intent, and the intent stays open until it is settled. Cancellation
// while waiting for the lane passes to the caller; the lane is released in every
// case.
boost::asio::awaitable<Json> place_order(AppState& st, OrderPlacement placement);

// A close (no stops given) or a change of stop loss and take profit of one
// position, and how its outcome is journalled.
struct PositionChange {
  std::shared_ptr<mt5::MT5Client> client = {};
  std::int64_t ticket = 0;
  // Both set for a change of stops; neither for a close.
  std::optional<double> sl = std::nullopt;
  std::optional<double> tp = std::nullopt;
  // "close", "manual_close" or "modify".
  std::string journal_kind = "close";
  std::optional<std::string> approval_id = std::nullopt;
  std::optional<std::string> conversation = std::nullopt;
  std::optional<std::string> call_id = std::nullopt;
};

// Refused with the kill switch's `blocked_change` when the gate, asked once the
// lane is held, says so; otherwise closes the position or changes its stops in
// the order lane, with an intent around the terminal call, and journals
// {ok, result} when the database is present. Failures before the terminal is called pass to the
// caller; after, the terminal's answer is the answer, with `"persisted": false` when its journal
// row could not be written (and the answer kept, as for orders).
boost::asio::awaitable<Json> change_position(AppState& st, PositionChange change);

// The comment an order with intent `key` carries: the key first, so that a
// terminal that cuts comments short keeps it.
std::string intent_comment(const std::string& key, const std::string& comment);

}  // namespace selvarin::risk
