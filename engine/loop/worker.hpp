// The trading-session worker: at most one autonomous session at a time, which
// wakes the agent on an interval, reconnects the terminal, waits for approvals,
// backs off on failures and hibernates until a wake time.
//
// It lives on the engine's one io_context thread beside the request handlers and
// the agent's tools, which call it directly; every step between two waits is
// therefore atomic with respect to them, and its fields need no lock. Starting
// and ending a session do wait (for the previous loop to end, for the bus), so
// they pass one at a time through the worker's lifecycle lane: whatever start,
// stop and kill-switch requests arrive together, each sees the state the one
// before it left, and a caller that goes away midway does not cut one short. Database
// calls are synchronous, so the runtime-state record's read-then-write in
// `persist_hibernate` cannot be interleaved with another writer.
//
// The agent turn is injected: `TurnRunner` runs one turn in a chat and hands back
// what the loop reads of its result. The engine plugs the agent service's chat
// turn in here (see `set_turn_runner`).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/state/state.hpp"
#include "platform/async/async_event.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/clock.hpp"
#include "platform/pyfmt/json_text.hpp"

namespace selvarin::loop {

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t MAX_HIBERNATE_MINUTES = 720;
inline constexpr std::int64_t MIN_LOOP_INTERVAL_SECONDS = 15;
inline constexpr int MAX_DISCONNECT_STREAK = 12;
// While an order, close or change of stops of the connected account is still
// open (its outcome not yet journalled), the session does not tick: it says so
// and looks again after this pause.
inline constexpr std::int64_t INTENTS_OPEN_PAUSE_SECONDS = 15;
inline constexpr std::string_view INTENTS_OPEN_MESSAGE =
    "Waiting for an earlier trade's outcome to be settled \u2014 ticks paused";

// What the loop reads of one finished agent turn.
struct TurnReply {
  // The reply text; null when the turn gave none.
  Json output = nullptr;
  // The approvals the turn left pending; null when none were reported.
  Json pending_approvals = nullptr;
  // The turn's whole result as the journal stores it.
  Json result = Json::object();
};

// Runs one agent turn with `prompt` in the chat `chat_id` ("loop-" + session id),
// recording what it consults on `trace`: the tick's own, which its follow-up
// turn carries on. A failure is thrown; a refused turn is a failure like any
// other. Cancellation (a stopped session) must end the turn at its next wait.
using TurnRunner = std::function<boost::asio::awaitable<TurnReply>(
    std::string prompt, std::string chat_id, std::shared_ptr<desk::TurnTrace> trace)>;

// The chat that holds a session's ticks.
std::string tick_chat_id(std::string_view session_id);

class TradingSessionWorker final : public SessionWorkerView {
 public:
  explicit TradingSessionWorker(AppState& app, async::Clock& clock = async::system_clock(),
                                TurnRunner run_turn = {});
  ~TradingSessionWorker() override;
  TradingSessionWorker(const TradingSessionWorker&) = delete;
  TradingSessionWorker& operator=(const TradingSessionWorker&) = delete;

  // Wiring, while no session runs: the agent's turn and the clock the loop waits on.
  // Without a runner every tick fails with "Agent service unavailable".
  void set_turn_runner(TurnRunner run_turn) { run_turn_ = std::move(run_turn); }
  void set_clock(async::Clock& clock) { clock_ = &clock; }
  async::Clock& clock() const { return *clock_; }

  // SessionWorkerView
  bool running() const override { return running_; }
  std::string session_id() const override { return session_id_.value_or(""); }
  Json status() const override;
  // The same record written as text, for the health probe that asks it most.
  void write_status(pyfmt::JsonText& out) const;

  const std::optional<std::string>& current_session_id() const { return session_id_; }
  const std::string& instruction() const { return instruction_; }
  int disconnect_streak() const { return disconnect_streak_; }
  std::size_t pending_nudges() const { return nudges_.size(); }
  const std::optional<async::TimePoint>& hibernate_until() const { return hibernate_until_; }
  const std::string& hibernate_reason() const { return hibernate_reason_; }
  // A hibernation is pending: a wake time is set and later than now.
  bool hibernating() const;
  // The whole seconds from now to the wake time while hibernating, else nullopt.
  std::optional<std::int64_t> hibernate_remaining_seconds() const;

  // {ok: true, status} or {ok: false, error: "Session already running", status}.
  // All or nothing: a failure after the worker marked itself running puts it back
  // to idle, marks a session row it wrote "stopped" (reason "start_failed") so
  // that no start-up resumes it, and passes on. The queued notes of earlier
  // sessions are dropped.
  boost::asio::awaitable<Json> start(std::string instruction,
                                     std::optional<std::string> session_id = std::nullopt);
  // {ok: true, session_id, reason}. Cancels the loop and waits for its end. A
  // failed database write still leaves the worker stopped; it is logged as the
  // error "session_stop_not_stored" and the answer adds `persisted` false.
  // Every end of a session, this one included, announces `session_stopped`
  // followed by `keep_awake` false.
  boost::asio::awaitable<Json> stop(std::string reason = "user");
  // `stop`, when a session is running once this request's turn in the lane
  // comes; null when none was.
  boost::asio::awaitable<Json> stop_if_running(std::string reason);

