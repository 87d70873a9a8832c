/*
 * Splits text into search words and scores how many of a query's words a memory holds. A word is a
 * maximal run of Unicode letters and digits, lower-cased code point by code point, kept only when
 * longer than two code points; ASCII bytes go through compile-time tables, other bytes are decoded
 * with ICU. TokenList turns a memory's text once into a sorted, de-duplicated, blank-separated
 * word list. TokenOverlap then scores a query against either that list or the raw text, counting
 * each query token at most once per call.
 */
#include "engine/memory/tokens.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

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
  // The ASCII fast path skips the ICU property lookups.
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
    // Two code points are added, and the caller counts a word's length on this lowered form.
    out += "i\xCC\x87";
    return 2;
  }
  // u_tolower is the simple one-to-one mapping, and its UTF-8 form is at most four bytes, which
  // `buf` holds.
  const UChar32 l = u_tolower(c);
  char buf[4];
  std::int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, l);
  out.append(buf, static_cast<std::size_t>(len));
  return 1;
}

// Built at compile time, so the hot loops index arrays instead of branching per byte.
struct AsciiTables {
  std::array<bool, 128> alnum{};
  std::array<char, 128> lower{};
  constexpr AsciiTables() {
    for (int c = 0; c < 128; ++c) {
      alnum[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
};
constexpr AsciiTables kAscii;

// Calls `f` with each token of `text` (lower-cased runs of letters and digits
// longer than two code points).
template <class F>
void for_each_token(std::string_view text, std::string& token, F&& f) {
  // `token` is the caller's reused scratch, so it is cleared before a leftover can prefix the
  // first word.
  token.clear();
  std::size_t points = 0;
  const auto flush = [&] {
    // Counts code points, not bytes: "ab" is dropped and "abc" is kept, and "éte" is kept with
    // four bytes and three points.
    if (points > 2) f(std::string_view(token));
    token.clear();
    points = 0;
  };
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      if (kAscii.alnum[b]) {
        token += kAscii.lower[b];
        ++points;
      } else if (!token.empty()) {
        flush();
      }
      continue;
    }
    UChar32 c = 0;
    // U8_NEXT moves `i` past the sequence and gives a negative `c` for ill-formed bytes, which
    // then ends the word like a separator.
    U8_NEXT(p, i, n, c);
    if (c >= 0 && is_alnum(c))
      points += append_lower(token, c);
    else
      flush();
  }
  // Emits a word that runs to the end of the text.
  flush();
}

}  // namespace

void lower_into(std::string_view text, std::string& out) {
  out.clear();
  // One non-ASCII byte sends the whole text through ICU, because final sigma depends on the
  // surrounding letters.
  bool ascii = true;
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
      out[i] = kAscii.lower[static_cast<unsigned char>(text[i])];
    return;
  }
  const std::string clean = pyfmt::sanitize_utf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(clean);
  // The root locale gives the language-neutral mapping, with no locale-specific rules.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

std::string lower_text(std::string_view text) {
  std::string out;
  lower_into(text, out);
  return out;
}

std::vector<std::string> distinct_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string scratch;
  for_each_token(text, scratch, [&](std::string_view t) {
    // `seen` drops repeats, and `out` keeps the order of first appearance.
    if (seen.emplace(t).second) out.emplace_back(t);
  });
  return out;
}

TokenOverlap::TokenOverlap(std::string_view query)
    : query_(distinct_tokens(query)), seen_(query_.size(), 0) {
  // For the query "cat pixel", bits 3 and 5 are set, and any four-letter word in a memory is
  // skipped without lowering or lookup.
  for (const std::string& t : query_) lengths_ |= t.size() < 64 ? 1ull << t.size() : 1ull << 63;
  // Only a query of more than eight tokens builds the hash map; shorter ones compare linearly.
  if (query_.size() > LINEAR_TOKENS) {
    places_.reserve(query_.size());
    for (std::size_t k = 0; k < query_.size(); ++k) places_.emplace(query_[k], k);
  }
}

void TokenOverlap::match(std::string_view word, std::size_t& matched) {
  if (places_.empty()) {
    for (std::size_t k = 0; k < query_.size(); ++k) {
      // Query tokens are distinct, so the first equal one is the only one; `seen_` keeps a word
      // repeated in the text from counting twice.
      if (!seen_[k] && query_[k] == word) {
        seen_[k] = 1;
        ++matched;
        return;
      }
    }
    return;
  }
  const auto it = places_.find(word);
  if (it != places_.end() && !seen_[it->second]) {
    seen_[it->second] = 1;
    ++matched;
  }
}

