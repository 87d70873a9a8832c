/*
 * Implements Python-compatible text forms for the engine's Json values and UTF-8 strings:
 * json.dumps layouts, repr, float repr, ISO timestamps, URL-safe base64 and code-point operations.
 * All string handling goes through next_unit, whose maximal-subpart decoding fixes how many U+FFFD
 * an invalid stretch becomes. The dump functions share write_tree, an explicit-stack walk whose
 * separators and string escaping are chosen by Form. Re-indenting outside JSON tries QuickJson
 * first, then the streaming IndentingWriter, then a full parse. Each later step runs only when the
 * one before gives up.
 */
#include "platform/pyfmt/pyfmt.hpp"

#include "platform/pyfmt/json_parse.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <list>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace selvarin::pyfmt {
namespace {

using namespace std::chrono;

// One step of a UTF-8 decoder that follows the maximal-subpart rule, so every
// invalid stretch maps onto the same number of U+FFFD as Python's
// bytes.decode("utf-8", "replace"). Returns the bytes the unit takes (>= 1).
struct Unit {
  // Bytes consumed: the whole sequence when valid, otherwise the length of the longest invalid
  // prefix; never 0, so every caller advances.
  std::size_t len;
  char32_t cp;  // U+FFFD when !valid
  bool valid;
};

// Requires p < end. lo and hi bound only the second byte, cutting overlong forms, surrogates and
// code points above U+10FFFF. For example, E0 80 fails at i = 1 because 0x80 < 0xA0 and returns
// length 1; the 80 then becomes its own replacement on the next call.
inline Unit next_unit(const unsigned char* p, const unsigned char* end) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {1, b0, true};
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong
    else if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    // C0, C1, F5 to FF and stray continuation bytes start no sequence: one byte, one replacement.
    return {1, 0xFFFD, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end of the text counts as one invalid unit of the bytes read so
    // far, e.g. a lone C3 at the end gives length 1.
    if (p + i >= end) return {i, 0xFFFD, false};
    const unsigned b = p[i];
    if (b < lo || b > hi) return {i, 0xFFFD, false};
    // After the second byte the bounds return to the plain continuation range 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  return {need + 1, c, true};
}

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Lowercase hex, exactly `digits` digits, highest first; bits beyond them are cut off.
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void append_u_escape(std::string& out, std::uint32_t v) {
  out += "\\u";
  append_hex(out, v, 4);
}

struct Range {
  char32_t lo, hi;
};
constexpr Range kNonPrintable[] = {
#include "platform/pyfmt/nonprintable_ranges.inc"
};

// The binary search needs kNonPrintable sorted by lo and disjoint: upper_bound finds the first
// range starting above cp, so only the range before it can contain cp.
bool printable_non_ascii(char32_t cp) {
  const auto* it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                                    [](char32_t c, const Range& r) { return c < r.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return cp > it->hi;
}

// ---- JSON-like writers -------------------------------------------------------

enum class Form { dumps, compact, repr, indented };

// ensure_ascii: everything outside 0x20..0x7E escaped.
void write_json_string_ascii(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Each pass copies the longest run that needs no escape in one append, then handles the single
  // byte or UTF-8 unit that stopped it.
  while (p < end) {
    const auto* run = p;
    while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char b = *p;
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
      ++p;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          append_u_escape(out, b);
      }
      ++p;
      continue;
    }
    const Unit u = next_unit(p, end);
    p += u.len;
    if (u.cp >= 0x10000) {
      const std::uint32_t v = u.cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, u.cp);
    }
  }
  out += '"';
}

// Raw UTF-8: only quotes, backslash and C0 controls are escaped.
void write_json_string_raw(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char b = *p;
    // Valid sequences are copied as they stand and each invalid unit becomes one U+FFFD, so the
    // output is always valid UTF-8; DEL passes through unescaped.
    if (b >= 0x80) {
      const Unit u = next_unit(p, end);
      if (u.valid)
        out.append(reinterpret_cast<const char*>(p), u.len);
      else
        out += kReplacement;
      p += u.len;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (b < 0x20)
          append_u_escape(out, b);
        else
          out += static_cast<char>(b);
    }
    ++p;
  }
  out += '"';
}

