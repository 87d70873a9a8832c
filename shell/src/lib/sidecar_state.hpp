// The shell's managed state. Each mutable field has a lock of its own, and no
// operation ever holds two of them.
#pragma once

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

  std::string auth_token() const {
    std::lock_guard lock(token_mu_);
    return auth_token_;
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
  void put_child(std::unique_ptr<SidecarChild> child) {
    std::lock_guard lock(child_mu_);
    child_ = std::move(child);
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
  mutable std::mutex keep_awake_mu_;
  bool keep_awake_ = false;
};

}  // namespace selvarin::shell
