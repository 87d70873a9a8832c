// Compact JSON text written straight into one string, for answers asked so
// often that building a tree first would cost more than the rest of the
// request (the shell's and the page's health probe).
//
// The text is byte for byte what nlohmann's compact dump with invalid UTF-8
// replaced (the form HTTP answers take) writes for the same values in the same
// order: a string that needs any escaping, or holds a byte outside printable
// ASCII, is written by that serializer itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace selvarin::pyfmt {

class JsonText {
 public:
  JsonText& begin_object();
  JsonText& end_object();
  JsonText& begin_array();
  JsonText& end_array();
  JsonText& key(std::string_view name);

  JsonText& value(std::string_view text);
  JsonText& value(const char* text) { return value(std::string_view(text)); }
  JsonText& value(const std::string& text) { return value(std::string_view(text)); }
  JsonText& value(bool b);
  JsonText& value(std::int64_t n);
  JsonText& value(std::uint64_t n);
  JsonText& value(int n) { return value(static_cast<std::int64_t>(n)); }
  JsonText& value(std::nullptr_t);
  // Any other value, as the compact dump writes it.
  JsonText& value(const nlohmann::ordered_json& j);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  void string(std::string_view text);

  std::string out_;
  bool after_value_ = false;  // a ',' goes before the next value or key
};

}  // namespace selvarin::pyfmt
