// The session's loop: one cycle after another until the session ends.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/system/system_error.hpp>

#include "engine/core/logging_setup.hpp"
#include "engine/core/refusal.hpp"
#include "engine/desk/floor.hpp"
#include "engine/loop/prompts.hpp"
#include "engine/loop/worker.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/risk/reconcile.hpp"
#include "engine/store/db.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::loop {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const Logger& worker_log() {
  static const Logger log = get_logger("worker");
  return log;
}

// A null output gives empty text, which the tick records as a null body; a string is used unquoted
// and any other JSON value is rendered by pyfmt::str.
std::string output_text(const Json& output) {
  if (output.is_null()) return {};
  if (output.is_string()) return output.get<std::string>();
  return pyfmt::str(output);
}

std::chrono::seconds seconds(std::int64_t s) {
  return std::chrono::seconds(s);
}

}  // namespace

// Runs one agent turn under the session's chat id, which for session "abc" is "loop-abc", and
// hands the runner the trace of the run it belongs to.
asio::awaitable<TurnReply> TradingSessionWorker::run_turn(std::string prompt,
                                                          std::shared_ptr<desk::TurnTrace> trace) {
  if (!run_turn_) throw Refusal("Agent service unavailable");
  TurnReply reply =
      co_await run_turn_(std::move(prompt), tick_chat_id(session_id()), std::move(trace));
  co_return reply;
}

asio::awaitable<void> TradingSessionWorker::run_loop() {
  // The interval is read once here, so a changed setting applies only to a loop started later.
  const std::int64_t interval = configured_interval();
  while (running_) {
    // A failure outside the guarded tick must not leave a running session that
    // nothing ticks: it ends the session with its reason. Cancellation passes.
    std::string failure;
    bool go_on = false;
    try {
      go_on = co_await cycle(interval);
    } catch (const std::exception& e) {
      if (async::is_cancellation(e)) throw;
      failure = e.what();
    }
    // A cycle that answers false ends the loop with nothing more; a failure ends the session with
    // "loop_error" only if no stop has already cleared running_.
    if (!failure.empty() || !go_on) {
      if (!failure.empty() && running_) {
        worker_log().error("session_loop_failed",
                           {{"error", failure}, {"session_id", session_id()}});
        co_await finish("loop_error");
      }
      co_return;
    }
  }
}

// Each cycle runs its checks in a fixed order: kill switch, hibernation, terminal connection, open
// order intents, and only then the tick. Each early branch returns whether the loop should call
// cycle again.
asio::awaitable<bool> TradingSessionWorker::cycle(std::int64_t interval) {
  if (app_.risk != nullptr && app_.risk->kill_switch_engaged()) {
    Json payload1 = Json{{"error", std::string(risk::KILL_SWITCH_ENGAGED)}};
    co_await broadcast("session_error", std::move(payload1));
    co_await finish("kill_switch");
    co_return false;
  }

  if (hibernating()) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::seconds>(*hibernate_until_ - clock_->now()).count();
    // The remaining time is shown in whole minutes, never below one: 150 s left shows ~2m, and 30
    // s left shows ~1m.
    const std::int64_t minutes = std::max<std::int64_t>(1, remaining / 60);
    const std::string until = pyfmt::isoformat(*hibernate_until_);
    Json payload2 = Json{{"message", "Hibernating for ~" + std::to_string(minutes) +
                                         "m \u2014 ticks paused until wake"},
                         {"hibernate_until", until},
                         {"hibernate_reason", hibernate_reason_}};
    co_await broadcast("session_status", std::move(payload2));
    // Without a reason the activity names the wake time; the detail is cut to 180 characters while
    // the body keeps the whole text.
    const std::string text = hibernate_reason_.empty() ? "Wake at " + until : hibernate_reason_;
    Json payload3 = Json{{"type", "status"},       {"kind", "session"},
                         {"label", "Hibernating"}, {"detail", pyfmt::head(text, 180)},
                         {"body", text},           {"status", "running"}};
    co_await broadcast("agent_activity", std::move(payload3));
    co_await await_hibernate();
    // After waking, this cycle does not tick; the next one starts again at the kill-switch check.
    co_return running_;
  }

  // A client that cannot be made at all is a terminal that is not there: the
  // cycle counts as a failed reconnect like any other.
  bool connected = false;
  try {
    const auto client = app_.ensure_mt5();
    connected = client != nullptr && client->connected;
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    worker_log().warning("mt5_session_client_unavailable", {{"error", e.what()}});
  }
  if (connected) {
    disconnect_streak_ = 0;
  } else {
    ++disconnect_streak_;
    if (co_await try_reconnect_mt5()) {
      // A reconnect that succeeds resets the streak and falls through to the intent check and the
      // tick in this same cycle.
      disconnect_streak_ = 0;
      Json payload4 = Json{{"message", "MT5 reconnected"}};
      co_await broadcast("session_status", std::move(payload4));
    } else {
      // The retry pause grows by 5 s per consecutive failure, so a streak of 3 waits 15 s. At
      // MAX_DISCONNECT_STREAK the session ends at once instead of waiting.
      const std::int64_t pause = 5 * static_cast<std::int64_t>(disconnect_streak_);
      Json payload5 =
          Json{{"error", "MT5 disconnected \u2014 retrying in " + std::to_string(pause) + "s"},
               {"disconnect_streak", disconnect_streak_}};
      co_await broadcast("session_error", std::move(payload5));
      if (disconnect_streak_ >= MAX_DISCONNECT_STREAK) {
        co_await finish("mt5_disconnect");
        co_return false;
      }
      co_await clock_->sleep_for(seconds(pause));
      co_return true;
    }
  }

  // While order intents stay open, the tick is skipped, and the next cycle repeats every check.
  if (!co_await intents_settled()) {
    co_await clock_->sleep_for(seconds(INTENTS_OPEN_PAUSE_SECONDS));
    co_return true;
  }

  const bool go_on = co_await tick(interval);
  co_return go_on;
}

