// The engine's application frame over real sockets: the token check, the
// cross-origin policy, GET /ready and the event feed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/api/app.hpp"
#include "engine/api/auth.hpp"
#include "engine/api/feed.hpp"
#include "engine/state/state.hpp"
#include "platform/http/tests/server/server_test_support.hpp"

namespace selvarin::api {
namespace {

using namespace http::testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class AppTest : public ::testing::Test {
 protected:
  void TearDown() override {
    state.secrets = RuntimeSecrets{};
    state.event_subscribers.clear();
  }
};

// A protected route of the shape every protected router has.
std::unique_ptr<http::App> protected_app() {
  auto app = std::make_unique<http::App>("t", "1");
  app->set_cors(cors_policy());
  http::Router router = app->include_router("/settings", {verify_token});
  router.get("").handle([](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json({{"ok", true}});
  });
  router.get("/boom").handle([](http::Request&) -> asio::awaitable<http::Response> {
    throw std::runtime_error("failure");
    co_return http::Response{};
  });
  return app;
}

TEST_F(AppTest, TokenCheckTable) {
  auto app = protected_app();
  ServerThread server(*app);
  struct Case {
    std::string expected;
    std::string x_token;  // "-" : header absent
    std::string authorization;
    unsigned status;
  };
  const Case cases[] = {
      {"tok", "tok", "-", 200},
      {"tok", "-", "Bearer tok", 200},
      {"tok", "", "Bearer tok", 200},  // an empty X header falls back to the bearer value
      {"tok", "", "BEARER tok", 200},
      {"tok", "-", "bEaReR tok", 200},
      {"tok", "", "Bearer  tok", 401},  // the second blank is part of the token
      {"tok", "", "Bearer TOK", 401},
      {"tok", "wrong", "Bearer tok", 401},  // a wrong X header is never replaced
      {"tok", "-", "Basic tok", 401},
      {"tok", "-", "Bearertok", 401},
      {"tok", "-", "-", 401},
      {"tok", "Tok", "-", 401},
      {"", "-", "-", 503},
      {"", "anything", "Bearer anything", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected + " | " + c.x_token + " | " + c.authorization);
    server.on_io([&] { state.secrets.auth_token = c.expected; });
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/settings", 11);
    if (c.x_token != "-") req.set("X-Selvarin-Token", c.x_token);
    if (c.authorization != "-") req.set(bhttp::field::authorization, c.authorization);
    Client client(server.port());
    const Reply r = client.send(std::move(req));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"detail":"Unauthorized"})");
    } else if (c.status == 503) {
      EXPECT_EQ(r.body, R"({"detail":"Auth token not configured"})");
    }
  }
}