void append_repr(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes only when the text holds a single quote and no double quote, so "it's" is
  // written with double quotes; otherwise single quotes, escaping any inside.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  const auto quote_byte = static_cast<unsigned char>(quote);
  out += quote;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && *p >= 0x20 && *p < 0x7F && *p != quote_byte && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      if (b == quote_byte || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\t') {
        out += "\\t";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7F) {
        // Other C0 controls and DEL become two-digit \x escapes, e.g. byte 0x1B gives \x1b.
        out += "\\x";
        append_hex(out, b, 2);
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    const Unit u = next_unit(p, end);
    if (!u.valid) {
      out += kReplacement;  // U+FFFD is printable
    } else if (printable_non_ascii(u.cp)) {
      out.append(reinterpret_cast<const char*>(p), u.len);
    } else if (u.cp <= 0xFF) {
      out += "\\x";
      append_hex(out, u.cp, 2);
    } else if (u.cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, u.cp, 4);
    } else {
      out += "\\U";
      append_hex(out, u.cp, 8);
    }
    p += u.len;
  }
  out += quote;
}

void write_string(std::string& out, std::string_view s, Form f) {
  switch (f) {
    case Form::dumps:
      write_json_string_ascii(out, s);
      break;
    case Form::compact:
    case Form::indented:
      write_json_string_raw(out, s);
      break;
    case Form::repr:
      append_repr(out, s);
      break;
  }
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_float_repr(std::string& out, double x);

// The binary and discarded cases throw after earlier parts of the tree are already in out, so a
// caller that catches should drop out.
void write_scalar(std::string& out, const Json& v, Form f) {
  switch (v.type()) {
    case Json::value_t::null:
      out += f == Form::repr ? "None" : "null";
      break;
    case Json::value_t::boolean:
      if (f == Form::repr)
        out += v.get<bool>() ? "True" : "False";
      else
        out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      append_int(out, v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      append_int(out, v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double x = v.get<double>();
      // Non-finite floats: repr writes nan or inf, compact writes null, and dumps and indented
      // write NaN and Infinity.
      if (std::isfinite(x) || f == Form::repr)
        append_float_repr(out, x);
      else if (f == Form::compact)
        out += "null";
      else if (std::isnan(x))
        out += "NaN";
      else
        out += x > 0 ? "Infinity" : "-Infinity";
      break;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), f);
      break;
    case Json::value_t::binary:
      throw std::invalid_argument("pyfmt: a binary value has no text form");
    default:
      throw std::invalid_argument("pyfmt: a discarded value has no text form");
  }
}

// Iterative, so that a deeply nested document from outside cannot exhaust the
// stack.
void write_tree(std::string& out, const Json& root, Form f, std::size_t indent = 0) {
  // Compact and indented put no space after commas (indented breaks the line instead); only
  // compact drops the space after colons.
  const std::string_view item_sep = f == Form::compact || f == Form::indented ? "," : ", ";
  const std::string_view key_sep = f == Form::compact ? ":" : ": ";
  // With an indent every member starts a line of its own at its depth.
  const auto new_line = [&](std::size_t depth) {
    if (f != Form::indented) return;
    out += '\n';
    out.append(depth * indent, ' ');
  };
  // One open container and the iterator to its next child; the stack size is the container's
  // nesting depth, which new_line uses for indentation.
  struct Frame {
    const Json* node;
    Json::const_iterator it;
  };
  std::vector<Frame> stack;
  auto open = [&](const Json& v) {
    if (v.is_array() || v.is_object()) {
      // Empty containers are written whole and never pushed, so the indented form gives [] rather
      // than brackets on separate lines.
      if (v.empty()) {
        out += v.is_array() ? "[]" : "{}";
      } else {
        out += v.is_array() ? '[' : '{';
        stack.push_back({&v, v.cbegin()});
        new_line(stack.size());
      }
    } else {
      write_scalar(out, v, f);
    }
  };
  open(root);
  // Each pass either closes the top container when its iterator is done, or writes the separator
  // (not before the first child), the key for objects, and then the child.
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.node->cend()) {
      // The closing bracket goes on a line one level out, at the depth of the container's own
      // opening.
      new_line(stack.size() - 1);
      out += top.node->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (top.it != top.node->cbegin()) {
      out += item_sep;
      new_line(stack.size());
    }
    if (top.node->is_object()) {
      write_string(out, top.it.key(), f);
      out += key_sep;
    }
    const Json& child = *top.it;
    // The iterator advances before open, since push_back can reallocate the stack and leave `top`
    // dangling.
    ++top.it;
    open(child);  // may grow the stack: `top` is not used past this point
  }
}

