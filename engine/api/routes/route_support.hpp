// What several routers share: the terminal client as the routes may use it, and
// writing the live settings and the held secrets where they persist.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>

#include "engine/core/settings.hpp"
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

// A write of the settings or the secrets file that failed; its message says which
// and why, never a secret. Nothing was changed.
class StoreFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stores what is given and only then makes it the engine's: the settings into the
// database, the secrets (the OpenAI key and the terminal password, never the token)
// into the secrets file beside it; without a database nothing is stored and both are
// only held. Both are written whole or not at all: the secrets file goes first and
// is put back when the settings cannot be saved. On failure throws StoreFailure and
// the held and stored values stay as they were. A stored secrets file that was
// unreadable counts as read once it has been replaced.
void store_and_hold(std::optional<AppSettings> settings,
                    std::optional<RuntimeSecrets> secrets = std::nullopt);

// `store_and_hold`, its failure refused with 500 and a `detail` naming it.
void commit_or_500(std::optional<AppSettings> settings,
                   std::optional<RuntimeSecrets> secrets = std::nullopt);

// The answer of GET /settings is kept as text between changes, being read on
// every page load. Call this wherever the live settings or the held secrets
// change in memory: the next read then writes it anew. (The kept text is also
// checked against what it was written from, so a change that misses this
// call costs a rebuild, never a stale answer.)
void settings_changed();

}  // namespace selvarin::api
