#include "engine/api/lifespan.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include "engine/agent/chat_history.hpp"

#include "engine/analysis/calendar.hpp"
#include "engine/analysis/market_clock.hpp"
#include "engine/api/agent_turns.hpp"
#include "engine/api/app.hpp"
#include "engine/core/config.hpp"
#include "engine/core/logging_setup.hpp"
#include "engine/desk/floor.hpp"
#include "engine/loop/worker.hpp"
#include "engine/memory/store.hpp"
#include "engine/mt5/client.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/risk/reconcile.hpp"
#include "engine/risk/runtime_state.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "engine/store/secrets_store.hpp"
#include "platform/agents/openai_client.hpp"
#include "platform/async/async_event.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/validate/error.hpp"

namespace selvarin::api {

namespace {

const Logger& api_log() {
  static const Logger log = get_logger("api");
  return log;
}

// Only when the user finished onboarding and every credential is known: a
// half-configured terminal is left alone until the user connects by hand. A
// connection settles the intents the last engine left open before any session
// or turn can trade on it.
boost::asio::awaitable<void> auto_connect_terminal() {
  const AppSettings& s = state.settings;
  if (!s.onboarded || !s.mt5_login || *s.mt5_login == 0 || s.mt5_server.empty() ||
      state.secrets.mt5_password.empty()) {
    co_return;
  }
  std::string failure;
  try {
    auto client = state.ensure_mt5();
    // Nothing else holds a client yet, so the terminal's calls (a password
    // derivation, a real terminal's network) can run off the loop.
    const auto result =
        co_await risk::connect_and_settle(state, client, s.mt5_login, state.secrets.mt5_password,
                                          s.mt5_server, s.mt5_path, risk::ConnectOn::worker_thread);
    Logger::Json named = Logger::Json::object();
    named["ok"] = result.value("ok", false);
    named["message"] = result.value("message", "");
    api_log().info("mt5_auto_reconnect", std::move(named));
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) api_log().warning("mt5_auto_reconnect_failed", {{"error", failure}});
}

// The stored settings, or a failure that names the file and says what is wrong
// where, without the stored values themselves.
AppSettings load_settings_or_explain(Database& db) {
  try {
    return db.load_settings();
  } catch (const validate::ValidationError& e) {
    std::string what = db.path().string() + ": the stored settings are not valid:";
    for (const validate::Error& item : e.errors()) {
      std::string loc;
      for (const auto& part : item.loc) {
        if (!loc.empty()) loc += ".";
        loc += part.is_string() ? part.get<std::string>() : part.dump();
      }
      what += " " + loc + ": " + item.msg + ";";
    }
    what.pop_back();
    throw std::runtime_error(what);
  }
}

// A paused call lives only in the memory of the engine that paused it, so an
// approval the last engine left pending can never run: it is expired before
// anything is served, so that no session waits on it and no screen offers it.
void expire_left_approvals(Database& db) {
  const std::int64_t expired = db.expire_pending_approvals();
  if (expired > 0) api_log().info("pending_approvals_expired", {{"count", expired}});
}

// The session left running by the last engine goes on, unless the kill switch
// stopped trading meanwhile.
boost::asio::awaitable<void> resume_session(loop::TradingSessionWorker& worker, Database& db) {
  std::string failure;
  try {
    const auto active = db.get_active_session();
    if (active && !(state.risk != nullptr && state.risk->kill_switch_engaged())) {
      std::string instruction = active->instruction;
      if (instruction.empty())
        instruction = "Resume monitoring allowed markets within risk limits.";
      const auto result = co_await worker.start(std::move(instruction), active->id);
      Logger::Json named = Logger::Json::object();
      named["ok"] = result.value("ok", false);
      named["session_id"] = active->id;
      api_log().info("trading_session_resumed", std::move(named));
    }
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) api_log().warning("trading_session_resume_failed", {{"error", failure}});
}

// The start-up steps that run while the engine already serves; set when they
// are done, so that shutdown never closes what they still use.
std::unique_ptr<async::AsyncEvent>& start_up_tail_done() {
  static std::unique_ptr<async::AsyncEvent> done;
  return done;
}

// The terminal's connect and what must follow it, in their order. Requests are
// served meanwhile: until the connect is done the terminal reads as not
// connected, so reads and trades are refused as for any engine without one;
// from then until its intents are settled an order waits in the order lane.
boost::asio::awaitable<void> connect_then_resume(loop::TradingSessionWorker& worker,
                                                 std::shared_ptr<Database> db, EnvConfig env) {
  try {
    co_await auto_connect_terminal();
    // Without a connection, what the terminal answered and the last engine kept
    // still settles its intents; the rest wait for the first connection.
    co_await risk::settle_open_intents(state);
    co_await resume_session(worker, *db);
    // The first search would otherwise read every memory while its turn waits.
    state.memory->fill_in_background(co_await boost::asio::this_coro::executor);
    // Read here rather than during the first turn, and after the engine
    // serves: a probe need not wait for every market's zone rules.
    analysis::load_market_zones();

    Logger::Json named = Logger::Json::object();
    named["host"] = env.host;
    // Port 0 asks for any free port; the log names the one bound.
    named["port"] = env.port != 0 ? env.port : app().listening_port();
    named["environment"] = env.environment;
    api_log().info("sidecar_started", std::move(named));
  } catch (const std::exception& e) {
    if (!async::is_cancellation(e)) api_log().error("startup_failed", {{"error", e.what()}});
  }
  start_up_tail_done()->set();
}

void spawn_connect_then_resume(const boost::asio::any_io_executor& executor,
                               loop::TradingSessionWorker& worker, std::shared_ptr<Database> db,
                               EnvConfig env) {
  start_up_tail_done() = std::make_unique<async::AsyncEvent>();
  boost::asio::co_spawn(
      executor,
      [&worker, db = std::move(db), env = std::move(env)]() mutable {
        return connect_then_resume(worker, std::move(db), std::move(env));
      },
      boost::asio::detached);
}

}  // namespace

// g++ 12 reports asio's frame allocation and release in this coroutine as a
// mismatched pair (they match: both go through asio's recycling allocator).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> startup() {
  // A second reading on purpose: the token the routes check is this one, so a
  // token drawn here (none in the environment) is known to no client.
  const EnvConfig env = load_env();
  configure_logging(env.log_level, env.data_dir / "logs");

