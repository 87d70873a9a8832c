/*
 * Builds the settings screen's model catalogue. list_tool_models picks a key, fetches the
 * account's models and keeps those that supports_agent_tools accepts. It then drops duplicate ids,
 * orders the rest by sort_key, and answer wraps them in the JSON reply. A missing key, a failed
 * fetch or an empty result instead gives the ids of FALLBACK_TOOL_MODELS, with the reason in
 * error.
 */
#include "engine/agent/models.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/agent/openai_access.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::agent {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

using text::ascii_lower;

struct Entry {
  std::string id;
  std::string owned_by;
};

bool is_known(std::string_view id) {
  return std::find(KNOWN_API_MODELS.begin(), KNOWN_API_MODELS.end(), id) != KNOWN_API_MODELS.end();
}

Json answer(std::string_view source, const std::vector<Entry>& entries,
            const std::optional<std::string>& error, bool recommend_family) {
  Json models = Json::array();
  for (const Entry& e : entries) {
    Json m = Json::object();
    m["id"] = e.id;
    m["label"] = e.id;
    m["owned_by"] = e.owned_by;
    m["tools"] = true;
    // With recommend_family, every id starting "gpt-4.1" (for example "gpt-4.1-mini") is
    // recommended; without it, only the exact "gpt-4.1" is. The no-key and failed-fetch fallbacks
    // pass false.
    m["recommended"] = recommend_family ? e.id.starts_with("gpt-4.1") : e.id == "gpt-4.1";
    models.push_back(std::move(m));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["source"] = source;
  out["models"] = std::move(models);
  out["default"] = DEFAULT_API_MODEL;
  out["error"] = error ? Json(*error) : Json(nullptr);
  return out;
}

std::vector<Entry> fallback_entries() {
  std::vector<Entry> out;
  for (std::string_view id : FALLBACK_TOOL_MODELS) out.push_back({std::string(id), "openai"});
  return out;
}

void sort_unique(std::vector<Entry>& entries) {
  std::set<std::string> seen;
  std::vector<Entry> unique;
  // The first entry seen for an id is kept, with its owned_by.
  for (Entry& e : entries)
    if (seen.insert(e.id).second) unique.push_back(std::move(e));
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Entry& a, const Entry& b) { return sort_key(a.id) < sort_key(b.id); });
  entries = std::move(unique);
}

}  // namespace

bool supports_agent_tools(std::string_view model_id) {
  std::string id = ascii_lower(pyfmt::strip(model_id));
  if (id.empty()) return false;
  for (std::string_view word : EXCLUDED_MODEL_WORDS)
    if (id.find(word) != std::string::npos) return false;
  // The excluded words are matched against the whole lower-cased id first, so a fine-tune is
  // dropped if any of them appears anywhere in it. For "ft:gpt-4o-mini:org:name", the base
  // "gpt-4o-mini" between the first two colons is then tested.
  if (id.starts_with("ft:")) {
    const std::size_t end = id.find(':', 3);
    id = id.substr(3, end == std::string::npos ? std::string::npos : end - 3);
  }
  for (std::string_view prefix : {"gpt-4", "gpt-5", "chatgpt-", "o1", "o3", "o4"})
    if (id.starts_with(prefix)) return id.find("instruct") == std::string::npos;
  return is_known(id);
}

std::pair<int, std::string> sort_key(std::string_view model_id) {
  for (std::size_t i = 0; i < KNOWN_API_MODELS.size(); ++i) {
    if (KNOWN_API_MODELS[i] != model_id) continue;
    std::string digits = std::to_string(i);
    // Known ids get group 0 and their list index zero-padded to three digits, so comparing the
    // strings keeps list order: index 7 becomes "007", which sorts before "012".
    return {0, std::string(3 - digits.size(), '0') + digits};
  }
  const std::string id(model_id);
  if (id.starts_with("gpt-5")) return {1, id};
  if (id.starts_with("gpt-4.1")) return {2, id};
  if (id.starts_with("gpt-4o")) return {3, id};
  if (id.starts_with("o")) return {4, id};
  return {9, id};
}

asio::awaitable<Json> list_tool_models(std::optional<std::string> api_key) {
  std::string key =
      api_key && !api_key->empty() ? std::string(pyfmt::strip(*api_key)) : held_openai_key();
  if (key.empty())
    co_return answer("fallback", fallback_entries(), std::string(NO_KEY_ERROR), false);

  std::optional<std::string> failure;
  std::vector<Entry> kept;
  try {
    const std::vector<agents::ModelInfo> models = co_await fetch_account_models(std::move(key));
    for (const agents::ModelInfo& m : models)
      if (supports_agent_tools(m.id))
        kept.push_back({m.id, m.owned_by.empty() ? std::string("openai") : m.owned_by});
  } catch (const std::exception& e) {
    // Cancellation is rethrown, so a cancelled request stops instead of becoming a fallback
    // answer.
    if (async::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) co_return answer("fallback", fallback_entries(), failure, false);
  if (kept.empty())
    co_return answer("fallback", fallback_entries(), std::string(NO_TOOL_MODELS_ERROR), true);
  sort_unique(kept);
  co_return answer("openai", kept, std::nullopt, true);
}

}  // namespace selvarin::agent
