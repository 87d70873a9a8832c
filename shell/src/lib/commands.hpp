// The nine commands the page calls, and `SidecarInfo`.
#pragma once

#include <chrono>
#include <optional>

#include "platform/desktop/ipc.hpp"
#include "shell/src/lib/sidecar_state.hpp"

namespace selvarin::shell {

inline constexpr auto RESTART_PAUSE = std::chrono::milliseconds(400);

// {authToken, baseUrl, environment, lastError, managed, port, ready, tray},
// in this order; `ready` is probed for this call, and `tray` tells the page
// whether the user can quit from a tray icon.
desktop::Json sidecar_info(const SidecarState& state);

// The dispatcher: nullopt for a name that is not one of the nine. It fetches
// SidecarState, Supervisor, CredentialStore, SidecarService and KeepAwake
// from managed state. Every command but `set_keep_awake` answers later, from
// the service's thread, since each may wait on the engine or the keyring.
std::optional<desktop::InvokeResult> invoke_handler(desktop::Invocation& call);

}  // namespace selvarin::shell
