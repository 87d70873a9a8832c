// The model catalogue the settings screen offers: the account's models that
// can drive an agent with tools, or the known list when the API cannot say.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/core/model_names.hpp"

namespace selvarin::agent {

// The known model ids, in their order.
inline constexpr auto FALLBACK_TOOL_MODELS = KNOWN_API_MODELS;

// Ids containing any of these (lower-cased) are no chat models for tools.
inline constexpr std::array<std::string_view, 14> EXCLUDED_MODEL_WORDS{
    "embedding", "whisper",    "tts",    "transcribe",   "realtime", "audio", "dall-e",
    "image",     "moderation", "search", "computer-use", "codex",    "sora",  "gpt-image"};

inline constexpr std::string_view NO_KEY_ERROR =
    "OpenAI API key not configured — showing known tool-capable models";
inline constexpr std::string_view NO_TOOL_MODELS_ERROR =
    "API returned no tool-capable chat models — using known list";

// Whether an id names a model that can run an agent with function tools.
bool supports_agent_tools(std::string_view model_id);

// The catalogue's order: known ids in list order first, then gpt-5, gpt-4.1,
// gpt-4o and o-series ids, then the rest, each group by id.
std::pair<int, std::string> sort_key(std::string_view model_id);

// {ok: true, source: "openai" | "fallback", models: [{id, label, owned_by,
// tools, recommended}], default: "gpt-4.1", error: text or null}. The key is
// `api_key` when given and non-empty, else the engine's held key. Never fails:
// every failure becomes the fallback list with the reason in `error`.
boost::asio::awaitable<nlohmann::ordered_json> list_tool_models(
    std::optional<std::string> api_key = std::nullopt);

}  // namespace selvarin::agent
