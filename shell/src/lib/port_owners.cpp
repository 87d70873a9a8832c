/*
 * Finds which processes listen on a TCP port by reading a procfs tree, whose root is a parameter.
 * Listening socket inodes come from the `net/tcp` tables, and each process's descriptor links are
 * matched against them. `free_port_from_own_sidecars` combines this with `is_own_sidecar`, which
 * requires a matching real and effective uid and an executable named as the sidecar. For every
 * match it computes the process's descendants from the parent links in each `stat`, then hands the
 * engine and its descendants to the caller's `stop`. `process_running` reads the state letter from
 * the same `stat` file.
 */
#include "shell/src/lib/port_owners.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/desktop/identity.hpp"

namespace selvarin::shell {
namespace {

namespace fs = std::filesystem;

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric entries of the process root, sorted ascending, so callers visit processes in pid order.
std::vector<pid_t> pids(const std::string& proc_root) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc_root, ec)) {
    std::string name = e.path().filename().string();
    if (all_digits(name)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Inodes of sockets in state LISTEN (0A) whose local port is `port`.
std::set<std::string> listening_inodes(std::uint16_t port, const std::string& proc_root) {
  std::set<std::string> out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc_root + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >>
            timeout >> inode)) {
        continue;
      }
      auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      char* end = nullptr;
      // The local address ends in the port written in hexadecimal, so port 8080 appears as
      // `:1F90`; the IPv4 and IPv6 tables are both read.
      unsigned long p = std::strtoul(local.c_str() + colon + 1, &end, 16);
      // An inode of 0 has no descriptor to match, so it is skipped.
      if (*end != '\0' || p != port || inode == "0") continue;
      out.insert(inode);
    }
  }
  return out;
}

// Reads the field that follows the state in `stat`; the result is -1 when the file cannot be read
// or parsed.
pid_t parent_of(pid_t pid, const std::string& proc_root) {
  std::ifstream in(proc_root + "/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the command name may hold spaces and ')'
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = -1;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

}  // namespace

std::vector<pid_t> port_listeners(std::uint16_t port, const std::string& proc_root) {
  std::set<std::string> inodes = listening_inodes(port, proc_root);
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  for (pid_t pid : pids(proc_root)) {
    std::error_code ec;
    for (const auto& fd :
         fs::directory_iterator(proc_root + "/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code lec;
      std::string target = fs::read_symlink(fd.path(), lec).string();
      if (target.rfind("socket:[", 0) != 0) continue;
      // A descriptor link reads like `socket:[12345]`; dropping the 8-byte prefix and the closing
      // bracket leaves `12345`.
      if (inodes.count(target.substr(8, target.size() - 9))) {
        out.push_back(pid);
        // One matching descriptor is enough, so each pid appears once, in ascending order.
        break;
      }
    }
  }
  return out;
}

bool is_own_sidecar(pid_t pid, uid_t uid, const std::string& proc_root) {
  std::string dir = proc_root + "/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  std::string line;
  bool uid_matches = false;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream f(line.substr(4));
      long real = -1, effective = -1;
      f >> real >> effective;
      // Both the real and the effective uid must equal `uid`; a process with no readable Uid line
      // is rejected.
      uid_matches = real == static_cast<long>(uid) && effective == static_cast<long>(uid);
      break;
    }
  }
  if (!uid_matches) return false;
  std::error_code ec;
  std::string exe = fs::read_symlink(dir + "/exe", ec).string();
  if (ec) return false;
  static constexpr std::string_view deleted = " (deleted)";
  // A binary replaced on disk shows as `name (deleted)`; the suffix is stripped so such a process
  // still matches.
  if (exe.size() > deleted.size() && exe.ends_with(deleted))
    exe.resize(exe.size() - deleted.size());
  return fs::path(exe).filename() == desktop::SIDECAR_NAME;
}

std::vector<pid_t> descendants(pid_t pid, const std::string& proc_root) {
  std::multimap<pid_t, pid_t> children;
  // Every process is filed under its parent; processes whose `stat` cannot be read sit under -1.
  for (pid_t p : pids(proc_root)) children.emplace(parent_of(p, proc_root), p);
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t next = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(next);
    for (auto it = lo; it != hi; ++it) {
      // Pids already collected are skipped, so a child met twice is listed and walked only once.
      if (std::find(out.begin(), out.end(), it->second) != out.end()) continue;
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::vector<pid_t> free_port_from_own_sidecars(
    std::uint16_t port, uid_t uid,
    const std::function<void(pid_t engine, const std::vector<pid_t>& descendants)>& stop,
    const std::string& proc_root) {
  std::vector<pid_t> stopped;
  for (pid_t pid : port_listeners(port, proc_root)) {
    if (!is_own_sidecar(pid, uid, proc_root)) continue;
    // The descendant list is gathered before `stop` runs, while the engine is still alive; only
    // processes that pass `is_own_sidecar` reach `stop` and the returned list.
    stop(pid, descendants(pid, proc_root));
    stopped.push_back(pid);
  }
  return stopped;
}

bool process_running(pid_t pid, const std::string& proc_root) {
  std::ifstream in(proc_root + "/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  // The state letter sits two bytes after the last `)`; zombie (Z) and dead (X) count as not
  // running, and so does a missing `stat` file.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

}  // namespace selvarin::shell
