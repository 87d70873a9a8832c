// The shell's managed state. Each mutable field has a lock of its own, and no
// operation ever holds two of them.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/desktop/child_process.hpp"

namespace selvarin::shell {

inline constexpr std::uint16_t SIDECAR_PORT = 8765;

using SidecarChild = desktop::Child;

class SidecarState {
 public:
  // The port is fixed in the program; tests give their own so they can run
  // side by side.
  explicit SidecarState(std::string auth_token, std::uint16_t port = SIDECAR_PORT)
      : port(port), auth_token_(std::move(auth_token)) {}

  const std::uint16_t port;

  // Empty until the launch has it, when the state was made without one.
  std::string auth_token() const {
    std::lock_guard lock(token_mu_);
    return auth_token_;
  }
  // Set once, by the launch, before any engine or page is given the token.
  void set_auth_token(std::string token) {
    std::lock_guard lock(token_mu_);
    auth_token_ = std::move(token);
  }

  std::optional<std::string> last_error() const {
    std::lock_guard lock(error_mu_);
    return last_error_;
  }
  void set_last_error(std::optional<std::string> text) {
    std::lock_guard lock(error_mu_);
    last_error_ = std::move(text);
  }

  bool has_child() const {
    std::lock_guard lock(child_mu_);
    return child_ != nullptr;
  }
  // Returns the child's serial, which no other child of this run shares.
  std::uint64_t put_child(std::unique_ptr<SidecarChild> child) {
    std::lock_guard lock(child_mu_);
    child_ = std::move(child);
    return child_ ? ++child_serial_ : 0;
  }
  // The held child's serial; 0 when none is held.
  std::uint64_t child_serial() const {
    std::lock_guard lock(child_mu_);
    return child_ ? child_serial_ : 0;
  }
  // How the held child ended, reaping it when it has; nullopt while it runs or
  // when none is held. The child stays in its slot.
  std::optional<desktop::ExitStatus> child_exit() {
    std::lock_guard lock(child_mu_);
    return child_ ? child_->poll_exit() : std::nullopt;
  }
  // A descriptor that becomes readable when the held child ends, for a watch
  // of the caller's own (who closes it); -1 when none is held.
  int dup_child_pidfd() const {
    std::lock_guard lock(child_mu_);
    return child_ && child_->pidfd() >= 0 ? ::fcntl(child_->pidfd(), F_DUPFD_CLOEXEC, 0) : -1;
  }
  // Takes the child out of its slot and kills it, under the slot's lock.
  void kill_child() {
    std::lock_guard lock(child_mu_);
    std::unique_ptr<SidecarChild> child = std::move(child_);
    if (child) child->kill();
  }
  // The held child's pid, for diagnostics and tests; -1 when none is held.
  long child_pid() const {
    std::lock_guard lock(child_mu_);
    return child_ ? child_->pid() : -1;
  }

  // A tray icon was built, so the user can quit from it while a tray host shows it.
  void set_tray_built(bool built) {
    std::lock_guard lock(tray_mu_);
    tray_built_ = built;
  }
  bool tray_built() const {
    std::lock_guard lock(tray_mu_);
    return tray_built_;
  }

  void set_keep_awake(bool enabled) {
    std::lock_guard lock(keep_awake_mu_);
    keep_awake_ = enabled;
  }
  bool keep_awake() const {
    std::lock_guard lock(keep_awake_mu_);
    return keep_awake_;
  }

 private:
  mutable std::mutex token_mu_;
  std::string auth_token_;
  mutable std::mutex error_mu_;
  std::optional<std::string> last_error_;
  mutable std::mutex child_mu_;
  std::unique_ptr<SidecarChild> child_;
  std::uint64_t child_serial_ = 0;
  mutable std::mutex tray_mu_;
  bool tray_built_ = false;
  mutable std::mutex keep_awake_mu_;
  bool keep_awake_ = false;
};

}  // namespace selvarin::shell
