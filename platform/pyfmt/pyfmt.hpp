// Python-compatible text forms.
//
// Texts that users, the model, stored files or peers compare byte for byte are made
// here and nowhere else: log lines, JSON columns in the database, the secrets
// plaintext, numbers inside messages, time stamps. Call sites never hand-format
// these and never rely on nlohmann's own float output (it switches to exponent form
// from 1e15 and is not always the shortest form).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace selvarin::pyfmt {

using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

// repr(float): shortest round-trip digits; fixed notation for decimal exponents
// -4..15 with ".0" when whole (2.0, 0.0001, 1000000000000000.0, -0.0), otherwise
// "1e+16" / "1.5e-07"; "nan", "inf", "-inf".
std::string float_repr(double x);

// f"{x:.Nf}": correctly rounded from the binary value.
std::string fixed(double x, int decimals);

// json.dumps(v) with Python's defaults: ", " and ": " separators, keys in insertion
// order, every code point outside 0x20..0x7E as lowercase \uXXXX (surrogate pairs
// above U+FFFF), the short escapes \" \\ \n \r \t \b \f, "/" left alone, floats by
// float_repr, NaN / Infinity / -Infinity for non-finite floats. Invalid UTF-8 is
// replaced by U+FFFD, never a failure.
std::string dumps(const Json& v);

// The compact form of a validated model: "," and ":" without blanks, text as raw
// UTF-8 (invalid bytes replaced), floats by float_repr (so 1.0, not 1), non-finite
// floats as null.
std::string dumps_compact(const Json& v);

// str(v) of a JSON value as Python prints the equivalent object: a string as
// itself, True / False / None, floats by float_repr, lists and dicts with repr()
// of their members ("[1, 'a', {'b': None}]").
std::string str(const Json& v);

// repr(s) of a Python str: single quotes unless the text holds ' and no ", with
// Python's escapes for backslash, quotes and non-printable code points.
std::string repr(std::string_view s);

// datetime.isoformat() of an aware UTC time, floored to the microsecond:
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", the fraction left out when zero.
std::string isoformat(TimePoint t);

// The same with the suffix "Z" instead of "+00:00", as log lines carry it.
std::string isoformat_z(TimePoint t);

// date.isoformat() of the UTC day of t: "YYYY-MM-DD".
std::string date_isoformat(TimePoint t);

// datetime.fromisoformat() for the forms this system writes and reads:
// "YYYY-MM-DD[THH:MM[:SS[.f{1,6}]]][Z|+HH:MM|-HH:MM]"; the separator may also be a
// blank. A text without offset is taken as UTC. Anything else gives nullopt.
std::optional<TimePoint> parse_isoformat(std::string_view text);

// Number of code points of a UTF-8 text (an invalid byte counts as one).
std::size_t codepoint_count(std::string_view s);

// s[start:stop] counted in code points, never cutting inside a character. A stop
// past the end means the end.
std::string slice(std::string_view s, std::size_t start, std::size_t stop = std::string_view::npos);

// s[:n]: the first n code points.
inline std::string head(std::string_view s, std::size_t n) { return slice(s, 0, n); }

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

// URL-safe Base64 ("-" and "_"), with or without "=" padding.
std::string b64url_encode(std::string_view bytes, bool pad);

// base64.urlsafe_b64decode: characters outside the alphabet are skipped, the
// padding must be right when required; nullopt when the text cannot be decoded.
std::optional<std::string> b64url_decode(std::string_view text, bool require_padding = true);

}  // namespace selvarin::pyfmt