  RuntimeSecrets secrets;
  secrets.openai_api_key = env.openai_api_key;
  secrets.mt5_password = env.mt5_password;
  secrets.auth_token = env.auth_token;
  // The environment wins where both have a value; the token never comes from the file.
  bool unreadable = false;
  const RuntimeSecrets stored = load_persisted_secrets(env.data_dir, &unreadable);
  state.secrets_unreadable = unreadable;
  if (secrets.openai_api_key.empty()) secrets.openai_api_key = stored.openai_api_key;
  if (secrets.mt5_password.empty()) secrets.mt5_password = stored.mt5_password;
  state.secrets = std::move(secrets);
  // Written here only, while no resolver thread can be reading the
  // environment; later changes of the key change `state.secrets` alone, which
  // the OpenAI client reads at each request.
  apply_openai_env(state.secrets.openai_api_key);
  agents::set_default_api_key_source([] { return state.secrets.openai_api_key; });

  analysis::calendar.configure(env.data_dir);
  if (!env.calendar_feed_origin.empty())
    analysis::calendar.set_feed_origin(env.calendar_feed_origin);

  auto db = std::make_shared<Database>(env.data_dir / "selvarin.db");
  db->connect();
  state.db = db;
  expire_left_approvals(*db);

  state.memory = memory::ensure_memory_store(env.data_dir / "agent_memory.db");
  // Chats are not trading: the engine serves without them, and the chat routes
  // name the file whenever they meet it.
  const std::filesystem::path conversations = env.data_dir / agent::AGENT_SESSIONS_FILE;
  if (const auto problem = agent::conversation_store_problem(conversations)) {
    api_log().error("conversation_store_unreadable",
                    {{"path", conversations.string()}, {"error", *problem}});
  }
  state.settings = load_settings_or_explain(*db);

  state.risk = &risk::risk_gate;
  risk::load_risk_state(risk::risk_gate, *db);
  state.desk = std::make_shared<desk::TurnTrace>();

  state.mt5 = nullptr;
  mt5::install_mt5_factory(state, env.data_dir);
  loop::TradingSessionWorker& worker = loop::trading_worker();
  install_agent_turns(worker);
  // The rest runs beside serving: a probe is answered while the terminal
  // connects. Spawned last, once nothing here can fail: a start-up that fails
  // ends the loop without the shutdown that waits for these steps (and lets the
  // memory fill they start go).
  spawn_connect_then_resume(co_await boost::asio::this_coro::executor, worker, db, env);
  co_return;
}
#pragma GCC diagnostic pop

boost::asio::awaitable<void> shutdown() {
  if (start_up_tail_done() && !start_up_tail_done()->is_set()) {
    co_await start_up_tail_done()->wait();
  }
  if (state.trading_worker != nullptr) {
    try {
      // The stop's answer is for a caller; one the database did not take is
      // logged by the worker.
      co_await loop::trading_worker().stop_if_running("shutdown");
    } catch (const std::exception& e) {
      if (async::is_cancellation(e)) throw;
      api_log().warning("trading_session_stop_failed", {{"error", e.what()}});
    }
  }
  if (state.mt5 && state.mt5->connected) {
    try {
      state.mt5->disconnect();
    } catch (const std::exception& e) {
      api_log().warning("mt5_disconnect_failed", {{"error", e.what()}});
    }
  }
  if (state.memory) {
    state.memory->close();
    state.memory = nullptr;
  }
  if (state.db) state.db->close();
  api_log().info("sidecar_stopped");
  co_return;
}

}  // namespace selvarin::api
