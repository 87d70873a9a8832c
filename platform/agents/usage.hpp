// Token usage of a run: summed over its model calls, nested agent-as-tool runs
// and the compactions its store made.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace selvarin::agents {

using Json = nlohmann::ordered_json;

// The largest token count taken from a peer or a stored row; sums stop there.
inline constexpr std::int64_t kMaxTokenCount = std::int64_t{1} << 53;

// Counts are whole numbers from 0 to kMaxTokenCount; anything else read counts 0.
struct Usage {
  std::int64_t requests = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t reasoning_tokens = 0;

  void add(const Usage& other);
  bool operator==(const Usage&) const = default;

  // One model call's `usage` object as OpenAI sends it; missing fields count 0.
  // A null or absent usage gives nothing at all, not even the request.
  static Usage from_response_usage(const Json& usage);

  Json to_json() const;
  // The form to_json writes; missing fields count 0.
  static Usage from_json(const Json& json);
};

}  // namespace selvarin::agents
