// A web page as the page readers get it: the first line is the answer's
// Content-Type, the rest its body. The body is decoded in the declared charset,
// cleaned to text and cut; whatever the bytes, the text that comes out is valid
// UTF-8 and the cut never splits a character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/research/page_text.hpp"
#include "engine/research/page_url.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace {

void require_utf8(const std::string& text) {
  if (selvarin::pyfmt::sanitize_utf8(text) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace selvarin::research;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string_view content_type = input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? "" : input.substr(eol + 1);

  const std::string decoded = decode_body(body, declared_charset(content_type));
  require_utf8(decoded);
  const std::string text = clean_page_text(decoded);
  require_utf8(text);
  const std::int64_t count = static_cast<std::int64_t>(size % 97) - 16;
  const std::string cut = cut_chars(text, count);
  require_utf8(cut);
  if (cut.size() > text.size()) std::abort();
  page_request_url(content_type);
  return 0;
}
