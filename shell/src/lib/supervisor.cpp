#include "shell/src/lib/supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/desktop/child_process.hpp"
#include "platform/desktop/identity.hpp"
#include "shell/src/lib/engine_log.hpp"
#include "shell/src/lib/port_owners.hpp"
#include "shell/src/lib/probe.hpp"

namespace selvarin::shell {

Supervisor::Supervisor(SidecarState& state, CredentialStore& store, SupervisorEnv env)
    : state_(state), store_(store), env_(std::move(env)) {
  if (!env_.sleep) env_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!env_.resolve_sidecar) {
    env_.resolve_sidecar = [] { return desktop::resolve_sidecar(desktop::SIDECAR_NAME); };
  }
  if (!env_.signal) env_.signal = [](pid_t pid, int sig) { ::kill(pid, sig); };
  if (env_.log_path.empty()) env_.log_path = engine_log_path();
  if (!env_.diagnostic) {
    env_.diagnostic = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
}

void Supervisor::stop_sidecar() {
  state_.kill_child();
}

std::optional<std::string> Supervisor::fail(std::string text) {
  state_.set_last_error(text);
  return text;
}

std::optional<std::string> Supervisor::start_or_attach_sidecar() {
  const std::uint16_t port = state_.port;
  std::string token = state_.auth_token();
  if (probe_sidecar_health(port, token)) {
    state_.set_last_error(std::nullopt);
    return std::nullopt;
  }
  stop_sidecar();
  if (is_port_in_use(port)) {
    env_.diagnostic("port " + std::to_string(port) +
                    " busy with unmatched sidecar \u2014 freeing for auto-start");
    free_port(port);
    env_.sleep(PORT_FREE_PAUSE);
    if (is_port_in_use(port) && !probe_sidecar_health(port, token)) {
      return fail("Port " + std::to_string(port) +
                  " is in use by another process that does not accept this app's auth token. "
                  "Stop it, then retry.");
    }
  }
  if (probe_sidecar_health(port, token)) {
    state_.set_last_error(std::nullopt);
    return std::nullopt;
  }
  std::uint64_t log_offset = engine_log_size(env_.log_path);
  if (auto error = start_child()) {
    stop_sidecar();
    return fail("bundled sidecar: " + *error);
  }
  return wait_until_ready(log_offset);
}

std::optional<std::string> Supervisor::wait_until_ready(std::uint64_t log_offset) {
  const std::uint16_t port = state_.port;
  std::string token = state_.auth_token();
  auto started = env_.now();
  for (;;) {
    if (abandoned_) {
      stop_sidecar();
      return fail("Trading engine start abandoned: Selvarin is quitting");
    }
    // An engine that ended will never answer: say why at once rather than
    // waiting out the deadline.
    if (auto status = state_.child_exit()) {
      stop_sidecar();
      std::string text = "Trading engine on port " + std::to_string(port) + " exited with " +
                         status->text() + " before it became ready";
      if (auto line = last_error_line(engine_log_since(env_.log_path, log_offset))) {
        text += ": " + *line;
      }
      return fail(text);
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env_.now() - started);
    if (elapsed >= READY_DEADLINE) {
      stop_sidecar();
      return fail("Trading engine on port " + std::to_string(port) +
                  " did not become ready within " + std::to_string(READY_DEADLINE.count()) + "s");
    }
    if (probe_sidecar_health(port, token)) {
      state_.set_last_error(std::nullopt);
      return std::nullopt;
    }
    env_.sleep(READY_POLL_PAUSE);
  }
}

// A stale engine of ours is asked to stop first, so that its own shutdown
// ends a trading session cleanly; only one that does not stop is killed.
void Supervisor::free_port(std::uint16_t port) {
  auto stop = [&](pid_t engine, const std::vector<pid_t>& descendants) {
    std::string name = "engine " + std::to_string(engine) + " on port " + std::to_string(port);
    env_.diagnostic(name + " does not accept this run's token; asking it to stop (SIGTERM)");
    env_.signal(engine, SIGTERM);
    auto asked = env_.now();
    while (process_running(engine, env_.proc_root) && env_.now() - asked < STALE_ENGINE_GRACE) {
      env_.sleep(STALE_ENGINE_POLL);
    }
    if (!process_running(engine, env_.proc_root)) {
      env_.diagnostic(name + " stopped");
      return;
    }
    env_.diagnostic(name + " did not stop within " + std::to_string(STALE_ENGINE_GRACE.count()) +
                    "s; killing it (SIGKILL)");
    env_.signal(engine, SIGKILL);
    for (pid_t p : descendants) {
      if (process_running(p, env_.proc_root)) env_.signal(p, SIGKILL);
    }
  };
  free_port_from_own_sidecars(port, ::getuid(), stop, env_.proc_root);
}

// Reads the two secrets, resolves and spawns the engine; the failing step's
// text otherwise.
std::optional<std::string> Supervisor::start_child() {
  std::string token = state_.auth_token();
  std::string port = std::to_string(state_.port);
  std::string secrets[2];
  const std::string_view entries[2] = {OPENAI_KEY_ENTRY, MT5_PASSWORD_ENTRY};
  for (int i = 0; i < 2; ++i) {
    StoreRead read = store_.read(entries[i]);
    // Without any Secret Service the engine falls back on its own encrypted
    // secrets, so that counts as missing entries; other failures stop here.
    if (read.error && !read.error->no_service) return read.error->message;
    if (read.value) secrets[i] = *read.value;
  }
  auto resolved = env_.resolve_sidecar();
  if (resolved.index() == 1) return std::get<1>(resolved);
  desktop::Command command(std::get<0>(resolved));
  command.env("SELVARIN_HOST", "127.0.0.1")
      .env("SELVARIN_PORT", port)
      .env("SELVARIN_AUTH_TOKEN", token)
      .env("SELVARIN_REQUIRE_AUTH", "1");
  // The engine always works in UTF-8, so it needs no runtime switch for it.
  if (!secrets[0].empty()) {
    command.env("SELVARIN_OPENAI_API_KEY", secrets[0]).env("OPENAI_API_KEY", secrets[0]);
  }
  if (!secrets[1].empty()) command.env("SELVARIN_MT5_PASSWORD", secrets[1]);
  // Should this shell die without stopping it, the engine shuts down cleanly
  // rather than living on unowned.
  command.die_with_parent(SIGTERM);
  auto spawned = command.spawn();
  if (spawned.index() == 1) return std::get<1>(spawned);
  state_.put_child(std::move(std::get<0>(spawned)));
  return std::nullopt;
}

}  // namespace selvarin::shell
