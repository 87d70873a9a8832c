/*
 * Appends compact JSON tokens straight to out_, with after_value_ deciding whether a comma comes
 * before the next key or value. It is set after a value or a closing bracket and cleared after an
 * opening bracket or a key. Calls must come in valid JSON order, since nesting is not checked.
 * Strings of printable ASCII without quote or backslash are copied between quotes, and any other
 * string goes through nlohmann's compact dump with invalid UTF-8 replaced, so the bytes match that
 * dump.
 */
#include "platform/pyfmt/json_text.hpp"

#include <charconv>

namespace selvarin::pyfmt {

namespace {

std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void JsonText::separate() {
  if (after_value_) out_.push_back(',');
}

void JsonText::string(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // One byte needing an escape sends the whole string through nlohmann, so this fast path never
    // has to copy its escaping rules.
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
      out_ += compact(nlohmann::ordered_json(text));
      return;
    }
  }
  out_.reserve(out_.size() + text.size() + 2);
  out_.push_back('"');
  out_.append(text);
  out_.push_back('"');
}

JsonText& JsonText::begin_object() {
  separate();
  out_.push_back('{');
  after_value_ = false;
  return *this;
}

JsonText& JsonText::end_object() {
  out_.push_back('}');
  after_value_ = true;
  return *this;
}

JsonText& JsonText::begin_array() {
  separate();
  out_.push_back('[');
  after_value_ = false;
  return *this;
}

JsonText& JsonText::end_array() {
  out_.push_back(']');
  after_value_ = true;
  return *this;
}

JsonText& JsonText::key(std::string_view name) {
  separate();
  string(name);
  out_.push_back(':');
  after_value_ = false;
  return *this;
}

JsonText& JsonText::value(std::string_view text) {
  separate();
  string(text);
  after_value_ = true;
  return *this;
}

JsonText& JsonText::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  after_value_ = true;
  return *this;
}

JsonText& JsonText::value(std::int64_t n) {
  separate();
  // 24 bytes hold the 20 characters of any 64-bit integer with its sign, so to_chars cannot run
  // out of room.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
  after_value_ = true;
  return *this;
}

JsonText& JsonText::value(std::uint64_t n) {
  separate();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
  after_value_ = true;
  return *this;
}

JsonText& JsonText::value(std::nullptr_t) {
  separate();
  out_ += "null";
  after_value_ = true;
  return *this;
}

JsonText& JsonText::value(const nlohmann::ordered_json& j) {
  separate();
  out_ += compact(j);
  after_value_ = true;
  return *this;
}

}  // namespace selvarin::pyfmt
