// The client over plain HTTP against scripted loopback servers: what goes on the
// wire, how each body framing is read, redirects, time-outs and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/async/async_event.hpp"
#include "platform/http/client.hpp"
#include "platform/http/tests/client/loopback_server.hpp"

namespace selvarin::http {
namespace {

using namespace std::chrono_literals;
using loopback::LoopbackServer;
using loopback::run;
using loopback::ServerSide;
using ::testing::HasSubstr;
using ::testing::Not;
using tcp = asio::ip::tcp;

// A handler that answers every request with the same bytes.
loopback::Handler answer(const std::string& raw) {
  // The raw bytes go out as given, so a test can script malformed or partial answers as easily as
  // good ones.
  return [raw](ServerSide& side) -> asio::awaitable<void> { co_await side.write(raw); };
}

// One chunk of a chunked body.
std::string chunk(const std::string& data) {
  char size[16];
  // The chunk size is lowercase hex without leading zeros: chunk("hello") gives "5\r\nhello\r\n",
  // and a 64-byte piece gives "40".
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size + ("\r\n" + data + "\r\n");
}

std::vector<std::string> names_of(const HeaderFields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.name);
  return out;
}

class ClientHttpTest : public ::testing::Test {
 protected:
  ClientRequest get(const std::string& url) {
    ClientRequest r;
    r.url = url;
    return r;
  }

  // Drives the whole request on this fixture's io_context and returns its response or rethrows its
  // failure.
  ClientResponse request(ClientRequest r) { return run(ioc, client.request(std::move(r))); }

  // The failure a request ends in; the test fails when it succeeds instead.
  ClientError failure(ClientRequest r) {
    try {
      request(std::move(r));
    } catch (const ClientError& e) {
      return e;
    }
    ADD_FAILURE() << "request succeeded";
    // A placeholder kind lets the calling test go on checking after the failure above has been
    // recorded.
    return ClientError(ClientErrorKind::protocol, "");
  }

  asio::io_context ioc;
  Client client{ioc.get_executor(), ClientOptions{}};
};

TEST_F(ClientHttpTest, GetSendsTheCallersHeadersInOrderAndReadsTheAnswer) {
  LoopbackServer server(ioc,
                        answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Trace: a\r\n"
                               "Content-Length: 2\r\n\r\n[]"));
  ClientRequest req = get(server.url("/ff_calendar_thisweek.json?x=1&y=2"));
  req.headers = {{"User-Agent", "Selvarin/0.1 (+local trading agent; economic calendar)"},
                 {"Accept", "application/json"},
                 {"x-lower-case", "kept"}};
  const ClientResponse res = request(req);

  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.reason, "OK");
  EXPECT_EQ(res.body, "[]");
  EXPECT_EQ(res.url, req.url);
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.header("X-TRACE"), "a");
  EXPECT_EQ(res.header("Retry-After"), std::nullopt);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto& seen = server.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/ff_calendar_thisweek.json?x=1&y=2");
  // The client puts Host first, keeps the caller's headers in their order and spelling, and
  // appends Connection and Accept-Encoding after them.
  EXPECT_THAT(names_of(seen.headers),
              ::testing::ElementsAre("Host", "User-Agent", "Accept", "x-lower-case", "Connection",
                                     "Accept-Encoding"));
  EXPECT_EQ(find_header(seen.headers, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(find_header(seen.headers, "User-Agent"),
            "Selvarin/0.1 (+local trading agent; economic calendar)");
  // Bodies must arrive as sent: nothing may invite a compression we do not decode.
  EXPECT_EQ(find_header(seen.headers, "Accept-Encoding"), "identity");
}

TEST_F(ClientHttpTest, PostSendsItsBodyWithContentLength) {
  LoopbackServer server(ioc, answer("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
  ClientRequest req = get(server.url("/v1/embeddings"));
  req.method = "POST";
  req.headers = {{"Authorization", "Bearer sk-test"},
                 {"Content-Type", "application/json"},
                 {"Content-Length", "999"}};  // a wrong length from the caller is not sent
  req.body = R"({"input":"é"})";
  const ClientResponse res = request(req);

  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "");
  const auto& seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, req.body);
  // The length is counted from the body's bytes, not its characters, so a multi-byte "é" counts
  // more than once.
  EXPECT_EQ(find_header(seen.headers, "Content-Length"), std::to_string(req.body.size()));
  EXPECT_EQ(find_header(seen.headers, "Authorization"), "Bearer sk-test");
}

TEST_F(ClientHttpTest, ErrorStatusesAreAnswersWithTheirHeaders) {
  LoopbackServer server(ioc, answer("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\n"
                                    "Content-Length: 4\r\n\r\nslow"));
  // An error status is an ordinary answer: it is returned with its reason, headers and body rather
  // than thrown.
  const ClientResponse res = request(get(server.url("/feed")));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.reason, "Too Many Requests");
  EXPECT_EQ(res.header("retry-after"), "120");
  EXPECT_EQ(res.body, "slow");
}

