// The two page readers against local pages: the public-address rule on every
// hop and request, redirects, charsets, failures, time-outs and the browser's
// rendered text.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "engine/research/address_policy.hpp"
#include "engine/research/page_browser.hpp"
#include "engine/research/page_fetcher.hpp"
#include "platform/async/run_until_done.hpp"
#include "tests/fakes/web/fake_web_server.hpp"

namespace selvarin::research {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using selvarin::testing::FakeWebServer;
using selvarin::testing::WebPage;

// The test pages live on 127.0.0.1; every other address counts as not public.
bool only_first_loopback(const asio::ip::address& a) {
  return a == asio::ip::make_address("127.0.0.1");
}

TEST(PublicAddress, RefusesLocalAndSpecialRanges) {
  for (const char* a : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.169.254",
                        "0.0.0.0", "224.0.0.1", "100.64.0.1", "255.255.255.255", "::1", "::",
                        "fe80::1", "fd00::1", "ff02::1", "::ffff:127.0.0.1", "64:ff9b::a00:1"}) {
    EXPECT_FALSE(is_public_address(asio::ip::make_address(a))) << a;
  }
  for (const char* a :
       {"93.184.216.34", "8.8.8.8", "172.32.0.1", "2606:4700::1111", "::ffff:8.8.8.8"}) {
    EXPECT_TRUE(is_public_address(asio::ip::make_address(a))) << a;
  }
}

class Fetcher : public ::testing::Test {
 protected:
  Fetcher() : site(ioc), other(ioc, "127.0.0.2") {}
  Json fetch(const std::string& url, std::int64_t max_chars = 8000) {
    PageFetcher fetcher(options);
    return async::run_until_done(ioc, fetcher.fetch_url_text(url, max_chars));
  }
  asio::io_context ioc;
  FakeWebServer site;
  FakeWebServer other;
  PageFetcherOptions options{.allow = only_first_loopback};
};

TEST_F(Fetcher, ReadsTheDeclaredCharsetAndCleansThePage) {
  site.set_page("/latin", {200,
                           {{"Content-Type", "text/html; charset=ISO-8859-1"}},
                           "<html><script>\nvar x = 1;\n</script><p>Caf\xe9 &amp; FX</p></html>"});
  const Json out = fetch(site.url("/latin"));
  EXPECT_EQ(
      out.dump(),
      Json({{"ok", true}, {"url", site.url("/latin")}, {"text", "Caf\u00e9 &amp; FX"}}).dump());
  EXPECT_EQ(site.request_headers().at(0).at("User-Agent"), "SelvarinResearch/0.1");
  EXPECT_EQ(fetch(site.url("/latin"), 3)["text"], "Caf");
}

TEST_F(Fetcher, RefusesOtherSchemesAndNonPublicHostsBeforeAnyRequest) {
  EXPECT_EQ(fetch("ftp://127.0.0.1/file")["error"], "Only http/https URLs are allowed");
  EXPECT_EQ(fetch("http:///nohost")["error"], "Only http/https URLs are allowed");
  EXPECT_EQ(fetch(other.url("/"))["error"], "Only public http/https URLs are allowed");
  EXPECT_TRUE(other.requests().empty());
  // Names are resolved and every address they give is tested.
  options.allow = [](const asio::ip::address&) { return false; };
  EXPECT_EQ(fetch("http://localhost:1/")["error"], "Only public http/https URLs are allowed");
}

