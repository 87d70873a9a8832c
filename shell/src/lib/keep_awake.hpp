// Keeps the computer from sleeping while a trading session runs: one
// systemd-logind inhibitor ("sleep:idle") held at a time. Every failure is
// ignored; without logind nothing happens.
#pragma once

namespace selvarin::shell {

class KeepAwake {
 public:
  KeepAwake() = default;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  ~KeepAwake() { set(false); }

  // true takes the inhibitor unless it is held; false lets it go.
  void set(bool enabled);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace selvarin::shell
