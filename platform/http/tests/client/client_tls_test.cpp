// The client over TLS: a peer is accepted only with a certificate from a trusted
// CA that names the host asked for; anything else is a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/http/client.hpp"
#include "platform/http/tests/client/loopback_server.hpp"
#include "tests/fakes/tls/test_certs.hpp"

namespace selvarin::http {
namespace {

using namespace std::chrono_literals;
using loopback::LoopbackServer;
using loopback::run;
using loopback::ServerSide;
using selvarin::testing::CertificateAndKey;
using selvarin::testing::TestCertificateAuthority;
using ::testing::HasSubstr;
namespace ssl = asio::ssl;

// Returns a server handler that writes the given bytes verbatim. The lambda captures `raw` by
// value, so the handler stays valid after the caller's string is gone.
loopback::Handler answer(const std::string& raw) {
  return [raw](ServerSide& side) -> asio::awaitable<void> { co_await side.write(raw); };
}

// Content-Length 6 matches the six bytes of "secure", so the client can end the body without
// waiting for the connection to close.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";

// The context is heap-held so the raw pointer passed to LoopbackServer stays valid. Each caller
// must keep the returned pointer alive for as long as its server runs.
std::unique_ptr<ssl::context> server_context(const CertificateAndKey& leaf) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(leaf.cert_pem));
  ctx->use_private_key(asio::buffer(leaf.key_pem), ssl::context::pem);
  return ctx;
}

class ClientTlsTest : public ::testing::Test {
 protected:
  // Both authorities are built once and shared by every test in the suite. Certificates from
  // other_ca_ are never added to any client's trust.
  static void SetUpTestSuite() {
    ca_ = new TestCertificateAuthority("Selvarin Test CA");
    other_ca_ = new TestCertificateAuthority("Untrusted Test CA");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
  }

  // Adds the test CA's PEM as an extra trust anchor. A client built without these options sees
  // only the system store, which rejects these certificates (see the second test).
  ClientOptions trusting_test_ca() {
    ClientOptions o;
    o.extra_ca_pem = ca_->cert_pem();
    return o;
  }

  static TestCertificateAuthority* ca_;
  static TestCertificateAuthority* other_ca_;
  asio::io_context ioc;
};

TestCertificateAuthority* ClientTlsTest::ca_ = nullptr;
TestCertificateAuthority* ClientTlsTest::other_ca_ = nullptr;

TEST_F(ClientTlsTest, OnlyAVerifiedPeerForTheRightHostIsAccepted) {
  struct Case {
    const char* name;
    CertificateAndKey leaf;
    std::string host;  // as written in the URL
    bool accepted;
    std::string sni;  // what the server saw, when accepted
  };
  const std::vector<Case> cases = {
      {"name", ca_->issue({"localhost"}, {"127.0.0.1"}), "localhost", true, "localhost"},
      {"address literal, checked against IP entries", ca_->issue({"localhost"}, {"127.0.0.1"}),
       "127.0.0.1", true, ""},
      {"certificate for another name", ca_->issue({"wrong.example"}, {}), "localhost", false, ""},
      {"name entry does not cover an address", ca_->issue({"127.0.0.1"}, {}), "127.0.0.1", false,
       ""},
      {"untrusted CA", other_ca_->issue({"localhost"}, {"127.0.0.1"}), "localhost", false, ""},
  };
  // One client serves every case, so a rejected handshake must leave it usable for the cases after
  // it.
  Client client(ioc.get_executor(), trusting_test_ca());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and context, so the leaf it presents is the case's own.
    auto tls = server_context(c.leaf);
    LoopbackServer server(ioc, answer(kOk), tls.get());
    ClientRequest req;
    req.url = server.url("/ff_calendar_thisweek.json", c.host);
    if (c.accepted) {
      const ClientResponse res = run(ioc, client.request(req));
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "secure");
      ASSERT_EQ(server.requests().size(), 1u);
      // The server records the SNI it received. This shows whether the client sent the URL's host
      // name in the handshake.
      EXPECT_EQ(server.requests()[0].sni, c.sni);
    } else {
      try {
        run(ioc, client.request(req));
        ADD_FAILURE() << "an unverified peer was accepted";
      } catch (const ClientError& e) {
        EXPECT_EQ(e.kind(), ClientErrorKind::tls) << e.what();
        // The message must name the host:port that was tried, e.g. "localhost:" followed by the
        // loopback port.
        EXPECT_THAT(e.what(), HasSubstr(c.host + ":" + std::to_string(server.port())));
      }
      // Verification fails during the handshake, so no HTTP request may reach the server.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(ClientTlsTest, WithoutTheTestCaTheSystemStoreRejectsThePeer) {
  auto tls = server_context(ca_->issue({"localhost"}, {"127.0.0.1"}));
  LoopbackServer server(ioc, answer(kOk), tls.get());
  ClientRequest req;
  req.url = server.url("/", "localhost");
  // A client that trusted the test CA before leaves no trace in the store the
  // others share, however they are made.
  {
    // This client is scoped so that it is destroyed before the default-built clients below are
    // made.
    Client trusting(ioc.get_executor(), trusting_test_ca());
    EXPECT_EQ(run(ioc, trusting.request(req)).body, "secure");
  }
  // Two default clients are tried in turn, so neither a first nor a later construction picks up
  // the test CA.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Client client(ioc.get_executor());
    try {
      run(ioc, client.request(req));
      ADD_FAILURE() << "a peer outside the system store was accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), ClientErrorKind::tls);
    }
  }
  // A trusting client succeeds once more against the same server. This pins the failures above on
  // missing trust rather than on the server.
  Client trusting_again(ioc.get_executor(), trusting_test_ca());
  EXPECT_EQ(run(ioc, trusting_again.request(req)).body, "secure");
}

