// GET /health, open without a token (a token that is sent must be right): what
// the desktop shell's probe and the front end read about the engine.
#pragma once

#include <string>

#include "platform/http/server_app.hpp"

namespace selvarin {
struct AppState;
}

namespace selvarin::api {

// The engine's version as GET /health reports it.
inline constexpr const char* ENGINE_VERSION = "0.1.0";

// {ok, version, mt5_connected, onboarded, approval_mode, allowed_symbols,
// kill_switch, session, desk, terminal_state_unreadable}, from memory only: no terminal client is
// made and nothing waits.
http::Json health_record(const AppState& app_state);
// The same record as the compact JSON text the route answers.
std::string health_text(const AppState& app_state);

// The status of a worker that has never run a session, for an engine that
// holds no worker.
http::Json idle_worker_status(const AppState& app_state);

}  // namespace selvarin::api
