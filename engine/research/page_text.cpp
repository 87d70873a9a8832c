/*
 * Turns raw HTML bytes into plain text and trims text by character count. clean_page_text removes
 * script, style and noscript elements whole, then every remaining tag, each replaced by one blank,
 * and collapses whitespace; tag matching ignores ASCII letter case. declared_charset takes the
 * charset parameter from a Content-Type value, and decode_body converts a body to UTF-8 with
 * iconv, falling back to UTF-8 sanitising when no charset is declared or iconv does not know it.
 */
#include "engine/research/page_text.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <iconv.h>

#include "platform/pyfmt/pyfmt.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::research {
namespace {

using text::ascii_lower;

bool iequals_at(std::string_view s, std::size_t pos, std::string_view word) {
  // `word` must be lower case, since only the text side is lowered; a match that would run past
  // the end is false.
  if (pos + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii_lower(s[pos + k]) != word[k]) return false;
  }
  return true;
}

// The first position at or after `from` where `word` (lower case) starts, any
// letter case; npos when none.
std::size_t ifind(std::string_view s, std::string_view word, std::size_t from) {
  // `word` must be non-empty; the callers pass tag strings starting with "<".
  const char first = word[0];
  for (std::size_t i = from; i + word.size() <= s.size(); ++i) {
    if (ascii_lower(s[i]) == first && iequals_at(s, i, word)) return i;
  }
  return std::string_view::npos;
}

// Replaces every element `name` with one blank. The next ">" and the next
// closing tag are remembered, so each is searched for once per stretch of text:
// an opening tag that finds no ">" or no closing tag after it means no later
// one can, and the scan stops.
std::string strip_element(std::string_view s, std::string_view name) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  std::size_t next_gt = 0;
  bool gt_known = false;
  std::size_t next_close = 0;
  bool close_known = false;
  while (true) {
    const std::size_t start = ifind(s, open, pos);
    if (start == std::string_view::npos) break;
    const std::size_t after_name = start + open.size();
    if (!gt_known || next_gt < after_name) {
      next_gt = s.find('>', after_name);
      gt_known = true;
    }
    // An opening tag with no ">" or no closing tag after it stops the scan, and everything from
    // there on is copied unchanged.
    if (next_gt == std::string_view::npos) break;
    const std::size_t body = next_gt + 1;
    if (!close_known || next_close < body) {
      next_close = ifind(s, close, body);
      close_known = true;
    }
    if (next_close == std::string_view::npos) break;
    out.append(s.substr(copied, start - copied));
    out.push_back(' ');
    // Scanning resumes after the closing tag, so an opening tag inside the element is dropped with
    // its body, which ends at the first closing tag.
    copied = pos = next_close + close.size();
  }
  out.append(s.substr(copied));
  return out;
}

std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  std::size_t next_gt = 0;
  bool gt_known = false;
  while (i < s.size()) {
    const char c = s[i];
    // A "<>" pair or a "<" in the last position stays as text; a "<" with no ">" after it keeps
    // the rest verbatim.
    if (c == '<' && i + 1 < s.size() && s[i + 1] != '>') {
      if (!gt_known || next_gt <= i) {
        next_gt = s.find('>', i + 1);
        gt_known = true;
      }
      if (next_gt == std::string_view::npos) {
        out.append(s.substr(i));
        break;
      }
      out.push_back(' ');
      i = next_gt + 1;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

std::string clean_page_text(std::string_view html) {
  std::string text(html);
  // Whole elements go first so their contents, which may hold "<" and ">", are gone before tags
  // are stripped.
  for (std::string_view name : {"script", "style", "noscript"}) text = strip_element(text, name);
  return pyfmt::collapse_spaces(strip_tags(text));
}

std::string cut_chars(std::string_view text, std::int64_t max_chars) {
  if (max_chars >= 0) return pyfmt::head(text, static_cast<std::size_t>(max_chars));
  // A negative count drops that many code points from the end: 10 code points with -3 keeps the
  // first 7, and -10 or less gives an empty string.
  const auto n = static_cast<std::int64_t>(pyfmt::codepoint_count(text));
  const std::int64_t stop = n + max_chars;
  if (stop <= 0) return std::string();
  return pyfmt::slice(text, 0, static_cast<std::size_t>(stop));
}

std::optional<std::string> declared_charset(std::string_view content_type) {
  const std::string lowered = ascii_lower(std::string(content_type));
  std::size_t pos = 0;
  // Each occurrence of "charset" is tried in turn; one not followed by "=" after blanks sends the
  // search on from there.
  while ((pos = lowered.find("charset", pos)) != std::string::npos) {
    std::size_t i = pos + 7;
    while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
    if (i >= lowered.size() || lowered[i] != '=') {
      pos = i;
      continue;
    }
    ++i;
    while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
    std::string value;
    if (i < lowered.size() && (lowered[i] == '"' || lowered[i] == '\'')) {
      const char q = lowered[i++];
      while (i < lowered.size() && lowered[i] != q) value.push_back(content_type[i++]);
    } else {
      while (i < lowered.size() && lowered[i] != ';' && lowered[i] != ' ' && lowered[i] != '\t') {
        value.push_back(content_type[i++]);
      }
    }
    // An empty value such as charset="" ends the search with no charset rather than trying a later
    // one.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string decode_body(std::string_view body, const std::optional<std::string>& charset) {
  if (!charset) return pyfmt::sanitize_utf8(body);
  const std::string name = ascii_lower(*charset);
  if (name == "utf-8" || name == "utf8") return pyfmt::sanitize_utf8(body);
  iconv_t cd = iconv_open("UTF-8", charset->c_str());
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's failure value is (iconv_t)-1
  if (cd == reinterpret_cast<iconv_t>(-1)) return pyfmt::sanitize_utf8(body);
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  std::array<char, 4096> buf;
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  // Output goes through a 4096-byte buffer; E2BIG only means it filled, so the written part is
  // kept and conversion goes on.
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or cut-off sequence: one replacement character, one byte on.
      out.append("\xEF\xBF\xBD");
      ++in;
      --in_left;
      // The converter's shift state is reset after a skipped byte, so the next byte starts afresh.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buf.data();
  std::size_t o_left = buf.size();
  // This call writes any closing shift sequence the target encoding needs.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf.data(), buf.size() - o_left);
  iconv_close(cd);
  // What iconv wrote is UTF-8; the pass guards against a converter that is not.
  return pyfmt::sanitize_utf8(out);
}

}  // namespace selvarin::research
