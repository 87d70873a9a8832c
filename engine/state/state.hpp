// The engine's shared state and its event bus.
//
// There is one `AppState`, `state`, alive from load time with its defaults; the
// start-up sequence fills it and every subsystem reads and changes it directly.
// It is touched only from the engine's one io_context thread, so it has no locks:
// each change is one assignment or one change of a list or map.
//
// The bus: `broadcast` puts an event on the queue of every open WebSocket of the
// event feed and, while a trading session runs, stores agent activity as that
// session's history first.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/agents/items.hpp"
#include "platform/agents/run_state.hpp"
#include "platform/async/async_event.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/clock.hpp"

#include "engine/core/settings.hpp"

namespace selvarin {

class Database;
namespace memory {
class MemoryStore;
}
namespace mt5 {
class MT5Client;
}
namespace risk {
class RiskGate;
}
namespace desk {
class TurnTrace;
}

// One event on the bus: {"type": text, "payload": an object in every use}.
using BusEvent = nlohmann::ordered_json;

BusEvent make_event(std::string_view type, nlohmann::ordered_json payload);

// A broadcast event as every subscriber receives it. The compact JSON text is
// made once per broadcast and shared, so a put costs one pointer copy however
// large the event; the feed sends `text` as its frame. Never changed once made.
struct QueuedEvent {
  BusEvent event;
  std::string text;
};
using QueuedEventPtr = std::shared_ptr<const QueuedEvent>;

// Wraps an event for the queues; the text is compact JSON with invalid UTF-8
// replaced, so no event can fail to serialise.
QueuedEventPtr share_event(BusEvent event);

// The queue of one open WebSocket of the feed: first in, first out, bounded by
// count and by bytes so that a stalled client cannot grow the engine without
// limit, however large the events. A put that would pass either bound fails and
// closes the queue; `broadcast` then drops it and the socket ends, and the front
// end reconnects and refreshes. One event larger than the byte bound still gets
// into an empty queue, so a reader that keeps up never loses one.
class SubscriberQueue {
 public:
  static constexpr std::size_t max_events = 10'000;
  static constexpr std::size_t max_bytes = 4 * 1024 * 1024;

  SubscriberQueue() = default;
  SubscriberQueue(const SubscriberQueue&) = delete;
  SubscriberQueue& operator=(const SubscriberQueue&) = delete;

  // Never waits. False when the queue is closed or full (a full queue is closed
  // by the attempt).
  bool put(QueuedEventPtr event);

  // The oldest event, waiting at most `timeout` on `clock`. nullopt on time-out
  // and, at once, when the queue is closed: check `closed()` to tell them apart.
  // Cancellation throws operation_aborted.
  boost::asio::awaitable<std::optional<QueuedEventPtr>> next(async::Clock& clock,
                                                             async::Duration timeout);

  // Drops what is queued, refuses further puts and wakes a waiting `next`.
  void close();
  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }
  // The frame bytes of the queued events.
  std::size_t bytes() const { return bytes_; }

  // Run once, inside the put that overflows the queue: its reader may be stuck
  // writing to a client that does not read and never come back to the queue.
  std::function<void()> on_overflow;

 private:
  std::deque<QueuedEventPtr> items_;
  std::size_t bytes_ = 0;
  // Set exactly while there is something to take or the queue is closed.
  async::AsyncEvent ready_;
  bool closed_ = false;
};

// A trade call paused for the user's approval, held only while the engine runs:
// the call itself is what approving or rejecting needs, and nothing else keeps it.
// The approvals of one run share one run state, and the trace of what that run
// consulted, which the call is judged on when it is carried out.
struct PendingRunState {
  std::shared_ptr<agents::RunState> run_state;
  agents::Interruption item;
  nlohmann::ordered_json args;
  std::string tool_name;
  std::string session_id;  // the chat of the turn that paused
  std::shared_ptr<desk::TurnTrace> trace;
};

// What the shared state's readers (`broadcast`, the health answer) need of the
// trading-session worker; the worker implements it.
class SessionWorkerView {
 public:
  virtual ~SessionWorkerView() = default;
  virtual bool running() const = 0;
  // Empty while no session runs.
  virtual std::string session_id() const = 0;
  // The worker's whole status record (running, session id, instruction, kill
  // switch, notes, streak, hibernation, interval), keys in their order.
  virtual nlohmann::ordered_json status() const = 0;
};