asio::awaitable<bool> TradingSessionWorker::tick(std::int64_t interval) {
  // Building the prompt takes the queued nudges out of the worker, so they are gone even if the
  // turn then fails.
  const std::string prompt =
      build_tick_prompt(interval, instruction_, consume_nudges(), app_.settings.allowed_symbols,
                        to_string(app_.settings.approval_mode));
  std::string failure;
  bool failed = false;
  try {
    // The tick's own consultations, apart from any chat turn's meanwhile.
    auto trace = std::make_shared<desk::TurnTrace>();
    // Publishing the fresh trace before the turn makes the shown desk start empty for this tick.
    app_.desk = trace;
    co_await broadcast("desk_status", trace->snapshot());
    TurnReply reply = co_await run_turn(prompt, trace);
    // This runs before the session_tick broadcast, so the status it reports already includes a
    // hibernation set by the follow-up turn; the payload keeps the first reply's output.
    co_await enforce_claimed_hibernate(reply.output, trace);
    Json payload6 = Json{{"output", reply.output},
                         {"pending", reply.pending_approvals},
                         {"interval_seconds", interval},
                         {"status", status()}};
    co_await broadcast("session_tick", std::move(payload6));
    const std::string text = output_text(reply.output);
    record_activity(Json{{"type", "status"},
                         {"kind", "tick"},
                         {"label", "Session tick complete"},
                         {"detail", pyfmt::head(text, 180)},
                         {"body", text.empty() ? Json() : Json(text)},
                         {"status", "done"}});
    if (app_.db) {
      app_.db->add_journal("session_tick", reply.result);
      // This saves any hibernation the turn set, together with the risk snapshot.
      persist_hibernate();
    }
    // Ticks pause while the reply reports pending approvals or any paused run waits; a stop during
    // that wait ends the loop.
    if (pyfmt::truthy(reply.pending_approvals) || !app_.pending_run_states.empty()) {
      co_await await_pending_approvals();
      if (!running_) co_return false;
    }
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    failed = true;
    failure = e.what();
  }
  if (failed) {
    // A stop that reached the turn by other means than cancellation.
    if (!running_) co_return false;
    // With interval 10 and "rate limit ... try again in 12.5s", the wait is max(10, 12 + 2) = 14
    // s. A failure without a rate-limit phrase waits min(interval, 30).
    const std::int64_t pause = rate_limit_wait_seconds(failure, interval);
    Json payload7 = Json{{"error", failure}, {"retry_in_seconds", pause}};
    co_await broadcast("session_error", std::move(payload7));
    co_await clock_->sleep_for(seconds(pause));
    co_return true;
  }

  // A tick that hibernated skips the interval sleep; the next cycle enters the hibernating branch.
  if (hibernating()) {
    persist_hibernate();
    worker_log().info(
        "session_hibernate_after_tick",
        {{"until", pyfmt::isoformat(*hibernate_until_)}, {"session_id", session_id()}});
    co_return true;
  }
  co_await clock_->sleep_for(seconds(interval));
  co_return true;
}

asio::awaitable<bool> TradingSessionWorker::try_reconnect_mt5() {
  const AppSettings& s = app_.settings;
  // Without a nonzero login, a server and a password, no reconnect is tried.
  if (!s.mt5_login || *s.mt5_login == 0 || s.mt5_server.empty() ||
      app_.secrets.mt5_password.empty())
    co_return false;
  std::string failure;
  try {
    const auto client = app_.ensure_mt5();
    const auto result = co_await risk::connect_and_settle(
        app_, client, s.mt5_login, app_.secrets.mt5_password, s.mt5_server, s.mt5_path);
    // Success means the result is an object whose "ok" is true; anything else counts as a failed
    // reconnect.
    const bool ok = result.is_object() && result.value("ok", false);
    Json message = result.is_object() && result.contains("message") ? result["message"] : Json();
    worker_log().info("mt5_session_reconnect", {{"ok", ok}, {"message", message}});
    co_return ok;
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    failure = e.what();
  }
  worker_log().warning("mt5_session_reconnect_failed", {{"error", failure}});
  co_return false;
}

