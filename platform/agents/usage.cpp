#include "platform/agents/usage.hpp"

namespace selvarin::agents {
namespace {

std::int64_t count_at(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>())
                               : it->get<std::int64_t>();
}

}  // namespace

void Usage::add(const Usage& other) {
  requests += other.requests;
  input_tokens += other.input_tokens;
  output_tokens += other.output_tokens;
  total_tokens += other.total_tokens;
  cached_input_tokens += other.cached_input_tokens;
  reasoning_tokens += other.reasoning_tokens;
}

Usage Usage::from_response_usage(const Json& usage) {
  Usage u;
  if (!usage.is_object()) return u;
  u.requests = 1;
  u.input_tokens = count_at(usage, "input_tokens");
  u.output_tokens = count_at(usage, "output_tokens");
  u.total_tokens = usage.contains("total_tokens") ? count_at(usage, "total_tokens")
                                                  : u.input_tokens + u.output_tokens;
  if (auto it = usage.find("input_tokens_details"); it != usage.end())
    u.cached_input_tokens = count_at(*it, "cached_tokens");
  if (auto it = usage.find("output_tokens_details"); it != usage.end())
    u.reasoning_tokens = count_at(*it, "reasoning_tokens");
  return u;
}

Json Usage::to_json() const {
  return Json{{"requests", requests},
              {"input_tokens", input_tokens},
              {"output_tokens", output_tokens},
              {"total_tokens", total_tokens},
              {"cached_input_tokens", cached_input_tokens},
              {"reasoning_tokens", reasoning_tokens}};
}

Usage Usage::from_json(const Json& json) {
  Usage u;
  u.requests = count_at(json, "requests");
  u.input_tokens = count_at(json, "input_tokens");
  u.output_tokens = count_at(json, "output_tokens");
  u.total_tokens = count_at(json, "total_tokens");
  u.cached_input_tokens = count_at(json, "cached_input_tokens");
  u.reasoning_tokens = count_at(json, "reasoning_tokens");
  return u;
}

}  // namespace selvarin::agents
