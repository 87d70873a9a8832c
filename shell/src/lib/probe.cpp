/*
 * Opens short-lived IPv4 loopback connections to tell whether anything listens on a port, and
 * whether the engine there answers its health route with our token. Both probes connect through
 * connect_loopback, which bounds the connect with poll. The health probe then sends one HTTP/1.1
 * request and judges the whole answer with health_answer_ok.
 */
#include "shell/src/lib/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace selvarin::shell {
namespace {

// A connected socket, or -1 when the connection fails or takes longer than
// `timeout_ms`.
int connect_loopback(std::uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // A loopback connect may finish at once with rc 0. A refusal leaves rc at -1 with another errno
  // and reaches the close below. A poll retried after EINTR starts the full timeout again.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      rc = 0;
    else
      rc = -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  // The socket is blocking again, so send and recv in the health probe wait up to their socket
  // timeouts instead of failing with EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool health_answer_ok(const std::string& text) {
  // These are substring searches anywhere in the text. An answer with "HTTP/1.1 401" fails even if
  // its body has "ok":true.
  return text.find("HTTP/1.1 200") != std::string::npos &&
         (text.find("\"ok\": true") != std::string::npos ||
          text.find("\"ok\":true") != std::string::npos);
}

bool probe_sidecar_health(std::uint16_t port, const std::string& token) {
  int fd = connect_loopback(port, 400);
  if (fd < 0) return false;
  timeval tv{0, 800 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Connection: close makes the engine end the stream after its answer, so recv returns 0 without
  // waiting out the 800 ms timeout.
  std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nX-Selvarin-Token: " + token + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed, failed or timed out: keep what arrived
    answer.append(buf, static_cast<std::size_t>(n));
    // A probe never needs more; a peer that streams forever is not healthy.
    if (answer.size() > (1u << 20)) break;
  }
  ::close(fd);
  return health_answer_ok(answer);
}

// A refused connect, or one slower than 200 ms, counts as a free port.
bool is_port_in_use(std::uint16_t port) {
  int fd = connect_loopback(port, 200);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace selvarin::shell