// to_chars without a precision gives the shortest digits that read back to x; only their layout is
// changed here. Exponents from -4 to 15 are written positionally: 12.5 arrives as 1.25e+01, digits
// 125, int_len 2, giving 12.5, and 100.0 arrives as 1e+02, digits 1, int_len 3, giving 100.0.
void append_float_repr(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  int exp = 0;
  // Skips a '+' sign, which from_chars does not accept, before reading the exponent.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  // to_chars' scientific layout ("1.5e-07", "1e+16") is already Python's.
  if (exp < -4 || exp >= 16) {
    out += sci;
    return;
  }
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  char digits[20];
  std::size_t n = 0;
  for (std::size_t i = pos; i < e_pos; ++i)
    if (sci[i] != '.') digits[n++] = sci[i];
  // int_len is the count of digits before the point; when the shortest digits are fewer, zeros pad
  // them and ".0" marks the value as a float.
  if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (n <= int_len) {
      out.append(digits, n);
      out.append(int_len - n, '0');
      out += ".0";
    } else {
      out.append(digits, int_len);
      out += '.';
      out.append(digits + int_len, n - int_len);
    }
  } else {
    // A negative exponent puts -exp - 1 zeros after "0.": 1.5e-03 gives digits 15 and two zeros,
    // so 0.0015.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
  }
}

// ---- time ---------------------------------------------------------------------

std::string iso_body(TimePoint t) {
  // Flooring to microseconds and days keeps tod and the fraction non-negative even before the
  // epoch; a zero fraction is left out entirely.
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const auto tod = (us - day).count();
  const auto frac = static_cast<int>(tod % 1'000'000);
  const auto secs = tod / 1'000'000;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  if (frac != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06d", frac);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Reads exactly `width` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t width, int& value) {
  // pos and value change only on success, so a failed read leaves the cursor where it was.
  if (pos + width > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  pos += width;
  return true;
}

// Consumes c only when it is next; false at the end of s or on any other character.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// ---- base64 ---------------------------------------------------------------------

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0xFF marks a byte outside the alphabet; the decoder skips such bytes.
constexpr std::array<std::uint8_t, 256> make_b64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64Url[i])] = i;
  // urlsafe_b64decode only maps "-_" onto "+/" and decodes the standard alphabet,
  // so "+" and "/" are accepted too.
  t['+'] = 62;
  t['/'] = 63;
  return t;
}
constexpr auto kB64Table = make_b64_table();

}  // namespace

std::string float_repr(double x) {
  std::string out;
  append_float_repr(out, x);
  return out;
}

// The integer part of any finite double has at most 309 digits, so decimals plus 330 bytes hold
// the sign, the point and every digit; the string is cut back to the written length.
std::string fixed(double x, int decimals) {
  if (decimals < 0) throw std::invalid_argument("pyfmt::fixed: negative precision");
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out(static_cast<std::size_t>(decimals) + 330, '\0');
  const auto r =
      std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) throw std::runtime_error("pyfmt::fixed: formatting failed");
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
  return out;
}

// The ensure_ascii form with ", " and ": " separators.
std::string dumps(const Json& v) {
  std::string out;
  write_tree(out, v, Form::dumps);
  return out;
}

