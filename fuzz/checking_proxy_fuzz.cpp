// What the headless browser sends the checking proxy on one connection, as any
// bytes: the request head (CONNECT or a plain request in absolute form), its
// target and fields, and what follows them.
//
// The target runs in a network namespace of its own where it can (as root):
// nothing listens there but its own upstream, so the proxy may connect where an
// input names. There the name "upstream.test" answers 127.0.0.1 and every other
// host is refused; a plain request reaches the upstream with a request line of
// a method, a target that starts with "/" and HTTP/1.1. Without a namespace
// every host is refused, and only the refusals are exercised.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/browser/checking_proxy.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using selvarin::browser::CheckingProxy;

constexpr std::uint16_t kUpstreamPort = 8080;

// A network namespace with only loopback, up; false when not permitted.
bool isolate_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) std::abort();
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) std::abort();
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) std::abort();
  ::close(s);
  return true;
}

struct World {
  bool isolated = isolate_network();
  asio::io_context io;
  std::unique_ptr<CheckingProxy> proxy;
  std::unique_ptr<tcp::acceptor> upstream;
  // The head of what each upstream connection received.
  std::vector<std::string> received;

  // A proxy of its own for each input, closed at its end, so that no
  // connection of one input reaches the upstream during the next.
  void open_proxy() {
    proxy = std::make_unique<CheckingProxy>(
        io.get_executor(),
        [this](const std::string& host) -> asio::awaitable<std::vector<asio::ip::address>> {
          if (!isolated || host != "upstream.test") throw std::runtime_error("refused");
          co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
        });
  }

  World() {
    if (!isolated) return;
    upstream = std::make_unique<tcp::acceptor>(
        io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), kUpstreamPort));
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await upstream->async_accept(asio::use_awaitable);
      asio::co_spawn(io, answer(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> answer(tcp::socket s) {
    std::string head;
    char chunk[4096];
    boost::system::error_code ec;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const std::size_t n = co_await s.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      head.append(chunk, n);
      if (ec) break;
    }
    received.push_back(head);
    static const std::string ok =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await asio::async_write(s, asio::buffer(ok), asio::redirect_error(asio::use_awaitable, ec));
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// METHOD SP "/"... SP "HTTP/1.1" CRLF
void check_request_line(std::string_view head) {
  const std::size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return;  // the proxy was cut off mid-write
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (sp == std::string_view::npos || sp == 0 || last == sp) std::abort();
  for (char c : line.substr(0, sp))
    if (!is_token_char(c)) std::abort();
  const std::string_view target = line.substr(sp + 1, last - sp - 1);
  if (!target.starts_with('/') || target.find(' ') != std::string_view::npos) std::abort();
  if (line.substr(last + 1) != "HTTP/1.1") std::abort();
}

// Writes the input, ends the sending side and reads until the proxy closes.
asio::awaitable<void> talk(tcp::socket& client, const std::string& input, bool& done) {
  boost::system::error_code ec;
  co_await asio::async_write(client, asio::buffer(input),
                             asio::redirect_error(asio::use_awaitable, ec));
  client.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  auto buf = asio::dynamic_buffer(answer);
  co_await asio::async_read(client, buf, asio::redirect_error(asio::use_awaitable, ec));
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  const std::string input(reinterpret_cast<const char*>(data), size);
  w.open_proxy();
  tcp::socket client(w.io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), w.proxy->port()));
  bool done = false;
  asio::co_spawn(w.io, talk(client, input, done), asio::detached);
  const auto cut_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  w.io.restart();
  // NOLINTNEXTLINE(bugprone-infinite-loop): talk, which run_one_for runs, sets it
  while (!done) {
    w.io.run_one_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() > cut_at) {
      boost::system::error_code ignored;
      client.close(ignored);
    }
  }
  // Loopback connects are in the upstream's queue once made: after the close
  // a moment's run hands the upstream everything this input sent it.
  w.proxy->close();
  for (int i = 0; i < 3; ++i) w.io.run_for(std::chrono::milliseconds(1));
  w.proxy.reset();
  if (!input.starts_with("CONNECT ")) {
    for (const std::string& head : w.received) check_request_line(head);
  }
  w.received.clear();
  return 0;
}
