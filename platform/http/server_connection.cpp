// One connection: requests in turn over keep-alive, each read, routed, checked and
// answered; a stream or a WebSocket ends the turn-taking.
//
// Every awaited result is named before it is tested, and no temporary is bound
// to a reference parameter inside a co_await: g++ 12 miscompiles both
// (`if (!co_await f())` traps; `co_await g(T{...})` with `const T&` destroys the
// temporary twice).
#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include "platform/alloc/slab_pool.hpp"
#include "platform/http/server_internal.hpp"
#include "platform/http/server_sse.hpp"
#include "platform/http/server_websocket.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void ConnectionHandle::close() {
  if (auto ws = websocket.lock()) say_going_away(*ws);
  cancel.emit(asio::cancellation_type::terminal);
  expire();
}

void ConnectionHandle::expire() {
  deadline = std::chrono::steady_clock::time_point::max();
  if (socket != nullptr) {
    error_code ec;
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
  }
}

void log_request_failure(const Request& req) {
  std::string line = "Exception in request handler: ";
  line += req.method_string();
  line += ' ';
  line += req.path();
  log::plain_log(log::Level::error, line);
}

namespace {

using text::iequals;

auto use_ec(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// Whether the coroutine that awaits this was cancelled (server stop, client gone),
// as opposed to an operation inside a handler failing with operation_aborted.
asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

void append_number(std::string& out, std::size_t n) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  (void)ec;
  out.append(digits.data(), end);
}

Response internal_error() {
  return Response::error(500, "Internal Server Error");
}

// No route for the request: 404, or 405 with the methods the path has.
Response unrouted_answer(const RouteMatch& m) {
  Response r = m.allow.empty() ? Response::error(404, "Not Found")
                               : Response::error(405, "Method Not Allowed");
  if (!m.allow.empty()) r.headers.emplace_back("Allow", m.allow);
  return r;
}

enum class BodyRead { ok, too_large, failed };

// A read of a request's header: most fit.
constexpr std::size_t initial_read = 1024;
// What the wait for a next request reads into: a request of a probe or a
// benchmark fits whole, a browser's takes one read more.
constexpr std::size_t first_read = 128;

// What one request and the ones sent right behind it need: it lives in the
// frame of the coroutine that serves them, so a connection that waits for its
// next request holds none of it.
struct Exchange {
  // Bytes read and not yet parsed.
  beast::flat_buffer buffer;
  // The current request's parser, made when its first bytes are in.
  std::unique_ptr<bhttp::request_parser<bhttp::string_body>> parser;
  std::string head;
  // The request's Origin when the policy allows it; empty otherwise. A copy:
  // the parser that holds the header is replaced for the next request, whose
  // own refusals (400, 431) must not name the previous request's origin.
  std::string cors_origin;
};

class Connection;
using ConnectionPtr = alloc::Pooled<Connection>;

class Connection {
 public:
  Connection(tcp::socket socket, const App& app, const ServerOptions& options,
             ConnectionHandle& handle, std::function<void()> ended)
      : socket_(std::move(socket)),
        app_(app),
        opts_(options),
        handle_(handle),
        ended_(std::move(ended)) {
    handle_.socket = &socket_;
    error_code ec;
    // Writes are tried at once and wait only when the socket is full: no
    // completion round trip for an answer the socket takes whole.
    socket_.non_blocking(true, ec);
  }

  // Serves requests in turn until the connection ends, then calls `ended`.
  static void start(ConnectionPtr self);

 private:
  // Between two requests the connection is this object and one read of the
  // socket, and no coroutine: a request is served by a coroutine of its own,
  // started when its first bytes arrive.
  static void wait_for_request(ConnectionPtr self);
  static void first_bytes_arrived(ConnectionPtr self, error_code ec, std::size_t n);
  // Serves the request whose `first` bytes are in, and those that follow it
  // without a wait; gives the connection back for its next wait, or null once
  // it has ended.
  static asio::awaitable<ConnectionPtr> serve(ConnectionPtr self, std::size_t first);
  // Closes the socket and tells the server.
  void finish();
  asio::awaitable<bool> exchange();
  asio::awaitable<bool> handle_request();

