// The Python-compatible JSON and text forms on any bytes: the bounded parser,
// every dump of what it parsed, and the text helpers that outside text passes
// through (repr, UTF-8 repair, code-point cuts, white space, Base64, ISO times).
// Each dump is JSON again and every text that comes out is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace {

using namespace selvarin::pyfmt;

void require_utf8(const std::string& text) {
  if (sanitize_utf8(text) != text) std::abort();
}

void require_json(const std::string& text) {
  if (!parse_json_bounded<Json>(text)) std::abort();
}

void dumps_of(const Json& doc) {
  require_json(dumps(doc));
  require_json(dumps_indented(doc));
  require_json(dumps_compact(doc));
  require_utf8(str(doc));
  truthy(doc);
}

void texts_of(std::string_view text) {
  require_utf8(repr(text));
  const std::string clean = sanitize_utf8(text);
  require_utf8(sanitize_utf8(clean));
  const std::size_t n = codepoint_count(text);
  if (codepoint_count(clean) != n) std::abort();
  const std::string cut = slice(clean, n / 3, n / 3 * 2 + 1);
  require_utf8(cut);
  require_utf8(head(clean, n / 2));
  require_utf8(collapse_spaces(clean));
  strip(text);
  if (auto bytes = b64url_decode(text, true)) b64url_encode(*bytes, true);
  if (auto bytes = b64url_decode(text, false)) b64url_encode(*bytes, false);
  if (auto t = parse_isoformat(text)) {
    // A four-digit year reads back to the same instant; an offset may carry a
    // time past year 9999 or before year 1, whose form is not one we read.
    const std::string iso = isoformat(*t);
    if ((iso.size() == 25 || iso.size() == 32) && parse_isoformat(iso) != t) std::abort();
    isoformat_z(*t);
    date_isoformat(*t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = parse_json_bounded<Json>(text)) {
    dumps_of(*doc);
    std::string indented;
    if (!parse_json_indented(text, indented)) std::abort();
    if (!reindent_json_text(text)) std::abort();
  } else if (reindent_json_text(text)) {
    std::abort();
  }
  texts_of(text);
  if (size >= sizeof(double)) {
    double x;
    std::memcpy(&x, data, sizeof x);
    float_repr(x);
    fixed(x, static_cast<int>(data[0] % 20));
  }
  return 0;
}
