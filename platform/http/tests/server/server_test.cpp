// The server over real sockets: the request pipeline and its error answers,
// connection handling, cross-origin headers, streams and WebSockets.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/async_event.hpp"
#include "platform/http/server_sse.hpp"
#include "platform/http/server_websocket.hpp"
#include "platform/http/tests/server/server_test_support.hpp"
#include "platform/log/log.hpp"
#include "platform/validate/error.hpp"

namespace selvarin::http {
namespace {

using namespace testing;
using validate::Error;
using validate::ValidationError;

// The body model of the orders route; read_order sets only symbol.
struct Order {
  std::string symbol;
  double volume = 0;
};

// A model reader of the shape the validation layer provides: every failure at
// once, locs relative to the body.
Order read_order(const Json& j) {
  // Field errors are gathered here so that all of them leave together in one ValidationError.
  validate::Errors errors;
  // A non-object throws at once with an empty loc. The framework's "body" prefix turns that into
  // ["body"], as the "[1]" case of the validation test expects.
  if (!j.is_object()) {
    throw ValidationError(
        {{"model_attributes_type", Json::array(),
          "Input should be a valid dictionary or object to extract fields from"}});
  }
  Order o;
  // A missing symbol and a symbol of the wrong type are told apart as "missing" and "string_type".
  if (!j.contains("symbol"))
    errors.push_back({"missing", Json::array({"symbol"}), "Field required"});
  else if (!j["symbol"].is_string())
    errors.push_back({"string_type", Json::array({"symbol"}), "Input should be a valid string"});
  else
    o.symbol = j["symbol"];
  // max_lot is only checked when risk is an object that holds it. A missing or non-object risk
  // adds no error.
  if (j.contains("risk") && j["risk"].is_object() && j["risk"].contains("max_lot") &&
      !j["risk"]["max_lot"].is_number())
    errors.push_back(
        {"float_type", Json::array({"risk", "max_lot"}), "Input should be a valid number"});
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return o;
}

// The router dependency: any X-Key other than "k", absent included, ends the request with a 401
// before the handler runs.
void require_key(const Request& req) {
  if (req.header("X-Key") != "k") throw HttpError(401, "Unauthorized");
}

// The shared fixture app. /ping answers JSON, /boom throws a plain exception, /refuse throws an
// HttpError, and the /orders router guards its routes with require_key.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : app_("test", "1") {
    app_.set_cors(CorsPolicy{{"selvarin://localhost"}, {"localhost", "127.0.0.1"}});
    app_.get("/ping").handle([](Request&) -> asio::awaitable<Response> {
      // The last text byte is not UTF-8, so the serialized body must carry a replacement character
      // in its place.
      co_return Response::json({{"ok", true}, {"text", "caf\xc3\xa9 \xff"}});
    });
    app_.get("/boom").handle([](Request&) -> asio::awaitable<Response> {
      // The co_return after the throw never runs, but without it the lambda would contain no co_
      // keyword and would not be a coroutine returning the awaitable.
      throw std::runtime_error("secret failure");
      co_return Response{};
    });
    app_.get("/refuse").handle([](Request&) -> asio::awaitable<Response> {
      // HttpError's status and message become the response status and its {"detail": ...} body.
      throw HttpError(404, "Custom strategy not found");
      co_return Response{};
    });
    // require_key runs for every route added through this router, before parameters or body are
    // bound.
    Router orders = app_.include_router("/orders", {require_key});
    orders.post("/{ticket:int}")
        .query("limit", ParamType::integer, 100)
        .body<Order>(read_order)
        .handle([this](Request& req) -> asio::awaitable<Response> {
          // handled_ counts real handler runs, so the tests can prove that refused requests never
          // reached this point.
          ++handled_;
          // ticket arrives already converted: the reply shows 7 as a JSON number, not a string.
          co_return Response::json({{"ticket", req.path_param("ticket")},
                                    {"limit", req.query("limit")},
                                    {"symbol", req.body<Order>().symbol}});
        });
    orders.get("").handle(
        [](Request&) -> asio::awaitable<Response> { co_return Response::json("list"); });
  }

  App app_;
  // Atomic because the handler increments it while the test body reads it.
  std::atomic<int> handled_{0};
};

// The reply body is compact JSON with the invalid byte replaced, the content type is plain
// application/json, and no Server header names the software.
TEST_F(ServerTest, AnswersAreCompactJsonWithInvalidUtf8ReplacedAndNoServerHeader) {
  ServerThread server(app_);
  Client client(server.port());
  const Reply r = client.get("/ping");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"ok\":true,\"text\":\"caf\xc3\xa9 \xef\xbf\xbd\"}");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.has_header("Server"));
  // Keep-alive: the same connection serves the next request.
  EXPECT_EQ(client.get("/ping").status, 200u);
}