std::string dumps_indented(const Json& v, std::size_t indent) {
  std::string out;
  write_tree(out, v, Form::indented, indent);
  return out;
}

namespace {

// Writes the indented form while the text is parsed, without building the
// document. Gives up (returns false from `key`) on a key repeated within one
// object, where json.loads keeps the last value in the first one's place.
class IndentingWriter {
 public:
  // out is held by reference and must outlive the writer; when a callback returns false it holds a
  // partial text that the caller discards.
  IndentingWriter(std::string& out, std::size_t indent) : out_(out), indent_(indent) {}

  bool duplicate_key() const { return duplicate_; }

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(std::int64_t v) {
    element();
    append_int(out_, v);
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    element();
    append_int(out_, v);
    return true;
  }
  // An integer too large for 64 bits arrives here as a float token; refusing it fails the parse as
  // parse_json_bounded does.
  bool number_float(double v, const std::string& token) {
    return !json_parse_detail::integer_token(token) && scalar(Json(v));
  }
  bool string(std::string& v) {
    element();
    write_json_string_raw(out_, v);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open('{'); }
  // Each object's keys are compared linearly with those already seen; a repeat stops the parse and
  // sets duplicate_, so the caller can fall back to a full parse.
  bool key(std::string& k) {
    Frame& f = frames_.back();
    for (const std::string& seen : f.keys)
      if (seen == k) {
        duplicate_ = true;
        return false;
      }
    f.keys.push_back(k);
    if (f.count++ > 0) out_ += ',';
    new_line(frames_.size());
    write_json_string_raw(out_, k);
    out_ += ": ";
    return true;
  }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_array() { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    std::size_t count = 0;
    std::vector<std::string> keys;
  };

  void new_line(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * indent_, ' ');
  }
  // Before a value: the separator and line of an array element; nothing after
  // an object's key.
  void element() {
    // A top-level value needs no separator or line.
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (f.object) return;  // the key wrote the line
    if (f.count++ > 0) out_ += ',';
    new_line(frames_.size());
  }
  bool scalar(const Json& v) {
    element();
    write_scalar(out_, v, Form::indented);
    return true;
  }
  bool open(char c) {
    element();
    out_ += c;
    Frame f;
    f.object = c == '{';
    if (f.object) f.keys.reserve(16);
    frames_.push_back(std::move(f));
    return true;
  }
  bool close(char c) {
    // A container with no members closes on its own line, giving [] or {}, the same as write_tree.
    const bool any = frames_.back().count > 0;
    frames_.pop_back();
    if (any) new_line(frames_.size());
    out_ += c;
    return true;
  }

  std::string& out_;
  std::size_t indent_;
  std::vector<Frame> frames_;
  bool duplicate_ = false;
};

// One pass over the usual documents (tool arguments and results): builds the
// document, the indented form or both as the text is read. It takes only what
// it is sure nlohmann's parser reads the same way and gives up (false) on the
// rest: a repeated key, an integer of more than 18 digits, a float out of
// range, a lone surrogate, deep nesting and every syntax error. Whoever called
// it then goes the long way, which also gives every error its answer.
class QuickJson {
 public:
  // out and doc may each be null, so one pass can validate, build the document, write the indented
  // form, or both.
  QuickJson(std::string_view text, std::string* out, std::size_t indent)
      : p_(text.data()), end_(text.data() + text.size()), out_(out), indent_(indent) {}

  bool read(Json* doc) {
    // Trailing white space is allowed, anything else after the value makes the read fail.
    if (!value(doc, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  static constexpr std::size_t kMaxDepth = 64;

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }

  void new_line(std::size_t depth) {
    out_->push_back('\n');
    out_->append(depth * indent_, ' ');
  }

  // The depth passed to a container counts from 1 for the outermost, and kMaxDepth caps it.
  bool value(Json* slot, std::size_t depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(slot, depth + 1);
      case '[':
        return array(slot, depth + 1);
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        if (out_) write_json_string_raw(*out_, text);
        if (slot) *slot = std::string(text);
        return true;
      }
      case 't':
        return literal("true", Json(true), slot);
      case 'f':
        return literal("false", Json(false), slot);
      case 'n':
        return literal("null", Json(nullptr), slot);
      default:
        return number(slot);
    }
  }