  // What admission made of a request: a route to dispatch to, or none when
  // admission answered it itself (`keep` then says whether the connection
  // takes another request).
  struct Admission {
    const Route* route = nullptr;
    bool websocket = false;
    bool keep = false;
  };
  // Admission, its steps in the order they run.
  asio::awaitable<Admission> admit(Request& req, bool keep_alive);
  std::optional<Response> refuse_foreign_host() const;
  void note_cors_origin();
  std::optional<Response> preflight_answer() const;
  asio::awaitable<Admission> admit_websocket(const Request& req, bool keep_alive);
  asio::awaitable<Admission> admit_http(Request& req, bool keep_alive);
  static std::optional<Response> refuse_by_dependencies(const Route& route, Request& req);
  asio::awaitable<BodyRead> receive_body();
  std::optional<Response> bind_request(const RouteMatch& m, Request& req) const;
  asio::awaitable<Admission> answer_instead(const Response& r, bool keep_alive,
                                            bool cors_included = false);
  // Dispatch.
  asio::awaitable<bool> dispatch(const Route& route, Request& req, bool keep_alive);
  asio::awaitable<Response> call_handler(const Route& route, Request& req);

  asio::awaitable<bool> answer(const Response& r, bool keep_alive, bool cors_included = false);
  asio::awaitable<BodyRead> read_body();
  asio::awaitable<error_code> read_until_header();
  asio::awaitable<error_code> read_more(std::size_t chunk);
  error_code feed_body();
  std::optional<Response> refuse_before_routing();
  asio::awaitable<bool> write_buffers(std::array<asio::const_buffer, 2> buffers);
  asio::awaitable<bool> write_response(const Response& r, bool keep_alive,
                                       bool cors_included = false);
  asio::awaitable<bool> write_raw(std::string_view bytes);
  asio::awaitable<bool> run_stream(Response& r, const Request& req, bool keep_alive);
  asio::awaitable<void> produce(Response& r, const Request& req, SseStream& sse);
  asio::awaitable<void> watch_client(SseStream& sse);
  asio::awaitable<void> run_websocket(const Route& route, Request& req);
  asio::awaitable<void> websocket_handler(const Route& route, Request& req,
                                          std::shared_ptr<WebSocketState> state);
  asio::awaitable<void> close_gracefully();
  void start_head(unsigned status);
  void end_head(bool keep_alive, bool cors_included);
  void append_cors();
  // Time limits are deadlines that the server's sweep enforces, so waiting
  // costs no timer of its own.
  void set_deadline(std::chrono::steady_clock::duration d) {
    handle_.deadline = std::chrono::steady_clock::now() + d;
  }
  void clear_deadline() { handle_.deadline = std::chrono::steady_clock::time_point::max(); }

