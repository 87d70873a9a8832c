// The nine commands the page calls, and `SidecarInfo`.
#pragma once

#include <optional>

#include "platform/desktop/ipc.hpp"
#include "shell/src/lib/sidecar_state.hpp"

namespace selvarin::shell {

inline constexpr auto RESTART_PAUSE = std::chrono::milliseconds(400);

// {authToken, baseUrl, environment, lastError, managed, port, ready}, in
// this order; `ready` is probed for this call.
desktop::Json sidecar_info(const SidecarState& state);

// The dispatcher: nullopt for a name that is not one of the nine. It fetches
// SidecarState, Supervisor, CredentialStore and KeepAwake from managed state.
std::optional<desktop::InvokeResult> invoke_handler(desktop::Invocation& call);

}  // namespace selvarin::shell