TEST_F(ClientHttpTest, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    std::string method;
    std::string raw;
    std::string body;
  };
  // The chunked case has a chunk extension (";ext=1") and a one-byte chunk holding a space, which
  // together give the middle blank of "hello world".
  const std::vector<Case> cases = {
      {"content-length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world",
       "hello world"},
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n "
       "\r\n5\r\nworld\r\n0\r\n\r\n",
       "hello world"},
      {"until close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello\nworld",
       "hello\nworld"},
      {"204 has none", "GET", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"HEAD has none", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", ""},
      {"interim answer skipped", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(ioc, answer(c.raw));
    ClientRequest req = get(server.url("/"));
    req.method = c.method;
    const ClientResponse res = request(req);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(ClientHttpTest, BrokenOrOversizedAnswersFail) {
  struct Case {
    const char* name;
    std::string raw;
    ClientErrorKind kind;
  };
  // With a cap of 100 bytes: a declared 1000 is refused from the header alone, two 64-byte chunks
  // make 128, and 200 bytes read until close also exceed it.
  const std::vector<Case> cases = {
      {"declared length above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
       ClientErrorKind::too_large},
      {"chunks above the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
           "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n",
       ClientErrorKind::too_large},
      {"until close above the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(200, 'c'),
       ClientErrorKind::too_large},
      {"closed before the declared length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       ClientErrorKind::protocol},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", ClientErrorKind::protocol},
      {"closed before any answer", "", ClientErrorKind::protocol},
  };
  ClientOptions small;
  small.max_body_bytes = 100;
  Client capped(ioc.get_executor(), small);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(ioc, answer(c.raw));
    try {
      run(ioc, capped.request(get(server.url("/"))));
      ADD_FAILURE() << "request succeeded";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // Every failure message names host and port, so a log shows which server misbehaved.
      EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:" + std::to_string(server.port())));
    }
  }
}

TEST_F(ClientHttpTest, InvalidRequestsFailBeforeAnyConnection) {
  // The first value smuggles a CRLF to start a header of its own, and the second name contains a
  // space; both must be refused.
  const std::vector<std::pair<std::string, std::string>> header_cases = {
      {"X-Ok", "a\r\nInjected: yes"}, {"Bad Name", "v"}};
  // These cover another scheme, an empty host, no scheme at all, mailto, and port 0.
  const std::vector<std::string> urls = {"ftp://example.com/x", "http://", "not a url",
                                         "mailto:a@example.com", "http://example.com:0/"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(failure(get(url)).kind(), ClientErrorKind::invalid_request);
  }
  LoopbackServer server(ioc, answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  for (const auto& [name, value] : header_cases) {
    SCOPED_TRACE(name);
    ClientRequest req = get(server.url("/"));
    req.headers = {{name, value}};
    EXPECT_EQ(failure(req).kind(), ClientErrorKind::invalid_request);
  }
  ClientRequest bad_method = get(server.url("/"));
  bad_method.method = "GET /evil";
  EXPECT_EQ(failure(bad_method).kind(), ClientErrorKind::invalid_request);
  // None of these checks may reach the network: the loopback server must never have seen a
  // request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientHttpTest, FailureMessagesNameTheHostButNeverTheQueryOrCredentials) {
  // A port that was just free: nothing listens there.
  std::uint16_t dead_port;
  {
    // Binding port 0 makes the system pick a free port; closing the acceptor at the end of the
    // block leaves nobody listening on it.
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead_port = probe.local_endpoint().port();
  }
  ClientRequest req =
      get("http://127.0.0.1:" + std::to_string(dead_port) + "/v1/models?api_key=sk-secret");
  req.headers = {{"Authorization", "Bearer sk-secret"}};
  const ClientError e = failure(req);
  EXPECT_EQ(e.kind(), ClientErrorKind::connect);
  EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:" + std::to_string(dead_port)));
  // The connect error must not echo the query string or the Authorization value.
  EXPECT_THAT(e.what(), Not(HasSubstr("sk-secret")));
  EXPECT_THAT(e.what(), Not(HasSubstr("api_key")));
}

// ---------------------------------------------------------------- streamed bodies

TEST_F(ClientHttpTest, StreamedLinesArriveBeforeTheBodyEnds) {
  async::AsyncEvent first_line_read;
  // The server holds back the rest of the body until first_line_read is set, so the test would
  // hang if next_line waited for the whole body.
  LoopbackServer server(ioc, [&](ServerSide& side) -> asio::awaitable<void> {
    co_await side.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    co_await side.write(chunk("event: response.created\r\n"));
    // The next line is only sent once the client has shown it read the first.
    co_await first_line_read.wait();
    co_await side.write(chunk("\r\ndata: {\"a\":1}\r\n") + "0\r\n\r\n");
  });
  run(ioc, [&]() -> asio::awaitable<void> {
    StreamedResponse stream = co_await client.open(get(server.url("/v1/responses")));
    EXPECT_EQ(stream.status(), 200);
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    EXPECT_EQ(co_await stream.next_line(), "event: response.created");
    first_line_read.set();
    // The second chunk starts with "\r\n", which ends an empty line right after the first one.
    EXPECT_EQ(co_await stream.next_line(), "");
    EXPECT_EQ(co_await stream.next_line(), "data: {\"a\":1}");
    EXPECT_EQ(co_await stream.next_line(), std::nullopt);
    // Once the body has ended, every further call keeps returning nullopt.
    EXPECT_EQ(co_await stream.next_line(), std::nullopt);
  }());
}

TEST_F(ClientHttpTest, StreamedLinesSplitOnLfCrLfAndALoneCrInEveryFraming) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written one after another
    std::vector<std::string> lines;
  };
  const std::string head_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "a\r" ends the first chunk and "\nb\n" starts the next, so the CR and LF belong to one line
  // ending. In the lone-CR case, "a\rb\r" + "\nc\r\rd" splits into a, b, c, an empty line between
  // the two CRs, and d.
  const std::vector<Case> cases = {
      // "a\r" + "\nb" puts the CR and LF in different chunks; the line still ends once.
      {"chunked, ending split across chunks",
       {head_chunked, "2\r\na\r\r\n", "3\r\n\nb\n\r\n", "0\r\n\r\n"},
       {"a", "b"}},
      {"content-length, last line unterminated",
       {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nx\n\ny\r\nzz"},
       {"x", "", "y", "zz"}},
      {"until close", {"HTTP/1.1 200 OK\r\n\r\none\ntwo\n"}, {"one", "two"}},
      {"empty body", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, {}},
      // A lone CR ends a line too; one that ends a chunk waits to see whether an LF follows.
      {"lone CR",
       {head_chunked, chunk("a\rb\r"), chunk("\nc\r\rd"), "0\r\n\r\n"},
       {"a", "b", "c", "", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(ioc, [&](ServerSide& side) -> asio::awaitable<void> {
      for (const auto& p : c.pieces) co_await side.write(p);
    });
    run(ioc, [&]() -> asio::awaitable<void> {
      StreamedResponse stream = co_await client.open(get(server.url("/")));
      std::vector<std::string> lines;
      for (;;) {
        auto line = co_await stream.next_line();
        if (!line) break;
        lines.push_back(*line);
      }
      EXPECT_EQ(lines, c.lines);
    }());
  }
}

TEST_F(ClientHttpTest, AKeptConnectionTheServerLetGoIsReplacedByANewOne) {
  ClientOptions options;
  options.keep_alive_idle = std::chrono::seconds(5);
  Client kept(ioc.get_executor(), options);
  // Each connection answers once, then takes the next request in and ends.
  LoopbackServer server(ioc, [](ServerSide& side) -> asio::awaitable<void> {
    // This server answers once, then reads the next request on the same connection and closes
    // without answering it.
    co_await side.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    co_await side.read_next_request();
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(ioc, kept.request(get(server.url("/")))).body, "ok");
  EXPECT_EQ(server.connections(), 3);
  // Five requests: the first on connection 1, the second written to connection 1 before it closes,
  // then a retry on connection 2. The third request goes out there and is retried again on
  // connection 3.
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(kept.connections_opened(), 3u);
}

// Concurrent turns send their model calls together; after the first burst,
// the next finds every connection it needs kept, not a few of them.
TEST_F(ClientHttpTest, ABurstOfConcurrentRequestsFindsItsConnectionsAgain) {
  ClientOptions options;
  options.keep_alive_idle = std::chrono::seconds(5);
  Client kept(ioc.get_executor(), options);
  LoopbackServer server(ioc, [](ServerSide& side) -> asio::awaitable<void> {
    for (;;) {
      co_await side.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      co_await side.read_next_request();  // ends when the client closes
    }
  });
  constexpr int kBurst = 20;
  // Each burst starts twenty requests at once and runs the context one handler at a time until all
  // twenty completion handlers have run. restart is needed because an earlier run left the context
  // stopped.
  const auto burst = [&] {
    int ended = 0;
    int answered = 0;
    for (int i = 0; i < kBurst; ++i) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            if ((co_await kept.request(get(server.url("/")))).body == "ok") ++answered;
          },
          [&](std::exception_ptr) { ++ended; });
    }
    ioc.restart();
    while (ended < kBurst && ioc.run_one() > 0) {
    }
    EXPECT_EQ(answered, kBurst);
  };
  burst();
  // The first burst needs one connection per concurrent request; the later bursts must open none
  // and leave all twenty idle.
  EXPECT_EQ(kept.connections_opened(), std::size_t{kBurst});
  burst();
  burst();
  EXPECT_EQ(kept.connections_opened(), std::size_t{kBurst});
  EXPECT_EQ(kept.idle_connections(), std::size_t{kBurst});
}

TEST_F(ClientHttpTest, ReadAllAfterSomeLinesGivesTheRest) {
  // Content-Length 12 is "first\n" (6 bytes) plus "rest\r\n" (6 bytes).
  LoopbackServer server(ioc,
                        answer("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nfirst\nrest\r\n"));
  run(ioc, [&]() -> asio::awaitable<void> {
    StreamedResponse stream = co_await client.open(get(server.url("/")));
    EXPECT_EQ(co_await stream.next_line(), "first");
    // read_all returns the remaining bytes unsplit, so the trailing CRLF is kept.
    EXPECT_EQ(co_await stream.read_all(), "rest\r\n");
  }());
}

TEST_F(ClientHttpTest, AnOverlongLineFails) {
  ClientOptions small;
  // The body cap also bounds a single line: 100 x's before the newline exceed 64.
  small.max_body_bytes = 64;
  Client capped(ioc.get_executor(), small);
  LoopbackServer server(ioc, answer("HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'x') + "\n"));
  run(ioc, [&]() -> asio::awaitable<void> {
    StreamedResponse stream = co_await capped.open(get(server.url("/")));
    try {
      co_await stream.next_line();
      ADD_FAILURE() << "an overlong line was handed over";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), ClientErrorKind::too_large);
    }
  }());
}

// ---------------------------------------------------------------- redirects

TEST_F(ClientHttpTest, FollowsRelativeAndAbsoluteRedirects) {
  LoopbackServer target(ioc, answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"));
  const std::string absolute = target.url("/final?q=1");
  // Starting at "/start", the relative "next/step" resolves to "/next/step" and "../hop" then
  // resolves to "/hop". "/hop" falls to the last branch, which sends an absolute 307 to the other
  // server.
  LoopbackServer server(ioc, [&](ServerSide& side) -> asio::awaitable<void> {
    if (side.request.target == "/start") {
      co_await side.write("HTTP/1.1 301 Moved\r\nLocation: next/step\r\nContent-Length: 0\r\n\r\n");
    } else if (side.request.target == "/next/step") {
      // The body "abc" of a redirect is read and dropped; only the final answer's body is
      // returned.
      co_await side.write("HTTP/1.1 302 Found\r\nLocation: ../hop\r\nContent-Length: 3\r\n\r\nabc");
    } else {
      co_await side.write("HTTP/1.1 307 Temporary\r\nLocation: " + absolute +
                          "\r\nContent-Length: 0\r\n\r\n");
    }
  });
  ClientRequest req = get(server.url("/start"));
  req.headers = {{"User-Agent", "SelvarinResearch/0.1"},
                 {"Authorization", "Bearer sk-origin-only"}};
  const ClientResponse res = request(req);

  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "done");
  EXPECT_EQ(res.url, absolute);
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[1].target, "/next/step");
  EXPECT_EQ(server.requests()[2].target, "/hop");
  // The hops on the same host and port keep the Authorization header.
  EXPECT_EQ(find_header(server.requests()[2].headers, "Authorization"), "Bearer sk-origin-only");
  // Another port is another origin: the key stays behind, the rest goes along.
  const auto& moved = target.requests().at(0);
  EXPECT_EQ(moved.target, "/final?q=1");
  EXPECT_EQ(find_header(moved.headers, "Authorization"), std::nullopt);
  EXPECT_EQ(find_header(moved.headers, "User-Agent"), "SelvarinResearch/0.1");
  EXPECT_EQ(find_header(moved.headers, "Host"), "127.0.0.1:" + std::to_string(target.port()));
}