asio::awaitable<bool> TradingSessionWorker::intents_settled() {
  const auto client = app_.ensure_mt5();
  // The account's open intents are counted, settled once and counted again; only intents that
  // survive settling hold the tick back.
  if (risk::open_intents_of_account(app_, *client) == 0) co_return true;
  // What was sent before (by an engine that stopped, or an answer the disk
  // refused) is settled first: the tick must see the account as it is.
  co_await risk::settle_open_intents(app_);
  const std::size_t open = risk::open_intents_of_account(app_, *client);
  if (open == 0) co_return true;
  Json payload = Json{{"message", std::string(INTENTS_OPEN_MESSAGE)}, {"open_intents", open}};
  co_await broadcast("session_status", std::move(payload));
  co_return false;
}

asio::awaitable<void> TradingSessionWorker::await_pending_approvals() {
  while (running_) {
    // Counted, not read: thousands of pending rows cost the loop nothing.
    const std::size_t stored =
        app_.db ? static_cast<std::size_t>(app_.db->count_pending_approvals()) : 0;
    const std::size_t paused = app_.pending_run_states.size();
    if (stored == 0 && paused == 0) co_return;
    // The larger of the two counts is shown: 2 stored rows and 1 paused run report 2.
    const std::size_t n = std::max(stored, paused);
    Json payload8 = Json{
        {"message", "Waiting for " + std::to_string(n) + " trade approval(s) \u2014 ticks paused"},
        {"pending_approvals", n}};
    co_await broadcast("session_status", std::move(payload8));
    Json payload9 = Json{{"type", "status"},
                         {"kind", "session"},
                         {"label", "Waiting for trade approval"},
                         {"detail", std::to_string(n) + " pending"},
                         {"status", "running"}};
    co_await broadcast("agent_activity", std::move(payload9));
    // The event is cleared just before the wait, so only a change signalled after the count wakes
    // it early. The 15 s timeout bounds how long a change made between the count and the clear
    // goes unseen.
    app_.approval_changed.clear();
    // Woken or timed out, the loop counts the pending approvals again.
    co_await app_.approval_changed.wait_for(*clock_, 15s);
  }
}

// Sleeps in slices until the wake time passes, the session stops, the kill switch engages or a
// wake clears the hibernation; each slice reads the deadline again.
asio::awaitable<void> TradingSessionWorker::await_hibernate() {
  while (running_ && hibernate_until_) {
    const auto now = clock_->now();
    if (*hibernate_until_ <= now) {
      const std::string until = pyfmt::isoformat(*hibernate_until_);
      clear_hibernate("elapsed");
      persist_hibernate();
      Json payload10 = Json{{"message", "Hibernate ended \u2014 waking for next tick"},
                            {"hibernate_until", until}};
      co_await broadcast("session_status", std::move(payload10));
      Json payload11 = Json{{"type", "status"},
                            {"kind", "session"},
                            {"label", "Waking from hibernate"},
                            {"status", "done"}};
      co_await broadcast("agent_activity", std::move(payload11));
      co_return;
    }
    // Returning with the hibernation still set leaves the kill switch to the next cycle, which
    // checks it first and ends the session.
    if (app_.risk != nullptr && app_.risk->kill_switch_engaged()) co_return;
    const double remaining = std::chrono::duration<double>(*hibernate_until_ - now).count();
    // Slices run from 0.5 to 30 s: with 95 s left it waits 30 s, and with 0.2 s left it waits 0.5
    // s.
    const double wait = std::min(30.0, std::max(0.5, remaining));
    worker_log().info("session_hibernate_sleep",
                      {{"remaining_seconds", static_cast<std::int64_t>(remaining)},
                       {"until", pyfmt::isoformat(*hibernate_until_)},
                       {"session_id", session_id()}});
    const bool woken = co_await wake_.wait_for(
        *clock_, std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(wait)));
    // A wake with the hibernation still set, or a timeout, goes round again and recomputes the
    // slice.
    if (woken && !hibernate_until_) co_return;
  }
}

asio::awaitable<void> TradingSessionWorker::enforce_claimed_hibernate(
    const Json& output, std::shared_ptr<desk::TurnTrace> trace) {
  // A turn that already hibernated needs no follow-up, and a null output counts as no claim.
  if (hibernating()) co_return;
  const std::optional<std::string> text =
      output.is_null() ? std::nullopt : std::optional<std::string>(output_text(output));
  // Only one follow-up is asked for per tick; its reply is not checked for a claim again.
  if (!detect_hibernate_intent(text)) co_return;
  worker_log().info("hibernate_claim_without_tool", {{"session_id", session_id()}});
  Json payload12 =
      Json{{"type", "status"},
           {"kind", "session"},
           {"label", "Follow-up: complete hibernate tool call"},
           {"detail", "Floor chief claimed hibernate without the tool \u2014 requesting tool call"},
           {"status", "running"}};
  co_await broadcast("agent_activity", std::move(payload12));
  // The follow-up carries the tick on: the consultations the tick made count
  // for the hibernate tool's gate, so the call it asks for can pass.
  co_await run_turn(FOLLOW_UP_PROMPT, std::move(trace));
}

}  // namespace selvarin::loop
