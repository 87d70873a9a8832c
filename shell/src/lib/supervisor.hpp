// The engine supervisor: adopts our engine when it answers, otherwise frees
// the port from a stale one of ours, starts the engine beside the shell and
// waits until it answers or ends. Its calls wait, so the shell makes them off
// the window's thread, one at a time (see SidecarService).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "shell/src/lib/credential_store.hpp"
#include "shell/src/lib/sidecar_state.hpp"

namespace selvarin::shell {

inline constexpr auto PORT_FREE_PAUSE = std::chrono::milliseconds(500);
inline constexpr auto READY_DEADLINE = std::chrono::seconds(60);
inline constexpr auto READY_POLL_PAUSE = std::chrono::milliseconds(300);
// How long a stale engine of ours gets to shut down cleanly before it is killed.
inline constexpr auto STALE_ENGINE_GRACE = std::chrono::seconds(5);
inline constexpr auto STALE_ENGINE_POLL = std::chrono::milliseconds(100);

inline constexpr std::string_view OPENAI_KEY_ENTRY = "openai_api_key";
inline constexpr std::string_view MT5_PASSWORD_ENTRY = "mt5_password";

// What the supervisor reaches outside itself; tests replace the clock, the
// sleeper and where the engine executable is found.
struct SupervisorEnv {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep;  // default: a real sleep
  // The engine executable's path, or the text of why there is none.
  std::function<std::variant<std::string, std::string>()> resolve_sidecar;  // default: beside us
  std::function<void(pid_t, int)> signal;                                   // default: kill(2)
  std::string proc_root = "/proc";
  // The engine's log, read for the reason when it ends before it answers.
  std::string log_path;  // default: engine_log_path()
  // Where the diagnostic line goes (standard error).
  std::function<void(const std::string&)> diagnostic;
};

class Supervisor {
 public:
  Supervisor(SidecarState& state, CredentialStore& store, SupervisorEnv env = {});

  // Success, or the failure text, which also stays in `last_error`.
  std::optional<std::string> start_or_attach_sidecar();
  // Kills and forgets the engine child, if any; an adopted engine is never
  // touched.
  void stop_sidecar();
  // The program is quitting: a start under way gives up at its next step and
  // stops the engine it started. Safe from any thread.
  void abandon() { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }
  const std::string& log_path() const { return env_.log_path; }

 private:
  std::optional<std::string> fail(std::string text);
  std::optional<std::string> start_child();
  std::optional<std::string> wait_until_ready(std::uint64_t log_offset);
  void free_port(std::uint16_t port);

  SidecarState& state_;
  CredentialStore& store_;
  SupervisorEnv env_;
  std::atomic<bool> abandoned_{false};
};

}  // namespace selvarin::shell