  bool literal(std::string_view word, Json v, Json* slot) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    if (out_) write_scalar(*out_, v, Form::indented);
    if (slot) *slot = std::move(v);
    return true;
  }

  bool number(Json* slot) {
    const char* start = p_;
    // A '-' must be followed by a digit, and a leading 0 ends the integer part, so "01" fails at
    // the caller's end-of-value check.
    const bool negative = at('-');
    if (negative) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool is_float = false;
    if (at('.')) {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (at('e') || at('E')) {
      is_float = true;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (!is_float) {
      // Up to 18 digits always fit both int64 and uint64, so from_chars cannot overflow; longer
      // integers take the long way.
      if (p_ - start - (negative ? 1 : 0) > 18) return false;
      // As nlohmann has them: signed when written with a minus, else unsigned.
      if (negative) {
        std::int64_t v = 0;
        std::from_chars(start, p_, v);
        if (out_) append_int(*out_, v);
        if (slot) *slot = v;
      } else {
        std::uint64_t v = 0;
        std::from_chars(start, p_, v);
        if (out_) append_int(*out_, v);
        if (slot) *slot = v;
      }
      return true;
    }
    double x = 0.0;
    const auto r = std::from_chars(start, p_, x);
    // Refuses what from_chars cannot read completely and any value outside double's range.
    if (r.ec != std::errc{} || r.ptr != p_ || !std::isfinite(x)) return false;
    if (out_) write_scalar(*out_, Json(x), Form::indented);
    if (slot) *slot = x;
    return true;
  }

  // The text of a string (at its opening quote), its escapes decoded: the
  // bytes between the quotes where it has none, else a decoded copy kept
  // until the reading ends.
  bool string(std::string_view& text) {
    // The view returned points into the input or into decoded_, so keys_ entries stay valid until
    // the read ends.
    const char* first = ++p_;
    while (p_ < end_) {
      const auto b = static_cast<unsigned char>(*p_);
      if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
        ++p_;
      } else if (b == '"') {
        text = std::string_view(first, static_cast<std::size_t>(p_ - first));
        ++p_;
        return true;
      } else if (b >= 0x80) {
        if (!valid_unit()) return false;
      } else if (b == '\\') {
        // At the first backslash the plain prefix so far is copied and the rest decoded into a new
        // entry of decoded_.
        decoded_.emplace_back(first, static_cast<std::size_t>(p_ - first));
        if (!decode_rest(decoded_.back())) return false;
        text = decoded_.back();
        return true;
      } else {
        return false;  // a raw control character
      }
    }
    return false;
  }

  // Steps over one well-formed UTF-8 sequence.
  bool valid_unit() {
    const Unit unit = next_unit(reinterpret_cast<const unsigned char*>(p_),
                                reinterpret_cast<const unsigned char*>(end_));
    if (!unit.valid) return false;
    p_ += unit.len;
    return true;
  }

  // From a backslash to the closing quote.
  bool decode_rest(std::string& into) {
    while (p_ < end_) {
      const char* run = p_;
      while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') {
        if (static_cast<unsigned char>(*p_) < 0x80) {
          ++p_;
        } else if (!valid_unit()) {
          return false;
        }
      }
      into.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a raw control character
      if (!escape(into)) return false;
    }
    return false;
  }

  bool escape(std::string& into) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        into.push_back(c);
        return true;
      case 'b':
        into.push_back('\b');
        return true;
      case 'f':
        into.push_back('\f');
        return true;
      case 'n':
        into.push_back('\n');
        return true;
      case 'r':
        into.push_back('\r');
        return true;
      case 't':
        into.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!at('\\')) return false;
      ++p_;
      if (!at('u')) return false;
      ++p_;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(into, cp);
    return true;
  }

  // Shifts into v without clearing it, so callers pass it as 0.
  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Only called with a code point of at most 0x10FFFF that is not a surrogate, so four bytes
  // always suffice.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Repeated keys are checked only against this object's stretch of keys_, which is trimmed on
  // close so sibling objects never see each other's keys.
  bool object(Json* slot, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (out_) out_->push_back('{');
    Json::object_t* members = nullptr;
    if (slot) {
      *slot = Json::object();
      members = &slot->get_ref<Json::object_t&>();
    }
    // This object's keys are the end of `keys_` from here on.
    const std::size_t first_key = keys_.size();
    skip_space();
    std::size_t count = 0;
    if (!at('}')) {
      while (true) {
        skip_space();
        if (!at('"')) return false;
        std::string_view key;
        if (!string(key)) return false;
        for (std::size_t k = first_key; k < keys_.size(); ++k)
          if (keys_[k] == key) return false;
        keys_.push_back(key);
        skip_space();
        if (!at(':')) return false;
        ++p_;
        if (out_) {
          if (count > 0) out_->push_back(',');
          new_line(depth);
          write_json_string_raw(*out_, key);
          out_->append(": ");
        }
        ++count;
        Json* child = nullptr;
        if (members) {
          if (members->empty()) members->reserve(8);
          members->emplace_back(std::string(key), nullptr);
          child = &members->back().second;
        }
        // child points into members, which gains nothing else until value returns, so the pointer
        // stays valid while the child is read.
        if (!value(child, depth)) return false;
        skip_space();
        if (at(',')) {
          ++p_;
          continue;
        }
        if (at('}')) break;
        return false;
      }
    }
    // Reached only with '}' next, either at once for {} or after the last member.
    ++p_;
    keys_.resize(first_key);
    if (out_) {
      // A non-empty container puts its closing bracket on a new line at the parent's depth.
      if (count > 0) new_line(depth - 1);
      out_->push_back('}');
    }
    return true;
  }

  bool array(Json* slot, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (out_) out_->push_back('[');
    Json::array_t* items = nullptr;
    if (slot) {
      *slot = Json::array();
      items = &slot->get_ref<Json::array_t&>();
    }
    skip_space();
    std::size_t count = 0;
    if (!at(']')) {
      while (true) {
        if (out_) {
          if (count > 0) out_->push_back(',');
          new_line(depth);
        }
        ++count;
        Json* child = nullptr;
        if (items) {
          items->emplace_back();
          child = &items->back();
        }
        if (!value(child, depth)) return false;
        skip_space();
        if (at(',')) {
          ++p_;
          continue;
        }
        if (at(']')) break;
        return false;
      }
    }
    ++p_;
    if (out_) {
      if (count > 0) new_line(depth - 1);
      out_->push_back(']');
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::string* out_;
  std::size_t indent_;
  std::list<std::string> decoded_;  // keeps its strings in place as it grows
  // The keys of the objects being read, outermost first.
  boost::container::small_vector<std::string_view, 24> keys_;
};

}  // namespace

