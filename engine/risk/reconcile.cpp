/*
 * Settles trade intents left open: each unsettled intent gets an outcome from the terminal answer
 * kept for it, or else from what the terminal now shows. `reconcile_order_intents` reads the
 * positions and the account once into an `Evidence`, asks `settle_intent` about each row, and
 * writes each settlement with its conversation note. The `claimed` ticket list is shared across
 * one pass so that one position never settles two orders. `settle_open_intents` and
 * `connect_and_settle` hold the order lane while settling and broadcast the events only after
 * releasing it. The rest builds intent comments' keys, answer labels, conversation notes and a
 * count of an account's open intents.
 */
#include "engine/risk/reconcile.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "engine/core/logging_setup.hpp"
#include "engine/mt5/client.hpp"
#include "engine/mt5/records.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/off_loop.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/terminal/constants.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::risk {
namespace {

const Logger& settle_log() {
  static const Logger log = get_logger("orders");
  return log;
}

enum class Family { order, close, modify };

// Any kind other than the close and modify kinds counts as an order, so "order" and every other
// journal kind settle by looking for a new position.
Family family_of(std::string_view kind) {
  if (kind == "close" || kind == "manual_close") return Family::close;
  if (kind == "modify") return Family::modify;
  return Family::order;
}

// The agent's tool whose call an intent of this family carries out.
const char* tool_of(Family f) {
  // Orders, and any value outside the enum, fall through to the order tool.
  switch (f) {
    case Family::close:
      return "close_position_tool";
    case Family::modify:
      return "modify_position_sl_tp";
    case Family::order:
      break;
  }
  return "place_market_order";
}

const char* event_of(Family f) {
  switch (f) {
    case Family::close:
      return "close";
    case Family::modify:
      return "modify";
    case Family::order:
      break;
  }
  return "order";
}

// A figure the terminal could not give (NaN, an infinity) has no stored form; it
// becomes null so that the outcome can still be journalled.
Json finite(Json v) {
  // Only floating values are checked, so integers pass unchanged; containers are walked
  // recursively, e.g. {"sl": [inf, 1.0]} becomes {"sl": [null, 1.0]}.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  if (v.is_structured()) {
    for (auto& item : v) item = finite(std::move(item));
  }
  return v;
}

// What was sent: the intent's own record of it, or, in rows of earlier
// versions, the request at the head of its journal payload.
Json request_of(const OrderIntentRow& intent) {
  // Null when neither form is present; the field readers below then give nothing, and the intent
  // can only settle as unknown.
  if (intent.request.is_object()) return intent.request;
  if (intent.payload.is_object()) {
    const auto it = intent.payload.find("request");
    if (it != intent.payload.end() && it->is_object()) return *it;
  }
  return nullptr;
}

