/*
 * Keeps secrets in the desktop's Secret Service and shields callers from repeated keyring prompts.
 * SecretServiceStore makes synchronous libsecret calls keyed by two attributes, the app identifier
 * as `service` and the entry name as `user`, and turns every GError into a StoreError through
 * `error_of`. AskOnceStore wraps another store and passes calls through until one comes back
 * declined. From then on it answers every call with a canned error and never reaches the inner
 * store again. `declined_` is atomic, so calls from different threads see the same state.
 */
#include "shell/src/lib/credential_store.hpp"

#include <libsecret/secret.h>

#include "platform/desktop/identity.hpp"

namespace selvarin::shell {
namespace {

// One static schema, so the pointer given to libsecret stays valid; items match on the `service`
// and `user` attributes, and the null-named entry ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.selvarin.app.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

const std::string& service() {
  static const std::string s(desktop::IDENTIFIER);
  return s;
}

// While no session bus can be reached, any error counts as no service, whatever its code.
bool session_bus_reachable() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  g_object_unref(bus);
  return true;
}

// Converts the GError and frees it, so callers must not touch it afterwards; a cancelled call is
// taken as a dismissed prompt.
StoreError error_of(GError* error) {
  StoreError out{error->message, false};
  out.declined = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  out.no_service =
      (error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                         error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) ||
      !session_bus_reachable();
  g_error_free(error);
  return out;
}

constexpr const char* DECLINED_TEXT =
    "the keyring was not opened; secrets are kept for this run only";

}  // namespace

// Both flags are true, so callers handle it as they do a missing credential service.
StoreError AskOnceStore::declined() const {
  return StoreError{DECLINED_TEXT, true, true};
}

// The flag is only ever set, never cleared: one declined prompt covers the rest of this object's
// life.
std::optional<StoreError> AskOnceStore::note(std::optional<StoreError> error) {
  if (error && error->declined) declined_ = true;
  return error;
}

StoreRead AskOnceStore::read(std::string_view entry) {
  if (declined_) return {std::nullopt, declined()};
  StoreRead out = inner_->read(entry);
  out.error = note(out.error);
  return out;
}

std::optional<StoreError> AskOnceStore::write(std::string_view entry, std::string_view value) {
  if (declined_) return declined();
  return note(inner_->write(entry, value));
}

std::optional<StoreError> AskOnceStore::remove(std::string_view entry) {
  if (declined_) return declined();
  return note(inner_->remove(entry));
}

StoreRead SecretServiceStore::read(std::string_view entry) {
  std::string user(entry);
  GError* error = nullptr;
  // Binary values keep a text with NUL characters whole.
  SecretValue* value = secret_password_lookup_binary_sync(
      schema(), nullptr, &error, "service", service().c_str(), "user", user.c_str(), nullptr);
  if (error) return {std::nullopt, error_of(error)};
  // No value and no error means the entry is missing, so both fields stay nullopt.
  if (!value) return {};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes are copied with their length before the value is released, so embedded NULs survive.
  StoreRead out{std::string(bytes, length), std::nullopt};
  secret_value_unref(value);
  return out;
}

std::optional<StoreError> SecretServiceStore::write(std::string_view entry,
                                                    std::string_view value) {
  std::string user(entry);
  // The label the keyring shows for the item is the service and the entry name joined by a space.
  std::string label = service() + " " + user;
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* error = nullptr;
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), secret, nullptr, &error, "service",
                                                  service().c_str(), "user", user.c_str(), nullptr);
  secret_value_unref(secret);
  if (error) return error_of(error);
  // A write refused without a reason is a prompt the user dismissed.
  if (!ok) return StoreError{"the credential store refused the write", false, true};
  return std::nullopt;
}

std::optional<StoreError> SecretServiceStore::remove(std::string_view entry) {
  std::string user(entry);
  GError* error = nullptr;
  // The returned flag is ignored and only an error fails, so removing a missing entry succeeds.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service().c_str(), "user",
                             user.c_str(), nullptr);
  if (error) return error_of(error);
  return std::nullopt;
}

}  // namespace selvarin::shell
