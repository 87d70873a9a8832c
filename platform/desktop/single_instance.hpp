// One instance per user: the first launch owns the app's name on the session
// bus; a later launch asks that owner to show its window and then ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace selvarin::desktop {

class SingleInstance {
 public:
  enum class Role {
    first,   // this process owns the name; `activate` runs on later launches
    second,  // another process owns it and was asked to show its window
    alone,   // no session bus: nothing to ask, the launch goes on
  };

  // Claims `bus_name` (also the object path's root, with dots as slashes).
  // `activate` runs on the thread of the default main context.
  static std::unique_ptr<SingleInstance> claim(const std::string& bus_name,
                                               std::function<void()> activate);
  ~SingleInstance();
  Role role() const { return role_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Role role_ = Role::alone;
};

}  // namespace selvarin::desktop