// Integers pass as well as floats.
std::optional<double> number_at(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Floats are refused, so a ticket stored as 12.0 reads as absent.
std::optional<std::int64_t> integer_at(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::string> text_at(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Builds the journal payload of a settled intent in its fixed order: the
// intent's head, ok, blocked, the risk decision (orders), reconciled, settled,
// the evidence, the error.
class PayloadBuilder {
 public:
  // The risk decision is held apart from the head so that `build` can write it after ok and
  // blocked; a payload that is not an object leaves both empty.
  explicit PayloadBuilder(const OrderIntentRow& intent) {
    if (intent.payload.is_object()) {
      for (const auto& [key, value] : intent.payload.items()) {
        if (key == "risk")
          risk_ = value;
        else
          head_[key] = value;
      }
    }
  }

  // `settled` is both the payload's field and the `Settlement`'s own label; a null `evidence_key`
  // adds no evidence field, and `error` is written only for a failed outcome.
  Settlement build(bool ok, std::string settled, const char* evidence_key, Json evidence,
                   std::string_view error, std::string status,
                   std::string_view approval_status) const {
    Json p = head_;
    p["ok"] = ok;
    p["blocked"] = false;
    if (risk_) p["risk"] = *risk_;
    p["reconciled"] = true;
    p["settled"] = settled;
    if (evidence_key != nullptr) p[evidence_key] = finite(std::move(evidence));
    if (!ok) p["error"] = std::string(error);
    return Settlement{std::move(settled), std::move(p), std::move(status),
                      std::string(approval_status)};
  }

 private:
  Json head_ = Json::object();
  std::optional<Json> risk_;
};

// The terminal answered and its answer was kept: that is the outcome.
Settlement from_kept(const PayloadBuilder& b, std::string_view kind, const Json& kept) {
  // The error text is the terminal result's comment when it has one; the approval is marked
  // approved even for a refusal, since the call was carried out.
  const bool ok = kept.is_object() && kept.value("ok", false) == true;
  const Json result = kept.is_object() && kept.contains("result") ? kept["result"] : Json();
  const std::string error = text_at(result, "comment").value_or("Refused by the terminal");
  return b.build(ok, answered_as(kind, ok), "result", result, error, "done", APPROVAL_APPROVED);
}

// Case-insensitive: "BUY" and "Long" are buys; every other side, "sell" included, is not.
bool is_buy(std::string_view side) {
  const std::string s = text::ascii_lower(side);
  return s == "buy" || s == "long";
}

// The position an order became: the one carrying its key, or else the one
// position of the engine's tag with the order's symbol, side and volume, opened
// no earlier than the intent, that no other intent claims.
const mt5::OpenPosition* find_order(const OrderIntentRow& intent, const Evidence& e,
                                    const std::vector<std::int64_t>& claimed) {
  // A position whose comment carries this intent's key matches whatever its magic, symbol or
  // volume.
  for (const mt5::OpenPosition& p : e.read.positions) {
    if (comment_key(p.position.comment) == intent.key) return &p;
  }
  const Json request = request_of(intent);
  const std::optional<std::string> symbol = text_at(request, "symbol");
  const std::optional<std::string> side = text_at(request, "side");
  const std::optional<double> volume = number_at(request, "volume");
  const std::optional<async::TimePoint> created = pyfmt::parse_isoformat(intent.created_at);
  // Without a symbol, side, volume or readable creation time the fallback match cannot be made.
  if (!symbol || !side || !volume || !created) return nullptr;
  const std::int64_t since =
      std::chrono::duration_cast<std::chrono::seconds>(created->time_since_epoch()).count();
  const bool buy = is_buy(*side);
  const mt5::OpenPosition* found = nullptr;
  for (const mt5::OpenPosition& p : e.read.positions) {
    const mt5::Position& q = p.position;
    // Volumes match within 1e-9, and a position opened before the intent's creation second is
    // skipped.
    if (q.magic != mt5::ENGINE_MAGIC || q.symbol != *symbol ||
        (q.type == terminal::POSITION_TYPE_BUY) != buy || std::abs(q.volume - *volume) > 1e-9 ||
        p.opened_at < since)
      continue;
    // A ticket another intent took earlier in this pass is skipped, so one position never settles
    // two orders.
    if (std::find(claimed.begin(), claimed.end(), q.ticket) != claimed.end()) continue;
    const std::optional<std::string> other = comment_key(q.comment);
    // A position whose key belongs to some other stored intent is that intent's, not a candidate.
    if (other && e.known_key && e.known_key(*other)) continue;
    // Two candidates say nothing about which one is this order.
    if (found) return nullptr;
    found = &p;
  }
  return found;
}

const mt5::OpenPosition* find_ticket(const Evidence& e, std::int64_t ticket) {
  for (const mt5::OpenPosition& p : e.read.positions) {
    if (p.position.ticket == ticket) return &p;
  }
  return nullptr;
}

// The 1e-9 floor keeps a zero tolerance (no symbol data) from demanding bit-exact prices; with a
// point of 0.00001 the half point 0.000005 lets 1.100004 match 1.10000.
bool same_price(double a, double b, double tolerance) {
  return std::abs(a - b) <= std::max(tolerance, 1e-9);
}

// Without an approval the event is the family's own with the payload; with one, it has the shape
// of a resolved approval whose ok is always true, the real outcome travelling in status and
// tool_result.
BusEvent settled_event(const OrderIntentRow& intent, const Settlement& s) {
  if (!intent.approval_id) return make_event(event_of(family_of(intent.kind)), s.payload);
  Json payload = Json::object();
  payload["id"] = *intent.approval_id;
  payload["approved"] = true;
  payload["ok"] = true;
  payload["status"] = s.approval_status;
  payload["output"] = nullptr;
  payload["tool_result"] = s.payload;
  payload["pending_approvals"] = Json::array();
  payload["session_id"] = intent.conversation ? Json(*intent.conversation) : Json(nullptr);
  payload["usage"] = nullptr;
  payload["reconciled"] = true;
  return make_event("approval_resolved", std::move(payload));
}

}  // namespace

// The key runs from the first '#' to the next space: "#1a2b3c4d Selvarin" gives "1a2b3c4d", while
// "#" or "# x" give nothing.
std::optional<std::string> comment_key(std::string_view comment) {
  const std::size_t hash = comment.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view rest = comment.substr(hash + 1);
  const std::string_view key = rest.substr(0, rest.find(' '));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// A kept answer settles the intent before anything else; otherwise, with no evidence or failed
// reads the intent waits, as it does when it was stored for a different login or server. An intent
// with no stored login is judged on any account.
std::optional<Settlement> settle_intent(const OrderIntentRow& intent,
                                        const std::optional<Json>& kept, const Evidence* evidence,
                                        std::vector<std::int64_t>& claimed) {
  const Family family = family_of(intent.kind);
  const PayloadBuilder b(intent);
  if (kept) return from_kept(b, intent.kind, *kept);
  if (evidence == nullptr || !evidence->read.ok) return std::nullopt;
  if (intent.login &&
      (evidence->login != intent.login || (intent.server && evidence->server != intent.server)))
    return std::nullopt;

  std::optional<Settlement> unknown;
  // An intent already marked unknown gets no fallback, so it is left as is instead of being
  // rewritten as unknown at each connection.
  if (intent.status != "unknown") {
    unknown = b.build(false, "unknown", nullptr, nullptr, UNKNOWN_ORDER_OUTCOME, "unknown",
                      APPROVAL_UNKNOWN);
  }
  const Json request = request_of(intent);
  switch (family) {
    case Family::order: {
      const mt5::OpenPosition* p = find_order(intent, *evidence, claimed);
      if (!p) return unknown;
      // Claimed here so that later intents in the same pass cannot take this position.
      claimed.push_back(p->position.ticket);
      return b.build(true, "filled", "position", mt5::snapshot_dict(p->position), {}, "done",
                     APPROVAL_APPROVED);
    }
    case Family::close: {
      const std::optional<std::int64_t> ticket = integer_at(request, "ticket");
      if (!ticket) return unknown;
      const mt5::OpenPosition* p = find_ticket(*evidence, *ticket);
      // A ticket no longer among the positions counts as closed; one still open means the close
      // was refused.
      if (!p) return b.build(true, "closed", nullptr, nullptr, {}, "done", APPROVAL_APPROVED);
      return b.build(false, "refused", "position", mt5::snapshot_dict(p->position), CLOSE_NOT_DONE,
                     "done", APPROVAL_FAILED);
    }
    case Family::modify: {
      const std::optional<std::int64_t> ticket = integer_at(request, "ticket");
      const std::optional<double> sl = number_at(request, "sl");
      const std::optional<double> tp = number_at(request, "tp");
      const mt5::OpenPosition* p = ticket ? find_ticket(*evidence, *ticket) : nullptr;
      if (!p || !sl || !tp) return unknown;
      // Without a half-point reader the tolerance falls to the 1e-9 floor of `same_price`.
      const double tolerance =
          evidence->half_point ? evidence->half_point(p->position.symbol) : 0.0;
      if (same_price(p->position.sl, *sl, tolerance) && same_price(p->position.tp, *tp, tolerance))
        return b.build(true, "modified", "position", mt5::snapshot_dict(p->position), {}, "done",
                       APPROVAL_APPROVED);
      return b.build(false, "refused", "position", mt5::snapshot_dict(p->position), MODIFY_NOT_DONE,
                     "done", APPROVAL_FAILED);
    }
  }
  // Reached only for a family value outside the enum.
  return unknown;
}

// Shared by the lane's closing of an intent and by `from_kept`, so live and settled rows carry the
// same labels.
std::string answered_as(std::string_view kind, bool ok) {
  if (!ok) return "refused";
  switch (family_of(kind)) {
    case Family::close:
      return "closed";
    case Family::modify:
      return "modified";
    case Family::order:
      break;
  }
  return "filled";
}

Json conversation_note(std::string_view kind, const Json& arguments, std::string_view settled,
                       const Json& outcome) {
  Json note = Json::object();
  note["call"] = tool_of(family_of(kind));
  note["arguments"] = arguments;
  note["settled"] = std::string(settled);
  note["outcome"] = outcome;
  return note;
}

// Each note becomes a line such as "- close_position_tool {"ticket": 7}: closed. Outcome: {...}";
// a payload that is not an object shows as "trade call null: unknown" with the whole payload as
// outcome.
std::string message_with_notes(const std::vector<ConversationNote>& notes,
                               std::string_view message) {
  if (notes.empty()) return std::string(message);
  std::string text = std::string(CONVERSATION_NOTES_HEADING);
  for (const ConversationNote& n : notes) {
    const Json& p = n.payload;
    text += "\n- ";
    text += p.is_object() && p.contains("call") ? pyfmt::str(p["call"]) : "trade call";
    text += " ";
    text += pyfmt::dumps(p.is_object() ? p.value("arguments", Json()) : Json());
    text += ": ";
    text += p.is_object() && p.contains("settled") ? pyfmt::str(p["settled"]) : "unknown";
    text += ". Outcome: ";
    text += pyfmt::dumps(p.is_object() ? p.value("outcome", Json()) : p);
  }
  return "<context_pack>\n" + text + "\n</context_pack>\nUser message: " + std::string(message);
}

Reconciliation reconcile_order_intents(AppState& st, mt5::MT5Client* client) {
  Reconciliation out;
  // Without a database, or when the rows cannot be read, nothing is settled and the result is
  // empty.
  if (!st.db) return out;
  std::vector<OrderIntentRow> rows;
  try {
    rows = st.db->unsettled_order_intents();
  } catch (const std::exception& e) {
    // Left as they are: the next connection tries again.
    settle_log().error("order_intent_reconcile_failed", {{"error", e.what()}});
    return out;
  }
  if (rows.empty()) return out;

  std::optional<Evidence> evidence;
  // Evidence is gathered only from a connected client; when its position read fails it is still
  // kept, with `read.ok` false, so only intents with kept answers settle.
  if (client != nullptr && client->connected) {
    try {
      Evidence e;
      e.read = client->read_positions();
      if (!e.read.ok)
        settle_log().warning("order_intent_positions_unread", {{"error", e.read.error}});
      if (const auto account = client->account_info()) {
        e.login = account->login;
        e.server = account->server;
      }
      // The lambdas capture the state and the client, which outlive this call; the evidence itself
      // lives only here.
      e.known_key = [&st](const std::string& key) { return st.db->order_intent_exists(key); };
      e.half_point = [client](const std::string& symbol) {
        const auto info = client->ensure_symbol(symbol);
        return info ? info->point / 2 : 0.0;
      };
      evidence = std::move(e);
    } catch (const std::exception& e) {
      settle_log().warning("order_intent_positions_unread", {{"error", e.what()}});
    }
  }

  std::vector<std::int64_t> claimed;
  bool approvals_changed = false;
  for (const OrderIntentRow& intent : rows) {
    try {
      if (intent.damaged) settle_log().warning("order_intent_damaged", {{"intent", intent.key}});
      // The answer kept in memory wins over the row's, since it exists only because the disk
      // refused to store it.
      std::optional<Json> kept = intent.result;
      if (const auto it = st.kept_order_results.find(intent.key); it != st.kept_order_results.end())
        kept = it->second;
      const std::optional<Settlement> s =
          settle_intent(intent, kept, evidence ? &*evidence : nullptr, claimed);
      if (!s) continue;
      std::optional<Json> note;
      if (intent.conversation)
        note = conversation_note(intent.kind, request_of(intent), s->settled, s->payload);
      st.db->settle_order_intent(intent.key, s->payload, s->status, s->approval_status, note);
      // Dropped from memory only after the settlement was written; a failed write keeps it for the
      // next pass.
      st.kept_order_results.erase(intent.key);
      Logger::Json named = Logger::Json::object();
      named["intent"] = intent.key;
      named["settled"] = s->settled;
      if (intent.approval_id) named["approval_id"] = *intent.approval_id;
      settle_log().warning("order_intent_reconciled", std::move(named));
      out.events.push_back(settled_event(intent, *s));
      ++out.settled;
      approvals_changed = approvals_changed || intent.approval_id.has_value();
    } catch (const std::exception& e) {
      // This one stays as it was; the others go on.
      settle_log().error("order_intent_settle_failed",
                         {{"intent", intent.key}, {"error", e.what()}});
    }
  }
  // Listeners are told once per pass, not once per settled approval.
  if (approvals_changed) st.notify_approvals_changed();
  return out;
}

boost::asio::awaitable<std::size_t> settle_open_intents(AppState& st) {
  Reconciliation r;
  {
    // Settled under the lane so that no order or position change is halfway through while its
    // intent is judged.
    const async::AsyncMutex::Guard held = co_await st.order_lane.lock();
    r = reconcile_order_intents(st, st.mt5.get());
  }
  // Broadcast after the lane is released, so slow listeners never hold up trading.
  for (BusEvent& e : r.events) co_await st.broadcast(std::move(e));
  co_return r.settled;
}

boost::asio::awaitable<mt5::ConnectResult> connect_and_settle(
    AppState& st, std::shared_ptr<mt5::MT5Client> client, std::optional<std::int64_t> login,
    std::string password, std::string server, std::string path, ConnectOn where) {
  mt5::ConnectResult result;
  Reconciliation r;
  {
    const async::AsyncMutex::Guard held = co_await st.order_lane.lock();
    // The connect runs off the event loop while the lane is still held; the credentials are moved
    // into the task.
    if (where == ConnectOn::worker_thread) {
      auto connect = [client, login, password = std::move(password), server = std::move(server),
                      path = std::move(path)] {
        return client->connect(login, password, server, path);
      };
      result = std::move(*co_await async::off_loop(std::move(connect)));
    } else {
      result = client->connect(login, password, server, path);
    }
    // Only a successful connection settles intents; after a failed one they stay open for the next
    // attempt.
    if (result.is_object() && result.value("ok", false))
      r = reconcile_order_intents(st, client.get());
  }
  for (BusEvent& e : r.events) co_await st.broadcast(std::move(e));
  co_return result;
}

std::size_t open_intents_of_account(AppState& st, mt5::MT5Client& client) {
  if (!st.db) return 0;
  const std::vector<OrderIntentRow> open = st.db->open_order_intents();
  if (open.empty()) return 0;
  const std::optional<mt5::AccountSnapshot> account = client.account_info();
  std::size_t n = 0;
  for (const OrderIntentRow& intent : open) {
    // An intent counts unless it is shown to belong to another account: intents without a stored
    // login, and every intent when the account cannot be read, are counted.
    const bool elsewhere =
        account && intent.login &&
        (*intent.login != account->login || (intent.server && *intent.server != account->server));
    if (!elsewhere) ++n;
  }
  return n;
}

}  // namespace selvarin::risk