  tcp::socket socket_;
  const App& app_;
  const ServerOptions& opts_;
  ConnectionHandle& handle_;
  std::function<void()> ended_;
  // What serving needs, in the frame of the coroutine that serves: null
  // while the connection waits for its next request.
  Exchange* x_ = nullptr;
  bool moved_ = false;
  std::array<char, first_read> first_bytes_{};
};

void Connection::start(ConnectionPtr self) {
  wait_for_request(std::move(self));
}

void Connection::wait_for_request(ConnectionPtr self) {
  self->set_deadline(self->opts_.keep_alive_timeout);
  self->handle_.waiting_since = std::chrono::steady_clock::now();
  // A read, not a wait for readiness: asio tries it at once, and once a read
  // has drained the socket the next one waits for the kernel's word without a
  // system call of its own; a wait re-arms the descriptor every time.
  tcp::socket& socket = self->socket_;
  const auto into = asio::buffer(self->first_bytes_);
  auto arrived = [self = std::move(self)](error_code ec, std::size_t n) mutable {
    first_bytes_arrived(std::move(self), ec, n);
  };
  // The operation keeps the executor its completion runs on; the loop's own is
  // a pointer, the socket's polymorphic one several.
  if (const auto* loop = socket.get_executor().target<asio::io_context::executor_type>()) {
    socket.async_read_some(
        into, asio::bind_executor(
                  *loop, asio::bind_allocator(alloc::PoolAllocator<void>(), std::move(arrived))));
  } else {
    socket.async_read_some(into,
                           asio::bind_allocator(alloc::PoolAllocator<void>(), std::move(arrived)));
  }
}

void Connection::first_bytes_arrived(ConnectionPtr self, error_code ec, std::size_t n) {
  // A client that closes or fails between requests sent nothing to answer.
  if (ec) {
    self->finish();
    return;
  }
  ++self->handle_.begun;
  const auto executor = self->socket_.get_executor();
  auto slot = self->handle_.cancel.slot();
  asio::co_spawn(
      executor, serve(std::move(self), n),
      asio::bind_cancellation_slot(slot, [](const std::exception_ptr&, ConnectionPtr next) {
        if (next) wait_for_request(std::move(next));
      }));
}

asio::awaitable<ConnectionPtr> Connection::serve(ConnectionPtr self, std::size_t first) {
  Exchange x;
  asio::buffer_copy(x.buffer.prepare(first), asio::buffer(self->first_bytes_.data(), first));
  x.buffer.commit(first);
  self->x_ = &x;
  bool idle = false;
  try {
    for (;;) {
      const bool keep_going = co_await self->exchange();
      if (!keep_going) break;
      // The next request was sent with this one.
      if (x.buffer.size() > 0) {
        self->set_deadline(self->opts_.keep_alive_timeout);
        self->handle_.waiting_since = std::chrono::steady_clock::now();
        continue;
      }
      idle = true;
      break;
    }
  } catch (...) {
    // The end of the connection's task: cancelled by the server's stop, or a
    // failure that left the stream unusable. Either way it closes below.
  }
  if (!idle) {
    try {
      co_await self->close_gracefully();
    } catch (...) {
    }
  }
  self->x_ = nullptr;
  if (idle) co_return self;
  self->finish();
  co_return nullptr;
}

void Connection::finish() {
  error_code ec;
  if (!moved_) socket_.close(ec);
  handle_.socket = nullptr;
  if (ended_) std::exchange(ended_, nullptr)();
}

// One request, from its first bytes in the buffer to its answer; whether the
// connection can take another.
asio::awaitable<bool> Connection::exchange() {
  x_->parser = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
  x_->cors_origin.clear();
  x_->parser->header_limit(static_cast<std::uint32_t>(opts_.header_limit));
  // The body limit is checked by hand once the header is in, so that the 413
  // can carry the headers the request asked for.
  x_->parser->body_limit(boost::none);
  const error_code ec = co_await read_until_header();
  handle_.waiting_since = std::chrono::steady_clock::time_point::max();
  clear_deadline();
  if (ec) {
    const bool malformed =
        ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (ec == bhttp::error::header_limit) {
      const Response r = Response::text("Request Header Fields Too Large", 431);
      co_await write_response(r, false);
    } else if (malformed) {
      const Response r = Response::text("Invalid HTTP request received.", 400);
      co_await write_response(r, false);
    }
    co_return false;
  }
  if (const auto refusal = refuse_before_routing()) {
    co_await answer(*refusal, false);
    co_return false;
  }
  const bool keep_going = co_await handle_request();
  co_return keep_going;
}

// Closing with unread request bytes in the socket would send a reset that can
// destroy the answer before the client reads it (a 413, a refusal, a probe that
// asked for close). So the sending side is shut first and what the client still
// sends is read and dropped until it closes too, for a bounded time.
asio::awaitable<void> Connection::close_gracefully() {
  if (moved_) co_return;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    set_deadline(std::chrono::seconds(1));
    // What is read here is thrown away, so every closing connection of the
    // thread reads into one buffer instead of holding its own.
    thread_local std::array<char, 4096> sink;
    std::size_t total = 0;
    while (total < 4 * opts_.body_limit) {
      const std::size_t n = co_await socket_.async_read_some(asio::buffer(sink), use_ec(ec));
      if (ec) break;
      total += n;
    }
  }
  handle_.socket = nullptr;
  socket_.close(ec);
}

