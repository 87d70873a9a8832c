#include "engine/loop/worker.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "engine/agent/ids.hpp"
#include "engine/core/logging_setup.hpp"
#include "engine/loop/prompts.hpp"
#include "engine/risk/gate.hpp"
#include "engine/store/db.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::loop {

namespace asio = boost::asio;

struct TradingSessionWorker::Task {
  asio::cancellation_signal signal;
  async::AsyncEvent done;
  // Set once the caller of `start` has its answer: the loop waits for it.
  async::AsyncEvent released;
  bool ended = false;
};

// What a `start` and the lane's step it asked for share.
struct TradingSessionWorker::Starter {
  std::shared_ptr<Task> task;
  bool caller_back = false;
  void release() {
    caller_back = true;
    if (task) task->released.set();
  }
};

namespace {

const Logger& worker_log() {
  static const Logger log = get_logger("worker");
  return log;
}

// A worker's identity in its log lines: its address, fixed for its lifetime.
std::string identity_of(const void* worker) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(worker));
}

Json nullable(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string tick_chat_id(std::string_view session_id) {
  return "loop-" + std::string(session_id);
}

TradingSessionWorker::TradingSessionWorker(AppState& app, async::Clock& clock, TurnRunner run_turn)
    : app_(app), clock_(&clock), run_turn_(std::move(run_turn)), worker_id_(identity_of(this)) {
  wake_.set();
}

TradingSessionWorker::~TradingSessionWorker() = default;

std::int64_t TradingSessionWorker::configured_interval() const {
  return std::max<std::int64_t>(MIN_LOOP_INTERVAL_SECONDS, app_.settings.loop_interval_seconds);
}

bool TradingSessionWorker::hibernating() const {
  return hibernate_until_ && *hibernate_until_ > clock_->now();
}

std::optional<std::int64_t> TradingSessionWorker::hibernate_remaining_seconds() const {
  if (!hibernating()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*hibernate_until_ - clock_->now())
      .count();
}

Json TradingSessionWorker::status() const {
  pyfmt::JsonText out;
  write_status(out);
  return Json::parse(out.text());
}

void TradingSessionWorker::write_status(pyfmt::JsonText& out) const {
  const std::optional<std::int64_t> remaining = hibernate_remaining_seconds();
  out.begin_object();
  out.key("running").value(running_);
  out.key("session_id");
  if (session_id_)
    out.value(*session_id_);
  else
    out.value(nullptr);
  out.key("instruction").value(instruction_);
  out.key("kill_switch").value(app_.risk != nullptr && app_.risk->kill_switch_engaged());
  out.key("pending_nudges").value(static_cast<std::uint64_t>(nudges_.size()));
  out.key("disconnect_streak").value(static_cast<std::int64_t>(disconnect_streak_));
  out.key("hibernating").value(remaining.has_value());
  out.key("hibernate_until");
  if (hibernate_until_)
    out.value(pyfmt::isoformat(*hibernate_until_));
  else
    out.value(nullptr);
  out.key("hibernate_reason");
  if (hibernate_reason_.empty())
    out.value(nullptr);
  else
    out.value(hibernate_reason_);
  out.key("hibernate_remaining_seconds");
  if (remaining)
    out.value(*remaining);
  else
    out.value(nullptr);
  out.key("loop_interval_seconds").value(configured_interval());
  out.end_object();
}

asio::awaitable<void> TradingSessionWorker::broadcast(std::string_view type, Json payload) {
  co_await app_.broadcast(make_event(type, std::move(payload)));
}

// ---- lifecycle ---------------------------------------------------------------------

asio::awaitable<Json> TradingSessionWorker::one_at_a_time(
    std::function<asio::awaitable<Json>()> op) {
  struct Outcome {
    async::AsyncEvent done;
    Json value;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [this, op = std::move(op)]() -> asio::awaitable<Json> {
        const async::AsyncMutex::Guard held = co_await lifecycle_.lock();
        Json value = co_await op();
        co_return value;
      },
      [outcome](std::exception_ptr e, Json value) {
        outcome->failure = std::move(e);
        outcome->value = std::move(value);
        outcome->done.set();
      });
  co_await outcome->done.wait();
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  co_return std::move(outcome->value);
}

asio::awaitable<Json> TradingSessionWorker::start(std::string instruction,
                                                  std::optional<std::string> session_id) {
  // The first cycle waits until this caller has its answer, so that what the
  // caller does next with a started session (announcing it) comes before the
  // first tick; a caller that went away lets the loop go at once.
  auto starter = std::make_shared<Starter>();
  struct ReleaseOnReturn {
    std::shared_ptr<Starter> starter;
    ~ReleaseOnReturn() { starter->release(); }
  } release{starter};
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  std::function<asio::awaitable<Json>()> op = [this, starter, instruction = std::move(instruction),
                                               session_id] {
    return start_now(instruction, session_id, starter);
  };
  Json result = co_await one_at_a_time(std::move(op));
  co_return result;
}

asio::awaitable<Json> TradingSessionWorker::stop(std::string reason) {
  return one_at_a_time([this, reason = std::move(reason)] { return stop_now(reason); });
}

asio::awaitable<Json> TradingSessionWorker::stop_if_running(std::string reason) {
  return one_at_a_time([this, reason = std::move(reason)]() -> asio::awaitable<Json> {
    if (!running_) co_return Json(nullptr);
    Json stopped = co_await stop_now(reason);
    co_return stopped;
  });
}

asio::awaitable<void> TradingSessionWorker::cancel_and_wait(std::shared_ptr<Task> task) {
  task->signal.emit(asio::cancellation_type::terminal);
  while (!task->ended) co_await task->done.wait();
}

asio::awaitable<Json> TradingSessionWorker::start_now(std::string instruction,
                                                      std::optional<std::string> session_id,
                                                      std::shared_ptr<Starter> starter) {
  const bool idle = co_await wait_for_idle();
  if (!idle) {
    Json refused = Json{{"ok", false}, {"error", "Session already running"}, {"status", status()}};
    co_return refused;
  }

  const bool resuming = session_id.has_value();
  enter_session(std::move(instruction), std::move(session_id));

  // Nobody may see a running session that no loop ticks: every failure from here
  // on puts the worker back to idle before it passes on.
  bool row_written = false;
  std::exception_ptr failure = store_session_start(resuming, row_written);
  if (!failure) {
    Json started = Json{{"session_id", *session_id_}, {"instruction", instruction_}};
    co_await broadcast("session_started", std::move(started));
    const auto executor = co_await asio::this_coro::executor;
    failure = launch_loop(executor, starter);
  }
  if (failure) {
    leave_failed_start(resuming, row_written);
    std::rethrow_exception(failure);
  }
  Json answer = Json{{"ok", true}, {"status", status()}};
  co_return answer;
}

asio::awaitable<bool> TradingSessionWorker::wait_for_idle() {
  // The loop of an earlier session may still be winding up; the state is read
  // again after the wait.
  for (;;) {
    if (running_) co_return false;
    const std::shared_ptr<Task> previous = task_;
    if (!previous || previous->ended) co_return true;
    co_await cancel_and_wait(previous);
  }
}

void TradingSessionWorker::enter_session(std::string instruction,
                                         std::optional<std::string> session_id) {
  session_id_ = session_id ? std::move(*session_id) : agent::uuid4();
  instruction_ = std::move(instruction);
  running_ = true;
  disconnect_streak_ = 0;
  // Notes were meant for the session they were sent to.
  nudges_.clear();
  clear_hibernate("session_start");
}

std::exception_ptr TradingSessionWorker::store_session_start(bool resuming, bool& row_written) {
  if (!app_.db) return nullptr;
  try {
    app_.db->upsert_session(*session_id_, "running", instruction_);
    row_written = true;
    if (resuming) {
      restore_hibernate();
    } else {
      persist_hibernate();
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::exception_ptr TradingSessionWorker::launch_loop(const asio::any_io_executor& executor,
                                                     const std::shared_ptr<Starter>& starter) {
  try {
    auto task = std::make_shared<Task>();
    // The loop begins once its starter has its answer (see `start`): it would
    // otherwise tick before the session's start is even announced.
    asio::co_spawn(
        executor,
        [this, task]() -> asio::awaitable<void> {
          co_await task->released.wait();
          co_await run_loop();
        },
        asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr e) {
          task->ended = true;
          task->done.set();
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& err) {
            if (!async::is_cancellation(err))
              worker_log().error("session_loop_ended", {{"error", err.what()}});
          }
        }));
    starter->task = task;
    if (starter->caller_back) task->released.set();
    task_ = std::move(task);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void TradingSessionWorker::leave_failed_start(bool resuming, bool row_written) {
  // A resumed row was "running" already: it must not be resumed again either.
  if (app_.db && (row_written || resuming)) {
    try {
      app_.db->upsert_session(*session_id_, "stopped", instruction_,
                              Json{{"reason", "start_failed"}}, true);
    } catch (const std::exception& e) {
      worker_log().error("session_start_unwind_failed",
                         {{"error", e.what()}, {"session_id", *session_id_}});
    }
  }
  running_ = false;
  session_id_.reset();
  disconnect_streak_ = 0;
  clear_hibernate("session_stop");
}

asio::awaitable<Json> TradingSessionWorker::stop_now(std::string reason) {
  running_ = false;
  clear_hibernate("session_stop");
  const std::shared_ptr<Task> task = task_;
  if (task && !task->ended) co_await cancel_and_wait(task);
  Json stopped = co_await end_session(std::move(reason));
  co_return stopped;
}

asio::awaitable<void> TradingSessionWorker::finish(std::string reason) {
  // A stop or start ahead of this in the lane cancels the loop, which ends the
  // wait here; one that only looked (a refused start) leaves the session
  // running for this stop to end.
  const async::AsyncMutex::Guard held = co_await lifecycle_.lock();
  if (!running_) co_return;
  running_ = false;
  clear_hibernate("session_stop");
  // The loop has nobody to answer; a stop the database did not take is logged
  // by `end_session`.
  co_await end_session(std::move(reason));
}

asio::awaitable<Json> TradingSessionWorker::end_session(std::string reason) {
  const std::optional<std::string> id = session_id_;
  bool persisted = true;
  if (id && app_.db) {
    try {
      app_.db->upsert_session(*id, "stopped", instruction_, Json{{"reason", reason}}, true);
      persist_hibernate();
    } catch (const std::exception& e) {
      // The session is over whatever the disk says; the answer tells it was not
      // stored, and a row left "running" is resumed at the next start unless
      // the kill switch was engaged.
      persisted = false;
      worker_log().error("session_stop_not_stored",
                         {{"error", e.what()}, {"session_id", *id}, {"reason", reason}});
    }
  }
  // The session is over in memory whatever the database said.
  session_id_.reset();
  disconnect_streak_ = 0;
  Json ended = Json{{"session_id", nullable(id)}, {"reason", reason}};
  co_await broadcast("session_stopped", std::move(ended));
  // However the session ended (a user, the kill switch, the loop itself, the
  // engine shutting down), the machine may sleep again.
  Json awake = Json{{"enabled", false}};
  co_await broadcast("keep_awake", std::move(awake));
  Json answer = Json{{"ok", true}, {"session_id", nullable(id)}, {"reason", reason}};
  if (!persisted) answer["persisted"] = false;
  co_return answer;
}

void TradingSessionWorker::set_instruction(std::string_view instruction) {
  const std::string_view trimmed = pyfmt::strip(instruction);
  if (!trimmed.empty()) instruction_ = std::string(trimmed);
}

void TradingSessionWorker::push_nudge(std::string_view message) {
  const std::string_view trimmed = pyfmt::strip(message);
  if (trimmed.empty()) return;
  nudges_.emplace_back(trimmed);
  if (hibernating()) clear_hibernate("human_nudge");
}

std::string TradingSessionWorker::consume_nudges() {
  std::vector<std::string> taken;
  taken.swap(nudges_);
  return notes_block(taken);
}

void TradingSessionWorker::record_activity(const Json& payload) {
  if (app_.db && session_id_) app_.db->add_session_activity(*session_id_, payload);
}

// ---- hibernation -------------------------------------------------------------------

Json TradingSessionWorker::hibernate(double minutes, std::string_view reason) {
  if (!(minutes >= 1.0)) return Json{{"ok", false}, {"error", "minutes must be >= 1"}};
  if (!(minutes < static_cast<double>(MAX_HIBERNATE_MINUTES + 1))) {
    return Json{{"ok", false},
                {"error", "minutes must be <= " + std::to_string(MAX_HIBERNATE_MINUTES)}};
  }
  if (!running_) return Json{{"ok", false}, {"error", "No trading session running"}};
  const auto whole = static_cast<std::int64_t>(minutes);
  const auto now = clock_->now();
  hibernate_until_ = now + std::chrono::minutes(whole);
  const std::string given = reason.empty() ? std::string("Agent hibernate") : std::string(reason);
  hibernate_reason_ = pyfmt::head(pyfmt::strip(given), 4000);
  wake_.clear();
  const std::string until = pyfmt::isoformat(*hibernate_until_);
  worker_log().info("session_hibernate", {{"minutes", whole},
                                          {"until", until},
                                          {"now", pyfmt::isoformat(now)},
                                          {"reason", hibernate_reason_},
                                          {"worker_id", worker_id_},
                                          {"session_id", nullable(session_id_)}});
  return Json{{"ok", true},
              {"hibernating", true},
              {"minutes", whole},
              {"hibernate_until", until},
              {"reason", hibernate_reason_},
              {"note",
               "Session ticks are paused until wake time; loop interval does not apply while "
               "hibernating."}};
}

Json TradingSessionWorker::clear_hibernate(std::string_view reason) {
  const auto had = hibernate_until_;
  hibernate_until_.reset();
  hibernate_reason_.clear();
  wake_.set();
  worker_log().info(
      "session_hibernate_cleared",
      {{"reason", reason}, {"had_until", had ? Json(pyfmt::isoformat(*had)) : Json()}});
  return Json{
      {"ok", true}, {"cleared", had.has_value()}, {"reason", reason}, {"hibernate_until", nullptr}};
}

Json TradingSessionWorker::wake_from_hibernate(std::string_view reason) {
  Json result = clear_hibernate(reason);
  persist_hibernate();
  return result;
}

void TradingSessionWorker::persist_hibernate() {
  if (!app_.db) return;
  // Load, change and save with no wait in between: nothing else can write the
  // record meanwhile on this thread.
  std::optional<RuntimeStateRecord> stored = app_.db->load_runtime_state();
  Json record = stored && stored->is_object() ? std::move(*stored) : Json::object();
  if (app_.risk != nullptr) {
    const Json snapshot = app_.risk->snapshot();
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) record[it.key()] = it.value();
  }
  record["hibernate_until"] =
      hibernate_until_ ? Json(pyfmt::isoformat(*hibernate_until_)) : Json(nullptr);
  record["hibernate_reason"] = hibernate_reason_.empty() ? Json(nullptr) : Json(hibernate_reason_);
  record["hibernate_session_id"] = nullable(session_id_);
  app_.db->save_runtime_state(record);
}

void TradingSessionWorker::restore_hibernate() {
  if (!app_.db) return;
  const std::optional<RuntimeStateRecord> stored = app_.db->load_runtime_state();
  if (!stored || !stored->is_object()) return;
  const auto until_it = stored->find("hibernate_until");
  if (until_it == stored->end() || until_it->is_null() ||
      (until_it->is_string() && until_it->get_ref<const std::string&>().empty()))
    return;
  const auto until = until_it->is_string()
                         ? pyfmt::parse_isoformat(until_it->get_ref<const std::string&>())
                         : std::nullopt;
  if (!until) {
    // Not a time, or one beyond the clock's range: the session runs awake, and
    // the log says why a hibernation it had was not taken over.
    const std::string seen =
        until_it->is_string() ? until_it->get<std::string>() : pyfmt::str(*until_it);
    worker_log().warning(
        "session_hibernate_unreadable",
        {{"hibernate_until", pyfmt::head(seen, 64)}, {"session_id", nullable(session_id_)}});
    return;
  }
  if (*until <= clock_->now()) return;
  const auto sid = stored->find("hibernate_session_id");
  if (sid != stored->end() && pyfmt::truthy(*sid) && session_id_) {
    const std::string stored_id = sid->is_string() ? sid->get<std::string>() : pyfmt::str(*sid);
    if (stored_id != *session_id_) return;
  }
  std::string reason;
  const auto reason_it = stored->find("hibernate_reason");
  if (reason_it != stored->end() && !reason_it->is_null()) {
    reason = reason_it->is_string() ? reason_it->get<std::string>() : pyfmt::str(*reason_it);
  }
  hibernate_until_ = *until;
  hibernate_reason_ = reason.empty() ? std::string("Restored hibernate") : reason;
  wake_.clear();
  worker_log().info("session_hibernate_restored",
                    {{"until", pyfmt::isoformat(*until)}, {"reason", hibernate_reason_}});
}

namespace {

// The engine's worker, known to the shared state from the moment it is made.
struct RegisteredWorker {
  TradingSessionWorker worker{state};
  RegisteredWorker() { state.trading_worker = &worker; }
};

}  // namespace

TradingSessionWorker& trading_worker() {
  static RegisteredWorker registered;
  return registered.worker;
}

}  // namespace selvarin::loop