// How `broadcast` stores an agent activity under a session. The default calls
// `Database::add_session_activity`; tests put a fake here.
using ActivityWriter = std::function<void(Database& db, const std::string& session_id,
                                          const nlohmann::ordered_json& payload)>;

struct AppState {
  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  AppSettings settings;
  // The one holder of the secrets. The OpenAI client reads the key from here
  // at each request; a change of the key changes this only, never the
  // process environment.
  RuntimeSecrets secrets;
  // A stored secrets file was there at start-up but could not be read (another
  // key, damaged bytes); true until the secrets are stored anew.
  bool secrets_unreadable = false;
  // Null until start-up opens the database; callers test it and skip their
  // database work when it is null.
  std::shared_ptr<Database> db;
  std::shared_ptr<memory::MemoryStore> memory;
  // Made on first use by `ensure_mt5`; set to null to have the next use make a
  // new client.
  std::shared_ptr<mt5::MT5Client> mt5;
  // The engine's one risk gate, set at start-up; never replaced.
  risk::RiskGate* risk = nullptr;
  // The feed appends its queue on accept and removes it when the socket ends;
  // `broadcast` removes queues whose put failed.
  std::vector<std::shared_ptr<SubscriberQueue>> event_subscribers;
  SessionWorkerView* trading_worker = nullptr;
  // Paused agent runs waiting for approval, by approval id.
  std::map<std::string, PendingRunState> pending_run_states;
  // The calls of the run a resolution is resuming (one resolution at a time),
  // each by its call id with its approval: the decided call, and the others
  // paused with it, which the resumed run may carry out too (once the approval
  // mode is autonomous). What such a call places is tied to its approval row.
  struct ApprovedCall {
    std::string approval_id;
    std::string call_id;
  };
  std::vector<ApprovedCall> approved_calls;
  // The approval of `call_id` among `approved_calls`; nullopt for an empty id.
  std::optional<std::string> approval_of_call(std::string_view call_id) const;
  std::string pending_chat_query;
  // The current turn's consultation trace; the desk module installs a fresh one.
  std::shared_ptr<desk::TurnTrace> desk;
  async::AsyncEvent approval_changed;
  // The one lane that orders pass through: whoever places an order (the agent's
  // execution tools, the manual-order route) holds it from the order's
  // evaluation to the end of its placement, so limits such as the number of open
  // positions hold under concurrent turns. A terminal call blocks the loop, so
  // each order takes its turn through the loop, free lane or not: between two
  // orders the engine serves what arrived meanwhile (the kill switch, /health).
  async::AsyncMutex order_lane{async::AsyncMutex::WhenFree::through_the_loop};
  // The terminal's answers to orders, closes and changes of stops whose journal
  // row and even whose intent could not be written, by intent key: the outcome
  // that settles the intent while this engine runs, whatever the terminal
  // shows by then.
  std::map<std::string, nlohmann::ordered_json> kept_order_results;

  // Makes the terminal client; empty until the broker bridge installs its factory.
  std::function<std::shared_ptr<mt5::MT5Client>()> mt5_factory;
  // The simulated terminal's state file could not be read at start-up and was
  // set aside: its accounts and positions are not what the terminal shows.
  bool terminal_state_unreadable = false;
  ActivityWriter activity_writer;

  // Stores the activity when that applies, then puts the event on every queue in
  // list order and drops the queues whose put failed. Never fails: a failed
  // store is ignored and the event is still delivered.
  boost::asio::awaitable<void> broadcast(BusEvent event);

  // The held terminal client, made with `mt5_factory` when there is none. Without
  // a factory: Refusal "MetaTrader 5 terminal interface unavailable. Install
  // MetaTrader 5 and its client package on Windows."; a failure of the factory
  // passes unchanged. Either way `mt5` stays null, so the next call tries again.
  std::shared_ptr<mt5::MT5Client> ensure_mt5();

  // Sets `approval_changed`; it stays set until a waiter clears it.
  void notify_approvals_changed();

  // The feed's side of `event_subscribers`.
  std::shared_ptr<SubscriberQueue> subscribe();
  void unsubscribe(const std::shared_ptr<SubscriberQueue>& queue);
};

extern AppState state;

}  // namespace selvarin
