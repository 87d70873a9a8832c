// Turning the text of a request into typed values, with the validation errors the
// front end was written against. Pure functions: the connection code calls them,
// and they are tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server_types.hpp"
#include "platform/validate/error.hpp"

namespace selvarin::http {

// %XX sequences decoded; a malformed one is kept as it stands. With
// `plus_as_space` (query strings) "+" becomes a blank.
std::string percent_decode(std::string_view text, bool plus_as_space);

// The decoded name/value pairs of a query string in their order. A name without
// "=" has the empty value; empty pieces ("a=1&&b=2") are skipped.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_query(std::string_view query);

// The value of the last pair named `name` (the last repeated value wins).
const std::string* find_query_value(const QueryPairs& pairs, std::string_view name);

// Converts a path or query text to `type`. On failure appends one error at
// loc [where, name] and returns nullopt. Text is taken as it stands; integers are
// an optional sign and decimal digits within int64 (clamped integers of any
// size, held at the int64 bounds); booleans accept the usual words in any case.
std::optional<Json> convert_param(std::string_view text, ParamType type, std::string_view where,
                                  std::string_view name, validate::Errors& errors);

// Whether a Content-Type means the body is JSON: absent, application/json or
// application/<anything>+json, parameters ignored, in any case.
bool is_json_content_type(std::string_view content_type);

// The body of a route that declares a body model, as the model should see it, or
// nullopt with one error appended at loc ["body"]: an empty body (or a JSON null)
// is missing; a body that is not JSON by its content type is no object; text that
// is not JSON (syntax, NaN, Infinity, a number out of range, invalid UTF-8, or
// nesting too deep to handle safely) is json_invalid.
std::optional<Json> parse_json_body(std::string_view body, std::string_view content_type,
                                    validate::Errors& errors);

// Adds `prefix` ("path", "query" or "body") in front of each error's loc.
void prefix_locs(validate::Errors& errors, std::string_view prefix);

// {"detail": [{"type", "loc", "msg"}, ...]}; the offending input is never included.
Json validation_error_body(const validate::Errors& errors);

}  // namespace selvarin::http
