// Plain text out of a web page's HTML, and the length cut of the page readers.
//
// The cleaning runs in time linear in the page size whatever the page holds:
// it is a forward scan that never searches the same stretch twice, so a page of
// many unclosed <script tags cannot stall the engine's one event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace selvarin::research {

// In this order: every script, style and noscript element (from "<name...>" to
// the nearest "</name>", any letter case, across lines) becomes one blank;
// then every other tag ("<" to the next ">", at least one character between);
// then every run of white space one blank, the ends trimmed. Character
// entities stay as written.
std::string clean_page_text(std::string_view html);

// The first `max_chars` code points; a negative count drops that many from the
// end, as Python's text[:n] does.
std::string cut_chars(std::string_view text, std::int64_t max_chars);

// The `charset` parameter of a Content-Type value, unquoted; nullopt without one.
std::optional<std::string> declared_charset(std::string_view content_type);

// The body as UTF-8, read in `charset` (UTF-8 when none or unknown); bytes that
// are invalid in it become U+FFFD.
std::string decode_body(std::string_view body, const std::optional<std::string>& charset);

}  // namespace selvarin::research
