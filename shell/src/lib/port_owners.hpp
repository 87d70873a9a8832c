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

// Hands each listener on `port` that is an engine of our own to `stop`, with
// its descendants as they are now; any other listener is left alone. Returns
// the engines it handed on.
std::vector<pid_t> free_port_from_own_sidecars(
    std::uint16_t port, uid_t uid,
    const std::function<void(pid_t engine, const std::vector<pid_t>& descendants)>& stop,
    const std::string& proc_root = "/proc");

// The process exists and has not ended (a zombie has).
bool process_running(pid_t pid, const std::string& proc_root = "/proc");

}  // namespace selvarin::shell
