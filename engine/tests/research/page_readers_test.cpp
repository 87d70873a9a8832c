// The two page readers against local pages: the public-address rule on every
// hop and request, redirects, charsets, failures, time-outs and the browser's
// rendered text.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

TEST(PublicAddress, RefusesEveryBlockThatIsNotGloballyReachable) {
  for (const char* a :
       {// IPv4: local, private and the special-purpose blocks
        "127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.169.254", "0.0.0.0",
        "0.1.2.3", "224.0.0.1", "100.64.0.1", "255.255.255.255", "192.0.0.8", "192.0.0.170",
        "192.0.2.1", "198.18.0.1", "198.19.255.254", "198.51.100.7", "203.0.113.9", "240.0.0.1",
        "254.1.2.3",
        // IPv6
        "::1", "::", "::127.0.0.1", "fe80::1", "fec0::1", "fd00::1", "fc00::1", "ff02::1",
        "::ffff:127.0.0.1", "::ffff:192.0.2.1", "64:ff9b::a00:1", "64:ff9b:1::8.8.8.8", "100::1",
        "100:0:0:1::1", "2001::1", "2001:0:4136:e378:8000:63bf:3fff:fdd2", "2001:2::1",
        "2001:10::1", "2001:db8::1", "2001:db8:ffff::1", "3fff::1", "3fff:fff::1", "5f00::1",
        "2002:7f00:1::1", "2002:c000:201::1"}) {
    EXPECT_FALSE(is_public_address(asio::ip::make_address(a))) << a;
  }
  for (const char* a : {"93.184.216.34",  "8.8.8.8",          "172.32.0.1",      "192.0.0.9",
                        "192.0.0.10",     "192.0.1.1",        "198.17.255.255",  "198.20.0.1",
                        "198.51.101.1",   "203.0.114.1",      "223.255.255.255", "2606:4700::1111",
                        "::ffff:8.8.8.8", "64:ff9b::808:808", "2001:1::1",       "2001:1::3",
                        "2001:3::1",      "2001:4:112::1",    "2001:20::1",      "2001:30::1",
                        "2001:200::1",    "2001:db9::1",      "2002:808:808::1", "3fff:1000::1",
                        "2a00:1450::1"}) {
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
  // The é byte is decoded by the declared Latin-1 charset, and the script's text is removed.
  // "&amp;" stays as written and is not unescaped. A max_chars of 3 cuts the text to "Caf".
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

// Each code unit as two bytes, low byte first (the text is Latin-1 here).
std::string utf16le(std::string_view latin1) {
  // Each byte becomes one two-byte code unit. This is correct only for Latin-1 input, whose byte
  // values equal the first 256 code points.
  std::string out;
  for (unsigned char c : latin1) {
    out.push_back(static_cast<char>(c));
    out.push_back('\0');
  }
  return out;
}

TEST_F(Fetcher, DecodesTheBodyAsReceivedWhateverItsLineBreaks) {
  // A CR is 0D 00 in UTF-16LE: rebuilt from lines, the body would lose or
  // shift a byte at every break and decode to garbage.
  site.set_page("/wide", {200,
                          {{"Content-Type", "text/html; charset=utf-16le"}},
                          utf16le("<p>Zeile 1\r\nZeile 2\rZeile 3\nCaf\xe9</p>")});
  EXPECT_EQ(fetch(site.url("/wide"))["text"], "Zeile 1 Zeile 2 Zeile 3 Caf\u00e9");
  // CRLF, CR and LF each become a space, and runs of breaks, such as the blank line here, collapse
  // into one space.
  site.set_page("/crlf", {200, {{"Content-Type", "text/plain"}}, "a\r\n\r\nb\rc"});
  EXPECT_EQ(fetch(site.url("/crlf"))["text"], "a b c");
}

TEST_F(Fetcher, RefusesOtherSchemesAndNonPublicHostsBeforeAnyRequest) {
  // The scheme is checked before the host. An ftp URL and a URL with an empty host both get the
  // scheme message, and the other server never sees a request.
  EXPECT_EQ(fetch("ftp://127.0.0.1/file")["error"], "Only http/https URLs are allowed");
  EXPECT_EQ(fetch("http:///nohost")["error"], "Only http/https URLs are allowed");
  EXPECT_EQ(fetch(other.url("/"))["error"], "Only public http/https URLs are allowed");
  EXPECT_TRUE(other.requests().empty());
  // Names are resolved and every address they give is tested.
  options.allow = [](const asio::ip::address&) { return false; };
  // localhost is resolved first, and its addresses fail the allow rule that refuses everything.
  EXPECT_EQ(fetch("http://localhost:1/")["error"], "Only public http/https URLs are allowed");
}

TEST_F(Fetcher, ChecksEveryRedirectHop) {
  site.set_redirect("/hop", "/final");
  site.set_page("/final", {200, {{"Content-Type", "text/plain"}}, "arrived"});
  // The relative Location is resolved against the hop. The answer keeps the URL that was asked
  // for, not the final one.
  const Json ok = fetch(site.url("/hop"));
  EXPECT_EQ(ok["text"], "arrived");
  EXPECT_EQ(ok["url"], site.url("/hop"));

  // A redirect to a refused host and a redirect to ftp fail with the same messages as direct
  // requests, before any request reaches their target.
  site.set_redirect("/away", other.url("/secret"));
  EXPECT_EQ(fetch(site.url("/away"))["error"], "Only public http/https URLs are allowed");
  site.set_redirect("/ftp", "ftp://127.0.0.1/x");
  EXPECT_EQ(fetch(site.url("/ftp"))["error"], "Only http/https URLs are allowed");
  EXPECT_TRUE(other.requests().empty());
}

// A name server that answers each name with its own list of answers in turn,
// the last one again once the list is used up, and counts the questions.
class ScriptedResolver {
 public:
  // Replaces any earlier list for the name. Counting starts from the name's first question either
  // way.
  void answer(const std::string& name, std::vector<std::string> addresses) {
    answers_[name] = std::move(addresses);
  }
  int asked(const std::string& name) const {
    const auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
  }
  // The lambda captures this, so the ScriptedResolver must outlive every fetch that uses it.
  AddressResolver resolver() {
    return [this](const std::string& host) { return reply(next(host)); };
  }

 private:
  std::vector<asio::ip::address> next(const std::string& host) {
    // n is the count before this question. The first question gets list[0], the second list[1],
    // and every later one the last entry. An unknown name or an empty list gives no address.
    const int n = asked_[host]++;
    const auto it = answers_.find(host);
    if (it == answers_.end() || it->second.empty()) return {};
    const auto& list = it->second;
    return {asio::ip::make_address(list[std::min<std::size_t>(n, list.size() - 1)])};
  }
  // Wraps a ready list in the awaitable form that AddressResolver returns.
  static asio::awaitable<std::vector<asio::ip::address>> reply(
      std::vector<asio::ip::address> addresses) {
    co_return addresses;
  }
  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, int> asked_;
};

// DNS rebinding: a name answers an allowed address to the check and a refused
// one next. The page on the refused address shares the port, so a second
// resolution before the connect would read it.
TEST_F(Fetcher, ConnectsToExactlyTheAddressItCheckedOnEveryHop) {
  FakeWebServer hidden(ioc, "127.0.0.2", site.port());
  hidden.set_page("/page", {200, {{"Content-Type", "text/plain"}}, "hidden"});
  site.set_page("/page", {200, {{"Content-Type", "text/plain"}}, "checked"});
  const std::string port = std::to_string(site.port());
  site.set_redirect("/hop", "http://second.test:" + port + "/page");
  ScriptedResolver dns;
  dns.answer("first.test", {"127.0.0.1", "127.0.0.2"});
  dns.answer("second.test", {"127.0.0.1", "127.0.0.2"});
  options.resolve = dns.resolver();

  // Each name is asked exactly once and answers 127.0.0.1. The fetch then connects to that same
  // checked address, so site serves "checked" and hidden, on the same port, gets nothing.
  EXPECT_EQ(fetch("http://first.test:" + port + "/hop")["text"], "checked");
  EXPECT_EQ(dns.asked("first.test"), 1);
  EXPECT_EQ(dns.asked("second.test"), 1);
  // The Host header still names the URL's host.
  EXPECT_EQ(site.request_headers().back().at("Host"), "second.test:" + port);
  // Asked again, the name answers the refused address, and is refused.
  EXPECT_EQ(fetch("http://first.test:" + port + "/page")["error"],
            "Only public http/https URLs are allowed");
  EXPECT_TRUE(hidden.requests().empty());
}

TEST_F(Fetcher, RequestsUrlsWithSpacesAndLettersOutsideAscii) {
  site.set_page("/wiki/B%C3%B6rse", {200, {{"Content-Type", "text/plain"}}, "Boerse"});
  ScriptedResolver dns;
  dns.answer("xn--brse-5qa.test", {"127.0.0.1"});
  options.resolve = dns.resolver();
  const std::string port = std::to_string(site.port());
  // The host goes out in punycode, both for resolution and in the Host header. The path's ö is
  // sent as UTF-8 percent escapes and the space as %20. The answer echoes the URL exactly as
  // given.
  const std::string url = "http://b\u00f6rse.test:" + port + "/wiki/B\u00f6rse?q=EUR USD";
  const Json out = fetch(url);
  EXPECT_EQ(out.dump(), Json({{"ok", true}, {"url", url}, {"text", "Boerse"}}).dump());
  EXPECT_EQ(site.requests().back(), "/wiki/B%C3%B6rse?q=EUR%20USD");
  EXPECT_EQ(site.request_headers().back().at("Host"), "xn--brse-5qa.test:" + port);
}

TEST_F(Fetcher, StopsAfterTenRedirects) {
  // The chain runs r0 to r11. From r0, r10 is reached after exactly ten redirects and is still
  // allowed, and from r1 after nine. Once r10 redirects as well, an eleventh redirect would be
  // needed, and it is refused.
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
  // An HTTP error status comes back as ok false with a message naming the status and the URL.
  EXPECT_EQ(missing["error"], "404 Client Error: Not Found for url: " + site.url("/missing"));

  // The server never answers /hang, so the short timeout ends the fetch with a "Timed out" error
  // instead of waiting forever.
  options.timeout = std::chrono::milliseconds{300};
  site.set_page("/hang", {.hang = true});
  const Json slow = fetch(site.url("/hang"));
  EXPECT_EQ(slow["ok"], false);
  EXPECT_NE(slow["error"].get<std::string>().find("Timed out"), std::string::npos) << slow.dump();
}

TEST_F(Fetcher, ReadsAnEndlessBodyOnlyUpToTheCap) {
  // The server never ends the body, yet the fetch completes because reading stops at 64 KiB.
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
  // The same two servers as in Fetcher. SetUp skips every test in this group when the configured
  // Chromium path does not exist.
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
  // Unlike the fetcher, the browser answers the final URL after the redirect. The text gathers
  // both static and script-written content, with whitespace collapsed, and a max_chars of 6 keeps
  // "Static".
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
  // The image, the fetch call and the WebSocket all aim at the other server. A 300 ms wait gives
  // them time to try, and none reaches it.
  EXPECT_EQ(browse(site.url("/leaky"), 12000, 300)["text"], "public");
  EXPECT_TRUE(other.requests().empty());

  // Navigating to the other server directly, or through a redirect, is refused before any request
  // reaches it.
  EXPECT_EQ(browse(other.url("/"))["error"], "Only public http/https URLs are allowed");
  site.set_redirect("/bounce", other.url("/"));
  EXPECT_EQ(browse(site.url("/bounce"))["error"], "Only public http/https URLs are allowed");
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(browse("ftp://127.0.0.1/")["error"], "Only http/https URLs are allowed");
}

// Chromium's own resolver here sends every *.test name to the hidden server
// (a wrapper adds the rule), as a rebinding name server would; the engine's
// answers the allowed address first and the hidden one next. The browser may
// reach only what the engine checked.
TEST_F(Browser, ConnectsOnlyWhereTheEngineResolvedAndChecked) {
  FakeWebServer hidden(ioc, "127.0.0.2", site.port());
  hidden.set_page("/page", {200, {{"Content-Type", "text/html"}}, "<body>hidden</body>"});
  site.set_page("/page", {200, {{"Content-Type", "text/html"}}, "<body>checked</body>"});
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("selvarin-rebind-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path wrapper = dir / "chromium";
  {
    // The wrapper shell script runs the real Chromium with a resolver rule added. owner_all makes
    // the script executable.
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec '" << options.chromium
           << "' '--host-resolver-rules=MAP *.test 127.0.0.2' \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  options.chromium = wrapper.string();
  ScriptedResolver dns;
  dns.answer("steady.test", {"127.0.0.1"});
  dns.answer("rebind.test", {"127.0.0.1", "127.0.0.2"});
  options.resolve = dns.resolver();
  const std::string port = std::to_string(site.port());

  EXPECT_EQ(browse("http://steady.test:" + port + "/page")["text"], "checked");
  const Json rebound = browse("http://rebind.test:" + port + "/page");
  EXPECT_EQ(rebound["error"], "Only public http/https URLs are allowed") << rebound.dump();
  EXPECT_TRUE(hidden.requests().empty());
  std::filesystem::remove_all(dir);
}

TEST_F(Browser, WaitsTheAskedTimeAtMostTheCap) {
  site.set_page("/late", {200,
                          {{"Content-Type", "text/html"}},
                          "<body>early<div id=d></div><script>setTimeout(() => "
                          "{document.getElementById('d').textContent = 'late'}, 300)"
                          "</script></body>"});
  // A wait of 0 and a negative wait both read the page before the 300 ms timer fires.
  EXPECT_EQ(browse(site.url("/late"), 12000, 0)["text"], "early");
  EXPECT_EQ(browse(site.url("/late"), 12000, -5)["text"], "early");
  // Twenty seconds asked; the cap (shortened here) ends the wait.
  options.max_wait = std::chrono::milliseconds{1000};
  // 20000 ms is cut to max_wait, 1000 ms, which is still past the timer, so the late text is
  // there.
  EXPECT_EQ(browse(site.url("/late"), 12000, 20000)["text"], "early late");
}

TEST_F(Browser, AMissingOrCrashingBrowserIsReportedUnavailable) {
  // A program that ends at once stands for a browser that crashes on start.
  for (const char* program : {"/nonexistent/chromium", "/bin/true"}) {
    // A path that does not exist and a program that exits at once both fail with the same
    // "unavailable" prefix.
    options.chromium = program;
    const Json out = browse(site.url("/"));
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["error"].get<std::string>().rfind("Headless browser unavailable: ", 0), 0u)
        << out.dump();
  }
}

TEST_F(Browser, ANavigationThatNeverLoadsTimesOut) {
  // The configured timeout value appears in the error text.
  options.navigation_timeout = std::chrono::milliseconds{1500};
  site.set_page("/hang", {.hang = true});
  const Json out = browse(site.url("/hang"));
  EXPECT_EQ(out["ok"], false);
  EXPECT_NE(out["error"].get<std::string>().find("Timeout 1500ms exceeded"), std::string::npos)
      << out.dump();
}

// The browser runs the pages' scripts; a renderer they compromise must find no
// key in its environment. A stand-in "browser" writes down what it was given.
TEST(BrowserEnvironment, HoldsNoSecretAndNoSettingOfTheEngine) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("selvarin-env-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path program = dir / "browser.sh";
  const std::filesystem::path seen = dir / "environment";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\n/usr/bin/env > '" << seen.string() << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ::setenv("OPENAI_API_KEY", "sk-test-secret", 1);
  ::setenv("SELVARIN_OPENAI_API_KEY", "sk-test-secret", 1);
  ::setenv("SELVARIN_TOKEN", "token-secret", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "other-secret", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);

  asio::io_context ioc;
  PageBrowserOptions options;
  options.chromium = program.string();
  PageBrowser browser(options);
  const Json out = async::run_until_done(ioc, browser.browse_page("http://example.com/"));
  EXPECT_EQ(out["ok"], false);
  for (const char* name :
       {"OPENAI_API_KEY", "SELVARIN_OPENAI_API_KEY", "SELVARIN_TOKEN", "AWS_SECRET_ACCESS_KEY"}) {
    ::unsetenv(name);
  }

  std::ifstream in(seen);
  std::vector<std::string> names;
  std::string text;
  for (std::string line; std::getline(in, line);) {
    text += line + "\n";
    // A variable's name is the text up to its first '='.
    names.push_back(line.substr(0, line.find('=')));
  }
  // No value may contain "secret", while PATH and the chosen LANG must still reach the browser.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(std::find(names.begin(), names.end(), "PATH"), names.end()) << text;
  EXPECT_NE(text.find("LANG=de_DE.UTF-8"), std::string::npos) << text;
  for (const std::string& name : names) {
    EXPECT_FALSE(name.starts_with("SELVARIN_") || name.starts_with("OPENAI_")) << name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace selvarin::research
