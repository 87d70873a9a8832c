#include "engine/risk/order_lane.hpp"

#include <cstdio>
#include <exception>
#include <random>
#include <utility>

#include "engine/core/logging_setup.hpp"
#include "engine/mt5/records.hpp"
#include "engine/risk/runtime_state.hpp"
#include "engine/store/db.hpp"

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

Json journal_head(const OrderPlacement& p) {
  Json head = Json::object();
  if (p.journal_request) {
    head["request"] = Json{{"symbol", p.order.symbol},
                           {"side", p.order.side},
                           {"volume", p.order.volume},
                           {"sl", p.order.sl},
                           {"tp", p.order.tp}};
  }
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

// Settles each open intent by what the terminal shows; a write that fails
// passes on, leaving that intent and those after it open.
std::size_t settle_open_intents(AppState& st) {
  const std::vector<OrderIntentRow> open = st.db->open_order_intents();
  if (open.empty()) return 0;
  const std::vector<mt5::Position> positions = st.mt5->positions(std::nullopt);
  std::size_t settled = 0;
  for (const OrderIntentRow& intent : open) {
    const std::string tag = "#" + intent.key;
    const mt5::Position* found = nullptr;
    for (const mt5::Position& p : positions) {
      if (p.comment == tag || p.comment.starts_with(tag + " ")) found = &p;
    }
    // The outcome's members in their usual order after the request.
    Json payload = intent.payload;
    Json risk = payload.contains("risk") ? payload["risk"] : Json(nullptr);
    payload.erase("risk");
    payload["ok"] = found != nullptr;
    payload["blocked"] = false;
    payload["risk"] = std::move(risk);
    payload["reconciled"] = true;
    if (found) {
      payload["position"] = mt5::snapshot_dict(*found);
    } else {
      payload["error"] = INTERRUPTED_ORDER;
    }
    st.db->close_order_intent(intent.key, payload, found ? APPROVAL_APPROVED : APPROVAL_FAILED);
    Logger::Json named = Logger::Json::object();
    named["intent"] = intent.key;
    named["filled"] = found != nullptr;
    if (found) named["ticket"] = found->ticket;
    if (intent.approval_id) named["approval_id"] = *intent.approval_id;
    lane_log().warning("order_intent_reconciled", std::move(named));
    ++settled;
  }
  return settled;
}

}  // namespace

boost::asio::awaitable<ExecutionOutcome> execute_in_lane(
    async::AsyncMutex& lane, ProposedOrder order, std::function<mt5::OrderResult()> execute) {
  async::AsyncMutex::Guard held = co_await lane.lock();
  RiskGate& gate = order.risk;
  const RiskDecision decision = co_await evaluate_proposed_order(std::move(order));
  co_return gate.wrap_execution(decision, execute);
}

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

  const std::string key = new_intent_key();
  if (db) {
    db->open_order_intent(OrderIntentRow{.key = key,
                                         .kind = p.journal_kind,
                                         .symbol = p.order.symbol,
                                         .approval_id = p.approval_id,
                                         .payload = joined(head, {{"risk", decision.to_dict()}})});
  }
  const ExecutionOutcome outcome = gate.wrap_execution(decision, [&] {
    return client->place_market(p.order.symbol, p.order.side, p.order.volume, p.order.sl,
                                p.order.tp, 20, intent_comment(key, p.comment));
  });
  Json answer = outcome.to_dict();
  if (db) {
    try {
      db->close_order_intent(key, joined(head, answer));
    } catch (const std::exception& e) {
      lane_log().error("journal_write_failed",
                       {{"kind", p.journal_kind}, {"intent", key}, {"error", e.what()}});
      answer["persisted"] = false;
    }
    store_risk_state(st, gate);
  }
  co_return answer;
}

std::size_t reconcile_order_intents(AppState& st) {
  if (!st.db || !st.mt5 || !st.mt5->connected) return 0;
  std::size_t settled = 0;
  try {
    settled = settle_open_intents(st);
  } catch (const std::exception& e) {
    // Left open: the next connection or start-up tries again.
    lane_log().error("order_intent_reconcile_failed", {{"error", e.what()}});
  }
  if (settled > 0) st.notify_approvals_changed();
  return settled;
}

}  // namespace selvarin::risk
