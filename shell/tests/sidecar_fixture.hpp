// Shared pieces of the tests that run the fake engine: free ports, a record
// directory, and starting an engine the shell did not start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/desktop/child_process.hpp"
#include "shell/src/lib/probe.hpp"

namespace selvarin::shell::testing {

namespace fs = std::filesystem;

inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;  // as an unbound socket's name would say
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A directory where the fake engine records, selected through the
// environment it inherits.
struct Record {
  fs::path dir = fs::temp_directory_path() /
                 ("fake-sidecar-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
  Record() {
    fs::create_directories(dir);
    ::setenv("FAKE_SIDECAR_RECORD", dir.c_str(), 1);
  }
  ~Record() { fs::remove_all(dir); }
  std::string env() const { return slurp(dir / "env.txt"); }
  std::string requests() const { return slurp(dir / "requests.txt"); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// The process is gone or a zombie: it is not running any more.
inline bool not_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && text.substr(close + 2, 1) == "Z";
}

// A fake engine started by the test itself, as one left from an earlier run.
inline std::unique_ptr<desktop::Child> start_foreign_engine(std::uint16_t port,
                                                            const std::string& token,
                                                            const std::string& mode,
                                                            const std::string& record = "") {
  auto spawned = desktop::Command(SELVARIN_FAKE_SIDECAR)
                     .env("SELVARIN_PORT", std::to_string(port))
                     .env("SELVARIN_AUTH_TOKEN", token)
                     .env("FAKE_SIDECAR_MODE", mode)
                     .env("FAKE_SIDECAR_RECORD", record)
                     .spawn();
  if (spawned.index() != 0) return nullptr;
  eventually([&] { return is_port_in_use(port); });
  return std::move(std::get<0>(spawned));
}

}  // namespace selvarin::shell::testing