// Three tries, cheapest first. QuickJson runs first, then the SAX writer after the depth check.
// Only on a repeated key comes a full parse and dumps_indented, because only a parsed object
// places the last value at the first key's position. Any other failure returns nullopt.
std::optional<std::string> reindent_json_text(std::string_view text, std::size_t indent) {
  std::string out;
  out.reserve(text.size() * 2);
  if (QuickJson(text, &out, indent).read(nullptr)) return out;
  // Whatever QuickJson wrote before giving up is thrown away.
  out.clear();
  if (!json_nesting_within(text)) return std::nullopt;
  IndentingWriter writer(out, indent);
  if (Json::sax_parse(text.begin(), text.end(), &writer)) return out;
  if (!writer.duplicate_key()) return std::nullopt;
  auto parsed = parse_json_bounded(text);
  if (!parsed) return std::nullopt;
  return dumps_indented(*parsed, indent);
}

std::optional<Json> parse_json_indented(std::string_view text, std::string& indented,
                                        std::size_t indent) {
  // `indented` ends up either the full indented text or empty when the text does not parse.
  indented.clear();
  Json doc;
  if (QuickJson(text, &indented, indent).read(&doc)) return doc;
  indented.clear();
  auto parsed = parse_json_bounded(text);
  if (parsed) indented = dumps_indented(*parsed, indent);
  return parsed;
}

