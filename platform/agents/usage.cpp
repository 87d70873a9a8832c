/*
 * Reads token counts from a model server's usage object or from a stored row, and sums them across
 * calls. Every count is kept a whole number from 0 to kMaxTokenCount. count_at is the one gate for
 * values read from JSON, and add_counts is the one gate for sums. A Usage built by
 * from_response_usage or from_json and then grown by add therefore stays in that range.
 */
#include "platform/agents/usage.hpp"

#include <algorithm>
#include <cmath>

namespace selvarin::agents {
namespace {

// A count from the model server or a stored row: a whole number from 0 to
// 2^53 (as much as a double holds exactly, and far past any real run); anything
// else counts 0, so no later sum or cast can overflow.
std::int64_t count_at(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  // nlohmann stores a positive integer as unsigned, so that case is checked first. A signed value
  // reaching the next branch can be negative, and anything else is a float.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(kMaxTokenCount) ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 && v <= kMaxTokenCount ? v : 0;
  }
  const double v = it->get<double>();
  // Because the range test is negated, a NaN fails it as well. So do 2.5, -3 and 1e300, and each
  // counts 0.
  if (!(v >= 0.0 && v <= static_cast<double>(kMaxTokenCount)) || std::trunc(v) != v) return 0;
  return static_cast<std::int64_t>(v);
}

// a + b, held at the largest count.
std::int64_t add_counts(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // On overflow the result saturates toward the sign of b. A result that does not overflow is
  // still clamped, so 2^52 plus 2^52+1 gives kMaxTokenCount.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxTokenCount : 0;
  return std::clamp<std::int64_t>(sum, 0, kMaxTokenCount);
}

}  // namespace

void Usage::add(const Usage& other) {
  requests = add_counts(requests, other.requests);
  input_tokens = add_counts(input_tokens, other.input_tokens);
  output_tokens = add_counts(output_tokens, other.output_tokens);
  total_tokens = add_counts(total_tokens, other.total_tokens);
  cached_input_tokens = add_counts(cached_input_tokens, other.cached_input_tokens);
  reasoning_tokens = add_counts(reasoning_tokens, other.reasoning_tokens);
}

Usage Usage::from_response_usage(const Json& usage) {
  Usage u;
  if (!usage.is_object()) return u;
  // The request counts only when a usage object exists. A null usage leaves every field 0.
  u.requests = 1;
  u.input_tokens = count_at(usage, "input_tokens");
  u.output_tokens = count_at(usage, "output_tokens");
  // A total_tokens that is present but invalid counts 0 and is not replaced by the sum. For
  // example, a total of 2.5 gives 0, while a missing total with 0 input and 5 output gives 5.
  u.total_tokens = usage.contains("total_tokens") ? count_at(usage, "total_tokens")
                                                  : add_counts(u.input_tokens, u.output_tokens);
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
