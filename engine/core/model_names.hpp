// Model-name resolution: every spelling of a model name that users, older settings
// documents or the model catalogue may hold, mapped to one of the model ids the
// engine knows (or a fine-tuned model's name, kept as it is).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace selvarin {

inline constexpr std::string_view DEFAULT_API_MODEL = "gpt-4.1";

inline constexpr std::array<std::string_view, 10> KNOWN_API_MODELS{
    "gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "gpt-4o",  "gpt-4o-mini",
    "gpt-5",   "gpt-5-mini",   "o3",           "o3-mini", "o4-mini"};

// The known ids longest first, equal lengths in list order: prefix matches must try
// "gpt-4o-mini" before "gpt-4o", or every mini snapshot would resolve to its big
// sibling. The price lookup walks the same order.
inline constexpr std::array<std::string_view, 10> KNOWN_API_MODELS_LONGEST_FIRST{
    "gpt-4.1-mini", "gpt-4.1-nano", "gpt-4o-mini", "gpt-5-mini", "gpt-4.1",
    "o3-mini",      "o4-mini",      "gpt-4o",      "gpt-5",      "o3"};

// alias -> model id, looked up with the cleaned and the compact form of a name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> MODEL_ALIASES{{
    {"gpt-4.1-long-context", "gpt-4.1"},
    {"gpt-4.1-long", "gpt-4.1"},
    {"gpt-4.1 long context", "gpt-4.1"},
    {"gpt4.1", "gpt-4.1"},
    {"4.1", "gpt-4.1"},
    {"4.1-mini", "gpt-4.1-mini"},
    {"4.1-nano", "gpt-4.1-nano"},
}};

// An id of KNOWN_API_MODELS, or a fine-tuned name ("ft:...") trimmed but otherwise
// unchanged. Nothing, blanks and unrecognised names give DEFAULT_API_MODEL; it never
// fails.
std::string resolve_api_model(std::optional<std::string_view> name);

}  // namespace selvarin