std::string dumps_compact(const Json& v) {
  std::string out;
  write_tree(out, v, Form::compact);
  return out;
}

// A string gives its own text with invalid UTF-8 replaced, unquoted; any other value is written in
// the repr form.
std::string str(const Json& v) {
  if (v.is_string()) return sanitize_utf8(v.get_ref<const std::string&>());
  std::string out;
  write_tree(out, v, Form::repr);
  return out;
}

std::string repr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_repr(out, s);
  return out;
}

std::string isoformat(TimePoint t) {
  return iso_body(t) + "+00:00";
}

std::string isoformat_z(TimePoint t) {
  return iso_body(t) + "Z";
}

std::string date_isoformat(TimePoint t) {
  const year_month_day ymd{floor<days>(t)};
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Accepts YYYY-MM-DD, optionally followed by 'T' or a space and HH:MM, then optionally :SS with 1
// to 6 fraction digits, then an optional Z or ±HH:MM. A bare date means midnight UTC, and an
// offset of +01:30 subtracts 90 minutes to reach UTC.
std::optional<TimePoint> parse_isoformat(std::string_view s) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, frac = 0;
  if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, d))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (y < 1 || !ymd.ok()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi))
      return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_digits(s, pos, 2, sec)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        // Up to seven digits are read so that a seventh is seen and refused here rather than left
        // for the zone check.
        while (pos < s.size() && n < 7 && s[pos] >= '0' && s[pos] <= '9') {
          frac = frac * 10 + (s[pos] - '0');
          ++pos;
          ++n;
        }
        if (n == 0 || n > 6) return std::nullopt;
        // Pads the fraction to microseconds: "5" becomes 500000.
        for (; n < 6; ++n) frac *= 10;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (pos < s.size()) {
      const char c = s[pos++];
      if (c == 'Z') {
        // UTC
      } else if (c == '+' || c == '-') {
        int oh = 0, om = 0;
        if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om) ||
            oh > 23 || om > 59)
          return std::nullopt;
        offset_minutes = (c == '+' ? 1 : -1) * (oh * 60 + om);
      } else {
        return std::nullopt;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  // A time of day with no seconds or fraction leaves sec and frac at 0.
  const std::int64_t us =
      ((day_count * 86400 + h * 3600 + mi * 60 + sec - offset_minutes * 60) * 1'000'000) + frac;
  // Years 1..9999 stay far inside int64 microseconds; the clock's own tick may be
  // finer and so narrower.
  using Tick = TimePoint::duration;
  constexpr auto max_us =
      duration_cast<microseconds>(Tick::max()).count() - 1;  // leave room for rounding
  constexpr auto min_us = duration_cast<microseconds>(Tick::min()).count() + 1;
  if (us > max_us || us < min_us) return std::nullopt;
  return TimePoint{duration_cast<Tick>(microseconds{us})};
}

// Each invalid unit counts as one code point, matching the single U+FFFD that sanitize_utf8 writes
// for it.
std::size_t codepoint_count(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  std::size_t n = 0;
  while (p < end) {
    p += *p < 0x80 ? 1 : next_unit(p, end).len;
    ++n;
  }
  return n;
}

// Indices are in code points as next_unit splits them, clamped to the text's end; stop <= start
// gives an empty string.
std::string slice(std::string_view s, std::size_t start, std::size_t stop) {
  if (stop <= start) return {};
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const auto* p = begin;
  std::size_t i = 0;
  for (; i < start && p < end; ++i) p += *p < 0x80 ? 1 : next_unit(p, end).len;
  const auto* first = p;
  for (; i < stop && p < end; ++i) p += *p < 0x80 ? 1 : next_unit(p, end).len;
  return std::string(reinterpret_cast<const char*>(first), static_cast<std::size_t>(p - first));
}

