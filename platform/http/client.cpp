#include "platform/http/client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <list>
#include <tuple>
#include <utility>

#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/async/off_loop.hpp"
#include "platform/http/client_url.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

using text::iequals;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A CR or LF in a value would let text from outside (a URL, a model's argument)
// add header lines of its own.
bool is_field_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void erase_headers(HeaderFields& fields, std::initializer_list<std::string_view> names) {
  std::erase_if(fields, [&](const HeaderField& f) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return iequals(f.name, n); });
  });
}

bool same_origin(const ClientTarget& a, const ClientTarget& b) {
  return a.tls == b.tls && a.port == b.port && iequals(a.host, b.host);
}

struct Timeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::optional<SteadyClock::time_point> deadline;  // the total time-out
};

std::string ms_text(std::chrono::milliseconds d) {
  return std::to_string(d.count()) + " ms";
}

// The connection of one request, plain or TLS.
struct Conn {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> secure;

  beast::tcp_stream& tcp() { return secure ? secure->next_layer() : *plain; }
  bool open() const { return plain || secure; }
  // Still fit to carry a request: the peer has not closed it, and on plain
  // HTTP has sent nothing unasked. TLS records may trail an answer (session
  // tickets); a close alert among them shows when the next request is sent,
  // and the request then goes out on a new connection.
  bool idle_and_alive() {
    if (!open() || !tcp().socket().is_open()) return false;
    char byte = 0;
    const auto n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return secure != nullptr;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  void close() noexcept {
    if (!plain && !secure) return;
    error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }
};

// Runs `op(stream)` on whichever stream the connection has; `op` returns an
// awaitable of the same type for both.
template <class Op>
auto on_stream(Conn& conn, Op op) -> decltype(op(*conn.plain)) {
  if (conn.secure) co_return co_await op(*conn.secure);
  co_return co_await op(*conn.plain);
}

bool is_cancellation(const error_code& ec) {
  return ec == asio::error::operation_aborted;
}

// A kept connection that the server had closed before our request reached it.
struct StaleConnection {};

bool is_stale(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated;
}

std::string origin_key(const ClientTarget& t) {
  std::string key = t.tls ? "https://" : "http://";
  key += text::ascii_lower(t.host);
  return key + ":" + std::to_string(t.port);
}

[[noreturn]] void throw_cancelled(const error_code& ec) {
  throw boost::system::system_error(ec);
}

}  // namespace

