#include "engine/loop/worker.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "engine/agent/ids.hpp"
#include "engine/db.hpp"
#include "engine/logging_setup.hpp"
#include "engine/loop/prompts.hpp"
#include "engine/risk/gate.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::loop {

namespace asio = boost::asio;

struct TradingSessionWorker::Task {
  asio::cancellation_signal signal;
  async::AsyncEvent done;
  bool ended = false;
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

bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == asio::error::operation_aborted;
}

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

Json TradingSessionWorker::status() const {
  pyfmt::JsonText out;
  write_status(out);
  return Json::parse(out.text());
}

void TradingSessionWorker::write_status(pyfmt::JsonText& out) const {
  const bool hib = hibernating();
  out.begin_object();
  out.key("running").value(running_);
  out.key("session_id");
  if (session_id_)
    out.value(*session_id_);
  else
    out.value(nullptr);
  out.key("instruction").value(instruction_);
  out.key("kill_switch").value(app_.risk != nullptr && app_.risk->kill_switch);
  out.key("pending_nudges").value(static_cast<std::uint64_t>(nudges_.size()));
  out.key("disconnect_streak").value(static_cast<std::int64_t>(disconnect_streak_));
  out.key("hibernating").value(hib);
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
  if (hib)
    out.value(static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(*hibernate_until_ - clock_->now())
            .count()));
  else
    out.value(nullptr);
  out.key("loop_interval_seconds").value(configured_interval());
  out.end_object();
}

asio::awaitable<void> TradingSessionWorker::broadcast(std::string_view type, Json payload) {
  co_await app_.broadcast(make_event(type, std::move(payload)));
}

// ---- lifecycle ---------------------------------------------------------------------

asio::awaitable<Json> TradingSessionWorker::start(std::string instruction,
                                                  std::optional<std::string> session_id) {
  if (running_) {
    Json payload1 = Json{{"ok", false}, {"error", "Session already running"}, {"status", status()}};
    co_return payload1;
  }
  if (task_ && !task_->ended) co_await cancel_and_wait(task_);

  const bool resuming = session_id.has_value();
  session_id_ = resuming ? std::move(*session_id) : agent::uuid4();
  instruction_ = std::move(instruction);
  running_ = true;
  disconnect_streak_ = 0;
  clear_hibernate("session_start");

  // Nobody may see a running session that no loop ticks: every failure from here
  // on puts the worker back to idle before it passes on.
  std::exception_ptr failure;
  try {
    if (app_.db) {
      app_.db->upsert_session(*session_id_, "running", instruction_);
      if (resuming) {
        restore_hibernate();
      } else {
        persist_hibernate();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    Json payload2 = Json{{"session_id", *session_id_}, {"instruction", instruction_}};
    co_await broadcast("session_started", std::move(payload2));
    try {
      auto task = std::make_shared<Task>();
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(
          executor, run_loop(task),
          asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr e) {
            task->ended = true;
            task->done.set();
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& err) {
              if (!is_cancellation(err))
                worker_log().error("session_loop_ended", {{"error", err.what()}});
            }
          }));
      task_ = std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    running_ = false;
    session_id_.reset();
    disconnect_streak_ = 0;
    std::rethrow_exception(failure);
  }
  Json payload3 = Json{{"ok", true}, {"status", status()}};
  co_return payload3;
}

asio::awaitable<Json> TradingSessionWorker::stop(std::string reason) {
  return finish(std::move(reason), false);
}

asio::awaitable<void> TradingSessionWorker::cancel_and_wait(const std::shared_ptr<Task>& task) {
  task->signal.emit(asio::cancellation_type::terminal);
  while (!task->ended) co_await task->done.wait();
}

asio::awaitable<Json> TradingSessionWorker::finish(std::string reason, bool from_loop) {
  running_ = false;
  clear_hibernate("session_stop");
  if (!from_loop && task_ && !task_->ended) {
    const auto task = task_;
    co_await cancel_and_wait(task);
  }
  const std::optional<std::string> id = session_id_;
  std::exception_ptr failure;
  if (id && app_.db) {
    try {
      app_.db->upsert_session(*id, "stopped", instruction_, Json{{"reason", reason}}, true);
      persist_hibernate();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The session is over in memory whatever the database said.
  session_id_.reset();
  disconnect_streak_ = 0;
  Json payload4 = Json{{"session_id", nullable(id)}, {"reason", reason}};
  co_await broadcast("session_stopped", std::move(payload4));
  if (failure) std::rethrow_exception(failure);
  Json payload5 = Json{{"ok", true}, {"session_id", nullable(id)}, {"reason", reason}};
  co_return payload5;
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
  if (until_it == stored->end() || !until_it->is_string() || until_it->get<std::string>().empty())
    return;
  const auto until = pyfmt::parse_isoformat(until_it->get<std::string>());
  if (!until || *until <= clock_->now()) return;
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

TradingSessionWorker& trading_worker() {
  static TradingSessionWorker worker(state);
  static const bool known = [] {
    state.trading_worker = &worker;
    return true;
  }();
  (void)known;
  return worker;
}

}  // namespace selvarin::loop
