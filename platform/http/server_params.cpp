/*
 * Turns raw request text into typed values and reports failures as validation errors.
 * `parse_query` splits a query string into percent-decoded pairs, and `find_query_value` picks the
 * value for a name. `convert_param` turns that text into Json of the requested `ParamType`,
 * appending an error with loc [where, name] on failure. `parse_json_body` checks and parses a
 * request body, while `prefix_locs` and `validation_error_body` give collected errors an outer
 * location and render them.
 */
#include "platform/http/server_params.hpp"

#include "platform/pyfmt/json_parse.hpp"
#include "platform/text/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace selvarin::http {

namespace {

using text::iequals;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// With a `where` of "query" and name "limit" the error's loc is ["query", "limit"].
void add_param_error(validate::Errors& errors, std::string type, std::string_view where,
                     std::string_view name, std::string msg) {
  errors.push_back(validate::Error{std::move(type), Json::array({where, name}), std::move(msg)});
}

// An optional sign and decimal digits, as int64; nullopt for anything else.
// Beyond the int64 range: nullopt, or with `saturate` the bound on that side.
std::optional<std::int64_t> parse_int64(std::string_view text, bool saturate = false) {
  // An empty string, a lone sign, or anything but digits after the sign gives nullopt, so " 12",
  // "1.0" and "1e3" are rejected.
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parse the magnitude as unsigned so that INT64_MIN is reachable.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  const bool too_large = ec == std::errc::result_out_of_range;
  if ((ec != std::errc{} && !too_large) || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // A magnitude past 2^63, or past uint64 so that from_chars reports out of range, gives
    // INT64_MIN under `saturate` and nullopt otherwise. Exactly 2^63, as in
    // "-9223372036854775808", becomes INT64_MIN directly, because negating it as int64 would
    // overflow.
    if (too_large || magnitude > max_positive + 1)
      return saturate ? std::optional<std::int64_t>(INT64_MIN) : std::nullopt;
    return magnitude == max_positive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (too_large || magnitude > max_positive)
    return saturate ? std::optional<std::int64_t>(INT64_MAX) : std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// Turns each %XX with hex digits of either case into one byte. A '%' not followed by two hex
// digits is kept as is, so "100%" and "%zz" pass through unchanged.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// The split comes before decoding, so "%26" or "%3D" stays inside its key or value. "a=1&&b"
// yields ("a","1") and ("b",""), the empty piece dropped, and only the first '=' divides key from
// value.
QueryPairs parse_query(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(percent_decode(piece, true), std::string{});
    } else {
      pairs.emplace_back(percent_decode(piece.substr(0, eq), true),
                         percent_decode(piece.substr(eq + 1), true));
    }
  }
  return pairs;
}

// Scans from the back, so with "n=1&n=2" the value "2" wins; names compare exactly after decoding.
// The returned pointer stays valid only while `pairs` is unchanged.
const std::string* find_query_value(const QueryPairs& pairs, std::string_view name) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::optional<Json> convert_param(std::string_view text, ParamType type, std::string_view where,
                                  std::string_view name, validate::Errors& errors) {
  switch (type) {
    case ParamType::text:
      return Json(std::string(text));
    case ParamType::integer:
    case ParamType::clamped_integer: {
      if (auto v = parse_int64(text, type == ParamType::clamped_integer)) return Json(*v);
      add_param_error(errors, "int_parsing", where, name,
                      "Input should be a valid integer, unable to parse string as an integer");
      return std::nullopt;
    }
    case ParamType::number: {
      // The sign is taken off first because from_chars for double rejects a leading '+'; it is
      // reapplied to the parsed value.
      std::string_view digits = text;
      bool negative = false;
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
      }
      double value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // A value beyond double range makes from_chars report out of range, so "1e400" is a
      // float_parsing error, while "inf" and "nan" parse and are caught by the finite check.
      if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        add_param_error(errors, "float_parsing", where, name,
                        "Input should be a valid number, unable to parse string as a number");
        return std::nullopt;
      }
      if (!std::isfinite(value)) {
        add_param_error(errors, "finite_number", where, name, "Input should be a finite number");
        return std::nullopt;
      }
      return Json(negative ? -value : value);
    }
    case ParamType::boolean: {
      // Matching ignores case, so "TRUE", "Yes" and "N" are accepted; anything else, including the
      // empty string, is an error.
      static constexpr std::array<std::string_view, 6> truthy = {"1",  "true", "yes",
                                                                 "on", "t",    "y"};
      static constexpr std::array<std::string_view, 6> falsy = {"0",   "false", "no",
                                                                "off", "f",     "n"};
      for (auto word : truthy)
        if (iequals(text, word)) return Json(true);
      for (auto word : falsy)
        if (iequals(text, word)) return Json(false);
      add_param_error(errors, "bool_parsing", where, name,
                      "Input should be a valid boolean, unable to interpret input");
      return std::nullopt;
    }
  }
  // Reached only for a `type` outside the handled enumerators, and then no error is recorded.
  return std::nullopt;
}

bool is_json_content_type(std::string_view content_type) {
  content_type = trim_blanks(content_type);
  // A missing or blank Content-Type counts as JSON, and parameters after ';' are ignored.
  // "application/problem+json; charset=utf-8" passes through the "+json" suffix, while "text/json"
  // and a bare "+json" subtype do not.
  if (content_type.empty()) return true;
  const std::string_view media = trim_blanks(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  if (!iequals(trim_blanks(media.substr(0, slash)), "application")) return false;
  const std::string_view subtype = trim_blanks(media.substr(slash + 1));
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<Json> parse_json_body(std::string_view body, std::string_view content_type,
                                    validate::Errors& errors) {
  auto fail = [&](std::string type, std::string msg) -> std::optional<Json> {
    errors.push_back(validate::Error{std::move(type), Json::array({"body"}), std::move(msg)});
    return std::nullopt;
  };
  // An empty body and a body that parses to JSON null both report "missing". Emptiness is checked
  // before the content type, so an empty body never gets the type error.
  if (body.empty()) return fail("missing", "Field required");
  if (!is_json_content_type(content_type)) {
    return fail("model_attributes_type",
                "Input should be a valid dictionary or object to extract fields from");
  }
  // Syntax errors, NaN and Infinity, invalid UTF-8, numbers out of range and
  // nesting too deep all land here.
  std::optional<Json> parsed = pyfmt::parse_json_bounded<Json>(body);
  if (!parsed) return fail("json_invalid", "JSON decode error");
  if (parsed->is_null()) return fail("missing", "Field required");
  return parsed;
}

// Prepends `prefix` to every error's loc, so ["limit"] with "body" becomes ["body", "limit"]. A
// loc that is not an array is replaced by [prefix] alone.
void prefix_locs(validate::Errors& errors, std::string_view prefix) {
  for (auto& e : errors) {
    Json loc = Json::array({prefix});
    if (e.loc.is_array()) {
      for (auto& part : e.loc) loc.push_back(std::move(part));
    }
    e.loc = std::move(loc);
  }
}

// Builds {"detail": [{"type", "loc", "msg"}, ...]} in the errors' order; with no errors, detail is
// an empty array.
Json validation_error_body(const validate::Errors& errors) {
  Json detail = Json::array();
  for (const auto& e : errors) {
    Json item = Json::object();
    item["type"] = e.type;
    item["loc"] = e.loc;
    item["msg"] = e.msg;
    detail.push_back(std::move(item));
  }
  Json body = Json::object();
  body["detail"] = std::move(detail);
  return body;
}

}  // namespace selvarin::http