TEST_F(ClientHttpTest, RedirectsRewriteTheMethodAsBrowsersDo) {
  struct Case {
    int status;
    std::string method;
    std::string then_method;
    bool body_kept;
  };
  // 301, 302 and 303 turn POST into a bodyless GET, and 303 does so for PUT too. 307 and 308 keep
  // the method, the body and its Content-Type.
  const std::vector<Case> cases = {
      {303, "POST", "GET", false}, {302, "POST", "GET", false}, {301, "POST", "GET", false},
      {307, "POST", "POST", true}, {308, "PUT", "PUT", true},   {303, "PUT", "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    LoopbackServer server(ioc, [&](ServerSide& side) -> asio::awaitable<void> {
      if (side.request.target == "/form") {
        co_await side.write("HTTP/1.1 " + std::to_string(c.status) +
                            " Redirect\r\nLocation: /after\r\nContent-Length: 0\r\n\r\n");
      } else {
        co_await side.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      }
    });
    ClientRequest req = get(server.url("/form"));
    req.method = c.method;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = "{}";
    request(req);
    // Request 1 is the request that follows the redirect; request 0 was the original.
    const auto& after = server.requests().at(1);
    EXPECT_EQ(after.method, c.then_method);
    EXPECT_EQ(after.body, c.body_kept ? "{}" : "");
    EXPECT_EQ(find_header(after.headers, "Content-Type").has_value(), c.body_kept);
  }
}

