// The outbound HTTP/1.1 client: plain HTTP and HTTPS with verified peers.
//
// One connection per request, unless `ClientOptions::keep_alive_idle` is set:
// then a connection whose answer was read to its end stays open for the next
// request to the same origin (scheme, host, port), and is closed after that
// long unused (a timer on the executor) or when the client goes. The most
// recently used one is taken first, so after a burst of concurrent requests
// the pool keeps what the requests since then have needed and the rest age
// out; `max_idle_per_origin` is only a ceiling. A kept connection the server closed meanwhile is
// noticed before use, or when the request meets its end before any byte of an answer, and the
// request is then sent once more on a new connection. Every failure to get an answer is a
// `ClientError` whose message names the host and what failed, never the query
// string, a header value or a key. An answer with any status, 4xx and 5xx
// included, is a `ClientResponse`, not a failure: callers decide what a status means.
//
// Cancellation: awaiting `request`, `open`, `next_line` or `read_all` in a
// coroutine that is cancelled (its cancellation slot, or `||` with a timer)
// closes the connection and rethrows `asio::error::operation_aborted` as a
// `boost::system::system_error`; it is never turned into a `ClientError`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace selvarin::http {

namespace asio = boost::asio;

// One header line as sent or received, in order; names keep their spelling.
struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderFields = std::vector<HeaderField>;

// The first field named `name` (ASCII case-insensitive), or nullopt.
std::optional<std::string> find_header(const HeaderFields& fields, std::string_view name);

struct ClientRequest {
  std::string method = "GET";
  // Absolute http:// or https:// URL.
  std::string url;
  // Sent in this order. Host, Connection ("close" without keep-alive) and Accept-Encoding
  // ("identity": bodies are never decompressed here) are added when absent.
  // On a redirect to another origin, Authorization, Proxy-Authorization, Cookie
  // and Host are dropped.
  HeaderFields headers;
  // Sent with a Content-Length computed here (also "0" for an empty POST, PUT or
  // PATCH); a caller's Content-Length or Transfer-Encoding is not sent.
  std::string body;
  // Unset: the client's default. `connect` covers name resolution, the TCP
  // connect and the TLS handshake; `read` is the longest silence while sending
  // or waiting for bytes of the answer; `total` bounds the whole exchange,
  // redirects and (for `open`) the streamed body included.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = true;
  int max_redirects = 5;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  HeaderFields headers;  // as received
  std::string body;
  std::string url;  // the final URL, after redirects

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

enum class ClientErrorKind {
  invalid_request,  // bad URL, unsupported scheme, CR/LF in a header
  connect,          // name resolution or TCP connect
  tls,              // handshake or peer verification
  timeout,          // connect, read or total time-out
  protocol,         // malformed answer, connection lost mid-answer
  too_large,        // body or line above `ClientOptions::max_body_bytes`
  redirect,         // too many redirects, https→http, bad Location
};

class ClientError : public std::runtime_error {
 public:
  ClientError(ClientErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  ClientErrorKind kind() const noexcept { return kind_; }

 private:
  ClientErrorKind kind_;
};

// An answer whose body is read as it arrives. Status and headers are known once
// `open` returns. Destroying or closing it mid-body closes the connection.
class StreamedResponse {
 public:
  StreamedResponse(StreamedResponse&&) noexcept;
  StreamedResponse& operator=(StreamedResponse&&) noexcept;
  ~StreamedResponse();

  int status() const;
  const std::string& reason() const;
  const HeaderFields& headers() const;
  std::optional<std::string> header(std::string_view name) const;
  const std::string& url() const;  // after redirects

  // The next body line without its end ("\n", "\r\n" or a lone "\r", as the
  // event-stream format allows), as soon as it is complete; a last line
  // without an ending is handed over too. nullopt once the body has
  // ended. A line longer than the body cap is a `too_large` failure.
  asio::awaitable<std::optional<std::string>> next_line();
  // The rest of the body (what `next_line` has not handed over), up to the cap.
  asio::awaitable<std::string> read_all();
  // The rest of the body as received, at most `limit` bytes (and at most the
  // cap): a longer body is cut there, not refused, and what follows is left
  // unread; `close` drops it.
  asio::awaitable<std::string> read_at_most(std::size_t limit);
  // Drops the rest of the body as it arrives, for `limit` at most (and not
  // past the request's total time-out): true when the body ended in time, and
  // the connection is then kept like any read to the end; false when it did
  // not end or broke off, and the connection is closed. What the caller had
  // already read stands either way.
  asio::awaitable<bool> discard_rest(std::chrono::milliseconds limit);
  // Closes the connection now and drops what was received but not read; later
  // reads return the end of the body.
  void close() noexcept;

  struct Impl;
  explicit StreamedResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Where a new connection for `host` goes: the addresses to try, in order.
// `host` is the URL's host as the client connects for it (no brackets), a
// name or an address literal.
using ConnectAddresses =
    std::function<asio::awaitable<std::vector<asio::ip::address>>(const std::string& host)>;

struct ClientOptions {
  // Trusted in addition to the system CA store (tests use a throw-away CA).
  std::string extra_ca_pem;
  std::string extra_ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::optional<std::chrono::milliseconds> total_timeout;
  // Largest body `request`/`read_all` accept, and longest line of `next_line`,
  // so a hostile server cannot exhaust memory.
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  // Keep connections for reuse, closing each after this long unused; unset:
  // one connection per request.
  std::optional<std::chrono::milliseconds> keep_alive_idle;
  // Kept connections per origin at most (the oldest goes first): well above
  // the concurrent requests one engine makes to a host, so a burst of them
  // finds its connections again instead of a handshake each.
  std::size_t max_idle_per_origin = 64;
  // Unset: names are resolved by the system, address literals used as written.
  // Set: asked before every new connection, each redirect hop's included, and
  // the connection goes to exactly the addresses it answers, so what a caller
  // checked is what is reached; the Host header, SNI and the certificate check
  // still use the URL's host. What it throws reaches the caller of `request`
  // or `open` unchanged; an empty answer is a `connect` failure. The connect
  // time-out covers it.
  ConnectAddresses connect_addresses;
};

class Client {
 public:
  // Throws `ClientError` (tls) when an extra CA cannot be loaded.
  explicit Client(asio::any_io_executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole answer, body included.
  asio::awaitable<ClientResponse> request(ClientRequest req);
  // The answer's head, with the body left to read from the stream.
  asio::awaitable<StreamedResponse> open(ClientRequest req);

  // Connections opened so far, and those kept open for reuse now.
  std::size_t connections_opened() const;
  std::size_t idle_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace selvarin::http