// Framing the parser lets through but HTTP/1.1 forbids.
std::optional<Response> Connection::refuse_before_routing() {
  const auto& msg = x_->parser->get();
  const auto hosts = msg.count(bhttp::field::host);
  // A transfer coding the body is not read by (any but a final chunked) would
  // leave the body to be taken for the next request.
  const bool unread_coding =
      msg.find(bhttp::field::transfer_encoding) != msg.end() && !x_->parser->chunked();
  if (unread_coding || hosts > 1 || (hosts == 0 && msg.version() >= 11))
    return Response::text("Invalid HTTP request received.", 400);
  return std::nullopt;
}

// Feeds the parser from the buffer, reading more as needed, until the header is
// complete. End of file before any byte is end_of_stream.
asio::awaitable<error_code> Connection::read_until_header() {
  error_code ec;
  for (;;) {
    if (x_->buffer.size() > 0) {
      const std::size_t used = x_->parser->put(x_->buffer.data(), ec);
      x_->buffer.consume(used);
      if (!ec && x_->parser->is_header_done()) co_return ec;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      ec = {};
    }
    // Small at first, so that an idle connection holds little; doubled when a
    // header needs more.
    ec = co_await read_more(std::max(initial_read, x_->buffer.size()));
    if (ec == asio::error::eof) {
      if (!x_->parser->got_some()) co_return bhttp::error::end_of_stream;
      x_->parser->put_eof(ec);
      if (!ec) ec = bhttp::error::partial_message;
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// Appends what the socket has to the buffer. Asio tries the read at once and
// waits for the socket only when nothing is there; a wait of our own would cost
// an extra epoll_ctl per request.
asio::awaitable<error_code> Connection::read_more(std::size_t chunk) {
  error_code ec;
  const std::size_t n = co_await socket_.async_read_some(x_->buffer.prepare(chunk), use_ec(ec));
  if (!ec) x_->buffer.commit(n);
  co_return ec;
}

// Writes everything: at once when the socket takes it (the usual case), else
// the rest under the write time limit.
asio::awaitable<bool> Connection::write_buffers(std::array<asio::const_buffer, 2> buffers) {
  error_code ec;
  const std::size_t total = asio::buffer_size(buffers);
  const std::size_t n = socket_.write_some(buffers, ec);
  if (!ec && n == total) co_return true;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(ec ? 0 : n);
  set_deadline(opts_.write_timeout);
  co_await asio::async_write(socket_, rest, use_ec(ec));
  clear_deadline();
  co_return !ec;
}

// One request whose header is in: admitted, then dispatched to its route.
asio::awaitable<bool> Connection::handle_request() {
  const bool keep_alive = x_->parser->get().keep_alive();
  Request req(x_->parser->get().base());
  const Admission admitted = co_await admit(req, keep_alive);
  if (admitted.route == nullptr) co_return admitted.keep;
  if (admitted.websocket) {
    co_await run_websocket(*admitted.route, req);
    co_return false;
  }
  const bool keep = co_await dispatch(*admitted.route, req, keep_alive);
  co_return keep;
}

// ---- admission: whether a request reaches its route --------------------------------
//
// The checks run in this order, and the first that fails answers: host, CORS
// preflight, routing, dependencies (the token), body limit, parameters and body
// model.

asio::awaitable<Connection::Admission> Connection::admit(Request& req, bool keep_alive) {
  if (const auto refusal = refuse_foreign_host()) {
    const Admission refused = co_await answer_instead(*refusal, keep_alive);
    co_return refused;
  }
  note_cors_origin();
  if (const auto preflight = preflight_answer()) {
    const Admission answered = co_await answer_instead(*preflight, keep_alive, true);
    co_return answered;
  }
  if (websocket::is_upgrade(x_->parser->get())) {
    const Admission upgrade = co_await admit_websocket(req, keep_alive);
    co_return upgrade;
  }
  const Admission plain = co_await admit_http(req, keep_alive);
  co_return plain;
}

// Answers the request in place of its route (see `answer`).
asio::awaitable<Connection::Admission> Connection::answer_instead(const Response& r,
                                                                  bool keep_alive,
                                                                  bool cors_included) {
  const bool keep = co_await answer(r, keep_alive, cors_included);
  co_return Admission{.keep = keep};
}

// A page elsewhere whose name was pointed at this address names itself here.
std::optional<Response> Connection::refuse_foreign_host() const {
  const auto& hosts = app_.hosts();
  if (hosts && !hosts->allows(x_->parser->get()[bhttp::field::host]))
    return Response::text("Invalid host header", 400);
  return std::nullopt;
}

// The Origin that the answer names, when the policy allows it.
void Connection::note_cors_origin() {
  x_->cors_origin.clear();
  const auto& cors = app_.cors();
  const std::string_view origin = x_->parser->get()[bhttp::field::origin];
  if (cors && !origin.empty() && cors->allows(origin)) x_->cors_origin.assign(origin);
}

// Preflight requests are the policy's alone: no routing, no token.
std::optional<Response> Connection::preflight_answer() const {
  const auto& msg = x_->parser->get();
  const auto& cors = app_.cors();
  const std::string_view origin = msg[bhttp::field::origin];
  if (cors && !origin.empty() && msg.method() == bhttp::verb::options &&
      msg.find(bhttp::field::access_control_request_method) != msg.end()) {
    return cors->preflight(origin, msg[bhttp::field::access_control_request_headers]);
  }
  return std::nullopt;
}

asio::awaitable<Connection::Admission> Connection::admit_websocket(const Request& req,
                                                                   bool keep_alive) {
  const RouteMatch m = app_.match_websocket(req.path());
  const auto& cors = app_.cors();
  const std::string_view origin = x_->parser->get()[bhttp::field::origin];
  // The browser lets any page open a WebSocket anywhere; the Origin it sends
  // is the only sign of whose page it is.
  if (m.route != nullptr && !origin.empty() && !(cors && cors->allows(origin))) {
    const Response forbidden = Response::error(403, "Forbidden");
    const Admission refused = co_await answer_instead(forbidden, false);
    co_return refused;
  }
  if (m.route != nullptr) {
    x_->cors_origin.clear();
    co_return Admission{.route = m.route, .websocket = true};
  }
  const Response not_found = Response::error(404, "Not Found");
  const Admission refused = co_await answer_instead(not_found, keep_alive);
  co_return refused;
}

asio::awaitable<Connection::Admission> Connection::admit_http(Request& req, bool keep_alive) {
  const RouteMatch m = app_.match(x_->parser->get().method(), req.path());
  if (m.route == nullptr) {
    const Response unrouted = unrouted_answer(m);
    const Admission refused = co_await answer_instead(unrouted, keep_alive);
    co_return refused;
  }
  if (const auto refusal = refuse_by_dependencies(*m.route, req)) {
    const Admission refused = co_await answer_instead(*refusal, keep_alive);
    co_return refused;
  }

  const BodyRead body = co_await receive_body();
  if (body == BodyRead::too_large) {
    const Response too_large = Response::error(413, "Request body too large");
    co_await write_response(too_large, false);
    co_return Admission{.keep = false};
  }
  if (body == BodyRead::failed) co_return Admission{.keep = false};
  req.set_raw_body(x_->parser->get().body());

  if (const auto invalid = bind_request(m, req)) {
    const bool keep = co_await write_response(*invalid, keep_alive);
    co_return Admission{.keep = keep};
  }
  co_return Admission{.route = m.route};
}

// Dependencies (the token check) run before the body is read or parsed.
std::optional<Response> Connection::refuse_by_dependencies(const Route& route, Request& req) {
  try {
    for (const auto& dep : *route.dependencies) dep(req);
  } catch (const HttpError& e) {
    return Response::error(e.status(), e.detail());
  } catch (const std::exception&) {
    log_request_failure(req);
    return internal_error();
  }
  return std::nullopt;
}

// An announced length over the limit is refused before any interim answer,
// so a client that waits for leave never sends a body only to be refused.
asio::awaitable<BodyRead> Connection::receive_body() {
  const auto announced = x_->parser->content_length();
  const bool over_limit = !x_->parser->is_done() && announced && *announced > opts_.body_limit;
  if (over_limit) co_return BodyRead::too_large;
  if (!x_->parser->is_done() && iequals(x_->parser->get()[bhttp::field::expect], "100-continue")) {
    const bool sent = co_await write_raw("HTTP/1.1 100 Continue\r\n\r\n");
    if (!sent) co_return BodyRead::failed;
  }
  const BodyRead body = co_await read_body();
  co_return body;
}

// The route's parameters and body model bound into `req`; the 422 when they
// do not fit.
std::optional<Response> Connection::bind_request(const RouteMatch& m, Request& req) const {
  validate::Errors errors;
  bind_parameters(m, req, errors);
  bind_body(*m.route, req, x_->parser->get()[bhttp::field::content_type], errors);
  if (errors.empty()) return std::nullopt;
  return Response::json(validation_error_body(errors), 422);
}

// ---- dispatch: the route's handler and its answer ----------------------------------

asio::awaitable<bool> Connection::dispatch(const Route& route, Request& req, bool keep_alive) {
  Response response = co_await call_handler(route, req);
  bool keep = false;
  if (response.stream) {
    keep = co_await run_stream(response, req, keep_alive);
  } else {
    keep = co_await write_response(response, keep_alive);
  }
  co_return keep;
}

// The handler's answer; an HttpError it throws is its answer too.
asio::awaitable<Response> Connection::call_handler(const Route& route, Request& req) {
  Response response;
  bool failed = false;
  try {
    response = co_await route.handler(req);
  } catch (const HttpError& e) {
    response = Response::error(e.status(), e.detail());
  } catch (...) {
    failed = true;
  }
  if (failed) {
    // A stop or a vanished client cancels the request; anything else is the
    // handler's own failure, answered with 500 while the server keeps serving.
    const bool stop = co_await cancelled();
    if (stop) throw boost::system::system_error(asio::error::operation_aborted);
    log_request_failure(req);
    response = internal_error();
  }
  co_return response;
}

// Answers a request whose body has not been read. A body that is here already
// is dropped and the connection stays in step; one still to come is not
// waited for (a client that never sends it would hold the connection for the
// whole body time): the answer goes out and the connection closes.
asio::awaitable<bool> Connection::answer(const Response& r, bool keep_alive, bool cors_included) {
  if (!x_->parser->is_done()) {
    const bool waits_for_continue =
        iequals(x_->parser->get()[bhttp::field::expect], "100-continue");
    const error_code ec = waits_for_continue ? error_code() : feed_body();
    if (ec || !x_->parser->is_done()) keep_alive = false;
  }
  const bool keep = co_await write_response(r, keep_alive, cors_included);
  co_return keep;
}

// Gives the parser all of the body that is buffered (a chunked body is many
// steps of the parser, and its rest may already be here).
error_code Connection::feed_body() {
  // The limit was left to this point so that a 413 can carry the headers the
  // request asked for; a body announced past it is never read, on any path
  // (the parser would make room for all of it at its first byte).
  if (const auto length = x_->parser->content_length(); length && *length > opts_.body_limit)
    return bhttp::error::body_limit;
  error_code ec;
  x_->parser->body_limit(opts_.body_limit);
  x_->parser->eager(true);
  while (x_->buffer.size() > 0 && !x_->parser->is_done()) {
    const std::size_t used = x_->parser->put(x_->buffer.data(), ec);
    x_->buffer.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

asio::awaitable<BodyRead> Connection::read_body() {
  if (x_->parser->is_done()) co_return BodyRead::ok;
  if (auto length = x_->parser->content_length(); length && *length > opts_.body_limit)
    co_return BodyRead::too_large;
  set_deadline(opts_.body_timeout);
  // A client that holds back a body it announced waits on the server like an
  // idle one: when the server is full, the one that has waited longest gives
  // way, so a flood of such clients cannot lock out a new connection.
  handle_.waiting_since = std::chrono::steady_clock::now();
  error_code ec;
  while (!x_->parser->is_done()) {
    ec = feed_body();
    if (ec || x_->parser->is_done()) break;
    ec = co_await read_more(64 * 1024);
    if (ec == asio::error::eof) {
      x_->parser->put_eof(ec);
      if (!ec && !x_->parser->is_done()) ec = bhttp::error::partial_message;
    }
    if (ec) break;
  }
  handle_.waiting_since = std::chrono::steady_clock::time_point::max();
  clear_deadline();
  if (ec == bhttp::error::body_limit) co_return BodyRead::too_large;
  if (ec) co_return BodyRead::failed;
  co_return BodyRead::ok;
}

void Connection::start_head(unsigned status) {
  x_->head.clear();
  // Most heads fit, so the head is built without growing step by step.
  if (x_->head.capacity() < 512) x_->head.reserve(512);
  x_->head += "HTTP/1.1 ";
  append_number(x_->head, status);
  x_->head += ' ';
  x_->head += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  x_->head += "\r\n";
}

void Connection::append_cors() {
  if (x_->cors_origin.empty()) return;
  x_->head += "Access-Control-Allow-Origin: ";
  x_->head += x_->cors_origin;
  x_->head += "\r\n";
  if (app_.cors()->allow_credentials) x_->head += "Access-Control-Allow-Credentials: true\r\n";
  x_->head += "Vary: Origin\r\n";
}

void Connection::end_head(bool keep_alive, bool cors_included) {
  if (!cors_included) append_cors();
  if (!keep_alive) {
    x_->head += "Connection: close\r\n";
  } else if (x_->parser->get().version() < 11) {
    x_->head += "Connection: keep-alive\r\n";
  }
  x_->head += "\r\n";
}

asio::awaitable<bool> Connection::write_response(const Response& r, bool keep_alive,
                                                 bool cors_included) {
  start_head(r.status);
  x_->head += "Content-Type: ";
  x_->head += r.content_type.empty() ? std::string_view("application/json")
                                     : std::string_view(r.content_type);
  x_->head += "\r\nContent-Length: ";
  append_number(x_->head, r.body.size());
  x_->head += "\r\n";
  for (const auto& [name, value] : r.headers) {
    x_->head += name;
    x_->head += ": ";
    x_->head += value;
    x_->head += "\r\n";
  }
  end_head(keep_alive, cors_included);
  const bool written = co_await write_buffers({asio::buffer(x_->head), asio::buffer(r.body)});
  co_return written&& keep_alive;
}

asio::awaitable<bool> Connection::write_raw(std::string_view bytes) {
  const bool written =
      co_await write_buffers({asio::buffer(bytes.data(), bytes.size()), asio::const_buffer()});
  co_return written;
}

asio::awaitable<bool> Connection::run_stream(Response& r, const Request& req, bool keep_alive) {
  start_head(200);
  x_->head +=
      "Content-Type: text/event-stream; charset=utf-8\r\n"
      "Cache-Control: no-cache\r\n";
  x_->head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  x_->head += "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n";
  for (const auto& [name, value] : r.headers) {
    x_->head += name;
    x_->head += ": ";
    x_->head += value;
    x_->head += "\r\n";
  }
  append_cors();
  x_->head += "\r\n";
  const bool head_sent = co_await write_raw(x_->head);
  if (!head_sent) co_return false;

  // The stream may stay quiet for as long as its producer likes.
  clear_deadline();
  SseStream sse(socket_);
  using namespace asio::experimental::awaitable_operators;
  co_await (produce(r, req, sse) || watch_client(sse));
  if (sse.client_gone() || sse.write_failed()) co_return false;
  const bool ended = co_await write_raw("0\r\n\r\n");
  if (!ended) co_return false;
  co_return keep_alive;
}

// Never fails: the race with watch_client must end when either side is done, and
// a failed side would leave it waiting for the other.
asio::awaitable<void> Connection::produce(Response& r, const Request& req, SseStream& sse) {
  bool failed = false;
  try {
    co_await r.stream(sse);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    const bool stop = co_await cancelled();
    if (stop) throw boost::system::system_error(asio::error::operation_aborted);
    // Once the 200 is out a failure cannot become a 500; the stream just ends.
    if (!sse.write_failed()) log_request_failure(req);
  }
}

// Reads the socket while the stream runs: end of file or an error means the
// client has gone. Bytes of a pipelined next request are kept for later.
asio::awaitable<void> Connection::watch_client(SseStream& sse) {
  for (;;) {
    error_code ec;
    const std::size_t n = co_await socket_.async_read_some(x_->buffer.prepare(4096), use_ec(ec));
    if (ec == asio::error::operation_aborted) {
      const bool stop = co_await cancelled();
      if (stop) throw boost::system::system_error(ec);
    }
    if (ec) break;
    x_->buffer.commit(n);
    // A client that sends more than any request could hold is not waiting for
    // this stream; treat it as gone.
    if (x_->buffer.size() > opts_.header_limit + opts_.body_limit) break;
  }
  sse.mark_client_gone();
}

asio::awaitable<void> Connection::run_websocket(const Route& route, Request& req) {
  auto state = std::make_shared<WebSocketState>(socket_, x_->parser->get(), opts_, handle_,
                                                [this](tcp::socket& moved_to) {
                                                  moved_ = true;
                                                  handle_.socket = &moved_to;
                                                });
  handle_.websocket = state;
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (websocket_handler(route, req, state) || state->peer_gone.wait());
  }
  if (state->sock) {
    // The read loop ends once the close handshake is done or the socket fails;
    // the handshake has the time limit, enforced by the sweep.
    if (state->reading) {
      set_deadline(opts_.websocket_handshake_timeout);
      co_await state->read_done.wait();
    }
    auto& lowest = state->socket();
    handle_.socket = nullptr;
    error_code ec;
    lowest.shutdown(tcp::socket::shutdown_both, ec);
    lowest.close(ec);
  }
}

// Runs the route's handler and then refuses or closes the upgrade. Never fails,
// for the same reason as `produce`.
asio::awaitable<void> Connection::websocket_handler(const Route& route, Request& req,
                                                    std::shared_ptr<WebSocketState> state) {
  unsigned refusal = 403;
  bool failed = false;
  bool io_failed = false;
  try {
    for (const auto& dep : *route.dependencies) dep(req);
    WebSocketUpgrade upgrade(state);
    co_await route.websocket(req, upgrade);
  } catch (const HttpError& e) {
    refusal = e.status();
  } catch (const boost::system::system_error&) {
    io_failed = true;
  } catch (...) {
    failed = true;
  }
  if (failed || io_failed) {
    const bool stop = co_await cancelled();
    if (stop) throw boost::system::system_error(asio::error::operation_aborted);
    // After accept, a failed send or handshake means the peer has gone: nothing
    // to report. Anything else is the handler's own failure.
    if (!state->sock) {
      log_request_failure(req);
      refusal = 500;
    } else if (failed && !state->peer_gone.is_set()) {
      log_request_failure(req);
      state->close_code = websocket::close_code::internal_error;
    }
  }
  if (!state->sock) {
    // Refused before accept: a plain HTTP answer and no socket.
    start_head(refusal);
    x_->head += "Content-Length: 0\r\n";
    // Names the version this server speaks, for a client that asked another.
    if (refusal == 426) x_->head += "Sec-WebSocket-Version: 13\r\n";
    end_head(false, true);
    co_await write_raw(x_->head);
    co_return;
  }
  if (state->accepted && !state->peer_gone.is_set()) co_await close_websocket(state);
}

}  // namespace

void run_connection(tcp::socket socket, const App& app, const ServerOptions& options,
                    ConnectionHandle& handle, std::function<void()> ended) {
  Connection::start(
      alloc::make_pooled<Connection>(std::move(socket), app, options, handle, std::move(ended)));
}

}  // namespace selvarin::http
