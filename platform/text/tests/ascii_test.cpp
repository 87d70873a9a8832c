#include "platform/text/ascii.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace selvarin::text {
namespace {

TEST(Ascii, OnlyLatinLettersChangeCase) {
  // "É" (C3 89) and "é" (C3 A9) are left alone byte for byte, as are digits,
  // punctuation and the letters' neighbours '@', '[', '`' and '{'.
  EXPECT_EQ(ascii_lower("EURUSD.m @[`{ 09 \xC3\x89"), "eurusd.m @[`{ 09 \xC3\x89");
  EXPECT_EQ(ascii_upper("eurusd.m @[`{ 09 \xC3\xA9"), "EURUSD.M @[`{ 09 \xC3\xA9");
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
  EXPECT_EQ(ascii_upper('\xE9'), '\xE9');
}

TEST(Ascii, IequalsComparesLengthAndLetters) {
  struct Row {
    std::string_view a, b;
    bool equal;
  };
  const Row rows[] = {
      {"Content-Length", "content-length", true},
      {"HOST", "host", true},
      {"", "", true},
      {"host", "hosts", false},
      {"Host", "Hpst", false},
      {"\xC3\x89", "\xC3\xA9", false},  // no case folding outside ASCII
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit only
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + std::string(r.b));
    EXPECT_EQ(iequals(r.a, r.b), r.equal);
    EXPECT_EQ(iequals(r.b, r.a), r.equal);
  }
}

TEST(Ascii, WhiteSpaceIsTheSixBlanksOfTheCLocale) {
  // Every byte, the high half included: 0x85 and 0xA0 (white space in Latin-1
  // locales) are bytes of UTF-8 characters here.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(ascii_isspace(c), std::isspace(b) != 0) << b;
  }
  EXPECT_FALSE(ascii_isspace('\x85'));
  EXPECT_FALSE(ascii_isspace('\xA0'));
}

TEST(Ascii, StripTakesBlanksFromBothEndsOnly) {
  struct Row {
    std::string_view in, out;
  };
  const Row rows[] = {
      {" \t\n\v\f\rEUR USD\r\n", "EUR USD"},
      {"EURUSD", "EURUSD"},
      {" \t ", ""},
      {"", ""},
      {"\xC2\xA0"
       "EURUSD\xC2\xA0",
       "\xC2\xA0"
       "EURUSD\xC2\xA0"},  // no-break space is no blank
      {std::string_view("\0 a \0", 5), std::string_view("\0 a \0", 5)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    EXPECT_EQ(ascii_strip(r.in), r.out);
  }
}

}  // namespace
}  // namespace selvarin::text
