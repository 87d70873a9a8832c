#include "engine/core/model_names.hpp"

#include <cstdint>

#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin {
namespace {

// One code point of UTF-8 text at `i`; an invalid byte stands for itself so that it
// is never mistaken for whitespace.
struct CodePoint {
  std::uint32_t value;
  std::size_t length;
};

CodePoint decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || i + n > s.size()) return {0xFFFFFFFF, 1};
  std::uint32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

// "_" to "-" and lower case. Only letters whose lower case holds ASCII matter for
// the comparisons below, which are all against ASCII texts: A-Z, the dotted capital
// I (lower case "i" plus a combining dot) and the Kelvin sign ("k").
std::string lower_dashed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = decode(s, i);
    if (cp.value == '_')
      out += '-';
    else if (cp.value >= 'A' && cp.value <= 'Z')
      out += static_cast<char>(cp.value - 'A' + 'a');
    else if (cp.value == 0x130)
      out += "i\xCC\x87";
    else if (cp.value == 0x212A)
      out += 'k';
    else
      out.append(s.substr(i, cp.length));
    i += cp.length;
  }
  return out;
}

// Every "(" up to the next ")" becomes one blank; an unclosed "(" stays.
std::string drop_brackets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto open = s.find('(', i);
    const auto close = open == std::string_view::npos ? open : s.find(')', open + 1);
    if (close == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, open - i));
    out += ' ';
    i = close + 1;
  }
  return out;
}

std::optional<std::string_view> alias_of(std::string_view name) {
  for (const auto& [alias, model] : MODEL_ALIASES)
    if (alias == name) return model;
  return std::nullopt;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// id followed by "-" and four digits, as in the dated snapshot gpt-4o-2024-08-06.
bool is_dated(std::string_view compact, std::string_view id) {
  if (!compact.starts_with(id)) return false;
  const auto rest = compact.substr(id.size());
  return rest.size() >= 5 && rest[0] == '-' && is_digit(rest[1]) && is_digit(rest[2]) &&
         is_digit(rest[3]) && is_digit(rest[4]);
}

}  // namespace

std::string resolve_api_model(std::optional<std::string_view> name) {
  const std::string_view raw = pyfmt::strip(name.value_or(DEFAULT_API_MODEL));
  if (raw.empty()) return std::string(DEFAULT_API_MODEL);
  if (lower_dashed(raw.substr(0, 3)) == "ft:") return std::string(raw);

  const std::string cleaned = pyfmt::collapse_spaces(drop_brackets(lower_dashed(raw)));
  std::string compact = cleaned;
  for (auto& c : compact)
    if (c == ' ') c = '-';

  if (auto model = alias_of(cleaned)) return std::string(*model);
  if (auto model = alias_of(compact)) return std::string(*model);
  for (const auto id : KNOWN_API_MODELS)
    if (compact == id) return std::string(id);

  const bool long_context = compact.find("long-context") != std::string::npos ||
                            compact.ends_with("-long") ||
                            cleaned.find("long context") != std::string::npos;
  if (long_context) {
    for (const auto id : KNOWN_API_MODELS_LONGEST_FIRST)
      if (compact.starts_with(id) || cleaned.starts_with(id)) return std::string(id);
    return std::string(DEFAULT_API_MODEL);
  }
  for (const auto id : KNOWN_API_MODELS_LONGEST_FIRST)
    if (is_dated(compact, id)) return std::string(id);
  return std::string(DEFAULT_API_MODEL);
}

}  // namespace selvarin
