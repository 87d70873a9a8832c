/*
 * Runs a loopback forward proxy whose every upstream connection goes through the caller's address
 * hook. The constructor binds the acceptor and spawns accept_loop on the shared State. Each
 * accepted socket gets a detached coroutine that races serve against the never-firing closing
 * timer, so cancelling that timer in close() ends them all. serve reads one request head, then
 * either tunnels a CONNECT or rewrites an absolute-form http request into origin form, and hands
 * both sockets to relay. Refusals are appended to State::refused, and every coroutine holds its
 * own shared_ptr to State, so the State outlives the CheckingProxy object until the last one
 * finishes.
 */
#include "platform/browser/checking_proxy.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <list>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/client.hpp"
#include "platform/http/client_url.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::browser {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using text::iequals;

// Awaited operations complete with (error_code, result...) tuples instead of throwing, so each
// failure is checked inline where it happens.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A request head longer than 64 KiB fails async_read_header, and the connection then ends
// unanswered.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// Built only by connect_destination, which guarantees a non-empty host and a port in 1..65535.
struct Destination {
  std::string host;  // no brackets
  std::uint16_t port = 0;
};

// "host:port" of a CONNECT, the host a name, an IPv4 address or [IPv6].
std::optional<Destination> connect_destination(std::string_view target) {
  std::string_view host;
  std::string_view port;
  // In bracketed form a ':' must follow ']' directly; "[::1]:443" gives host "::1" and port "443",
  // while "[::1]" or "[::1]x443" is refused.
  if (target.starts_with('[')) {
    const std::size_t close = target.find(']');
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':')
      return std::nullopt;
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    // The last colon splits host from port, so "example.test:8080" gives "example.test" and
    // "8080"; a target with no colon, such as "allowed.test", is refused.
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  // With at most five digits the value stays below 100000, so the accumulation below cannot
  // overflow before the range check.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Port 0 and values such as 70000 that pass the digit check are refused here.
  if (value == 0 || value > 65535) return std::nullopt;
  // Control bytes, space, DEL, non-ASCII bytes, '/' and '@' are refused, so only a bare host
  // string reaches the hook.
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '/' || c == '@') return std::nullopt;
  }
  return Destination{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace

// Shared by the accept loop and every connection coroutine, each of which holds a shared_ptr to
// it.
struct CheckingProxy::State : std::enable_shared_from_this<CheckingProxy::State> {
  State(asio::any_io_executor ex, Addresses a)
      : executor(ex), acceptor(ex), closing(ex), addresses(std::move(a)) {
    // Expiring at time_point::max keeps every async_wait on it pending until close() cancels it.
    closing.expires_at(std::chrono::steady_clock::time_point::max());
  }

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  // Never fires; cancelled on close, which ends every connection's race.
  asio::steady_timer closing;
  Addresses addresses;
  // Hosts, or raw targets when no host could be parsed, in the order the refusals happened.
  std::vector<std::string> refused;
  bool closed = false;

  // The closed flag makes repeated calls do nothing; closing the acceptor fails accept_loop's
  // pending accept, and cancelling the timer completes every connection's wait, which cancels its
  // serve.
  void close() noexcept {
    if (closed) return;
    closed = true;
    error_code ignored;
    acceptor.close(ignored);
    closing.cancel();
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      // Checking closed as well drops a socket accepted just before close() without serving it.
      if (ec || closed) co_return;
      using namespace asio::experimental::awaitable_operators;
      // Self and the socket are passed as arguments so they live in the new coroutine's frame; the
      // || operator cancels whichever side has not finished when the other completes.
      asio::co_spawn(
          executor,
          [](std::shared_ptr<State> st, tcp::socket s) -> asio::awaitable<void> {
            co_await (st->serve(s) || st->closing.async_wait(tuple_awaitable));
          }(self, std::move(socket)),
          asio::detached);
    }
  }

  // The checked addresses of `host`, or nullopt (and the host noted) when the
  // caller refuses it.
  asio::awaitable<std::optional<std::vector<asio::ip::address>>> ask(const std::string& host) {
    std::optional<std::vector<asio::ip::address>> out;
    std::exception_ptr failure;
    try {
      out = co_await addresses(host);
    } catch (...) {
      failure = std::current_exception();
    }
    // A throwing hook and an empty address list both count as refusals and note the host; a
    // successful answer is never nullopt.
    if (failure || !out || out->empty()) {
      refused.push_back(host);
      co_return std::nullopt;
    }
    co_return out;
  }

  // `host` must outlive the call: g++ 12 mishandles argument temporaries of a
  // coroutine call inside co_await, so callers pass named objects.
  asio::awaitable<std::optional<tcp::socket>> open_upstream(const std::string& host,
                                                            std::uint16_t port) {
    auto addresses_for = co_await ask(host);
    if (!addresses_for) co_return std::nullopt;
    // Each checked address becomes an endpoint with the requested port; async_connect tries them
    // in order and keeps the first that connects.
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : *addresses_for) endpoints.emplace_back(a, port);
    tcp::socket upstream(executor);
    auto [ec, endpoint] = co_await asio::async_connect(upstream, endpoints, tuple_awaitable);
    (void)endpoint;
    if (ec) co_return std::nullopt;
    error_code ignored;
    // Failure to set TCP_NODELAY is ignored; the connection works without it.
    upstream.set_option(tcp::no_delay(true), ignored);
    co_return std::optional<tcp::socket>(std::move(upstream));
  }

  // Bytes read together with an error such as end of file are still written before returning; a
  // failed write stops at once.
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16 * 1024> chunk;
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(chunk), tuple_awaitable);
      if (n > 0) {
        auto [wec, written] =
            co_await asio::async_write(to, asio::buffer(chunk.data(), n), tuple_awaitable);
        (void)written;
        if (wec) co_return;
      }
      if (rec) co_return;
    }
  }

  // Both ways until either side stops; then both are closed.
  static asio::awaitable<void> relay(tcp::socket& client, tcp::socket& upstream) {
    using namespace asio::experimental::awaitable_operators;
    // The first pump to return makes the || operator cancel the other, so one closed or failed
    // side ends the whole relay.
    co_await (pump(client, upstream) || pump(upstream, client));
  }

  // `client` lives in the caller's frame (see open_upstream on temporaries).
  asio::awaitable<void> serve(tcp::socket& client) {
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    // Bytes the client sent past the head may already sit in buffer after async_read_header; they
    // are forwarded upstream before relaying.
    parser.eager(false);
    auto [ec, n] = co_await bhttp::async_read_header(client, buffer, parser, tuple_awaitable);
    (void)n;
    // A read error, an oversized head or bytes that are not HTTP end the connection with no
    // answer.
    if (ec) co_return;
    const auto& head = parser.get();
    const std::string target(head.target());

    if (head.method() == bhttp::verb::connect) {
      const auto to = connect_destination(target);
      std::optional<tcp::socket> upstream;
      if (to) upstream = co_await open_upstream(to->host, to->port);
      if (!upstream) {
        // A hook refusal was already noted by ask, so only an unparsable target is noted here; a
        // failed connect to a checked address gets the 403 without being noted.
        if (!to) refused.push_back(target);
        static const std::string no =
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // The write's result is ignored because the connection ends either way.
        co_await asio::async_write(client, asio::buffer(no), tuple_awaitable);
        co_return;
      }
      static const std::string yes = "HTTP/1.1 200 Connection established\r\n\r\n";
      auto [wec, written] = co_await asio::async_write(client, asio::buffer(yes), tuple_awaitable);
      (void)written;
      if (wec) co_return;
      // Anything read past the CONNECT head belongs to the tunnel and would be lost if not sent
      // before relay starts.
      if (buffer.size() > 0) {
        auto [bec, sent] = co_await asio::async_write(*upstream, buffer.data(), tuple_awaitable);
        (void)sent;
        if (bec) co_return;
      }
      co_await relay(client, *upstream);
      co_return;
    }

    // A plain request names its whole URL; only http goes this way.
    std::optional<http::ClientTarget> url;
    try {
      // A ClientError leaves url empty, which is then refused like an https target.
      url = http::parse_client_target(target);
    } catch (const http::ClientError&) {
    }
    if (!url || url->tls) {
      // The parsed host is noted when there is one, otherwise the raw target.
      refused.push_back(url ? url->host : target);
      co_return;
    }
    std::optional<tcp::socket> upstream = co_await open_upstream(url->host, url->port);
    // A failed connect ends the connection unanswered, the same as a refusal for a plain request.
    if (!upstream) co_return;

    std::string out = std::string(head.method_string()) + " " + url->target + " HTTP/1.1\r\n";
    bool has_host = false;
    // Connection, Proxy-Connection, Keep-Alive and Proxy-Authorization are dropped; every other
    // field is copied in order with its value unchanged.
    for (const auto& field : head) {
      const std::string_view name = field.name_string();
      if (iequals(name, "Connection") || iequals(name, "Proxy-Connection") ||
          iequals(name, "Keep-Alive") || iequals(name, "Proxy-Authorization")) {
        continue;
      }
      has_host = has_host || iequals(name, "Host");
      out.append(name).append(": ").append(field.value()).append("\r\n");
    }
    // The URL's authority supplies Host only when the client sent none.
    if (!has_host) out += "Host: " + url->authority + "\r\n";
    // Forcing Connection: close lets the upstream end after one response, which ends the relay.
    out += "Connection: close\r\n\r\n";
    auto [wec, written] = co_await asio::async_write(*upstream, asio::buffer(out), tuple_awaitable);
    (void)written;
    if (wec) co_return;
    if (buffer.size() > 0) {
      auto [bec, sent] = co_await asio::async_write(*upstream, buffer.data(), tuple_awaitable);
      (void)sent;
      if (bec) co_return;
    }
    co_await relay(client, *upstream);
  }
};

// Port 0 lets the system pick a free port; open, bind and listen throw on failure before any
// coroutine is spawned.
CheckingProxy::CheckingProxy(asio::any_io_executor executor, Addresses addresses)
    : state_(std::make_shared<State>(executor, std::move(addresses))) {
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(at.protocol());
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  asio::co_spawn(executor, state_->accept_loop(), asio::detached);
}

// Spawned coroutines keep State alive through their own shared_ptrs and finish once close() has
// cancelled their waits.
CheckingProxy::~CheckingProxy() {
  state_->close();
}

std::uint16_t CheckingProxy::port() const {
  error_code ec;
  // After close() the acceptor is closed, local_endpoint fails, and port() returns 0.
  const auto at = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : at.port();
}

std::string CheckingProxy::proxy_server() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

// The reference points into State and is valid while this proxy holds it.
const std::vector<std::string>& CheckingProxy::refused() const {
  return state_->refused;
}

void CheckingProxy::close() noexcept {
  state_->close();
}

}  // namespace selvarin::browser
