// The headless browser's only way out: a forward proxy on a loopback port that
// connects to nothing but the addresses its caller answered for each host.
//
// Chromium resolves names itself, so a check made before a request says
// nothing about where the browser then connects: a name can answer a public
// address to the check and a local one to the browser (DNS rebinding). Started
// with `--proxy-server` pointing here and nothing bypassed (loopback included),
// the browser resolves nothing: it names the host, and the proxy asks
// `addresses` once and connects to exactly what that answered.
//
// It takes CONNECT host:port (tunnels: HTTPS, WebSockets) and plain requests in
// absolute form (GET http://host:port/path); anything else is refused. When
// `addresses` throws, the request is refused: a CONNECT is answered 403, a
// plain request is closed unanswered (an answer would be shown as the page).
// Plain requests go upstream with "Connection: close", one per connection.
// Everything runs on the caller's executor; closing (or destroying) the proxy
// ends every connection it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace selvarin::browser {

namespace asio = boost::asio;

class CheckingProxy {
 public:
  // The addresses a connection for `host` (a name or an address literal, no
  // brackets) may go to; throwing refuses the request.
  using Addresses =
      std::function<asio::awaitable<std::vector<asio::ip::address>>(const std::string& host)>;

  // Listens on 127.0.0.1, on a port of the system's choosing.
  CheckingProxy(asio::any_io_executor executor, Addresses addresses);
  ~CheckingProxy();
  CheckingProxy(const CheckingProxy&) = delete;
  CheckingProxy& operator=(const CheckingProxy&) = delete;

  std::uint16_t port() const;
  // The value for Chromium's --proxy-server.
  std::string proxy_server() const;
  // Hosts of the requests refused so far, in order.
  const std::vector<std::string>& refused() const;
  // Stops listening and ends every connection. Safe to call more than once.
  void close() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace selvarin::browser