TEST_F(ClientHttpTest, RedirectLoopsAreBounded) {
  LoopbackServer server(
      ioc, answer("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"));
  ClientRequest req = get(server.url("/again"));
  req.max_redirects = 3;
  const ClientError e = failure(req);
  EXPECT_EQ(e.kind(), ClientErrorKind::redirect);
  EXPECT_THAT(e.what(), HasSubstr("too many redirects"));
  // max_redirects 3 allows the first request and three followed hops before the fourth Location is
  // refused.
  EXPECT_EQ(server.requests().size(), 4u);  // the request and three redirects
}

TEST_F(ClientHttpTest, RedirectsAreReturnedWhenNotFollowed) {
  LoopbackServer server(
      ioc, answer("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"));
  ClientRequest req = get(server.url("/"));
  req.follow_redirects = false;
  const ClientResponse res = request(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientHttpTest, RedirectToAnotherSchemeIsRefused) {
  LoopbackServer server(
      ioc,
      answer("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/file\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(failure(get(server.url("/"))).kind(), ClientErrorKind::redirect);
}

// ---------------------------------------------------------------- connect-address hook

asio::awaitable<std::vector<asio::ip::address>> addresses(std::vector<asio::ip::address> a) {
  co_return a;
}

TEST_F(ClientHttpTest, TheConnectAddressHookDecidesWhereEveryHopConnects) {
  std::uint16_t port = 0;
  // The handler captures port by reference because the port is known only once the server exists;
  // it is set before any request is made.
  LoopbackServer server(ioc, [&port](ServerSide& side) -> asio::awaitable<void> {
    if (side.request.target == "/start") {
      co_await side.write("HTTP/1.1 302 Found\r\nLocation: http://second.test:" +
                          std::to_string(port) + "/final\r\nContent-Length: 0\r\n\r\n");
    } else {
      co_await side.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    }
  });
  port = server.port();
  std::vector<std::string> asked;
  ClientOptions options;
  options.connect_addresses = [&asked](const std::string& host) {
    asked.push_back(host);
    return addresses({asio::ip::make_address("127.0.0.1")});
  };
  Client hooked(ioc.get_executor(), options);
  ClientRequest req = get("http://first.test:" + std::to_string(server.port()) + "/start");
  const ClientResponse res = run(ioc, hooked.request(req));
  EXPECT_EQ(res.body, "done");
  // The hook is asked once per hop, with the host name alone and no port.
  EXPECT_EQ(asked, (std::vector<std::string>{"first.test", "second.test"}));
  ASSERT_EQ(server.requests().size(), 2u);
  // The Host header keeps the URL's name even though the connection went to 127.0.0.1.
  EXPECT_EQ(find_header(server.requests()[1].headers, "Host"),
            "second.test:" + std::to_string(server.port()));
  // Literals are asked about too, and the hook has the last word: the server
  // listens on 127.0.0.1 only.
  asked.clear();
  run(ioc, hooked.request(get("http://[::1]:" + std::to_string(server.port()) + "/final")));
  // The IPv6 literal reaches the hook without its brackets.
  EXPECT_EQ(asked, std::vector<std::string>{"::1"});
}

TEST_F(ClientHttpTest, TheHooksRefusalReachesTheCallerAndNothingConnects) {
  LoopbackServer server(ioc, answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused by the caller") {}
  };
  ClientOptions options;
  options.connect_addresses =
      [](const std::string&) -> asio::awaitable<std::vector<asio::ip::address>> {
    throw Refused();
  };
  Client refusing(ioc.get_executor(), options);
  // An exception thrown by the hook reaches the caller as it is, not wrapped in a ClientError.
  EXPECT_THROW(run(ioc, refusing.request(get(server.url("/")))), Refused);

  // An empty address list is a connect failure, not a hang.
  options.connect_addresses = [](const std::string&) { return addresses({}); };
  Client empty(ioc.get_executor(), options);
  try {
    run(ioc, empty.request(get(server.url("/"))));
    ADD_FAILURE() << "connected without an address";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientErrorKind::connect) << e.what();
  }
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------- time-outs and cancellation

TEST_F(ClientHttpTest, AServerThatNeverAnswersTimesOut) {
  LoopbackServer server(
      ioc, [](ServerSide& side) -> asio::awaitable<void> { co_await side.wait_closed(); });
  ClientRequest req = get(server.url("/"));
  // The server reads the request and never answers, so the 100 ms read time-out ends the request.
  req.read_timeout = 100ms;
  const ClientError e = failure(req);
  EXPECT_EQ(e.kind(), ClientErrorKind::timeout);
  EXPECT_THAT(e.what(), HasSubstr("timed out"));
  // The short wait lets the server see the client close the connection it gave up on.
  run(ioc, [&]() -> asio::awaitable<void> {
    // The client closes the connection it gave up on.
    asio::steady_timer settle(ioc, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
  }());
  EXPECT_EQ(server.peer_closes(), 1);
}

TEST_F(ClientHttpTest, TheTotalTimeOutBoundsATricklingAnswer) {
  // Each byte arrives after 20 ms, far inside the 1 s read time-out, so only the 200 ms total
  // time-out can end this.
  LoopbackServer server(ioc, [&](ServerSide& side) -> asio::awaitable<void> {
    co_await side.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    for (int i = 0; i < 100; ++i) {
      asio::steady_timer pause(ioc, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
      co_await side.write("x");
    }
  });
  ClientRequest req = get(server.url("/"));
  req.read_timeout = 1s;
  req.total_timeout = 200ms;
  const ClientError e = failure(req);
  EXPECT_EQ(e.kind(), ClientErrorKind::timeout);
  EXPECT_THAT(e.what(), HasSubstr("total"));
}

TEST_F(ClientHttpTest, CancellingAStreamClosesItsConnection) {
  LoopbackServer server(ioc, [](ServerSide& side) -> asio::awaitable<void> {
    co_await side.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n");
    co_await side.wait_closed();
  });
  run(ioc, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    StreamedResponse stream = co_await client.open(get(server.url("/")));
    EXPECT_EQ(co_await stream.next_line(), "first");
    asio::steady_timer give_up(ioc, 50ms);
    // The timer wins the race, and the operator cancels the pending next_line; that cancellation
    // must close the stream's connection.
    auto winner = co_await (stream.next_line() || give_up.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    // The server's wait for the end runs on this same thread.
    for (int i = 0; i < 50 && server.peer_closes() == 0; ++i) {
      asio::steady_timer settle(ioc, 10ms);
      co_await settle.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(server.peer_closes(), 1);
}

TEST_F(ClientHttpTest, ACancelledRequestRethrowsTheCancellationAndCloses) {
  LoopbackServer server(
      ioc, [](ServerSide& side) -> asio::awaitable<void> { co_await side.wait_closed(); });
  run(ioc, [&]() -> asio::awaitable<void> {
    asio::cancellation_signal cancel;
    bool cancelled = false;
    bool other_failure = false;
    // The cancellation slot lets the test cancel the request from outside. The handler tells the
    // expected operation_aborted apart from any ClientError.
    asio::co_spawn(ioc, client.request(get(server.url("/"))),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr e, const ClientResponse&) {
                         try {
                           if (e) std::rethrow_exception(e);
                         } catch (const ClientError&) {
                           other_failure = true;
                         } catch (const boost::system::system_error& se) {
                           cancelled = se.code() == asio::error::operation_aborted;
                         }
                       }));
    asio::steady_timer wait(ioc, 50ms);
    co_await wait.async_wait(asio::use_awaitable);
    // A terminal cancellation 50 ms in, while the request is still waiting for an answer that
    // never comes.
    cancel.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 50 && server.peer_closes() == 0; ++i) {
      asio::steady_timer settle(ioc, 10ms);
      co_await settle.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(other_failure);
  }());
  EXPECT_EQ(server.peer_closes(), 1);
}

TEST_F(ClientHttpTest, ClosingAStreamMidBodyClosesTheConnection) {
  LoopbackServer server(ioc, [](ServerSide& side) -> asio::awaitable<void> {
    co_await side.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst\n");
    co_await side.wait_closed();
  });
  run(ioc, [&]() -> asio::awaitable<void> {
    StreamedResponse stream = co_await client.open(get(server.url("/")));
    EXPECT_EQ(co_await stream.next_line(), "first");
    // Only 6 of the 100 declared bytes have been read, so close must drop the connection rather
    // than keep it for reuse; next_line then reports the end.
    stream.close();
    EXPECT_EQ(co_await stream.next_line(), std::nullopt);
    for (int i = 0; i < 50 && server.peer_closes() == 0; ++i) {
      asio::steady_timer settle(ioc, 10ms);
      co_await settle.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(server.peer_closes(), 1);
}

}  // namespace
}  // namespace selvarin::http