void TokenOverlap::scan(std::string_view text, std::size_t& matched) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Stops once every query token has matched, since the share cannot rise further.
  while (i < n && matched < query_.size()) {
    if (p[i] < 0x80 && !kAscii.alnum[p[i]]) {
      ++i;
      continue;
    }
    // Most words are plain ASCII: measure them first and lower-case only those
    // whose length some query token has.
    std::size_t j = i;
    while (j < n && p[j] < 0x80 && kAscii.alnum[p[j]]) ++j;
    // The word is pure ASCII only when it ends at the text's end or at an ASCII separator;
    // otherwise it is decoded again from `i` below.
    if (j == n || p[j] < 0x80) {
      const std::size_t len = j - i;
      const std::uint64_t bit = len < 64 ? 1ull << len : 1ull << 63;
      if (len > 2 && (lengths_ & bit) != 0) {
        scratch_.resize(len);
        for (std::size_t k = 0; k < len; ++k) scratch_[k] = kAscii.lower[p[i + k]];
        match(scratch_, matched);
      }
      i = j;
      continue;
    }
    // A word with other letters: decode it character by character.
    scratch_.clear();
    std::size_t points = 0;
    std::int32_t at = static_cast<std::int32_t>(i);
    const std::int32_t end = static_cast<std::int32_t>(n);
    while (at < end) {
      UChar32 c = p[at];
      if (c < 0x80)
        ++at;
      else
        U8_NEXT(p, at, end, c);
      if (c < 0 || !is_alnum(c)) break;  // the separator is consumed with the word
      points += append_lower(scratch_, c);
    }
    // The limit counts code points, the same as for_each_token.
    if (points > 2) match(scratch_, matched);
    i = static_cast<std::size_t>(at);
  }
}

std::string_view TokenList::of(std::string_view text, std::string_view more) {
  all_.clear();
  spans_.clear();
  const auto keep = [this](std::string_view t) {
    spans_.emplace_back(all_.size(), t.size());
    all_ += t;
  };
  // Each text is flushed at its own end, so a word never joins the end of `text` to the start of
  // `more`.
  for_each_token(text, token_, keep);
  for_each_token(more, token_, keep);
  const auto word = [this](const std::pair<std::size_t, std::size_t>& s) {
    return std::string_view(all_).substr(s.first, s.second);
  };
  std::sort(spans_.begin(), spans_.end(),
            [&](const auto& a, const auto& b) { return word(a) < word(b); });
  out_.clear();
  for (std::size_t k = 0; k < spans_.size(); ++k) {
    // Sorting puts duplicates next to each other, so each word is written once.
    if (k > 0 && word(spans_[k]) == word(spans_[k - 1])) continue;
    out_ += word(spans_[k]);
    out_ += ' ';
  }
  return out_;
}

double TokenOverlap::of_list(std::string_view list) {
  if (query_.empty()) return 0.0;
  std::fill(seen_.begin(), seen_.end(), 0);
  std::size_t matched = 0;
  std::size_t i = 0;
  while (i < list.size() && matched < query_.size()) {
    const std::size_t end = list.find(' ', i);
    // A list from TokenList::of ends every word with a blank, so `find` always finds one.
    const std::size_t len = end - i;
    const std::uint64_t bit = len < 64 ? 1ull << len : 1ull << 63;
    // List words are already lowered and longer than two, so only the length filter runs before
    // matching.
    if ((lengths_ & bit) != 0) match(list.substr(i, len), matched);
    i = end + 1;
  }
  // For the query "red apple tree" and the list "apple tree ", two of three tokens match, so the
  // result is about 0.667.
  return static_cast<double>(matched) / static_cast<double>(query_.size());
}

double TokenOverlap::of(std::string_view text, std::string_view more) {
  if (query_.empty()) return 0.0;
  std::fill(seen_.begin(), seen_.end(), 0);
  std::size_t matched = 0;
  scan(text, matched);
  // Both texts share `seen_`, so a token found in each counts once.
  if (!more.empty()) scan(more, matched);
  return static_cast<double>(matched) / static_cast<double>(query_.size());
}

}  // namespace selvarin::memory
