// The child-process facility: the executable declared beside the shell,
// started with an environment of our choosing and nothing else inherited.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace selvarin::desktop {

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number when signaled
  // "status 1", "signal 9 (Killed)"
  std::string text() const;
};

// A started process, reached through a pidfd, so a signal or a wait can never
// land on another process that got the same pid after this one was reaped.
// Not thread-safe: its owner serialises the calls.
class Child {
 public:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the process has ended; -1 after `kill`.
  int pidfd() const { return pidfd_; }
  // Forced termination of this one process at once, waited for; its own
  // children are left alone. A failure is ignored.
  void kill();
  // Sends `sig` unless the process has already been reaped.
  void signal(int sig);
  // Reaps the process when it has ended, without waiting. The status once it
  // has ended (now or earlier), nullopt while it runs.
  std::optional<ExitStatus> poll_exit();
  // How it ended, once reaped.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  void reap(bool wait);
  pid_t pid_;
  int pidfd_;
  std::optional<ExitStatus> status_;
};

// The path of `name` in the directory of `exe` (by default the running
// program), or the text of why there is none.
std::variant<std::string, std::string> resolve_sidecar(std::string_view name,
                                                       const std::string& exe = "/proc/self/exe");

class Command {
 public:
  explicit Command(std::string path) : path_(std::move(path)) {}
  // Set on top of the inherited environment, in call order; a later value for
  // the same name replaces an earlier one.
  Command& env(std::string name, std::string value);
  // The process gets `sig` when the thread that spawned it ends, which for a
  // thread that lives as long as the program means when the program dies in
  // any way, a crash or SIGKILL included.
  Command& die_with_parent(int sig) {
    parent_death_signal_ = sig;
    return *this;
  }

  // Starts the program without arguments. Its standard input reads nothing and
  // its output is discarded, so it can never block on a full pipe; it inherits
  // no descriptor of ours beyond those three.
  std::variant<std::unique_ptr<Child>, std::string> spawn() const;

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> env_;
  int parent_death_signal_ = 0;
};

}  // namespace selvarin::desktop