TEST_F(ClientTlsTest, TheExtraCaCanComeFromAFile) {
  // The process id in the file name keeps concurrent test runs from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("selvarin-client-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << ca_->cert_pem();
  ClientOptions options;
  options.extra_ca_file = path.string();
  Client client(ioc.get_executor(), options);
  // The file is removed before any request is made, so the request can only succeed if the CA was
  // read during construction.
  std::filesystem::remove(path);

  auto tls = server_context(ca_->issue({"localhost"}, {}));
  LoopbackServer server(ioc, answer(kOk), tls.get());
  ClientRequest req;
  req.url = server.url("/", "localhost");
  EXPECT_EQ(run(ioc, client.request(req)).body, "secure");
}

TEST_F(ClientTlsTest, AnUnreadableExtraCaFailsAtConstruction) {
  ClientOptions pem;
  // The PEM armour is intact but the content is not valid base64, so the text has the right shape
  // yet cannot be parsed.
  pem.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  ClientOptions file;
  file.extra_ca_file = "/nonexistent/ca.pem";
  // Both the bad PEM and the missing file must fail in the constructor with a tls error, not at
  // first use.
  for (const auto& options : {pem, file}) {
    try {
      Client client(ioc.get_executor(), options);
      ADD_FAILURE() << "a bad CA was taken";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), ClientErrorKind::tls);
    }
  }
}

asio::awaitable<std::vector<asio::ip::address>> loopback_address(std::string) {
  co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
}

// Where the connection goes is the hook's; whom the peer must prove to be is
// still the URL's host.
TEST_F(ClientTlsTest, WithAConnectAddressHookThePeerIsStillCheckedAgainstTheUrlsHost) {
  // The leaf names only "pages.test" and has no IP entry. A success therefore proves the check
  // used the URL host, not the connected address.
  auto tls = server_context(ca_->issue({"pages.test"}, {}));
  LoopbackServer server(ioc, answer(kOk), tls.get());
  ClientOptions options = trusting_test_ca();
  options.connect_addresses = loopback_address;
  Client client(ioc.get_executor(), options);
  ClientRequest req;
  req.url = server.url("/", "pages.test");
  EXPECT_EQ(run(ioc, client.request(req)).body, "secure");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].sni, "pages.test");

  // The same server is reached through the hook under a name the leaf does not cover. The
  // handshake must fail, and the request count stays at 1.
  req.url = server.url("/", "other.test");
  try {
    run(ioc, client.request(req));
    ADD_FAILURE() << "a peer for another name was accepted";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientErrorKind::tls) << e.what();
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTlsTest, ARedirectFromHttpsToHttpIsRefused) {
  // This server has no TLS context, so its url() yields an http URL for the Location header below.
  LoopbackServer plain(ioc, answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  auto tls = server_context(ca_->issue({"localhost"}, {"127.0.0.1"}));
  LoopbackServer secure(ioc,
                        answer("HTTP/1.1 301 Moved\r\nLocation: " + plain.url("/feed") +
                               "\r\nContent-Length: 0\r\n\r\n"),
                        tls.get());
  Client client(ioc.get_executor(), trusting_test_ca());
  ClientRequest req;
  req.url = secure.url("/feed", "localhost");
  // The credential header shows that nothing is sent in clear once the downgrade is refused.
  req.headers = {{"Authorization", "Bearer sk-never-in-clear"}};
  try {
    run(ioc, client.request(req));
    ADD_FAILURE() << "followed a redirect to plain HTTP";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientErrorKind::redirect);
    EXPECT_THAT(e.what(), HasSubstr("https to http"));
  }
  // The redirect is refused before any connection request reaches the plain server.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(ClientTlsTest, APeerThatNeverCompletesTheHandshakeTimesOut) {
  // Accepts the TCP connection and then says nothing at all.
  LoopbackServer silent(
      ioc, [](ServerSide& side) -> asio::awaitable<void> { co_await side.wait_closed(); }, nullptr,
      false);
  Client client(ioc.get_executor(), trusting_test_ca());
  ClientRequest req;
  // The https scheme makes the client start a handshake with a server that never answers it.
  req.url = "https://localhost:" + std::to_string(silent.port()) + "/";
  // The expected "timed out (connect" text shows the stalled handshake is charged to the connect
  // timeout.
  req.connect_timeout = 100ms;
  try {
    run(ioc, client.request(req));
    ADD_FAILURE() << "the handshake did not time out";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientErrorKind::timeout);
    EXPECT_THAT(e.what(), HasSubstr("timed out (connect"));
  }
}

