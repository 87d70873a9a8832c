// A stand-in engine for the shell's tests, installed as `selvarin-sidecar`.
// It listens where the shell's environment says, answers GET /health like the
// engine (401 for a wrong non-empty token) with the page's cross-origin
// headers, and records its environment and every request head it receives.
//
//   FAKE_SIDECAR_MODE    healthy (default) | delay:<ms> | never_ready |
//                        listen_only | wrong_token | stubborn_wrong_token |
//                        exit | fail_start
//   FAKE_SIDECAR_RECORD  directory for env.txt, requests.txt and signals.txt
//   FAKE_SIDECAR_WATCH_PARENT  1: exit once the process that started it is
//                        gone (a test that crashed never runs its clean-up)
//
// fail_start writes a start-up failure to the log, as the engine does for a
// database it cannot open, and ends with 1. SIGTERM is recorded and ends the
// process, except in stubborn_wrong_token, which records and ignores it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string header(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ":";
  auto at = lower.find(key);
  if (at == std::string::npos) return {};
  auto start = head.find_first_not_of(' ', at + key.size());
  auto end = head.find("\r\n", start);
  return head.substr(start, end - start);
}

void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string signals_file;

void on_sigterm(int) {
  int fd = ::open(signals_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, "SIGTERM\n", 8);
    ::close(fd);
  }
  if (std::getenv("FAKE_SIDECAR_MODE") &&
      std::string(std::getenv("FAKE_SIDECAR_MODE")) == "stubborn_wrong_token") {
    return;
  }
  ::_exit(0);
}

// The engine's own rule: logs/sidecar.log under SELVARIN_DATA_DIR, else ~/.selvarin.
std::string log_file() {
  const char* data = std::getenv("SELVARIN_DATA_DIR");
  std::string dir =
      data ? std::string(*data ? data : ".") : env_or("HOME", ".") + std::string("/.selvarin");
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/logs").c_str(), 0700);
  return dir + "/logs/sidecar.log";
}

}  // namespace

int main() {
  std::string mode = env_or("FAKE_SIDECAR_MODE", "healthy");
  std::string record = env_or("FAKE_SIDECAR_RECORD", "");
  std::string token = env_or("SELVARIN_AUTH_TOKEN", "");
  int port = std::atoi(env_or("SELVARIN_PORT", "8765").c_str());
  if (!record.empty()) {
    std::ofstream out(record + "/env.txt");
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("SELVARIN_", 0) == 0 || entry.rfind("OPENAI_", 0) == 0) out << entry << "\n";
    }
    out << "PID=" << ::getpid() << "\n";
  }
  if (!record.empty()) {
    signals_file = record + "/signals.txt";
    std::signal(SIGTERM, &on_sigterm);
  }
  if (mode == "exit") return 3;
  if (env_or("FAKE_SIDECAR_WATCH_PARENT", "") == "1") {
    std::thread([parent = ::getppid()] {
      while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::_Exit(0);
    }).detach();
  }
  if (mode == "fail_start") {
    std::ofstream(log_file(), std::ios::app)
        << R"({"event": "sidecar_started", "level": "info"})"
        << "\n"
        << "Application startup failed. Exiting.\n/data/selvarin.db: file is not a database\n";
    return 1;
  }
  if (mode == "wrong_token" || mode == "stubborn_wrong_token") token = "another-token";
  auto ready_at = std::chrono::steady_clock::now();
  if (mode.rfind("delay:", 0) == 0)
    ready_at += std::chrono::milliseconds(std::atoi(mode.c_str() + 6));

  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server, 64) != 0) {
    std::perror("fake sidecar: bind");
    return 1;
  }
  std::vector<int> held;  // listen_only keeps every connection open, unanswered
  for (;;) {
    int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (mode == "listen_only") {
      held.push_back(fd);
      continue;
    }
    std::string head;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (head.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 2000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    head = head.substr(0, head.find("\r\n\r\n") + 2);
    if (!record.empty()) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      std::ofstream(record + "/requests.txt", std::ios::app)
          << head << "T=" << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()
          << "\n--\n";
    }
    std::string origin = header(head, "origin");
    std::string cors;
    if (!origin.empty()) {
      cors = "Access-Control-Allow-Origin: " + origin +
             "\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n";
    }
    std::string status = "200 OK", body;
    if (head.rfind("OPTIONS ", 0) == 0) {
      status = "204 No Content";
      cors +=
          "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
          "Access-Control-Allow-Headers: Content-Type, X-Selvarin-Token\r\n";
    } else {
      std::string given = header(head, "x-selvarin-token");
      if (!given.empty() && given != token) {
        status = "401 Unauthorized";
        body = R"({"detail": "Invalid or missing X-Selvarin-Token"})";
      } else if (mode == "never_ready" || std::chrono::steady_clock::now() < ready_at) {
        status = "503 Service Unavailable";
        body = R"({"ok": false})";
      } else {
        body = R"({"ok": true, "service": "fake-sidecar"})";
      }
    }
    send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" + cors +
                     "Content-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
    ::close(fd);
  }
}
