#include "platform/desktop/child_process.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace selvarin::desktop {

Child::~Child() = default;

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::variant<std::string, std::string> resolve_sidecar(std::string_view name, std::string exe) {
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path_.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::variant<std::unique_ptr<Child>, std::string>(
        std::in_place_index<1>, "failed to spawn " + path_ + ": " + std::strerror(rc));
  }
  return std::make_unique<Child>(pid);
}

}  // namespace selvarin::desktop
