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

// f"{x:.Nf}": correctly rounded from the binary value; "nan", "inf", "-inf".
// Throws std::invalid_argument for a negative count of decimals.
std::string fixed(double x, int decimals);

// json.dumps(v) with Python's defaults: ", " and ": " separators, keys in insertion
// order, every code point outside 0x20..0x7E as lowercase \uXXXX (surrogate pairs
// above U+FFFF), the short escapes \" \\ \n \r \t \b \f, "/" left alone, floats by
// float_repr, NaN / Infinity / -Infinity for non-finite floats. Invalid UTF-8 is
// replaced by U+FFFD, never a failure. A binary value (which Python's json has no
// form for) throws std::invalid_argument, here and in dumps_compact and str.
// Nesting depth is not limited by the stack.
std::string dumps(const Json& v);

// json.dumps(v, indent=n, ensure_ascii=False): every member on a line of its own,
// indented by n blanks per level, "," at line ends and ": " after keys, "[]" and
// "{}" for empty containers, text as raw UTF-8 (invalid bytes replaced; only
// \" \\, the short escapes and \u00XX for other C0 controls), floats and
// non-finite values as in dumps.
std::string dumps_indented(const Json& v, std::size_t indent = 2);

// json.dumps(json.loads(text), indent=n, ensure_ascii=False) without building
// the document in between (a key repeated within one object keeps its first
// place and its last value, as json.loads has it); nullopt when the text is no
// JSON document or nests deeper than max_json_depth.
std::optional<std::string> reindent_json_text(std::string_view text, std::size_t indent = 2);

// parse_json_bounded(text), with dumps_indented(document, indent) written to
// `indented` in the same pass (left empty when the text is no document).
std::optional<Json> parse_json_indented(std::string_view text, std::string& indented,
                                        std::size_t indent = 2);

// The compact form of a validated model: "," and ":" without blanks, text as raw
// UTF-8 (invalid bytes replaced; only \" \\, the short escapes and \u00XX for
// other C0 controls), floats by float_repr (so 1.0, not 1; 1.5e-05 where pydantic
// would write 0.000015), non-finite floats as null.
std::string dumps_compact(const Json& v);

// str(v) of a JSON value as Python prints the equivalent object: a string as
// itself, True / False / None, floats by float_repr, lists and dicts with repr()
// of their members ("[1, 'a', {'b': None}]").
std::string str(const Json& v);

// repr(s) of a Python str: single quotes unless the text holds ' and no ", with
// Python's escapes for backslash, quotes and non-printable code points: \t \n \r,
// \xNN for the other C0 controls, DEL and non-printable code points up to
// U+00FF, \uNNNN and \UNNNNNNNN for those above. Non-printable is what
// str.isprintable() rejects in Python 3.11 (Unicode 14.0: categories Cc, Cf, Cs,
// Co, Cn, Zl, Zp and Zs other than the blank, so U+00A0, U+00AD, U+200B..U+200F,
// U+2028, U+2029, U+FEFF, private-use and unassigned code points are escaped),
// held as a generated table (tools/gen_nonprintable.py). Invalid UTF-8 shows as
// U+FFFD.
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

// Number of code points of a UTF-8 text. An invalid sequence counts as one, as
// sanitize_utf8 would replace it by one U+FFFD (a stray byte is one).
std::size_t codepoint_count(std::string_view s);

// s[start:stop] counted in code points as codepoint_count counts them, never
// cutting inside a character. A stop past the end means the end; invalid bytes
// are passed through unchanged.
std::string slice(std::string_view s, std::size_t start, std::size_t stop = std::string_view::npos);

// s[:n]: the first n code points.
inline std::string head(std::string_view s, std::size_t n) {
  return slice(s, 0, n);
}

// bool(v) of the equivalent Python object: null, false, 0, 0.0, "", [] and {}
// are false, everything else true.
bool truthy(const Json& v);

// map.get(key): the member named `key`, or null when there is none or `map` is
// not an object.
const Json& member(const Json& map, const char* key);

// str.isspace() of one code point (the set Python's str.split() and strip() use).
bool is_space(char32_t c);

// s.strip(): Python's white space removed from both ends.
std::string_view strip(std::string_view s);

// " ".join(s.split()): every run of white space one blank, the ends trimmed.
std::string collapse_spaces(std::string_view s);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, as Python's
// bytes.decode("utf-8", "replace") does: one U+FFFD per maximal invalid
// subpart; overlong forms, surrogates (ED A0..BF) and code points above U+10FFFF
// are invalid.
std::string sanitize_utf8(std::string_view s);

// URL-safe Base64 ("-" and "_"), with or without "=" padding.
std::string b64url_encode(std::string_view bytes, bool pad);

// base64.urlsafe_b64decode: characters outside the alphabet are skipped ("+" and
// "/" are decoded as Python decodes them), a complete "=" pad ends the input, and
// the padding must be right when required; with require_padding false a missing
// pad is accepted (a token_urlsafe text). nullopt when the text cannot be decoded.
std::optional<std::string> b64url_decode(std::string_view text, bool require_padding = true);

}  // namespace selvarin::pyfmt
