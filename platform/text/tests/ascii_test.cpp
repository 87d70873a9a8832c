#include "platform/text/ascii.hpp"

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

}  // namespace
}  // namespace selvarin::text