TEST_F(ServerTest, RoutingAndRefusalAnswers) {
  ServerThread server(app_);
  Client client(server.port());
  const Reply missing = client.get("/nowhere");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
  // /ping exists only for GET, so DELETE gets 405 and an Allow header listing GET.
  const Reply method = client.request(bhttp::verb::delete_, "/ping");
  EXPECT_EQ(method.status, 405u);
  EXPECT_EQ(method.body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(method.header("Allow"), "GET");
  const Reply refused = client.get("/refuse");
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(refused.body, R"({"detail":"Custom strategy not found"})");
  // The empty route path is served at the prefix itself.
  EXPECT_EQ(client.get("/orders", {{"X-Key", "k"}}).body, R"("list")");
}

// Every log line is captured. The lines are only inspected after server.stop() and after the
// capture is cleared, so nothing is still writing to the vector.
TEST_F(ServerTest, HandlerFailureIs500WithOneLogLineAndTheServerGoesOn) {
  std::vector<std::string> lines;
  std::mutex m;
  log::set_stdout_capture([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  ServerThread server(app_);
  Client client(server.port());
  // The query carries a value that must stay out of the log. The Origin is allowed, so the 500
  // must also carry the CORS header.
  const Reply r =
      client.get("/boom?token=hunter2", {{"Origin", "http://localhost:1420"}, {"X-Key", "k"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:1420");  // CORS on a 500 too
  EXPECT_EQ(client.get("/ping").status, 200u);
  // Stopping first means every line the failed request could log has been written before they are
  // counted.
  server.stop();
  log::set_stdout_capture({});
  // Exactly one line: it names the method and path but neither the query string nor the
  // exception's text.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("GET /boom"), std::string::npos);
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
  EXPECT_EQ(lines[0].find("secret failure"), std::string::npos);
}

// The dependency runs before the body is looked at, so a wrong key with invalid JSON answers 401
// rather than 422.
TEST_F(ServerTest, DependencyRunsBeforeTheBodyIsParsed) {
  ServerThread server(app_);
  Client client(server.port());
  // No key and a broken body: the refusal, not a 422, and the connection stays usable.
  const Reply r = client.request(bhttp::verb::post, "/orders/1", "{broken", {{"X-Key", "wrong"}});
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"detail":"Unauthorized"})");
  // limit=5 replaces the declared default of 100; the reply echoes ticket, limit and the parsed
  // symbol.
  const Reply ok = client.request(bhttp::verb::post, "/orders/7?limit=5", R"({"symbol":"EURUSD"})",
                                  {{"X-Key", "k"}});
  EXPECT_EQ(ok.body, R"({"ticket":7,"limit":5,"symbol":"EURUSD"})");
  // Only the second request reached the handler.
  EXPECT_EQ(handled_, 1);
}

// Path, query and body are all validated before answering, and their errors are joined in that
// order. The body errors come from read_order with "body" put in front of each loc.
TEST_F(ServerTest, ValidationErrorsOfPathQueryAndBodyComeInOneList) {
  ServerThread server(app_);
  Client client(server.port());
  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
    std::string detail;
  };
  // The first case fails in all three places at once. The others each show one way a body is
  // refused: a wrong field type, a non-JSON content type, a failed decode, an empty body and a
  // non-object.
  const Case cases[] = {
      {"/orders/x?limit=y", R"({"risk":{"max_lot":"a"}})", "application/json",
       R"([{"type":"int_parsing","loc":["path","ticket"],"msg":"Input should be a valid integer, unable to parse string as an integer"},)"
       R"({"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer"},)"
       R"({"type":"missing","loc":["body","symbol"],"msg":"Field required"},)"
       R"({"type":"float_type","loc":["body","risk","max_lot"],"msg":"Input should be a valid number"}])"},
      {"/orders/1", R"({"symbol":5})", "application/json",
       R"([{"type":"string_type","loc":["body","symbol"],"msg":"Input should be a valid string"}])"},
      {"/orders/1", R"({"symbol":"EURUSD"})", "text/plain",
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from"}])"},
      {"/orders/1", R"({"symbol":NaN})", "application/json",
       R"([{"type":"json_invalid","loc":["body"],"msg":"JSON decode error"}])"},
      {"/orders/1", "", "application/json",
       R"([{"type":"missing","loc":["body"],"msg":"Field required"}])"},
      {"/orders/1", "[1]", "application/json",
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const Reply r = client.request(bhttp::verb::post, c.target, c.body,
                                   {{"X-Key", "k"}, {"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body, R"({"detail":)" + c.detail + "}");
  }
  // A 422 never reaches the handler.
  EXPECT_EQ(handled_, 0);
}

// The limit is 1024 * 1024 bytes, and big is one byte more.
TEST_F(ServerTest, BodiesOverOneMebibyteAre413AndCloseTheConnection) {
  ServerThread server(app_);
  const std::string big(1024 * 1024 + 1, ' ');
  {
    Client client(server.port());
    // Here Content-Length announces the size up front, and the refusal still carries CORS headers
    // and closes the connection.
    const Reply r = client.request(bhttp::verb::post, "/orders/1", big,
                                   {{"X-Key", "k"}, {"Origin", "http://localhost:1420"}});
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, R"({"detail":"Request body too large"})");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:1420");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // Chunked: no length up front, so the limit is found while reading.
    Client client(server.port());
    // 11 is HTTP/1.1 in Beast's version numbering.
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/orders/1", 11);
    req.set("X-Key", "k");
    req.body() = big;
    req.chunked(true);
    const Reply r = client.send(std::move(req));
    EXPECT_EQ(r.status, 413u);
  }
  {
    // A client that waits for leave to send is refused before it sends: no
    // interim answer invites a body that would be thrown away.
    const std::string raw =
        raw_exchange(server.port(),
                     "POST /orders/1 HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nExpect: 100-continue\r\n"
                     "Content-Length: " +
                         std::to_string(big.size()) + "\r\n\r\n",
                     std::chrono::seconds(5));
    // The 413 is the first thing on the wire, with no "100 Continue" before it, and it closes the
    // connection.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 ")) << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  }
  {
    // Exactly the limit passes the size check (and fails as JSON).
    Client client(server.port());
    // At exactly 1024 * 1024 bytes the size check passes. Spaces alone are no JSON object, so the
    // request still fails, but with 422 and not 413.
    const Reply r = client.request(bhttp::verb::post, "/orders/1", std::string(1024 * 1024, ' '),
                                   {{"X-Key", "k"}});
    EXPECT_EQ(r.status, 422u);
  }
}

// A server that waited for more data after the final chunk would wait out the two-second body
// time-out and give no answer.
TEST_F(ServerTest, ChunkedBodyBufferedWholeIsAnsweredAtOnce) {
  ServerOptions options;
  options.body_timeout = std::chrono::seconds(2);  // waiting for more would end in no answer
  ServerThread server(app_, options);
  // The chunks are 5, 4, 3, 6 and 1 bytes, one of them with an extension that is skipped. Joined
  // they give {"symbol":"EURUSD"}, and the reply shows the default limit of 100.
  const std::string raw = raw_exchange(
      server.port(),
      "POST /orders/3 HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"
      "5\r\n{\"sym\r\n4;ext=1\r\nbol\"\r\n3\r\n:\"E\r\n6\r\nURUSD\"\r\n1\r\n}\r\n0\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with(R"({"ticket":3,"limit":100,"symbol":"EURUSD"})")) << raw;
}

// Each head is unframeable or ambiguous: a transfer coding list that does not end in chunked, a
// missing Host in HTTP/1.1, or two Hosts. Each gets 400 and a close, and the ping sent after it in
// the same write goes unanswered.
TEST_F(ServerTest, FramingHttp11ForbidsIs400AndCloses) {
  ServerThread server(app_);
  const std::string next = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string head :
       {"POST /orders/1 HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST /orders/1 HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nTransfer-Encoding: chunked, "
        "gzip\r\n\r\n",
        "GET /ping HTTP/1.1\r\n\r\n", "GET /ping HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"}) {
    SCOPED_TRACE(head);
    // What follows the header must never be taken for a request of its own.
    const std::string raw = raw_exchange(server.port(), head + next);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("HTTP/1.1 200"), std::string::npos) << raw;
  }
  // A final chunked is read as such, whatever codings precede it; HTTP/1.0 needs no Host.
  EXPECT_TRUE(raw_exchange(server.port(),
                           "POST /orders/1 HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nConnection: close\r\n"
                           "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
                  .starts_with("HTTP/1.1 422 "));
  // HTTP/1.0 without Host is served, and the reply still says HTTP/1.1.
  EXPECT_TRUE(
      raw_exchange(server.port(), "GET /ping HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 "));
}

// Only localhost is named, so a foreign Host is refused with the plain-text body. Loopback
// addresses stay allowed.
TEST_F(ServerTest, HostOutsideThePolicyIs400) {
  app_.set_hosts(HostPolicy{{"localhost"}});
  ServerThread server(app_);
  Client client(server.port());
  const Reply r = client.get("/ping", {{"Host", "rebound.example:8765"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Invalid host header");
  EXPECT_EQ(client.get("/ping", {{"Host", "localhost:8765"}}).status, 200u);
  EXPECT_EQ(client.get("/ping").status, 200u);  // 127.0.0.1
}

// The announced 100-byte body never comes, and the 60-second body time-out far outlasts the
// 5-second read. A reply with Connection: close therefore shows the server answered without
// waiting for the body.
TEST_F(ServerTest, RefusalBeforeTheBodyArrivedClosesInsteadOfWaiting) {
  ServerOptions options;
  options.body_timeout = std::chrono::seconds(60);
  ServerThread server(app_, options);
  for (const std::string head :
       {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
        "POST /orders/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
        "OPTIONS /ping HTTP/1.1\r\nHost: x\r\nOrigin: selvarin://localhost\r\n"
        "Access-Control-Request-Method: GET\r\nContent-Length: 100\r\n\r\n"}) {
    SCOPED_TRACE(head);
    const std::string raw = raw_exchange(server.port(), head, std::chrono::seconds(5));
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 4") || raw.starts_with("HTTP/1.1 200")) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  }
  // A body that is here already is dropped and the connection serves on.
  Client client(server.port());
  // This client sends its body along with the header, so the server can drop it and keep the
  // connection for the ping.
  EXPECT_EQ(client.request(bhttp::verb::post, "/nowhere", "{}").status, 404u);
  EXPECT_EQ(client.get("/ping").status, 200u);
}

// With room for three, a fourth connection closes the one that has waited longest (the first). The
// newest idle one still works.
TEST_F(ServerTest, WhenFullTheLongestWaitingConnectionGivesWay) {
  ServerOptions options;
  options.max_connections = 3;
  ServerThread server(app_, options);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    EXPECT_EQ(idle.back()->get("/ping").status, 200u);
  }
  Client fresh(server.port());
  EXPECT_EQ(fresh.get("/ping").status, 200u);
  EXPECT_TRUE(idle.front()->closed_by_server());
  EXPECT_EQ(idle.back()->get("/ping").status, 200u);
}

// Clients that send a header announcing a body and then nothing hold their
// connections as surely as idle ones: they give way too, oldest first.
TEST_F(ServerTest, WhenFullAConnectionWaitingForItsBodyGivesWay) {
  ServerOptions options;
  options.max_connections = 3;
  ServerThread server(app_, options);
  std::vector<std::unique_ptr<Client>> holding;
  for (int i = 0; i < 3; ++i) {
    holding.push_back(std::make_unique<Client>(server.port()));
    const std::string head =
        "POST /orders/1 HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nExpect: 100-continue\r\n"
        "Content-Length: 100\r\n\r\n";
    // Only the header is written; the 100 announced bytes are held back so the connection sits
    // waiting for its body.
    asio::write(holding.back()->socket(), asio::buffer(head));
    // The interim answer comes when the server starts to wait for the body.
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // Reading exactly the interim answer's length leaves nothing unread on the socket before the
    // final reply.
    ASSERT_EQ(read_for(holding.back()->socket(), std::chrono::seconds(5), interim.size()), interim);
  }
  Client fresh(server.port());
  EXPECT_EQ(fresh.get("/ping").status, 200u);
  EXPECT_TRUE(holding.front()->closed_by_server());
  // The others still get their answer once their body comes.
  std::string body = R"({"symbol":"EURUSD","volume":1})";
  // Padded with spaces to the 100 bytes that Content-Length announced; trailing whitespace is
  // still valid JSON.
  body.resize(100, ' ');
  asio::write(holding.back()->socket(), asio::buffer(body));
  const Reply late = holding.back()->read_reply();
  EXPECT_EQ(late.status, 200u);
  EXPECT_EQ(late.json()["symbol"], "EURUSD");
}

// The soft limit is lowered to 128 so that raising it shows an effect. Hard limits under 256 are
// skipped so the lowered value stays well inside.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit lowered = limit;
  lowered.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
  // The cap sits below the limit, leaving the reserve.
  asio::io_context io;
  App app("t", "1");
  Server server(io, app);
  // listen returns an error code, so false means success; port 0 lets the system pick a free port.
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  server.start();
  // The cap is the soft limit, at most 1 << 20, minus a reserve of 128. With a hard limit of 4096
  // that makes 4096 - 128 = 3968.
  EXPECT_EQ(server.max_connections(), std::min<std::size_t>(raised.rlim_cur, 1 << 20) - 128);
}

// The keep-alive wait is cut to 150 ms so that the idle close below comes quickly.
TEST_F(ServerTest, ConnectionCloseIsHonouredAndIdleConnectionsTimeOut) {
  ServerOptions options;
  options.keep_alive_timeout = std::chrono::milliseconds(150);
  ServerThread server(app_, options);
  const std::string raw =
      raw_exchange(server.port(), "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(raw.ends_with(R"({"ok":true,"text":"caf)"
                            "\xc3\xa9 \xef\xbf\xbd\"}"));

  Client idle(server.port());
  EXPECT_EQ(idle.get("/ping").status, 200u);
  EXPECT_TRUE(idle.closed_by_server());  // after the idle time-out

  // A request line that is not HTTP gets a 400. A header line of over 9000 bytes gets a 431, so
  // the header size limit lies below that.
  EXPECT_TRUE(
      raw_exchange(server.port(), "NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  const std::string huge_header =
      "GET /ping HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(raw_exchange(server.port(), huge_header).starts_with("HTTP/1.1 431 "));
}

// A keep-alive connection waits for its next request holding no buffer, so
// whatever arrives after the wait must be taken whole, however it is cut: one
// byte first, a header longer than one read, two requests in one write, and
// a body that comes after its header.
TEST_F(ServerTest, AfterAnIdleWaitTheNextRequestIsReadHoweverItArrives) {
  ServerThread server(app_);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string long_header =
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(3000, 'a') + "\r\n\r\n";
  const std::string order_head =
      "POST /orders/7 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: k\r\n"
      "Content-Type: application/json\r\nContent-Length: 19\r\n\r\n";
  const std::string order_body = R"({"symbol":"EURUSD"})";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t answers;
  };
  const std::vector<Case> cases = {
      {"one byte, then the rest", {ping.substr(0, 1), ping.substr(1)}, 1},
      {"a header longer than one read", {long_header}, 1},
      {"the long header in two writes", {long_header.substr(0, 1500), long_header.substr(1500)}, 1},
      {"two requests in one write", {ping + ping}, 2},
      {"a body after its header", {order_head, order_body}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    // The first request puts the connection into its keep-alive wait, where the cases begin.
    ASSERT_EQ(client.get("/ping").status, 200u);
    // Long enough for the server to have gone to wait for the next request.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const std::string& piece : c.pieces) {
      asio::write(client.socket(), asio::buffer(piece));
      // The pause after each piece makes the server see it as a separate read.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The two-requests case expects two replies from one write, read in order.
    for (std::size_t i = 0; i < c.answers; ++i) {
      const Reply r = client.read_reply();
      EXPECT_EQ(r.status, 200u) << r.body;
    }
    // And the connection still serves.
    EXPECT_EQ(client.get("/ping").status, 200u);
  }
}

// The origin allowed for one request is not carried into the refusal of the
// next on the same connection, whose header replaced the first one's.
TEST_F(ServerTest, ARefusedNextRequestNamesNoEarlierOrigin) {
  // An allowed first request and a refused second one go in one write. The 4xx for the second must
  // not repeat the first request's CORS header.
  ServerThread server(app_);
  const std::string first =
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n\r\n";
  const std::string malformed = "x\r\n\r\n";
  const std::string oversized =
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
  for (const std::string& next : {malformed, oversized}) {
    SCOPED_TRACE(next.substr(0, 20));
    const std::string raw = raw_exchange(server.port(), first + next);
    // The first reply is a 200, so the first "HTTP/1.1 4" marks the start of the second reply.
    const std::size_t second = raw.find("HTTP/1.1 4");
    ASSERT_NE(second, std::string::npos) << raw;
    EXPECT_NE(raw.substr(0, second).find("Access-Control-Allow-Origin: http://localhost:5173\r\n"),
              std::string::npos)
        << raw;
    EXPECT_EQ(raw.find("Access-Control-Allow-Origin", second), std::string::npos) << raw;
  }
}

TEST_F(ServerTest, CorsHeadersAndPreflight) {
  ServerThread server(app_);
  Client client(server.port());
  // CORS headers go on a 404 too, with Vary: Origin so caches keep answers per origin apart.
  const Reply allowed = client.get("/nowhere", {{"Origin", "selvarin://localhost"}});
  EXPECT_EQ(allowed.status, 404u);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "selvarin://localhost");
  EXPECT_EQ(allowed.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(allowed.header("Vary"), "Origin");
  const Reply foreign = client.get("/ping", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 200u);  // served, but the browser may not read it
  EXPECT_FALSE(foreign.has_header("Access-Control-Allow-Origin"));

  // Preflight: answered by the policy before routing and before the key check.
  const Reply pre = client.request(bhttp::verb::options, "/orders/1", {},
                                   {{"Origin", "http://127.0.0.1:5173"},
                                    {"Access-Control-Request-Method", "POST"},
                                    {"Access-Control-Request-Headers", "x-key,content-type"}});
  // The preflight passes although /orders needs a key, and the requested header list comes back
  // exactly as sent.
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "x-key,content-type");
  const Reply bad = client.request(
      bhttp::verb::options, "/orders/1", {},
      {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Disallowed CORS origin");
  // OPTIONS without the preflight header is an ordinary request.
  EXPECT_EQ(client.request(bhttp::verb::options, "/ping", {}, {{"Origin", "selvarin://localhost"}})
                .status,
            405u);
}

// A request that fails two checks gets the answer of the one that runs first:
// host, preflight, routing (the WebSocket origin with it), dependencies, body
// limit, then parameters and body.
TEST_F(ServerTest, OfTwoFailedChecksTheEarlierOneAnswers) {
  app_.set_hosts(HostPolicy{{"localhost"}});
  app_.websocket("/feed", [](Request&, WebSocketUpgrade&) -> asio::awaitable<void> { co_return; });
  ServerThread server(app_);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers upgrade = {{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Returns a copy of the first list with the second appended, so the shared lists stay unchanged
  // across cases.
  const auto with = [](Headers headers, const Headers& more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
  };
  const Headers foreign_host = {{"Host", "rebound.example:8765"}};
  const Headers preflight = {{"Origin", "selvarin://localhost"},
                             {"Access-Control-Request-Method", "POST"}};
  const std::string big(1024 * 1024 + 1, ' ');
  struct Case {
    const char* name;
    bhttp::verb method;
    std::string target;
    Headers headers;
    std::string body;
    unsigned status;
  };
  // Each case fails two checks, and its status shows which check ran first. The preflight case
  // answers 200 although /nowhere has no route.
  const std::vector<Case> cases = {
      {"host before preflight", bhttp::verb::options, "/orders/1", with(foreign_host, preflight),
       "", 400},
      {"host before routing", bhttp::verb::get, "/nowhere", foreign_host, "", 400},
      {"host before the WebSocket route", bhttp::verb::get, "/feed", with(foreign_host, upgrade),
       "", 400},
      {"preflight before routing", bhttp::verb::options, "/nowhere", preflight, "", 200},
      {"WebSocket origin before the handler", bhttp::verb::get, "/feed",
       with(upgrade, {{"Origin", "http://evil.example"}}), "", 403},
      {"WebSocket routing", bhttp::verb::get, "/elsewhere", upgrade, "", 404},
      {"routing before dependencies", bhttp::verb::delete_, "/orders/1", {}, "", 405},
      {"dependencies before the body limit",
       bhttp::verb::post,
       "/orders/1",
       {{"X-Key", "no"}},
       big,
       401},
      {"dependencies before parameters and body",
       bhttp::verb::post,
       "/orders/x?limit=y",
       {{"X-Key", "no"}},
       "{broken",
       401},
      {"body limit before the body model",
       bhttp::verb::post,
       "/orders/1",
       {{"X-Key", "k"}},
       big,
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    bhttp::request<bhttp::string_body> req(c.method, c.target, 11);
    for (const auto& [name, value] : c.headers) req.set(name, value);
    req.body() = c.body;
    const Reply r = client.send(std::move(req));
    EXPECT_EQ(r.status, c.status) << r.body;
    // A 400 here must be the host refusal and not some other bad request, so its body is checked
    // as well.
    if (c.status == 400) {
      EXPECT_EQ(r.body, "Invalid host header");
    }
  }
}

// A request refused before its body is read (no route, no such method, no
// token) that announces a body past the limit, its first body bytes in the same
// write: the body is never read or room made for it. The refusal it earned
// goes out and the connection closes.
TEST_F(ServerTest, ARefusedRequestAnnouncingABodyPastTheLimitIsAnsweredAndClosed) {
  // Each refusal comes before the body would be read, and each head announces a huge body with one
  // byte of it already sent.
  ServerThread server(app_);
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"no route", "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n", "404"},
      {"wrong token", "POST /orders/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: no\r\n", "401"},
      {"no such method", "DELETE /orders/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n", "405"},
  };
  // The lengths run from 1048577, one byte past the 1024 * 1024 limit, to far past it; room for
  // none of them may be made.
  const char* lengths[] = {"4611686018427387944", "8589934592", "1048577"};
  for (const Case& c : cases) {
    for (const char* length : lengths) {
      SCOPED_TRACE(std::string(c.name) + ", " + length);
      const std::string raw =
          raw_exchange(server.port(), c.head + "Content-Length: " + length + "\r\n\r\nx",
                       std::chrono::seconds(5));
      EXPECT_TRUE(raw.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << raw;
      EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    }
  }
  // The server is still there for the next client.
  Client client(server.port());
  EXPECT_EQ(client.get("/ping").status, 200u);
}

// A port already in use comes back as address_in_use from listen rather than as an exception.
TEST_F(ServerTest, ListeningOnATakenPortFails) {
  ServerThread first(app_);
  asio::io_context io;
  Server second(io, app_);
  EXPECT_EQ(second.listen("127.0.0.1", first.port()), asio::error::address_in_use);
}

// A stream whose producer writes two events and then waits for an hour unless
// it is cancelled.
struct StreamProbe {
  // Set when the hour-long wait was aborted, and stored only after the wait ends.
  std::atomic<bool> cancelled{false};
  // Whether the stream reported the client gone at the moment the wait ended.
  std::atomic<bool> gone_seen{false};
  std::atomic<int> events{0};
  bool wait_forever = true;
};

// Sends two events and records that both sends completed. Unless wait_forever is false, it then
// waits on an hour's timer, notes whether it was cancelled and what client_gone said, and rethrows
// the cancellation.
asio::awaitable<void> probe_stream(StreamProbe& probe, SseStream& sse) {
  // The label holds multi-byte UTF-8, which the framing test expects to pass into the data line
  // unescaped.
  const Json first = {{"type", "status"}, {"label", std::string("Starting \xe2\x80\xa6")}};
  co_await sse.send(first);
  const Json second = {{"n", 2}};
  co_await sse.send(second);
  probe.events = 2;
  if (!probe.wait_forever) co_return;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer forever(executor, std::chrono::hours(1));
  bool cancelled = false;
  try {
    co_await forever.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  probe.gone_seen = sse.client_gone();
  probe.cancelled = cancelled;
  // Rethrowing ends the producer as aborted instead of letting a cancelled stream finish as if
  // complete.
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

// The probe is captured by reference, so it must outlive the server. Each test declares it before
// its ServerThread, so it is destroyed after the server.
void add_stream_route(App& app, StreamProbe& probe) {
  app.post("/stream").handle([&probe](Request&) -> asio::awaitable<Response> {
    co_return Response::sse([&probe](SseStream& sse) { return probe_stream(probe, sse); });
  });
}

TEST_F(ServerTest, StreamFramingByteForByte) {
  StreamProbe probe;
  probe.wait_forever = false;
  add_stream_route(app_, probe);
  ServerThread server(app_);
  const std::string raw = raw_exchange(server.port(),
                                       "POST /stream HTTP/1.1\r\nHost: x\r\nOrigin: "
                                       "http://localhost:1420\r\nConnection: close\r\n\r\n");
  const std::string event1 = "data: {\"type\":\"status\",\"label\":\"Starting \xe2\x80\xa6\"}\n\n";
  const std::string event2 = "data: {\"n\":2}\n\n";
  // Chunk sizes are written in lowercase hex without leading zeros, as the expected bytes must
  // match.
  auto hex = [](std::size_t n) {
    char buf[16];
    return std::string(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%zx", n)));
  };
  // The exact bytes: the status line, then the stream headers with the CORS headers last, each
  // event as one chunk, and the zero-length chunk ending the body.
  const std::string expected =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream; charset=utf-8\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: close\r\n"
      "X-Accel-Buffering: no\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Access-Control-Allow-Origin: http://localhost:1420\r\n"
      "Access-Control-Allow-Credentials: true\r\n"
      "Vary: Origin\r\n"
      "\r\n" +
      hex(event1.size()) + "\r\n" + event1 + "\r\n" + hex(event2.size()) + "\r\n" + event2 +
      "\r\n0\r\n\r\n";
  EXPECT_EQ(raw, expected);

  // Over keep-alive the header says so and the connection serves the next request.
  Client client(server.port());
  // Client removes the chunk framing, so the body is just the two events joined.
  const Reply r = client.request(bhttp::verb::post, "/stream");
  EXPECT_EQ(r.header("Connection"), "keep-alive");
  EXPECT_EQ(r.body, event1 + event2);
  EXPECT_EQ(client.get("/ping").status, 200u);
}

TEST_F(ServerTest, ClientLeavingCancelsTheProducer) {
  StreamProbe probe;
  add_stream_route(app_, probe);
  ServerThread server(app_);
  {
    Client client(server.port());
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/stream", 11);
    req.set(bhttp::field::host, "x");
    req.prepare_payload();
    // The request is written by hand and the reply is never read, so the stream stays open until
    // the client's scope ends.
    bhttp::write(client.socket(), req);
    ASSERT_TRUE(eventually([&] { return probe.events == 2; }));
    EXPECT_FALSE(probe.cancelled);
  }  // the client goes away mid-stream
  EXPECT_TRUE(eventually([&] { return probe.cancelled.load(); }));
  EXPECT_TRUE(probe.gone_seen);
  // The count of open connections is read through on_io, on the server's own context, until it
  // drops to zero.
  EXPECT_TRUE(eventually(
      [&] { return server.on_io([&] { return server.server().open_connections(); }) == 0; }));
}

TEST_F(ServerTest, StopCancelsOpenStreamsAndSockets) {
  StreamProbe probe;
  add_stream_route(app_, probe);
  std::atomic<bool> ws_cancelled{false};
  std::atomic<bool> ws_accepted{false};
  app_.websocket("/ws", [&](Request&, WebSocketUpgrade& up) -> asio::awaitable<void> {
    co_await up.accept();
    ws_accepted = true;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(executor, std::chrono::hours(1));
    // A stop that comes before the wait has started makes the wait throw at once.
    bool cancelled = false;
    try {
      boost::system::error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      cancelled = ec == asio::error::operation_aborted;
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    ws_cancelled = cancelled;
  });
  ServerThread server(app_);
  Client stream_client(server.port());
  bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/stream", 11);
  req.set(bhttp::field::host, "x");
  req.prepare_payload();
  bhttp::write(stream_client.socket(), req);
  WsClient ws;
  ASSERT_EQ(ws.connect(server.port(), "/ws"), 101u);
  ASSERT_TRUE(eventually([&] { return probe.events == 2; }));
  // The client reads the 101 before the server has finished its side of the
  // handshake; a socket stopped in between gets no goodbye.
  ASSERT_TRUE(eventually([&] { return ws_accepted.load(); }));
  server.stop();
  // Checked right after stop without eventually, so by the time stop returns both handlers have
  // finished being cancelled.
  EXPECT_TRUE(probe.cancelled);
  EXPECT_TRUE(ws_cancelled);
  // Close 1001, going away, and then the end of the connection.
  EXPECT_EQ(read_for(ws.stream().next_layer(), std::chrono::seconds(5)),
            std::string("\x88\x02\x03\xE9", 4));
}

// The handler returns without accepting for a wrong token (403) and throws HttpError for
// mode=teapot (418). For mode=end it sends one message and closes with 1008. Otherwise it waits
// until the peer leaves.
TEST_F(ServerTest, WebSocketRefusalAcceptAndPeerLoss) {
  std::atomic<bool> peer_loss_seen{false};
  app_.websocket("/feed", [&](Request& req, WebSocketUpgrade& up) -> asio::awaitable<void> {
    const auto token = req.query_text("token");
    if (!token || *token != "t") co_return;  // refused: 403, nothing accepted
    if (*token == "t" && req.query_text("mode") == std::optional<std::string>("teapot"))
      throw HttpError(418, "no");
    WebSocket ws = co_await up.accept();
    const Json connected = {{"type", "connected"}, {"payload", {{"ok", true}}}};
    co_await ws.send_json(connected);
    if (req.query_text("mode") == std::optional<std::string>("end")) {
      ws.set_close_code(1008);
      co_return;
    }
    // Nothing ever sets this event, so the wait can only end by cancellation when the client goes
    // away.
    async::AsyncEvent wait_here;
    bool cancelled = false;
    try {
      co_await wait_here.wait();
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    peer_loss_seen = cancelled;
  });
  ServerThread server(app_);

  WsClient refused;
  EXPECT_EQ(refused.connect(server.port(), "/feed?token=wrong"), 403u);
  EXPECT_FALSE(refused.handshake_response().count(bhttp::field::server) > 0);
  WsClient teapot;
  EXPECT_EQ(teapot.connect(server.port(), "/feed?token=t&mode=teapot"), 418u);
  // Another protocol version is refused as the handshake rules say, not accepted.
  const std::string old_version = raw_exchange(
      server.port(),
      "GET /feed?token=t HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  // An unsupported version gets 426 and a header naming version 13, the one the server speaks.
  EXPECT_TRUE(old_version.starts_with("HTTP/1.1 426 ")) << old_version;
  EXPECT_NE(old_version.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  // A page of a foreign origin may not open the socket; the policy's origins may.
  WsClient foreign;
  EXPECT_EQ(foreign.connect(server.port(), "/feed?token=t", "http://evil.example"), 403u);
  WsClient own;
  EXPECT_EQ(own.connect(server.port(), "/feed?token=t&mode=end", "selvarin://localhost"), 101u);
  WsClient other_path;
  // An upgrade to a plain HTTP route is refused with 404, as no WebSocket route has that path.
  EXPECT_EQ(other_path.connect(server.port(), "/ping"), 404u);

  WsClient ending;
  ASSERT_EQ(ending.connect(server.port(), "/feed?token=t&mode=end"), 101u);
  EXPECT_FALSE(ending.handshake_response().count(bhttp::field::server) > 0);
  EXPECT_EQ(ending.read(), R"({"type":"connected","payload":{"ok":true}})");
  // After the close frame, read yields no message; close_code then reports the 1008 the handler
  // set.
  EXPECT_EQ(ending.read(), std::nullopt);
  EXPECT_EQ(ending.close_code(), 1008);

  WsClient vanishing;
  ASSERT_EQ(vanishing.connect(server.port(), "/feed?token=t"), 101u);
  EXPECT_EQ(vanishing.read(), R"({"type":"connected","payload":{"ok":true}})");
  // Client messages are read and dropped; the handler does not see them.
  vanishing.stream().write(asio::buffer(std::string("hello")));
  vanishing.drop();
  EXPECT_TRUE(eventually([&] { return peer_loss_seen.load(); }));
}

// A client's frames written by hand, masked as a client's must be.
std::string client_frame(std::uint8_t first, std::string_view payload_or_length_bytes,
                         std::string_view payload = {}) {
  std::string f;
  f.push_back(static_cast<char>(first));
  // The second argument is the length byte with the mask bit set, followed by any extended length
  // bytes. The four mask bytes and then the payload come after it.
  f += payload_or_length_bytes;
  f += std::string(4, '\0');  // a zero mask leaves the payload as it is
  f += payload;
  return f;
}

// The handler accepts and then waits forever, so every answer here comes from the protocol layer,
// not from the handler.
TEST_F(ServerTest, WebSocketProtocolErrorsAreClosedWith1002) {
  app_.websocket("/quiet", [](Request&, WebSocketUpgrade& up) -> asio::awaitable<void> {
    co_await up.accept();
    async::AsyncEvent forever;
    co_await forever.wait();
  });
  ServerThread server(app_);
  // A masked close frame with a two-byte payload holding the code, high byte first.
  auto close_with = [](std::uint16_t code) {
    return client_frame(0x88, "\x82",
                        std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
  };
  struct Case {
    std::string name;
    std::string frame;
    std::uint16_t answer;
  };
  // Control frames may carry at most 125 bytes, a close payload cannot be a single byte, and 1005
  // may not be sent on the wire. 999, 2999 and 5000 lie outside the codes a peer may send, so each
  // gets 1002. 4000 and 1001 are valid and echoed, and an empty close is answered with 1000.
  const Case cases[] = {
      // A ping that claims 2^63 - 1 bytes: refused on its header, none of it waited for.
      {"huge ping", client_frame(0x89, "\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), 1002},
      {"ping of 126", client_frame(0x89, std::string("\xFE\x00\x7E", 3)), 1002},
      {"one-byte close", client_frame(0x88, "\x81", "x"), 1002},
      {"close 1005", close_with(1005), 1002},
      {"close 999", close_with(999), 1002},
      {"close 2999", close_with(2999), 1002},
      {"close 5000", close_with(5000), 1002},
      {"close 4000", close_with(4000), 4000},
      {"close 1001", close_with(1001), 1001},
      {"empty close", client_frame(0x88, "\x80"), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws;
    ASSERT_EQ(ws.connect(server.port(), "/quiet"), 101u);
    auto& socket = ws.stream().next_layer();
    asio::write(socket, asio::buffer(c.frame));
    // The server's close frame: 0x88, its length, then the code.
    const std::string answer = read_for(socket, std::chrono::seconds(5), 4);
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer.substr(0, 2), "\x88\x02");
    EXPECT_EQ((static_cast<std::uint8_t>(answer[2]) << 8) | static_cast<std::uint8_t>(answer[3]),
              c.answer);
  }
}

}  // namespace
}  // namespace selvarin::http
