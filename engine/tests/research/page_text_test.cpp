// Cleaning a page to text, cutting it, and decoding the declared charset.
#include "engine/research/page_text.hpp"
#include "engine/research/page_url.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace selvarin::research {
namespace {

TEST(CleanPageText, RemovesScriptsStylesAndTagsAndKeepsEntities) {
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>Rates&amp;FX</p>", "Rates&amp;FX"},
      {"a<script type=\"x\">\nvar s = '<b>';\nalert(1)\n</script>b", "a b"},
      {"a<SCRIPT>x</Script>b<style>p{}</STYLE>c<noscript>n</noscript>d", "a b c d"},
      // The nearest closing tag ends the element; what follows stays.
      {"<script>1</script>keep<script>2</script>", "keep"},
      // An unclosed script is left to the tag pass.
      {"x<script>never closed", "x never closed"},
      {"<>kept<>", "<>kept<>"},
      {"a<b\nc>d", "a d"},
      {"  many \n\t  blanks\r\n ", "many blanks"},
      {"1 < 2 and 3 > 2", "1 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_page_text(c.html), c.text) << c.html;
}

TEST(CleanPageText, ManyUnclosedScriptTagsStayLinear) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<script";
  html += ">tail";
  // Every opening finds the one ">" and no closing tag: the tag pass takes it.
  EXPECT_EQ(clean_page_text(html), "tail");
}

TEST(CutChars, CountsCodePointsAndTakesNegativeCountsFromTheEnd) {
  EXPECT_EQ(cut_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(cut_chars("hello", 0), "");
  EXPECT_EQ(cut_chars("hello", -2), "hel");
  EXPECT_EQ(cut_chars("hello", -9), "");
  EXPECT_EQ(cut_chars("hello", 100), "hello");
}

TEST(Charset, IsReadFromTheContentTypeAndDecoded) {
  EXPECT_EQ(declared_charset("text/html; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(declared_charset("text/html;charset=\"windows-1252\""), "windows-1252");
  EXPECT_EQ(declared_charset("text/html"), std::nullopt);
  EXPECT_EQ(decode_body("caf\xe9", "iso-8859-1"), "caf\u00e9");
  EXPECT_EQ(decode_body("\x80", "windows-1252"), "\u20ac");
  // A lying charset or broken bytes become replacement characters.
  EXPECT_EQ(decode_body("a\xff"
                        "b",
                        "utf-8"),
            "a\ufffd"
            "b");
  EXPECT_EQ(decode_body("a\xff"
                        "b",
                        "shift_jis"),
            "a\ufffd"
            "b");
  EXPECT_EQ(decode_body("caf\xc3\xa9", std::nullopt), "caf\u00e9");
  EXPECT_EQ(decode_body("ok", "no-such-charset"), "ok");
}

TEST(PageRequestUrl, ChecksOnlySchemeAndHostAndEncodesTheRest) {
  struct Case {
    const char* given;
    std::optional<std::string> requested;
  };
  const std::vector<Case> cases = {
      {"HTTPS://example.org/a", "https://example.org/a"},
      {"http://example.org", "http://example.org"},
      {"http://example.org:8080/x?y=1#part", "http://example.org:8080/x?y=1"},
      {"https://de.wikipedia.org/wiki/B\u00f6rse", "https://de.wikipedia.org/wiki/B%C3%B6rse"},
      {"https://www.google.com/search?q=EUR USD", "https://www.google.com/search?q=EUR%20USD"},
      {"https://example.org/a%20b/100%/{x}|\"q\"",
       "https://example.org/a%20b/100%25/%7Bx%7D%7C%22q%22"},
      {"http://B\u00d6RSE.example/", "http://xn--brse-5qa.example/"},
      {"http://\u4f8b\u3048.\u30c6\u30b9\u30c8/", "http://xn--r8jz45g.xn--zckzah/"},
      {"http://fa\u00df.de/", "http://xn--fa-hia.de/"},
      {"http://r3---sn-abc.example/", "http://r3---sn-abc.example/"},
      {"http://[::1]:8080/p q", "http://[::1]:8080/p%20q"},
      {"http://user:p w@example.org/", "http://user:p%20w@example.org/"},
      {"ftp://example.org/file", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://:80/path", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"example.org", std::nullopt},
      {"http:example.org", std::nullopt},
      {"http://exa mple.org/", std::nullopt},
      {"http://example.org:80x/", std::nullopt},
      {"http://example.org:99999/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://a\u200db.example/", std::nullopt},
      // A second colon is no port: the client would read "a", port 1, "b:/".
      {"http://a:1b:/", std::nullopt},
      {"http://example.com:74301:/", std::nullopt},
      {"http://example.org:/x", "http://example.org/x"},
      // A backslash before the query is a slash to browsers, so the page is
      // the one on 127.0.0.1, not one on example.com; in the query it stays text.
      {"http://127.0.0.1\\@example.com/", "http://127.0.0.1/@example.com/"},
      {"https:\\\\example.org\\a\\b?c=\\", "https://example.org/a/b?c=%5C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const auto requested = page_request_url(c.given);
    EXPECT_EQ(requested, c.requested);
    // What it answers is a fixed point: the same URL given again.
    if (requested) {
      EXPECT_EQ(page_request_url(*requested), requested);
    }
  }
}

}  // namespace
}  // namespace selvarin::research
