// Settling intents whose outcome was never journalled: what became of an order,
// a close or a change of stops that a crash, a full disk or a lost connection
// came between the terminal's answer and the journal.
//
// Only evidence settles an intent: the terminal's own answer, kept with the
// intent; for an order, a position carrying its key (the first token after '#'
// in the comment), or else the one position of the engine's tag with its symbol,
// side and volume opened after the intent that no other intent claims; for a
// close, its position gone; for a change of stops, its position carrying the
// stops asked for. A positions read that failed, an account other than the
// intent's, or an intent in another's hands proves nothing: the intent stays
// open. An order that nothing shows is journalled as unknown (never as failed:
// it may have traded) and looked at again at later connections, but it holds
// nothing up.
//
// Each intent is settled on its own: one that cannot be read or written is
// logged and left as it was, and the others go on. Each settled intent is
// announced on the bus (`approval_resolved` for an approval's call; `order`,
// `close` or `modify` otherwise) and, when it came from a chat or a session, a
// note of it is stored for that conversation's next turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"

namespace selvarin::risk {

// The journal's error for an order, close or change of stops that nothing shows
// the outcome of.
inline constexpr std::string_view UNKNOWN_ORDER_OUTCOME =
    "Not found among open positions: interrupted before the terminal answered, or closed since";
inline constexpr std::string_view CLOSE_NOT_DONE = "Position still open: the close did not happen";
inline constexpr std::string_view MODIFY_NOT_DONE =
    "The position's stops are not the ones asked for: the change did not happen";

// The key a position's comment carries: the token right after its first '#', up
// to the next blank; none when there is no '#' or nothing follows it.
std::optional<std::string> comment_key(std::string_view comment);

// What an intent was settled as, and what is written for it.
struct Settlement {
  std::string settled;          // "filled", "refused", "closed", "modified" or "unknown"
  Json payload;                 // its journal row
  std::string status;           // the intent's: "done" or "unknown"
  std::string approval_status;  // its approval's: "approved", "failed" or "unknown"
};

// What the terminal shows now, for settling.
struct Evidence {
  mt5::PositionsRead read;
  std::optional<std::int64_t> login;
  std::optional<std::string> server;
  // Whether another intent carries this key.
  std::function<bool(const std::string& key)> known_key;
  // Half a price step of a symbol, within which stops count as equal; 0 when unknown.
  std::function<double(const std::string& symbol)> half_point;
};

// The settlement of one intent, by its kept answer when it has one, else by the
// evidence (none: nothing but a kept answer can settle it). Nullopt when nothing
// can be said yet, or when an intent already journalled as unknown still shows
// nothing. `claimed` holds the tickets that intents settled earlier in the same
// pass took, so that two intents never claim one position; a filled order adds
// its position's.
std::optional<Settlement> settle_intent(const OrderIntentRow& intent,
                                        const std::optional<Json>& kept, const Evidence* evidence,
                                        std::vector<std::int64_t>& claimed);

// What a terminal's answer makes of an action of the journal kind `kind`:
// "filled", "closed" or "modified" when it is ok, else "refused".
std::string answered_as(std::string_view kind, bool ok);

// The note a conversation is given of an outcome: {call (the agent's tool),
// arguments (what was sent), settled, outcome (the journalled payload)}.
Json conversation_note(std::string_view kind, const Json& arguments, std::string_view settled,
                       const Json& outcome);

inline constexpr std::string_view CONVERSATION_NOTES_HEADING =
    "Trade calls of earlier turns, settled by the engine after that turn was cut short (a "
    "restart or a lost connection). They happened as stated: do not repeat a call because of "
    "this note. For an unknown outcome, read the open positions before trading that symbol "
    "again.";

// A turn's message with the notes of its conversation ahead of it, set apart as
// engine context so that the chat's history shows the message alone; the message
// unchanged when there are none.
std::string message_with_notes(const std::vector<ConversationNote>& notes,
                               std::string_view message);

// What one pass settled: how many, and the events that announce them.
struct Reconciliation {
  std::size_t settled = 0;
  std::vector<BusEvent> events;
};

// One pass over the unsettled intents with `client` (none, or one not
// connected: only kept answers settle anything). Never fails; signals
// `approval_changed` when an approval changed.
Reconciliation reconcile_order_intents(AppState& st, mt5::MT5Client* client);

// `reconcile_order_intents` with the held client, in the order lane, and its
// events broadcast. Returns how many it settled.
boost::asio::awaitable<std::size_t> settle_open_intents(AppState& st);

// Where a connect's terminal calls run. On a worker thread the loop goes on
// serving meanwhile; that is safe only while no other client over the terminal
// is connected (callers test `connected` before every call, so none of them
// reaches the terminal until this connect is done): the start-up's connect.
enum class ConnectOn { loop, worker_thread };

// The one way the engine connects the terminal: `connect` of `client` and, when
// it succeeds, the unsettled intents settled with it (on the loop) before
// anything else can trade on it (both in the order lane), then announced.
boost::asio::awaitable<mt5::ConnectResult> connect_and_settle(
    AppState& st, std::shared_ptr<mt5::MT5Client> client, std::optional<std::int64_t> login,
    std::string password, std::string server, std::string path, ConnectOn where = ConnectOn::loop);

// How many intents are still open on the account the client is on now (intents
// that name no account count everywhere). A session does not tick while any is.
std::size_t open_intents_of_account(AppState& st, mt5::MT5Client& client);

}  // namespace selvarin::risk
