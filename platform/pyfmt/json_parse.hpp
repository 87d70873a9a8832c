// One depth limit for every JSON document that comes from outside the engine.
//
// The recursive code that walks a parsed value (copying, comparing, dumping)
// would exhaust the stack on deep nesting, so a document nested deeper than
// `max_json_depth` is refused before it is parsed. Every reader of outside JSON
// (request bodies, the calendar feed, OpenAI answers, files read at start-up)
// goes through here, so the limit is the same everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace selvarin::pyfmt {

inline constexpr std::size_t max_json_depth = 256;

// True when no array or object in `text` is nested deeper than `limit`; strings
// are skipped, so brackets inside them do not count. Linear, no allocation.
bool json_nesting_within(std::string_view text, std::size_t limit = max_json_depth);

// The parsed document, or nullopt when `text` is not valid JSON or nests too
// deeply. Never throws for bad input.
template <class JsonT = nlohmann::ordered_json>
std::optional<JsonT> parse_json_bounded(std::string_view text) {
  if (!json_nesting_within(text)) return std::nullopt;
  JsonT parsed = JsonT::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The same with nlohmann's parser callback, which may drop parts of the
// document as they are read (a dropped container is never built); the whole
// text is still checked to be valid JSON.
template <class JsonT = nlohmann::ordered_json>
std::optional<JsonT> parse_json_bounded(std::string_view text,
                                        typename JsonT::parser_callback_t callback) {
  if (!json_nesting_within(text)) return std::nullopt;
  JsonT parsed = JsonT::parse(text, std::move(callback), /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace selvarin::pyfmt
