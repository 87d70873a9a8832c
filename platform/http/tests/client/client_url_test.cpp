// Where the client connects and where a redirect leads, without a server.
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "platform/http/client_url.hpp"

namespace selvarin::http {
namespace {

TEST(ClientUrlTest, ParsesWhereToConnectAndWhatToSend) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    std::string authority;
    std::uint16_t port;
    std::string target;
  };
  // Missing or empty ports default to 443 or 80, and a default port is dropped from the authority.
  // The fragment is cut from the target. An IPv6 host loses its brackets in host but keeps them in
  // authority. The scheme is matched case-insensitively while the host keeps its case.
  const std::vector<Case> cases = {
      {"https://nfs.faireconomy.media/ff_calendar_thisweek.json", true, "nfs.faireconomy.media",
       "nfs.faireconomy.media", 443, "/ff_calendar_thisweek.json"},
      {"HTTP://Example.com", false, "Example.com", "Example.com", 80, "/"},
      {"http://127.0.0.1:8080/v1/models?limit=2#frag", false, "127.0.0.1", "127.0.0.1:8080", 8080,
       "/v1/models?limit=2"},
      {"https://[::1]:8443/a%20b", true, "::1", "[::1]:8443", 8443, "/a%20b"},
      {"https://example.com:443/", true, "example.com", "example.com", 443, "/"},
      {"http://example.com:/x", false, "example.com", "example.com", 80, "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const ClientTarget t = parse_client_target(c.url);
    EXPECT_EQ(t.tls, c.tls);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.authority, c.authority);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.target, c.target);
  }
  // The normalised url field drops the fragment, just as the target does.
  EXPECT_EQ(parse_client_target("http://127.0.0.1:8080/v1?x=1#frag").url,
            "http://127.0.0.1:8080/v1?x=1");
}

TEST(ClientUrlTest, RejectedUrlsNeverEchoTheUrl) {
  // Each URL carries the marker "sk-1" in its query. The check below requires that no error
  // message repeats any of it. 65536 is one past the largest port that fits std::uint16_t.
  for (const std::string url :
       {"ftp://example.com/?key=sk-1", "https:///nohost?key=sk-1", "://?key=sk-1",
        "https://exa mple.com/?key=sk-1", "wss://example.com/?key=sk-1",
        // Neither a port that only fits modulo 65536 nor a request target
        // that does not start with "/" may stand for the URL.
        "http://example.com:74301:/?key=sk-1", "http://example.com:65536/?key=sk-1",
        "http://a:1b:/?key=sk-1"}) {
    SCOPED_TRACE(url);
    try {
      parse_client_target(url);
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), ClientErrorKind::invalid_request);
      EXPECT_EQ(std::string(e.what()).find("sk-1"), std::string::npos) << e.what();
    }
  }
}

TEST(ClientUrlTest, ResolvesLocationsAgainstTheCurrentUrl) {
  struct Case {
    std::string base;
    std::string location;
    std::string resolved;
  };
  // A relative path replaces the base's last segment and drops its query. ".." climbs one
  // directory. A query-only location keeps the base path. "//" keeps the scheme, and an absolute
  // URL replaces everything.
  const std::vector<Case> cases = {
      {"https://a.example/dir/page?q=1", "other", "https://a.example/dir/other"},
      {"https://a.example/dir/page", "/root", "https://a.example/root"},
      {"https://a.example/dir/sub/page", "../up", "https://a.example/dir/up"},
      {"https://a.example/dir/page", "?only=query", "https://a.example/dir/page?only=query"},
      {"https://a.example/dir/page", "//b.example/x", "https://b.example/x"},
      {"https://a.example/dir/page", "http://c.example:81/y", "http://c.example:81/y"},
      // Raw spaces and UTF-8, as some servers send them, are percent-encoded.
      {"https://a.example/", "/a b/é", "https://a.example/a%20b/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(resolve_redirect(c.base, c.location), c.resolved);
  }
  // An unclosed IPv6 bracket in the location cannot be resolved and throws.
  EXPECT_THROW(resolve_redirect("https://a.example/", "http://[bad/"), ClientError);
}

}  // namespace
}  // namespace selvarin::http