TEST_F(ClientTlsTest, ABodyEndingAtCloseNeedsACleanTlsClose) {
  // Without close_notify, a cut connection cannot be told from the end of the
  // body, so the answer is not trusted.
  auto tls = server_context(ca_->issue({"localhost"}, {}));
  // One context is reused by both servers. Only the handler's behaviour differs between the two
  // passes.
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "with close_notify" : "without");
    LoopbackServer server(
        ioc,
        [clean](ServerSide& side) -> asio::awaitable<void> {
          // The response has neither Content-Length nor chunked encoding, so its body ends only
          // when the connection closes.
          co_await side.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it");
          if (clean) co_await side.close_notify();
        },
        tls.get());
    Client client(ioc.get_executor(), trusting_test_ca());
    ClientRequest req;
    req.url = server.url("/", "localhost");
    if (clean) {
      EXPECT_EQ(run(ioc, client.request(req)).body, "all of it");
    } else {
      try {
        run(ioc, client.request(req));
        ADD_FAILURE() << "a possibly truncated body was accepted";
      } catch (const ClientError& e) {
        // A truncation is reported as a protocol error, not a tls one, even though the TLS close
        // is what is missing.
        EXPECT_EQ(e.kind(), ClientErrorKind::protocol) << e.what();
      }
    }
  }
}

TEST_F(ClientTlsTest, StreamsLinesOverTls) {
  auto tls = server_context(ca_->issue({"localhost"}, {}));
  // The chunk sizes are exact byte counts: 9 for "data: 1\r\n" and 8 for "data: 2\n". The zero
  // chunk ends the body, so lines ending in CRLF and in bare LF are both split.
  LoopbackServer server(ioc,
                        answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\ndata: "
                               "1\r\n\r\n8\r\ndata: 2\n\r\n0\r\n\r\n"),
                        tls.get());
  Client client(ioc.get_executor(), trusting_test_ca());
  run(ioc, [&]() -> asio::awaitable<void> {
    ClientRequest req;
    req.url = server.url("/v1/responses", "localhost");
    StreamedResponse stream = co_await client.open(req);
    EXPECT_EQ(co_await stream.next_line(), "data: 1");
    EXPECT_EQ(co_await stream.next_line(), "data: 2");
    // Once the terminating chunk is read, next_line reports the end with nullopt.
    EXPECT_EQ(co_await stream.next_line(), std::nullopt);
  }());
}

TEST_F(ClientTlsTest, AKeptConnectionCarriesTheNextRequestWithoutANewHandshake) {
  auto tls = server_context(ca_->issue({"localhost"}, {}));
  // The handler serves two requests on one accepted connection and then waits, so a second
  // connection would go unanswered.
  LoopbackServer server(
      ioc,
      [](ServerSide& side) -> asio::awaitable<void> {
        co_await side.write(kOk);
        co_await side.read_next_request();
        co_await side.write(kOk);
        co_await side.wait_closed();
      },
      tls.get());
  ClientOptions options = trusting_test_ca();
  // A nonzero idle time lets the client keep the connection. Five seconds outlasts the test, so it
  // is not dropped before the second request.
  options.keep_alive_idle = 5s;
  Client client(ioc.get_executor(), options);
  ClientRequest req;
  req.url = server.url("/v1/models", "localhost");
  EXPECT_EQ(run(ioc, client.request(req)).body, "secure");
  // After the first body is read in full, its connection is back in the client's idle pool.
  EXPECT_EQ(client.idle_connections(), 1u);
  EXPECT_EQ(run(ioc, client.request(req)).body, "secure");
  EXPECT_EQ(server.requests().size(), 2u);
  // The server and the client each count a single connection, which means only one TLS handshake
  // took place.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client.connections_opened(), 1u);
  // The first request sends no Connection header, so HTTP/1.1's default persistence is what keeps
  // the connection open.
  EXPECT_EQ(find_header(server.requests()[0].headers, "Connection"), std::nullopt);
}

}  // namespace
}  // namespace selvarin::http
