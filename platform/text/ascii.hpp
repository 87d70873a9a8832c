// ASCII case and white-space rules for protocol and configuration text: header
// names and values, URL schemes and hosts, setting words, symbol and timeframe
// names, feed fields and formulas.
//
// Only the 26 Latin letters change case and only the six ASCII blanks are white
// space; every other byte, each byte of a UTF-8 character included, passes
// unchanged, whatever the process locale says (the shell's toolkit sets one, and
// `std::tolower` or `std::isspace` of a negative `char` is undefined).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace selvarin::text {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Space, tab, line feed, vertical tab, form feed, carriage return: what
// `std::isspace` answers in the "C" locale.
constexpr bool ascii_isspace(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// `s` without the ASCII white space at either end.
constexpr std::string_view ascii_strip(std::string_view s) noexcept {
  while (!s.empty() && ascii_isspace(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_isspace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Equal once both sides are lower-cased: how HTTP compares header names, schemes
// and host names.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace selvarin::text
