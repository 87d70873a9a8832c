// What several routers share: the terminal client as the routes may use it, and
// writing the live settings and the held secrets where they persist.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/http/server_app.hpp"
#include "platform/validate/schema.hpp"

namespace selvarin {
struct AppState;
namespace mt5 {
class MT5Client;
}
}  // namespace selvarin

namespace selvarin::api {

namespace asio = boost::asio;

// A body reader for a request model: the model's own validation, every failure
// answered as 422 by the framework.
template <class T>
T read_model(const http::Json& json) {
  return validate::parse<T>(json);
}

// Whether a terminal client is held and reports a connection. Never makes one.
bool terminal_connected(const AppState& app_state);

// The held terminal client, made when there is none. A client that cannot be
// made is refused with 400 and the failure's message.
std::shared_ptr<mt5::MT5Client> client_or_400();

// The terminal guard: `client_or_400`, then 400 "MT5 not connected" unless the
// client reports a connection.
std::shared_ptr<mt5::MT5Client> connected_client();

// Saves the live settings when a database is held.
void persist_settings();

// The answer of GET /settings is kept as text between changes, being read on
// every page load. Call this wherever the live settings or the held secrets
// change in memory: the next read then writes it anew. (The kept text is also
// checked against what it was written from, so a change that misses this
// call costs a rebuild, never a stale answer.)
void settings_changed();

// Writes the secrets file (the held OpenAI key and terminal password) beside the
// database when one is held. A file that cannot be written is refused with 500
// and a `detail` naming the failure (never a secret); the previous file stays.
void persist_secrets();

}  // namespace selvarin::api