  void set_instruction(std::string_view instruction);
  void push_nudge(std::string_view message);
  // The queued notes as the tick prompt's block; the queue is emptied.
  std::string consume_nudges();
  // Appends `payload` to the running session's activity; not broadcast.
  void record_activity(const Json& payload);

  // Hibernation. `hibernate`, `clear_hibernate` change memory only;
  // `wake_from_hibernate` also persists.
  Json hibernate(double minutes, std::string_view reason = "");
  Json clear_hibernate(std::string_view reason);
  Json wake_from_hibernate(std::string_view reason);
  // Writes the hibernation keys with a fresh risk snapshot into the runtime-state
  // record, keeping its other keys, in one step.
  void persist_hibernate();
  // Takes over a stored hibernation that is readable, in the future and of this
  // session (or of none).
  void restore_hibernate();

  // The interval a loop started now would fix.
  std::int64_t configured_interval() const;

 private:
  struct Task;
  struct Starter;

  boost::asio::awaitable<void> run_loop();
  // One cycle; false when the loop is to end.
  boost::asio::awaitable<bool> cycle(std::int64_t interval);
  boost::asio::awaitable<bool> tick(std::int64_t interval);
  boost::asio::awaitable<bool> try_reconnect_mt5();
  // Whether no intent of the connected account is still open, after settling
  // what can be settled; announces the wait when one is.
  boost::asio::awaitable<bool> intents_settled();
  boost::asio::awaitable<void> await_pending_approvals();
  boost::asio::awaitable<void> await_hibernate();
  boost::asio::awaitable<void> enforce_claimed_hibernate(const Json& output,
                                                         std::shared_ptr<desk::TurnTrace> trace);
  boost::asio::awaitable<TurnReply> run_turn(std::string prompt,
                                             std::shared_ptr<desk::TurnTrace> trace);
  // Runs `op` in the lifecycle lane, in a task of its own so that the caller's
  // cancellation cannot cut it short.
  boost::asio::awaitable<Json> one_at_a_time(std::function<boost::asio::awaitable<Json>()> op);
  // The lifecycle steps, each run in the lane.
  boost::asio::awaitable<Json> start_now(std::string instruction,
                                         std::optional<std::string> session_id,
                                         std::shared_ptr<Starter> starter);
  // The steps of `start_now`, in order. Waits for the loop of an earlier
  // session to end; false when a session is running.
  boost::asio::awaitable<bool> wait_for_idle();
  // The worker's memory of the new session: running, with no disconnects,
  // notes or hibernation of an earlier one.
  void enter_session(std::string instruction, std::optional<std::string> session_id);
  // Writes the session's row and its hibernation; what failed, if anything.
  // `row_written` tells `leave_failed_start` what is on disk.
  std::exception_ptr store_session_start(bool resuming, bool& row_written);
  // Spawns the session's loop, held back until the starter has its answer;
  // what failed, if anything.
  std::exception_ptr launch_loop(const boost::asio::any_io_executor& executor,
                                 const std::shared_ptr<Starter>& starter);
  // Puts the worker back to idle and marks the session's row "stopped".
  void leave_failed_start(bool resuming, bool row_written);
  boost::asio::awaitable<Json> stop_now(std::string reason);
  // The stop the loop makes of itself: it takes its turn in the lane, and a stop
  // that comes first cancels the loop instead.
  boost::asio::awaitable<void> finish(std::string reason);
  // Writes the end of the session, announces it and forgets it.
  boost::asio::awaitable<Json> end_session(std::string reason);
  // Held by value: the member may name another task by the time this one ends.
  static boost::asio::awaitable<void> cancel_and_wait(std::shared_ptr<Task> task);
  boost::asio::awaitable<void> broadcast(std::string_view type, Json payload);

  AppState& app_;
  async::Clock* clock_;
  TurnRunner run_turn_;
  std::string worker_id_;

  async::AsyncMutex lifecycle_;
  std::shared_ptr<Task> task_;
  std::optional<std::string> session_id_;
  std::string instruction_;
  bool running_ = false;
  std::vector<std::string> nudges_;
  int disconnect_streak_ = 0;
  std::optional<async::TimePoint> hibernate_until_;
  std::string hibernate_reason_;
  async::AsyncEvent wake_;
};

// The engine's one worker over the shared `state`, made on first use and then
// known to the shared state as its `trading_worker`.
TradingSessionWorker& trading_worker();

}  // namespace selvarin::loop
