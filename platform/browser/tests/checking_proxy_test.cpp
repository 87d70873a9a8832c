// The browser's checking proxy over real loopback sockets: it connects only to
// the addresses its hook answered, for tunnels and for plain requests alike,
// and refuses every other kind of request.
#include "platform/browser/checking_proxy.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/run_until_done.hpp"
#include "tests/fakes/web/fake_web_server.hpp"

namespace selvarin::browser {
namespace {

using tcp = asio::ip::tcp;
using selvarin::testing::FakeWebServer;
// Lets exchange read until the proxy closes and keep whatever arrived, even when the read ends in
// an error.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<std::vector<asio::ip::address>> loopback() {
  co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
}

// The throw surfaces at the proxy's co_await of the hook; the unreachable co_return only makes
// this a coroutine.
asio::awaitable<std::vector<asio::ip::address>> refuse() {
  throw std::runtime_error("not public");
  co_return std::vector<asio::ip::address>{};
}

// What the proxy answers to `first`, and, when the answer to it ends its head
// with 200, to `then` sent through the tunnel; read until the proxy closes.
asio::awaitable<std::string> exchange(std::uint16_t port, std::string first,
                                      std::string then = {}) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(first), asio::use_awaitable);
  std::string seen;
  // With a second message, the proxy's answer head is read first; anything but 200 is returned as
  // is and nothing goes through.
  if (!then.empty()) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(seen), "\r\n\r\n",
                                                   tuple_awaitable);
    if (ec || !seen.starts_with("HTTP/1.1 200")) co_return seen;
    (void)n;
    co_await asio::async_write(socket, asio::buffer(then), asio::use_awaitable);
  }
  // Reads to end of file, so the result is everything the proxy sent before closing.
  auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(seen), tuple_awaitable);
  (void)ec;
  (void)n;
  co_return seen;
}

// ioc is declared first so it is destroyed last; asked precedes proxy so the hook's vector exists
// before the proxy can call it.
class CheckingProxyTest : public ::testing::Test {
 protected:
  CheckingProxyTest()
      : site(ioc),
        hidden(ioc, "127.0.0.2", site.port()),
        proxy(ioc.get_executor(), [this](const std::string& host) {
          // Records every host the proxy asks about and allows only "allowed.test".
          asked.push_back(host);
          return host == "allowed.test" ? loopback() : refuse();
        }) {
    site.set_page("/page", {200, {{"Content-Type", "text/plain"}}, "checked"});
    hidden.set_page("/page", {200, {{"Content-Type", "text/plain"}}, "hidden"});
  }
  std::string send(std::string first, std::string then = {}) {
    // Drives the io_context until this one exchange has finished.
    return async::run_until_done(ioc, exchange(proxy.port(), std::move(first), std::move(then)));
  }
  std::string authority(const std::string& host) const {
    return host + ":" + std::to_string(site.port());
  }

  asio::io_context ioc;
  FakeWebServer site;
  FakeWebServer hidden;
  std::vector<std::string> asked;
  CheckingProxy proxy;
};

TEST_F(CheckingProxyTest, APlainRequestGoesToTheCheckedAddressInOriginForm) {
  const std::string answer = send("GET http://" + authority("allowed.test") +
                                  "/page?q=1 HTTP/1.1\r\nHost: " + authority("allowed.test") +
                                  "\r\nProxy-Connection: keep-alive\r\nUser-Agent: t\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("checked"), std::string::npos) << answer;
  // The absolute URL arrived upstream as origin form with its query intact.
  ASSERT_EQ(site.requests(), std::vector<std::string>{"/page?q=1"});
  const auto& headers = site.request_headers().at(0);
  EXPECT_EQ(headers.at("Host"), authority("allowed.test"));
  EXPECT_EQ(headers.at("Connection"), "close");
  EXPECT_EQ(headers.at("User-Agent"), "t");
  EXPECT_EQ(headers.count("Proxy-Connection"), 0u);
  // The hook was asked once, for the host of the URL.
  EXPECT_EQ(asked, std::vector<std::string>{"allowed.test"});
  EXPECT_TRUE(proxy.refused().empty());
}

TEST_F(CheckingProxyTest, ATunnelGoesToTheCheckedAddress) {
  const std::string answer =
      send("CONNECT " + authority("allowed.test") +
               " HTTP/1.1\r\nHost: " + authority("allowed.test") + "\r\n\r\n",
           "GET /page HTTP/1.1\r\nHost: allowed.test\r\nConnection: close\r\n\r\n");
  // The tunnel answer is the proxy's own 200 head followed directly by the site's response.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200"))
      << answer;
  EXPECT_NE(answer.find("checked"), std::string::npos) << answer;
  EXPECT_EQ(site.requests().size(), 1u);
}

TEST_F(CheckingProxyTest, RefusesWhatTheHookRefusesAndEveryOtherKindOfRequest) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string request;
    std::string answer_starts;  // empty: closed unanswered
  };
  // Every case but the last gets a refusal noted; bytes that are not HTTP fail the header read and
  // are not noted.
  const std::vector<Case> cases = {
      {"tunnel to a refused host",
       "CONNECT " + authority("refused.test") + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 403"},
      {"plain request to a refused host",
       "GET http://" + authority("refused.test") + "/page HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"tunnel without a port", "CONNECT allowed.test HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 403"},
      {"origin-form request",
       "GET /page HTTP/1.1\r\nHost: " + authority("allowed.test") + "\r\n\r\n", ""},
      {"https in a plain request",
       "GET https://" + authority("allowed.test") + "/page HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"another scheme", "GET ftp://allowed.test/page HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"not HTTP at all", "\x16\x03\x01\x02\x00garbage\r\n\r\n"s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = send(c.request);
    if (c.answer_starts.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_TRUE(answer.starts_with(c.answer_starts)) << answer;
    }
  }
  // Neither server saw a request: refusals never connect anywhere.
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(hidden.requests().empty());
  // Six of the seven cases note a refusal.
  EXPECT_EQ(proxy.refused().size(), 6u);
}

TEST_F(CheckingProxyTest, ClosingEndsEveryConnection) {
  // An open tunnel to a server that never answers.
  site.set_page("/hang", {.hang = true});
  std::string answer;
  bool done = false;
  asio::co_spawn(ioc,
                 exchange(proxy.port(),
                          "CONNECT " + authority("allowed.test") + " HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET /hang HTTP/1.1\r\nHost: allowed.test\r\n\r\n"),
                 [&](std::exception_ptr, std::string a) {
                   answer = std::move(a);
                   done = true;
                 });
  while (site.requests().empty()) ioc.run_one();
  // Cancels the closing timer, which ends the connection's race and closes both sockets.
  proxy.close();
  while (!done) ioc.run_one();
  // Only the proxy's head ever arrived, since the hanging site never answered before the tunnel
  // closed.
  EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
}

}  // namespace
}  // namespace selvarin::browser
