#include "engine/memory/tokens.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::memory {

namespace {

// str.isalnum() of one code point: a letter (L*) or any character with a
// numeric value (decimal, digit or numeric).
bool is_alnum(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Appends str.lower() of one character; gives the number of code points added.
std::size_t append_lower(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return 1;
  }
  // The one unconditional full mapping that is not a single code point.
  if (c == 0x130) {
    out += "i\xCC\x87";
    return 2;
  }
  const UChar32 l = u_tolower(c);
  char buf[4];
  std::int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, l);
  out.append(buf, static_cast<std::size_t>(len));
  return 1;
}

// Calls `f` with each token of `text` (lower-cased runs of letters and digits
// longer than two code points).
template <class F>
void for_each_token(std::string_view text, std::string& token, F&& f) {
  token.clear();
  std::size_t points = 0;
  const auto flush = [&] {
    if (points > 2) f(std::string_view(token));
    token.clear();
    points = 0;
  };
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = p[i];
    if (c < 0x80) {
      ++i;
    } else {
      U8_NEXT(p, i, n, c);
    }
    if (c >= 0 && is_alnum(c))
      points += append_lower(token, c);
    else
      flush();
  }
  flush();
}

}  // namespace

std::string lower_text(std::string_view text) {
  bool ascii = true;
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
  }
  const std::string clean = pyfmt::sanitize_utf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(clean);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> distinct_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string scratch;
  for_each_token(text, scratch, [&](std::string_view t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.emplace_back(t);
  });
  return out;
}

TokenOverlap::TokenOverlap(std::string_view query)
    : query_(distinct_tokens(query)), seen_(query_.size(), 0) {}

double TokenOverlap::of(std::string_view text) {
  if (query_.empty()) return 0.0;
  std::fill(seen_.begin(), seen_.end(), 0);
  std::size_t matched = 0;
  for_each_token(text, scratch_, [&](std::string_view t) {
    if (matched == query_.size()) return;
    for (std::size_t i = 0; i < query_.size(); ++i) {
      if (!seen_[i] && query_[i] == t) {
        seen_[i] = 1;
        ++matched;
        return;
      }
    }
  });
  return static_cast<double>(matched) / static_cast<double>(query_.size());
}

}  // namespace selvarin::memory
