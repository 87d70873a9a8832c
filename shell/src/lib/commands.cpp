/*
 * Routes each command the page sends to its handler. Work that may block on the engine or on the
 * keyring goes to SidecarService together with `call.reply`, and the handler returns `deferred()`
 * so the answer arrives from the service later; `set_keep_awake` alone answers at once. Secret
 * commands pass through `secret_command`, which refuses any key but the two user secrets before
 * the store is touched, and then through `secret_call` on the service's thread. Names that match
 * no branch yield nullopt so another handler can take them.
 */
#include "shell/src/lib/commands.hpp"

#include "platform/desktop/tray.hpp"
#include "shell/src/lib/credential_store.hpp"
#include "shell/src/lib/keep_awake.hpp"
#include "shell/src/lib/probe.hpp"
#include "shell/src/lib/sidecar_service.hpp"
#include "shell/src/lib/supervisor.hpp"

namespace selvarin::shell {
namespace {

using desktop::InvokeResult;
using desktop::Json;

// Only these two entries may be read or changed from the page; any other key, the empty one
// included, is refused.
bool is_user_secret(const std::string& key) {
  return key == OPENAI_KEY_ENTRY || key == MT5_PASSWORD_ENTRY;
}

// Runs on the service's thread: the store may ask the user for a keyring
// password, which must not hold the window.
InvokeResult secret_call(CredentialStore& store, const std::string& cmd, const std::string& key,
                         const std::optional<std::string>& value) {
  if (cmd == "store_secret") {
    if (auto error = store.write(key, *value)) return InvokeResult::failure(error->message);
    return InvokeResult::success();
  }
  if (cmd == "delete_secret") {
    if (auto error = store.remove(key)) return InvokeResult::failure(error->message);
    return InvokeResult::success();
  }
  // `read_secret` and `has_secret` share this read, so a store error fails both; a missing entry
  // gives false or null, never an error.
  StoreRead read = store.read(key);
  if (read.error) return InvokeResult::failure(read.error->message);
  if (cmd == "has_secret") return InvokeResult::success(read.value.has_value());
  return InvokeResult::success(read.value ? Json(*read.value) : Json(nullptr));
}

InvokeResult secret_command(desktop::Invocation& call) {
  std::string key = call.args.string("key");
  std::optional<std::string> value;
  // Only a write carries a value, and `secret_call` dereferences it for `store_secret` alone.
  if (call.cmd == "store_secret") value = call.args.string("value");
  if (!is_user_secret(key)) return InvokeResult::failure("unsupported secret key");
  auto& store = call.state.get<CredentialStore>();
  // The closure copies the command, key and value because it runs after this call returns; the
  // store is held by reference into the managed state.
  call.state.get<SidecarService>().answer(
      [&store, cmd = call.cmd, key, value] { return secret_call(store, cmd, key, value); },
      call.reply);
  return InvokeResult::deferred();
}

}  // namespace

Json sidecar_info(const SidecarState& state) {
  std::string token = state.auth_token();
  std::optional<std::string> last_error = state.last_error();
  bool managed = state.has_child();
  // A fresh probe on every call; invoke_handler runs this inside `service.query`, not on the
  // window's thread.
  bool ready = probe_sidecar_health(state.port, token);
  // True only when this run built its tray and a tray host is present at the moment of the call.
  bool tray = state.tray_built() && desktop::tray_host_present();
  Json info = Json::object();
  info["authToken"] = token;
  info["baseUrl"] = "http://127.0.0.1:" + std::to_string(state.port);
  info["environment"] = "production";
  info["lastError"] = last_error ? Json(*last_error) : Json(nullptr);
  info["managed"] = managed;
  info["port"] = state.port;
  info["ready"] = ready;
  info["tray"] = tray;
  return info;
}

std::optional<InvokeResult> invoke_handler(desktop::Invocation& call) {
  const std::string& cmd = call.cmd;
  auto& service = call.state.get<SidecarService>();
  if (cmd == "get_sidecar_info") {
    auto& state = call.state.get<SidecarState>();
    service.query([&state] { return InvokeResult::success(sidecar_info(state)); }, call.reply);
    return InvokeResult::deferred();
  }
  if (cmd == "ensure_sidecar") {
    service.ensure(call.reply);
    return InvokeResult::deferred();
  }
  if (cmd == "restart_sidecar") {
    service.restart(call.reply);
    return InvokeResult::deferred();
  }
  if (cmd == "stop_sidecar") {
    auto& supervisor = call.state.get<Supervisor>();
    service.answer(
        [&supervisor] {
          supervisor.stop_sidecar();
          return InvokeResult::success();
        },
        call.reply);
    return InvokeResult::deferred();
  }
  if (cmd == "store_secret" || cmd == "read_secret" || cmd == "delete_secret" ||
      cmd == "has_secret") {
    return secret_command(call);
  }
  if (cmd == "set_keep_awake") {
    bool enabled = call.args.boolean("enabled");
    call.state.get<SidecarState>().set_keep_awake(enabled);
    call.state.get<KeepAwake>().set(enabled);
    return InvokeResult::success();
  }
  return std::nullopt;
}

}  // namespace selvarin::shell
