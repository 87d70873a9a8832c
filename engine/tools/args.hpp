// Reading the checked arguments of a tool call. The runtime has already filled
// in the defaults and coerced the types the tool declared, so these only pick
// the values out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::tools {

inline std::string text(const nlohmann::ordered_json& args, const char* name) {
  return args.at(name).get<std::string>();
}

// A "text or null" argument.
inline std::optional<std::string> opt_text(const nlohmann::ordered_json& args, const char* name) {
  const auto& v = args.at(name);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

inline double number(const nlohmann::ordered_json& args, const char* name) {
  return args.at(name).get<double>();
}

inline std::optional<double> opt_number(const nlohmann::ordered_json& args, const char* name) {
  const auto& v = args.at(name);
  if (v.is_null()) return std::nullopt;
  return v.get<double>();
}

inline std::int64_t integer(const nlohmann::ordered_json& args, const char* name) {
  return args.at(name).get<std::int64_t>();
}

inline std::string strip(std::string_view s) {
  return std::string(pyfmt::strip(s));
}

}  // namespace selvarin::tools