std::optional<std::string> find_header(const HeaderFields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

namespace {

// Verifying peers against the system store, with no old protocol versions.
ssl::context make_tls_context() {
  ssl::context tls(ssl::context::tls_client);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls.set_verify_mode(ssl::verify_peer);
  error_code ec;
  tls.set_default_verify_paths(ec);
  // A machine without a system store still works with an extra CA; without
  // either every handshake fails verification, which is the safe outcome.
  return tls;
}

// Whether system_trust_context has made the shared context.
std::atomic<bool> system_trust_built{false};

// Loading the system store parses every certificate in it, tens of
// milliseconds; clients that trust nothing more (one or two per chat turn)
// share one context, made on first use and never changed after. It is kept
// to the end of the process, past every client.
std::shared_ptr<ssl::context> system_trust_context() {
  static const auto* shared =
      new std::shared_ptr<ssl::context>(std::make_shared<ssl::context>(make_tls_context()));
  system_trust_built.store(true, std::memory_order_release);
  return *shared;
}

// The shared context for the first https connection that needs it: made on a
// thread of the off-loop pool, so that the loop serves others meanwhile, and
// never for a client that only speaks plain http.
asio::awaitable<std::shared_ptr<ssl::context>> system_trust() {
  if (system_trust_built.load(std::memory_order_acquire)) co_return system_trust_context();
  auto make = [] { return system_trust_context(); };
  std::optional<std::shared_ptr<ssl::context>> made = co_await async::off_loop(std::move(make));
  co_return std::move(*made);
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  asio::any_io_executor executor;
  ClientOptions options;
  std::shared_ptr<ssl::context> tls;  // the shared one is taken at the first https connection

  struct Idle {
    std::uint64_t id;
    std::string origin;
    Conn conn;
    std::unique_ptr<asio::steady_timer> timer;
  };
  std::list<Idle> idle;  // newest last
  std::uint64_t next_idle_id = 0;
  std::size_t opened = 0;
  bool shut = false;

  // A kept connection to `origin`, newest first; dead ones are closed on the way.
  std::optional<Conn> take(const std::string& origin) {
    for (auto it = idle.rbegin(); it != idle.rend();) {
      if (it->origin != origin) {
        ++it;
        continue;
      }
      Conn conn = std::move(it->conn);
      it = std::make_reverse_iterator(idle.erase(std::next(it).base()));
      if (conn.idle_and_alive()) return conn;
      conn.close();
    }
    return std::nullopt;
  }

  void give_back(const std::string& origin, Conn conn) {
    if (shut || !options.keep_alive_idle || !conn.idle_and_alive()) {
      conn.close();
      return;
    }
    std::size_t same = 0;
    for (const Idle& i : idle) same += i.origin == origin ? 1 : 0;
    if (same >= options.max_idle_per_origin) {
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (it->origin != origin) continue;
        it->conn.close();
        idle.erase(it);
        break;
      }
    }
    const std::uint64_t id = ++next_idle_id;
    auto timer = std::make_unique<asio::steady_timer>(executor, *options.keep_alive_idle);
    timer->async_wait([weak = weak_from_this(), id](const error_code& ec) {
      if (ec) return;
      const auto self = weak.lock();
      if (!self) return;
      for (auto it = self->idle.begin(); it != self->idle.end(); ++it) {
        if (it->id != id) continue;
        it->conn.close();
        self->idle.erase(it);
        return;
      }
    });
    idle.push_back(Idle{id, origin, std::move(conn), std::move(timer)});
  }

  // The parsed form of the URL asked last: a client mostly asks one endpoint
  // over and over (every model call of a chat turn), and parsing a URL costs
  // more than copying what it parsed to.
  ClientTarget target_of(const std::string& url) {
    if (!last_target || url != last_url) {
      last_target = parse_client_target(url);
      last_url = url;
    }
    return *last_target;
  }
  std::string last_url;
  std::optional<ClientTarget> last_target;

  void shut_down() {
    shut = true;
    for (Idle& i : idle) i.conn.close();
    idle.clear();
  }

  Impl(asio::any_io_executor ex, ClientOptions opts)
      : executor(std::move(ex)), options(std::move(opts)) {
    if (options.extra_ca_pem.empty() && options.extra_ca_file.empty()) return;
    // A client that trusts more gets its own context, so that nothing it adds
    // reaches the shared one.
    tls = std::make_shared<ssl::context>(make_tls_context());
    error_code ec;
    if (!options.extra_ca_pem.empty()) {
      tls->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
      if (ec)
        throw ClientError(ClientErrorKind::tls,
                          "cannot load the extra CA certificate: " + ec.message());
    }
    if (!options.extra_ca_file.empty()) {
      tls->load_verify_file(options.extra_ca_file, ec);
      if (ec)
        throw ClientError(ClientErrorKind::tls, "cannot load the extra CA file: " + ec.message());
    }
  }
};

struct StreamedResponse::Impl {
  static constexpr std::size_t read_room = 64 * 1024;

  std::shared_ptr<Client::Impl> client;  // keeps the TLS context alive
  ClientTarget target;
  Timeouts timeouts;
  Conn conn;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;

  int status = 0;
  std::string reason;
  HeaderFields headers;
  std::string url;

  // Body bytes received and not yet handed over are pending[head, filled);
  // `scanned` is how far a line end has already been looked for. The space past
  // `filled` is kept for the next read, so a stream of small chunks neither
  // reallocates nor clears memory per chunk.
  std::string pending;
  std::size_t head = 0;
  std::size_t filled = 0;
  std::size_t scanned = 0;
  bool done = false;
  bool closed = false;
  std::string origin;
  // Came from the pool and no byte of an answer has arrived on it yet.
  bool reused = false;
  // A lone CR ended the last line handed over; an LF right after it belongs to it.
  bool skip_lf = false;

  ~Impl() { conn.close(); }

  std::size_t cap() const { return client->options.max_body_bytes; }

  void arm(std::chrono::milliseconds d) {
    auto when = SteadyClock::now() + d;
    if (timeouts.deadline && *timeouts.deadline < when) when = *timeouts.deadline;
    conn.tcp().expires_at(when);
  }

  // The answer is over (or given up): the connection goes back to the pool
  // when its answer was read to the end and both sides keep it, else it closes.
  void finish() {
    done = true;
    const bool keep = !closed && conn.open() && parser && parser->is_done() &&
                      parser->get().keep_alive() && buffer.size() == 0 &&
                      client->options.keep_alive_idle.has_value();
    if (keep) {
      client->give_back(origin, std::move(conn));
      conn = Conn{};
    } else {
      conn.close();
    }
  }

  [[noreturn]] void fail(ClientErrorKind kind, const std::string& message) {
    finish();
    throw ClientError(kind, message);
  }

  [[noreturn]] void fail_timeout(std::string_view phase, std::chrono::milliseconds limit) {
    if (timeouts.deadline && SteadyClock::now() >= *timeouts.deadline) {
      fail(ClientErrorKind::timeout,
           "request to " + target.authority + " timed out (total time-out)");
    }
    fail(ClientErrorKind::timeout, "request to " + target.authority + " timed out (" +
                                       std::string(phase) + ", " + ms_text(limit) + ")");
  }

  // Failures while talking to the server; cancellation passes through untouched.
  [[noreturn]] void fail_io(const error_code& ec, std::string_view what,
                            std::chrono::milliseconds limit) {
    if (is_cancellation(ec)) {
      finish();
      throw_cancelled(ec);
    }
    if (reused && is_stale(ec)) {
      conn.close();
      throw StaleConnection{};
    }
    if (ec == beast::error::timeout) fail_timeout("read", limit);
    if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
      fail(ClientErrorKind::too_large, "answer from " + target.authority + " is too large");
    }
    if (ec == ssl::error::stream_truncated) {
      fail(ClientErrorKind::protocol,
           "connection to " + target.authority + " ended without a TLS close");
    }
    if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
        ec == bhttp::error::end_of_stream) {
      fail(ClientErrorKind::protocol,
           "connection to " + target.authority + " closed before the answer was complete");
    }
    fail(ClientErrorKind::protocol,
         std::string(what) + " " + target.authority + " failed: " + ec.message());
  }

  asio::awaitable<void> connect() {
    const std::chrono::milliseconds limit = timeouts.connect;
    auto deadline = SteadyClock::now() + limit;
    if (timeouts.deadline && *timeouts.deadline < deadline) deadline = *timeouts.deadline;

    auto& ex = client->executor;
    ++client->opened;
    if (target.tls) {
      if (!client->tls) client->tls = co_await system_trust();
      conn.secure =
          std::make_unique<ssl::stream<beast::tcp_stream>>(beast::tcp_stream(ex), *client->tls);
    } else {
      conn.plain = std::make_unique<beast::tcp_stream>(ex);
    }
    beast::tcp_stream& tcp = conn.tcp();

    error_code addr_ec;
    const auto address = asio::ip::make_address(target.host, addr_ec);
    const bool is_address = !addr_ec;
    if (client->options.connect_addresses) {
      const std::vector<asio::ip::address> addresses = co_await hooked_addresses(deadline, limit);
      if (addresses.empty())
        fail(ClientErrorKind::connect, "no address to connect to for " + target.host);
      std::vector<tcp::endpoint> endpoints;
      for (const auto& a : addresses) endpoints.emplace_back(a, target.port);
      tcp.expires_at(deadline);
      auto [ec, endpoint] = co_await tcp.async_connect(endpoints, tuple_awaitable);
      (void)endpoint;
      if (ec) fail_connect(ec, limit);
    } else if (is_address) {
      // A literal address needs no resolver round trip.
      tcp.expires_at(deadline);
      auto [ec] = co_await tcp.async_connect(tcp::endpoint(address, target.port), tuple_awaitable);
      if (ec) fail_connect(ec, limit);
    } else {
      tcp::resolver resolver(ex);
      asio::steady_timer timer(ex, deadline);
      using namespace asio::experimental::awaitable_operators;
      auto outcome = co_await (
          resolver.async_resolve(target.host, std::to_string(target.port), tuple_awaitable) ||
          timer.async_wait(tuple_awaitable));
      if (outcome.index() == 1) {
        auto [ec] = std::get<1>(outcome);
        if (is_cancellation(ec)) {
          finish();
          throw_cancelled(ec);
        }
        fail_timeout("connect", limit);
      }
      auto [ec, endpoints] = std::get<0>(outcome);
      if (ec) {
        if (is_cancellation(ec)) {
          finish();
          throw_cancelled(ec);
        }
        fail(ClientErrorKind::connect, "cannot resolve " + target.host + ": " + ec.message());
      }
      tcp.expires_at(deadline);
      auto [cec, endpoint] = co_await tcp.async_connect(endpoints, tuple_awaitable);
      (void)endpoint;
      if (cec) fail_connect(cec, limit);
    }
    error_code ignored;
    tcp.socket().set_option(tcp::no_delay(true), ignored);

    if (target.tls) {
      SSL* native = conn.secure->native_handle();
      if (is_address) {
        // An address is checked against the certificate's IP entries; SNI
        // carries names only.
        X509_VERIFY_PARAM* param = SSL_get0_param(native);
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
      } else {
        SSL_set_tlsext_host_name(native, target.host.c_str());
        SSL_set1_host(native, target.host.c_str());
      }
      tcp.expires_at(deadline);
      auto [ec] = co_await conn.secure->async_handshake(ssl::stream_base::client, tuple_awaitable);
      if (ec) {
        if (is_cancellation(ec)) {
          finish();
          throw_cancelled(ec);
        }
        if (ec == beast::error::timeout) fail_timeout("connect", limit);
        const long verify = SSL_get_verify_result(native);
        if (verify != X509_V_OK) {
          const std::string reason = X509_verify_cert_error_string(verify);
          log::plain_log(log::Level::warning,
                         "TLS peer " + target.authority + " failed verification: " + reason);
          fail(ClientErrorKind::tls,
               "TLS handshake with " + target.authority + " failed: " + reason);
        }
        fail(ClientErrorKind::tls,
             "TLS handshake with " + target.authority + " failed: " + ec.message());
      }
    }
  }

  // The caller's answer, or its failure, taken as a value: `||` waits for the
  // first success, so a failure would otherwise wait for the timer.
  struct HookAnswer {
    std::vector<asio::ip::address> addresses;
    std::exception_ptr failure;
  };
  static asio::awaitable<HookAnswer> ask(const ConnectAddresses& hook, const std::string& host) {
    HookAnswer out;
    try {
      out.addresses = co_await hook(host);
    } catch (...) {
      out.failure = std::current_exception();
    }
    co_return out;
  }

  asio::awaitable<std::vector<asio::ip::address>> hooked_addresses(
      SteadyClock::time_point deadline, std::chrono::milliseconds limit) {
    asio::steady_timer timer(client->executor, deadline);
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (ask(client->options.connect_addresses, target.host) ||
                             timer.async_wait(tuple_awaitable));
    if (outcome.index() == 1) {
      auto [ec] = std::get<1>(outcome);
      if (is_cancellation(ec)) {
        finish();
        throw_cancelled(ec);
      }
      fail_timeout("connect", limit);
    }
    HookAnswer answer = std::move(std::get<0>(outcome));
    if (answer.failure) {
      finish();
      std::rethrow_exception(answer.failure);
    }
    co_return std::move(answer.addresses);
  }

  [[noreturn]] void fail_connect(const error_code& ec, std::chrono::milliseconds limit) {
    if (is_cancellation(ec)) {
      finish();
      throw_cancelled(ec);
    }
    if (ec == beast::error::timeout) fail_timeout("connect", limit);
    fail(ClientErrorKind::connect, "cannot connect to " + target.authority + ": " + ec.message());
  }

  asio::awaitable<void> send(const std::string& method, const HeaderFields& fields,
                             const std::string& body) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target.target);
    req.version(11);
    bool has_host = false;
    bool has_connection = false;
    bool has_accept_encoding = false;
    for (const auto& f : fields) {
      if (iequals(f.name, "Host")) has_host = true;
      if (iequals(f.name, "Connection")) has_connection = true;
      if (iequals(f.name, "Accept-Encoding")) has_accept_encoding = true;
    }
    if (!has_host) req.insert(bhttp::field::host, target.authority);
    for (const auto& f : fields) {
      if (iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding")) continue;
      req.insert(f.name, f.value);
    }
    // Without a pool, one connection per request: saying so lets the server
    // end it at once.
    if (!has_connection && !client->options.keep_alive_idle)
      req.insert(bhttp::field::connection, "close");
    // Without the header a server may pick any coding; bodies must arrive as is.
    if (!has_accept_encoding) req.insert(bhttp::field::accept_encoding, "identity");
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req.content_length(body.size());
      req.body() = body;
    }
    arm(timeouts.read);
    auto [ec, n] = co_await on_stream(
        conn, [&](auto& s) { return bhttp::async_write(s, req, tuple_awaitable); });
    (void)n;
    if (ec) fail_io(ec, "sending the request to", timeouts.read);
  }

  asio::awaitable<void> read_head(bool head_request) {
    // Beast reads as much as the buffer has room for, 512 bytes when it is
    // empty; an answer of tens of kilobytes would take a read and a trip
    // through the scheduler per half kilobyte.
    buffer.reserve(read_room);
    for (;;) {
      parser.emplace();
      parser->header_limit(64 * 1024);
      parser->body_limit(boost::none);  // our own cap applies as the body is read
      if (head_request) parser->skip(true);
      arm(timeouts.read);
      auto [ec, n] = co_await on_stream(conn, [&](auto& s) {
        return bhttp::async_read_header(s, buffer, *parser, tuple_awaitable);
      });
      (void)n;
      if (ec) fail_io(ec, "reading the answer from", timeouts.read);
      const int code = static_cast<int>(parser->get().result_int());
      // Interim answers (100 Continue, 103 Early Hints) precede the real one.
      if (code >= 100 && code < 200 && code != 101) continue;
      break;
    }
    reused = false;
    const auto& msg = parser->get();
    status = static_cast<int>(msg.result_int());
    reason = std::string(msg.reason());
    headers.clear();
    for (const auto& f : msg)
      headers.push_back({std::string(f.name_string()), std::string(f.value())});
    url = target.url;
    if (parser->is_done()) finish();
  }

  // Reads at least one more piece of the body into `pending`, or marks the end.
  asio::awaitable<void> fill(std::size_t chunk) {
    if (closed || done) {
      done = true;
      co_return;
    }
    if (head > 0) {
      std::memmove(pending.data(), pending.data() + head, filled - head);
      filled -= head;
      scanned -= head;
      head = 0;
    }
    if (pending.size() < filled + chunk) pending.resize(filled + chunk);
    auto& body = parser->get().body();
    body.data = pending.data() + filled;
    body.size = chunk;
    body.more = true;
    arm(timeouts.read);
    auto [ec, n] = co_await on_stream(
        conn, [&](auto& s) { return bhttp::async_read_some(s, buffer, *parser, tuple_awaitable); });
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    // Each read hands over one parsed piece (a chunk, say); parsing what is
    // already buffered right here spares a trip through the scheduler per
    // piece when many small chunks arrive together.
    while (!ec && body.size > 0 && buffer.size() > 0 && !parser->is_done()) {
      const std::size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
        ec = {};
        break;
      }
      if (used == 0) break;
    }
    filled += chunk - body.size;
    body.data = nullptr;
    if (ec) {
      if (closed) {
        done = true;
        co_return;
      }
      fail_io(ec, "reading the answer from", timeouts.read);
    }
    if (parser->is_done()) finish();
  }

  [[noreturn]] void fail_too_large() {
    fail(ClientErrorKind::too_large, "answer body from " + target.authority + " is larger than " +
                                         std::to_string(cap()) + " bytes");
  }
};

