// Who listens on a loopback port, read from /proc, and freeing the port from
// a stale engine of our own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace selvarin::shell {

// Processes with a socket listening on exactly `port` (IPv4 or IPv6), in pid
// order.
std::vector<pid_t> port_listeners(std::uint16_t port, const std::string& proc_root = "/proc");

// The process runs as `uid` and its executable is named `selvarin-sidecar`.
bool is_own_sidecar(pid_t pid, uid_t uid, const std::string& proc_root = "/proc");

// Every process below `pid` (children, their children, ...).
std::vector<pid_t> descendants(pid_t pid, const std::string& proc_root = "/proc");

// Kills, with their descendants, the listeners on `port` that are engines of
// our own; any other listener is left alone. Returns the pids it killed.
std::vector<pid_t> free_port_from_own_sidecars(std::uint16_t port, uid_t uid,
                                               const std::function<void(pid_t)>& kill,
                                               const std::string& proc_root = "/proc");

}  // namespace selvarin::shell
