// Shell start-up: the token, the managed state, the registrations, the
// generated context and the event loop.
#pragma once

#include <memory>

#include "platform/desktop/app.hpp"
#include "shell/src/lib/credential_store.hpp"
#include "shell/src/lib/sidecar_state.hpp"
#include "shell/src/lib/supervisor.hpp"

namespace selvarin::shell {

// Does not return in normal operation; the process ends through Quit.
int run();

// Registers the facilities, the managed state and the hooks on `builder`.
void register_shell(desktop::Builder& builder, const std::shared_ptr<SidecarState>& state,
                    const std::shared_ptr<CredentialStore>& store, const SupervisorEnv& env = {});

// The setup hook: starts or adopts the engine, then builds the tray. Always
// succeeds, so the window opens whatever happened.
void setup_app(desktop::App& app);

// The generated application context: the window, the embedded front end and
// the default window icon.
desktop::Context generate_context();

}  // namespace selvarin::shell
