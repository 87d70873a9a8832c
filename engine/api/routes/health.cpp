#include "engine/api/routes/health.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/api/auth.hpp"
#include "engine/api/routes/route_support.hpp"
#include "engine/api/routes/routes.hpp"
#include "engine/desk/floor.hpp"
#include "engine/loop/worker.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "platform/async/clock.hpp"
#include "platform/pyfmt/json_text.hpp"

namespace selvarin::api {

namespace {

bool kill_switch_engaged(const AppState& app_state) {
  return app_state.risk != nullptr && app_state.risk->kill_switch_engaged();
}

}  // namespace

namespace {

void write_idle_worker_status(pyfmt::JsonText& out, const AppState& app_state) {
  out.begin_object();
  out.key("running").value(false);
  out.key("session_id").value(nullptr);
  out.key("instruction").value("");
  out.key("kill_switch").value(kill_switch_engaged(app_state));
  out.key("pending_nudges").value(0);
  out.key("disconnect_streak").value(0);
  out.key("hibernating").value(false);
  out.key("hibernate_until").value(nullptr);
  out.key("hibernate_reason").value(nullptr);
  out.key("hibernate_remaining_seconds").value(nullptr);
  out.key("loop_interval_seconds")
      .value(std::max<std::int64_t>(15, app_state.settings.loop_interval_seconds));
  out.end_object();
}

}  // namespace

http::Json idle_worker_status(const AppState& app_state) {
  pyfmt::JsonText out;
  write_idle_worker_status(out, app_state);
  return http::Json::parse(out.text());
}

std::string health_text(const AppState& app_state) {
  const AppSettings& settings = app_state.settings;
  pyfmt::JsonText out;
  out.begin_object();
  out.key("ok").value(true);
  out.key("version").value(ENGINE_VERSION);
  out.key("mt5_connected").value(terminal_connected(app_state));
  out.key("onboarded").value(settings.onboarded);
  out.key("approval_mode").value(to_string(settings.approval_mode));
  out.key("allowed_symbols").begin_array();
  for (const std::string& symbol : settings.allowed_symbols) out.value(symbol);
  out.end_array();
  out.key("kill_switch").value(kill_switch_engaged(app_state));
  out.key("session");
  if (const auto* worker =
          dynamic_cast<const loop::TradingSessionWorker*>(app_state.trading_worker))
    worker->write_status(out);
  else if (app_state.trading_worker != nullptr)
    out.value(app_state.trading_worker->status());
  else
    write_idle_worker_status(out, app_state);
  out.key("desk");
  if (app_state.desk)
    app_state.desk->write_snapshot(out);
  else
    desk::TurnTrace().write_snapshot(out);
  out.key("terminal_state_unreadable").value(app_state.terminal_state_unreadable);
  // Only when it is so, which the record otherwise leaves out.
  if (app_state.secrets_unreadable) out.key("secrets_unreadable").value(true);
  out.end_object();
  return out.take();
}

http::Json health_record(const AppState& app_state) {
  return http::Json::parse(health_text(app_state));
}

namespace {

// Everything the health record is written from, as a copy held beside the
// text written from it.
struct HealthInputs {
  bool mt5_connected = false;
  bool onboarded = false;
  ApprovalMode approval_mode = ApprovalMode::confirm;
  std::vector<std::string> allowed_symbols;
  std::int64_t loop_interval_seconds = 0;
  bool kill_switch = false;
  const SessionWorkerView* worker = nullptr;
  bool running = false;
  std::optional<std::string> session_id;
  std::string instruction;
  std::size_t pending_nudges = 0;
  int disconnect_streak = 0;
  std::optional<async::TimePoint> hibernate_until;
  std::string hibernate_reason;
  std::optional<std::int64_t> hibernate_remaining_seconds;
  std::set<std::string, std::less<>> tools_used;
  std::set<std::string, std::less<>> specialists;
  std::vector<std::string> notes;
  bool terminal_state_unreadable = false;
  bool secrets_unreadable = false;
};

// Hands `f(kept, live)` each of those values beside its live source: the one
// list that both the comparison and the copy go through, so that they cannot
// disagree about what the record shows.
template <class Kept, class F>
void each_input(Kept& kept, const AppState& app, F&& f) {
  const AppSettings& settings = app.settings;
  f(kept.mt5_connected, terminal_connected(app));
  f(kept.onboarded, settings.onboarded);
  f(kept.approval_mode, settings.approval_mode);
  f(kept.allowed_symbols, settings.allowed_symbols);
  f(kept.loop_interval_seconds, settings.loop_interval_seconds);
  f(kept.kill_switch, kill_switch_engaged(app));
  f(kept.worker, app.trading_worker);
  if (const auto* worker = dynamic_cast<const loop::TradingSessionWorker*>(app.trading_worker)) {
    f(kept.running, worker->running());
    f(kept.session_id, worker->current_session_id());
    f(kept.instruction, worker->instruction());
    f(kept.pending_nudges, worker->pending_nudges());
    f(kept.disconnect_streak, worker->disconnect_streak());
    f(kept.hibernate_until, worker->hibernate_until());
    f(kept.hibernate_reason, worker->hibernate_reason());
    // Moves with the clock: the text is written anew each second of a hibernation.
    f(kept.hibernate_remaining_seconds, worker->hibernate_remaining_seconds());
  }
  static const desk::TurnTrace no_desk;
  const desk::TurnTrace& desk = app.desk ? *app.desk : no_desk;
  f(kept.tools_used, desk.tools_used);
  f(kept.specialists, desk.specialists);
  // All of them, though the record shows the last few: a note that is not shown
  // costs a rewrite, never a stale answer.
  f(kept.notes, desk.notes);
  f(kept.terminal_state_unreadable, app.terminal_state_unreadable);
  f(kept.secrets_unreadable, app.secrets_unreadable);
}

// The answer of GET /health, kept between the changes of what it shows: the
// shell and the page ask it every few seconds, and comparing its inputs costs a
// fraction of writing it.
class HealthAnswer {
 public:
  const std::string& text(const AppState& app) {
    if (!matches(app)) {
      // The inputs are taken before the text, so that a clock that moves in
      // between leaves the copy behind the text and the next request rewrites it.
      each_input(inputs_, app, [](auto& kept, const auto& live) { kept = live; });
      text_ = health_text(app);
      // A worker whose inputs are not known here is asked for its status every time.
      valid_ = app.trading_worker == nullptr ||
               dynamic_cast<const loop::TradingSessionWorker*>(app.trading_worker) != nullptr;
    }
    return text_;
  }

 private:
  bool matches(const AppState& app) const {
    if (!valid_) return false;
    bool same = true;
    each_input(inputs_, app,
               [&same](const auto& kept, const auto& live) { same = same && kept == live; });
    return same;
  }

  bool valid_ = false;
  HealthInputs inputs_;
  std::string text_;
};

}  // namespace

void register_health_routes(http::Router& router) {
  auto kept = std::make_shared<HealthAnswer>();
  router.get("/health").handle([kept](http::Request& req) -> asio::awaitable<http::Response> {
    // Open to a probe without a token, but a token that is sent must be ours:
    // another engine on this port must not pass for this one. An engine that
    // has no token has nothing to compare with and stays open to every probe.
    const std::string_view token = req.header("X-Selvarin-Token");
    const std::string& expected = state.secrets.auth_token;
    if (!token.empty() && !expected.empty() && !tokens_equal(token, expected))
      throw http::HttpError(401, "Unauthorized");
    http::Response answer;
    answer.body = kept->text(state);
    co_return answer;
  });
}

}  // namespace selvarin::api