TEST_F(Fetcher, ChecksEveryRedirectHop) {
  site.set_redirect("/hop", "/final");
  site.set_page("/final", {200, {{"Content-Type", "text/plain"}}, "arrived"});
  const Json ok = fetch(site.url("/hop"));
  EXPECT_EQ(ok["text"], "arrived");
  EXPECT_EQ(ok["url"], site.url("/hop"));

  site.set_redirect("/away", other.url("/secret"));
  EXPECT_EQ(fetch(site.url("/away"))["error"], "Only public http/https URLs are allowed");
  site.set_redirect("/ftp", "ftp://127.0.0.1/x");
  EXPECT_EQ(fetch(site.url("/ftp"))["error"], "Only http/https URLs are allowed");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(Fetcher, StopsAfterTenRedirects) {
  for (int i = 0; i < 12; ++i) {
    site.set_redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  }
  site.set_page("/r10", {200, {}, "ten"});
  EXPECT_EQ(fetch(site.url("/r0"))["text"], "ten");
  EXPECT_EQ(fetch(site.url("/r1"))["ok"], true);
  site.set_page("/r10", {302, {{"Location", "/r11"}}, ""});
  EXPECT_EQ(fetch(site.url("/r0"))["error"], "Exceeded 10 redirects.");
}

TEST_F(Fetcher, AnswersFailuresAsResults) {
  const Json missing = fetch(site.url("/missing"));
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"], "404 Client Error: Not Found for url: " + site.url("/missing"));

  options.timeout = std::chrono::milliseconds{300};
  site.set_page("/hang", {.hang = true});
  const Json slow = fetch(site.url("/hang"));
  EXPECT_EQ(slow["ok"], false);
  EXPECT_NE(slow["error"].get<std::string>().find("Timed out"), std::string::npos) << slow.dump();
}

TEST_F(Fetcher, ReadsAnEndlessBodyOnlyUpToTheCap) {
  options.max_body_bytes = 64 * 1024;
  site.set_page("/endless", {.endless = true});
  const Json out = fetch(site.url("/endless"), -1);
  ASSERT_EQ(out["ok"], true) << out.dump();
  // Lines of 999 letters, their breaks made blanks, cut at the cap; -1 then
  // drops the last character.
  EXPECT_EQ(out["text"].get<std::string>().size(), 64u * 1024 - 1);
}

class Browser : public ::testing::Test {
 protected:
  Browser() : site(ioc), other(ioc, "127.0.0.2") {}
  Json browse(const std::string& url, std::int64_t max_chars = 12000, std::int64_t wait_ms = 0) {
    PageBrowser browser(options);
    return async::run_until_done(ioc, browser.browse_page(url, max_chars, wait_ms));
  }
  void SetUp() override {
    if (!std::filesystem::exists(options.chromium)) GTEST_SKIP() << "no Chromium here";
  }
  asio::io_context ioc;
  FakeWebServer site;
  FakeWebServer other;
  PageBrowserOptions options{.allow = only_first_loopback};
};

TEST_F(Browser, ReadsTheRenderedTextAndTitleAfterRedirects) {
  site.set_page("/page", {200,
                          {{"Content-Type", "text/html; charset=utf-8"}},
                          "<html><head><title>Hours</title></head><body><p>Static\n  text</p>"
                          "<div id=d></div><script>document.getElementById('d').textContent="
                          "'Rendered by script';</script></body></html>"});
  site.set_redirect("/start", "/page");
  const Json out = browse(site.url("/start"));
  EXPECT_EQ(out.dump(), Json({{"ok", true},
                              {"url", site.url("/page")},
                              {"title", "Hours"},
                              {"text", "Static text Rendered by script"}})
                            .dump());
  EXPECT_EQ(browse(site.url("/page"), 6)["text"], "Static");
}

TEST_F(Browser, NoRequestOfThePageReachesANonPublicAddress) {
  site.set_page("/leaky",
                {200,
                 {{"Content-Type", "text/html"}},
                 "<html><body>public<img src='" + other.url("/pixel") + "'><script>fetch('" +
                     other.url("/api") + "').catch(()=>{});try{new WebSocket('ws://127.0.0.2:" +
                     other.origin().substr(other.origin().rfind(':') + 1) +
                     "/ws')}catch(e){}</script></body></html>"});
  EXPECT_EQ(browse(site.url("/leaky"), 12000, 300)["text"], "public");
  EXPECT_TRUE(other.requests().empty());

  EXPECT_EQ(browse(other.url("/"))["error"], "Only public http/https URLs are allowed");
  site.set_redirect("/bounce", other.url("/"));
  EXPECT_EQ(browse(site.url("/bounce"))["error"], "Only public http/https URLs are allowed");
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(browse("ftp://127.0.0.1/")["error"], "Only http/https URLs are allowed");
}

TEST_F(Browser, WaitsTheAskedTimeAtMostTheCap) {
  site.set_page("/late", {200,
                          {{"Content-Type", "text/html"}},
                          "<body>early<div id=d></div><script>setTimeout(() => "
                          "{document.getElementById('d').textContent = 'late'}, 300)"
                          "</script></body>"});
  EXPECT_EQ(browse(site.url("/late"), 12000, 0)["text"], "early");
  EXPECT_EQ(browse(site.url("/late"), 12000, -5)["text"], "early");
  // Twenty seconds asked; the cap (shortened here) ends the wait.
  options.max_wait = std::chrono::milliseconds{1000};
  EXPECT_EQ(browse(site.url("/late"), 12000, 20000)["text"], "early late");
}

TEST_F(Browser, AMissingOrCrashingBrowserIsReportedUnavailable) {
  // A program that ends at once stands for a browser that crashes on start.
  for (const char* program : {"/nonexistent/chromium", "/bin/true"}) {
    options.chromium = program;
    const Json out = browse(site.url("/"));
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["error"].get<std::string>().rfind("Headless browser unavailable: ", 0), 0u)
        << out.dump();
  }
}

TEST_F(Browser, ANavigationThatNeverLoadsTimesOut) {
  options.navigation_timeout = std::chrono::milliseconds{1500};
  site.set_page("/hang", {.hang = true});
  const Json out = browse(site.url("/hang"));
  EXPECT_EQ(out["ok"], false);
  EXPECT_NE(out["error"].get<std::string>().find("Timeout 1500ms exceeded"), std::string::npos)
      << out.dump();
}

}  // namespace
}  // namespace selvarin::research
