// Cleaning a page to text, cutting it, and decoding the declared charset.
#include "engine/research/page_text.hpp"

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

TEST(HttpUrl, NeedsTheSchemeAndAHost) {
  EXPECT_TRUE(is_http_url("HTTPS://example.org/a"));
  EXPECT_TRUE(is_http_url("http://example.org"));
  EXPECT_FALSE(is_http_url("ftp://example.org/file"));
  EXPECT_FALSE(is_http_url("http:///path"));
  EXPECT_FALSE(is_http_url("file:///etc/passwd"));
  EXPECT_FALSE(is_http_url("example.org"));
}

}  // namespace
}  // namespace selvarin::research
