#include "engine/api/routes/route_support.hpp"

#include <exception>
#include <string>

#include "engine/core/refusal.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "engine/store/secrets_store.hpp"

namespace selvarin::api {

bool terminal_connected(const AppState& app_state) {
  return app_state.mt5 != nullptr && app_state.mt5->connected;
}

std::shared_ptr<mt5::MT5Client> client_or_400() {
  try {
    return state.ensure_mt5();
  } catch (const Refusal& e) {
    throw http::HttpError(400, e.what());
  }
}

std::shared_ptr<mt5::MT5Client> connected_client() {
  auto client = client_or_400();
  if (!client->connected) throw http::HttpError(400, "MT5 not connected");
  return client;
}

void persist_settings() {
  if (state.db) state.db->save_settings(state.settings);
}

void persist_secrets() {
  if (!state.db) return;
  try {
    save_persisted_secrets(state.db->path().parent_path(), state.secrets);
  } catch (const std::exception& e) {
    // The failure names a path and the system's reason, never the file's content.
    throw http::HttpError(500, std::string("Could not write the secrets file: ") + e.what());
  }
}

}  // namespace selvarin::api
