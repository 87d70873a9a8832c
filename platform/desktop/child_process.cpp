/*
 * Starts a program with an environment of our choosing and its standard streams on /dev/null, then
 * tracks it through a pidfd. spawn forks with all signals blocked, resets the child's signal
 * handling, marks every descriptor above 2 close-on-exec, and uses a close-on-exec pipe to learn
 * whether execve failed. The resulting Child owns the pidfd. signal, poll_exit and kill stop
 * acting once an exit status is recorded or the descriptor is closed. resolve_sidecar finds a
 * program in the directory of the running executable.
 */
#include "platform/desktop/child_process.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace selvarin::desktop {

namespace {

// A raw syscall; it returns -1 with errno set on failure.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

// For example, code 1 gives "status 1", and a signaled code 9 gives "signal 9" followed by
// strsignal's name in brackets.
std::string ExitStatus::text() const {
  if (!signaled) return "status " + std::to_string(code);
  const char* name = ::strsignal(code);
  return "signal " + std::to_string(code) + (name ? " (" + std::string(name) + ")" : "");
}

Child::~Child() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::signal(int sig) {
  if (pidfd_ < 0 || status_) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
}

// info is zeroed because waitid with WNOHANG leaves si_pid at 0 for a child that is still running.
// EINTR is retried, and any other error leaves status_ unset. CLD_KILLED and CLD_DUMPED mean
// si_status is a signal number; otherwise it is the exit code.
void Child::reap(bool wait) {
  if (pidfd_ < 0 || status_) return;
  siginfo_t info{};
  int flags = WEXITED | (wait ? 0 : WNOHANG);
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, flags) < 0) {
    if (errno != EINTR) return;
  }
  if (info.si_pid == 0) return;  // still running
  ExitStatus status;
  status.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  status.code = info.si_status;
  status_ = status;
}

// The blocking reap leaves no zombie. Setting pidfd_ to -1 makes later signal and reap calls
// return at once. If the process was already reaped, only the descriptor is closed.
void Child::kill() {
  signal(SIGKILL);
  reap(true);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

std::optional<ExitStatus> Child::poll_exit() {
  reap(false);
  return status_;
}

// Index 0 holds the path and index 1 the error text; both are std::string, so in_place_index picks
// between them. readlink does not add a NUL, so n bounds the copy. For /opt/a/shell and name side
// the result is /opt/a/side, which stat must show is a regular file.
std::variant<std::string, std::string> resolve_sidecar(std::string_view name,
                                                       const std::string& exe) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf - 1);
  std::string self;
  if (n > 0) {
    self.assign(buf, static_cast<size_t>(n));
  } else {
    self = exe;  // a plain path given by a caller
  }
  auto slash = self.rfind('/');
  if (slash == std::string::npos) {
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "cannot locate the shell executable");
  }
  std::string path = self.substr(0, slash + 1) + std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::variant<std::string, std::string>(
        std::in_place_index<1>,
        "failed to resolve sidecar " + std::string(name) + ": " + path + " not found");
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, path);
}

// Replacing in place keeps a name's first position in the list.
Command& Command::env(std::string name, std::string value) {
  for (auto& [k, v] : env_) {
    if (k == name) {
      v = std::move(value);
      return *this;
    }
  }
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Inherited entries whose names are overridden are dropped, and the overrides are appended in
// order. An entry with no '=' is treated as a name only. All allocation happens before fork,
// because the child may make only async-signal-safe calls.
std::variant<std::unique_ptr<Child>, std::string> Command::spawn() const {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (auto& [k, v] : env_) replaced = replaced || k == name;
    if (!replaced) entries.emplace_back(entry);
  }
  for (auto& [k, v] : env_) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : entries) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string argv0 = path_;
  char* argv[] = {argv0.data(), nullptr};

  int report[2];
  // The pipe is close-on-exec: a successful exec closes the write end and the parent reads 0
  // bytes, while a failed exec writes its errno.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::variant<std::unique_ptr<Child>, std::string>(
        std::in_place_index<1>, "failed to spawn " + path_ + ": " + std::strerror(errno));
  }
  // Signals stay blocked across the fork so that no handler of ours runs in
  // the child; it resets them all before the program starts.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The parent's pid is taken before fork so the child can tell whether it was orphaned before
  // PR_SET_PDEATHSIG took effect.
  const pid_t parent = ::getpid();
  const int death_signal = parent_death_signal_;
  const char* path = path_.c_str();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // sigaction fails for SIGKILL, SIGSTOP and unusable numbers; those failures are ignored.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    if (death_signal != 0) {
      ::prctl(PR_SET_PDEATHSIG, death_signal);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Everything else closes at exec, the report pipe included, which tells
    // the parent the program started.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp.data());
    int error = errno;
    [[maybe_unused]] ssize_t w = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  // errno is saved at once, because restoring the mask and closing the pipe may change it.
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  auto failure = [&](int error) {
    return std::variant<std::unique_ptr<Child>, std::string>(
        std::in_place_index<1>, "failed to spawn " + path_ + ": " + std::strerror(error));
  };
  if (pid < 0) {
    ::close(report[0]);
    return failure(fork_error);
  }
  int exec_error = 0;
  ssize_t n;
  // A full errno-sized read means execve failed, and 0 bytes means the program started. The failed
  // child is reaped so it leaves no zombie.
  while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure(exec_error);
  }
  // If no pidfd can be had, the process is killed and reaped rather than left running untracked.
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure(error);
  }
  return std::make_unique<Child>(pid, pidfd);
}

}  // namespace selvarin::desktop
