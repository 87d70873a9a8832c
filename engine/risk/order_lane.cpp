#include "engine/risk/order_lane.hpp"

#include <cstdio>
#include <exception>
#include <functional>
#include <random>
#include <utility>

#include "engine/core/logging_setup.hpp"
#include "engine/mt5/records.hpp"
#include "engine/risk/reconcile.hpp"
#include "engine/risk/runtime_state.hpp"
#include "engine/store/db.hpp"
#include "platform/async/async_mutex.hpp"

namespace selvarin::risk {
namespace {

const Logger& lane_log() {
  static const Logger log = get_logger("orders");
  return log;
}

// Eight hex digits: unique among the few intents that can be open at once, and
// short enough to leave most of a 31-character comment to its text.
std::string new_intent_key() {
  static std::random_device device;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(device()));
  return text;
}

Json order_request(const ProposedOrder& o) {
  return Json{
      {"symbol", o.symbol}, {"side", o.side}, {"volume", o.volume}, {"sl", o.sl}, {"tp", o.tp}};
}

Json journal_head(const OrderPlacement& p) {
  Json head = Json::object();
  if (p.journal_request) head["request"] = order_request(p.order);
  return head;
}

Json joined(Json head, const Json& tail) {
  for (const auto& [key, value] : tail.items()) head[key] = value;
  return head;
}

void store_risk_state(AppState& st, const RiskGate& gate) {
  try {
    save_risk_state(gate, *st.db);
  } catch (const std::exception& e) {
    lane_log().error("risk_state_write_failed", {{"error", e.what()}});
  }
}

// The intent of one terminal action, before it is sent.
struct Intent {
  std::string key;
  std::string kind;
  std::optional<std::string> symbol;
  std::optional<std::string> approval_id;
  std::optional<std::string> conversation;
  std::optional<std::string> call_id;
  Json head;     // the journal payload's start
  Json opened;   // the intent's payload: the head and what is known before sending
  Json request;  // what is sent
};

// Stores the intent with the account the terminal is on now, just before the
// action is sent; a failure passes on, and nothing is sent.
void open_intent(Database& db, mt5::MT5Client& client, const Intent& intent) {
  const std::optional<mt5::AccountSnapshot> account = client.account_info();
  db.open_order_intent(OrderIntentRow{
      .key = intent.key,
      .kind = intent.kind,
      .symbol = intent.symbol,
      .approval_id = intent.approval_id,
      .payload = intent.opened,
      .login = account ? std::optional<std::int64_t>(account->login) : std::nullopt,
      .server = account ? std::optional<std::string>(account->server) : std::nullopt,
      .conversation = intent.conversation,
      .request = intent.request,
  });
}

// Journals the terminal's answer and closes the intent, with the risk gate's
// state when one is given, in one transaction. The answer stands whatever the
// disk does: when the row cannot be written the answer is kept with the
// intent, or in memory when the disk refuses that too, and flagged; the gate's
// state is then stored on its own.
void close_intent(AppState& st, const Intent& intent, Json& answer,
                  const RiskGate* gate = nullptr) {
  try {
    const Json payload = joined(intent.head, answer);
    std::optional<Json> note;
    if (intent.conversation) {
      note = conversation_note(intent.kind, intent.request,
                               answered_as(intent.kind, answer.value("ok", false)), payload);
    }
    const Json snapshot = gate != nullptr ? gate->snapshot() : Json();
    st.db->close_order_intent(intent.key, payload, APPROVAL_APPROVED, note, intent.call_id,
                              gate != nullptr ? &snapshot : nullptr);
    return;
  } catch (const std::exception& e) {
    lane_log().error("journal_write_failed",
                     {{"kind", intent.kind}, {"intent", intent.key}, {"error", e.what()}});
  }
  st.kept_order_results[intent.key] = answer;
  try {
    st.db->keep_order_result(intent.key, answer);
  } catch (const std::exception& e) {
    lane_log().error("order_result_not_kept", {{"intent", intent.key}, {"error", e.what()}});
  }
  answer["persisted"] = false;
  if (gate != nullptr) store_risk_state(st, *gate);
}

}  // namespace

std::string intent_comment(const std::string& key, const std::string& comment) {
  return comment.empty() ? "#" + key : "#" + key + " " + comment;
}

boost::asio::awaitable<Json> place_order(AppState& st, OrderPlacement p) {
  async::AsyncMutex::Guard held = co_await st.order_lane.lock();
  RiskGate& gate = p.order.risk;
  std::shared_ptr<mt5::MT5Client> client = p.order.client;
  const Json head = journal_head(p);
  const RiskDecision decision = co_await evaluate_proposed_order(p.order);
  Database* db = st.db.get();

  if (!decision.allowed) {
    const ExecutionOutcome refused = gate.wrap_execution(decision, {});
    const Json answer = refused.to_dict();
    if (db) {
      db->add_journal(p.journal_kind, joined(head, answer), p.order.symbol);
      save_risk_state(gate, *db);
    }
    co_return answer;
  }

  const Intent intent{.key = new_intent_key(),
                      .kind = p.journal_kind,
                      .symbol = p.order.symbol,
                      .approval_id = p.approval_id,
                      .conversation = p.conversation,
                      .call_id = p.call_id,
                      .head = head,
                      .opened = joined(head, {{"risk", decision.to_dict()}}),
                      .request = order_request(p.order)};
  if (db) open_intent(*db, *client, intent);
  const ExecutionOutcome outcome = gate.wrap_execution(decision, [&] {
    return client->place_market(p.order.symbol, p.order.side, p.order.volume, p.order.sl,
                                p.order.tp, 20, intent_comment(intent.key, p.comment));
  });
  Json answer = outcome.to_dict();
  if (db) close_intent(st, intent, answer, &gate);
  co_return answer;
}

boost::asio::awaitable<Json> change_position(AppState& st, PositionChange c) {
  async::AsyncMutex::Guard held = co_await st.order_lane.lock();
  // Asked again in the lane: the switch may have been engaged while this change
  // waited its turn.
  if (auto stopped = st.risk != nullptr ? st.risk->kill_switch_refusal() : std::nullopt) {
    co_return blocked_change(stopped->reasons);
  }
  const bool modify = c.sl.has_value();
  Json request = Json{{"ticket", c.ticket}};
  if (modify) {
    request["sl"] = *c.sl;
    request["tp"] = c.tp.value_or(0.0);
  }
  const Intent intent{.key = new_intent_key(),
                      .kind = c.journal_kind,
                      .symbol = std::nullopt,
                      .approval_id = c.approval_id,
                      .conversation = c.conversation,
                      .call_id = c.call_id,
                      .head = Json::object(),
                      .opened = Json::object(),
                      .request = request};
  Database* db = st.db.get();
  if (db) open_intent(*db, *c.client, intent);
  const mt5::OrderResult result = modify
                                      ? c.client->modify_sl_tp(c.ticket, *c.sl, c.tp.value_or(0.0))
                                      : c.client->close_position(c.ticket);
  Json answer = Json{{"ok", result.ok}, {"result", mt5::snapshot_dict(result)}};
  if (db) close_intent(st, intent, answer);
  co_return answer;
}

}  // namespace selvarin::risk
