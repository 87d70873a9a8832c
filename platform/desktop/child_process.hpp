// The child-process facility: the executable declared beside the shell,
// started with an environment of our choosing and nothing else inherited.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace selvarin::desktop {

// A started process. It is not reaped until `kill`, so its pid cannot be
// reused by another process while this handle lives.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Forced termination of this one process at once; its own children are
  // left alone. A failure is ignored.
  void kill();

 private:
  pid_t pid_;
};

// The path of `name` in the directory of `exe` (by default the running
// program), or the text of why there is none.
std::variant<std::string, std::string> resolve_sidecar(std::string_view name,
                                                       std::string exe = "/proc/self/exe");

class Command {
 public:
  explicit Command(std::string path) : path_(std::move(path)) {}
  // Set on top of the inherited environment, in call order; a later value for
  // the same name replaces an earlier one.
  Command& env(std::string name, std::string value);

  // Starts the program without arguments. Its standard input reads nothing and
  // its output is discarded, so it can never block on a full pipe; it inherits
  // no descriptor of ours beyond those three.
  std::variant<std::unique_ptr<Child>, std::string> spawn() const;

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace selvarin::desktop