TEST_F(AppTest, CorsOriginsOfTheEngine) {
  auto app = create_app();
  ServerThread server(*app);
  Client client(server.port());
  for (const char* origin :
       {"selvarin://localhost", "http://selvarin.localhost", "https://selvarin.localhost",
        "http://localhost:1420", "http://127.0.0.1:5173", "http://localhost:3000",
        "http://127.0.0.1", "https://selvarin.localhost:8443"}) {
    SCOPED_TRACE(origin);
    // Preflight on a protected path: answered without any token.
    const Reply pre =
        client.request(bhttp::verb::options, "/chat/stream", {},
                       {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(pre.status, 200u);
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(pre.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(client.get("/ready", {{"Origin", origin}}).header("Access-Control-Allow-Origin"),
              origin);
  }
  for (const char* origin : {"http://example.com", "http://localhost.example.com",
                             "http://192.168.1.2:1420", "file://", "null"}) {
    SCOPED_TRACE(origin);
    const Reply pre =
        client.request(bhttp::verb::options, "/ready", {},
                       {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(pre.status, 400u);
    EXPECT_EQ(pre.body, "Disallowed CORS origin");
    EXPECT_FALSE(
        client.get("/ready", {{"Origin", origin}}).has_header("Access-Control-Allow-Origin"));
  }

  // A failure answered with 500 still carries the grant, so the page sees the
  // error instead of an unreachable engine.
  auto failing = protected_app();
  ServerThread other(*failing);
  other.on_io([] { state.secrets.auth_token = "tok"; });
  Client c2(other.port());
  const Reply r =
      c2.get("/settings/boom", {{"X-Selvarin-Token", "tok"}, {"Origin", "selvarin://localhost"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "selvarin://localhost");
}

TEST_F(AppTest, OnlyLoopbackNamesAreAnswered) {
  auto app = create_app();
  ServerThread server(*app);
  Client client(server.port());
  for (const char* host : {"127.0.0.1:8765", "localhost", "selvarin.localhost:8765", "[::1]:80"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(client.get("/ready", {{"Host", host}}).status, 200u);
  }
  // A page whose own name was pointed at 127.0.0.1.
  const Reply r = client.get("/ready", {{"Host", "attacker.example:8765"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Invalid host header");
}

TEST_F(AppTest, ReadyIsOpenAndReportsWhatIsHeld) {
  auto app = create_app();
  ServerThread server(*app);
  Client client(server.port());
  EXPECT_EQ(client.get("/ready").body,
            R"({"ok":true,"mt5_connected":false,"db":false,"auth_configured":false})");
  server.on_io([] { state.secrets.auth_token = "tok"; });
  EXPECT_EQ(client.get("/ready").body,
            R"({"ok":true,"mt5_connected":false,"db":false,"auth_configured":true})");
  EXPECT_EQ(client.get("/nowhere").body, R"({"detail":"Not Found"})");
}

class FeedTest : public AppTest {
 protected:
  FeedTest() : app_(create_app(AppOptions{&clock_})), server_(*app_) {
    server_.on_io([] { state.secrets.auth_token = "tok"; });
  }
  // The server's thread still ends the last feeds' subscriptions; the shared
  // state is reset only once it has stopped.
  void TearDown() override {
    server_.stop();
    AppTest::TearDown();
  }

  std::size_t sleepers() {
    return server_.on_io([this] { return clock_.sleepers(); });
  }
  std::size_t subscribers() {
    return server_.on_io([] { return state.event_subscribers.size(); });
  }
  // Moves the clock once `n` feeds wait on it, so every wait starts before it moves.
  void advance_when_waiting(std::size_t n, async::Duration d) {
    ASSERT_TRUE(eventually([&] { return sleepers() == n; }));
    server_.on_io([&] { clock_.advance(d); });
  }
  void broadcast(const std::string& type, int n) {
    server_.on_io([&] {
      nlohmann::ordered_json payload = {{"n", n}};
      asio::co_spawn(server_.io(), state.broadcast(make_event(type, std::move(payload))),
                     asio::detached);
    });
  }

  async::ManualClock clock_;
  std::unique_ptr<http::App> app_;
  ServerThread server_;
};

TEST_F(FeedTest, ConnectedFirstThenPingOnlyAfterTwentySecondsOfSilence) {
  WsClient ws;
  ASSERT_EQ(ws.connect(server_.port(), "/ws?token=tok"), 101u);
  EXPECT_EQ(ws.read(), std::string(CONNECTED_FRAME));
  EXPECT_EQ(subscribers(), 1u);

  advance_when_waiting(1, 20s);
  EXPECT_EQ(ws.read(), std::string(PING_FRAME));

  // An event every 10 s: the wait starts again after each frame, so no ping.
  for (int i = 0; i < 3; ++i) {
    advance_when_waiting(1, 10s);
    broadcast("session_tick", i);
    EXPECT_EQ(ws.read(), R"({"type":"session_tick","payload":{"n":)" + std::to_string(i) + "}}");
  }
  advance_when_waiting(1, 19s);
  broadcast("order", 9);
  EXPECT_EQ(ws.read(), R"({"type":"order","payload":{"n":9}})");
  advance_when_waiting(1, 20s);
  EXPECT_EQ(ws.read(), std::string(PING_FRAME));
}

TEST_F(FeedTest, ClientFramesAreDroppedPingsAnsweredAndCloseEchoed) {
  WsClient ws;
  ASSERT_EQ(ws.connect(server_.port(), "/ws?token=tok"), 101u);
  EXPECT_EQ(ws.read(), std::string(CONNECTED_FRAME));
  std::atomic<bool> pong{false};
  ws.stream().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong && payload == "are you there") pong = true;
  });
  // 64-bit and 16-bit payload lengths, then a ping; the feed sends nothing back
  // for the data frames.
  ws.stream().write(asio::buffer(std::string(70000, 'a')));
  ws.stream().write(asio::buffer(std::string(300, 'b')));
  ws.stream().ping("are you there");
  // The pong is read on the way to the next data frame; the feed's own pings
  // provide those frames (the pong may trail the first of them).
  for (int round = 0; round < 5 && !pong; ++round) {
    advance_when_waiting(1, 20s);
    EXPECT_EQ(ws.read(), std::string(PING_FRAME));
  }
  EXPECT_TRUE(pong);
  ws.stream().close(websocket::close_code::going_away);
  EXPECT_EQ(ws.read(), std::nullopt);  // our close answered, the socket ends
  EXPECT_TRUE(eventually([&] { return subscribers() == 0; }));
}

TEST_F(FeedTest, EverySocketGetsEveryEventOnceAndClosingOneRemovesOnlyItsQueue) {
  WsClient a, b;
  ASSERT_EQ(a.connect(server_.port(), "/ws?token=tok"), 101u);
  ASSERT_EQ(b.connect(server_.port(), "/ws?token=tok"), 101u);
  EXPECT_EQ(a.read(), std::string(CONNECTED_FRAME));
  EXPECT_EQ(b.read(), std::string(CONNECTED_FRAME));
  ASSERT_TRUE(eventually([&] { return subscribers() == 2; }));
  for (int i = 0; i < 3; ++i) broadcast("kill_switch", i);
  for (WsClient* ws : {&a, &b}) {
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(ws->read(), R"({"type":"kill_switch","payload":{"n":)" + std::to_string(i) + "}}");
  }
  const auto b_queue = server_.on_io([] { return state.event_subscribers[1]; });
  a.close();
  ASSERT_TRUE(eventually([&] { return subscribers() == 1; }));
  EXPECT_EQ(server_.on_io([] { return state.event_subscribers[0]; }), b_queue);
  broadcast("order", 7);
  EXPECT_EQ(b.read(), R"({"type":"order","payload":{"n":7}})");

  // A vanished peer loses its queue too.
  b.drop();
  EXPECT_TRUE(eventually([&] { return subscribers() == 0; }));
}

TEST_F(FeedTest, ClosedQueueEndsTheSocket) {
  WsClient ws;
  ASSERT_EQ(ws.connect(server_.port(), "/ws?token=tok"), 101u);
  EXPECT_EQ(ws.read(), std::string(CONNECTED_FRAME));
  ASSERT_TRUE(eventually([&] { return sleepers() == 1; }));
  server_.on_io([] { state.event_subscribers.front()->close(); });
  EXPECT_EQ(ws.read(), std::nullopt);
  EXPECT_EQ(ws.close_code(), 1008);
  EXPECT_TRUE(eventually([&] { return subscribers() == 0; }));
}

// A client that stops reading while large events flow: once the write to it is
// stuck and its queue passes the byte bound, its connection ends and its queue
// goes; the reader beside it receives every event.
TEST_F(FeedTest, AStalledReaderIsCutOffAndTheLiveOneGetsEveryEvent) {
  WsClient stalled, live;
  auto& raw = beast::get_lowest_layer(stalled.stream());
  raw.open(tcp::v4());
  // A small window, so that the kernel holds little of what the engine sends.
  raw.set_option(asio::socket_base::receive_buffer_size(4096));
  ASSERT_EQ(stalled.connect(server_.port(), "/ws?token=tok"), 101u);
  ASSERT_EQ(live.connect(server_.port(), "/ws?token=tok"), 101u);
  EXPECT_EQ(stalled.read(), std::string(CONNECTED_FRAME));
  EXPECT_EQ(live.read(), std::string(CONNECTED_FRAME));
  ASSERT_TRUE(eventually([&] { return subscribers() == 2; }));

  const std::string body(1 << 20, 'x');
  const int events = 48;
  for (int i = 0; i < events; ++i) {
    server_.on_io([&] {
      asio::co_spawn(server_.io(),
                     state.broadcast(make_event("agent_activity", {{"n", i}, {"body", body}})),
                     asio::detached);
    });
    const std::optional<std::string> frame = live.read();
    ASSERT_TRUE(frame) << i;
    EXPECT_TRUE(
        frame->starts_with(R"({"type":"agent_activity","payload":{"n":)" + std::to_string(i) + ","))
        << i;
  }
  EXPECT_TRUE(eventually([&] { return subscribers() == 1; }));
  // What reached the stalled client's socket before the cut ends without a
  // close frame: a frame may have been cut short.
  while (stalled.read()) {
  }
  EXPECT_NE(stalled.close_code(), 1000);
}

TEST_F(FeedTest, OnlyTheWebviewAndLoopbackPagesMayOpenTheFeed) {
  WsClient foreign;
  EXPECT_EQ(foreign.connect(server_.port(), "/ws?token=tok", "http://attacker.example"), 403u);
  for (const char* origin : {"selvarin://localhost", "http://localhost:5173", ""}) {
    SCOPED_TRACE(origin);
    WsClient ws;
    EXPECT_EQ(ws.connect(server_.port(), "/ws?token=tok", origin), 101u);
  }
}

TEST_F(FeedTest, WrongMissingOrUnconfiguredTokenRefusesTheUpgrade) {
  for (const char* target : {"/ws?token=nope", "/ws", "/ws?token=", "/ws?token=TOK"}) {
    WsClient ws;
    EXPECT_EQ(ws.connect(server_.port(), target), 403u) << target;
  }
  server_.on_io([] { state.secrets.auth_token.clear(); });
  WsClient ws;
  EXPECT_EQ(ws.connect(server_.port(), "/ws?token="), 403u);
  EXPECT_EQ(subscribers(), 0u);
}

}  // namespace
}  // namespace selvarin::api