// ---------------------------------------------------------------- StreamedResponse

StreamedResponse::StreamedResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamedResponse::StreamedResponse(StreamedResponse&&) noexcept = default;
StreamedResponse& StreamedResponse::operator=(StreamedResponse&&) noexcept = default;
StreamedResponse::~StreamedResponse() = default;

int StreamedResponse::status() const {
  return impl_->status;
}
const std::string& StreamedResponse::reason() const {
  return impl_->reason;
}
const HeaderFields& StreamedResponse::headers() const {
  return impl_->headers;
}
std::optional<std::string> StreamedResponse::header(std::string_view name) const {
  return find_header(impl_->headers, name);
}
const std::string& StreamedResponse::url() const {
  return impl_->url;
}

void StreamedResponse::close() noexcept {
  if (!impl_) return;
  impl_->closed = true;
  impl_->finish();
  impl_->pending.clear();
  impl_->head = impl_->filled = impl_->scanned = 0;
}

namespace {

// Where the first CR or LF at or after `from` is, or npos. Two memchr passes:
// find_first_of looks each character up in the set, which took longer than
// the rest of reading a stream of long event lines.
std::size_t line_end(std::string_view text, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const char* begin = text.data() + from;
  const char* end = text.data() + text.size();
  const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
  const char* stop = lf != nullptr ? lf : end;
  if (const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', stop - begin)))
    return static_cast<std::size_t>(cr - text.data());
  return lf != nullptr ? static_cast<std::size_t>(lf - text.data()) : std::string_view::npos;
}

}  // namespace

asio::awaitable<std::optional<std::string>> StreamedResponse::next_line() {
  Impl& s = *impl_;
  for (;;) {
    if (s.skip_lf && s.head < s.filled) {
      if (s.pending[s.head] == '\n') ++s.head;
      if (s.scanned < s.head) s.scanned = s.head;
      s.skip_lf = false;
    }
    if (!s.skip_lf) {
      const auto end = line_end(std::string_view(s.pending.data(), s.filled), s.scanned);
      if (end != std::string_view::npos) {
        if (end - s.head > s.cap()) s.fail_too_large();
        std::string line = s.pending.substr(s.head, end - s.head);
        std::size_t next = end + 1;
        if (s.pending[end] == '\r') {
          // CR LF is one line end; a CR that ends what has arrived may be too.
          if (next < s.filled) {
            if (s.pending[next] == '\n') ++next;
          } else {
            s.skip_lf = true;
          }
        }
        s.head = s.scanned = next;
        co_return line;
      }
      s.scanned = s.filled;
    }
    if (s.filled - s.head > s.cap()) s.fail_too_large();
    if (s.done) {
      s.skip_lf = false;
      if (s.head == s.filled) co_return std::nullopt;
      std::string line = s.pending.substr(s.head, s.filled - s.head);
      s.head = s.scanned = s.filled;
      co_return line;
    }
    co_await s.fill(16 * 1024);
  }
}

asio::awaitable<std::string> StreamedResponse::read_all() {
  Impl& s = *impl_;
  if (!s.done && s.parser) {
    if (auto length = s.parser->content_length(); length && *length > s.cap()) s.fail_too_large();
  }
  while (!s.done) {
    co_await s.fill(64 * 1024);
    if (s.filled - s.head > s.cap()) s.fail_too_large();
  }
  std::string rest = std::move(s.pending);
  rest.resize(s.filled);
  rest.erase(0, s.head);
  s.pending.clear();
  s.head = s.filled = s.scanned = 0;
  co_return rest;
}

asio::awaitable<std::string> StreamedResponse::read_at_most(std::size_t limit) {
  Impl& s = *impl_;
  limit = std::min(limit, s.cap());
  while (!s.done && s.filled - s.head < limit) {
    co_await s.fill(std::min<std::size_t>(64 * 1024, limit - (s.filled - s.head)));
  }
  const std::size_t n = std::min(limit, s.filled - s.head);
  std::string out = s.pending.substr(s.head, n);
  s.head += n;
  if (s.scanned < s.head) s.scanned = s.head;
  co_return out;
}

asio::awaitable<bool> StreamedResponse::discard_rest(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  const auto until = SteadyClock::now() + limit;
  if (!s.timeouts.deadline || until < *s.timeouts.deadline) s.timeouts.deadline = until;
  const auto drop = [&s] {
    s.head = s.filled = s.scanned = 0;
    s.skip_lf = false;
  };
  drop();
  try {
    while (!s.done) {
      co_await s.fill(16 * 1024);
      drop();
    }
  } catch (const ClientError&) {
    // `fill` has closed the connection.
    co_return false;
  }
  co_return !s.closed;
}

// ---------------------------------------------------------------- Client

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

Client::~Client() {
  impl_->shut_down();
}

std::size_t Client::connections_opened() const {
  return impl_->opened;
}

std::size_t Client::idle_connections() const {
  return impl_->idle.size();
}

asio::awaitable<ClientResponse> Client::request(ClientRequest req) {
  StreamedResponse stream = co_await open(std::move(req));
  ClientResponse out;
  out.body = co_await stream.read_all();
  out.status = stream.status();
  out.reason = stream.reason();
  out.headers = stream.headers();
  out.url = stream.url();
  co_return out;
}

asio::awaitable<StreamedResponse> Client::open(ClientRequest req) {
  std::shared_ptr<Impl> client = impl_;
  const ClientOptions& opts = client->options;
  Timeouts timeouts{req.connect_timeout.value_or(opts.connect_timeout),
                    req.read_timeout.value_or(opts.read_timeout), std::nullopt};
  if (auto total = req.total_timeout ? req.total_timeout : opts.total_timeout) {
    timeouts.deadline = SteadyClock::now() + *total;
  }

  if (!is_token(req.method))
    throw ClientError(ClientErrorKind::invalid_request, "invalid request method");
  for (const auto& f : req.headers) {
    if (!is_token(f.name) || !is_field_value(f.value)) {
      throw ClientError(ClientErrorKind::invalid_request, "invalid request header");
    }
  }

  ClientTarget target = client->target_of(req.url);
  const std::string origin = target.authority;
  std::string method = std::move(req.method);
  HeaderFields fields = std::move(req.headers);
  std::string body = std::move(req.body);

  for (int redirects = 0;; ++redirects) {
    auto s = std::make_unique<StreamedResponse::Impl>();
    s->client = client;
    s->target = target;
    s->timeouts = timeouts;
    s->origin = origin_key(target);
    bool answered = false;
    if (auto kept = client->take(s->origin)) {
      s->conn = std::move(*kept);
      s->reused = true;
      try {
        co_await s->send(method, fields, body);
        co_await s->read_head(method == "HEAD");
        answered = true;
      } catch (const StaleConnection&) {
        // The server had let the kept connection go; the request never reached it.
      }
      if (!answered) {
        s->conn = Conn{};
        s->reused = false;
        s->buffer.clear();
      }
    }
    if (!answered) {
      co_await s->connect();
      co_await s->send(method, fields, body);
      co_await s->read_head(method == "HEAD");
    }

    const auto location = find_header(s->headers, "Location");
    if (!req.follow_redirects || !is_followed_redirect(s->status) || !location) {
      co_return StreamedResponse(std::move(s));
    }
    s->finish();
    if (redirects >= req.max_redirects) {
      throw ClientError(ClientErrorKind::redirect, "too many redirects (more than " +
                                                       std::to_string(req.max_redirects) +
                                                       ") starting at " + origin);
    }
    ClientTarget next;
    try {
      next = parse_client_target(resolve_redirect(target.url, *location));
    } catch (const ClientError& e) {
      throw ClientError(ClientErrorKind::redirect,
                        "redirect from " + target.authority + " refused: " + e.what());
    }
    if (target.tls && !next.tls) {
      throw ClientError(ClientErrorKind::redirect,
                        "redirect from https to http refused (" + target.authority + ")");
    }
    const std::string next_method = redirect_method(s->status, method);
    if (next_method != method) {
      body.clear();
      erase_headers(fields, {"Content-Type", "Content-Length", "Transfer-Encoding"});
      method = next_method;
    }
    // Credentials were meant for the origin the caller named, not wherever it
    // sends us.
    if (!same_origin(target, next))
      erase_headers(fields, {"Authorization", "Proxy-Authorization", "Cookie", "Host"});
    target = std::move(next);
  }
}

}  // namespace selvarin::http