// ASCII runs are copied in one append; only the bytes that stop a run are decoded.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const Unit u = next_unit(p, end);
    if (u.valid)
      out.append(reinterpret_cast<const char*>(p), u.len);
    else
      out += kReplacement;
    p += u.len;
  }
  return out;
}

// A trailing single byte gives two characters and "==", two bytes give three and "="; without pad
// these are left off, so "a" gives YQ or YQ==.
std::string b64url_encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kB64Url[v >> 18];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
    out += kB64Url[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = p[i] << 16;
    out += kB64Url[v >> 18];
    out += kB64Url[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kB64Url[v >> 18];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Python truthiness: null, false, zero, the empty string and empty containers are false; any other
// type counts as true.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

// A missing key yields a reference to one static null, so the result never dangles.
const Json& member(const Json& map, const char* key) {
  static const Json null_value;
  const auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

// Besides the usual blanks this counts 0x1C to 0x1F, U+0085 and the Unicode space separators.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view strip(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Unit u = next_unit(p + begin, end);
    // Invalid bytes count as non-space, so they stop the strip and are kept.
    if (!u.valid || !is_space(u.cp)) break;
    begin += u.len;
  }
  std::size_t stop = begin;  // one past the last code point that is not white space
  for (std::size_t i = begin; i < s.size();) {
    const Unit u = next_unit(p + i, end);
    i += u.len;
    if (!u.valid || !is_space(u.cp)) stop = i;
  }
  return s.substr(begin, stop - begin);
}

// Leading and trailing white space goes and each inner run becomes one blank: pending is set only
// after some output, and the blank is written only before the next non-space. "  a \t b " gives "a
// b".
std::string collapse_spaces(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    // Runs of printable ASCII other than the blank are copied whole.
    std::size_t run = i;
    while (run < s.size() && p[run] > 0x20 && p[run] < 0x7F) ++run;
    if (run > i) {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    // Outside the ASCII fast path, an invalid unit is copied as it stands rather than replaced.
    const Unit u = next_unit(p + i, end);
    if (u.valid && is_space(u.cp)) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, u.len));
    }
    i += u.len;
  }
  return out;
}

std::optional<std::string> b64url_decode(std::string_view text, bool require_padding) {
  // The same state machine as binascii.a2b_base64 in its lenient mode: "=" only
  // counts once two data characters of a quad are in, and a complete pad ends
  // the input.
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  std::uint32_t left = 0;
  for (const char ch : text) {
    if (ch == '=') {
      // A '=' counts only from the third character of a quad on. For "YQ==", the second '=' makes
      // 2 + 2 >= 4 and returns "a", ignoring anything after it; '=' at quad positions 0 or 1 is
      // skipped.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const std::uint8_t v = kB64Table[static_cast<unsigned char>(ch)];
    // Characters outside the alphabet, white space included, are skipped.
    if (v >= 64) continue;
    // Any data character resets the pad count, so pads must be consecutive to end the input.
    pads = 0;
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        left = v;
        break;
      case 1:
        quad_pos = 2;
        out += static_cast<char>((left << 2) | (v >> 4));
        left = v & 0x0F;
        break;
      case 2:
        quad_pos = 3;
        out += static_cast<char>((left << 4) | (v >> 2));
        left = v & 0x03;
        break;
      default:
        quad_pos = 0;
        out += static_cast<char>((left << 6) | v);
        left = 0;
        break;
    }
  }
  // One leftover character holds only six bits, not a byte, so it is refused; two or three
  // leftovers pass unless padding is required.
  if (quad_pos == 1) return std::nullopt;
  if (quad_pos != 0 && require_padding) return std::nullopt;
  return out;
}

}  // namespace selvarin::pyfmt
