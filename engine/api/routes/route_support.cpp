/*
 * Provides helpers the routers share: getting the terminal client with failures turned into 400s,
 * and store_and_hold, which writes the secrets file, then the settings, before changing the
 * engine's held values. If the settings save fails, the secrets file is put back through its undo.
 * commit_or_500 is the same write with the failure answered as 500.
 */
#include "engine/api/routes/route_support.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/logging_setup.hpp"
#include "engine/core/refusal.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "engine/store/secrets_store.hpp"

namespace selvarin::api {

namespace {

// A failed restore is only logged, so the StoreFailure the caller throws next is the error
// reported.
void restore_or_log(std::optional<SecretsFileUndo>& undo) {
  if (!undo) return;
  try {
    undo->restore();
  } catch (const std::exception& e) {
    get_logger("api").error("secrets_restore_failed", {{"error", e.what()}});
  }
}

}  // namespace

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

void store_and_hold(std::optional<AppSettings> settings, std::optional<RuntimeSecrets> secrets) {
  if (state.db) {
    // The secrets file sits in the same directory as the database file.
    const std::filesystem::path data_dir = state.db->path().parent_path();
    std::optional<SecretsFileUndo> undo;
    if (secrets) {
      // The failures name a path and the system's reason, never the file's content.
      try {
        // The undo is made before the save so that it records the file as it stood.
        undo.emplace(data_dir);
        save_persisted_secrets(data_dir, *secrets);
      } catch (const std::exception& e) {
        // The save leaves the file as it was, unless it had moved an unreadable
        // one aside first: that one goes back too.
        restore_or_log(undo);
        throw StoreFailure(std::string("Could not write the secrets file: ") + e.what());
      }
    }
    if (settings) {
      try {
        state.db->save_settings(*settings);
      } catch (const std::exception& e) {
        restore_or_log(undo);
        throw StoreFailure(std::string("Could not save the settings: ") + e.what());
      }
    }
    // Cleared only after both writes succeeded, since the new file replaces the unreadable one.
    if (secrets) state.secrets_unreadable = false;
  }
  // Memory changes only after every disk write succeeded; without a database the code comes
  // straight here.
  if (settings) state.settings = std::move(*settings);
  if (secrets) state.secrets = std::move(*secrets);
  // Called on every successful call, even when neither value was given.
  settings_changed();
}

void commit_or_500(std::optional<AppSettings> settings, std::optional<RuntimeSecrets> secrets) {
  try {
    store_and_hold(std::move(settings), std::move(secrets));
  } catch (const StoreFailure& e) {
    throw http::HttpError(500, e.what());
  }
}

}  // namespace selvarin::api
